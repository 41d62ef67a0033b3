/*
 * Keeps a stack of screens and shows the view of the topmost one inside the container's own view.
 * Setting, pushing and popping change stack_ first and then pass the old top, the new top and the
 * screens that left to transition(), which swaps the views and makes the appearance and delegate
 * calls around the swap. Until the container's view is loaded, transition() moves no views, and
 * appearing_children() puts the top view in later. Those three operations and tap_back() assert
 * the main thread.
 */
#include "ios_layer/uikit/navigation_controller.h"

#include <algorithm>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/uikit/screen.h"
#include "ios_layer/uikit/ui_thread.h"
#include "ios_layer/uikit/window.h"

namespace pelk::ui {

NavigationController::NavigationController() = default;

// The root goes in here and not in the constructor because set_view_controllers() calls
// shared_from_this(), which needs a shared_ptr to own the controller already. A null root gives an
// empty stack.
std::shared_ptr<NavigationController> NavigationController::make(
    std::shared_ptr<ViewController> root) {
    auto nav = std::make_shared<NavigationController>();
    if (root) {
        nav->set_view_controllers({std::move(root)});
    }
    return nav;
}

void NavigationController::load_view() {
    set_view(std::make_shared<View>(Screen::main_screen().bounds()));
}

// The view gets the full bounds when the bar is hidden, or when it is translucent and the top
// screen extends under the top edge. Otherwise it starts below the bar: bounds of 320 x 568 give
// (0, 64, 320, 504). The height stops at 0 for a container shorter than the bar.
Rect NavigationController::content_frame() const {
    // Asking for the frame must not create the view, so the screen's bounds stand in until it is
    // loaded.
    const Rect b = is_view_loaded() ? const_cast<NavigationController *>(this)->view()->bounds()
                                    : Screen::main_screen().bounds();
    auto top = top_view_controller();
    const bool under_bar =
        bar_.hidden() ||
        (bar_.translucent() && top && (top->edges_for_extended_layout() & kRectEdgeTop) != 0);
    if (under_bar) {
        return b;
    }
    return Rect(0, NavigationBar::kTopHeight, b.width(),
                std::max(0.0, b.height() - NavigationBar::kTopHeight));
}

std::shared_ptr<ViewController> NavigationController::top_view_controller() const {
    return stack_.empty() ? nullptr : stack_.back();
}

// Asks down through nested containers to the innermost screen. With an empty stack the controller
// itself is the answer.
std::shared_ptr<ViewController> NavigationController::visible_content() {
    auto top = top_view_controller();
    return top ? top->visible_content() : shared_from_this();
}

std::vector<std::shared_ptr<ViewController>> NavigationController::appearing_children() {
    auto top = top_view_controller();
    if (!top) {
        return {};
    }
    // The top screen's view goes in when the container comes up.
    std::shared_ptr<View> v = top->view();
    // A view that already sits in the container is left alone, frame included; transition() has
    // placed it.
    if (v->superview() != view()) {
        v->set_frame(content_frame());
        view()->add_subview(v);
    }
    return {top};
}

bool NavigationController::should_autorotate() const {
    auto top = top_view_controller();
    return top ? top->should_autorotate() : true;
}

// A subclass that overrides this or did_show_view_controller() takes over the delegate's
// notification unless it calls the base. An expired delegate is skipped.
void NavigationController::will_show_view_controller(ViewController &vc, bool animated) {
    if (auto d = delegate_.lock()) {
        d->will_show(*this, vc, animated);
    }
}

void NavigationController::did_show_view_controller(ViewController &vc, bool animated) {
    if (auto d = delegate_.lock()) {
        d->did_show(*this, vc, animated);
    }
}

void NavigationController::transition(const std::shared_ptr<ViewController> &from,
                                      const std::shared_ptr<ViewController> &to, bool animated,
                                      const std::vector<std::shared_ptr<ViewController>> &left) {
    // Callbacks below may drop the last outside reference to this controller, so it holds itself
    // until the end.
    auto keep = shared_from_this();
    // Read once, so that each begin_appearance() gets its matching end_appearance() even if a
    // callback changes the state in between.
    const bool on_screen = is_appearing_or_visible();
    // The view is loaded before the delegate hears will_show.
    if (to && is_view_loaded()) {
        to->view();
    }
    if (to) {
        will_show_view_controller(*to, animated);
    }
    // The same screen can be both old and new top when the stack is replaced beneath it. It then
    // gets no appearance calls, but its frame is still refreshed and the delegate still told.
    if (on_screen && from && from != to) {
        from->begin_appearance(false, animated);
    }
    if (on_screen && to && to != from) {
        to->begin_appearance(true, animated);
    }
    if (is_view_loaded()) {
        if (from && from != to && from->is_view_loaded()) {
            from->view()->remove_from_superview();
        }
        if (to) {
            std::shared_ptr<View> v = to->view();
            v->set_frame(content_frame());
            if (v->superview() != view()) {
                view()->add_subview(v);
            }
        }
        // Layout runs now, so the end calls and did_show find the new view laid out.
        if (Window *w = view()->window()) {
            w->layout_if_needed();
        }
    }
    if (on_screen && from && from != to) {
        from->end_appearance(false, animated);
    }
    // The parent goes only after the old top's end_appearance(), which therefore still finds it,
    // although the stack no longer holds the screen.
    for (const auto &gone : left) {
        gone->clear_parent();
    }
    if (on_screen && to && to != from) {
        to->end_appearance(true, animated);
    }
    if (to) {
        did_show_view_controller(*to, animated);
    }
}

// Null entries are dropped, and screens missing from the new list lose their parent. Replacing {A,
// B, C} with {A, D} makes {B, C} the leaving ones and moves from C to D, without animation.
void NavigationController::set_view_controllers(
    std::vector<std::shared_ptr<ViewController>> controllers) {
    PELK_UI_ASSERT_MAIN();
    controllers.erase(std::remove(controllers.begin(), controllers.end(), nullptr),
                      controllers.end());
    auto from = top_view_controller();
    std::vector<std::shared_ptr<ViewController>> left;
    for (const auto &old : stack_) {
        if (std::find(controllers.begin(), controllers.end(), old) == controllers.end()) {
            left.push_back(old);
        }
    }
    stack_ = std::move(controllers);
    for (const auto &c : stack_) {
        c->set_parent(shared_from_this());
    }
    transition(from, top_view_controller(), false, left);
}

void NavigationController::push_view_controller(std::shared_ptr<ViewController> controller,
                                                bool animated) {
    PELK_UI_ASSERT_MAIN();
    // A screen may have one parent and one place in the stack, so null, owned or repeated screens
    // leave everything unchanged. A popped screen can be pushed again once transition() has
    // cleared its parent.
    if (!controller || controller->parent() ||
        std::find(stack_.begin(), stack_.end(), controller) != stack_.end()) {
        ios::foundation_log(ios::LogLevel::kWarning,
                            "uikit: not pushing a screen that is in a stack already");
        return;
    }
    auto from = top_view_controller();
    stack_.push_back(controller);
    controller->set_parent(shared_from_this());
    // Nothing leaves on a push: the covered screen stays in the stack and keeps its parent.
    transition(from, controller, animated, {});
}

// The last screen is never popped; the result is then null. The local reference keeps the popped
// screen alive through the transition and for the caller.
std::shared_ptr<ViewController> NavigationController::pop_view_controller(bool animated) {
    PELK_UI_ASSERT_MAIN();
    if (stack_.size() <= 1) {
        return nullptr;
    }
    std::shared_ptr<ViewController> from = stack_.back();
    stack_.pop_back();
    transition(from, top_view_controller(), animated, {from});
    return from;
}

std::vector<std::shared_ptr<ViewController>> NavigationController::pop_to_root_view_controller(
    bool animated) {
    PELK_UI_ASSERT_MAIN();
    if (stack_.size() <= 1) {
        return {};
    }
    auto from = top_view_controller();
    // With {A, B, C} this takes {B, C}. Only C, the old top, gets the disappearance calls, while B
    // just loses its parent.
    std::vector<std::shared_ptr<ViewController>> left(stack_.begin() + 1, stack_.end());
    stack_.resize(1);
    transition(from, top_view_controller(), animated, left);
    return left;
}

bool NavigationController::shows_back_button() const {
    auto top = top_view_controller();
    return stack_.size() > 1 && top && !top->navigation_item().left_bar_button_item &&
           !top->navigation_item().hides_back_button && !bar_.hidden();
}

// True means the tap was used up, also when the top screen declined to go.
bool NavigationController::tap_back() {
    PELK_UI_ASSERT_MAIN();
    if (!shows_back_button()) {
        return false;
    }
    if (auto top = top_view_controller(); top && !top->should_pop_on_back()) {
        return true;
    }
    pop_view_controller(true);
    return true;
}

}  // namespace pelk::ui
