// The one-choice lists, as the user sees and works them: title, rows and
// check marks for each kind and stored choice, the keys a tap writes, and
// the block that receives the last tap (or nothing) once, when the list is
// popped.
#include "app/screens/profiles/select_view_controller.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "app/screens/profiles/tests/screen_test_support.h"

namespace pelk::app::test {
namespace {

using Keys = std::map<std::string, std::string>;

class SelectList : public ProfileScreenTest {
protected:
    struct Opened {
        std::shared_ptr<SelectViewController> list;
        std::shared_ptr<std::vector<std::optional<std::string>>> calls;
    };

    Opened open(int64_t kind, std::optional<std::string> tunelStr = std::nullopt) {
        auto nav = showOpener();
        Opened o{std::make_shared<SelectViewController>(),
                 std::make_shared<std::vector<std::optional<std::string>>>()};
        o.list->setControllerType(kind);
        if (kind == SelectViewController::kEditTunnelModeKind) {
            o.list->setTunelStr(std::move(tunelStr));
        }
        auto calls = o.calls;
        o.list->setMyBlock(
            [calls](const std::optional<std::string> &text) { calls->push_back(text); });
        nav->push_view_controller(o.list, true);
        driver.settle();
        return o;
    }

    static void store(const Keys &keys) {
        clearFormKeys();
        for (const auto &[key, value] : keys) {
            setFormKey(key, value);
        }
    }
};

TEST_F(SelectList, TitleRowsAndCheckMarkByKindAndStoredChoice) {
    const std::vector<std::string> modes = {kReliable, kQuick, kAdaptive};
    struct Case {
        const char *name;
        int64_t kind;
        Keys stored;
        std::optional<std::string> tunelStr;
        const char *locale;  // $LC_ALL, the system's language
        std::string title;
        std::vector<std::string> rows;
        std::vector<std::string> marked;
    };
    const std::vector<Case> cases = {
        {"mode, nothing stored", 0, {}, {}, "en", "Tunnel Mode", modes, {kAdaptive}},
        {"mode, quick stored",
         0,
         {{"DefaultType", kQuick}},
         {},
         "en",
         "Tunnel Mode",
         modes,
         {kQuick}},
        {"mode, blank stored",
         0,
         {{"DefaultType", "  "}},
         {},
         "en",
         "Tunnel Mode",
         modes,
         {kAdaptive}},
        // A text of the other language is valid and matches no row.
        {"mode, other language",
         0,
         {{"DefaultType", "快速模式"}},
         {},
         "en",
         "Tunnel Mode",
         modes,
         {}},
        {"language chosen",
         1,
         {{"boolIsSelectUILanguage", "1"}, {"LanguageType", "English"}},
         {},
         "zh_CN.UTF-8",
         "Language",
         {"中文简体", "English"},
         {"English"}},
        {"language chosen, none stored",
         1,
         {{"boolIsSelectUILanguage", "1"}},
         {},
         "en",
         "Language",
         {"中文简体", "English"},
         {"中文简体"}},
        {"language, system zh-Hans-CN",
         1,
         {},
         {},
         "zh_CN.UTF-8",
         "Language",
         {"中文简体", "English"},
         {"中文简体"}},
        {"language, system en-GB",
         1,
         {},
         {},
         "en_GB.UTF-8",
         "Language",
         {"中文简体", "English"},
         {"English"}},
        {"language, system zh-Hant-TW",
         1,
         {},
         {},
         "zh_TW.UTF-8",
         "Language",
         {"中文简体", "English"},
         {"English"}},
        {"language, flag not 1",
         1,
         {{"boolIsSelectUILanguage", "0"}, {"LanguageType", "English"}},
         {},
         "zh_CN.UTF-8",
         "Language",
         {"中文简体", "English"},
         {"中文简体"}},
        {"proxy", 2, {{"AgentType", "x"}}, {}, "en", "", {}, {}},
        {"type", 3, {}, {}, "en", "Type", {"SSL"}, {"SSL"}},
        {"type, stored", 3, {{"VPNType", "SSL"}}, {}, "en", "Type", {"SSL"}, {"SSL"}},
        {"edit mode, nil", 4, {}, {}, "en", "Tunnel Mode", modes, {kAdaptive}},
        {"edit mode, reliable",
         4,
         {{"DefaultEditType", kQuick}, {"DefaultType", kQuick}},
         kReliable,
         "en",
         "Tunnel Mode",
         modes,
         {kReliable}},
        {"edit mode, quick", 4, {}, kQuick, "en", "Tunnel Mode", modes, {kQuick}},
        {"edit mode, unknown text", 4, {}, "x", "en", "Tunnel Mode", modes, {kAdaptive}},
        {"unknown kind 5", 5, {}, {}, "en", "", {}, {}},
        {"unknown kind -1", -1, {}, {}, "en", "", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        store(c.stored);
        setenv("LC_ALL", c.locale, 1);
        Opened o = open(c.kind, c.tunelStr);
        EXPECT_EQ(driver.title(), c.title);
        EXPECT_EQ(rowTexts(), c.rows);
        EXPECT_EQ(markedRows(), c.marked);
        driver.back();
        // Leaving without a tap hands back nothing.
        EXPECT_EQ(*o.calls, std::vector<std::optional<std::string>>{std::nullopt});
    }
    unsetenv("LC_ALL");
}

TEST_F(SelectList, TapWritesTheKeyAndThePopHandsBackTheLastTap) {
    struct Case {
        const char *name;
        int64_t kind;
        std::vector<std::string> taps;
        Keys written;
        std::vector<std::string> marked;  // after the taps
    };
    const std::vector<Case> cases = {
        {"mode quick", 0, {kQuick}, {{"DefaultType", kQuick}}, {kQuick}},
        {"mode twice", 0, {kQuick, kReliable}, {{"DefaultType", kReliable}}, {kReliable}},
        {"language English",
         1,
         {"English"},
         {{"LanguageType", "English"}, {"appLanguage", "en"}, {"boolIsSelectUILanguage", "1"}},
         {"English"}},
        {"language Chinese",
         1,
         {"中文简体"},
         {{"LanguageType", "中文简体"},
          {"appLanguage", "zh-Hans"},
          {"boolIsSelectUILanguage", "1"}},
         {"中文简体"}},
        {"type", 3, {"SSL"}, {{"VPNType", "SSL"}}, {"SSL"}},
        {"edit mode", 4, {kReliable, kQuick}, {{"DefaultEditType", kQuick}}, {kQuick}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clearFormKeys();
        setenv("LC_ALL", "en", 1);
        Opened o = open(c.kind);
        for (const std::string &tap : c.taps) {
            driver.tap_row(tap);
        }
        EXPECT_EQ(markedRows(), c.marked);
        for (const auto &[key, value] : c.written) {
            EXPECT_EQ(defaultsText(key), value) << key;
        }
        EXPECT_TRUE(o.calls->empty()) << "the block runs only when the list goes";
        driver.back();
        EXPECT_EQ(*o.calls, std::vector<std::optional<std::string>>{c.taps.back()});
        // Looked up anew: the choice holds for the next visit.
        Opened again = open(c.kind);
        if (c.kind != SelectViewController::kEditTunnelModeKind) {
            EXPECT_EQ(markedRows(), c.marked);
        }
        driver.back();
    }
    unsetenv("LC_ALL");
}

TEST_F(SelectList, LeavingWithoutATapChangesNoKey) {
    for (int64_t kind : {0, 1, 2, 3, 4, 9}) {
        SCOPED_TRACE(kind);
        store({{"DefaultType", kQuick}});
        const ios::Dictionary before = ios::UserDefaults::standard().dictionary_representation();
        Opened o = open(kind);
        driver.back();
        EXPECT_EQ(ios::UserDefaults::standard().dictionary_representation(), before);
        EXPECT_EQ(*o.calls, std::vector<std::optional<std::string>>{std::nullopt});
    }
}

TEST_F(SelectList, ChoosingALanguageChangesEveryTextLookedUpAfterwards) {
    Opened o = open(SelectViewController::kLanguageKind);
    EXPECT_EQ(driver.title(), "Language");
    driver.tap_row("中文简体");
    EXPECT_EQ(current_language(), "zh-Hans");
    driver.back();
    Opened mode = open(SelectViewController::kTunnelModeKind);
    EXPECT_EQ(driver.title(), "隧道模式");
    EXPECT_EQ(markedRows(), std::vector<std::string>{"自适应模式"});
}

TEST_F(SelectList, ABlockRunsOnceAndNotWhileAnotherScreenCoversTheList) {
    Opened o = open(SelectViewController::kVpnTypeKind);
    driver.tap_row("SSL");
    auto nav = o.list->navigation_controller();
    ASSERT_TRUE(nav);
    nav->push_view_controller(std::make_shared<BaseViewController>(), true);
    driver.settle();
    EXPECT_TRUE(o.calls->empty());
    driver.back();  // uncovers the list
    EXPECT_TRUE(o.calls->empty());
    EXPECT_EQ(driver.title(), "Type");
    driver.back();  // pops it
    EXPECT_EQ(*o.calls, std::vector<std::optional<std::string>>{"SSL"});
    EXPECT_EQ(driver.title(), "Opener");
}

TEST_F(SelectList, TunnelModeListExplainsEachModeInItsFooter) {
    Opened o = open(SelectViewController::kTunnelModeKind);
    auto table = o.list->tableView();
    std::shared_ptr<ui::View> footer = table->footer_view(0);
    ASSERT_TRUE(footer);
    std::vector<std::string> texts;
    double tipHeights = 0;
    for (const auto &v : footer->subviews()) {
        if (auto label = std::dynamic_pointer_cast<ui::Label>(v)) {
            texts.push_back(label->text());
        } else if (auto box = std::dynamic_pointer_cast<ui::TextView>(v)) {
            texts.push_back(box->text());
            tipHeights += box->frame().height();
            EXPECT_GT(box->frame().height(), 0);
            EXPECT_FALSE(box->editable());
        }
    }
    EXPECT_EQ(texts, (std::vector<std::string>{kReliable, localized_text("AUTH_RELIABLE_TIP"),
                                               kQuick, localized_text("AUTH_QUIK_TIP"), kAdaptive,
                                               localized_text("AUTH_AUTO_TIP")}));
    // The footer's height is that of the three tips, as last built.
    EXPECT_EQ(o.list->height_for_footer(*table, 0), tipHeights);

    // The other lists have no footer.
    driver.back();
    Opened type = open(SelectViewController::kVpnTypeKind);
    EXPECT_FALSE(type.list->tableView()->footer_view(0));
    EXPECT_EQ(type.list->height_for_footer(*type.list->tableView(), 0),
              SelectViewController::kNoFooterHeight);
}

}  // namespace
}  // namespace pelk::app::test
