// The toolkit's screens on a character terminal: what to draw (lines with a
// focus mark) and what each key does, on top of ScreenAccess. Nothing here
// touches the terminal itself (terminal_loop.h does), so a test can render
// a screen and press keys with the driver.
//
// Keys: arrows and Tab move the focus, Enter taps (a row, a button, a
// field, an alert's button), Space toggles a row's switch, typing goes to
// the field being edited (Backspace, Ctrl-U clears), F2 and F3 tap the left
// and right bar buttons, "i" taps a row's detail button, PgUp and PgDn
// scroll. Typing or pasting on a field that is not being edited begins its
// edit with that text, as Enter and then the text would; Space and "i" do
// so only where the row has no switch or detail button for them. Every
// screen, the mail composer's lines included, gives the keys one meaning:
// Esc ends the edit and keeps its text, else goes back, else cancels (a
// form's left bar button, the mail composer, which asks before it drops
// what the person typed); Enter in a field is Return, then moves the edit
// to the next field, and in the last field taps the right bar button (the
// form's Login, Save or Submit). The highlight always sits on the field
// being edited: a move while editing ends that edit and, when the next item
// holds a field, edits that one. While the terminal is too small to show
// the screen, keys are ignored.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
    kF10,  // the loop's own: ends the program
    kEscape,
    kPageUp,
    kPageDown,
    kText,   // text holds the UTF-8 of what was typed (quickly: several characters)
    kPaste,  // text holds what the terminal marked as pasted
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

// The renderer's own words (the back button, the help line, a switch's
// state, the mail composer's labels...), each by the key under which an
// application's string table may hold it in another language, with the
// English text used when it does not.
struct ChromeText {
    std::string_view key;
    std::string_view english;
};

class TerminalView {
public:
    // A key's text in the language the person chose; nothing keeps the
    // English one. Asked at every drawing, so a change of language shows at
    // once.
    using TextLookup = std::function<std::optional<std::string>(std::string_view key)>;
    // Every key the renderer asks for.
    static const std::vector<ChromeText> &chrome_texts();

    // The smallest terminal the screens fit in.
    static constexpr int kMinWidth = 60;
    static constexpr int kMinHeight = 20;
    static constexpr std::chrono::seconds kBannerTime{5};

    explicit TerminalView(ScreenAccess &screen) : screen_(screen) {}

    // The screen as height lines of at most width columns.
    std::vector<Line> render(int width, int height);

    // Acts on one key. A key with nothing to act on does nothing (the
    // driver's reason goes to the log). Text of several characters (a
    // paste) goes into a field as one edit. True when something may have
    // changed.
    bool handle(const KeyPress &key);

    // A notice shown above the screen for kBannerTime.
    void post_banner(std::string text);
    // When the banner showing now goes; nothing when none shows.
    std::optional<std::chrono::steady_clock::time_point> banner_ends() const;

    void set_text_lookup(TextLookup lookup) { lookup_ = std::move(lookup); }

    const std::string &status() const { return status_; }

private:
    enum class MailItem { kNone, kTo, kBody, kSend, kSave, kCancel };
    struct Item {
        std::vector<std::string> lines;
        bool focusable = false;
        bool heading = false;
        ScreenElement element;
        MailItem mail = MailItem::kNone;
        // Which line of the mail's body (kBody).
        size_t body_line = 0;
    };
    struct Focus {
        std::vector<Item> items;
        std::vector<size_t> focusable;  // indexes into items
        std::vector<std::string> alert_actions;
    };

    Focus collect();
    void act(const Focus &f, const KeyPress &key);
    // The text of a chrome key (chrome_texts()) in the chosen language.
    std::string text(std::string_view key) const;
    std::string title_bar(size_t width);
    // Line editing of the mail's recipients or of one line of its body: a
    // key of that edit; false when the key ends it and goes on to act.
    bool edit_mail(const KeyPress &key);
    void begin_mail_edit(const Item &item);
    // Writes the edited line back into the composer and ends the edit.
    void commit_mail_edit();
    // Typed text goes into a field or the mail's lines now (no alert shows).
    bool takes_text(const Focus &f);
    // Text typed or pasted on an item whose field is not being edited: the
    // edit begins (as Enter begins it) and the text goes in. False when the
    // item shows no field that takes typing.
    bool begin_edit_with(const Item &item, const std::string &typed);
    // Text typed into the field being edited: one character as a key, more
    // (a paste) as one edit; the status line says when the field did not
    // take all of a paste.
    void type_text(const std::string &typed);
    // Enter in the field being edited, on the item showing it.
    void return_in_field(const Focus &f, const std::shared_ptr<TextField> &editing);
    void move(int delta, size_t count);
    // A key the focused item does not take: the status line gets the
    // item's accessibility hint (of its row or its field), when it has one.
    void say_why_not_taken(const Item &item);
    // PgDn (direction 1) or PgUp (-1): the view a page on, the focus with it.
    void turn_page(int direction, const Focus &f);
    // Esc or Cancel in the mail composer: one the person edited asks first.
    void cancel_mail();
    // The status line after Send or Save: the file the mail went to, why it
    // went nowhere, or what to put right in a mail that stays open.
    void say_where_mail_went(const MailComposeViewController &mail, MailComposeResult result);

    ScreenAccess &screen_;
    size_t focus_ = 0;
    // The screen the focus belongs to.
    std::weak_ptr<ViewController> shown_screen_;
    // Where the focus stood on each screen left for another one: back on
    // it, the focus is on the item that led away (the row that opened the
    // screen gone back from), not on its first item.
    std::vector<std::pair<std::weak_ptr<ViewController>, size_t>> left_focus_;
    bool alert_active_ = false;
    size_t saved_focus_ = 0;
    int scroll_ = 0;
    int page_ = 10;
    // Of the last drawing: the body's first line of each focusable item,
    // the body's length and the lines it had.
    std::vector<int> focus_lines_;
    int body_lines_ = 0;
    int body_height_ = 1;
    // PgUp/PgDn scrolled where no focusable item shows: the drawing leaves
    // the view there until the focus moves.
    bool free_scroll_ = false;
    std::string status_;
    std::string banner_;
    std::chrono::steady_clock::time_point banner_until_{};
    // Line editing of the mail, owned here (the composer has no fields).
    MailItem mail_edit_ = MailItem::kNone;
    size_t mail_edit_line_ = 0;
    std::string mail_buffer_;
    // Nothing typed yet in this edit of a mail line.
    bool mail_edit_fresh_ = false;
    // The length of the buffer with the space put after a label, while
    // nothing before it was deleted (else npos).
    size_t mail_label_space_ = std::string::npos;
    // The last drawing found the terminal too small.
    bool too_small_ = false;
    TextLookup lookup_;
};

}  // namespace pelk::ui::term
