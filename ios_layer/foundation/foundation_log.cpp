#include "ios_layer/foundation/foundation_log.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

namespace pelk::ios {
namespace {

// Matches the deliverables' log line buffer.
constexpr size_t kMaxLine = 1024;

// Lock and slot are never destroyed: pool threads may log until the process
// ends, also while static objects are destroyed at exit.
std::mutex &hook_mu() {
    static auto *mu = new std::mutex;
    return *mu;
}

// Held by shared_ptr so that a call in progress keeps the hook alive while
// another thread replaces it.
std::shared_ptr<const LogHook> &hook_slot() {
    static auto *slot = new std::shared_ptr<const LogHook>;
    return *slot;
}

void append_hex_escape(std::string &out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
}

// The length of the UTF-8 character at text[at] and its code point; 0 when
// the bytes there are not one (a stray continuation byte, a cut or
// overlong sequence, a surrogate, past U+10FFFF).
size_t utf8_character(std::string_view text, size_t at, char32_t *code) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // Length, the lead byte's bits and the least code point of that length.
    struct Form {
        size_t length;
        char32_t bits;
        char32_t least;
    };
    Form form{};
    if (lead >= 0xc2 && lead <= 0xdf) {
        form = {2, lead & 0x1fu, 0x80};
    } else if (lead >= 0xe0 && lead <= 0xef) {
        form = {3, lead & 0x0fu, 0x800};
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        form = {4, lead & 0x07u, 0x10000};
    } else {
        return 0;
    }
    const size_t length = form.length;
    char32_t c = form.bits;
    if (text.size() - at < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xc0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (next & 0x3f);
    }
    if (c < form.least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
        return 0;
    }
    *code = c;
    return length;
}

bool acted_on(char32_t code) {
    return (code >= 0x80 && code <= 0x9f) || code == 0x2028 || code == 0x2029;
}

void to_stderr(LogLevel level, std::string_view line) {
    std::fprintf(stderr, "pelk-ios[%d]: %.*s\n", static_cast<int>(level),
                 static_cast<int>(line.size()), line.data());
}

}  // namespace

void set_foundation_log_hook(LogHook hook) {
    auto next = hook ? std::make_shared<const LogHook>(std::move(hook)) : nullptr;
    std::lock_guard<std::mutex> lock(hook_mu());
    hook_slot() = std::move(next);
}

void foundation_log(LogLevel level, const char *format, ...) {
    char buf[kMaxLine];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    const size_t len =
        static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    std::shared_ptr<const LogHook> hook;
    {
        std::lock_guard<std::mutex> lock(hook_mu());
        hook = hook_slot();
    }
    if (hook) {
        (*hook)(level, std::string_view(buf, len));
    } else {
        to_stderr(level, std::string_view(buf, len));
    }
}

std::string log_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            char32_t code = 0;
            const size_t length = utf8_character(text, i, &code);
            if (length == 0 || acted_on(code)) {
                const size_t n = length == 0 ? 1 : length;
                for (size_t k = 0; k < n; ++k) {
                    append_hex_escape(out, static_cast<unsigned char>(text[i + k]));
                }
                i += n;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (byte) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    append_hex_escape(out, byte);
                } else {
                    out += static_cast<char>(byte);
                }
        }
        ++i;
    }
    return out;
}

}  // namespace pelk::ios
