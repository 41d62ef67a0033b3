/*
 * Checks the shared table cells, bar buttons and navigation controller against exact frames,
 * colours and orientation answers. The fixture gives a test its own home folder and installs the
 * app's resource bundle before the body runs. The cell test configures the screen and device
 * itself and lays most cells out by direct calls, while the other tests run under a UiDriver. The
 * navigation tests show the controller first, then read the state that pushing, focusing and going
 * back leave behind. Expected text widths are worked out by hand from the fixed glyph width.
 */
#include "app/services/screen_foundation.h"

#include <gtest/gtest.h>

#include "app/services/tests/temp_home.h"
#include "ios_layer/foundation/bundle.h"
#include "ios_layer/uikit/ui_driver.h"
#include "ios_layer/uikit/ui_thread.h"

namespace pelk::app {
namespace {

// Every glyph 8.5 points wide at 17 points: text widths follow the length.
ui::DriverOptions phone() {
    return ui::DriverOptions{};
}
ui::DriverOptions pad() {
    ui::DriverOptions o;
    o.screen = ui::Screen::pad_config();
    o.device.idiom = ui::InterfaceIdiom::kPad;
    return o;
}

class ScreenFoundation : public ::testing::Test {
protected:
    void SetUp() override {
        ios::Bundle::set_main_bundle(ios::Bundle::open(PELK_APP_RESOURCES_DIR));
    }
    // Built before SetUp and destroyed after the test body, so PELK_HOME names the private folder
    // for the whole test.
    test::TempHome home;
};

TEST_F(ScreenFoundation, CellsPlaceTheirTitleAtThePad) {
    struct Case {
        const char *device;
        ui::DriverOptions options;
        double pad;
        double width;
    };
    ui::DriverOptions silent = phone();
    silent.device.idiom = ui::InterfaceIdiom::kPad;
    silent.device.answers_idiom = false;  // a device that cannot say is a phone
    const std::vector<Case> cases = {
        {"phone", phone(), 15, 320}, {"pad", pad(), 45, 768}, {"mute pad", silent, 15, 320}};
    // No UiDriver exists in this test, so each round installs its own screen and device and claims
    // the UI thread before the first cell is built. The width is set explicitly because the frames
    // below are computed from it.
    for (const Case &c : cases) {
        ui::DriverOptions o = c.options;
        o.screen.bounds.width = c.width;
        ui::Screen::configure(o.screen);
        ui::Device::configure(o.device);
        ui::claim_ui_thread();

        TitleCell title(ui::CellStyle::kDefault, "t");
        title.nameLabel->set_text("Add VPN");  // 7 glyphs: 59.5 -> 60
        title.layout_subviews();
        EXPECT_EQ(title.nameLabel->frame(), ui::Rect(c.pad, 12, 60, 20)) << c.device;
        EXPECT_EQ(title.nameLabel->text_color(), linkBlueColor());

        TitleAndDetailCell detail(ui::CellStyle::kValue1, "d");
        detail.nameLabel->set_text("Lang");
        detail.layout_subviews();
        EXPECT_EQ(detail.nameLabel->frame(), ui::Rect(c.pad, 12, 34, 20)) << c.device;
        // The detail label is 150 wide and ends pad + 15 before the right edge: x is 320 - 150 -
        // 15 - 15 = 140 on the phone and 768 - 150 - 45 - 15 = 558 on the pad.
        EXPECT_EQ(detail.detailLabel->frame(), ui::Rect(c.width - 150 - c.pad - 15, 12, 150, 20))
            << c.device;
        EXPECT_EQ(detail.detailLabel->font(), ui::Font::system(15));

        ButtonCell button(ui::CellStyle::kDefault, "b");
        button.layout_subviews();
        EXPECT_EQ(button.namelabel->frame(), ui::Rect(0, 12, c.width, 20)) << c.device;
        EXPECT_EQ(button.namelabel->alignment(), ui::TextAlignment::kCenter);

        // "VPN" (UI_STATES): 3 glyphs, 25.5 -> 26; "Disconnecting..." 16 glyphs, 136.
        TitleAndSwichButtonCell sw(ui::CellStyle::kDefault, "s");
        // Unlike the cells above, this one gets no layout_subviews call: its frames must be right
        // as soon as it is built. On the phone the switch starts at 320 - 51 - 15 = 254. The state
        // label runs from 320 - 15 - 136 - 15 - 51 = 103 to 244, which leaves 10 points before the
        // switch.
        EXPECT_EQ(sw.nameLabel->text(), "VPN");
        EXPECT_EQ(sw.nameLabel->frame(), ui::Rect(c.pad, 12, 26 + 150, 20)) << c.device;
        EXPECT_EQ(sw.swichButton->frame(), ui::Rect(c.width - 51 - c.pad, 6, 51, 31)) << c.device;
        EXPECT_EQ(sw.stateLabel->frame(),
                  ui::Rect(c.width - c.pad - 136 - 15 - 51, 12, 136 + 5, 20))
            << c.device;
        EXPECT_TRUE(sw.stateLabel->hidden());
    }
}

TEST_F(ScreenFoundation, TitleButtonIs28HighAnd10WiderThanItsText) {
    ui::UiDriver driver;
    struct Case {
        std::string title;
        double text_width;
    };
    // Four Latin letters give 4 * 8.5 = 34 and six give 51, while the two Chinese characters are
    // expected to take 17 each. An empty title still leaves a button 10 wide.
    const std::vector<Case> cases = {{"Save", 34}, {"登录", 34}, {"", 0}, {"Cancel", 51}};
    for (const Case &c : cases) {
        auto b = NavigationItemButton::defaultStyleButtonWithTitle(c.title);
        EXPECT_EQ(b->frame(), ui::Rect(0, 0, c.text_width + 10, 28)) << c.title;
        EXPECT_EQ(b->current_title(), c.title);
        EXPECT_EQ(b->current_title_color(), linkBlueColor());
        EXPECT_EQ(b->title_label()->font(), ui::Font::system(17));
        EXPECT_EQ(b->corner_radius(), 3);
    }
    auto plain = NavigationItemButton::textMainColorStyleButtonWithTitle("OK");
    EXPECT_EQ(plain->background_color(), std::optional<ui::Color>(ui::Color::clear()));
    // A null image is accepted here, and the button still takes the size it was asked for.
    auto image = NavigationItemButton::navigationItemButtonWithImage(nullptr, ui::Size{22, 22});
    EXPECT_EQ(image->frame(), ui::Rect(0, 0, 22, 22));
    auto back = NavigationItemButton::returnButton();
    EXPECT_EQ(back->frame(), ui::Rect(0, 0, 24, 24));
    EXPECT_EQ(back->image_edge_insets(), (ui::EdgeInsets{0, -17, 0, 0}));
}

// A minimal screen with a title and one text field. The field stays null until view_did_load has
// run, so tests touch it only after the screen was shown.
class Form : public BaseViewController {
public:
    explicit Form(std::string title) { set_title(std::move(title)); }
    std::shared_ptr<ui::TextField> field;
    void view_did_load() override {
        field = std::make_shared<ui::TextField>(ui::Rect(10, 10, 200, 30));
        field->set_placeholder("Name");
        view()->add_subview(field);
    }
};

TEST_F(ScreenFoundation, NavigationPushesPopsAndStylesTheBar) {
    ui::UiDriver driver;
    auto root = std::make_shared<Form>("root");
    auto nav = BaseNavigationViewController::initWithRootViewController(root);
    // The root push leaves the flag as it was.
    EXPECT_FALSE(root->hides_bottom_bar_when_pushed());
    EXPECT_EQ(nav->name, "BaseNavigation");
    EXPECT_FALSE(nav->navigation_bar().translucent());
    EXPECT_EQ(nav->navigation_bar().background_color(),
              std::optional<ui::Color>(ui::Color::white()));
    driver.show(nav);

    auto next = std::make_shared<Form>("next");
    nav->push_view_controller(next, true);
    // The push is animated, so the state is read only after the driver has settled.
    driver.settle();
    EXPECT_TRUE(next->hides_bottom_bar_when_pushed());
    EXPECT_FALSE(next->automatically_adjusts_scroll_view_insets());
    EXPECT_EQ(next->edges_for_extended_layout(), ui::kRectEdgeNone);
    // The bar background: white, the screen's width, 64 high from iOS 7 on.
    auto bg = nav->navigation_bar().background_image();
    ASSERT_TRUE(bg);
    EXPECT_EQ(bg->size(), (ui::Size{320, 64}));
    // Row 63 is the last of the 64, so the white fill must reach the bottom edge of the image.
    EXPECT_EQ(bg->pixel(0, 63), (ui::Pixel{255, 255, 255, 255}));
    // The screen lies below the bar.
    EXPECT_EQ(next->view()->frame(), ui::Rect(0, 64, 320, 568 - 64));

    // Popping while the field is being edited closes the keyboard first.
    driver.focus("Name");
    ASSERT_TRUE(next->field->is_first_responder());
    // The counter is attached after the field got the focus, so it sees just what happens from
    // here on. Exactly one end of editing is expected from going back.
    int ended = 0;
    next->field->add_target(ui::kEditingDidEnd, [&](ui::Control &) { ++ended; });
    driver.back();
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(ui::first_responder());
    EXPECT_EQ(driver.title(), "root");

    EXPECT_FALSE(root->should_autorotate());
    EXPECT_FALSE(nav->should_autorotate());
    // The mask has one bit per orientation, and 2 is 1 << 1, the portrait bit alone in UIKit's
    // numbering.
    EXPECT_EQ(root->supported_interface_orientations(), 2u);
    EXPECT_TRUE(root->should_autorotate_to(ui::InterfaceOrientation::kPortrait));
    EXPECT_FALSE(root->should_autorotate_to(ui::InterfaceOrientation::kLandscapeLeft));
}

TEST_F(ScreenFoundation, BarImageIs44HighBeforeIos7) {
    ui::DriverOptions o;
    // Before iOS 7 the bar did not extend under the status bar, so the image lacks those 20
    // points: 44 instead of 64.
    o.device.system_version = "6.1";
    ui::UiDriver driver(o);
    auto nav =
        BaseNavigationViewController::initWithRootViewController(std::make_shared<Form>("root"));
    driver.show(nav);
    ASSERT_TRUE(nav->navigation_bar().background_image());
    EXPECT_EQ(nav->navigation_bar().background_image()->size(), (ui::Size{320, 44}));
}

}  // namespace
}  // namespace pelk::app
