// The test driver: reads the screen a person sees and acts as that person,
// through the same entry points the terminal renderer uses (taps on views,
// rows, bar items and alert buttons; key presses in the field being edited).
// Time moves only when the driver says: it installs a manual process clock,
// advance() moves it and settle() runs the main queue (and waits for the
// global pool) until nothing is left to do.
//
// Every step that names something not on screen (a row text, a button
// title, a field) fails with a UiDriverError whose message lists what is on
// screen. Steps run on the calling thread, which the driver claims as the
// interface's thread; no other thread may run the main loop meanwhile.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ios_layer/foundation/clock.h"
#include "ios_layer/uikit/mail_compose.h"
#include "ios_layer/uikit/navigation_controller.h"
#include "ios_layer/uikit/screen.h"
#include "ios_layer/uikit/table_view.h"
#include "ios_layer/uikit/text_field.h"
#include "ios_layer/uikit/window.h"

namespace pelk::ui {

class UiDriverError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RowInfo {
    IndexPath path;
    // Label texts of the row in reading order (top to bottom, left to right).
    std::vector<std::string> texts;
    // ">" disclosure, "(i)" detail button, "(i) >" both, a check mark, or "".
    std::string accessory;
    // The row's switch, when it holds one.
    std::optional<bool> switch_on;
    bool switch_enabled = false;
    // Texts of the row's text fields.
    std::vector<std::string> fields;
    // The row's image views in reading order (not those inside buttons):
    // each one's image, nullptr for a view showing none.
    std::vector<std::shared_ptr<const Image>> images;
    long tag = 0;
    std::shared_ptr<TableViewCell> cell;

    // The texts joined by single spaces.
    std::string text() const;
    bool has_text(std::string_view t) const;
};

struct FieldInfo {
    long tag = 0;
    std::string text;
    std::string placeholder;
    // The label of the row the field sits in, if any.
    std::string row_label;
    bool secure = false;
    bool editing = false;
    bool enabled = true;
    std::optional<TextRange> marked;
    std::shared_ptr<TextField> field;
};

struct AlertInfo {
    std::optional<std::string> title;
    std::optional<std::string> message;
    std::vector<std::string> actions;
};

// One thing on screen, in reading order, for a renderer.
struct ScreenElement {
    enum class Kind {
        kText,    // a label
        kButton,  // a button, or a label that takes taps
        kField,   // a text field (field)
        kRow,     // a table row (row)
        kPage,    // a web view's page or a text view, as plain text
        kImage,   // an image view showing an image (image); text is its glyph
    };
    Kind kind = Kind::kText;
    std::string text;
    // Tables nest their rows one level deeper than the views around them.
    int depth = 0;
    RowInfo row;
    FieldInfo field;
    std::shared_ptr<const Image> image;
    // The element's view (the button or label for kButton).
    std::shared_ptr<View> view;
};

struct DriverOptions {
    ScreenConfig screen;
    DeviceConfig device;
};

// Reads the screen a person sees and acts as that person on the key window:
// the one code path of the test driver and the terminal renderer. After
// each act it calls after_action(): the driver settles the main queue, the
// terminal lays the window out. Steps that name something not on screen
// throw UiDriverError with what is on screen.
class ScreenAccess {
public:
    virtual ~ScreenAccess() = default;

    // The key window (nullptr before one is shown).
    std::shared_ptr<Window> window() const;

    // --- reading ---
    // The screen under any alert: the visible content of the topmost
    // presented screen.
    std::shared_ptr<ViewController> top_screen();
    std::string title();
    // "< Back" when a back button shows, then the left and right items.
    std::vector<std::string> bar_buttons();
    std::vector<RowInfo> rows();
    RowInfo row(std::string_view text);
    RowInfo row(long section, long row);
    std::vector<FieldInfo> fields();
    std::shared_ptr<TextField> editing_field();
    std::optional<AlertInfo> alert();
    // The mail composer on screen, if any.
    std::shared_ptr<MailComposeViewController> mail();
    // Everything on screen as text, one element a line.
    std::string snapshot();
    // Everything on the top screen as elements, in reading order (no bar
    // and no alert: title(), bar_buttons() and alert() give those).
    std::vector<ScreenElement> elements();

    // --- acting ---
    void tap_row(std::string_view text);
    void tap_row(long section, long row);
    void tap_accessory(std::string_view text);
    void tap_accessory(long section, long row);
    void tap_bar_button(std::string_view text);
    // A button (or a label with a tap handler) anywhere on the screen, by
    // its title or text.
    void tap(std::string_view text);
    // That view of elements() (a button or a label taking taps).
    void tap_view(const std::shared_ptr<View> &view);
    // The same for a person's key: false, and nothing happens, when the view
    // takes no tap now (a read-only field, a disabled button), as a tap on
    // it does nothing on the device.
    bool tap_view_if_taken(const std::shared_ptr<View> &view);
    void tap_alert_action(std::string_view title);
    void back();
    // The switch of the row holding text.
    void toggle(std::string_view row_text);
    void toggle(long section, long row);
    // A tap into a field: by its placeholder or its row's label.
    void focus(std::string_view field);
    void focus_tag(long tag);
    // Key presses in the field being edited: one change per composed
    // character.
    void type(std::string_view text);
    // One change with the whole text.
    void paste(std::string_view text);
    void backspace(int times = 1);
    void clear_field();
    // An input method's composing text, then its commit.
    void compose(std::string_view marked);
    void commit(std::string_view final_text);
    // False when the field's delegate refused it.
    bool press_return();
    // Finishes the mail composer on screen.
    void finish_mail(MailComposeResult result);
    // A person's Cancel in the mail composer on screen: true when it
    // finished at once, false when it asks first (the mail was edited).
    bool cancel_mail(const MailComposeViewController::DiscardQuestion &question);

protected:
    ScreenAccess() = default;
    // Runs after every act.
    virtual void after_action() = 0;
    [[noreturn]] void fail(const std::string &what);
    void layout();
    // The window shown by the driver, used while no key window is set.
    std::shared_ptr<Window> window_;

private:
    void require_no_alert(std::string_view step);
    std::vector<std::shared_ptr<TableView>> tables();
    std::shared_ptr<TextField> require_editing(std::string_view step);
};

class UiDriver : public ScreenAccess {
public:
    // Fine enough for the screens' 0.3 s polls and 0.5 s guards.
    static constexpr std::chrono::milliseconds kTimeStep{10};
    // How long settle() waits for the global pool before it gives up.
    static constexpr std::chrono::seconds kSettleBound{60};

    UiDriver();
    explicit UiDriver(DriverOptions options);
    ~UiDriver() override;
    UiDriver(const UiDriver &) = delete;
    UiDriver &operator=(const UiDriver &) = delete;

    // A new key window showing root; settles.
    std::shared_ptr<Window> show(std::shared_ptr<ViewController> root);
    ios::ManualClock &clock() { return *clock_; }

    // --- time ---
    void advance(std::chrono::duration<double> d);
    void advance_seconds(double s) { advance(std::chrono::duration<double>(s)); }
    void settle();

protected:
    void after_action() override { settle(); }

private:
    std::shared_ptr<ios::ManualClock> clock_;
};

}  // namespace pelk::ui
