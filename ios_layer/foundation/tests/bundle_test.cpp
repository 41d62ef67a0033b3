/*
 * Builds a small app folder on disk, opens it through Bundle and checks localized text, info
 * values and resource paths. A lookup that fails has a quiet answer: the key itself, an empty path
 * or a null pointer. Files are written before the bundle that reads them is opened, and log lines
 * are counted to show that a bad file is reported once. The last test works on the process-wide
 * main bundle, chosen by PELK_RESOURCES or set by hand.
 */
#include "ios_layer/foundation/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "ios_layer/foundation/tests/log_capture.h"
#include "ios_layer/foundation/tests/test_dir.h"

namespace pelk::ios {
namespace {

void write_text(const std::string &path, const std::string &text) {
    // An output stream does not make folders, so en.lproj and its like must exist first.
    // Truncation below lets a test replace a file the fixture has already written.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// An app bundle with the two languages of the app.
struct AppBundle {
    // dir is a member, so the temporary folder exists before this body writes into it.
    AppBundle() {
        write_text(dir.file("Info.json"), R"({
            "CFBundleIdentifier": "org.pelk.client",
            "CFBundleVersion": "1.0.3",
            "AppIdentifierPrefix": "ABCDE12345."
        })");
        write_text(dir.file("en.lproj/ASLocalized.json"), R"({
            "UI_STATES_CONNECTED": "Connected",
            "UI_CHANGEPWD_PUSHBUTTON_OK": "OK"
        })");
        write_text(dir.file("zh-Hans.lproj/ASLocalized.json"), R"({
            "UI_STATES_CONNECTED": "已连接"
        })");
        write_text(dir.file("en.lproj/Localizable.json"),
                   R"({"DIAGNOSE_DEV_device_type": "Device: "})");
        write_text(dir.file("help_en.html"), "<p>help</p>");
    }
    test::TempDir dir;
};

TEST(Bundle, LanguageTablesAnswerByKey) {
    AppBundle app;
    std::shared_ptr<const Bundle> main = Bundle::open(app.dir.path());
    ASSERT_TRUE(main);
    struct Case {
        const char *language;
        const char *key;
        const char *text;
    };
    const std::vector<Case> cases = {
        {"en", "UI_STATES_CONNECTED", "Connected"},
        {"en", "UI_CHANGEPWD_PUSHBUTTON_OK", "OK"},
        {"zh-Hans", "UI_STATES_CONNECTED", "已连接"},
        // A key the table lacks comes back as itself, also in the other
        // language: no table falls back to another.
        {"zh-Hans", "UI_CHANGEPWD_PUSHBUTTON_OK", "UI_CHANGEPWD_PUSHBUTTON_OK"},
        {"en", "AUTH_UNKNOWN", "AUTH_UNKNOWN"},
        {"en", "", ""},
    };
    for (const Case &c : cases) {
        std::shared_ptr<const Bundle> lang = main->language_bundle(c.language);
        ASSERT_TRUE(lang) << c.language;
        EXPECT_EQ(lang->localized_string(c.key, {}, "ASLocalized"), c.text)
            << c.language << " " << c.key;
    }
    // This compares pointers: asking twice must give the same Bundle object, not just an equal
    // one.
    EXPECT_EQ(main->language_bundle("en"), main->language_bundle("en"));
    // zh-Hant has no folder here and gives null; it does not fall back to zh-Hans. A name with a
    // path in it gives null as well.
    EXPECT_EQ(main->language_bundle("zh-Hant"), nullptr);
    EXPECT_EQ(main->language_bundle("../en"), nullptr);
}

TEST(Bundle, MissingKeyGivesTheValueWhenOneIsGiven) {
    AppBundle app;
    // A language folder can be opened directly as a bundle, without going through the main one.
    std::shared_ptr<const Bundle> en = Bundle::open(app.dir.file("en.lproj"));
    ASSERT_TRUE(en);
    EXPECT_EQ(en->localized_string("nope", "fallback", "ASLocalized"), "fallback");
    // An empty fallback counts as none, so the key comes back, just as when {} is passed.
    EXPECT_EQ(en->localized_string("nope", "", "ASLocalized"), "nope");
    EXPECT_EQ(en->localized_string("UI_STATES_CONNECTED", "fallback", "ASLocalized"), "Connected");
    // A table that does not exist acts like a table without the key.
    EXPECT_EQ(en->localized_string("UI_STATES_CONNECTED", {}, "NoSuchTable"),
              "UI_STATES_CONNECTED");
}

TEST(Bundle, DefaultTableOfTheMainBundleComesFromTheDevelopmentRegion) {
    AppBundle app;
    std::shared_ptr<const Bundle> main = Bundle::open(app.dir.path());
    // No table is named and the bundle's top folder has no Localizable.json; the text is found in
    // en.lproj. The second key is not in that table and comes back as itself.
    EXPECT_EQ(main->localized_string("DIAGNOSE_DEV_device_type"), "Device: ");
    EXPECT_EQ(main->localized_string("DIAGNOSE_DEV_app_version"), "DIAGNOSE_DEV_app_version");
}

TEST(Bundle, InfoValuesAndResources) {
    AppBundle app;
    std::shared_ptr<const Bundle> main = Bundle::open(app.dir.path());
    EXPECT_EQ(main->identifier(), "org.pelk.client");
    // Asserted rather than expected, because the next line dereferences the pointer.
    ASSERT_NE(main->object_for_info_key("AppIdentifierPrefix"), nullptr);
    EXPECT_EQ(*main->object_for_info_key("AppIdentifierPrefix"), Value("ABCDE12345."));
    EXPECT_EQ(main->object_for_info_key("CFBundleShortVersionString"), nullptr);

    // The extension may be given apart or as part of the name; both forms lead to the same path. A
    // folder such as zh-Hans.lproj is found the same way as a file.
    EXPECT_EQ(main->path_for_resource("help_en", "html"), app.dir.file("help_en.html"));
    EXPECT_EQ(main->path_for_resource("help_en.html", ""), app.dir.file("help_en.html"));
    EXPECT_EQ(main->path_for_resource("zh-Hans", "lproj"), app.dir.file("zh-Hans.lproj"));
    EXPECT_EQ(main->path_for_resource("help_zh", "html"), "");
    EXPECT_EQ(main->path_for_resource("..", "html"), "");
    EXPECT_EQ(main->path_for_resource("../etc/passwd", ""), "");
    // en.lproj/ASLocalized.json does exist, yet the answer is empty: a resource name has to be a
    // direct entry of the bundle, not a path into a subfolder.
    EXPECT_EQ(main->path_for_resource("en.lproj/ASLocalized", "json"), "");

    std::shared_ptr<const Bundle> lproj = main->language_bundle("en");
    // The language folder holds no Info.json. That leaves the info values empty but does not keep
    // the bundle from opening.
    EXPECT_TRUE(lproj->info().empty());
    EXPECT_EQ(lproj->identifier(), "");
    // Only an existing folder opens. A regular file, a missing path and an empty path each give
    // null.
    EXPECT_EQ(Bundle::open(app.dir.file("help_en.html")), nullptr);
    EXPECT_EQ(Bundle::open(app.dir.file("missing")), nullptr);
    EXPECT_EQ(Bundle::open(""), nullptr);
}

TEST(Bundle, UnreadableTablesCountAsEmptyAndAreLoggedOnce) {
    AppBundle app;
    // The closing brace is left out, so the text breaks off before the JSON object ends.
    write_text(app.dir.file("en.lproj/Broken.json"), R"({"UI_A": "A")");
    write_text(app.dir.file("en.lproj/Mixed.json"), R"({"UI_A": "A", "UI_N": 5, "UI_L": []})");
    // Valid JSON, but an array where an object is expected. It replaces the fixture's file and has
    // to be in place before the open below.
    write_text(app.dir.file("Info.json"), "[]");
    test::LogCapture log;
    std::shared_ptr<const Bundle> main = Bundle::open(app.dir.path());
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->info().empty());
    EXPECT_EQ(log.count({"Info.json", "not a JSON object"}), 1u);
    std::shared_ptr<const Bundle> en = main->language_bundle("en");
    EXPECT_EQ(en->localized_string("UI_A", {}, "Broken"), "UI_A");
    // The second lookup gives the same answer without a second log line, so the failed table must
    // be remembered rather than reported again.
    EXPECT_EQ(en->localized_string("UI_A", {}, "Broken"), "UI_A");
    EXPECT_EQ(log.count({"Broken.json", "unreadable"}), 1u);
    EXPECT_EQ(en->localized_string("UI_A", {}, "Mixed"), "A");
    EXPECT_EQ(en->localized_string("UI_N", {}, "Mixed"), "UI_N");
    // The number 5 and the empty list are the two entries counted. They are dropped one by one,
    // which is why UI_A from the same table still answers.
    EXPECT_EQ(log.count({"Mixed.json", "2 entries are not text"}), 1u);
}

TEST(Bundle, MainBundleComesFromTheEnvironmentOrIsSet) {
    AppBundle app;
    test::ScopedEnv env("PELK_RESOURCES", app.dir.path().c_str());
    std::shared_ptr<const Bundle> main = Bundle::main_bundle();
    EXPECT_EQ(main->path(), app.dir.path());
    EXPECT_EQ(main->identifier(), "org.pelk.client");
    // Repeated calls hand out the same object until another bundle is set.
    EXPECT_EQ(Bundle::main_bundle(), main);

    AppBundle other;
    write_text(other.dir.file("Info.json"), R"({"CFBundleIdentifier": "org.pelk.client.vpn"})");
    Bundle::set_main_bundle(Bundle::open(other.dir.path()));
    EXPECT_EQ(Bundle::main_bundle()->identifier(), "org.pelk.client.vpn");

    // Back to the default, which now misses its folder: an empty bundle.
    test::ScopedEnv gone("PELK_RESOURCES", app.dir.file("missing").c_str());
    // Null drops the bundle set above. The default is looked up only at the next main_bundle()
    // call, which is why a capture created after this line still sees the message.
    Bundle::set_main_bundle(nullptr);
    test::LogCapture log;
    std::shared_ptr<const Bundle> empty = Bundle::main_bundle();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->localized_string("UI_STATES_CONNECTED"), "UI_STATES_CONNECTED");
    EXPECT_EQ(log.count({"no main bundle", "missing"}), 1u);
}

}  // namespace
}  // namespace pelk::ios
