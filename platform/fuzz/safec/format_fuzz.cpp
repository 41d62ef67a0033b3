#include "platform/fuzz/safec/format_fuzz.h"

#include <sys/mman.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fuzz/kit/fuzz_check.h"
#include "platform/safec/safec.h"

// Every format here is run-time data on purpose: the fuzzer's input.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace pelk::safec_fuzz {

namespace {

// Longest format looked at: longer ones add nothing a shorter one cannot.
constexpr size_t kMaxFormat = 512;
constexpr size_t kBig = 16384;
constexpr size_t kGuard = 32;
constexpr char kGuardByte = '\xa5';

// ---- The whole format with arguments every conversion may take ------------
//
// On x86-64 the integer and pointer arguments and the doubles travel in
// separate sequences, so one list of pointers and eight doubles serves any
// mix of conversions. Each pointer is valid whatever a conversion takes it
// for: a narrow string "a", a wide string L"ab", a counted-string record
// with a null buffer. The two pointers sit at fixed addresses so that the
// integers a conversion reads from them are the same in every run: the low
// half of the first is negative as an int, of the second 4160 (a width that
// fits), and the low byte of both is '@' (a %c never writes a zero byte).

constexpr uintptr_t kNegativeAt = 0x6e6580000000;
constexpr uintptr_t kPositiveAt = 0x6e6600001000;
constexpr size_t kTextOffset = 0x40;
alignas(16) const wchar_t kUniversalText[8] = {L'a', L'b', 0, 0, 0, 0, 0, 0};

const void *universal_at(uintptr_t at) {
    void *p = mmap(reinterpret_cast<void *>(at), 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) {
        return kUniversalText;  // the integers then follow the address
    }
    auto *text = static_cast<uint8_t *>(p) + kTextOffset;
    std::memcpy(text, kUniversalText, sizeof kUniversalText);
    (void)mprotect(p, 4096, PROT_READ);
    return text;
}

struct Universal {
    const void *neg = universal_at(kNegativeAt);
    const void *pos = universal_at(kPositiveAt);
};

const Universal &universal() {
    static const Universal u;
    return u;
}

int call(char *dest, size_t cap, size_t count, bool counted, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int ret =
        counted ? vsnprintf_s(dest, cap, count, format, ap) : vsprintf_s(dest, cap, format, ap);
    va_end(ap);
    return ret;
}

// Pointer arguments supplied: one in a register, the rest on the stack.
constexpr int kPointerSlots = 49;

int call_universal(char *dest, size_t cap, size_t count, bool counted, const std::string &format) {
    const void *n = universal().neg;
    const void *p = universal().pos;
#define PELK_P8 p, n, p, n, p, n, p, n
#define PELK_D8 0.5, -1e300, 3.25, 1e-310, 7.0, -0.0, 123.456, 1e22
    return call(dest, cap, count, counted, format.c_str(), n, PELK_D8, PELK_P8, PELK_P8, PELK_P8,
                PELK_P8, PELK_P8, PELK_P8);
#undef PELK_P8
#undef PELK_D8
}

// The longest prefix whose conversions cannot take more arguments than
// supplied: each "%" may take three slots (a long double takes two and its
// alignment one), each "*" one more.
std::string within_arguments(std::string_view format) {
    int slots = 0;
    size_t i = 0;
    for (; i < format.size(); ++i) {
        slots += format[i] == '%' ? 3 : format[i] == '*' ? 1 : 0;
        if (slots > kPointerSlots - 1) {
            break;
        }
    }
    return std::string(format.substr(0, i));
}

// No write outside the destination; a cut text is a prefix of the full one.
int check_bounds(const std::string &format, size_t size) {
    std::vector<char> big(kBig);
    const int full = call_universal(big.data(), big.size(), 0, false, format);
    PELK_FUZZ_CHECK(full == -1 ||
                    (full >= 0 && static_cast<size_t>(full) == strnlen(big.data(), kBig)));

    // Capacity and count follow the input so that every size gets its turn.
    const size_t cap = 1 + (size * 7) % 64;
    const bool counted = (size & 1) != 0;
    const size_t count = (size * 13) % 80;
    std::vector<char> buf(cap + 2 * kGuard, kGuardByte);
    char *dest = buf.data() + kGuard;
    const int ret = call_universal(dest, cap, count, counted, format);
    for (size_t i = 0; i < kGuard; ++i) {
        PELK_FUZZ_CHECK(buf[i] == kGuardByte);
        PELK_FUZZ_CHECK(buf[kGuard + cap + i] == kGuardByte);
    }
    const size_t len = strnlen(dest, cap);
    PELK_FUZZ_CHECK(len < cap);
    if (ret >= 0) {
        PELK_FUZZ_CHECK(static_cast<size_t>(ret) == len);
        PELK_FUZZ_CHECK(full == ret && std::memcmp(big.data(), dest, len) == 0);
    } else {
        PELK_FUZZ_CHECK(ret == -1);
        // Only a text cut at the count survives a failure.
        PELK_FUZZ_CHECK(counted && count < cap ? len <= count : len == 0);
        // A text cut at the count is a prefix of the full text (a format
        // error past the cut fails the full run but not the cut one).
        if (len > 0 && full >= 0) {
            PELK_FUZZ_CHECK(std::memcmp(big.data(), dest, len) == 0);
        }
    }
    return full;
}

// ---- The conversions printf defines, against the C library ---------------
//
// The format is cut into pieces of literal text and one conversion each;
// a piece is compared only when the C standard defines it and the formatter
// does not deviate on purpose: no "I", "L", "j", "z", "t", "q", "w", no %p,
// %n, %C, %S, %Z, no "#" on floats, and no float whose text ends on an
// exact half (the formatter rounds those away from zero) or is not finite.
// The first piece outside that set ends the comparison. Arguments come from
// fixed tables in turn.

const int kInts[] = {0, 1, -1, 42, -42, 2147483647, -2147483647 - 1, 0x1ff, -129, 65535, 100000};
const long long kLongs[] = {
    0, -1, 5000000000LL, -9223372036854775807LL - 1, 9223372036854775807LL, 0xABCDEF0123LL};
const double kDoubles[] = {0.0,     -0.0,  1.0,   -2.5,   0.1,           1e22,
                           123.456, -1e-5, 3e300, 5e-324, 6.02214076e23, 1.0 / 3};
const char *const kTexts[] = {"gateway", "", "a b\tc", "0123456789abcdef"};
const wchar_t *const kWideTexts[] = {L"gw", L"", L"wide text"};
const int kChars[] = {'x', ' ', '%', 0, 0x7e};
const int kWidths[] = {5, -3, 0, 12, -1, 40};
const int kPrecisions[] = {2, -1, 0, 7, -4, 30};

template <typename T, size_t N>
T pick(const T (&table)[N], size_t k) {
    return table[k % N];
}

struct Piece {
    std::string text;  // literal text and the conversion
    std::string flags;
    bool star_width = false;
    int width = 0;
    bool has_precision = false;
    bool star_precision = false;
    int precision = 0;
    std::string length;
    char conv = 0;
};

// Digits of a width or precision; false past any size worth comparing.
bool read_number(std::string_view f, size_t &i, int &out) {
    long long v = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        v = v * 10 + (f[i] - '0');
        if (v > 100000) {
            return false;
        }
        ++i;
    }
    out = static_cast<int>(v);
    return true;
}

// One piece starting at `i`; false when the conversion is outside the set.
bool next_piece(std::string_view f, size_t &i, Piece &p) {
    size_t start = i;
    while (i < f.size() && f[i] != '%') {
        ++i;
    }
    if (i == f.size()) {
        p.text = std::string(f.substr(start));
        p.conv = 0;
        return true;
    }
    ++i;  // '%'
    if (i < f.size() && f[i] == '%') {
        ++i;
        p.text = std::string(f.substr(start, i - start));
        p.conv = '%';
        return true;
    }
    while (i < f.size() && std::strchr("-+ #0", f[i]) != nullptr) {
        p.flags += f[i++];
    }
    if (i < f.size() && f[i] == '*') {
        p.star_width = true;
        ++i;
    } else if (!read_number(f, i, p.width)) {
        return false;
    }
    if (i < f.size() && f[i] == '.') {
        p.has_precision = true;
        ++i;
        if (i < f.size() && f[i] == '*') {
            p.star_precision = true;
            ++i;
        } else if (!read_number(f, i, p.precision)) {
            return false;
        }
    }
    for (const char *len : {"hh", "h", "ll", "l"}) {
        if (f.substr(i).starts_with(len)) {
            p.length = len;
            i += std::strlen(len);
            break;
        }
    }
    if (i >= f.size()) {
        return false;
    }
    p.conv = f[i++];
    p.text = std::string(f.substr(start, i - start));
    const bool alt = p.flags.find('#') != std::string::npos;
    const bool zero = p.flags.find('0') != std::string::npos;
    switch (p.conv) {
        case 'd':
        case 'i':
        case 'u':
            return !alt;
        case 'o':
        case 'x':
        case 'X':
            return true;
        case 'c':
            return !alt && !zero && !p.has_precision && (p.length.empty() || p.length == "l");
        case 's':
            return !alt && !zero && (p.length.empty() || p.length == "l");
        case 'e':
        case 'f':
        case 'g':
        case 'E':
        case 'G':
            return !alt && p.length.empty();
        default:
            return false;
    }
}

int format_ours(char *dest, size_t cap, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int ret = vsprintf_s(dest, cap, format, ap);
    va_end(ap);
    return ret;
}

int format_libc(char *dest, size_t cap, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int ret = std::vsnprintf(dest, cap, format, ap);
    va_end(ap);
    return ret;
}

// Both formatters over one piece with its arguments; the texts with their
// lengths (a %c of zero puts a zero byte inside).
struct Both {
    int ours;
    int libc;
    std::vector<char> ours_text = std::vector<char>(kBig);
    std::vector<char> libc_text = std::vector<char>(kBig);
};

template <typename... Args>
void run_both(Both &b, const char *format, Args... args) {
    b.ours = format_ours(b.ours_text.data(), b.ours_text.size(), format, args...);
    b.libc = format_libc(b.libc_text.data(), b.libc_text.size(), format, args...);
}

template <typename... Args>
void run_both_star(Both &b, const Piece &p, int w, int pr, Args... args) {
    const char *f = p.text.c_str();
    if (p.star_width && p.star_precision) {
        run_both(b, f, w, pr, args...);
    } else if (p.star_width) {
        run_both(b, f, w, args...);
    } else if (p.star_precision) {
        run_both(b, f, pr, args...);
    } else {
        run_both(b, f, args...);
    }
}

[[noreturn]] void mismatch(const Piece &p, const std::string &ours, const std::string &want) {
    std::fprintf(stderr, "format piece \"%s\": formatter \"%s\", C library \"%s\"\n",
                 p.text.c_str(), ours.c_str(), want.c_str());
    std::abort();
}

void compare_texts(const Piece &p, const Both &b) {
    PELK_FUZZ_CHECK(b.libc >= 0 && static_cast<size_t>(b.libc) < kBig);
    const std::string want(b.libc_text.data(), static_cast<size_t>(b.libc));
    const std::string got = b.ours < 0
                                ? std::string("(failed)")
                                : std::string(b.ours_text.data(), static_cast<size_t>(b.ours));
    if (b.ours != b.libc || got != want) {
        mismatch(p, got, want);
    }
}

// ---- Floats: exponent digits, halfway cases, padding ----------------------

// The C library prints at least two exponent digits, the formatter three.
std::string widen_exponent(const std::string &s) {
    const size_t e = s.find_first_of("eE");
    if (e == std::string::npos || e + 2 >= s.size()) {
        return s;
    }
    size_t digits = 0;
    while (e + 2 + digits < s.size() && s[e + 2 + digits] >= '0' && s[e + 2 + digits] <= '9') {
        ++digits;
    }
    if (digits >= 3) {
        return s;
    }
    std::string out = s;
    out.insert(e + 2, 3 - digits, '0');
    return out;
}

// Exact decimal expansion of |v|: its digits without point and the decimal
// exponent of the first.
void exact_digits(double v, std::string &digits, int &exp10) {
    std::vector<char> buf(2000);
    std::snprintf(buf.data(), buf.size(), "%.1100e", std::fabs(v));
    const std::string s = buf.data();
    const size_t e = s.find('e');
    digits = s.substr(0, 1) + s.substr(2, e - 2);
    exp10 = std::atoi(s.c_str() + e + 1);
}

// True when the conversion of v keeps digits up to a place where exactly one
// half is dropped: there the C library rounds to even, the formatter away
// from zero.
bool halfway(double v, char lower, int precision) {
    if (v == 0) {
        return false;
    }
    std::string digits;
    int exp10 = 0;
    exact_digits(v, digits, exp10);
    const long keep = lower == 'f'   ? precision + exp10 + 1
                      : lower == 'e' ? precision + 1
                                     : (precision == 0 ? 1 : precision);
    if (keep < 0 || keep >= static_cast<long>(digits.size()) || digits[keep] != '5') {
        return false;
    }
    return digits.find_first_not_of('0', static_cast<size_t>(keep) + 1) == std::string::npos;
}

std::string pad(const std::string &text, int width, bool left, bool zero) {
    if (static_cast<int>(text.size()) >= width) {
        return text;
    }
    const size_t fill = static_cast<size_t>(width) - text.size();
    if (left) {
        return text + std::string(fill, ' ');
    }
    if (zero) {
        const size_t sign = (!text.empty() && std::strchr("+- ", text[0]) != nullptr) ? 1 : 0;
        return text.substr(0, sign) + std::string(fill, '0') + text.substr(sign);
    }
    return std::string(fill, ' ') + text;
}

void compare_float(const Piece &p, size_t k) {
    const double v = pick(kDoubles, k);
    int width = p.width;
    bool left = p.flags.find('-') != std::string::npos;
    if (p.star_width) {
        width = pick(kWidths, k);
        if (width < 0) {
            left = true;
            width = -width;
        }
    }
    int precision = p.has_precision ? p.precision : -1;
    if (p.star_precision) {
        precision = pick(kPrecisions, k);
    }
    if (precision < 0) {
        precision = 6;
    }
    // The formatter caps float precision at 512.
    if (precision > 512 || width > 4096) {
        return;
    }
    if (halfway(v, static_cast<char>(p.conv | 0x20), precision)) {
        return;
    }
    std::string sign_flags;
    for (char f : p.flags) {
        if (f == '+' || f == ' ') {
            sign_flags += f;
        }
    }
    // The reference is made without width, then widened and padded.
    const std::string ref = "%" + sign_flags + "." + std::to_string(precision) + p.conv;
    std::vector<char> buf(kBig);
    const int n = format_libc(buf.data(), buf.size(), ref.c_str(), v);
    PELK_FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) < kBig);
    const bool zero = p.flags.find('0') != std::string::npos;
    const std::string literal = p.text.substr(0, p.text.find('%'));
    const std::string want = literal + pad(widen_exponent(buf.data()), width, left, zero);

    Both b;
    run_both_star(b, p, pick(kWidths, k), pick(kPrecisions, k), v);
    const std::string got = b.ours < 0
                                ? std::string("(failed)")
                                : std::string(b.ours_text.data(), static_cast<size_t>(b.ours));
    if (got != want) {
        mismatch(p, got, want);
    }
}

void compare_piece(const Piece &p, size_t k) {
    // Integer precision is capped at 512 by the formatter's text area.
    if (p.width > 4096 || p.precision > 512) {
        return;
    }
    Both b;
    const int w = pick(kWidths, k);
    const int pr = pick(kPrecisions, k);
    switch (p.conv) {
        case 0:
        case '%':
            run_both(b, p.text.c_str());
            break;
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            if (p.length == "l" || p.length == "ll") {
                run_both_star(b, p, w, pr, pick(kLongs, k));
            } else {
                run_both_star(b, p, w, pr, pick(kInts, k));
            }
            break;
        case 'c':
            if (p.length == "l") {
                run_both_star(b, p, w, pr, static_cast<wint_t>(pick(kChars, k)));
            } else {
                run_both_star(b, p, w, pr, pick(kChars, k));
            }
            break;
        case 's':
            if (p.length == "l") {
                run_both_star(b, p, w, pr, pick(kWideTexts, k));
            } else {
                run_both_star(b, p, w, pr, pick(kTexts, k));
            }
            break;
        default:
            compare_float(p, k);
            return;
    }
    compare_texts(p, b);
}

void compare_with_libc(std::string_view format) {
    size_t i = 0;
    for (size_t k = 0; i < format.size(); ++k) {
        Piece p;
        if (!next_piece(format, i, p)) {
            return;
        }
        compare_piece(p, k);
    }
}

}  // namespace

int format_input(const uint8_t *data, size_t size) {
    const auto *text = reinterpret_cast<const char *>(data);
    const std::string_view format(text, strnlen(text, size < kMaxFormat ? size : kMaxFormat));
    const std::string usable = within_arguments(format);
    const int full = check_bounds(usable, size);
    compare_with_libc(format);
    return full >= 0 ? 1 : 0;
}

}  // namespace pelk::safec_fuzz
