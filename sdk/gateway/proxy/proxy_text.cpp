/*
 * Splits text replies into tokens, lines and header values without copying. A scan over a copy of
 * the reader finds a length, and only then is the caller's reader moved, so the returned views
 * live only as long as the bytes read.
 */
#include "sdk/gateway/proxy/proxy_text.h"

#include <cstring>
#include <span>

namespace proxy_text {

namespace {

bool is_line_break(uint8_t c) {
    return c == '\r' || c == '\n';
}

std::string_view as_text(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// Bytes before the first one that `stop` accepts; npos when none does.
template <typename Stop>
size_t count_until(pelk::ByteReader r, Stop stop) {
    // The reader is taken by value, so counting leaves the caller's position alone.
    size_t n = 0;
    uint8_t c = 0;
    while (r.read_u8(c)) {
        if (stop(c)) {
            return n;
        }
        ++n;
    }
    return std::string_view::npos;
}

}  // namespace

std::string_view view(const char *text, uint32_t length) {
    // Stops at the first NUL, or at `length` when there is none.
    return {text, strnlen(text, length)};
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view status_token(pelk::ByteReader &r) {
    size_t spaces = count_until(r, [](uint8_t c) { return c != ' '; });
    if (spaces == std::string_view::npos || !r.skip(spaces)) {
        (void)r.skip(r.remaining());
        return {};
    }
    size_t n = count_until(r, [](uint8_t c) { return c == ' ' || is_line_break(c); });
    // A token may also run to the end of the data.
    if (n == std::string_view::npos) {
        n = r.remaining();
    }
    std::span<const uint8_t> token;
    if (!r.read_span(n, token)) {
        return {};
    }
    return as_text(token);
}

bool ends_at_line_break(const pelk::ByteReader &r) {
    return count_until(r, is_line_break) != std::string_view::npos;
}

// Empty lines are skipped along with their breaks. A last line without a break is taken as
// incomplete and gives false.
bool next_line(pelk::ByteReader &r, std::string_view &line) {
    size_t breaks = count_until(r, [](uint8_t c) { return !is_line_break(c); });
    if (breaks == std::string_view::npos || !r.skip(breaks)) {
        return false;
    }
    size_t n = count_until(r, is_line_break);
    if (n == std::string_view::npos) {
        return false;
    }
    std::span<const uint8_t> bytes;
    if (!r.read_span(n, bytes)) {
        return false;
    }
    line = as_text(bytes);
    return true;
}

// `name` must include the colon: "Length: 42" with "Length:" gives "42". Blanks after the value
// are kept.
bool header_value(std::string_view line, std::string_view name, std::string_view &value) {
    if (!starts_with_nocase(line, name)) {
        return false;
    }
    value = line.substr(name.size());
    size_t start = value.find_first_not_of(" \t");
    value = start == std::string_view::npos ? std::string_view{} : value.substr(start);
    return true;
}

}  // namespace proxy_text
