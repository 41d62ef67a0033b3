// View controllers: one screen each. The view is made on first use
// (load_view, then view_did_load, once). A controller is told
// view_will_appear / view_did_appear each time its screen comes up (shown,
// pushed, uncovered by a pop or by the dismissal of a full-screen modal) and
// view_will_disappear / view_did_disappear each time it goes. Controllers
// present others modally; presenting from a controller whose screen already
// presents another is refused with a log line, as is presenting from one
// that is not on screen. Controllers are held by shared_ptr; closures they
// hand to views and timers capture them weakly (weak_from_this), or the
// screen would never be freed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ios_layer/foundation/value.h"
#include "ios_layer/uikit/control.h"
#include "ios_layer/uikit/view.h"

namespace pelk::ui {

class NavigationController;

class BarButtonItem {
public:
    // A bar item showing view (a button made by the screen).
    static std::shared_ptr<BarButtonItem> with_custom_view(std::shared_ptr<View> view);
    // A plain titled item that calls action when tapped.
    static std::shared_ptr<BarButtonItem> with_title(std::string title,
                                                     std::function<void()> action);

    const std::shared_ptr<View> &custom_view() const { return custom_view_; }
    const std::string &title() const { return title_; }
    bool enabled() const { return enabled_; }
    void set_enabled(bool e) { enabled_ = e; }
    // What a person reads on the item: the title, or the custom button's
    // title, or its accessibility label, or its image's name.
    std::string display_text() const;
    // The text glyph of the custom button's image when it shows no title,
    // else empty: a text screen draws it before display_text().
    std::string glyph() const;
    // A person's tap: the custom view's tap, or the action.
    bool tap();

private:
    std::shared_ptr<View> custom_view_;
    std::string title_;
    std::function<void()> action_;
    bool enabled_ = true;
};

struct NavigationItem {
    std::string title;
    std::shared_ptr<BarButtonItem> left_bar_button_item;
    std::shared_ptr<BarButtonItem> right_bar_button_item;
    bool hides_back_button = false;
};

enum class ModalPresentationStyle { kFullScreen, kOverFullScreen };

enum InterfaceOrientationMask : unsigned {
    kOrientationMaskPortrait = 1u << 1,
    kOrientationMaskLandscapeLeft = 1u << 4,
    kOrientationMaskLandscapeRight = 1u << 3,
    kOrientationMaskPortraitUpsideDown = 1u << 2,
    kOrientationMaskAllButUpsideDown = (1u << 1) | (1u << 3) | (1u << 4),
};
enum class InterfaceOrientation {
    kPortrait = 1,
    kPortraitUpsideDown = 2,
    kLandscapeRight = 3,
    kLandscapeLeft = 4
};

enum RectEdge : unsigned { kRectEdgeNone = 0, kRectEdgeTop = 1, kRectEdgeAll = 15 };

class ViewController : public std::enable_shared_from_this<ViewController> {
public:
    ViewController();
    ViewController(const ViewController &) = delete;
    ViewController &operator=(const ViewController &) = delete;
    virtual ~ViewController();

    // The screen's view, made (and view_did_load run) on first use.
    std::shared_ptr<View> view();
    bool is_view_loaded() const { return static_cast<bool>(view_); }

    const std::string &title() const { return navigation_item_.title; }
    void set_title(std::string title) { navigation_item_.title = std::move(title); }
    NavigationItem &navigation_item() { return navigation_item_; }
    const NavigationItem &navigation_item() const { return navigation_item_; }

    // The container holding this controller (a navigation controller), if any.
    std::shared_ptr<ViewController> parent() const { return parent_.lock(); }
    std::shared_ptr<NavigationController> navigation_controller() const;

    // Modal presentation. The controller that presents is the outermost
    // container of this one; completion runs once the new screen is up.
    // False when refused.
    bool present(std::shared_ptr<ViewController> controller, bool animated,
                 std::function<void()> completion = {});
    // Dismisses what this controller's screen presents, or, when it presents
    // nothing, the modal screen this controller belongs to; completion runs
    // once the screens are gone.
    void dismiss(bool animated, std::function<void()> completion = {});
    std::shared_ptr<ViewController> presented_view_controller() const;
    std::shared_ptr<ViewController> presenting_view_controller() const;
    ModalPresentationStyle modal_presentation_style() const { return modal_style_; }
    void set_modal_presentation_style(ModalPresentationStyle s) { modal_style_ = s; }

    // Screen properties that containers read.
    bool hides_bottom_bar_when_pushed() const { return hides_bottom_bar_; }
    void set_hides_bottom_bar_when_pushed(bool h) { hides_bottom_bar_ = h; }
    bool automatically_adjusts_scroll_view_insets() const { return adjusts_insets_; }
    void set_automatically_adjusts_scroll_view_insets(bool a) { adjusts_insets_ = a; }
    unsigned edges_for_extended_layout() const { return edges_; }
    void set_edges_for_extended_layout(unsigned e) { edges_ = e; }
    virtual bool should_autorotate() const { return true; }
    virtual unsigned supported_interface_orientations() const {
        return kOrientationMaskAllButUpsideDown;
    }
    virtual bool should_autorotate_to(InterfaceOrientation o) const {
        return o != InterfaceOrientation::kPortraitUpsideDown;
    }

    // Runs fn on the main executor after delay (the process clock); the
    // controller is kept until then, as a delayed perform keeps its target.
    void perform_after(std::chrono::duration<double> delay, std::function<void()> fn);

    // Whether the screen is up (between will-appear and will-disappear).
    bool is_appearing_or_visible() const { return appearance_ >= Appearance::kAppearing; }

    // The screen a person sees of this controller: itself, or a container's
    // visible child.
    virtual std::shared_ptr<ViewController> visible_content();

    // Asked when a person taps the back button while this screen is on top
    // of its navigation stack: false keeps the screen (it may ask the person
    // first and pop itself later), as a navigation bar's shouldPopItem.
    virtual bool should_pop_on_back() { return true; }

    ios::Dictionary &associated_values() { return associated_; }

    template <typename T>
    std::shared_ptr<T> shared_as() {
        return std::dynamic_pointer_cast<T>(shared_from_this());
    }
    template <typename T>
    std::weak_ptr<T> weak_as() {
        return shared_as<T>();
    }

protected:
    // Makes the view; the default is a plain view of the screen's size.
    virtual void load_view();
    void set_view(std::shared_ptr<View> v) { view_ = std::move(v); }
    virtual void view_did_load() {}
    virtual void view_will_appear(bool animated) { (void)animated; }
    virtual void view_did_appear(bool animated) { (void)animated; }
    virtual void view_will_disappear(bool animated) { (void)animated; }
    virtual void view_did_disappear(bool animated) { (void)animated; }
    // Children that appear and disappear with this controller.
    virtual std::vector<std::shared_ptr<ViewController>> appearing_children() { return {}; }

public:
    // Appearance transitions; containers and windows call these.
    void begin_appearance(bool appearing, bool animated);
    void end_appearance(bool appearing, bool animated);
    void set_parent(const std::shared_ptr<ViewController> &p) { parent_ = p; }
    void clear_parent() { parent_.reset(); }
    // The outermost container of this controller.
    std::shared_ptr<ViewController> root_container();

private:
    enum class Appearance { kDisappeared, kDisappearing, kAppearing, kAppeared };

    void dismiss_presented(bool animated, std::function<void()> completion);

    std::shared_ptr<View> view_;
    NavigationItem navigation_item_;
    std::weak_ptr<ViewController> parent_;
    std::shared_ptr<ViewController> presented_;
    std::weak_ptr<ViewController> presenting_;
    ModalPresentationStyle modal_style_ = ModalPresentationStyle::kFullScreen;
    bool hides_bottom_bar_ = false;
    bool adjusts_insets_ = true;
    unsigned edges_ = kRectEdgeAll;
    Appearance appearance_ = Appearance::kDisappeared;
    ios::Dictionary associated_;
};

enum class AlertStyle { kAlert, kActionSheet };
enum class AlertActionStyle { kDefault, kCancel, kDestructive };

struct AlertAction {
    std::string title;
    AlertActionStyle style = AlertActionStyle::kDefault;
    std::function<void()> handler;
};

// An alert: an optional title, an optional message and buttons. A button
// dismisses the alert and then runs its handler.
class AlertController : public ViewController {
public:
    AlertController(std::optional<std::string> title, std::optional<std::string> message,
                    AlertStyle style);

    const std::optional<std::string> &alert_title() const { return title_; }
    const std::optional<std::string> &message() const { return message_; }
    AlertStyle style() const { return style_; }
    void add_action(AlertAction action) { actions_.push_back(std::move(action)); }
    const std::vector<AlertAction> &actions() const { return actions_; }

    // A person's press of button index: the alert goes, then the handler
    // runs. False for an index past the buttons or an alert not on screen.
    bool press(size_t index);

private:
    std::optional<std::string> title_;
    std::optional<std::string> message_;
    AlertStyle style_;
    std::vector<AlertAction> actions_;
};

}  // namespace pelk::ui
