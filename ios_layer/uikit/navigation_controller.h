// A stack of screens under a navigation bar. Pushing covers the top screen,
// popping uncovers the one below: the leaving screen is told it disappears
// once it has left the stack (so a screen can tell a pop from being
// covered), and the uncovered one that it appears. The bar shows the top
// screen's title and bar items, and a back button while the stack holds more
// than one screen and the top screen has no left item of its own.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "ios_layer/uikit/view_controller.h"

namespace pelk::ui {

class NavigationBar {
public:
    static constexpr double kHeight = 44;
    // Status bar and navigation bar together.
    static constexpr double kTopHeight = 64;

    bool translucent() const { return translucent_; }
    void set_translucent(bool t) { translucent_ = t; }
    bool hidden() const { return hidden_; }
    void set_hidden(bool h) { hidden_ = h; }
    double alpha() const { return alpha_; }
    void set_alpha(double a) { alpha_ = a; }
    // Title text attributes.
    const Font &title_font() const { return title_font_; }
    const Color &title_color() const { return title_color_; }
    void set_title_text_attributes(Font font, Color color) {
        title_font_ = font;
        title_color_ = color;
    }
    // The colour of a view put behind the bar's content.
    const std::optional<Color> &background_color() const { return background_; }
    void set_background_color(std::optional<Color> c) { background_ = c; }
    const std::shared_ptr<const Image> &background_image() const { return background_image_; }
    void set_background_image(std::shared_ptr<const Image> image) {
        background_image_ = std::move(image);
    }

private:
    bool translucent_ = true;
    bool hidden_ = false;
    double alpha_ = 1;
    Font title_font_ = Font::bold_system(17);
    Color title_color_ = Color::black();
    std::optional<Color> background_;
    std::shared_ptr<const Image> background_image_;
};

class NavigationController;

class NavigationControllerDelegate {
public:
    virtual ~NavigationControllerDelegate() = default;
    virtual void will_show(NavigationController &nav, ViewController &vc, bool animated) {
        (void)nav;
        (void)vc;
        (void)animated;
    }
    virtual void did_show(NavigationController &nav, ViewController &vc, bool animated) {
        (void)nav;
        (void)vc;
        (void)animated;
    }
};

class NavigationController : public ViewController {
public:
    NavigationController();
    // The root joins the stack when the controller first makes its view or
    // is pushed onto: call set_view_controllers({root}) or use make().
    static std::shared_ptr<NavigationController> make(std::shared_ptr<ViewController> root);

    const std::vector<std::shared_ptr<ViewController>> &view_controllers() const { return stack_; }
    void set_view_controllers(std::vector<std::shared_ptr<ViewController>> controllers);
    std::shared_ptr<ViewController> top_view_controller() const;
    NavigationBar &navigation_bar() { return bar_; }
    const NavigationBar &navigation_bar() const { return bar_; }
    // The delegate is held weakly; a navigation controller that is its own
    // delegate overrides will_show / did_show instead.
    void set_delegate(std::weak_ptr<NavigationControllerDelegate> d) { delegate_ = std::move(d); }

    virtual void push_view_controller(std::shared_ptr<ViewController> controller, bool animated);
    virtual std::shared_ptr<ViewController> pop_view_controller(bool animated);
    virtual std::vector<std::shared_ptr<ViewController>> pop_to_root_view_controller(bool animated);

    // Whether the bar shows a back button now.
    bool shows_back_button() const;
    // A person's tap on the back button: pop_view_controller(true) unless
    // the top screen keeps itself (should_pop_on_back). False when there is
    // no back button.
    bool tap_back();

    bool should_autorotate() const override;
    std::shared_ptr<ViewController> visible_content() override;
    // Where the top screen's view goes.
    Rect content_frame() const;

protected:
    void load_view() override;
    std::vector<std::shared_ptr<ViewController>> appearing_children() override;
    virtual void will_show_view_controller(ViewController &vc, bool animated);
    virtual void did_show_view_controller(ViewController &vc, bool animated);

private:
    // Replaces the shown screen with the top of the stack.
    void transition(const std::shared_ptr<ViewController> &from,
                    const std::shared_ptr<ViewController> &to, bool animated,
                    const std::vector<std::shared_ptr<ViewController>> &left);

    std::vector<std::shared_ptr<ViewController>> stack_;
    NavigationBar bar_;
    std::weak_ptr<NavigationControllerDelegate> delegate_;
};

}  // namespace pelk::ui
