// Conversions, results and destination contents of the bounded formatter.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/safec/safec.h"

// The formats reach the formatter through va_list entries without the format
// attribute on purpose: several are ones the compiler's checker reads
// differently or rejects (I64, %Z, %n, invalid sequences).
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace {

// Calls vsprintf_s through a function without the format attribute: several
// cases pass formats the compiler's printf checker reads differently (I64,
// %Z, %n, invalid sequences on purpose).
int fmt(char *dest, size_t cap, const char *format, ...) {
    // The result is held in ret because va_end must run before the function returns.
    va_list ap;
    va_start(ap, format);
    const int ret = vsprintf_s(dest, cap, format, ap);
    va_end(ap);
    return ret;
}

// The counterpart of fmt for vsnprintf_s: cap is the size of the destination, while count
// separately limits how many characters of text may be kept.
int nfmt(char *dest, size_t cap, size_t count, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int ret = vsnprintf_s(dest, cap, count, format, ap);
    va_end(ap);
    return ret;
}

// One row of a table for run_cases. The call is a callable rather than a format with arguments
// because the argument types differ from row to row.
struct Case {
    const char *name;
    std::function<int(char *, size_t)> call;
    // The length of the text without its terminator, or -1 when the call must fail.
    int want_ret;
    std::string want_text;
    // Last and with a default, so that a row can stop at want_text and get a capacity of 256.
    size_t cap = 256;
};

// Runs each row on a fresh buffer. The checks are EXPECT, not ASSERT, so a failing row is reported
// under its name and the later rows still run.
void run_cases(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        // One byte more than the callee is told about. The filler is not zero, so a missing
        // terminator is not hidden by a buffer that was clear beforehand.
        std::vector<char> buf(c.cap + 1, '\x7f');
        const int ret = c.call(buf.data(), c.cap);
        EXPECT_EQ(ret, c.want_ret) << c.name;
        // Reads up to the first NUL, so it relies on the call leaving a terminator within the
        // capacity even when it fails.
        EXPECT_EQ(std::string(buf.data()), c.want_text) << c.name;
        EXPECT_EQ(buf[c.cap], '\x7f') << c.name << ": wrote past the capacity";
    }
}

// Some rows pin a rule between two parts of a conversion: in "%05.3d" the precision switches the 0
// flag off, so 42 becomes "042" and is then padded with spaces to "  042". In "%#.3o" the
// precision already supplies the leading zero, so the # flag adds none.
TEST(FormatIntegers, FlagsWidthPrecisionAndSizes) {
    constexpr int64_t big = INT64_MIN;
    run_cases({
        {"%d", [](char *b, size_t n) { return fmt(b, n, "%d", 5); }, 1, "5"},
        {"%5d", [](char *b, size_t n) { return fmt(b, n, "%5d", 42); }, 5, "   42"},
        {"%-5d", [](char *b, size_t n) { return fmt(b, n, "%-5d|", 42); }, 6, "42   |"},
        {"%05d", [](char *b, size_t n) { return fmt(b, n, "%05d", 42); }, 5, "00042"},
        {"%05.3d", [](char *b, size_t n) { return fmt(b, n, "%05.3d", 42); }, 5, "  042"},
        {"%+d", [](char *b, size_t n) { return fmt(b, n, "%+d", 42); }, 3, "+42"},
        {"% d", [](char *b, size_t n) { return fmt(b, n, "% d", 42); }, 3, " 42"},
        {"%+05d neg", [](char *b, size_t n) { return fmt(b, n, "%+05d", -42); }, 5, "-0042"},
        {"%.0d zero", [](char *b, size_t n) { return fmt(b, n, "[%.0d]", 0); }, 2, "[]"},
        {"%.0d one", [](char *b, size_t n) { return fmt(b, n, "%.0d", 1); }, 1, "1"},
        {"%#x", [](char *b, size_t n) { return fmt(b, n, "%#x", 255); }, 4, "0xff"},
        {"%#X", [](char *b, size_t n) { return fmt(b, n, "%#X", 255); }, 4, "0XFF"},
        {"%#x zero", [](char *b, size_t n) { return fmt(b, n, "%#x", 0); }, 1, "0"},
        {"%#o", [](char *b, size_t n) { return fmt(b, n, "%#o", 8); }, 3, "010"},
        {"%#o zero", [](char *b, size_t n) { return fmt(b, n, "%#o", 0); }, 1, "0"},
        {"%#.3o", [](char *b, size_t n) { return fmt(b, n, "%#.3o", 8); }, 3, "010"},
        {"%#08x", [](char *b, size_t n) { return fmt(b, n, "%#08x", 0xab); }, 8, "0x0000ab"},
        {"%u -1", [](char *b, size_t n) { return fmt(b, n, "%u", -1); }, 10, "4294967295"},
        {"%lu -1", [](char *b, size_t n) { return fmt(b, n, "%lu", -1L); }, 20,
         "18446744073709551615"},
        {"%d INT_MIN", [](char *b, size_t n) { return fmt(b, n, "%d", INT_MIN); }, 11,
         "-2147483648"},
        {"%lld INT64_MIN", [](char *b, size_t n) { return fmt(b, n, "%lld", big); }, 20,
         "-9223372036854775808"},
        {"%hd", [](char *b, size_t n) { return fmt(b, n, "%hd", 0x18000); }, 6, "-32768"},
        {"%hu", [](char *b, size_t n) { return fmt(b, n, "%hu", -1); }, 5, "65535"},
        {"%hhd", [](char *b, size_t n) { return fmt(b, n, "%hhd", 0x1ff); }, 2, "-1"},
        {"%hhx", [](char *b, size_t n) { return fmt(b, n, "%hhx", 0x1234); }, 2, "34"},
        {"%I64d", [](char *b, size_t n) { return fmt(b, n, "%I64d", int64_t{-5000000000}); }, 11,
         "-5000000000"},
        {"%I64X", [](char *b, size_t n) { return fmt(b, n, "%I64X", uint64_t{0xABCDEF0123}); }, 10,
         "ABCDEF0123"},
        {"%I32d", [](char *b, size_t n) { return fmt(b, n, "%I32d", -7); }, 2, "-7"},
        {"%Id", [](char *b, size_t n) { return fmt(b, n, "%Id", int64_t{1} << 40); }, 13,
         "1099511627776"},
        {"%Ia is text", [](char *b, size_t n) { return fmt(b, n, "%Ia"); }, 2, "Ia"},
        {"%I at end", [](char *b, size_t n) { return fmt(b, n, "x%I"); }, 2, "xI"},
        {"%zu", [](char *b, size_t n) { return fmt(b, n, "%zu", size_t{1} << 33); }, 10,
         "8589934592"},
        {"%td", [](char *b, size_t n) { return fmt(b, n, "%td", ptrdiff_t{-1} << 33); }, 11,
         "-8589934592"},
        {"%*d", [](char *b, size_t n) { return fmt(b, n, "%*d", 4, 7); }, 4, "   7"},
        {"%*d neg width", [](char *b, size_t n) { return fmt(b, n, "%*d|", -4, 7); }, 5, "7   |"},
        {"%.*d", [](char *b, size_t n) { return fmt(b, n, "%.*d", 3, 7); }, 3, "007"},
        {"%.*d neg prec", [](char *b, size_t n) { return fmt(b, n, "%0.*d", -1, 7); }, 1, "7"},
        {"%%", [](char *b, size_t n) { return fmt(b, n, "100%%"); }, 4, "100%"},
        {"%Fd %Nd", [](char *b, size_t n) { return fmt(b, n, "%Fd%Nd", 1, 2); }, 2, "12"},
        {"%+u no sign", [](char *b, size_t n) { return fmt(b, n, "%+u", 3u); }, 1, "3"},
    });
}

TEST(FormatIntegers, PrecisionIsCappedAtTheTextArea) {
    // Larger than the 600 digits asked for, so a shorter result comes from the cap on the
    // precision and not from lack of room.
    std::vector<char> buf(1024);
    // The digits are capped at 512 and the call still succeeds: 511 zeros followed by the 1.
    ASSERT_EQ(fmt(buf.data(), buf.size(), "%.600d", 1), 512);
    EXPECT_EQ(std::string(buf.data()), std::string(511, '0') + "1");
}

TEST(FormatPointersCharsStrings, Conversions) {
    // Only printed, never dereferenced. Its four hexadecimal digits make the zero fill to 16 and
    // the upper-case letters visible.
    auto *p = reinterpret_cast<void *>(uintptr_t{0x12ab});
    // "%c" keeps the low byte of its int, so 0x142 prints as 0x42, 'B'. The 0 flag also pads
    // strings with zeros: "%05s" of "ab" is "000ab". A bare nullptr passed through the ellipsis
    // arrives as a void pointer, so the null rows need no cast.
    run_cases({
        {"%p", [p](char *b, size_t n) { return fmt(b, n, "%p", p); }, 16, "00000000000012AB"},
        {"%p null", [](char *b, size_t n) { return fmt(b, n, "%p", nullptr); }, 16,
         "0000000000000000"},
        {"%#p", [p](char *b, size_t n) { return fmt(b, n, "%#p", p); }, 18, "0X00000000000012AB"},
        {"%20p", [p](char *b, size_t n) { return fmt(b, n, "%20p", p); }, 20,
         "    00000000000012AB"},
        {"%c", [](char *b, size_t n) { return fmt(b, n, "%c%c", 'a', 0x142); }, 2, "aB"},
        {"%3c", [](char *b, size_t n) { return fmt(b, n, "%3c", 'z'); }, 3, "  z"},
        {"%s", [](char *b, size_t n) { return fmt(b, n, "<%s>", "abc"); }, 5, "<abc>"},
        {"%s null", [](char *b, size_t n) { return fmt(b, n, "%s", nullptr); }, 6, "(null)"},
        {"%.2s", [](char *b, size_t n) { return fmt(b, n, "%.2s", "abc"); }, 2, "ab"},
        {"%5s", [](char *b, size_t n) { return fmt(b, n, "%5s", "ab"); }, 5, "   ab"},
        {"%-5s", [](char *b, size_t n) { return fmt(b, n, "%-5s|", "ab"); }, 6, "ab   |"},
        {"%05s", [](char *b, size_t n) { return fmt(b, n, "%05s", "ab"); }, 5, "000ab"},
        {"%hs", [](char *b, size_t n) { return fmt(b, n, "%hs", "ab"); }, 2, "ab"},
        {"%ls ascii", [](char *b, size_t n) { return fmt(b, n, "%ls", L"wide"); }, 4, "wide"},
        {"%S ascii", [](char *b, size_t n) { return fmt(b, n, "%S", L"wide"); }, 4, "wide"},
        {"%.2ls", [](char *b, size_t n) { return fmt(b, n, "%.2ls", L"wide"); }, 2, "wi"},
        {"%ls null", [](char *b, size_t n) { return fmt(b, n, "%ls", nullptr); }, 6, "(null)"},
        {"%lc ascii", [](char *b, size_t n) { return fmt(b, n, "%lc", L'q'); }, 1, "q"},
        {"%C ascii", [](char *b, size_t n) { return fmt(b, n, "%C", L'q'); }, 1, "q"},
    });
}

// In the "C" locale of a test program only ASCII has a multibyte form: a wide
// string with another character fails the call, a wide character writes nothing.
TEST(FormatPointersCharsStrings, WideCharactersWithoutAMultibyteForm) {
    // The failing row shows that the "[" and "a" before the bad character do not survive in the
    // destination. In the other row the width of 3 is dropped along with the character, so only
    // the two brackets are counted.
    run_cases({
        {"%ls", [](char *b, size_t n) { return fmt(b, n, "[%ls]", L"a\u00e9b"); }, -1, ""},
        {"%lc", [](char *b, size_t n) { return fmt(b, n, "[%3lc]", wint_t{0x4e2d}); }, 2, "[]"},
    });
}

// The precision bounds the read of a %s argument: the text need not be
// terminated beyond it.
TEST(FormatPointersCharsStrings, PrecisionBoundsTheRead) {
    // Three characters and no terminator: a search for a NUL that ignored the precision would read
    // past the array.
    const char raw[3] = {'x', 'y', 'z'};
    char buf[8];
    EXPECT_EQ(fmt(buf, sizeof buf, "%.3s", raw), 3);
    EXPECT_STREQ(buf, "xyz");
}

// The text comes from a record that carries its own length, so that length and not a terminator
// decides where the output ends.
TEST(FormatPointersCharsStrings, CountedStrings) {
    char text[] = "counted!";
    // Length 7 of an eight-character text, so the "!" must be left out although the buffer goes
    // on.
    const vos_counted_string rec{7, text};
    const vos_counted_string null_buf{4, nullptr};
    // A negative length counts as an empty text, not as an error: "[%3Z]" still pads to its width
    // and gives "[   ]".
    const vos_counted_string negative{-3, text};
    wchar_t wide[] = L"wxyz";
    // The length is in bytes even for wide text. Two characters of sizeof(wchar_t) each make "%wZ"
    // print "wx" out of "wxyz".
    const vos_counted_string wrec{static_cast<int16_t>(2 * sizeof(wchar_t)),
                                  reinterpret_cast<char *>(wide)};
    run_cases({
        {"%Z", [&](char *b, size_t n) { return fmt(b, n, "%Z", &rec); }, 7, "counted"},
        {"%9Z", [&](char *b, size_t n) { return fmt(b, n, "%9Z", &rec); }, 9, "  counted"},
        {"%Z null record",
         [](char *b, size_t n) { return fmt(b, n, "%Z", static_cast<void *>(nullptr)); }, 6,
         "(null)"},
        {"%Z null buffer", [&](char *b, size_t n) { return fmt(b, n, "%Z", &null_buf); }, 6,
         "(null)"},
        {"%Z negative length", [&](char *b, size_t n) { return fmt(b, n, "[%3Z]", &negative); }, 5,
         "[   ]"},
        {"%wZ", [&](char *b, size_t n) { return fmt(b, n, "%wZ", &wrec); }, 2, "wx"},
    });
}

// Exponents have at least three digits, and exact halves round away from zero: 2.5 under "%.0f"
// gives 3, and 0.125 under "%.2f" gives 0.13. Both values are exact in binary, so they are true
// halves.
TEST(FormatFloats, FixedExponentAndGeneral) {
    // "%g" picks its style from the exponent after rounding: 999999.5 rounds to 1000000 at six
    // digits, its exponent 6 reaches the precision, and the result is "1e+006". A precision of 0
    // counts as 1, so "%.0g" of 25.0 keeps one digit and rounds up to "3e+001". Infinity ignores
    // the 0 flag and is padded with spaces.
    run_cases({
        {"%e 1.5", [](char *b, size_t n) { return fmt(b, n, "%e", 1.5); }, 13, "1.500000e+000"},
        {"%E", [](char *b, size_t n) { return fmt(b, n, "%E", 1.5e-7); }, 13, "1.500000E-007"},
        {"%e zero", [](char *b, size_t n) { return fmt(b, n, "%e", 0.0); }, 13, "0.000000e+000"},
        {"%.0e", [](char *b, size_t n) { return fmt(b, n, "%.0e", 12345.0); }, 6, "1e+004"},
        {"%e max", [](char *b, size_t n) { return fmt(b, n, "%.3e", 1.7976931348623157e308); }, 10,
         "1.798e+308"},
        {"%e min subnormal", [](char *b, size_t n) { return fmt(b, n, "%.2e", 4.9e-324); }, 9,
         "4.94e-324"},
        {"%e carry", [](char *b, size_t n) { return fmt(b, n, "%.2e", 9.999); }, 9, "1.00e+001"},
        {"%g 1e6", [](char *b, size_t n) { return fmt(b, n, "%g", 1000000.0); }, 6, "1e+006"},
        {"%g 0.25", [](char *b, size_t n) { return fmt(b, n, "%g", 0.25); }, 4, "0.25"},
        {"%g 100", [](char *b, size_t n) { return fmt(b, n, "%g", 100.0); }, 3, "100"},
        {"%g 0", [](char *b, size_t n) { return fmt(b, n, "%g", 0.0); }, 1, "0"},
        {"%g 1e-5", [](char *b, size_t n) { return fmt(b, n, "%g", 1e-5); }, 6, "1e-005"},
        {"%g 1.5e-5", [](char *b, size_t n) { return fmt(b, n, "%g", 1.5e-5); }, 8, "1.5e-005"},
        {"%g 0.0001", [](char *b, size_t n) { return fmt(b, n, "%g", 0.0001); }, 6, "0.0001"},
        {"%G", [](char *b, size_t n) { return fmt(b, n, "%G", 2.5e20); }, 8, "2.5E+020"},
        {"%.0g", [](char *b, size_t n) { return fmt(b, n, "%.0g", 25.0); }, 6, "3e+001"},
        {"%g rounds to 1e6", [](char *b, size_t n) { return fmt(b, n, "%g", 999999.5); }, 6,
         "1e+006"},
        {"%f -0.5", [](char *b, size_t n) { return fmt(b, n, "%f", -0.5); }, 9, "-0.500000"},
        {"%.0f 2.5 half up", [](char *b, size_t n) { return fmt(b, n, "%.0f", 2.5); }, 1, "3"},
        {"%.2f 0.125 half up", [](char *b, size_t n) { return fmt(b, n, "%.2f", 0.125); }, 4,
         "0.13"},
        {"%.1f carry", [](char *b, size_t n) { return fmt(b, n, "%.1f", 9.96); }, 4, "10.0"},
        {"%.3f tiny", [](char *b, size_t n) { return fmt(b, n, "%.3f", 1e-10); }, 5, "0.000"},
        {"%f -0.0", [](char *b, size_t n) { return fmt(b, n, "%.1f", -0.0); }, 4, "-0.0"},
        {"%f 1e22", [](char *b, size_t n) { return fmt(b, n, "%.0f", 1e22); }, 23,
         "10000000000000000000000"},
        {"%f 0.1 exact", [](char *b, size_t n) { return fmt(b, n, "%.20f", 0.1); }, 22,
         "0.10000000000000000555"},
        {"%+f", [](char *b, size_t n) { return fmt(b, n, "%+.1f", 2.0); }, 4, "+2.0"},
        {"% f", [](char *b, size_t n) { return fmt(b, n, "% .1f", 2.0); }, 4, " 2.0"},
        {"%08.2f neg", [](char *b, size_t n) { return fmt(b, n, "%08.2f", -3.14159); }, 8,
         "-0003.14"},
        {"%-8.2f", [](char *b, size_t n) { return fmt(b, n, "%-8.2f|", 3.14159); }, 9, "3.14    |"},
        {"%lf", [](char *b, size_t n) { return fmt(b, n, "%lf", 1.25); }, 8, "1.250000"},
        {"%Lf", [](char *b, size_t n) { return fmt(b, n, "%.3Lf", 1.0625L); }, 5, "1.063"},
        {"%Le big", [](char *b, size_t n) { return fmt(b, n, "%.2Le", 1e4000L); }, 10,
         "1.00e+4000"},
        {"%f inf", [](char *b, size_t n) { return fmt(b, n, "%f", HUGE_VAL); }, 3, "inf"},
        {"%E -inf", [](char *b, size_t n) { return fmt(b, n, "%E", -HUGE_VAL); }, 4, "-INF"},
        {"%05f inf pads with spaces", [](char *b, size_t n) { return fmt(b, n, "%05f", HUGE_VAL); },
         5, "  inf"},
        {"%g nan", [](char *b, size_t n) { return fmt(b, n, "%g", std::nan("")); }, 3, "nan"},
    });
}

// A large precision moves the text to the heap; above 512 it is capped.
TEST(FormatFloats, LargePrecisions) {
    // Holds the longest text here, 514 characters, with room to spare, so the lengths below are
    // set by the precision and not by the capacity.
    std::vector<char> buf(2048);
    // 300 decimals plus "0." make 302.
    ASSERT_EQ(fmt(buf.data(), buf.size(), "%.300f", 0.5), 302);
    EXPECT_EQ(std::string(buf.data()), "0.5" + std::string(299, '0'));
    // The 700 decimals asked for are cut to 512; with "1." that makes 514.
    ASSERT_EQ(fmt(buf.data(), buf.size(), "%.700f", 1.0), 514);
    EXPECT_EQ(std::string(buf.data()), "1." + std::string(512, '0'));
    // 1e300 has 301 digits before the point; the point and 40 decimals bring the length to 342.
    ASSERT_EQ(fmt(buf.data(), buf.size(), "%.40f", 1e300), 342);
    // The nearest double to 1e300 is not exactly that power of ten. The digits 525 at the end of
    // this prefix show that the exact stored value is printed, not zeros after the leading 1.
    EXPECT_EQ(std::string(buf.data()).substr(0, 20), "10000000000000000525");
}

// Several rows put "ab" before the bad sequence: those characters are valid output by themselves,
// yet the failed call must leave an empty string.
TEST(FormatErrors, InvalidSequencesEmptyTheDestination) {
    // The parts of a conversion have a fixed order, so a flag after the width or a star after
    // digits is an error, as is a format that ends in the middle of a conversion. The last two
    // rows go together: the same high bytes are refused right after a percent sign and copied
    // unchanged as plain text.
    run_cases({
        {"%n", [](char *b, size_t n) { return fmt(b, n, "ab%n", nullptr); }, -1, ""},
        {"%a", [](char *b, size_t n) { return fmt(b, n, "ab%a", 1.0); }, -1, ""},
        {"%y", [](char *b, size_t n) { return fmt(b, n, "%y"); }, -1, ""},
        {"width then %", [](char *b, size_t n) { return fmt(b, n, "%5%"); }, -1, ""},
        {"ends after flag", [](char *b, size_t n) { return fmt(b, n, "ab%-"); }, -1, ""},
        {"ends after %", [](char *b, size_t n) { return fmt(b, n, "ab%"); }, -1, ""},
        {"ends after dot", [](char *b, size_t n) { return fmt(b, n, "%5."); }, -1, ""},
        {"ends after size", [](char *b, size_t n) { return fmt(b, n, "%l"); }, -1, ""},
        {"flag after width", [](char *b, size_t n) { return fmt(b, n, "%5-d", 1); }, -1, ""},
        {"two dots", [](char *b, size_t n) { return fmt(b, n, "%1..2d", 1); }, -1, ""},
        {"star after digits", [](char *b, size_t n) { return fmt(b, n, "%5*d", 1, 2); }, -1, ""},
        {"high byte in conversion", [](char *b, size_t n) { return fmt(b, n, "%\xc3\xa9"); }, -1,
         ""},
        {"high byte as text", [](char *b, size_t n) { return fmt(b, n, "\xc3\xa9"); }, 2,
         "\xc3\xa9"},
    });
}

// Widths and precisions too large for an int saturate instead of overflowing;
// the output then simply does not fit.
TEST(FormatErrors, HugeWidthDoesNotOverflow) {
    // Small on purpose: a width or precision that is merely clamped to a large value still cannot
    // fit in 16 bytes, so failure is the right result.
    char buf[16];
    EXPECT_EQ(fmt(buf, sizeof buf, "%99999999999999999999d", 1), -1);
    EXPECT_STREQ(buf, "");
    // A negative star width means left alignment with its magnitude, but the magnitude of INT_MIN,
    // 2147483648, does not fit in an int.
    EXPECT_EQ(fmt(buf, sizeof buf, "%*d", INT_MIN, 1), -1);
    // Even cut to the cap of 512 digits, the number is far longer than the buffer.
    EXPECT_EQ(fmt(buf, sizeof buf, "%.99999999999999999999d|", 1), -1);
}

// Digits after a precision that a negative "*" argument made absent leave it
// absent: they used to be multiplied into the negative value until it
// overflowed (the sanitizers' preset aborts on that).
TEST(FormatErrors, DigitsAfterANegativeStarPrecisionKeepItAbsent) {
    // In the last row the star supplies 1 and the 0 after it is appended as a decimal digit, 1 *
    // 10 + 0 = 10, hence ten digits. In the first two rows the precision stays absent, so 42 and
    // "abc" are printed in full.
    run_cases({
        {"ten zeros", [](char *b, size_t n) { return fmt(b, n, "%.*0000000000d", -1, 42); }, 2,
         "42"},
        {"INT_MIN and digits",
         [](char *b, size_t n) { return fmt(b, n, "[%.*99999999999s]", INT_MIN, "abc"); }, 5,
         "[abc]"},
        {"positive star goes on with the digits",
         [](char *b, size_t n) { return fmt(b, n, "%.*0d", 1, 7); }, 10, "0000000007"},
    });
}

// Sets the two limits against each other. Text cut at a count below the capacity is kept although
// the call returns -1; text that runs out of capacity is discarded.
TEST(FormatEntries, CapacityAndCount) {
    struct EntryCase {
        const char *name;
        // Sizes the buffer in the loop below and must match the capacity written inside the row's
        // call, which the loop does not pass on.
        size_t cap;
        std::function<int(char *)> call;
        int want_ret;
        std::string want_text;
    };
    // The terminator needs its own byte: "123" fits in 4 and fails in 3. A count of 5 keeps
    // "abcde" of a longer text, but a count of 10 over a capacity of 4 leaves an empty string. A
    // format error empties the destination even where a cut would have kept its text.
    const std::vector<EntryCase> cases = {
        {"vsprintf fits", 4, [](char *b) { return fmt(b, 4, "%d", 123); }, 3, "123"},
        {"vsprintf one short", 3, [](char *b) { return fmt(b, 3, "%d", 123); }, -1, ""},
        {"vsprintf capacity 1 empty", 1, [](char *b) { return fmt(b, 1, ""); }, 0, ""},
        {"vsnprintf cut at count", 16, [](char *b) { return nfmt(b, 16, 5, "%s", "abcdefgh"); }, -1,
         "abcde"},
        {"vsnprintf count 0", 16, [](char *b) { return nfmt(b, 16, 0, "%s", "ab"); }, -1, ""},
        {"vsnprintf exact count", 16, [](char *b) { return nfmt(b, 16, 5, "%s", "abcde"); }, 5,
         "abcde"},
        {"vsnprintf count above cap", 4, [](char *b) { return nfmt(b, 4, 10, "%s", "abcdefgh"); },
         -1, ""},
        {"vsnprintf count above cap fits", 4, [](char *b) { return nfmt(b, 4, 10, "%s", "abc"); },
         3, "abc"},
        {"vsnprintf format error below count", 16, [](char *b) { return nfmt(b, 16, 5, "ab%"); },
         -1, ""},
        {"vsnprintf max count", 8,
         [](char *b) { return nfmt(b, 8, pelk::safec::kMaxFormatCount, "%d", 7); }, 1, "7"},
    };
    for (const EntryCase &c : cases) {
        // Four guard bytes follow the capacity, so a write slightly beyond the end lands inside
        // the vector and is reported with its offset.
        std::vector<char> buf(c.cap + 4, '\x7f');
        EXPECT_EQ(c.call(buf.data()), c.want_ret) << c.name;
        EXPECT_EQ(std::string(buf.data()), c.want_text) << c.name;
        for (size_t i = c.cap; i < buf.size(); ++i) {
            EXPECT_EQ(buf[i], '\x7f') << c.name << ": byte " << i;
        }
    }
}

TEST(FormatEntries, InvalidArguments) {
    // Starts with known text, so that a call which leaves the destination alone can be told from
    // one which empties it.
    char buf[8] = "keep";
    EXPECT_EQ(fmt(nullptr, 8, "x"), -1);
    EXPECT_EQ(fmt(buf, 0, "x"), -1);
    EXPECT_STREQ(buf, "keep");  // capacity 0: nothing may be written
    // The capacity is refused as too large, yet the destination is still emptied; only a capacity
    // of 0 leaves it untouched.
    EXPECT_EQ(fmt(buf, pelk::safec::kMaxSize + 1, "x"), -1);
    EXPECT_STREQ(buf, "");
    // The previous call emptied the buffer, so it is filled again; otherwise the next check would
    // pass without the call doing anything.
    std::strcpy(buf, "keep");
    EXPECT_EQ(fmt(buf, sizeof buf, nullptr), -1);
    EXPECT_STREQ(buf, "");
    std::strcpy(buf, "keep");
    // One above the largest count accepted; the row "vsnprintf max count" in CapacityAndCount
    // covers the limit itself.
    EXPECT_EQ(nfmt(buf, sizeof buf, pelk::safec::kMaxFormatCount + 1, "x"), -1);
    EXPECT_STREQ(buf, "");
    std::strcpy(buf, "keep");
    // A capacity of 0 also protects the text when the count is valid and nonzero.
    EXPECT_EQ(nfmt(buf, 0, 4, "x"), -1);
    EXPECT_STREQ(buf, "keep");
}

// The helper's own contract: -2 when out of room, -1 for a format error,
// and a terminator at the last byte either way.
TEST(FormatEntries, HelperDistinguishesRoomFromErrors) {
    // The helper takes a va_list, so this variadic lambda builds one for each call. It captures
    // nothing and is given the buffer as an argument.
    auto helper = [](char *b, size_t n, const char *f, ...) {
        va_list ap;
        va_start(ap, f);
        const int r = vsnprintf_helper(b, n, f, ap);
        va_end(ap);
        return r;
    };
    char buf[4];
    // Four characters and a terminator need five bytes.
    EXPECT_EQ(helper(buf, sizeof buf, "abcd"), -2);
    EXPECT_EQ(buf[3], '\0');
    // The part that fitted stays in the buffer, unlike with vsprintf_s, which leaves an empty
    // string when the capacity runs out.
    EXPECT_EQ(std::string(buf), "abc");
    EXPECT_EQ(helper(buf, sizeof buf, "a%"), -1);
    // Exactly full: three characters and the terminator use the four bytes.
    EXPECT_EQ(helper(buf, sizeof buf, "abc"), 3);
    EXPECT_STREQ(buf, "abc");
}

// The engine stops at the stream's end and counts only what it wrote.
TEST(FormatEntries, EngineStopsAtTheStreamEnd) {
    char buf[8] = {};
    auto run = [&](int32_t room, const char *f, ...) {
        // Each call builds a new stream at the start of buf, so a run overwrites the previous one
        // and no room is carried over between runs.
        BoundedOutputStream s{room, buf};
        va_list ap;
        va_start(ap, f);
        const int r = quarnel_output_s(&s, f, ap);
        va_end(ap);
        return r;
    };
    // Two characters into room for three; the result counts the text alone.
    EXPECT_EQ(run(3, "%d", 42), 2);
    // The fourth digit finds no room, and the result is -1 rather than the number of characters
    // written.
    EXPECT_EQ(run(3, "%d", 4242), -1);
    // The three digits that fitted remain. They are compared by length because they fill the room
    // given to the engine and leave no place in it for a terminator.
    EXPECT_EQ(std::string(buf, 3), "424");
    // No room is an error only when there is something to write.
    EXPECT_EQ(run(0, ""), 0);
}

// Goes through the variadic VOS entries and repeats the main outcomes: success, a cut at the
// count, and lack of capacity.
TEST(FormatEntries, WrappersReturnThePrimitivesResult) {
    char buf[8];
    EXPECT_EQ(VOS_sprintf_s(buf, sizeof buf, "%d-%s", 7, "ab"), 4);
    EXPECT_STREQ(buf, "7-ab");
    // The count of 3 is below the capacity of 8, so the cut text is kept along with the -1.
    EXPECT_EQ(VOS_snprintf_s(buf, sizeof buf, 3, "%s", "abcdef"), -1);
    EXPECT_STREQ(buf, "abc");
    // "10" needs three bytes with its terminator and the stated capacity is 2, so the text from
    // the call before must be gone as well.
    EXPECT_EQ(VOS_sprintf_s(buf, 2, "%d", 10), -1);
    EXPECT_STREQ(buf, "");
    // The largest text for this buffer: seven digits meet the count exactly and the terminator
    // takes the eighth byte, so this is a success and not a cut.
    EXPECT_EQ(VOS_snprintf_s(buf, sizeof buf, 7, "%u", 1234567u), 7);
    EXPECT_STREQ(buf, "1234567");
}

}  // namespace
