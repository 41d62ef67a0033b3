#include "ios_layer/uikit/view_controller.h"

#include <algorithm>

#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/uikit/navigation_controller.h"
#include "ios_layer/uikit/screen.h"
#include "ios_layer/uikit/ui_thread.h"
#include "ios_layer/uikit/window.h"

namespace pelk::ui {
namespace {

// A name for log lines: the screen's title, or "untitled".
std::string name_of(const std::shared_ptr<ViewController> &vc) {
    if (!vc) {
        return "none";
    }
    std::shared_ptr<ViewController> shown = vc->visible_content();
    const std::string &title = shown ? shown->title() : vc->title();
    return title.empty() ? std::string("untitled") : "\"" + title + "\"";
}

}  // namespace

std::shared_ptr<BarButtonItem> BarButtonItem::with_custom_view(std::shared_ptr<View> view) {
    auto item = std::make_shared<BarButtonItem>();
    item->custom_view_ = std::move(view);
    return item;
}

std::shared_ptr<BarButtonItem> BarButtonItem::with_title(std::string title,
                                                         std::function<void()> action) {
    auto item = std::make_shared<BarButtonItem>();
    item->title_ = std::move(title);
    item->action_ = std::move(action);
    return item;
}

std::string BarButtonItem::display_text() const {
    if (auto *button = dynamic_cast<const Button *>(custom_view_.get())) {
        std::string t = button->current_title();
        if (!t.empty()) {
            return t;
        }
        if (!button->accessibility_label().empty()) {
            return button->accessibility_label();
        }
        auto picture = button->current_image();
        return picture ? picture->name() : std::string();
    }
    if (auto *label = dynamic_cast<const Label *>(custom_view_.get())) {
        return label->text();
    }
    return title_;
}

std::string BarButtonItem::glyph() const {
    auto *button = dynamic_cast<const Button *>(custom_view_.get());
    if (!button || !button->current_title().empty()) {
        return {};
    }
    auto picture = button->current_image();
    return picture ? picture->text_glyph() : std::string();
}

bool BarButtonItem::tap() {
    PELK_UI_ASSERT_MAIN();
    if (custom_view_) {
        return custom_view_->handle_tap();
    }
    if (!enabled_) {
        return true;
    }
    if (action_) {
        auto action = action_;
        action();
    }
    return true;
}

ViewController::ViewController() = default;

ViewController::~ViewController() = default;

std::shared_ptr<View> ViewController::view() {
    PELK_UI_ASSERT_MAIN();
    if (!view_) {
        load_view();
        if (!view_) {
            view_ = std::make_shared<View>(Screen::main_screen().bounds());
        }
        view_did_load();
    }
    return view_;
}

void ViewController::load_view() {
    view_ = std::make_shared<View>(Screen::main_screen().bounds());
}

std::shared_ptr<NavigationController> ViewController::navigation_controller() const {
    for (auto p = parent(); p; p = p->parent()) {
        if (auto nav = std::dynamic_pointer_cast<NavigationController>(p)) {
            return nav;
        }
    }
    return nullptr;
}

std::shared_ptr<ViewController> ViewController::root_container() {
    std::shared_ptr<ViewController> top = shared_from_this();
    for (auto p = top->parent(); p; p = p->parent()) {
        top = p;
    }
    return top;
}

std::shared_ptr<ViewController> ViewController::visible_content() {
    return shared_from_this();
}

std::shared_ptr<ViewController> ViewController::presented_view_controller() const {
    auto self = const_cast<ViewController *>(this)->shared_from_this();
    return self->root_container()->presented_;
}

std::shared_ptr<ViewController> ViewController::presenting_view_controller() const {
    auto self = const_cast<ViewController *>(this)->shared_from_this();
    return self->root_container()->presenting_.lock();
}

void ViewController::begin_appearance(bool appearing, bool animated) {
    if (appearing) {
        if (appearance_ == Appearance::kAppearing || appearance_ == Appearance::kAppeared) {
            return;
        }
        appearance_ = Appearance::kAppearing;
        view();
        view_will_appear(animated);
    } else {
        if (appearance_ == Appearance::kDisappearing || appearance_ == Appearance::kDisappeared) {
            return;
        }
        appearance_ = Appearance::kDisappearing;
        view_will_disappear(animated);
    }
    for (const auto &child : appearing_children()) {
        child->begin_appearance(appearing, animated);
    }
}

void ViewController::end_appearance(bool appearing, bool animated) {
    if (appearing) {
        if (appearance_ != Appearance::kAppearing) {
            return;
        }
        appearance_ = Appearance::kAppeared;
        view_did_appear(animated);
    } else {
        if (appearance_ != Appearance::kDisappearing) {
            return;
        }
        appearance_ = Appearance::kDisappeared;
        view_did_disappear(animated);
    }
    for (const auto &child : appearing_children()) {
        child->end_appearance(appearing, animated);
    }
}

bool ViewController::present(std::shared_ptr<ViewController> controller, bool animated,
                             std::function<void()> completion) {
    PELK_UI_ASSERT_MAIN();
    if (!controller) {
        return false;
    }
    std::shared_ptr<ViewController> context = root_container();
    if (context->presented_) {
        ios::foundation_log(ios::LogLevel::kWarning,
                            "uikit: not presenting %s: %s already presents %s",
                            name_of(controller).c_str(), name_of(context).c_str(),
                            name_of(context->presented_).c_str());
        return false;
    }
    Window *window = context->is_view_loaded() ? context->view()->window() : nullptr;
    if (window == nullptr) {
        ios::foundation_log(ios::LogLevel::kWarning,
                            "uikit: not presenting %s: %s is not on screen",
                            name_of(controller).c_str(), name_of(context).c_str());
        return false;
    }
    if (controller->parent() || controller->presenting_.lock() || controller.get() == this) {
        ios::foundation_log(ios::LogLevel::kWarning,
                            "uikit: not presenting %s: it is on screen already",
                            name_of(controller).c_str());
        return false;
    }
    auto keep = shared_from_this();
    const bool full = controller->modal_style_ == ModalPresentationStyle::kFullScreen;
    context->presented_ = controller;
    controller->presenting_ = context;
    if (full) {
        context->begin_appearance(false, animated);
    }
    std::shared_ptr<View> v = controller->view();
    controller->begin_appearance(true, animated);
    if (full || v->frame().is_empty()) {
        v->set_frame(window->bounds());
    }
    window->add_subview(v);
    if (full) {
        context->view()->remove_from_superview();
    }
    window->layout_if_needed();
    controller->end_appearance(true, animated);
    if (full) {
        context->end_appearance(false, animated);
    }
    if (completion) {
        completion();
    }
    return true;
}

void ViewController::dismiss(bool animated, std::function<void()> completion) {
    PELK_UI_ASSERT_MAIN();
    std::shared_ptr<ViewController> context = root_container();
    if (context->presented_) {
        context->dismiss_presented(animated, std::move(completion));
        return;
    }
    if (auto presenter = context->presenting_.lock()) {
        presenter->dismiss_presented(animated, std::move(completion));
        return;
    }
    ios::foundation_log(ios::LogLevel::kNotice, "uikit: %s has nothing to dismiss",
                        name_of(context).c_str());
}

void ViewController::dismiss_presented(bool animated, std::function<void()> completion) {
    auto keep = shared_from_this();
    std::vector<std::shared_ptr<ViewController>> chain;
    for (auto p = presented_; p; p = p->presented_) {
        chain.push_back(p);
    }
    if (chain.empty()) {
        return;
    }
    // From the top down, every screen is seen until the first that covers
    // the whole window.
    std::vector<std::shared_ptr<ViewController>> seen;
    bool uncovers = false;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        seen.push_back(*it);
        if ((*it)->modal_style_ == ModalPresentationStyle::kFullScreen) {
            break;
        }
    }
    for (const auto &c : chain) {
        uncovers = uncovers || c->modal_style_ == ModalPresentationStyle::kFullScreen;
    }
    for (const auto &c : seen) {
        c->begin_appearance(false, animated);
    }
    if (uncovers) {
        begin_appearance(true, animated);
    }
    // The lowest screen of the chain still in the window marks where this
    // screen goes back: a screen covered by a full-screen one above it has
    // already left the window.
    Window *window = nullptr;
    size_t index = 0;
    for (const auto &c : chain) {
        if (c->view_ && (window = c->view_->window()) != nullptr) {
            const auto &subs = window->subviews();
            index =
                static_cast<size_t>(std::find(subs.begin(), subs.end(), c->view_) - subs.begin());
            break;
        }
    }
    for (const auto &c : chain) {
        if (c->view_) {
            c->view_->remove_from_superview();
        }
    }
    if (window != nullptr && view()->window() == nullptr) {
        view()->set_frame(window->bounds());
        window->insert_subview(view(), index);
    }
    std::shared_ptr<ViewController> below = keep;
    for (const auto &c : chain) {
        below->presented_.reset();
        c->presenting_.reset();
        below = c;
    }
    if (window != nullptr) {
        window->layout_if_needed();
    }
    for (const auto &c : seen) {
        c->end_appearance(false, animated);
    }
    if (uncovers) {
        end_appearance(true, animated);
    }
    if (completion) {
        completion();
    }
}

void ViewController::perform_after(std::chrono::duration<double> delay, std::function<void()> fn) {
    if (!fn) {
        return;
    }
    auto keep = shared_from_this();
    ios::dispatch_after(std::chrono::duration_cast<ios::Clock::Duration>(delay), ios::main_queue(),
                        [keep, fn = std::move(fn)] { fn(); });
}

AlertController::AlertController(std::optional<std::string> title,
                                 std::optional<std::string> message, AlertStyle style)
    : title_(std::move(title)), message_(std::move(message)), style_(style) {
    set_modal_presentation_style(ModalPresentationStyle::kOverFullScreen);
}

bool AlertController::press(size_t index) {
    PELK_UI_ASSERT_MAIN();
    if (index >= actions_.size() || !presenting_view_controller()) {
        return false;
    }
    auto keep = shared_from_this();
    std::function<void()> handler = actions_[index].handler;
    dismiss(true, [handler] {
        if (handler) {
            handler();
        }
    });
    return true;
}

}  // namespace pelk::ui
