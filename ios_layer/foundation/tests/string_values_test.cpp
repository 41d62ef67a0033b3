/*
 * Checks how free text is read as integers, booleans and floating-point numbers, how white space
 * is trimmed, and which code points count as white space. Each test walks tables of inputs and
 * names the input in the failure message, so a failing row can be found. The expectations in the
 * loops are non-fatal, so one bad row does not hide the rows after it. The tests share no state
 * and can run in any order.
 */
#include "ios_layer/foundation/string_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace pelk::ios {
namespace {

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// The two numbers differ only where the text leaves the 32-bit range: "2147483648" gives kInt32Max
// as int_value but 2147483648 as integer_value.
struct IntCase {
    std::string text;
    int32_t int_value;
    int64_t integer_value;
};

TEST(StringValues, IntegerReadingsTakeTheLeadingNumberAndSaturate) {
    // A reading skips leading white space, takes at most one sign and stops at the first character
    // that is no digit, so " 12ab" gives 12 and "3.9" gives 3. The sign must touch the digits,
    // hence 0 for "- 8". The NUL in the last row ends the number like any other character, leaving
    // 4.
    const std::vector<IntCase> cases = {
        {"", 0, 0},
        {"x", 0, 0},
        {"12", 12, 12},
        {" 12ab", 12, 12},
        {"\t\n\r\v\f 7", 7, 7},
        {"\u00A0\u30005", 5, 5},           // U+00A0 and U+3000 are white space
        {std::string{'\xC2', '5'}, 0, 0},  // a stray lead byte is not
        {"-0042", -42, -42},
        {"+8", 8, 8},
        {"+-8", 0, 0},
        {"- 8", 0, 0},
        {"1 2", 1, 1},
        {"3.9", 3, 3},
        {"0x10", 0, 0},
        {"65536", 65536, 65536},
        {"2147483647", kInt32Max, 2147483647},
        {"2147483648", kInt32Max, 2147483648},
        {"-2147483648", kInt32Min, -2147483648LL},
        {"-2147483649", kInt32Min, -2147483649LL},
        {"99999999999", kInt32Max, 99999999999LL},
        {"9223372036854775807", kInt32Max, kInt64Max},
        {"9223372036854775808", kInt32Max, kInt64Max},
        {"-9223372036854775808", kInt32Min, kInt64Min},
        {"-9223372036854775809", kInt32Min, kInt64Min},
        {"123456789012345678901234567890", kInt32Max, kInt64Max},
        {"-123456789012345678901234567890", kInt32Min, kInt64Min},
        {std::string{'4', '\0', '2'}, 4, 4},
    };
    for (const IntCase &c : cases) {
        EXPECT_EQ(int_value(c.text), c.int_value) << '"' << c.text << '"';
        EXPECT_EQ(integer_value(c.text), c.integer_value) << '"' << c.text << '"';
        // long_long_value is held to the same 64-bit column, so it must agree with integer_value
        // on each row.
        EXPECT_EQ(long_long_value(c.text), c.integer_value) << '"' << c.text << '"';
    }
}

TEST(StringValues, BoolReadingLooksAtTheFirstSignificantCharacter) {
    // White space, one sign and leading zeros are passed over, and the next character decides. "
    // +01" reaches the 1 and "00y" the y, so both are true; "-0" runs out of text and "+-1" stops
    // at its second sign, so both are false.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false},    {"Yes", true},  {"yes", true},     {"Y", true},    {"true", true},
        {"TRUE", true}, {"t", true},    {"1", true},       {"9", true},    {" +01", true},
        {"-1", true},   {"0001", true}, {"0", false},      {"000", false}, {"-0", false},
        {"no", false},  {"NO", false},  {"false", false},  {"x", false},   {"  ", false},
        {"+-1", false}, {"0x1", false}, {"\n\tyes", true}, {"00y", true},  {"\xC2\xA0T", true},
        {".5", false},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(bool_value(text), expected) << '"' << text << '"';
    }
}

TEST(StringValues, DoubleReadingTakesTheLongestDecimalPrefix) {
    const double huge = HUGE_VAL;
    // An exponent counts only if it has digits: "1e+" falls back to 1.0, while "2e+1x" gives 20.
    // Hex, inf and nan, which strtod would accept, give 0 here. Overflow gives HUGE_VAL with the
    // sign of the text, underflow gives 0.
    const std::vector<std::pair<std::string, double>> cases = {
        {"", 0.0},    {"x", 0.0},      {"1.5", 1.5},      {" -2.25kg", -2.25}, {"+.5", 0.5},
        {"5.", 5.0},  {".", 0.0},      {"-", 0.0},        {"1e3", 1000.0},     {"1E-2", 0.01},
        {"1e", 1.0},  {"1e+", 1.0},    {"2e+1x", 20.0},   {"0x10", 0.0},       {"inf", 0.0},
        {"nan", 0.0}, {"1e999", huge}, {"-1e999", -huge}, {"1e-999", 0.0},     {"12,5", 12.0},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(double_value(text), expected) << '"' << text << '"';
    }
    EXPECT_EQ(float_value("0.25"), 0.25f);
}

TEST(StringValues, TrimRemovesWhitespaceAndNewlinesAtBothEnds) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"   ", ""},
        {"\n\n", ""},
        {" a ", "a"},
        {"\t a b \r\n", "a b"},
        {"\xE2\x80\xA8x\xE3\x80\x80", "x"},  // U+2028 and U+3000
        {"\xC2\x85x\xC2\xA0", "x"},          // U+0085 and U+00A0
        {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},  // U+200B is no white space
        {"x\xA0", "x\xA0"},                  // a bare continuation byte stays
        {"\xE3\x80", "\xE3\x80"},            // a cut sequence stays
        {"(null)", "(null)"},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(trim_whitespace_and_newlines(text), expected) << '"' << text << '"';
    }
}

TEST(StringValues, WhitespaceSetMatchesThePlatformSet) {
    const std::vector<char32_t> space = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,
                                         0x85,   0xA0,   0x1680, 0x2000, 0x2005, 0x200A,
                                         0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // Most of these sit right beside a member of the set, such as 0x08 and 0x0E around 0x09 to
    // 0x0D, or 0x200B after 0x200A, so a range that is off by one fails here.
    const std::vector<char32_t> not_space = {0x00, 0x08,   0x0E,   0x1F,   0x21,   0x84,
                                             0x86, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x3001};
    for (char32_t c : space) {
        EXPECT_TRUE(is_whitespace_or_newline(c)) << std::hex << static_cast<uint32_t>(c);
    }
    for (char32_t c : not_space) {
        EXPECT_FALSE(is_whitespace_or_newline(c)) << std::hex << static_cast<uint32_t>(c);
    }
}

}  // namespace
}  // namespace pelk::ios
