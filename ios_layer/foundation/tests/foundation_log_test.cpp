/*
 * Checks where log lines go and how text from outside is made fit for them. The first tests follow
 * a formatted line to the hook, or to standard error when no hook is set. The later one feeds
 * log_escaped() valid, broken and control-laden text and compares the exact result.
 */
#include "ios_layer/foundation/foundation_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ios_layer/foundation/tests/log_capture.h"

namespace pelk::ios {
namespace {

TEST(FoundationLog, LinesReachTheHookWithTheirLevelAndAreCut) {
    test::LogCapture log;
    foundation_log(LogLevel::kNotice, "value %d of %s", 7, "x");
    foundation_log(LogLevel::kError, "%s", std::string(5000, 'a').c_str());
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "3 value 7 of x");
    // Of the 5000 characters 1023 remain; the level mark in front is not part of that count.
    EXPECT_EQ(lines[1], "1 " + std::string(1023, 'a'));
}

TEST(FoundationLog, WithoutAHookLinesGoToStandardError) {
    // Null removes the hook. The line then goes out with a prefix, its level number in brackets
    // and a newline.
    set_foundation_log_hook(nullptr);
    testing::internal::CaptureStderr();
    foundation_log(LogLevel::kWarning, "to stderr");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pelk-ios[2]: to stderr\n");
}

}  // namespace
}  // namespace pelk::ios

namespace pelk::ios {
namespace {

TEST(LogEscaped, OutsideTextStaysOnOneLineAndUtf8StaysReadable) {
    struct Case {
        const char *name;
        std::string text;
        std::string escaped;
    };
    // Some literals are split because a hex escape takes in every hex digit that follows: "\x85b"
    // would be read as one number. The explicit length of 8 keeps the leading NUL in the text. A
    // backslash is doubled so that a written \n differs from an escaped newline. Broken sequences
    // are escaped byte by byte.
    const std::vector<Case> cases = {
        {"plain", "office 198.18.0.1", "office 198.18.0.1"},
        {"empty", "", ""},
        {"forged line", "office\npelk-ios[1]: pelkvpnd: FORGED LINE",
         "office\\npelk-ios[1]: pelkvpnd: FORGED LINE"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"backslash", "a\\nb", "a\\\\nb"},
        {"other controls", std::string("\0\x01\x1b[2J\x1f\x7f", 8), "\\x00\\x01\\x1b[2J\\x1f\\x7f"},
        {"UTF-8", "B\xc3\xbcro \xe5\x8a\x9e\xe5\x85\xac \xf0\x9f\x94\x92",
         "B\xc3\xbcro \xe5\x8a\x9e\xe5\x85\xac \xf0\x9f\x94\x92"},
        {"C1 control and line separators",
         "a\xc2\x85"
         "b\xc2\x9b"
         "c\xe2\x80\xa8"
         "d\xe2\x80\xa9",
         "a\\xc2\\x85b\\xc2\\x9bc\\xe2\\x80\\xa8d\\xe2\\x80\\xa9"},
        {"stray bytes",
         "\x9b"
         "a\xff",
         "\\x9ba\\xff"},
        {"cut character", "a\xe5\x8a", "a\\xe5\\x8a"},
        {"overlong newline", "\xc0\x8a", "\\xc0\\x8a"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(log_escaped(c.text), c.escaped) << c.name;
    }
    // Whatever comes, no byte of the result is a control character.
    for (int b = 0; b < 256; ++b) {
        // The x behind the byte is no continuation byte, so a UTF-8 lead byte is tested as a cut
        // sequence.
        const std::string escaped = log_escaped(std::string(1, static_cast<char>(b)) + "x");
        for (const char ch : escaped) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed and
            // would wrongly count as below 0x20.
            EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 ||
                         static_cast<unsigned char>(ch) == 0x7f)
                << b;
        }
    }
}

}  // namespace
}  // namespace pelk::ios
