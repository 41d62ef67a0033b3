// The toolkit's screens on a character terminal: what to draw (lines with a
// focus mark) and what each key does, on top of ScreenAccess. Nothing here
// touches the terminal itself (terminal_loop.h does), so a test can render
// a screen and press keys with the driver.
//
// Keys: arrows and Tab move the focus, Enter taps (a row, a button, a
// field, an alert's button), Space toggles a row's switch, typing goes to
// the field being edited (Backspace, Ctrl-U clears, Enter is Return), F2
// and F3 tap the left and right bar buttons, "i" taps a row's detail
// button, Esc ends editing or goes back (cancels in the mail composer),
// PgUp and PgDn scroll. The highlight always sits on the field being
// edited: a move while editing ends that edit and, when the next item holds
// a field, edits that one.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ios_layer/uikit/ui_driver.h"

namespace pelk::ui::term {

enum class Key {
    kNone,
    kUp,
    kDown,
    kTab,
    kBackTab,
    kEnter,
    kSpace,
    kBackspace,
    kClearLine,  // Ctrl-U
    kF2,
    kF3,
    kEscape,
    kPageUp,
    kPageDown,
    kText,  // text holds the UTF-8 of what was typed
};

struct KeyPress {
    Key key = Key::kNone;
    std::string text;
};

struct Line {
    std::string text;
    bool focused = false;
    bool heading = false;  // the title bar, section heads, alert frames
};

// Columns a UTF-8 text takes: East Asian wide characters 2, combining
// marks 0, everything else 1.
size_t display_width(std::string_view text);
// The longest prefix of text that fits in width columns.
std::string fit_width(std::string_view text, size_t width);
// text as lines of at most width columns, each line break kept: broken at
// spaces (dropped at the break), between CJK characters, and inside a word
// only when the word alone is longer than a line.
std::vector<std::string> wrap_text(std::string_view text, size_t width);

class TerminalView {
public:
    // The smallest terminal the screens fit in.
    static constexpr int kMinWidth = 60;
    static constexpr int kMinHeight = 20;
    static constexpr std::chrono::seconds kBannerTime{5};

    explicit TerminalView(ScreenAccess &screen) : screen_(screen) {}

    // The screen as height lines of at most width columns.
    std::vector<Line> render(int width, int height);

    // Acts on one key. A step the screen refuses becomes the status line.
    // True when something may have changed.
    bool handle(const KeyPress &key);

    // A notice shown above the screen for kBannerTime.
    void post_banner(std::string text);

    const std::string &status() const { return status_; }

private:
    struct Item {
        std::vector<std::string> lines;
        bool focusable = false;
        bool heading = false;
        ScreenElement element;
        // Mail composer items: 1 To, 2 Send, 3 Save, 4 Cancel.
        int mail = 0;
    };
    struct Focus {
        std::vector<Item> items;
        std::vector<size_t> focusable;  // indexes into items
        std::vector<std::string> alert_actions;
    };

    Focus collect();
    void act(const Focus &f, const KeyPress &key);
    void move(int delta, size_t count);
    // The status line after Send or Save: the file the mail went to, or why
    // it went nowhere.
    void say_where_mail_went(const MailComposeViewController &mail, MailComposeResult result);

    ScreenAccess &screen_;
    size_t focus_ = 0;
    // The screen the focus belongs to.
    std::weak_ptr<ViewController> shown_screen_;
    bool alert_active_ = false;
    size_t saved_focus_ = 0;
    int scroll_ = 0;
    int page_ = 10;
    std::string status_;
    std::string banner_;
    std::chrono::steady_clock::time_point banner_until_{};
    // Line editing of the mail's To, owned here (the composer has no field).
    bool editing_to_ = false;
    std::string to_buffer_;
};

}  // namespace pelk::ui::term
