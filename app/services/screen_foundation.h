// The common ground of every screen: the base view controller (portrait
// only), the app's navigation controller with its fixed bar look, the factory
// of navigation-bar buttons, and the four table cells the forms and lists
// share. Layout constants are points; the left pad is 45 on a pad (when the
// device answers the idiom query) and 15 otherwise.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ios_layer/uikit/control.h"
#include "ios_layer/uikit/navigation_controller.h"
#include "ios_layer/uikit/table_view.h"

namespace pelk::app {

// Link blue: red 21, green 126, blue 251.
ui::Color linkBlueColor();
// 45 on a pad, 15 otherwise.
double cellPad();

class BaseViewController : public ui::ViewController {
public:
    bool should_autorotate() const override { return false; }
    unsigned supported_interface_orientations() const override {
        return ui::kOrientationMaskPortrait;
    }
    bool should_autorotate_to(ui::InterfaceOrientation o) const override {
        return o == ui::InterfaceOrientation::kPortrait;
    }

protected:
    // A grouped table the width of the screen and its height less the
    // navigation and status bars (64 points), with this controller as its
    // data source and delegate.
    std::shared_ptr<ui::TableView> makeGroupedTableView();
};

class BaseNavigationViewController : public ui::NavigationController {
public:
    // The bar look; the controller is its own delegate.
    BaseNavigationViewController();
    // A new controller whose stack starts with root (pushed: the root keeps
    // its hidesBottomBarWhenPushed).
    static std::shared_ptr<BaseNavigationViewController> initWithRootViewController(
        std::shared_ptr<ui::ViewController> root);

    std::string name;

    // Every pushed screen but the root hides the bottom bar.
    void push_view_controller(std::shared_ptr<ui::ViewController> controller,
                              bool animated) override;
    // The top screen stops editing (the keyboard closes) before it goes.
    std::shared_ptr<ui::ViewController> pop_view_controller(bool animated) override;

protected:
    void will_show_view_controller(ui::ViewController &vc, bool animated) override;
};

// Navigation-bar buttons; each call makes a new one.
class NavigationItemButton {
public:
    static std::shared_ptr<ui::Button> defaultStyleButtonWithTitle(const std::string &title);
    static std::shared_ptr<ui::Button> textMainColorStyleButtonWithTitle(const std::string &title);
    static std::shared_ptr<ui::Button> navigationItemButtonWithImage(
        std::shared_ptr<const ui::Image> image, ui::Size imageSize);
    static std::shared_ptr<ui::Button> returnButton();
};

class TitleAndDetailCell : public ui::TableViewCell {
public:
    TitleAndDetailCell(ui::CellStyle style, std::string reuseIdentifier);
    void layout_subviews() override;

    std::shared_ptr<ui::Label> nameLabel;
    std::shared_ptr<ui::Label> detailLabel;

private:
    void creatSubViews();
};

class TitleCell : public ui::TableViewCell {
public:
    TitleCell(ui::CellStyle style, std::string reuseIdentifier);
    void layout_subviews() override;

    std::shared_ptr<ui::Label> nameLabel;

private:
    void creatSubViews();
};

class ButtonCell : public ui::TableViewCell {
public:
    ButtonCell(ui::CellStyle style, std::string reuseIdentifier);
    void layout_subviews() override;

    std::shared_ptr<ui::Label> namelabel;

private:
    void creatSubViews();
};

// A switch that answers a person's touch while it is disabled: the touch
// moves nothing, and onTouchWhileDisabled (may be empty) says why.
class TellingSwitch : public ui::Switch {
public:
    bool handle_tap() override;

    std::function<void()> onTouchWhileDisabled;
};

// Laid out in full once, at creation.
class TitleAndSwichButtonCell : public ui::TableViewCell {
public:
    TitleAndSwichButtonCell(ui::CellStyle style, std::string reuseIdentifier);

    std::shared_ptr<ui::Label> nameLabel;
    std::shared_ptr<ui::Label> stateLabel;
    std::shared_ptr<TellingSwitch> swichButton;

private:
    void creatSubViews();
};

}  // namespace pelk::app
