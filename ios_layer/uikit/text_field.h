// A one-line text field. A person's edits (typing, pasting, deleting, the
// clear button, an input method's composing text) each go through one
// change: the delegate is asked with the UTF-16 range and the replacement,
// and an accepted change updates the text and sends EditingChanged. Setting
// the text from code sends nothing. The caret stays at the end of the text,
// where the driver and the renderer type.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ios_layer/uikit/control.h"
#include "ios_layer/uikit/unicode_text.h"

namespace pelk::ui {

class TextField;

class TextFieldDelegate {
public:
    virtual ~TextFieldDelegate() = default;
    virtual bool should_begin_editing(TextField &field) {
        (void)field;
        return true;
    }
    virtual bool should_end_editing(TextField &field) {
        (void)field;
        return true;
    }
    // range is in UTF-16 units of the text before the change.
    virtual bool should_change_characters(TextField &field, TextRange range,
                                          std::string_view replacement) {
        (void)field;
        (void)range;
        (void)replacement;
        return true;
    }
    virtual bool should_clear(TextField &field) {
        (void)field;
        return true;
    }
    virtual bool should_return(TextField &field) {
        (void)field;
        return true;
    }
};

enum class ClearButtonMode { kNever, kWhileEditing, kUnlessEditing, kAlways };
enum class KeyboardType { kDefault, kAsciiCapable, kNumbersAndPunctuation, kNumberPad, kEmail };
enum class AutocorrectionType { kDefault, kNo, kYes };

class TextField : public Control {
public:
    TextField();
    explicit TextField(Rect frame);

    const std::string &text() const { return text_; }
    // From code: no delegate, no event; ends a composition.
    void set_text(std::string text);
    const std::string &placeholder() const { return placeholder_; }
    void set_placeholder(std::string p) { placeholder_ = std::move(p); }
    const Font &font() const { return font_; }
    void set_font(Font f) { font_ = f; }
    const Color &text_color() const { return color_; }
    void set_text_color(Color c) { color_ = c; }
    TextAlignment alignment() const { return alignment_; }
    void set_alignment(TextAlignment a) { alignment_ = a; }
    bool secure_text_entry() const { return secure_; }
    void set_secure_text_entry(bool s) { secure_ = s; }
    ClearButtonMode clear_button_mode() const { return clear_mode_; }
    void set_clear_button_mode(ClearButtonMode m) { clear_mode_ = m; }
    KeyboardType keyboard_type() const { return keyboard_; }
    void set_keyboard_type(KeyboardType k) { keyboard_ = k; }
    AutocorrectionType autocorrection_type() const { return autocorrection_; }
    void set_autocorrection_type(AutocorrectionType a) { autocorrection_ = a; }

    // The delegate is held weakly.
    void set_delegate(std::weak_ptr<TextFieldDelegate> d) { delegate_ = std::move(d); }
    std::shared_ptr<TextFieldDelegate> delegate() const { return delegate_.lock(); }

    // The composing text of an input method, when one is pending: its range
    // in UTF-16 units of text().
    std::optional<TextRange> marked_text_range() const { return marked_; }
    bool is_editing() const { return is_first_responder(); }

    // What a person does while the field is first responder. Each returns
    // false when the delegate refused the change (or the field is not
    // being edited); a refused change leaves the text as it was.
    bool insert_text(std::string_view text);        // a key press or a paste
    bool delete_backward();                         // one composed character
    bool clear();                                   // the clear button
    bool set_marked_text(std::string_view marked);  // composing; "" ends it empty
    bool unmark_text(std::string_view final_text);  // commits the composition
    bool press_return();

    bool can_become_first_responder() const override;
    bool handle_tap() override;
    std::string describe_self() const override;

protected:
    void did_become_first_responder() override;
    void did_resign_first_responder() override;
    bool should_resign_first_responder() override;

private:
    // Asks the delegate and applies one change; sends EditingChanged.
    bool change(TextRange range, std::string_view replacement);

    std::string text_;
    std::string placeholder_;
    Font font_ = Font::system(17);
    Color color_ = Color::black();
    TextAlignment alignment_ = TextAlignment::kNatural;
    bool secure_ = false;
    ClearButtonMode clear_mode_ = ClearButtonMode::kNever;
    KeyboardType keyboard_ = KeyboardType::kDefault;
    AutocorrectionType autocorrection_ = AutocorrectionType::kDefault;
    std::weak_ptr<TextFieldDelegate> delegate_;
    std::optional<TextRange> marked_;
};

}  // namespace pelk::ui
