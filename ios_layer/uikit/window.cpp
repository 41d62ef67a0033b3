#include "ios_layer/uikit/window.h"

#include "ios_layer/uikit/screen.h"
#include "ios_layer/uikit/ui_thread.h"

namespace pelk::ui {

Window::Window() : Window(Screen::main_screen().bounds()) {}

Window::Window(Rect frame) : View(frame) {}

void Window::set_root_view_controller(std::shared_ptr<ViewController> controller) {
    PELK_UI_ASSERT_MAIN();
    auto keep = std::static_pointer_cast<Window>(shared_from_this());
    if (root_) {
        if (root_->presented_view_controller()) {
            root_->dismiss(false);
        }
        if (visible_) {
            root_->begin_appearance(false, false);
        }
        if (root_->is_view_loaded()) {
            root_->view()->remove_from_superview();
        }
        if (visible_) {
            root_->end_appearance(false, false);
        }
    }
    root_ = std::move(controller);
    if (!root_) {
        return;
    }
    if (visible_) {
        root_->begin_appearance(true, false);
    }
    std::shared_ptr<View> v = root_->view();
    v->set_frame(bounds());
    insert_subview(v, 0);
    layout_if_needed();
    if (visible_) {
        root_->end_appearance(true, false);
    }
}

void Window::make_key_and_visible() {
    PELK_UI_ASSERT_MAIN();
    auto self = std::static_pointer_cast<Window>(shared_from_this());
    Application::shared().set_key_window(self);
    if (visible_) {
        return;
    }
    visible_ = true;
    if (root_) {
        root_->begin_appearance(true, false);
        layout_if_needed();
        root_->end_appearance(true, false);
    }
}

bool Window::is_key_window() const {
    return Application::shared().key_window().get() == this;
}

std::vector<std::shared_ptr<ViewController>> Window::presentation_chain() const {
    std::vector<std::shared_ptr<ViewController>> chain;
    for (auto c = root_; c; c = c->presented_view_controller()) {
        chain.push_back(c);
    }
    return chain;
}

std::shared_ptr<ViewController> Window::top_controller() const {
    auto chain = presentation_chain();
    return chain.empty() ? nullptr : chain.back();
}

Application &Application::shared() {
    static Application app;
    return app;
}

bool Application::resign_first_responder() {
    PELK_UI_ASSERT_MAIN();
    auto responder = first_responder();
    return !responder || responder->resign_first_responder();
}

}  // namespace pelk::ui
