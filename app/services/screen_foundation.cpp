/*
 * Builds the shared look of the screens: a navigation controller that puts its bar style back
 * whenever a screen is shown, bar buttons, and table cells that place their own labels. Each
 * cell's constructor creates its subviews, which the layout code then uses without a null check.
 * Three of the cells compute their frames again in layout_subviews, while the switch cell does so
 * only at creation. Widths come from the main screen's bounds, not from the cell's own.
 */
#include "app/services/screen_foundation.h"

#include "app/services/image_custom.h"
#include "app/services/localized_text.h"
#include "app/services/string_custom.h"
#include "ios_layer/uikit/screen.h"

namespace pelk::app {
namespace {

constexpr double kBarFontSize = 17;
constexpr double kButtonHeight = 28;
constexpr double kButtonExtraWidth = 10;
constexpr double kButtonCornerRadius = 3;
constexpr double kLabelY = 12;
constexpr double kLabelHeight = 20;
constexpr double kDetailWidth = 150;
constexpr double kDetailFontSize = 15;
constexpr double kSwitchWidth = 51;
constexpr double kSwitchY = 6;
// The state label is sized for the widest state text.
constexpr const char *kWidestStateText = "Disconnecting...";
// The bar background covers the status bar from iOS 7 on.
constexpr double kBarImageHeight = 64;
constexpr double kBarImageHeightBefore7 = 44;

double screenWidth() {
    return ui::Screen::main_screen().bounds().width();
}

// Measures in the 17-point system font, whatever font the label has. Changing kBarFontSize
// therefore resizes the cells' name labels as well as the bar's titles and buttons.
double textWidth(const std::string &text) {
    return getLengthWithHight(text, kLabelHeight, ui::Font::system(kBarFontSize));
}

}  // namespace

ui::Color linkBlueColor() {
    return ui::Color::rgb255(21, 126, 251);
}

std::shared_ptr<ui::TableView> BaseViewController::makeGroupedTableView() {
    constexpr double kBarsHeight = 64;
    const ui::Rect screen = ui::Screen::main_screen().bounds();
    // The origin is at 0 because will_show_view_controller keeps a screen's content from extending
    // under the bars; only the height gives up their 64 points. A screen 667 points high gets a
    // table of 603.
    auto table = std::make_shared<ui::TableView>(
        ui::Rect(0, 0, screen.width(), screen.height() - kBarsHeight), ui::TableStyle::kGrouped);
    table->set_data_source(weak_as<ui::TableViewDataSource>());
    table->set_delegate(weak_as<ui::TableViewDelegate>());
    return table;
}

double cellPad() {
    return ui::is_pad() ? 45 : 15;
}

BaseNavigationViewController::BaseNavigationViewController() : name("BaseNavigation") {
    ui::NavigationBar &bar = navigation_bar();
    bar.set_translucent(false);
    bar.set_title_text_attributes(ui::Font::system(kBarFontSize), ui::Color::black());
    // The bar-appearance add-on: a white view behind the bar's content.
    bar.set_background_color(ui::Color::white());
    bar.set_alpha(1.0);
}

std::shared_ptr<BaseNavigationViewController>
BaseNavigationViewController::initWithRootViewController(std::shared_ptr<ui::ViewController> root) {
    auto nav = std::make_shared<BaseNavigationViewController>();
    // A null root leaves the stack empty. Otherwise the push goes through the override below,
    // which finds no controllers yet and so leaves the root's bottom-bar setting alone.
    if (root) {
        nav->push_view_controller(std::move(root), false);
    }
    return nav;
}

void BaseNavigationViewController::push_view_controller(
    std::shared_ptr<ui::ViewController> controller, bool animated) {
    // Checked before the base class adds the controller: afterwards the stack would never be empty
    // and the root would hide the bottom bar too.
    if (controller && !view_controllers().empty()) {
        controller->set_hides_bottom_bar_when_pushed(true);
    }
    ui::NavigationController::push_view_controller(std::move(controller), animated);
}

std::shared_ptr<ui::ViewController> BaseNavigationViewController::pop_view_controller(
    bool animated) {
    if (!view_controllers().empty()) {
        // An unloaded view is left alone: it can hold no keyboard, and asking for it could load it
        // just before it goes.
        if (auto top = top_view_controller(); top && top->is_view_loaded()) {
            top->view()->end_editing(true);
        }
    }
    return ui::NavigationController::pop_view_controller(animated);
}

// Sets the title style, translucency and background image again for each screen shown, so what the
// previous screen changed in them does not carry over. The insets and layout edges are set on the
// incoming screen itself.
void BaseNavigationViewController::will_show_view_controller(ui::ViewController &vc,
                                                             bool animated) {
    ui::NavigationBar &bar = navigation_bar();
    bar.set_title_text_attributes(ui::Font::system(kBarFontSize), ui::Color::black());
    vc.set_automatically_adjusts_scroll_view_insets(false);
    vc.set_edges_for_extended_layout(ui::kRectEdgeNone);
    bar.set_translucent(false);
    // System version 6.1 gives an image 44 points high, 7.0 and later one of 64.
    const double height = ui::Device::current().system_version_value() >= 7.0
                              ? kBarImageHeight
                              : kBarImageHeightBefore7;
    bar.set_background_image(
        image_custom::imageWithColor(ui::Color::white(), ui::Rect(0, 0, screenWidth(), height)));
    ui::NavigationController::will_show_view_controller(vc, animated);
}

std::shared_ptr<ui::Button> NavigationItemButton::defaultStyleButtonWithTitle(
    const std::string &title) {
    auto button = std::make_shared<ui::Button>(ui::ButtonType::kCustom);
    button->set_title(title);
    button->set_title_color(linkBlueColor());
    button->title_label()->set_font(ui::Font::system(kBarFontSize));
    button->set_corner_radius(kButtonCornerRadius);
    // Measured after the title and font are set, since both decide the width. A title 40 points
    // wide gives a button of 50 by 28.
    const ui::Size fit = button->title_label()->size_that_fits(
        ui::Size{ui::kGreatestFiniteMagnitude, kButtonHeight});
    button->set_frame(ui::Rect(0, 0, fit.width + kButtonExtraWidth, kButtonHeight));
    return button;
}

std::shared_ptr<ui::Button> NavigationItemButton::textMainColorStyleButtonWithTitle(
    const std::string &title) {
    auto button = defaultStyleButtonWithTitle(title);
    button->set_title_color(linkBlueColor());
    // The title colour is the same blue as in the default style; the clear background is what this
    // style adds.
    button->set_background_color(ui::Color::clear());
    return button;
}

std::shared_ptr<ui::Button> NavigationItemButton::navigationItemButtonWithImage(
    std::shared_ptr<const ui::Image> image, ui::Size imageSize) {
    auto button = std::make_shared<ui::Button>(ui::ButtonType::kCustom);
    button->set_image(std::move(image));
    // The frame takes the size passed in, not the image's own.
    button->set_frame(ui::Rect(ui::Point{}, imageSize));
    return button;
}

std::shared_ptr<ui::Button> NavigationItemButton::returnButton() {
    auto button = std::make_shared<ui::Button>(ui::ButtonType::kCustom);
    button->set_frame(ui::Rect(0, 0, 24, 24));
    // The negative left inset starts the image area 17 points left of the button, so the arrow
    // sits nearer the screen edge while the frame stays 24 by 24.
    button->set_image_edge_insets(ui::EdgeInsets{0, -17, 0, 0});
    button->image_view()->set_content_mode(ui::ContentMode::kLeft);
    button->set_image(ui::Image::named("NewNav_back_white@2x.png"));
    return button;
}

TitleAndDetailCell::TitleAndDetailCell(ui::CellStyle style, std::string reuseIdentifier)
    : ui::TableViewCell(style, std::move(reuseIdentifier)) {
    set_background_color(ui::Color::white());
    creatSubViews();
}

void TitleAndDetailCell::creatSubViews() {
    nameLabel = std::make_shared<ui::Label>();
    content_view()->add_subview(nameLabel);
    detailLabel = std::make_shared<ui::Label>();
    detailLabel->set_font(ui::Font::system(kDetailFontSize));
    detailLabel->set_text_color(ui::Color::gray());
    detailLabel->set_alignment(ui::TextAlignment::kRight);
    content_view()->add_subview(detailLabel);
}

// The name label is measured again at each layout, so a new text gets its width at the next one.
// On a screen 375 wide with a pad of 15, the detail label starts at 375 - 150 - 15 - 15 = 195 and
// ends at 345.
void TitleAndDetailCell::layout_subviews() {
    ui::TableViewCell::layout_subviews();
    const double pad = cellPad();
    nameLabel->set_frame(ui::Rect(pad, kLabelY, textWidth(nameLabel->text()), kLabelHeight));
    detailLabel->set_frame(
        ui::Rect(screenWidth() - kDetailWidth - pad - 15, kLabelY, kDetailWidth, kLabelHeight));
}

TitleCell::TitleCell(ui::CellStyle style, std::string reuseIdentifier)
    : ui::TableViewCell(style, std::move(reuseIdentifier)) {
    set_background_color(ui::Color::white());
    creatSubViews();
}

void TitleCell::creatSubViews() {
    nameLabel = std::make_shared<ui::Label>();
    nameLabel->set_text_color(linkBlueColor());
    content_view()->add_subview(nameLabel);
}

void TitleCell::layout_subviews() {
    ui::TableViewCell::layout_subviews();
    nameLabel->set_frame(ui::Rect(cellPad(), kLabelY, textWidth(nameLabel->text()), kLabelHeight));
}

ButtonCell::ButtonCell(ui::CellStyle style, std::string reuseIdentifier)
    : ui::TableViewCell(style, std::move(reuseIdentifier)) {
    set_background_color(ui::Color::white());
    creatSubViews();
}

void ButtonCell::creatSubViews() {
    namelabel = std::make_shared<ui::Label>(ui::Rect(0, kLabelY, screenWidth(), kLabelHeight));
    namelabel->set_alignment(ui::TextAlignment::kCenter);
    namelabel->set_text_color(ui::Color::red());
    content_view()->add_subview(namelabel);
}

void ButtonCell::layout_subviews() {
    ui::TableViewCell::layout_subviews();
    // Repeats the frame from creation so that the centred text follows a changed screen width.
    namelabel->set_frame(ui::Rect(0, kLabelY, screenWidth(), kLabelHeight));
}

// An enabled or unreachable switch keeps the base behaviour. A reachable disabled one reports the
// tap as handled even when no callback is set.
bool TellingSwitch::handle_tap() {
    if (enabled() || !is_reachable()) {
        return ui::Switch::handle_tap();
    }
    if (onTouchWhileDisabled) {
        onTouchWhileDisabled();
    }
    return true;
}

TitleAndSwichButtonCell::TitleAndSwichButtonCell(ui::CellStyle style, std::string reuseIdentifier)
    : ui::TableViewCell(style, std::move(reuseIdentifier)) {
    set_background_color(ui::Color::white());
    creatSubViews();
}

void TitleAndSwichButtonCell::creatSubViews() {
    nameLabel = std::make_shared<ui::Label>();
    nameLabel->set_text(localized_text("UI_STATES"));
    content_view()->add_subview(nameLabel);
    stateLabel = std::make_shared<ui::Label>();
    // Starts hidden; whoever uses the cell sets the text and shows the label.
    stateLabel->set_hidden(true);
    stateLabel->set_alignment(ui::TextAlignment::kRight);
    stateLabel->set_text_color(ui::Color::gray());
    content_view()->add_subview(stateLabel);
    swichButton = std::make_shared<TellingSwitch>();
    content_view()->add_subview(swichButton);

    const double pad = cellPad();
    const double w1 = textWidth(nameLabel->text());
    const double w2 = textWidth(kWidestStateText);
    nameLabel->set_frame(ui::Rect(pad, kLabelY, w1 + 150, kLabelHeight));
    // Zero size: the switch keeps its own.
    swichButton->set_frame(ui::Rect(screenWidth() - kSwitchWidth - pad, kSwitchY, 0, 0));
    // Read back after set_frame, because the width comes from the switch and not from the zero
    // size passed in.
    const double switchRight = swichButton->frame().max_x();
    // Leaves a 10-point gap before a switch 51 wide. With the switch ending at 360 and w2 at 120,
    // the label runs from 174 to 299 and the switch starts at 309.
    stateLabel->set_frame(
        ui::Rect(switchRight - w2 - 15 - kSwitchWidth, kLabelY, w2 + 5, kLabelHeight));
}

}  // namespace pelk::app
