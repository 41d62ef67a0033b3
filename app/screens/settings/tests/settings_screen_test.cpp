// The settings list and the proxy form as the user works them: the rows and
// the language detail with its fallbacks, the half-second tap guard, the
// language choice taking effect as soon as the list is left, and the proxy
// form that has no rows and whose save only pops.
#include <gtest/gtest.h>

#include "app/screens/profiles/tests/screen_test_support.h"
#include "app/screens/settings/agent_view_controller.h"
#include "app/screens/settings/set_view_controller.h"
#include "app/screens/settings/tests/terminal_lines.h"
#include "app/services/localized_text.h"
#include "ios_layer/uikit/terminal/terminal_view.h"

namespace pelk::app::test {
namespace {

constexpr const char *kChinese = "中文简体";

class SettingsScreen : public ProfileScreenTest {
protected:
    std::shared_ptr<SetViewController> openSettings() {
        auto nav = showOpener();
        auto set = std::make_shared<SetViewController>();
        nav->push_view_controller(set, true);
        driver.settle();
        return set;
    }

    static void storeLanguage(const std::string &row, const std::string &appLanguage) {
        setFormKey(kLanguageTypeKey, row);
        setFormKey(kAppLanguageKey, appLanguage);
        ios::UserDefaults::standard().set_object(kBoolIsSelectUILanguageKey,
                                                 ios::Value(int64_t{1}));
    }
};

// The language row names the language the texts are in: before any was
// picked the app follows the system's language ("appLanguage" alone, as the
// start-up stores it), and a picked one is what the texts are in.
TEST_F(SettingsScreen, RowsAndTheLanguageDetailNameTheLanguageOfTheTexts) {
    struct Case {
        const char *name;
        std::optional<std::string> picked;
        std::optional<std::string> appLanguage;
        std::vector<std::string> titles;
        std::string detail;
    };
    const std::vector<std::string> english = {"Settings", "Language", "About", "Help",
                                              "Fault Report"};
    const std::vector<std::string> chinese = {"设置", "界面语言", "关于", "帮助", "故障上报"};
    const std::vector<Case> cases = {
        {"nothing stored", std::nullopt, std::nullopt, english, "English"},
        {"never picked, English stored", std::nullopt, "en", english, "English"},
        {"never picked, Chinese stored", std::nullopt, "zh-Hans", chinese, kChinese},
        {"a blank pick, English stored", "   ", "en", english, "English"},
        {"English picked", "English", "en", english, "English"},
        {"Chinese picked", kChinese, "zh-Hans", chinese, kChinese},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clearFormKeys();
        if (c.picked) {
            storeLanguage(*c.picked, c.appLanguage.value_or(""));
        } else if (c.appLanguage) {
            setFormKey(kAppLanguageKey, *c.appLanguage);
        }
        openSettings();
        EXPECT_EQ(driver.title(), c.titles[0]);
        const std::vector<ui::RowInfo> rows = driver.rows();
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(rows[0].texts, (std::vector<std::string>{c.titles[1], c.detail}));
        EXPECT_EQ(rows[0].path, (ui::IndexPath{0, 0}));
        EXPECT_EQ(rows[1].texts, std::vector<std::string>{c.titles[2]});
        EXPECT_EQ(rows[2].texts, std::vector<std::string>{c.titles[3]});
        EXPECT_EQ(rows[3].texts, std::vector<std::string>{c.titles[4]});
        EXPECT_EQ(rows[3].path, (ui::IndexPath{1, 2}));
        for (const ui::RowInfo &r : rows) {
            EXPECT_EQ(r.accessory, ">");
        }
    }
}

// On the terminal, Esc from a screen the list opened comes back with the
// focus on the row that opened it: Enter then opens that screen again, not
// the list's first one.
TEST_F(SettingsScreen, EscBackFromFaultReportLeavesTheFocusOnItsRow) {
    using ui::term::Key;
    for (const std::string language : {"en", "zh-Hans"}) {
        SCOPED_TRACE(language);
        setFormKey(kAppLanguageKey, language);
        openSettings();
        const std::string settings = localized_text("UI_SET_TITLE");
        const std::string report = localized_text("UI_BREAKDOWN_TITLE");
        ASSERT_EQ(driver.title(), settings);
        ui::term::TerminalView view(driver);
        auto press = [&](Key key) {
            view.render(kScreenColumns, kScreenRows);
            view.handle({key, {}});
            driver.settle();
        };
        for (int i = 0; i < 8 && focused_line(view).find(report) == std::string::npos; ++i) {
            press(Key::kDown);
        }
        ASSERT_NE(focused_line(view).find(report), std::string::npos) << focused_line(view);
        press(Key::kEnter);
        ASSERT_EQ(driver.title(), report);
        press(Key::kEscape);
        ASSERT_EQ(driver.title(), settings);
        EXPECT_NE(focused_line(view).find(report), std::string::npos) << focused_line(view);
        driver.advance_seconds(0.6);
        press(Key::kEnter);
        EXPECT_EQ(driver.title(), report);
        driver.back();
        driver.back();
    }
}

TEST_F(SettingsScreen, EachRowOpensItsScreenAndTapsWithinHalfASecondAreIgnored) {
    openSettings();
    driver.tap_row("About");
    EXPECT_EQ(driver.title(), "About");
    driver.back();
    EXPECT_EQ(driver.title(), "Settings");
    // 0.3 s after the accepted tap: ignored.
    driver.advance_seconds(0.3);
    driver.tap_row("Help");
    EXPECT_EQ(driver.title(), "Settings");
    // Past the half second: accepted.
    driver.advance_seconds(0.25);
    driver.tap_row("Help");
    EXPECT_EQ(driver.title(), "Help");
    driver.back();
    driver.advance_seconds(0.5);
    driver.tap_row("Fault Report");
    EXPECT_EQ(driver.title(), "Fault Report");
    driver.back();
    driver.advance_seconds(0.5);
    driver.tap_row(0, 0);
    EXPECT_EQ(driver.title(), "Language");
}

TEST_F(SettingsScreen, ChoosingALanguageTakesEffectAtOnce) {
    storeLanguage(kChinese, "zh-Hans");
    openSettings();
    EXPECT_EQ(driver.title(), "设置");
    EXPECT_EQ(driver.row(0, 0).texts, (std::vector<std::string>{"界面语言", kChinese}));
    EXPECT_EQ(driver.row(1, 2).text(), "故障上报");

    driver.tap_row(0, 0);
    EXPECT_EQ(driver.title(), "界面语言");
    driver.tap_row("English");
    EXPECT_EQ(driver.title(), "Language") << "the list itself, at once";
    driver.back();
    EXPECT_EQ(driver.title(), "Settings");
    EXPECT_EQ(driver.row(0, 0).texts, (std::vector<std::string>{"Language", "English"}));
    EXPECT_EQ(driver.row(1, 0).text(), "About");
    EXPECT_EQ(driver.row(1, 1).text(), "Help");
    EXPECT_EQ(driver.row(1, 2).text(), "Fault Report");
    EXPECT_EQ(defaultsText(kAppLanguageKey), "en");

    // And back to Chinese.
    driver.advance_seconds(0.5);
    driver.tap_row(0, 0);
    driver.tap_row(kChinese);
    driver.back();
    EXPECT_EQ(driver.title(), "设置");
    EXPECT_EQ(driver.row(0, 0).texts, (std::vector<std::string>{"界面语言", kChinese}));
    EXPECT_EQ(driver.row(1, 1).text(), "帮助");
}

TEST_F(SettingsScreen, LeavingTheListWithoutATapChangesNothing) {
    storeLanguage("English", "en");
    openSettings();
    driver.tap_row(0, 0);
    driver.back();
    EXPECT_EQ(driver.title(), "Settings");
    EXPECT_EQ(driver.row(0, 0).texts, (std::vector<std::string>{"Language", "English"}));
    EXPECT_EQ(defaultsText(kLanguageTypeKey), "English");
    EXPECT_EQ(defaultsText(kAppLanguageKey), "en");

    // Never picked: back from the list, the row still names the language
    // the texts follow, in either language.
    for (const auto &[appLanguage, texts] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"en", {"Settings", "Language", "English"}},
             {"zh-Hans", {"设置", "界面语言", kChinese}}}) {
        SCOPED_TRACE(appLanguage);
        clearFormKeys();
        setFormKey(kAppLanguageKey, appLanguage);
        driver.advance_seconds(0.5);
        driver.tap_row(0, 0);
        driver.back();
        EXPECT_EQ(driver.title(), texts[0]);
        EXPECT_EQ(driver.row(0, 0).texts, (std::vector<std::string>{texts[1], texts[2]}));
        EXPECT_FALSE(defaultsText(kLanguageTypeKey).has_value());
        EXPECT_EQ(defaultsText(kAppLanguageKey), appLanguage);
    }
}

TEST_F(SettingsScreen, ProxyFormHasNoRowsAndItsSaveOnlyPops) {
    setFormKey(kAgentTypeKey, "proxy.example");
    auto nav = showOpener();
    auto agent = std::make_shared<AgentViewController>();
    nav->push_view_controller(agent, true);
    driver.settle();
    EXPECT_TRUE(driver.rows().empty());
    EXPECT_TRUE(driver.fields().empty());
    EXPECT_TRUE(agent->vpnConfigArray().empty());
    EXPECT_EQ(agent->label(), nullptr);
    // No save button is made: only the way back.
    EXPECT_EQ(driver.bar_buttons(), std::vector<std::string>{"< Back"});
    const ui::Rect screen = ui::Screen::main_screen().bounds();
    EXPECT_EQ(agent->scoView()->content_size().height, screen.height() + 60);

    // The proxy list opened from the form has no rows either, and leaving it
    // changes nothing.
    agent->popAction();
    driver.settle();
    EXPECT_TRUE(driver.rows().empty());
    driver.back();

    agent->saveConfigAction();
    driver.settle();
    EXPECT_EQ(driver.title(), "Opener");
    EXPECT_EQ(defaultsText(kAgentTypeKey), "proxy.example");
}

}  // namespace
}  // namespace pelk::app::test
