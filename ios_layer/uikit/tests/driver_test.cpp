// The sample form driven entirely through the driver, as the screens'
// tests will be.
#include "ios_layer/uikit/ui_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ios_layer/uikit/tests/sample_form.h"

namespace pelk::ui {
namespace {

using testing_screens::DetailScreen;
using testing_screens::SampleForm;

TEST(UiDriver, DrivesASampleFormLikeAPerson) {
    UiDriver driver;
    auto form = std::make_shared<SampleForm>();
    driver.show(NavigationController::make(form));

    EXPECT_EQ(driver.title(), "Profile");
    EXPECT_EQ(driver.bar_buttons(), (std::vector<std::string>{"Cancel", "Save"}));
    std::vector<RowInfo> rows = driver.rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].text(), "Name");
    EXPECT_EQ(rows[0].fields, (std::vector<std::string>{""}));
    EXPECT_EQ(rows[1].switch_on, std::optional<bool>(false));
    EXPECT_EQ(rows[2].accessory, ">");
    EXPECT_EQ(rows[3].path, (IndexPath{1, 0}));

    // The disabled Save button takes the tap and does nothing.
    driver.tap_bar_button("Save");
    EXPECT_TRUE(form->events.empty());

    driver.focus("Name");
    driver.type("ab");
    driver.backspace();
    driver.paste("中文");
    EXPECT_EQ(driver.fields().front().text, "a中文");
    EXPECT_TRUE(driver.fields().front().editing);
    driver.compose("wo");
    EXPECT_TRUE(driver.fields().front().marked);
    driver.commit("我");
    driver.clear_field();
    driver.type("vpn");
    driver.tap_bar_button("Save");

    driver.toggle("Secure");
    driver.toggle("Secure");
    EXPECT_EQ(driver.row("Secure").switch_on, std::optional<bool>(false));
    EXPECT_EQ(form->events, (std::vector<std::string>{
                                "changed a", "changed ab", "changed a", "changed a中文",
                                "changed a中文wo", "changed a中文我", "changed ", "changed v",
                                "changed vp", "changed vpn", "save", "secure on", "secure off"}));

    // Rows keep their cells by identifier: the typed text survives a reload.
    form->table->reload_data();
    EXPECT_EQ(driver.row("Name").fields, (std::vector<std::string>{"vpn"}));
    // A cell and its field share a tag: the search finds the cell first.
    EXPECT_EQ(form->table->view_with_tag(1), driver.row("Name").cell);
    EXPECT_EQ(driver.row("Name").cell->view_with_tag(1), driver.row("Name").cell);

    // A detail row pushes; the back button returns, and the form reloads.
    driver.tap_row("Mode");
    EXPECT_EQ(driver.title(), "Detail");
    EXPECT_EQ(driver.bar_buttons(), (std::vector<std::string>{"< Back"}));
    driver.back();
    EXPECT_EQ(driver.title(), "Profile");
    EXPECT_EQ(driver.row("Name").fields, (std::vector<std::string>{"vpn"}));

    form->events.clear();
    driver.tap_row("Delete");
    ASSERT_TRUE(driver.alert());
    EXPECT_EQ(driver.alert()->actions, (std::vector<std::string>{"OK", "Cancel"}));
    EXPECT_NE(driver.snapshot().find("alert \"Delete the profile?\" [OK] [Cancel]"),
              std::string::npos);
    driver.tap_alert_action("Cancel");
    EXPECT_FALSE(driver.alert());
    driver.tap_row(1, 0);
    driver.tap_alert_action("OK");
    driver.tap_bar_button("Cancel");
    EXPECT_EQ(form->events, (std::vector<std::string>{"deleted", "cancel"}));
}

TEST(UiDriver, NamingWhatIsNotOnScreenFailsListingWhatIs) {
    UiDriver driver;
    driver.show(NavigationController::make(std::make_shared<SampleForm>()));
    struct Case {
        const char *what;
        std::function<void()> step;
        const char *says;
    };
    const std::vector<Case> cases = {
        {"row", [&] { driver.tap_row("Password"); }, "no row shows \"Password\""},
        {"bar button", [&] { driver.tap_bar_button("Done"); }, "no bar button \"Done\""},
        {"back", [&] { driver.back(); }, "no back button"},
        {"switch", [&] { driver.toggle("Name"); }, "has no switch"},
        {"typing", [&] { driver.type("x"); }, "no field is being edited"},
        {"alert", [&] { driver.tap_alert_action("OK"); }, "no alert"},
        {"field", [&] { driver.focus("Port"); }, "0 fields are named \"Port\""},
        {"accessory", [&] { driver.tap_accessory("Name"); }, "no accessory"},
    };
    for (const Case &c : cases) {
        try {
            c.step();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const UiDriverError &e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(c.says), std::string::npos) << c.what << ": " << msg;
            // The message lists the screen.
            EXPECT_NE(msg.find("screen \"Profile\""), std::string::npos) << msg;
            EXPECT_NE(msg.find("\"Secure\"  (off)"), std::string::npos) << msg;
        }
    }
}

TEST(UiDriver, SnapshotShowsTheScreen) {
    UiDriver driver;
    driver.show(NavigationController::make(std::make_shared<SampleForm>()));
    const std::string expected =
        "screen \"Profile\"\n"
        "bar [Cancel] [Save]\n"
        "table\n"
        "  section 0\n"
        "    [0.0] \"Name\"  [__] (Required)\n"
        "    [0.1] \"Secure\"  (off)\n"
        "    [0.2] \"Mode\"  >\n"
        "  section 1\n"
        "    [1.0] \"Delete\"\n";
    EXPECT_EQ(driver.snapshot(), expected);
}

}  // namespace
}  // namespace pelk::ui
