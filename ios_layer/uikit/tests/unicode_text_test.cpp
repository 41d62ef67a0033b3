#include "ios_layer/uikit/unicode_text.h"

#include <gtest/gtest.h>

#include "ios_layer/uikit/text_measure.h"

namespace pelk::ui {
namespace {

TEST(UnicodeText, ComposedSequencesAreWholeCharacters) {
    struct Case {
        const char *name;
        std::string text;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"ascii", "ab", {"a", "b"}},
        {"e with a combining acute", "e\xCC\x81x", {"e\xCC\x81", "x"}},
        {"CJK", "中文", {"中", "文"}},
        {"flag of two regional indicators",
         "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3!",
         {"\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3", "!"}},
        {"family joined by ZWJ",
         "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
         {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"}},
        {"CR LF is one", "a\r\nb", {"a", "\r\n", "b"}},
        {"empty", "", {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(composed_character_sequences(c.text), c.pieces) << c.name;
        EXPECT_EQ(composed_character_count(c.text), c.pieces.size()) << c.name;
    }
}

TEST(UnicodeText, PrefixNeverSplitsACharacter) {
    const std::string flag = "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3";  // 8 bytes, one character
    struct Case {
        std::string text;
        size_t max;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"abcdef", 4, "abcd"},
        {"中文字", 7, "中文"},  // 3 bytes each: the third would make 9
        {"中文字", 9, "中文字"},
        {"a" + flag, 8, "a"},  // the flag would cross the limit: dropped whole
        {"a" + flag, 9, "a" + flag},
        {"e\xCC\x81", 1, ""},  // base letter and accent stay together
        {"", 5, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(prefix_of_whole_characters(c.text, c.max), c.want) << c.text << " " << c.max;
    }
    EXPECT_EQ(first_characters("中文字", 2), "中文");
}

TEST(UnicodeText, Utf16RangesAndReplacement) {
    // U+1F600 takes two UTF-16 units.
    const std::string text =
        "a\xF0\x9F\x98\x80"
        "b";
    EXPECT_EQ(utf16_length(text), 4u);
    EXPECT_EQ(replace_range(text, {1, 2}, "X"), std::optional<std::string>("aXb"));
    EXPECT_EQ(replace_range(text, {4, 0}, "c"), std::optional<std::string>(text + "c"));
    EXPECT_EQ(replace_range(text, {3, 2}, ""), std::nullopt);
    EXPECT_EQ(replace_range(text, {5, 0}, ""), std::nullopt);
    EXPECT_EQ(composed_range_at(to_utf16(text), 2), (TextRange{1, 2}));
    // Bytes that are no UTF-8 become U+FFFD, never an over-read.
    EXPECT_EQ(valid_utf8("a\xFF"
                         "b\xE4"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_EQ(to_utf8(std::u16string(1, static_cast<char16_t>(0xD800))), "\xEF\xBF\xBD");
}

TEST(TextMeasure, FixedAdvanceWidthsAndLines) {
    FixedAdvanceMeasurer m;
    struct Case {
        std::string text;
        double size;
        double max_width;
        Size want;
    };
    const double unbounded = kGreatestFiniteMagnitude;
    const std::vector<Case> cases = {
        {"", 17, unbounded, {0, 0}},
        {"abc", 17, unbounded, {25.5, 17 * 1.2}},
        {"中文", 17, unbounded, {34, 17 * 1.2}},
        {"ab\ncd", 10, unbounded, {10, 24}},
        {"abcd", 10, 10, {10, 24}},             // wraps after two characters
        {"a", 10, 1, {5, 12}},                  // a line holds at least one character
        {"e\xCC\x81", 10, unbounded, {5, 12}},  // one composed character
    };
    for (const Case &c : cases) {
        const Size got = m.measure(c.text, Font::system(c.size), Size{c.max_width, unbounded});
        EXPECT_DOUBLE_EQ(got.width, c.want.width) << c.text;
        EXPECT_DOUBLE_EQ(got.height, c.want.height) << c.text;
    }
}

}  // namespace
}  // namespace pelk::ui
