// The terminal renderer's loop: one thread (the program's main thread) runs
// the main run loop, and a timer on it reads the keys and redraws the
// screen whenever what it shows changed or the terminal was resized. The
// terminal is asked to mark pastes (paste_marks.h), so that a paste reaches
// the view as one text.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ios_layer/uikit/terminal/paste_marks.h"
#include "ios_layer/uikit/terminal/terminal_view.h"
#include "ios_layer/uikit/terminal/utf8_keys.h"
#include "ios_layer/uikit/ui_driver.h"

namespace pelk::ui::term {

// The screen as the terminal acts on it: after each act the window is laid
// out; the main run loop does the rest as the program runs.
class TerminalScreen : public ScreenAccess {
protected:
    void after_action() override { layout(); }
};

// The locale the terminal is drawn in, for LC_ALL: the environment's when
// it can be set and uses UTF-8; else kFallbackLocale (in full when the
// environment's cannot be set, for the character set only when it is not
// UTF-8). True when the locale in force then uses UTF-8.
inline constexpr const char *kFallbackLocale = "C.UTF-8";
bool use_utf8_locale();
bool locale_is_utf8();

// The characters read in one pass (each a whole UTF-8 character), with
// every run of printable ones joined into one text: a paste arrives faster
// than the loop reads and goes into a field as one edit. Control
// characters stay alone, in their place.
std::vector<std::string> join_text_runs(const std::vector<std::string> &chars);

class TerminalLoop {
public:
    // How often keys are read and the screen compared.
    static constexpr int kTickMs = 30;

    TerminalLoop();
    TerminalView &view() { return view_; }

    // Takes the terminal (UTF-8 from the locale), runs the main run loop on
    // this thread until F10 or stop(), and gives the terminal back. 0, or 2
    // when standard input or output is no terminal.
    int run();
    // Ends run() from any task of the main queue.
    void stop();

    // Ctrl-Z: before_suspend runs, the terminal is given back and the
    // program stops (SIGTSTP); when it goes on, the screen is drawn again.
    // Raw mode turns the key into a character, so nothing stops without it.
    void on_suspend(std::function<void()> before_suspend) {
        before_suspend_ = std::move(before_suspend);
    }
    // The other control keys the view does not use (Ctrl-A to Ctrl-Y but
    // Tab, Enter, Backspace, Ctrl-L and Ctrl-U), by their letter ('a'...);
    // true when something may have changed. Ctrl-L repaints the terminal.
    void on_control_key(std::function<bool(char letter)> handler) {
        control_key_ = std::move(handler);
    }

private:
    void tick();
    // One character read (its UTF-8), or a run of printable ones: Ctrl-Z,
    // Ctrl-L, a control key of the program's, or a key or text for the
    // view. True when something may have changed.
    bool handle_text(const std::string &text);
    void draw(bool force);
    void suspend();

    TerminalScreen screen_;
    TerminalView view_;
    Utf8Keys keys_;
    PasteMarks paste_;
    std::vector<Line> shown_;
    int rows_ = 0;
    int cols_ = 0;
    std::function<void()> before_suspend_;
    std::function<bool(char)> control_key_;
};

}  // namespace pelk::ui::term
