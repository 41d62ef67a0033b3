// The terminal renderer's loop: one thread (the program's main thread) runs
// the main run loop, and a timer on it reads the keys and redraws the
// screen whenever what it shows changed or the terminal was resized.
#pragma once

#include <string>

#include "ios_layer/uikit/terminal/terminal_view.h"
#include "ios_layer/uikit/ui_driver.h"

namespace pelk::ui::term {

// The screen as the terminal acts on it: after each act the window is laid
// out; the main run loop does the rest as the program runs.
class TerminalScreen : public ScreenAccess {
protected:
    void after_action() override { layout(); }
};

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

private:
    void tick();
    void draw(bool force);

    TerminalScreen screen_;
    TerminalView view_;
    std::vector<Line> shown_;
    int rows_ = 0;
    int cols_ = 0;
};

}  // namespace pelk::ui::term
