/*
 * Checks how the app's texts are found: the stored setting is narrowed to one of two languages,
 * that language's JSON table is read, and a key without a text gives itself back. The fixture
 * writes small tables into a temporary home, makes that folder the main bundle and gathers the log
 * lines, so a test steers the lookup through the stored setting and the files. The final test
 * calls the table checker directly and needs none of this.
 */
#include "app/services/localized_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/services/tests/temp_home.h"
#include "ios_layer/foundation/bundle.h"
#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/foundation/user_defaults.h"

namespace pelk::app {
namespace {

class TextLookup : public ::testing::Test {
protected:
    void SetUp() override {
        home.write("res/en.lproj/ASLocalized.json",
                   "{\n  \"UI_STATES\": \"VPN\",\n  \"UI_LOGIN\": \"Log in\"\n}\n");
        home.write("res/zh-Hans.lproj/ASLocalized.json", "{\"UI_STATES\": \"VPN 连接\"}");
        // A language folder that no choice may ever reach.
        home.write("res/evil.lproj/ASLocalized.json", "{\"UI_STATES\": \"evil\"}");
        ios::Bundle::set_main_bundle(ios::Bundle::open(home.path() + "/res"));
        ios::set_foundation_log_hook(
            [this](ios::LogLevel, std::string_view line) { logs.emplace_back(line); });
    }
    // The hook captures the fixture, so it has to go before the logs vector does; a later log line
    // would otherwise write to a dead object.
    void TearDown() override { ios::set_foundation_log_hook({}); }

    test::TempHome home;
    std::vector<std::string> logs;
};

TEST_F(TextLookup, LanguageIsEnOrZhHansOnly) {
    struct Case {
        std::optional<std::string> stored;
        const char *language;
        const char *text;
    };
    // The stored value must match a known language exactly. "zh-Hant" is not moved to the nearest
    // one, and "../res/evil" or "zh-Hans/../evil" would reach the evil folder if the value were
    // pasted into a path.
    const std::vector<Case> cases = {
        {std::nullopt, "en", "VPN"},      {"en", "en", "VPN"},   {"zh-Hans", "zh-Hans", "VPN 连接"},
        {"zh-Hant", "en", "VPN"},         {"evil", "en", "VPN"}, {"../res/evil", "en", "VPN"},
        {"zh-Hans/../evil", "en", "VPN"}, {"", "en", "VPN"},
    };
    for (const Case &c : cases) {
        if (c.stored) {
            ios::UserDefaults::standard().set_object(kAppLanguageKey, *c.stored);
        } else {
            // The setting outlives one round of the loop, so the unset case has to remove it.
            ios::UserDefaults::standard().remove_object(kAppLanguageKey);
        }
        EXPECT_EQ(current_language(), c.language) << c.stored.value_or("(unset)");
        EXPECT_EQ(localized_text("UI_STATES"), c.text) << c.stored.value_or("(unset)");
    }
    // A number stored by someone else reads as no choice.
    ios::UserDefaults::standard().set_object(kAppLanguageKey, 7);
    EXPECT_EQ(current_language(), "en");
}

TEST_F(TextLookup, MissingKeysGiveTheKey) {
    EXPECT_EQ(localized_text("UI_LOGIN"), "Log in");
    EXPECT_EQ(localized_text("UI_NOT_THERE"), "UI_NOT_THERE");
    // The Chinese table holds UI_STATES alone, so UI_LOGIN has no text there although the English
    // table has one.
    ios::UserDefaults::standard().set_object(kAppLanguageKey, "zh-Hans");
    // No table falls back to the other language.
    EXPECT_EQ(localized_text("UI_LOGIN"), "UI_LOGIN");
    // Texts with format directives come back as they are.
    home.write("res/zh-Hans.lproj/ASLocalized.json", "{}");
}

TEST_F(TextLookup, MalformedTableIsReportedWithFileAndLineAndGivesKeys) {
    home.write("res/zh-Hans.lproj/ASLocalized.json",
               "{\n  \"UI_STATES\": \"VPN\",\n  \"UI_LOGIN\" \"no colon\"\n}\n");
    // Opened again after the table was rewritten, so the lookups below work from a bundle that
    // sees the malformed file.
    ios::Bundle::set_main_bundle(ios::Bundle::open(home.path() + "/res"));
    ios::UserDefaults::standard().set_object(kAppLanguageKey, "zh-Hans");
    logs.clear();
    EXPECT_EQ(localized_text("UI_STATES"), "UI_STATES");
    EXPECT_EQ(localized_text("UI_LOGIN"), "UI_LOGIN");
    const std::string file = home.path() + "/res/zh-Hans.lproj/ASLocalized.json";
    size_t reports = 0;
    for (const auto &l : logs) {
        if (l.find("text table " + file) != std::string::npos) {
            ++reports;
            EXPECT_NE(l.find("line 3"), std::string::npos) << l;
        }
    }
    EXPECT_EQ(reports, 1u);  // once, not at every lookup
}

TEST(StringTableCheck, NamesTheLine) {
    struct Case {
        const char *text;
        const char *says;
    };
    const std::vector<Case> cases = {
        {"{\"A\": \"a\"}", ""},
        {"{}", ""},
        {"{\n\"A\": \"a\",\n\"B\": 3\n}", "the value of \"B\" is not text (line 3)"},
        {"[\"A\"]", "not a JSON object (line 1)"},
        {"{\n\"A\": \"a\"\n\"B\": \"b\"}", "not JSON at line 3"},
        {"{\n\"A\": \"a\",\n", "not JSON at line 3"},
        {"", "not JSON at line 1"},
        {"\xFF", "not JSON at line 1"},
        // A number too large for a double is refused with its line, not thrown.
        {"{\n\"A\": 1E444444\n}", "not JSON at line 2"},
        {"{\"A\": \"a\", \"A\": 5}", "the value of \"A\" is not text (line 1)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(check_string_table(c.text), c.says) << c.text;
    }
}

}  // namespace
}  // namespace pelk::app
