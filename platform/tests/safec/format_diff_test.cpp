// The formatter against the C library on the conversions where both must
// agree, and a seeded fuzz run over random formats and capacities that checks
// no byte outside the destination is ever written.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/safec/safec.h"

namespace {

constexpr unsigned kSeed = 20240611;

// Both formatters are reached through va_list entries: the formats are built
// at run time, so there is nothing for the compiler to check.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int ours(char *dest, size_t cap, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int ret = vsprintf_s(dest, cap, format, ap);
    va_end(ap);
    return ret;
}

int libc(char *dest, size_t cap, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int ret = vsnprintf(dest, cap, format, ap);
    va_end(ap);
    return ret;
}

template <typename T>
std::string run_ours(const std::string &format, T arg) {
    std::vector<char> buf(16384);
    const int ret = ours(buf.data(), buf.size(), format.c_str(), arg);
    EXPECT_GE(ret, 0) << format;
    EXPECT_EQ(static_cast<size_t>(ret), std::strlen(buf.data())) << format;
    return buf.data();
}

template <typename T>
std::string run_libc(const std::string &format, T arg) {
    std::vector<char> buf(16384);
    const int ret = libc(buf.data(), buf.size(), format.c_str(), arg);
    EXPECT_GE(ret, 0) << format;
    return buf.data();
}

std::string pick_flags(std::mt19937 &rng, const char *allowed) {
    std::string flags;
    const size_t n = std::strlen(allowed);
    for (size_t i = 0; i < n; ++i) {
        if (rng() % 4 == 0) {
            flags += allowed[i];
        }
    }
    return flags;
}

TEST(FormatDifferential, IntegersAgreeWithTheCLibrary) {
    std::mt19937 rng(kSeed);
    const char *types = "diuoxX";
    const char *sizes[] = {"", "hh", "h", "l", "ll"};
    for (int iter = 0; iter < 20000; ++iter) {
        std::string conv = "%" + pick_flags(rng, "-+ 0#");
        if (rng() % 2 == 0) {
            conv += std::to_string(rng() % 30);
        }
        if (rng() % 2 == 0) {
            conv += "." + std::to_string(rng() % 30);
        }
        const std::string size = sizes[rng() % 5];
        conv += size;
        conv += types[rng() % 6];
        const std::string format = "<" + conv + ">";
        uint64_t bits = (uint64_t{rng()} << 32) | rng();
        bits >>= rng() % 64;  // small magnitudes as often as large ones
        if (rng() % 2 == 0) {
            bits = ~bits;
        }
        if (size == "l" || size == "ll") {
            const auto v = static_cast<long long>(bits);
            ASSERT_EQ(run_ours(format, v), run_libc(format, v)) << format << " " << v;
        } else {
            const auto v = static_cast<int>(bits);
            ASSERT_EQ(run_ours(format, v), run_libc(format, v)) << format << " " << v;
        }
    }
}

TEST(FormatDifferential, StringsAndCharsAgreeWithTheCLibrary) {
    std::mt19937 rng(kSeed + 1);
    const std::string pool = "the quick brown fox jumps over the lazy dog";
    for (int iter = 0; iter < 5000; ++iter) {
        std::string conv = "%" + pick_flags(rng, "-");
        if (rng() % 2 == 0) {
            conv += std::to_string(rng() % 50);
        }
        const bool is_char = rng() % 4 == 0;
        if (!is_char && rng() % 2 == 0) {
            conv += "." + std::to_string(rng() % 50);
        }
        conv += is_char ? 'c' : 's';
        const std::string format = "[" + conv + "]";
        if (is_char) {
            const int c = 0x20 + static_cast<int>(rng() % 0x5f);
            ASSERT_EQ(run_ours(format, c), run_libc(format, c)) << format;
        } else {
            const std::string text = pool.substr(rng() % pool.size());
            ASSERT_EQ(run_ours(format, text.c_str()), run_libc(format, text.c_str())) << format;
        }
    }
}

// The C library prints at least two exponent digits, this formatter at least three.
std::string widen_exponent(const std::string &s) {
    const size_t e = s.find_first_of("eE");
    if (e == std::string::npos || e + 2 >= s.size()) {
        return s;
    }
    size_t digits = 0;
    while (e + 2 + digits < s.size() &&
           std::isdigit(static_cast<unsigned char>(s[e + 2 + digits]))) {
        ++digits;
    }
    if (digits >= 3) {
        return s;
    }
    std::string out = s;
    out.insert(e + 2, 3 - digits, '0');
    return out;
}

// Pads a conversion's text to the width the way printf does: the reference
// text is produced without a width because its exponent is widened after.
std::string pad(const std::string &text, int width, bool left, bool zero, bool finite) {
    if (static_cast<int>(text.size()) >= width) {
        return text;
    }
    const size_t fill = static_cast<size_t>(width) - text.size();
    if (left) {
        return text + std::string(fill, ' ');
    }
    if (zero && finite) {
        const size_t sign = (!text.empty() && std::strchr("+- ", text[0]) != nullptr) ? 1 : 0;
        return text.substr(0, sign) + std::string(fill, '0') + text.substr(sign);
    }
    return std::string(fill, ' ') + text;
}

// Exact decimal expansion of |v|: digits without point and the exponent of the first.
void exact_digits(double v, std::string &digits, int &exp10) {
    std::vector<char> buf(2000);
    std::snprintf(buf.data(), buf.size(), "%.1100e", std::fabs(v));
    const std::string s = buf.data();
    const size_t e = s.find('e');
    digits = s.substr(0, 1) + s.substr(2, e - 2);
    exp10 = std::stoi(s.substr(e + 1));
}

// True when keeping `keep` significant digits drops exactly one half: there
// the C library rounds to even and this formatter away from zero.
bool halfway(const std::string &digits, long keep) {
    if (keep < 0 || keep >= static_cast<long>(digits.size()) || digits[keep] != '5') {
        return false;
    }
    return digits.find_first_not_of('0', keep + 1) == std::string::npos;
}

double random_double(std::mt19937 &rng) {
    switch (rng() % 4) {
        case 0: {  // any bit pattern
            const uint64_t bits = (uint64_t{rng()} << 32) | rng();
            double v = 0;
            std::memcpy(&v, &bits, sizeof v);
            return v;
        }
        case 1:  // short decimals, where halfway cases live
            return static_cast<double>(static_cast<int>(rng() % 200001) - 100000) /
                   std::pow(10.0, rng() % 6);
        case 2:  // everyday magnitudes
            return std::ldexp(static_cast<double>(rng()) / 4294967296.0,
                              static_cast<int>(rng() % 80) - 40);
        default: {
            static const double kSpecial[] = {
                0.0,         -0.0, 1.0,  0.5,      1e-300,   5e-324, 1e300, 1.7976931348623157e308,
                123456789.0, 9.5,  0.95, HUGE_VAL, -HUGE_VAL};
            return kSpecial[rng() % (sizeof kSpecial / sizeof kSpecial[0])];
        }
    }
}

TEST(FormatDifferential, FloatsAgreeWithTheCLibrary) {
    std::mt19937 rng(kSeed + 2);
    const char *types = "efgEG";
    int compared = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        const double v = random_double(rng);
        const char type = types[rng() % 5];
        const std::string flags = pick_flags(rng, "-+ 0");
        const int width = rng() % 2 == 0 ? static_cast<int>(rng() % 40) : 0;
        const int precision =
            rng() % 8 == 0 ? static_cast<int>(rng() % 400) : static_cast<int>(rng() % 20);

        if (std::isfinite(v) && v != 0) {
            std::string digits;
            int exp10 = 0;
            exact_digits(v, digits, exp10);
            const char lower = static_cast<char>(std::tolower(type));
            long keep = lower == 'f'   ? precision + exp10 + 1
                        : lower == 'e' ? precision + 1
                                       : (precision == 0 ? 1 : precision);
            if (halfway(digits, keep)) {
                continue;
            }
        }

        std::string format = "%" + flags;
        if (width != 0) {
            format += std::to_string(width);
        }
        format += "." + std::to_string(precision) + type;
        // The reference keeps only the sign flags; width and padding are
        // applied after its exponent was widened.
        std::string sign_flags;
        for (char f : flags) {
            if (f == '+' || f == ' ') {
                sign_flags += f;
            }
        }
        const std::string ref_format = "%" + sign_flags + "." + std::to_string(precision) + type;
        const bool left = flags.find('-') != std::string::npos;
        const bool zero = flags.find('0') != std::string::npos;
        const std::string want =
            pad(widen_exponent(run_libc(ref_format, v)), width, left, zero, std::isfinite(v));
        ASSERT_EQ(run_ours(format, v), want) << format << " of " << v;
        ++compared;
    }
    EXPECT_GT(compared, 10000);  // halfway cases are skipped, not the bulk
}

// The long double path ("L") reaches exponents of four digits and needs
// thousands of exact digits.
TEST(FormatDifferential, LongDoublesAgreeWithTheCLibrary) {
    const long double values[] = {LDBL_MAX,  LDBL_MIN, LDBL_TRUE_MIN, 1.0L / 3,
                                  -2.0L / 3, 1e100L,   12345.678L,    0.0L};
    const char *formats[] = {"%.30Le", "%.40Lf", "%.25Lg", "%.5000Lf", "%.5000Le", "%Lf", "%LG"};
    for (const long double v : values) {
        for (const char *f : formats) {
            ASSERT_EQ(run_ours(f, v), widen_exponent(run_libc(f, v))) << f << " of " << v;
        }
    }
}

// ---- Fuzz -----------------------------------------------------------------

// Every argument the fuzzed formats can consume. A pointer argument is valid
// whatever a conversion takes it for: as a narrow string it is "a", as a wide
// string L"ab", and as a counted-string record its buffer is null. Taken for
// %c it gives the low byte of its address, which the alignment makes 0 in
// every build, so every build sees texts holding a NUL of their own.
alignas(256) const wchar_t kUniversal[8] = {L'a', L'b', 0, 0, 0, 0, 0, 0};

int fuzz_call(char *dest, size_t cap, size_t count, bool counted, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int ret =
        counted ? vsnprintf_s(dest, cap, count, format, ap) : vsprintf_s(dest, cap, format, ap);
    va_end(ap);
    return ret;
}

#define P8 \
    kUniversal, kUniversal, kUniversal, kUniversal, kUniversal, kUniversal, kUniversal, kUniversal
#define D8 0.5, -1e300, 3.25, 1e-310, 7.0, -0.0, 123.456, 1e22

int fuzz_format(char *dest, size_t cap, size_t count, bool counted, const std::string &format) {
    return fuzz_call(dest, cap, count, counted, format.c_str(), P8, D8, P8, P8);
}

#undef P8
#undef D8

std::string random_format(std::mt19937 &rng) {
    static const char kPieces[] = "%%%%%%-+ #0123456789.*hlLqIwzjtFN6432diouxXpcsCSZefgEGn abc\xe9";
    std::string f;
    const size_t len = rng() % 24;
    int conversions = 0;
    for (size_t i = 0; i < len; ++i) {
        const char c = kPieces[rng() % (sizeof kPieces - 1)];
        // At most four conversions, so that the supplied arguments always suffice.
        if (c == '%' && ++conversions > 4) {
            break;
        }
        f += c;
    }
    return f;
}

TEST(FormatFuzz, NoWriteOutsideTheDestination) {
    constexpr size_t kGuard = 32;
    constexpr char kGuardByte = '\xa5';
    std::mt19937 rng(kSeed + 3);
    for (int iter = 0; iter < 20000; ++iter) {
        const std::string format = random_format(rng);
        const size_t cap = 1 + rng() % 64;
        const bool counted = rng() % 2 == 0;
        const size_t count = rng() % 80;
        std::vector<char> buf(cap + 2 * kGuard, kGuardByte);
        char *dest = buf.data() + kGuard;
        const int ret = fuzz_format(dest, cap, count, counted, format);
        for (size_t i = 0; i < kGuard; ++i) {
            ASSERT_EQ(buf[i], kGuardByte) << "before, format \"" << format << "\" cap " << cap;
            ASSERT_EQ(buf[kGuard + cap + i], kGuardByte)
                << "after, format \"" << format << "\" cap " << cap;
        }
        const size_t len = strnlen(dest, cap);
        ASSERT_LT(len, cap) << "unterminated, format \"" << format << "\"";
        if (ret >= 0) {
            // The text is the returned count of bytes and its terminator; it
            // may hold a NUL of its own (%c of a pointer argument).
            const auto n = static_cast<size_t>(ret);
            ASSERT_LT(n, cap) << format;
            ASSERT_EQ(dest[n], '\0') << format;
            // The same format with room to spare gives the same text.
            std::vector<char> big(4096, kGuardByte);
            ASSERT_EQ(fuzz_format(big.data(), big.size(), big.size(), false, format), ret)
                << format;
            ASSERT_EQ(std::string(big.data(), n + 1), std::string(dest, n + 1)) << format;
        } else {
            ASSERT_EQ(ret, -1) << format;
            // Only a text cut at the count survives a failure.
            if (!(counted && count < cap)) {
                ASSERT_EQ(len, 0u) << format;
            } else {
                ASSERT_LE(len, count) << format;
            }
        }
    }
}

}  // namespace
