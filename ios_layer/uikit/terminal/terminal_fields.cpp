// The fields on the screens: which one an item edits, and the edit of the
// field being edited (typing, a paste said once, Return and on to the next
// field, an edit begun by typing on a field).
#include "ios_layer/uikit/terminal/terminal_fields.h"

#include "ios_layer/uikit/terminal/terminal_view.h"
#include "ios_layer/uikit/terminal/terminal_view_keys.h"
#include "ios_layer/uikit/unicode_text.h"

namespace pelk::ui::term {

namespace detail {

std::shared_ptr<TextField> FirstField(const std::shared_ptr<View> &view) {
    if (!view || view->hidden())
        return nullptr;
    if (auto f = std::dynamic_pointer_cast<TextField>(view))
        return f;
    for (const auto &sub : view->subviews()) {
        if (auto f = FirstField(sub))
            return f;
    }
    return nullptr;
}

std::shared_ptr<TextField> FieldOf(const ScreenElement &e) {
    std::shared_ptr<TextField> field;
    if (e.kind == ScreenElement::Kind::kField) {
        field = std::dynamic_pointer_cast<TextField>(e.view);
    } else if (e.kind == ScreenElement::Kind::kRow) {
        field = FirstField(e.view);
    }
    return field && field->enabled() ? field : nullptr;
}

bool HasDetailButton(const ScreenElement &e) {
    if (e.kind != ScreenElement::Kind::kRow || !e.row.cell)
        return false;
    const CellAccessory a = e.row.cell->accessory_type();
    return a == CellAccessory::kDetailButton || a == CellAccessory::kDetailDisclosureButton;
}

bool TypingGoesToField(const ScreenElement &e) {
    return FieldOf(e) && !(e.kind == ScreenElement::Kind::kRow && e.row.switch_on) &&
           !HasDetailButton(e);
}

bool Holds(const ScreenElement &e, const std::shared_ptr<TextField> &field) {
    if (e.kind == ScreenElement::Kind::kField)
        return e.view == field;
    if (e.kind != ScreenElement::Kind::kRow)
        return false;
    for (auto v = field->superview(); v; v = v->superview()) {
        if (v == e.view)
            return true;
    }
    return false;
}

std::string JoinSentences(const std::string &first, const std::string &second) {
    const std::vector<std::string> chars = composed_character_sequences(first);
    const bool wide_end = !chars.empty() && display_width(chars.back()) == 2;
    return first + (wide_end || first.empty() ? "" : " ") + second;
}

}  // namespace detail

using namespace detail;

void TerminalView::say_why_not_taken(const Item &item) {
    // Nothing happens on the device either; a screen that says why an
    // item takes no input (a read-only row) has its words on the status line.
    const std::shared_ptr<View> &view = item.element.view;
    std::shared_ptr<View> field = view ? FirstField(view) : nullptr;
    for (const std::shared_ptr<View> &v : {view, field}) {
        if (v && !v->accessibility_hint().empty()) {
            status_ = v->accessibility_hint();
            return;
        }
    }
}

bool TerminalView::takes_text(const Focus &f) {
    if (!f.alert_actions.empty())
        return false;
    if (screen_.editing_field() || mail_edit_ != MailItem::kNone)
        return true;
    if (focus_ >= f.focusable.size())
        return false;
    const Item &item = f.items[f.focusable[focus_]];
    return item.mail == MailItem::kTo || item.mail == MailItem::kBody ||
           item.element.kind == ScreenElement::Kind::kField || TypingGoesToField(item.element);
}

bool TerminalView::begin_edit_with(const Item &item, const std::string &typed) {
    auto field = FieldOf(item.element);
    if (!field)
        return false;
    // As Enter would begin it: a field that takes no tap now (read-only)
    // stays as it is and says why, one whose screen lets no edit begin
    // takes nothing.
    if (!screen_.tap_view_if_taken(field)) {
        say_why_not_taken(item);
        return true;
    }
    if (screen_.editing_field() == field)
        type_text(typed);
    return true;
}

void TerminalView::type_text(const std::string &typed) {
    auto field = screen_.editing_field();
    if (!field)
        return;
    if (composed_character_sequences(typed).size() <= 1) {
        screen_.type(typed);
        return;
    }
    // A paste (or typing faster than the loop reads): one edit, so that
    // the screen checks and logs it once, and a field that refuses it or
    // keeps less of it is said once.
    const std::string before = field->text();
    const std::string whole = before + typed;
    screen_.paste(typed);
    if (field->text() == whole)
        return;
    if (field->text() != before) {
        status_ = text(kPasteCutKey);
        return;
    }
    // Refused whole: said as such, with the likeliest reason.
    const bool digits_only = field->keyboard_type() == KeyboardType::kNumberPad &&
                             typed.find_first_not_of("0123456789") != std::string::npos;
    status_ = JoinSentences(text(kPasteRefusedKey),
                            text(digits_only ? kPasteDigitsOnlyKey : kPasteNotAllowedKey));
}

void TerminalView::return_in_field(const Focus &f, const std::shared_ptr<TextField> &editing) {
    // A screen that refuses Return, or moves on itself, has taken it.
    if (!screen_.press_return() || !editing->is_first_responder())
        return;
    // On to the next field; the last one submits the form.
    for (size_t k = focus_ + 1; k < f.focusable.size(); ++k) {
        if (auto next = FieldOf(f.items[f.focusable[k]].element)) {
            if (!editing->resign_first_responder())
                return;
            focus_ = k;
            screen_.tap_view(next);
            return;
        }
    }
    // A submit that takes no tap now (a form not yet complete) leaves the
    // person in the field.
    auto top = screen_.top_screen();
    const auto &submit = top ? top->navigation_item().right_bar_button_item : nullptr;
    if (!submit || !submit->enabled())
        return;
    if (auto control = std::dynamic_pointer_cast<Control>(submit->custom_view());
        control && !control->enabled())
        return;
    if (!editing->resign_first_responder())
        return;
    screen_.tap_bar_button(submit->display_text());
}

}  // namespace pelk::ui::term
