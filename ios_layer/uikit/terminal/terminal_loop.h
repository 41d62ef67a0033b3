// The terminal renderer's loop: one thread (the program's main thread) runs
// the main run loop, which waits on the terminal's input and on its own
// timers. The keys are read when they come (key_splitter.h splits them as
// they were typed), and the screen is redrawn, when what it shows changed,
// each time the loop has run what was due and is about to wait again; a
// resize wakes it through a signal pipe. Nothing wakes it at rest. The
// terminal is asked to mark pastes (paste_marks.h), so that a paste reaches
// the view as one text.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ios_layer/foundation/run_loop.h"
#include "ios_layer/uikit/terminal/key_splitter.h"
#include "ios_layer/uikit/terminal/terminal_view.h"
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

// SIGWINCH written to a pipe that the run loop watches, for as long as
// this lives (the handler before it comes back after).
class ResizeSignal {
public:
    ResizeSignal();
    ~ResizeSignal();
    ResizeSignal(const ResizeSignal &) = delete;
    ResizeSignal &operator=(const ResizeSignal &) = delete;
    int read_fd() const { return fds_[0]; }
    // Empties the pipe; true when a signal had come.
    static bool drain(int fd);

private:
    int fds_[2] = {-1, -1};
    struct sigaction old_ {};
    bool installed_ = false;
};

class TerminalLoop {
public:
    // What one read of the terminal takes at most; more waits for the next.
    static constexpr size_t kReadSize = 4096;

    TerminalLoop();
    ~TerminalLoop();
    TerminalView &view() { return view_; }

    // Takes the terminal (UTF-8 from the locale), runs the main run loop on
    // this thread until F10 or stop(), and gives the terminal back. 0, or 2
    // when standard input or output is no terminal (or the loop cannot
    // watch the input).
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
    // The terminal has input: one read, split into keys and acted on.
    void read_input();
    // Acts on what was typed; true when something may have changed.
    bool take(std::vector<TypedInput> inputs);
    // An open Esc or paste waits for its deadline on a one-shot timer.
    void arm_expiry();
    // The terminal changed size: ncurses takes the new size, all is drawn.
    void resized();
    // Before the loop waits: the screen drawn when it changed, and a wake-up
    // when a banner is due to go.
    void before_waiting();
    // One character read (its UTF-8), or a run of printable ones: Ctrl-Z,
    // Ctrl-L, a control key of the program's, or a key or text for the
    // view. True when something may have changed.
    bool handle_text(const std::string &text);
    void draw(bool force);
    void suspend();

    TerminalScreen screen_;
    TerminalView view_;
    KeySplitter keys_;
    bool quit_ = false;
    int resize_fd_ = -1;
    std::shared_ptr<ios::Timer> expiry_;
    std::shared_ptr<ios::Timer> banner_timer_;
    std::vector<Line> shown_;
    int rows_ = 0;
    int cols_ = 0;
    std::function<void()> before_suspend_;
    std::function<bool(char)> control_key_;
};

}  // namespace pelk::ui::term
