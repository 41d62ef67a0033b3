// The window at the root of the view tree, and the application that keeps
// the key window, the first responder and the icon badge.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ios_layer/uikit/view.h"
#include "ios_layer/uikit/view_controller.h"

namespace pelk::ui {

class Window : public View {
public:
    // A window of the main screen's size.
    Window();
    explicit Window(Rect frame);

    // The root screen; its view fills the window. Replacing it takes the old
    // screen and everything it presents off the window.
    void set_root_view_controller(std::shared_ptr<ViewController> controller);
    const std::shared_ptr<ViewController> &root_view_controller() const { return root_; }

    // Makes this the application's key window and puts the root screen up.
    void make_key_and_visible();
    bool is_key_window() const;

    // The controllers on screen from the root up: the root, then each
    // presented one.
    std::vector<std::shared_ptr<ViewController>> presentation_chain() const;
    // The topmost presented controller (the root when none is presented).
    std::shared_ptr<ViewController> top_controller() const;

private:
    std::shared_ptr<ViewController> root_;
    bool visible_ = false;
};

class Application {
public:
    static Application &shared();

    std::shared_ptr<Window> key_window() const { return key_window_.lock(); }
    void set_key_window(const std::shared_ptr<Window> &window) { key_window_ = window; }
    // Asks the first responder to resign (the keyboard goes); true when none
    // is left.
    bool resign_first_responder();
    long icon_badge_number() const { return badge_; }
    void set_icon_badge_number(long n) { badge_ = n; }

    // A short word for the person that no view shows, as the platform's
    // accessibility announcement: why a tap did nothing. The terminal puts
    // it on its status line; a later one replaces one not yet taken. Main
    // thread only.
    void announce(std::string text) {
        announcement_ = std::move(text);
        withdrawn_.reset();
    }
    // The announcement not yet shown, taken once.
    std::optional<std::string> take_announcement() {
        std::optional<std::string> taken = std::move(announcement_);
        announcement_.reset();
        return taken;
    }
    // An announcement that no longer holds (the wait it asked for is
    // over): one not yet taken goes, and the terminal clears its status
    // line when that still shows exactly this text. Main thread only.
    void withdraw_announcement(std::string text) {
        if (announcement_ == text) {
            announcement_.reset();
        }
        withdrawn_ = std::move(text);
    }
    // The withdrawn text not yet looked at, taken once.
    std::optional<std::string> take_withdrawal() {
        std::optional<std::string> taken = std::move(withdrawn_);
        withdrawn_.reset();
        return taken;
    }

private:
    std::weak_ptr<Window> key_window_;
    long badge_ = 0;
    std::optional<std::string> announcement_;
    std::optional<std::string> withdrawn_;
};

}  // namespace pelk::ui
