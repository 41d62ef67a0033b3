// The about and help screens and the page screen as the user works them:
// the page each row and the licence link open, in the file of the chosen
// language, the help sub-topic folding out and in, the half-second tap
// guard, and a page number outside the table or a missing file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/screens/profiles/tests/screen_test_support.h"
#include "app/screens/settings/info_view_controllers.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::app::test {
namespace {

std::string fileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string resource(const std::string &name) {
    return std::string(PELK_APP_RESOURCES_DIR) + "/" + name + ".html";
}

class InfoScreens : public ProfileScreenTest {
protected:
    void openAbout() {
        auto nav = showOpener();
        nav->push_view_controller(std::make_shared<AboutViewController>(), true);
        driver.settle();
    }
    void openHelp() {
        auto nav = showOpener();
        nav->push_view_controller(std::make_shared<HelpViewController>(), true);
        driver.settle();
    }
    std::shared_ptr<HelpDetailViewController> page() {
        return std::dynamic_pointer_cast<HelpDetailViewController>(driver.top_screen());
    }
    // The page on screen shows the file name (of the app's resources).
    void expectPage(const std::string &file, const std::string &title) {
        std::shared_ptr<HelpDetailViewController> p = page();
        ASSERT_NE(p, nullptr) << driver.snapshot();
        EXPECT_EQ(driver.title(), title);
        const std::string html = fileText(resource(file));
        ASSERT_FALSE(html.empty()) << file;
        EXPECT_EQ(p->webView()->html(), html);
        EXPECT_EQ(p->webView()->base_url(), "file://" + std::string(PELK_APP_RESOURCES_DIR) + "/");
        // The person reads it as text.
        bool shown = false;
        for (const ui::ScreenElement &e : driver.elements()) {
            if (e.kind == ui::ScreenElement::Kind::kPage && !e.text.empty()) {
                shown = true;
                EXPECT_EQ(e.text.find('<'), std::string::npos) << e.text;
            }
        }
        EXPECT_TRUE(shown) << driver.snapshot();
    }
};

TEST_F(InfoScreens, EveryPageOpensInTheFileOfTheLanguage) {
    struct Language {
        std::optional<std::string> appLanguage;
        bool chinese;
    };
    const std::vector<Language> languages = {
        {std::nullopt, false}, {"en", false},         {"zh", false},
        {"zh-Hans-CN", false}, {"../zh-Hans", false}, {"zh-Hans", true},
    };
    for (const Language &l : languages) {
        SCOPED_TRACE(l.appLanguage.value_or("(unset)"));
        clearFormKeys();
        if (l.appLanguage) {
            setFormKey(kAppLanguageKey, *l.appLanguage);
        }
        const bool zh = l.chinese;
        // About: open-source row, privacy row, licence link.
        openAbout();
        EXPECT_EQ(driver.title(), zh ? "关于" : "About");
        driver.tap_row(zh ? "开源声明" : "Open-source notices");
        expectPage("openSource", zh ? "开源声明" : "Open-source notices");
        driver.back();
        driver.tap_row(zh ? "隐私声明" : "Privacy Statement");
        expectPage(zh ? "PrivacyCH" : "PrivacyEN", zh ? "隐私声明" : "Privacy Statement");
        driver.back();
        driver.tap(zh ? "许可协议" : "Licence Agreement");
        expectPage(zh ? "licenceCHN" : "licenceENG", zh ? "许可协议" : "Licence Agreement");

        // Help: the three topics and the sub-topic.
        openHelp();
        EXPECT_EQ(driver.title(), zh ? "帮助" : "Help");
        driver.tap_row(zh ? "产品介绍" : "Product Description");
        expectPage(zh ? "help_doc_page01_zh" : "help_doc_page01_en",
                   zh ? "产品介绍" : "Product Description");
        driver.back();
        driver.advance_seconds(0.5);
        driver.tap_row(zh ? "常见问题" : "FAQ");
        expectPage(zh ? "help_doc_page03_zh" : "help_doc_page03_en", zh ? "常见问题" : "FAQ");
        driver.back();
        driver.advance_seconds(0.5);
        driver.tap_row(zh ? "应用场景" : "Application Scenarios");
        driver.advance_seconds(0.5);
        driver.tap_row("SSL VPN");
        expectPage(zh ? "help_doc_page02_zh" : "help_doc_page02_en", "SSL VPN");
    }
}

TEST_F(InfoScreens, AboutShowsNameVersionAndNoticeAndOnlyTheLinkTakesTaps) {
    openAbout();
    const std::string screen = driver.snapshot();
    EXPECT_NE(screen.find("PelkClient"), std::string::npos) << screen;
    EXPECT_NE(screen.find("v1.0.0"), std::string::npos) << screen;
    auto about = std::dynamic_pointer_cast<AboutViewController>(driver.top_screen());
    ASSERT_NE(about, nullptr);
    const std::string notice = about->rightCopyLabel1()->text();
    EXPECT_NE(screen.find(notice), std::string::npos) << screen;
    EXPECT_THROW(driver.tap(notice), ui::UiDriverError);
    EXPECT_EQ(driver.title(), "About");
    const std::vector<ui::RowInfo> rows = driver.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].accessory, ">");
    EXPECT_EQ(rows[1].accessory, ">");
}

TEST_F(InfoScreens, HelpSubTopicFoldsOutAndInAndQuickTapsAreIgnored) {
    openHelp();
    auto texts = [&] {
        std::vector<std::string> t;
        for (const ui::RowInfo &r : driver.rows()) {
            t.push_back(r.text());
        }
        return t;
    };
    const std::vector<std::string> folded = {"Product Description", "Application Scenarios", "FAQ"};
    const std::vector<std::string> unfolded = {"Product Description", "Application Scenarios",
                                               "SSL VPN", "FAQ"};
    EXPECT_EQ(texts(), folded);
    driver.tap_row("Application Scenarios");
    EXPECT_EQ(texts(), unfolded);
    EXPECT_EQ(driver.row("SSL VPN").path, (ui::IndexPath{1, 1}));
    // Within half a second: ignored.
    driver.advance_seconds(0.2);
    driver.tap_row("Application Scenarios");
    EXPECT_EQ(texts(), unfolded);
    driver.tap_row("FAQ");
    EXPECT_EQ(driver.title(), "Help");
    driver.advance_seconds(0.3);
    driver.tap_row("Application Scenarios");
    EXPECT_EQ(texts(), folded);
    EXPECT_EQ(driver.title(), "Help");
}

TEST_F(InfoScreens, PageNumbersOutsideTheTableOpenTheLicence) {
    for (int64_t type : {int64_t{6}, int64_t{99}, int64_t{-1}, INT64_MAX, INT64_MIN}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(HelpDetailViewController::pageFileName(type, "en"), "licenceENG");
        EXPECT_EQ(HelpDetailViewController::pageFileName(type, "zh-Hans"), "licenceCHN");
        auto nav = showOpener();
        auto p = std::make_shared<HelpDetailViewController>();
        p->setType(type);
        nav->push_view_controller(p, true);
        driver.settle();
        expectPage("licenceENG", "Licence Agreement");
    }
}

TEST_F(InfoScreens, AMissingPageFileShowsAnEmptyPageUnderItsTitle) {
    pelk_test::TempDir folder("pelk-info-pages");
    ios::Bundle::set_main_bundle(ios::Bundle::open(folder.path()));
    auto nav = showOpener();
    auto p = std::make_shared<HelpDetailViewController>();
    p->setType(4);
    nav->push_view_controller(p, true);
    driver.settle();
    EXPECT_EQ(p->webView()->html(), "");
    EXPECT_EQ(p->webView()->load_count(), 1);
    EXPECT_EQ(driver.title(), "UI_ABOUT_PRIVACY_TITLE");
    ios::Bundle::set_main_bundle(ios::Bundle::open(PELK_APP_RESOURCES_DIR));
}

}  // namespace
}  // namespace pelk::app::test
