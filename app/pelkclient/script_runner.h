// Acts a script out on the screen: one step per call of step(), so that
// the main queue runs between two steps as it does between two key presses
// of a person. A wait looks once per call until its text shows (or goes) or
// its bound passes. Every step is echoed ("> line N: ..."); the texts typed
// into a secure field never are. On a failing step the failure names the
// line and the reason, and the screen is printed below it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/pelkclient/script.h"
#include "ios_layer/foundation/clock.h"
#include "ios_layer/uikit/terminal/terminal_view.h"
#include "ios_layer/uikit/ui_driver.h"

namespace pelk::app {

class ScriptRunner {
public:
    // The size the screen is printed at by dump and on a failure: wide
    // enough for the screens' longest rows, tall enough for every row.
    static constexpr int kPrintWidth = 100;
    static constexpr int kPrintHeight = 200;

    enum class State { kRunning, kPassed, kFailed };

    struct Hooks {
        // The app goes to the background.
        std::function<void()> background;
        // Opens the last delivered notice; false when there is none.
        std::function<bool()> open_notice;
        // The app knows what a person sees before a first key (the main
        // screen's first status); until then, at most kReadyBound, the
        // first step waits as a person would. Empty: no wait.
        std::function<bool()> ready;
    };
    static constexpr std::chrono::seconds kReadyBound{10};
    using Printer = std::function<void(const std::string &text)>;

    ScriptRunner(Script script, ui::ScreenAccess &screen, Printer print, Hooks hooks);

    // Runs the next step, or looks once for the text of a wait, at now.
    State step(ios::Clock::TimePoint now);
    State state() const { return state_; }
    // The failing line and why ("line 4: expect \"x\": ..."), once failed.
    const std::string &failure() const { return failure_; }

    // A delivered notice: shown above the screen and part of what the
    // expectations and waits read.
    void post_notice(const std::string &text);

    // The screen as printed (lines, trailing blank lines dropped).
    std::string printedScreen();
    // What waits and expectations read: the screen's elements, its alert
    // and the notices delivered so far.
    std::string screenText();

private:
    std::string resolve(const ScriptText &text) const;
    // Runs the step at next_; false with why when it failed.
    bool run(const ScriptStep &step, ios::Clock::TimePoint now, std::string *why);
    void tap(const std::string &text);
    void fail(const ScriptStep &step, const std::string &why, bool show_typed);

    Script script_;
    ui::ScreenAccess &screen_;
    ui::term::TerminalView view_;
    Printer print_;
    Hooks hooks_;
    size_t next_ = 0;
    std::optional<ios::Clock::TimePoint> deadline_;
    // Until when the first step waits for hooks_.ready.
    std::optional<ios::Clock::TimePoint> ready_deadline_;
    State state_ = State::kRunning;
    std::string failure_;
    std::vector<std::string> notices_;
};

// True when the English table holds key.
bool textKeyExists(std::string_view key);

}  // namespace pelk::app
