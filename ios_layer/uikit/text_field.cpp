#include "ios_layer/uikit/text_field.h"

#include "ios_layer/uikit/ui_thread.h"

namespace pelk::ui {

TextField::TextField() = default;

TextField::TextField(Rect frame) : Control(frame) {}

void TextField::set_text(std::string text) {
    PELK_UI_ASSERT_MAIN();
    text_ = valid_utf8(text);
    marked_.reset();
}

bool TextField::can_become_first_responder() const {
    return enabled() && !hidden();
}

bool TextField::handle_tap() {
    PELK_UI_ASSERT_MAIN();
    if (!is_reachable() || !enabled()) {
        return false;
    }
    if (!is_first_responder()) {
        if (auto d = delegate(); d && !d->should_begin_editing(*this)) {
            return true;
        }
        become_first_responder();
    }
    return true;
}

void TextField::did_become_first_responder() {
    send_actions(kEditingDidBegin);
}

bool TextField::should_resign_first_responder() {
    auto d = delegate();
    return !d || d->should_end_editing(*this);
}

void TextField::did_resign_first_responder() {
    // Leaving the field commits what an input method was composing.
    marked_.reset();
    send_actions(kEditingDidEnd);
}

bool TextField::change(TextRange range, std::string_view replacement) {
    PELK_UI_ASSERT_MAIN();
    if (!is_first_responder()) {
        return false;
    }
    const std::string clean = valid_utf8(replacement);
    if (auto d = delegate(); d && !d->should_change_characters(*this, range, clean)) {
        return false;
    }
    std::optional<std::string> next = replace_range(text_, range, clean);
    if (!next) {
        return false;
    }
    text_ = std::move(*next);
    send_actions(kEditingChanged);
    return true;
}

bool TextField::insert_text(std::string_view text) {
    const size_t end = utf16_length(text_);
    // Typing over a composition replaces it.
    const TextRange range = marked_ ? *marked_ : TextRange{end, 0};
    const bool had_marked = marked_.has_value();
    marked_.reset();
    const bool ok = change(range, text);
    if (!ok && had_marked) {
        marked_ = range;
    }
    return ok;
}

bool TextField::delete_backward() {
    const std::u16string units = to_utf16(text_);
    if (units.empty()) {
        return false;
    }
    TextRange last = composed_range_at(units, units.size() - 1);
    if (marked_) {
        if (marked_->length == 0) {
            marked_.reset();
            return false;
        }
        // Deleting inside a composition shortens the composing text. The
        // shorter composition is in place when EditingChanged goes out.
        const TextRange before = *marked_;
        const size_t left = before.length > last.length ? before.length - last.length : 0;
        marked_.reset();
        if (left > 0) {
            marked_ = TextRange{before.location, left};
        }
        if (!change(last, "")) {
            marked_ = before;
            return false;
        }
        return true;
    }
    return change(last, "");
}

bool TextField::clear() {
    PELK_UI_ASSERT_MAIN();
    if (!is_first_responder() || text_.empty()) {
        return false;
    }
    if (auto d = delegate(); d && !d->should_clear(*this)) {
        return false;
    }
    text_.clear();
    marked_.reset();
    send_actions(kEditingChanged);
    return true;
}

bool TextField::set_marked_text(std::string_view marked) {
    const size_t end = utf16_length(text_);
    const TextRange range = marked_ ? *marked_ : TextRange{end, 0};
    const std::optional<TextRange> before = marked_;
    // The composition is in place when EditingChanged goes out, so that a
    // handler can tell composing text from typed text; a handler that sets
    // the text ends it.
    const size_t n = utf16_length(valid_utf8(marked));
    marked_.reset();
    if (n > 0) {
        marked_ = TextRange{range.location, n};
    }
    if (!change(range, marked)) {
        marked_ = before;
        return false;
    }
    return true;
}

bool TextField::unmark_text(std::string_view final_text) {
    if (!marked_) {
        return false;
    }
    const TextRange range = *marked_;
    marked_.reset();
    if (!change(range, final_text)) {
        marked_ = range;
        return false;
    }
    return true;
}

bool TextField::press_return() {
    PELK_UI_ASSERT_MAIN();
    if (!is_first_responder()) {
        return false;
    }
    auto d = delegate();
    if (d && !d->should_return(*this)) {
        return false;
    }
    send_actions(kEditingDidEndOnExit);
    return true;
}

std::string TextField::describe_self() const {
    std::string shown;
    if (!text_.empty()) {
        shown = secure_ ? std::string(composed_character_count(text_), '*') : text_;
    }
    std::string line = "[_" + shown + "_]";
    if (text_.empty() && !placeholder_.empty()) {
        line += " (" + placeholder_ + ")";
    }
    if (marked_) {
        line += " (composing)";
    }
    if (is_first_responder()) {
        line += " (editing)";
    }
    if (!enabled() || !user_interaction_enabled()) {
        line += " (read-only)";
    }
    return line;
}

}  // namespace pelk::ui
