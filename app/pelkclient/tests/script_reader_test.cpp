// The script reader: each verb with its texts, keys and bounds; every kind
// of bad input refused with its line; and damaged copies of the good
// scripts (truncations, bit flips) read without a crash and consistently.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/pelkclient/fuzz/script_fuzz_entry.h"
#include "app/pelkclient/script.h"

namespace pelk::app {
namespace {

bool knownKey(std::string_view key) {
    return key == "UI_LOGIN" || key == "UI_SETTING";
}

std::optional<Script> parse(std::string_view text, ScriptError *error) {
    return parseScript(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size()),
        &knownKey, error);
}

ScriptText lit(std::string s) {
    return {std::move(s), false};
}
ScriptText key(std::string s) {
    return {std::move(s), true};
}

TEST(ScriptReader, EachVerbReadsWithItsTexts) {
    struct Case {
        std::string line;
        Verb verb;
        std::vector<ScriptText> texts;
        double seconds = 0;
        long number = 0;
    };
    const std::vector<Case> cases = {
        {"tap Settings", Verb::kTap, {lit("Settings")}},
        {"tap \"New profile\"", Verb::kTap, {lit("New profile")}},
        {"tap @UI_SETTING", Verb::kTap, {key("UI_SETTING")}},
        {"tap \"@UI_SETTING\"", Verb::kTap, {lit("@UI_SETTING")}},
        {"tap @", Verb::kTap, {lit("@")}},
        {"detail vpn1", Verb::kDetail, {lit("vpn1")}},
        {"type @UI_LOGIN \"a \\\"b\\\" \\\\ c\"",
         Verb::kType,
         {key("UI_LOGIN"), lit("a \"b\" \\ c")}},
        {"type Name \"\"", Verb::kType, {lit("Name"), lit("")}},
        {"return", Verb::kReturn, {}},
        {"toggle \"名字\"", Verb::kToggle, {lit("名字")}},
        {"alert OK", Verb::kAlert, {lit("OK")}},
        {"back", Verb::kBack, {}},
        {"mail send", Verb::kMail, {lit("send")}},
        {"mail-to support@example.org", Verb::kMailTo, {lit("support@example.org")}},
        {"mail \"cancel\"", Verb::kMail, {lit("cancel")}},
        {"wait-for Connected", Verb::kWaitFor, {lit("Connected")}, kDefaultWaitSeconds},
        {"wait-for Connected 2.5", Verb::kWaitFor, {lit("Connected")}, 2.5},
        {"wait-for \"2\" 600", Verb::kWaitFor, {lit("2")}, 600},
        {"wait-gone @UI_LOGIN 0.001", Verb::kWaitGone, {key("UI_LOGIN")}, 0.001},
        {"pause 1", Verb::kPause, {}, 1},
        {"expect x#y", Verb::kExpect, {lit("x#y")}},
        {"expect-not \"a b\"  # why", Verb::kExpectNot, {lit("a b")}},
        {"expect-badge 1", Verb::kExpectBadge, {}, 0, 1},
        {"\t dump\r", Verb::kDump, {}},
        {"background", Verb::kBackground, {}},
        {"notice", Verb::kNotice, {}},
        {"wait-file /tmp/stopped", Verb::kWaitFile, {lit("/tmp/stopped")}, kDefaultWaitSeconds},
        {"wait-file \"/tmp/a b\" 60", Verb::kWaitFile, {lit("/tmp/a b")}, 60},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ScriptError error;
        const std::optional<Script> s = parse("# head\n\n" + c.line + "\n", &error);
        ASSERT_TRUE(s) << error.message;
        ASSERT_EQ(s->steps.size(), 1u);
        const ScriptStep &step = s->steps[0];
        EXPECT_EQ(step.line, 3u);
        EXPECT_EQ(step.verb, c.verb);
        EXPECT_EQ(step.texts, c.texts);
        EXPECT_DOUBLE_EQ(step.seconds, c.seconds);
        EXPECT_EQ(step.number, c.number);
        // Written back, the step reads as itself.
        const std::optional<Script> again = parse(describeStep(step, true), &error);
        ASSERT_TRUE(again) << describeStep(step, true) << ": " << error.message;
        EXPECT_EQ(again->steps[0].texts, step.texts);
        EXPECT_EQ(again->steps[0].verb, step.verb);
    }
}

TEST(ScriptReader, BadInputIsRefusedWithItsLine) {
    struct Case {
        std::string text;
        size_t line;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"tap a\nclick b\n", 2, "unknown verb \"click\""},
        {"\"tap\" a\n", 1, "unknown verb \"tap\""},
        {"tap\n", 1, "\"tap\" takes 1 text"},
        {"tap a b\n", 1, "\"tap\" takes 1 text"},
        {"type Name\n", 1, "\"type\" takes 2 texts"},
        {"back now\n", 1, "\"back\" takes 0 texts"},
        {"dump\n\ntap @UI_NOPE\n", 3, "unknown text key @UI_NOPE"},
        {"tap @UI/LOGIN\n", 1, "\"@UI/LOGIN\" is no text key (write it quoted to mean the text)"},
        {"tap \"open\n", 1, "a quoted text is not closed"},
        {"tap \"a\"b\n", 1, "a quoted text must be followed by a blank"},
        {"tap \"a\\nb\"\n", 1, "only \\\" and \\\\ are escapes in a quoted text"},
        {"wait-for x 0\n", 1, "\"wait-for\" takes a text and a bound in seconds (0.001 to 600)"},
        {"wait-for x 601\n", 1, "\"wait-for\" takes a text and a bound in seconds (0.001 to 600)"},
        {"wait-for x nan\n", 1, "\"wait-for\" takes a text and a bound in seconds (0.001 to 600)"},
        {"wait-for x \"5\"\n", 1,
         "\"wait-for\" takes a text and a bound in seconds (0.001 to 600)"},
        {"wait-for x 5 6\n", 1, "\"wait-for\" takes a text and an optional bound in seconds"},
        {"mail post\n", 1, "\"mail\" takes send, save or cancel"},
        {"mail @UI_LOGIN\n", 1, "\"mail\" takes send, save or cancel"},
        {"pause\n", 1, "\"pause\" takes a time in seconds (0.001 to 600)"},
        {"pause x 1\n", 1, "\"pause\" takes a time in seconds (0.001 to 600)"},
        {"expect-badge\n", 1, "\"expect-badge\" takes one whole number"},
        {"expect-badge -1\n", 1, "\"expect-badge\" takes one whole number"},
        {"expect-badge 1.5\n", 1, "\"expect-badge\" takes one whole number"},
        {std::string("tap a\ntap b\0c\n", 14), 2, "the line holds a NUL byte"},
        {"tap \xff\xfe\n", 1, "the line is no UTF-8 text"},
        {"tap \xe5\x90\n", 1, "the line is no UTF-8 text"},
        {"tap " + std::string(kMaxScriptLine, 'a') + "\n", 1, "the line is longer than 4096 bytes"},
        {std::string(kMaxScriptSize + 1, '\n'), 0, "the script is larger than 1048576 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        ScriptError error;
        EXPECT_FALSE(parse(c.text, &error));
        EXPECT_EQ(error.line, c.line);
        EXPECT_EQ(error.message, c.message);
    }
}

TEST(ScriptReader, StepsKeepTheirLinesAndTypedSecretsAreNotShown) {
    ScriptError error;
    const std::optional<Script> s =
        parse("tap a\r\n# note\n\ntype Password \"s3cret\"\nwait-for b 3\nexpect-badge 0", &error);
    ASSERT_TRUE(s) << error.message;
    ASSERT_EQ(s->steps.size(), 4u);
    EXPECT_EQ(s->steps[0].line, 1u);
    EXPECT_EQ(s->steps[1].line, 4u);
    EXPECT_EQ(s->steps[2].line, 5u);
    EXPECT_EQ(s->steps[3].line, 6u);
    EXPECT_EQ(describeStep(s->steps[0], false), "tap \"a\"");
    EXPECT_EQ(describeStep(s->steps[1], false), "type \"Password\" (text not shown)");
    EXPECT_EQ(describeStep(s->steps[1], true), "type \"Password\" \"s3cret\"");
    EXPECT_EQ(describeStep(s->steps[2], false), "wait-for \"b\" 3");
    EXPECT_EQ(describeStep(s->steps[3], false), "expect-badge 0");
    // An empty file is an empty script.
    EXPECT_TRUE(parse("", &error));
}

std::vector<std::vector<uint8_t>> Seeds() {
    std::vector<std::vector<uint8_t>> seeds;
    for (const auto &entry : std::filesystem::directory_iterator(PELK_SCRIPT_CORPUS_DIR)) {
        std::ifstream in(entry.path(), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return seeds;
}

TEST(ScriptReader, TheSeedsReadAndDamagedCopiesStayConsistent) {
    const std::vector<std::vector<uint8_t>> seeds = Seeds();
    ASSERT_GE(seeds.size(), 4u);
    for (const std::vector<uint8_t> &seed : seeds) {
        const fuzz::ScriptOutcome good = fuzz::script_one_input(seed.data(), seed.size());
        EXPECT_TRUE(good.parsed);
        EXPECT_GT(good.steps, 0u);
        EXPECT_TRUE(good.consistent);
        for (size_t n = 0; n <= seed.size(); ++n) {
            EXPECT_TRUE(fuzz::script_one_input(seed.data(), n).consistent) << "cut at " << n;
        }
        for (size_t i = 0; i < seed.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                std::vector<uint8_t> damaged = seed;
                damaged[i] ^= static_cast<uint8_t>(1u << bit);
                EXPECT_TRUE(fuzz::script_one_input(damaged.data(), damaged.size()).consistent)
                    << "byte " << i << " bit " << bit;
            }
        }
    }
}

}  // namespace
}  // namespace pelk::app
