#include "ios_layer/foundation/string_values.h"

#include <locale.h>
#include <stdlib.h>

#include <cstdlib>
#include <limits>
#include <string>

namespace pelk::ios {
namespace {

// Decodes the UTF-8 sequence at s[pos]; false for a malformed, overlong or
// surrogate sequence, so that stray bytes are never taken for whitespace.
bool decode_utf8(std::string_view s, size_t pos, char32_t &cp, size_t &len) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        cp = b0;
        len = 1;
        return true;
    }
    size_t n;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return false;
    }
    if (s.size() - pos < n) {
        return false;
    }
    for (size_t i = 1; i < n; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            return false;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return false;
    }
    len = n;
    return true;
}

// Bytes of whitespace at the start of text.
size_t leading_space(std::string_view text) {
    size_t pos = 0;
    char32_t cp;
    size_t len;
    while (pos < text.size() && decode_utf8(text, pos, cp, len) && is_whitespace_or_newline(cp)) {
        pos += len;
    }
    return pos;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Sign and digits after leading whitespace, saturating at the int64 limits.
int64_t saturating_int64(std::string_view text) {
    size_t pos = leading_space(text);
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // The magnitude of INT64_MIN is one more than INT64_MAX.
    const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
    uint64_t magnitude = 0;
    for (; pos < text.size() && is_digit(text[pos]); ++pos) {
        const uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
        if (magnitude > (limit - digit) / 10) {
            magnitude = limit;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) {
        return static_cast<int64_t>(magnitude);
    }
    return magnitude == limit ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

// Length of the decimal floating-point text at the start of s (0: none).
size_t decimal_prefix(std::string_view s) {
    size_t pos = 0;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        ++pos;
    }
    size_t digits = 0;
    for (; pos < s.size() && is_digit(s[pos]); ++pos) {
        ++digits;
    }
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        for (; pos < s.size() && is_digit(s[pos]); ++pos) {
            ++digits;
        }
    }
    if (digits == 0) {
        return 0;
    }
    // An exponent counts only when a digit follows its sign.
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
        size_t exp = pos + 1;
        if (exp < s.size() && (s[exp] == '+' || s[exp] == '-')) {
            ++exp;
        }
        if (exp < s.size() && is_digit(s[exp])) {
            while (exp < s.size() && is_digit(s[exp])) {
                ++exp;
            }
            pos = exp;
        }
    }
    return pos;
}

locale_t c_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

bool is_whitespace_or_newline(char32_t c) {
    switch (c) {
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
    }
}

std::string_view trim_whitespace_and_newlines(std::string_view text) {
    text.remove_prefix(leading_space(text));
    while (!text.empty()) {
        // Step back to the first byte of the last sequence (at most 4 bytes).
        size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        char32_t cp;
        size_t len;
        if (!decode_utf8(text, start, cp, len) || start + len != text.size() ||
            !is_whitespace_or_newline(cp)) {
            break;
        }
        text.remove_suffix(len);
    }
    return text;
}

int32_t int_value(std::string_view text) {
    const int64_t v = saturating_int64(text);
    if (v > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (v < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(v);
}

int64_t integer_value(std::string_view text) {
    return saturating_int64(text);
}

int64_t long_long_value(std::string_view text) {
    return saturating_int64(text);
}

bool bool_value(std::string_view text) {
    size_t pos = leading_space(text);
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        ++pos;
    }
    while (pos < text.size() && text[pos] == '0') {
        ++pos;
    }
    if (pos == text.size()) {
        return false;
    }
    const char c = text[pos];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

double double_value(std::string_view text) {
    text.remove_prefix(leading_space(text));
    const size_t len = decimal_prefix(text);
    if (len == 0) {
        return 0.0;
    }
    // strtod_l reads exactly the checked prefix: it needs a terminated copy,
    // and the C locale keeps "." the decimal point whatever the process uses.
    const std::string number(text.substr(0, len));
    const locale_t loc = c_locale();
    return loc != static_cast<locale_t>(nullptr) ? strtod_l(number.c_str(), nullptr, loc)
                                                 : std::strtod(number.c_str(), nullptr);
}

float float_value(std::string_view text) {
    return static_cast<float>(double_value(text));
}

}  // namespace pelk::ios
