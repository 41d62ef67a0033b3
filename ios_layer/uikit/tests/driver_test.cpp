// A sample form screen (bar buttons, a grouped table with a text field, a
// switch, a detail row and a row that asks with an alert) driven entirely
// through the driver, as the screens' tests will be.
#include "ios_layer/uikit/ui_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelk::ui {
namespace {

class DetailScreen : public ViewController {
public:
    DetailScreen() { set_title("Detail"); }
};

class SampleForm : public ViewController, public TableViewDataSource, public TableViewDelegate {
public:
    SampleForm() { set_title("Profile"); }

    std::vector<std::string> events;
    std::shared_ptr<TableView> table;
    std::shared_ptr<Button> save;

    void view_did_load() override {
        table = std::make_shared<TableView>(view()->bounds(), TableStyle::kGrouped);
        table->set_data_source(weak_as<TableViewDataSource>());
        table->set_delegate(weak_as<TableViewDelegate>());
        view()->add_subview(table);
        save = std::make_shared<Button>();
        save->set_title("Save");
        save->set_enabled(false);
        std::weak_ptr<SampleForm> self = shared_as<SampleForm>();
        save->add_target(kTouchUpInside, [self](Control &) {
            if (auto s = self.lock()) {
                s->events.push_back("save");
            }
        });
        navigation_item().right_bar_button_item = BarButtonItem::with_custom_view(save);
        navigation_item().left_bar_button_item = BarButtonItem::with_title("Cancel", [self] {
            if (auto s = self.lock()) {
                s->events.push_back("cancel");
            }
        });
    }
    void view_will_appear(bool) override { table->reload_data(); }

    long number_of_sections(TableView &) override { return 2; }
    long number_of_rows(TableView &, long section) override { return section == 0 ? 3 : 1; }

    std::shared_ptr<TableViewCell> cell_for_row(TableView &t, IndexPath p) override {
        const std::string id = std::to_string(p.section) + std::to_string(p.row);
        auto cell = t.dequeue_reusable_cell(id);
        if (cell) {
            return cell;
        }
        cell = std::make_shared<TableViewCell>(CellStyle::kDefault, id);
        cell->set_selection_style(CellSelectionStyle::kNone);
        cell->set_tag(p.section * 10 + p.row + 1);
        auto title = std::make_shared<Label>(Rect(15, 12, 100, 20));
        cell->content_view()->add_subview(title);
        std::weak_ptr<SampleForm> self = shared_as<SampleForm>();
        if (p == IndexPath{0, 0}) {
            title->set_text("Name");
            auto field = std::make_shared<TextField>(Rect(120, 7, 180, 30));
            field->set_placeholder("Required");
            field->set_tag(1);
            field->add_target(kEditingChanged, [self](Control &c) {
                auto s = self.lock();
                auto &f = static_cast<TextField &>(c);
                if (s) {
                    s->events.push_back("changed " + f.text());
                    s->save->set_enabled(!f.text().empty());
                }
            });
            cell->content_view()->add_subview(field);
        } else if (p == IndexPath{0, 1}) {
            title->set_text("Secure");
            auto sw = std::make_shared<Switch>(Rect(250, 6, 0, 0));
            sw->add_target(kTouchUpInside, [self](Control &c) {
                if (auto s = self.lock()) {
                    s->events.push_back(static_cast<Switch &>(c).is_on() ? "secure on"
                                                                         : "secure off");
                }
            });
            cell->content_view()->add_subview(sw);
        } else if (p == IndexPath{0, 2}) {
            title->set_text("Mode");
            cell->set_accessory_type(CellAccessory::kDisclosureIndicator);
        } else {
            title->set_text("Delete");
        }
        return cell;
    }

    void did_select_row(TableView &t, IndexPath p) override {
        t.deselect_row(p, true);
        if (p == IndexPath{0, 2}) {
            navigation_controller()->push_view_controller(std::make_shared<DetailScreen>(), true);
        } else if (p == IndexPath{1, 0}) {
            auto alert = std::make_shared<AlertController>(std::nullopt, "Delete the profile?",
                                                           AlertStyle::kAlert);
            std::weak_ptr<SampleForm> self = shared_as<SampleForm>();
            alert->add_action({"OK", AlertActionStyle::kDefault, [self] {
                                   if (auto s = self.lock()) {
                                       s->events.push_back("deleted");
                                   }
                               }});
            alert->add_action({"Cancel", AlertActionStyle::kCancel, {}});
            present(alert, true);
        }
    }
};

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
