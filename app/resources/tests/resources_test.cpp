// The resources the screens load by name are present and readable.
#include <gtest/gtest.h>

#include <string>

#include "ios_layer/foundation/bundle.h"
#include "ios_layer/foundation/file_io.h"
#include "ios_layer/foundation/property_list.h"
#include "ios_layer/uikit/image.h"
#include "ios_layer/uikit/ui_thread.h"
#include "ios_layer/uikit/view.h"

namespace {

using pelk::ios::Bundle;

TEST(AppResources, HardwareModelNamesTheMachinesWeBuildFor) {
    std::shared_ptr<const Bundle> bundle = Bundle::open(PELK_APP_RESOURCES_DIR);
    ASSERT_TRUE(bundle);
    const std::string path = bundle->path_for_resource("HardwareModel", "plist");
    ASSERT_FALSE(path.empty());
    std::string error;
    const std::optional<pelk::ios::Value> models = pelk::ios::property_list_from_file(path, &error);
    ASSERT_TRUE(models) << error;
    const pelk::ios::Dictionary *d = models->as_dictionary();
    ASSERT_NE(d, nullptr);
    for (const auto &[machine, model] : *d) {
        EXPECT_NE(model.as_string(), nullptr) << machine;
    }
    EXPECT_TRUE(d->contains("x86_64"));
    EXPECT_TRUE(d->contains("aarch64"));
}

TEST(AppResources, EveryPictureTheScreensNameIsAPngWithAGlyph) {
    pelk::ui::claim_ui_thread();
    std::shared_ptr<const Bundle> bundle = Bundle::open(PELK_APP_RESOURCES_DIR);
    ASSERT_TRUE(bundle);
    Bundle::set_main_bundle(bundle);
    struct Case {
        const char *name;
        int width;
        int height;
    };
    for (const Case &c :
         {Case{"select@3x.png", 66, 72}, Case{"set1.png", 22, 22}, Case{"talvex_logo.png", 90, 90},
          Case{"NewNav_back_white@2x.png", 48, 48}, Case{"name_modify_icon.png", 7, 12}}) {
        const std::string path = bundle->path_for_resource(c.name, "");
        ASSERT_FALSE(path.empty()) << c.name;
        const pelk::ios::FileContents file = pelk::ios::read_file(path, 1 << 20);
        ASSERT_EQ(file.status, pelk::ios::FileContents::Status::kOk) << c.name;
        const auto picture = pelk::ui::Image::from_png_data(file.bytes);
        ASSERT_NE(picture, nullptr) << c.name;
        EXPECT_EQ(picture->pixel_width(), c.width) << c.name;
        EXPECT_EQ(picture->pixel_height(), c.height) << c.name;
        EXPECT_FALSE(picture->is_blank()) << c.name;
        const auto named = pelk::ui::Image::named(c.name);
        ASSERT_NE(named, nullptr) << c.name;
        EXPECT_FALSE(named->text_glyph().empty()) << c.name;
    }
    Bundle::set_main_bundle(nullptr);
}

TEST(AppResources, EveryPageHasText) {
    pelk::ui::claim_ui_thread();
    std::shared_ptr<const Bundle> bundle = Bundle::open(PELK_APP_RESOURCES_DIR);
    ASSERT_TRUE(bundle);
    for (const char *name : {"help_doc_page01_zh", "help_doc_page01_en", "help_doc_page02_zh",
                             "help_doc_page02_en", "help_doc_page03_zh", "help_doc_page03_en",
                             "licenceCHN", "licenceENG", "PrivacyCH", "PrivacyEN", "openSource"}) {
        const std::string path = bundle->path_for_resource(name, "html");
        ASSERT_FALSE(path.empty()) << name;
        const pelk::ios::FileContents file = pelk::ios::read_file(path, 1 << 20);
        ASSERT_EQ(file.status, pelk::ios::FileContents::Status::kOk) << name;
        pelk::ui::WebView page;
        page.load_html_string(file.bytes, "file://" + std::string(PELK_APP_RESOURCES_DIR) + "/");
        const std::string text = page.plain_text();
        EXPECT_GT(text.size(), 100u) << name;
        EXPECT_EQ(text.find('<'), std::string::npos) << name;
    }
}

// The help page that tells how to report a fault names the settings row by
// the title the settings screen shows, in each language, and no page calls
// it by another name.
TEST(AppResources, TheHelpNamesTheFaultReportAsTheSettingsDo) {
    pelk::ui::claim_ui_thread();
    std::shared_ptr<const Bundle> bundle = Bundle::open(PELK_APP_RESOURCES_DIR);
    ASSERT_TRUE(bundle);
    struct Case {
        const char *language;
        const char *page;
        const char *otherName;  // a name the row does not carry
    };
    for (const Case &c : {Case{"en", "help_doc_page03_en", "the fault report:"},
                          Case{"zh-Hans", "help_doc_page03_zh", "故障反馈"}}) {
        SCOPED_TRACE(c.page);
        std::shared_ptr<const Bundle> table = bundle->language_bundle(c.language);
        ASSERT_TRUE(table);
        const std::string title = table->localized_string("UI_BREAKDOWN_TITLE", {}, "ASLocalized");
        ASSERT_NE(title, "UI_BREAKDOWN_TITLE");
        const pelk::ios::FileContents file =
            pelk::ios::read_file(bundle->path_for_resource(c.page, "html"), 1 << 20);
        ASSERT_EQ(file.status, pelk::ios::FileContents::Status::kOk);
        pelk::ui::WebView page;
        page.load_html_string(file.bytes, "file://" + std::string(PELK_APP_RESOURCES_DIR) + "/");
        const std::string text = page.plain_text();
        EXPECT_NE(text.find(title), std::string::npos) << title << "\n" << text;
        EXPECT_EQ(text.find(c.otherName), std::string::npos) << text;
    }
}

}  // namespace
