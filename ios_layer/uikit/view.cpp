/*
 * Implements the view tree, its layout, taps and drawing, the single first responder, and the
 * simple leaf views. Ownership runs down through shared_ptr while upward walks lock weak links, so
 * a view must itself be held by shared_ptr before it is linked. Tree changes and the responder are
 * tied together: removing or hiding a view also ends editing inside its subtree. Leaf views plug
 * in by overriding sizing, drawing and description.
 */
#include "ios_layer/uikit/view.h"

#include <algorithm>

#include "ios_layer/uikit/ui_thread.h"
#include "ios_layer/uikit/window.h"

namespace pelk::ui {
namespace {

// The one first responder of the process; views live on the main executor.
std::weak_ptr<View> &responder_slot() {
    static std::weak_ptr<View> slot;
    return slot;
}

std::string quoted(const std::string &text) {
    return "\"" + text + "\"";
}

}  // namespace

// The slot does not keep the view alive; a destroyed responder simply reads as none.
std::shared_ptr<View> first_responder() {
    return responder_slot().lock();
}

View::View() : View(Rect{}) {}

View::View(Rect frame) : frame_(frame) {}

View::~View() = default;

void View::set_frame(Rect frame) {
    PELK_UI_ASSERT_MAIN();
    frame_ = frame;
}

void View::set_center(Point c) {
    Rect f = frame_;
    // A 40 by 20 view centred on (100, 50) gets the origin (80, 40).
    f.origin = Point{c.x - f.width() / 2, c.y - f.height() / 2};
    set_frame(f);
}

void View::set_hidden(bool hidden) {
    PELK_UI_ASSERT_MAIN();
    hidden_ = hidden;
    // Showing the view again does not give the responder back.
    if (hidden) {
        detach_responder_inside();
    }
}

void View::add_subview(std::shared_ptr<View> view) {
    insert_subview(std::move(view), subviews_.size());
}

void View::insert_subview(std::shared_ptr<View> view, size_t index) {
    PELK_UI_ASSERT_MAIN();
    // Refusing the view itself and its ancestors keeps the tree free of cycles, which would make
    // upward walks endless and let views own each other.
    if (!view || view.get() == this || is_descendant_of(*view)) {
        return;
    }
    if (auto old = view->superview()) {
        auto &list = old->subviews_;
        list.erase(std::remove(list.begin(), list.end(), view), list.end());
    }
    Window *target = window();
    // superview_ still names the old parent here, so window() reports the window being left.
    // Relinking first would hide the change.
    if (view->window() != target) {
        view->will_move_to_window(target);
    }
    view->superview_ = weak_from_this();
    // Clamped after the removal above, because that may have shortened this very list. Re-adding
    // one of three subviews arrives with index 3, finds two left and goes in at 2, on top.
    index = std::min(index, subviews_.size());
    subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), std::move(view));
}

void View::remove_from_superview() {
    PELK_UI_ASSERT_MAIN();
    auto parent = superview();
    if (!parent) {
        return;
    }
    // A responder that leaves the window stops editing, as the keyboard goes.
    detach_responder_inside();
    // This must come before superview_ is reset, since the window is found by walking up.
    if (window() != nullptr) {
        will_move_to_window(nullptr);
    }
    // The parent's list may hold the last reference; without this one the erase could destroy the
    // view while the method is still running.
    auto keep = shared_from_this();
    auto &list = parent->subviews_;
    list.erase(std::remove(list.begin(), list.end(), keep), list.end());
    superview_.reset();
}

void View::detach_responder_inside() {
    auto responder = first_responder();
    if (responder && (responder.get() == this || responder->is_descendant_of(*this))) {
        responder->resign_first_responder();
        // Still being the responder means it refused. It is then cleared regardless and told so;
        // one that agreed has already had its callback.
        if (first_responder() == responder) {
            responder_slot().reset();
            responder->did_resign_first_responder();
        }
    }
}

std::shared_ptr<View> View::view_with_tag(long tag) {
    if (tag_ == tag) {
        return shared_from_this();
    }
    for (const auto &sub : subviews_) {
        if (auto hit = sub->view_with_tag(tag)) {
            return hit;
        }
    }
    return nullptr;
}

// The walk starts at the superview, so a view is not its own descendant.
bool View::is_descendant_of(const View &ancestor) const {
    for (auto p = superview(); p; p = p->superview()) {
        if (p.get() == &ancestor) {
            return true;
        }
    }
    return false;
}

Window *View::window() const {
    const View *v = this;
    for (auto p = superview(); p; p = p->superview()) {
        v = p.get();
    }
    // The topmost view counts only if it is a Window; a detached tree yields nullptr, and a window
    // yields itself.
    return dynamic_cast<Window *>(const_cast<View *>(v));
}

Rect View::frame_in_root() const {
    Rect r = frame_;
    for (auto p = superview(); p; p = p->superview()) {
        r.origin.x += p->frame_.x();
        r.origin.y += p->frame_.y();
        // Scrolled content shifts against its container: y 20 inside a scroll view at y 100 with
        // offset 50 gives 20 + 100 - 50 = 70.
        if (auto *scroll = dynamic_cast<const ScrollView *>(p.get())) {
            r.origin.x -= scroll->content_offset().x;
            r.origin.y -= scroll->content_offset().y;
        }
    }
    return r;
}

void View::layout_if_needed() {
    PELK_UI_ASSERT_MAIN();
    layout_subviews();
    // Layout may add or remove subviews: walk a copy.
    const auto subs = subviews_;
    for (const auto &sub : subs) {
        sub->layout_if_needed();
    }
}

Size View::size_that_fits(Size size) const {
    (void)size;
    return frame_.size;
}

void View::size_to_fit() {
    Rect f = frame_;
    // Asks with unlimited room. The base size_that_fits returns the current size, so a view that
    // does not override it stays unchanged.
    f.size = size_that_fits(Size{kGreatestFiniteMagnitude, kGreatestFiniteMagnitude});
    set_frame(f);
}

bool View::become_first_responder() {
    PELK_UI_ASSERT_MAIN();
    if (is_first_responder()) {
        return true;
    }
    if (!can_become_first_responder() || window() == nullptr) {
        return false;
    }
    if (auto current = first_responder()) {
        // The current responder may refuse, and then it keeps the role and this view gets nothing.
        if (!current->resign_first_responder()) {
            return false;
        }
    }
    // Set before the callback, so is_first_responder is already true inside it. Resigning likewise
    // clears the slot before its callback.
    responder_slot() = weak_from_this();
    did_become_first_responder();
    return true;
}

bool View::resign_first_responder() {
    PELK_UI_ASSERT_MAIN();
    if (!is_first_responder()) {
        return true;
    }
    if (!should_resign_first_responder()) {
        return false;
    }
    responder_slot().reset();
    did_resign_first_responder();
    return true;
}

bool View::is_first_responder() const {
    return first_responder().get() == this;
}

bool View::end_editing(bool force) {
    PELK_UI_ASSERT_MAIN();
    auto responder = first_responder();
    // A responder elsewhere in the tree is left alone, and the answer is still true because none
    // is inside.
    if (!responder || (responder.get() != this && !responder->is_descendant_of(*this))) {
        return true;
    }
    if (responder->resign_first_responder()) {
        return true;
    }
    if (!force) {
        return false;
    }
    // Forcing overrides the refusal but still delivers the callback, so the view can finish its
    // editing.
    responder_slot().reset();
    responder->did_resign_first_responder();
    return true;
}

bool View::is_reachable() const {
    for (const View *v = this; v != nullptr;) {
        // Alpha is tested level by level, not multiplied: two nested views at 0.1 both pass.
        if (v->hidden_ || !v->interaction_ || v->alpha_ <= 0.01) {
            return false;
        }
        auto p = v->superview();
        v = p.get();
    }
    return true;
}

bool View::handle_tap() {
    PELK_UI_ASSERT_MAIN();
    if (!tap_handler_ || !is_reachable()) {
        return false;
    }
    // The handler may replace itself.
    auto handler = tap_handler_;
    handler();
    return true;
}

void View::draw_hierarchy(GraphicsContext &context, Point origin) const {
    if (hidden_ || alpha_ <= 0.01) {
        return;
    }
    // origin is the superview's corner in the context; the corner computed here becomes the origin
    // for the subviews.
    const Rect here(Point{origin.x + frame_.x(), origin.y + frame_.y()}, frame_.size);
    if (background_) {
        Color c = *background_;
        // A half-transparent colour on a view with alpha 0.5 is filled at 0.25.
        c.alpha *= alpha_;
        context.fill_rect(here, c);
    }
    for (const auto &sub : subviews_) {
        sub->draw_hierarchy(context, here.origin);
    }
}

Label::Label() {
    // With interaction off, is_reachable is false, so a tap handler set on a label fires only
    // after interaction is enabled.
    set_user_interaction_enabled(false);
}

Label::Label(Rect frame) : View(frame) {
    set_user_interaction_enabled(false);
}

Size Label::size_that_fits(Size size) const {
    // A single-line label ignores the offered width, so its text is measured unwrapped.
    const double width = lines_ == 1 ? kGreatestFiniteMagnitude : size.width;
    return text_measurer()->measure(text_, font_, Size{width, kGreatestFiniteMagnitude});
}

std::string Label::describe_self() const {
    return text_.empty() ? std::string() : quoted(text_);
}

ImageView::ImageView() {
    set_user_interaction_enabled(false);
}

ImageView::ImageView(std::shared_ptr<const Image> image) : image_(std::move(image)) {
    set_user_interaction_enabled(false);
    // Only construction takes the frame from the image; set_image later leaves the frame as it is.
    if (image_) {
        set_frame(Rect(Point{}, image_->size()));
    }
}

Size ImageView::size_that_fits(Size size) const {
    (void)size;
    return image_ ? image_->size() : Size{};
}

void ImageView::draw_hierarchy(GraphicsContext &context, Point origin) const {
    View::draw_hierarchy(context, origin);
    if (image_ && !hidden()) {
        const Rect f = frame();
        context.draw_image(*image_, Rect(Point{origin.x + f.x(), origin.y + f.y()}, f.size));
    }
}

std::string ImageView::describe_self() const {
    if (!image_) {
        return {};
    }
    return "<" + (image_->name().empty() ? std::string("image") : image_->name()) + ">";
}

std::string TextView::describe_self() const {
    return text_.empty() ? std::string() : quoted(text_);
}

void WebView::load_html_string(std::string html, std::string base_url) {
    PELK_UI_ASSERT_MAIN();
    html_ = std::move(html);
    base_url_ = std::move(base_url);
    // Counts every load, so loading the same page again can still be noticed.
    ++loads_;
}

std::string WebView::describe_self() const {
    // An empty page is still described, with 0 bytes, whereas empty labels and text views return
    // nothing.
    return "<web page, " + std::to_string(html_.size()) + " bytes>";
}

}  // namespace pelk::ui
