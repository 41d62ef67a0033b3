#include "ios_layer/uikit/terminal/terminal_view.h"

#include <algorithm>
#include <utility>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/uikit/terminal/terminal_fields.h"
#include "ios_layer/uikit/terminal/terminal_view_keys.h"
#include "ios_layer/uikit/text_field.h"
#include "ios_layer/uikit/unicode_text.h"
#include "ios_layer/uikit/window.h"

namespace pelk::ui::term {

using namespace detail;

namespace {

// The mark in kButtonOffKey's text for the button's name.
constexpr std::string_view kButtonMark = "{button}";

// Marks in kTooSmallKey's text for the terminal's size and the least size.
constexpr std::string_view kSizeMark = "{size}";
constexpr std::string_view kLeastMark = "{least}";

// What a title cut short ends with.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

std::string ReplaceFirst(std::string text, std::string_view mark, const std::string &with) {
    const size_t at = text.find(mark);
    if (at != std::string::npos)
        text.replace(at, mark.size(), with);
    return text;
}

std::string Masked(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < composed_character_sequences(text).size(); ++i) {
        out += "\xE2\x80\xA2";  // a bullet per character
    }
    return out;
}

std::string FieldText(const FieldInfo &f) {
    std::string shown = f.secure ? Masked(f.text) : f.text;
    if (shown.empty() && !f.editing && !f.placeholder.empty()) {
        shown = "(" + f.placeholder + ")";
    }
    return "[" + shown + (f.editing ? "_" : "") + "]";
}

// A row's switch: its state words and whether it takes a tap.
struct SwitchWords {
    std::string on;
    std::string off;
    std::string off_limits;
};

std::string RowText(const RowInfo &r, const std::shared_ptr<View> &cell, const SwitchWords &words) {
    // The row's pictures first, as their glyphs; an image view showing
    // nothing keeps its place, so that a list of rows of which one carries
    // a mark stays aligned.
    std::string marks;
    for (const auto &image : r.images) {
        const std::string glyph = image ? image->text_glyph() : std::string();
        marks += (glyph.empty() ? std::string(" ") : glyph) + " ";
    }
    std::string line;
    for (const auto &t : r.texts) {
        line += (line.empty() ? "" : "  ") + t;
    }
    line = marks + line;
    // The row's fields as the person sees them (secure text masked).
    std::vector<std::shared_ptr<TextField>> fields;
    std::vector<std::shared_ptr<View>> stack{cell};
    while (!stack.empty()) {
        auto v = stack.back();
        stack.pop_back();
        if (!v || v->hidden())
            continue;
        if (auto f = std::dynamic_pointer_cast<TextField>(v))
            fields.push_back(f);
        for (auto it = v->subviews().rbegin(); it != v->subviews().rend(); ++it)
            stack.push_back(*it);
    }
    for (const auto &f : fields) {
        FieldInfo info;
        info.text = f->text();
        info.placeholder = f->placeholder();
        info.secure = f->secure_text_entry();
        info.editing = f->is_first_responder();
        line += "  " + FieldText(info);
    }
    if (r.switch_on) {
        line += "  [" + (*r.switch_on ? words.on : words.off) + "]" +
                (r.switch_enabled ? "" : " (" + words.off_limits + ")");
    }
    if (!r.accessory.empty()) {
        line += "  " + r.accessory;
    }
    return line;
}

// A bar button takes a tap now (the item, and its button when it has one).
bool BarItemEnabled(const BarButtonItem &item) {
    if (!item.enabled())
        return false;
    auto control = std::dynamic_pointer_cast<Control>(item.custom_view());
    return !control || control->enabled();
}

// The key help cut to width: hints stand two spaces apart, and those that
// do not fit whole are left out rather than cut inside ("PgUp/PgDn" never
// shows as "Pg").
std::string FitHints(const std::string &help, size_t width) {
    if (display_width(help) <= width)
        return help;
    for (size_t gap = help.rfind("  "); gap != std::string::npos && gap > 0;
         gap = help.rfind("  ", gap - 1)) {
        if (display_width(std::string_view(help).substr(0, gap)) <= width)
            return help.substr(0, gap);
    }
    return fit_width(help, width);
}

}  // namespace

const std::vector<ChromeText> &TerminalView::chrome_texts() {
    static const std::vector<ChromeText> texts = {
        {kBackKey, "< Back"},
        {kHelpKey,
         "Arrows/Tab move  Enter tap  Space toggle  i detail  Esc back  PgUp/PgDn scroll"},
        {kOnKey, "ON"},
        {kOffKey, "OFF"},
        {kOffLimitsKey, "off limits"},
        {kTooSmallKey, "The terminal is too small: {size}, at least {least} is needed."},
        {kMailToKey, "To:"},
        {kMailSubjectKey, "Subject:"},
        {kMailAttachmentKey, "Attachment:"},
        {kMailBytesKey, "bytes"},
        {kMailSendKey, "Send"},
        {kMailSaveKey, "Save"},
        {kMailCancelKey, "Cancel"},
        {kMailSentKey, "Sent to the local outbox:"},
        {kMailSavedKey, "Saved in the local drafts:"},
        {kMailNotWrittenKey, "The mail was not written:"},
        {kMailDiscardQuestionKey, "Discard what you typed in this mail?"},
        {kMailDiscardKey, "Discard"},
        {kMailSaveDraftKey, "Save as draft"},
        {kMailKeepWritingKey, "Keep writing"},
        {kMailNoRecipientKey, "Type a recipient in To: before sending."},
        {kMailBadRecipientKey,
         "A recipient in To: is no mail address (name@domain): correct it and try again."},
        {kMailLineBreakKey, "the subject or an attachment name holds a line break."},
        {kMailNoRandomKey, "the system gave no random bytes for it."},
        {kMailNotWritableKey, "its folder cannot be written."},
        {kPasteCutKey, "The field did not take all of the pasted text."},
        {kPasteRefusedKey, "The field took none of the pasted text:"},
        {kPasteDigitsOnlyKey, "it takes digits only."},
        {kPasteNotAllowedKey,
         "it would grow too long, or the text holds characters the field does not allow."},
        {kDisabledKey, "{button} (disabled)"},
        {kButtonOffKey, "{button} cannot be used now."},
    };
    return texts;
}

std::string TerminalView::text(std::string_view key) const {
    if (lookup_) {
        if (std::optional<std::string> t = lookup_(key))
            return *t;
    }
    for (const ChromeText &c : chrome_texts()) {
        if (c.key == key)
            return std::string(c.english);
    }
    return std::string(key);
}

void TerminalView::post_banner(std::string text) {
    banner_ = std::move(text);
    banner_until_ = std::chrono::steady_clock::now() + kBannerTime;
}

std::optional<std::chrono::steady_clock::time_point> TerminalView::banner_ends() const {
    if (banner_.empty() || std::chrono::steady_clock::now() >= banner_until_)
        return std::nullopt;
    return banner_until_;
}

TerminalView::Focus TerminalView::collect() {
    Focus f;
    if (auto alert = screen_.alert()) {
        f.alert_actions = alert->actions;
    }
    // An alert takes the focus from its first button and gives it back when
    // it goes.
    if (!f.alert_actions.empty() && !alert_active_) {
        saved_focus_ = focus_;
        focus_ = 0;
        alert_active_ = true;
    } else if (f.alert_actions.empty() && alert_active_) {
        focus_ = saved_focus_;
        alert_active_ = false;
    }
    // Another screen starts with the focus on its first item; the index of
    // the screen before means nothing there. A screen come back to has its
    // focus where it was left.
    if (auto top = screen_.top_screen(); top != shown_screen_.lock()) {
        size_t &focus = alert_active_ ? saved_focus_ : focus_;
        std::erase_if(left_focus_, [](const auto &left) { return left.first.expired(); });
        size_t restored = 0;
        for (auto it = left_focus_.begin(); it != left_focus_.end(); ++it) {
            if (it->first.lock() == top) {
                restored = it->second;
                left_focus_.erase(it);
                break;
            }
        }
        if (auto left = shown_screen_.lock()) {
            left_focus_.emplace_back(left, focus);
        }
        shown_screen_ = top;
        focus = restored;
        scroll_ = 0;
        free_scroll_ = false;
    }
    if (auto mail = screen_.mail()) {
        auto add = [&](std::string text, bool focusable, MailItem id, size_t line = 0) {
            Item item;
            item.lines = {std::move(text)};
            item.focusable = focusable;
            item.mail = id;
            item.body_line = line;
            f.items.push_back(std::move(item));
        };
        std::string to;
        for (const auto &r : mail->to_recipients())
            to += (to.empty() ? "" : ", ") + r;
        add(text(kMailToKey) + " " + (mail_edit_ == MailItem::kTo ? mail_buffer_ + "_" : to), true,
            MailItem::kTo);
        add(text(kMailSubjectKey) + " " + mail->subject(), false, MailItem::kNone);
        for (const auto &a : mail->attachments()) {
            add(text(kMailAttachmentKey) + " " + a.file_name + " (" +
                    std::to_string(a.data.size()) + " " + text(kMailBytesKey) + ")",
                false, MailItem::kNone);
        }
        add("", false, MailItem::kNone);
        // The body a line at a time, each line one the person can edit.
        const std::vector<std::string> body = SplitLines(mail->message_body());
        for (size_t k = 0; k < body.size(); ++k) {
            const bool editing = mail_edit_ == MailItem::kBody && mail_edit_line_ == k;
            add(editing ? mail_buffer_ + "_" : body[k], true, MailItem::kBody, k);
        }
        add("[" + text(kMailSendKey) + "]", true, MailItem::kSend);
        add("[" + text(kMailSaveKey) + "]", true, MailItem::kSave);
        add("[" + text(kMailCancelKey) + "]", true, MailItem::kCancel);
    } else {
        // A composer that went while one of its lines was being edited
        // takes that edit with it.
        mail_edit_ = MailItem::kNone;
        mail_buffer_.clear();
        const SwitchWords words{text(kOnKey), text(kOffKey), text(kOffLimitsKey)};
        for (ScreenElement &e : screen_.elements()) {
            Item item;
            const std::string indent(static_cast<size_t>(e.depth) * 2, ' ');
            switch (e.kind) {
                case ScreenElement::Kind::kText:
                    item.lines = {indent + e.text};
                    break;
                case ScreenElement::Kind::kPage:
                    item.lines = {e.text};
                    break;
                case ScreenElement::Kind::kImage:
                    // A picture without a glyph shows nothing.
                    if (e.text.empty())
                        continue;
                    item.lines = {indent + e.text};
                    break;
                case ScreenElement::Kind::kButton:
                    item.lines = {indent + "[" + e.text + "]"};
                    item.focusable = true;
                    break;
                case ScreenElement::Kind::kField: {
                    const std::string name =
                        !e.field.row_label.empty() ? e.field.row_label + ": " : "";
                    item.lines = {indent + name + FieldText(e.field)};
                    item.focusable = e.field.enabled;
                    break;
                }
                case ScreenElement::Kind::kRow:
                    item.lines = {indent + RowText(e.row, e.view, words)};
                    item.focusable = true;
                    break;
            }
            item.element = std::move(e);
            f.items.push_back(std::move(item));
        }
    }
    for (size_t i = 0; i < f.items.size(); ++i) {
        if (f.items[i].focusable)
            f.focusable.push_back(i);
    }
    // The highlight sits on the field being edited, however its edit began
    // (a key, or a screen that starts it itself): typing goes where it shows.
    if (f.alert_actions.empty()) {
        if (auto editing = screen_.editing_field()) {
            for (size_t k = 0; k < f.focusable.size(); ++k) {
                if (Holds(f.items[f.focusable[k]].element, editing)) {
                    focus_ = k;
                    break;
                }
            }
        }
    }
    return f;
}

std::vector<Line> TerminalView::render(int width, int height) {
    std::vector<Line> out;
    too_small_ = width < kMinWidth || height < kMinHeight;
    if (too_small_) {
        std::string why = ReplaceFirst(text(kTooSmallKey), kSizeMark,
                                       std::to_string(width) + "x" + std::to_string(height));
        why = ReplaceFirst(std::move(why), kLeastMark,
                           std::to_string(kMinWidth) + "x" + std::to_string(kMinHeight));
        for (auto &l : wrap_text(why, static_cast<size_t>(std::max(width, 1)))) {
            if (static_cast<int>(out.size()) >= std::max(height, 1))
                break;
            out.push_back({std::move(l), false, true});
        }
        return out;
    }
    const auto w = static_cast<size_t>(width);
    // A screen's word on why a key did nothing may come after the key, once
    // its work on the main queue is done; and it goes once the screen takes
    // it back (what it asked to wait for is over).
    if (std::optional<std::string> said = Application::shared().take_announcement())
        status_ = std::move(*said);
    if (std::optional<std::string> gone = Application::shared().take_withdrawal();
        gone && status_ == *gone)
        status_.clear();
    const Focus f = collect();
    const size_t count = f.alert_actions.empty() ? f.focusable.size() : f.alert_actions.size();
    if (count == 0) {
        focus_ = 0;
    } else if (focus_ >= count) {
        focus_ = count - 1;
    }

    out.push_back({title_bar(w), false, true});
    if (!banner_.empty() && std::chrono::steady_clock::now() < banner_until_) {
        out.push_back({fit_width("** " + banner_ + " **", w), false, true});
    }

    // The alert, when one shows, takes the bottom of the screen.
    std::vector<Line> box;
    if (auto alert = screen_.alert()) {
        const std::string rule = "+" + std::string(w - 2, '-') + "+";
        // One line inside the frame: "| text |", the text cut or padded to
        // the inner width.
        auto framed = [w](const std::string &text) {
            std::string inner = fit_width(text, w - 4);
            inner += std::string(w - 4 - display_width(inner), ' ');
            return "| " + inner + " |";
        };
        box.push_back({rule, false, true});
        for (const auto &part : {alert->title.value_or(""), alert->message.value_or("")}) {
            for (const auto &l : wrap_text(part, w - 4)) {
                if (!l.empty())
                    box.push_back({framed(l), false, false});
            }
        }
        for (size_t i = 0; i < alert->actions.size(); ++i) {
            const bool on = i == focus_;
            box.push_back(
                {framed(std::string(on ? "> [" : "  [") + alert->actions[i] + "]"), on, false});
        }
        box.push_back({rule, false, true});
    }

    // The status line: a message wraps over the lines it needs (the body
    // gives them up, down to one line of its own), so that every word of it
    // shows; the key help keeps the hints that fit whole.
    std::vector<Line> status;
    if (status_.empty()) {
        status.push_back({FitHints(text(kHelpKey), w), false, false});
    } else {
        const int room =
            std::max(1, height - static_cast<int>(out.size()) - static_cast<int>(box.size()) - 1);
        for (std::string &l : wrap_text(status_, w)) {
            if (static_cast<int>(status.size()) == room)
                break;
            status.push_back({std::move(l), false, true});
        }
    }

    // The body, scrolled so that the focused item shows.
    const int status_lines = static_cast<int>(status.size());
    const int body_height = std::max(
        1, height - static_cast<int>(out.size()) - static_cast<int>(box.size()) - status_lines);
    page_ = std::max(1, body_height - 1);
    std::vector<Line> body;
    int focus_line = -1;
    std::vector<int> item_line(f.items.size(), 0);
    for (size_t i = 0; i < f.items.size(); ++i) {
        const bool on = f.alert_actions.empty() && count > 0 && f.focusable[focus_] == i;
        item_line[i] = static_cast<int>(body.size());
        if (on)
            focus_line = static_cast<int>(body.size());
        // The mark on the item's first line only; the lines it wraps onto
        // stay highlighted.
        bool first = true;
        for (const auto &logical : f.items[i].lines) {
            for (const auto &l : wrap_text(logical, w - 2)) {
                body.push_back(
                    {std::string(on && first ? "> " : "  ") + l, on, f.items[i].heading});
                first = false;
            }
        }
    }
    focus_lines_.clear();
    for (size_t k : f.focusable)
        focus_lines_.push_back(item_line[k]);
    body_lines_ = static_cast<int>(body.size());
    body_height_ = body_height;
    if (focus_line >= 0 && !free_scroll_) {
        // The whole item in view, the lines it wraps onto too, as far as
        // its first line stays.
        int focus_last = focus_line;
        while (focus_last + 1 < static_cast<int>(body.size()) &&
               body[static_cast<size_t>(focus_last) + 1].focused)
            ++focus_last;
        if (focus_line < scroll_)
            scroll_ = focus_line;
        if (focus_last >= scroll_ + body_height)
            scroll_ = std::min(focus_line, focus_last - body_height + 1);
    }
    scroll_ = std::clamp(scroll_, 0, std::max(0, static_cast<int>(body.size()) - body_height));
    for (int i = 0; i < body_height; ++i) {
        const size_t at = static_cast<size_t>(scroll_ + i);
        out.push_back(at < body.size() ? body[at] : Line{});
    }
    out.insert(out.end(), box.begin(), box.end());
    out.insert(out.end(), status.begin(), status.end());
    return out;
}

std::string TerminalView::title_bar(size_t width) {
    auto top = screen_.top_screen();
    if (!top)
        return {};
    // Back, title, bar buttons with their keys. A long title is cut short
    // so that the buttons and their keys stay on the line.
    std::string left;
    auto nav = top->navigation_controller();
    if (nav && nav->shows_back_button())
        left = "[Esc] " + text(kBackKey) + "   ";
    // A button that takes no tap now says so: it looks the same otherwise.
    const std::string disabled = text(kDisabledKey);
    auto shown = [&disabled](const BarButtonItem &item) {
        const std::string glyph = item.glyph();
        const std::string name = item.display_text();
        return (glyph.empty() ? "" : glyph + " ") +
               (BarItemEnabled(item) ? name : ReplaceFirst(disabled, kButtonMark, name));
    };
    std::string right;
    if (const auto &l = top->navigation_item().left_bar_button_item)
        right += "   [F2] " + shown(*l);
    if (const auto &r = top->navigation_item().right_bar_button_item)
        right += "   [F3] " + shown(*r);
    std::string title = top->title();
    const size_t used = display_width(left) + display_width(right);
    const size_t room = width > used ? width - used : 0;
    if (display_width(title) > room) {
        const size_t mark = display_width(kEllipsis);
        title = room > mark ? fit_width(title, room - mark) + std::string(kEllipsis) : "";
    }
    return fit_width(left + title + right, width);
}

void TerminalView::turn_page(int direction, const Focus &f) {
    const int last = std::max(0, body_lines_ - body_height_);
    scroll_ = std::clamp(direction > 0 ? scroll_ + page_ : scroll_ - page_, 0, last);
    // The focus goes along onto the new page, or the drawing would scroll
    // back to it: the focused item stays when it shows there, else the first
    // one that does. A page without any scrolls alone, until the focus moves.
    const auto shows = [&](size_t k) {
        return k < focus_lines_.size() && focus_lines_[k] >= scroll_ &&
               focus_lines_[k] < scroll_ + body_height_;
    };
    free_scroll_ = false;
    if (!f.alert_actions.empty() || shows(focus_))
        return;
    for (size_t k = 0; k < f.focusable.size(); ++k) {
        if (shows(k)) {
            focus_ = k;
            return;
        }
    }
    free_scroll_ = true;
}

void TerminalView::move(int delta, size_t count) {
    free_scroll_ = false;
    if (count == 0)
        return;
    const long n = static_cast<long>(count);
    focus_ = static_cast<size_t>(((static_cast<long>(focus_) + delta) % n + n) % n);
}

bool TerminalView::handle(const KeyPress &key) {
    // What the person cannot see is not theirs to change.
    if (key.key == Key::kNone || too_small_)
        return false;
    status_.clear();
    try {
        const Focus f = collect();
        if (key.key == Key::kText && !takes_text(f)) {
            // Keys typed quickly where no text goes: each is a key of its
            // own, as it was typed.
            const std::vector<std::string> chars = composed_character_sequences(key.text);
            if (chars.size() > 1) {
                for (const std::string &ch : chars)
                    handle(ch == " " ? KeyPress{Key::kSpace, {}} : KeyPress{Key::kText, ch});
                return true;
            }
        }
        act(f, key);
        if (std::optional<std::string> said = Application::shared().take_announcement())
            status_ = std::move(*said);
    } catch (const UiDriverError &e) {
        // A key with nothing to act on (Esc where there is no way back, "i"
        // on a row without a detail button) does nothing, as on the device;
        // the driver's words are for the log, not for the person.
        const std::string what = e.what();
        ios::foundation_log(ios::LogLevel::kDebug, "terminal: key not taken: %s",
                            what.substr(0, what.find('\n')).c_str());
    }
    return true;
}

void TerminalView::act(const Focus &f, const KeyPress &key) {
    const bool mail_editing = mail_edit_ != MailItem::kNone;
    if (mail_editing && edit_mail(key))
        return;
    if (!f.alert_actions.empty()) {
        switch (key.key) {
            case Key::kUp:
            case Key::kBackTab:
                move(-1, f.alert_actions.size());
                return;
            case Key::kDown:
            case Key::kTab:
                move(1, f.alert_actions.size());
                return;
            case Key::kEnter: {
                // The composer's question may finish it: say where a draft
                // went, as Save does.
                auto mail = screen_.mail();
                const uint64_t choices = mail ? mail->choices() : 0;
                screen_.tap_alert_action(f.alert_actions[focus_]);
                if (mail && mail->last_result() && screen_.mail() != mail) {
                    say_where_mail_went(*mail, *mail->last_result());
                } else if (mail && mail->choices() != choices) {
                    // Save as draft refused for its recipients: the mail stays.
                    say_where_mail_went(*mail, MailComposeResult::kSaved);
                }
                return;
            }
            default:
                return;
        }
    }
    const Item *item = f.focusable.empty() ? nullptr : &f.items[f.focusable[focus_]];
    auto editing = screen_.editing_field();
    auto editable_mail = [](const Item *i) {
        return i && (i->mail == MailItem::kTo || i->mail == MailItem::kBody);
    };
    switch (key.key) {
        case Key::kUp:
        case Key::kBackTab:
        case Key::kDown:
        case Key::kTab: {
            // A move ends the edit (unless the field keeps it) and takes the
            // edit along to the next item's field.
            if (editing && !editing->resign_first_responder())
                return;
            const bool back = key.key == Key::kUp || key.key == Key::kBackTab;
            move(back ? -1 : 1, f.focusable.size());
            if (f.focusable.empty())
                return;
            const Item &next_item = f.items[f.focusable[focus_]];
            if (editing) {
                if (auto next = FieldOf(next_item.element))
                    screen_.tap_view(next);
            } else if (mail_editing && editable_mail(&next_item)) {
                begin_mail_edit(next_item);
            }
            return;
        }
        case Key::kPageUp:
        case Key::kPageDown:
            if (editing && !editing->resign_first_responder())
                return;
            turn_page(key.key == Key::kPageDown ? 1 : -1, f);
            return;
        case Key::kF2:
        case Key::kF3: {
            auto top = screen_.top_screen();
            if (!top)
                return;
            const auto &bar = key.key == Key::kF2 ? top->navigation_item().left_bar_button_item
                                                  : top->navigation_item().right_bar_button_item;
            if (!bar)
                return;
            if (!BarItemEnabled(*bar)) {
                // Nothing happens on the device either; here the person is
                // told why, in the screen's words when it has some.
                status_ = ReplaceFirst(text(kButtonOffKey), kButtonMark, bar->display_text());
                const std::string hint =
                    bar->custom_view() ? bar->custom_view()->accessibility_hint() : "";
                if (!hint.empty())
                    status_ = JoinSentences(status_, hint);
                return;
            }
            screen_.tap_bar_button(bar->display_text());
            return;
        }
        case Key::kEscape: {
            if (editing) {
                editing->resign_first_responder();
                return;
            }
            if (screen_.mail()) {
                cancel_mail();
                return;
            }
            // Back where a back button shows; on a form without one (a
            // presented form), its left bar button cancels.
            auto top = screen_.top_screen();
            auto nav = top ? top->navigation_controller() : nullptr;
            const auto &cancel = top ? top->navigation_item().left_bar_button_item : nullptr;
            if ((!nav || !nav->shows_back_button()) && cancel) {
                screen_.tap_bar_button(cancel->display_text());
                return;
            }
            screen_.back();
            return;
        }
        case Key::kBackspace:
            if (editing)
                screen_.backspace();
            return;
        case Key::kClearLine:
            if (editing)
                screen_.clear_field();
            return;
        case Key::kSpace:
            if (editing) {
                screen_.type(" ");
            } else if (editable_mail(item)) {
                begin_mail_edit(*item);
                edit_mail(key);
            } else if (item && item->element.kind == ScreenElement::Kind::kRow &&
                       item->element.row.switch_on) {
                screen_.toggle(item->element.row.path.section, item->element.row.path.row);
            } else if (item && !begin_edit_with(*item, " ")) {
                say_why_not_taken(*item);
            }
            return;
        case Key::kText:
        case Key::kPaste:
            // A paste goes where text goes, and nowhere else.
            if (editing) {
                type_text(key.text);
                return;
            }
            if (editable_mail(item)) {
                begin_mail_edit(*item);
                edit_mail(key);
                return;
            }
            // "i" is a row's detail key, unless the row holds a field and no
            // detail button: there it is a letter like any other.
            if (key.key == Key::kText && key.text == "i" && item &&
                item->element.kind == ScreenElement::Kind::kRow &&
                (HasDetailButton(item->element) || !FieldOf(item->element))) {
                screen_.tap_accessory(item->element.row.path.section, item->element.row.path.row);
                return;
            }
            // On a field not being edited the edit begins with the text.
            if (item && !begin_edit_with(*item, key.text))
                say_why_not_taken(*item);
            return;
        case Key::kEnter:
            if (editing) {
                // Return in the field being edited; on another item the edit
                // ends and the item takes the tap.
                if (!item || Holds(item->element, editing)) {
                    return_in_field(f, editing);
                    return;
                }
                if (!editing->resign_first_responder())
                    return;
            }
            if (!item)
                return;
            if (editable_mail(item)) {
                begin_mail_edit(*item);
                return;
            }
            if (item->mail == MailItem::kCancel) {
                cancel_mail();
                return;
            }
            if (item->mail != MailItem::kNone) {
                const MailComposeResult result = item->mail == MailItem::kSend
                                                     ? MailComposeResult::kSent
                                                     : MailComposeResult::kSaved;
                auto mail = screen_.mail();
                screen_.finish_mail(result);
                // A mail refused for its recipients stays, and so does the
                // focus, on the button the person chose.
                if (screen_.mail() != mail)
                    focus_ = 0;
                if (mail)
                    say_where_mail_went(*mail, result);
                return;
            }
            switch (item->element.kind) {
                // A row, field or button that takes no tap now (read-only,
                // disabled) does nothing, as on the device.
                case ScreenElement::Kind::kRow:
                    if (auto field = FirstField(item->element.view)) {
                        if (!screen_.tap_view_if_taken(field))
                            say_why_not_taken(*item);
                    } else {
                        screen_.tap_row(item->element.row.path.section, item->element.row.path.row);
                    }
                    return;
                case ScreenElement::Kind::kButton:
                case ScreenElement::Kind::kField:
                    (void)screen_.tap_view_if_taken(item->element.view);
                    return;
                default:
                    return;
            }
        default:
            return;
    }
}

}  // namespace pelk::ui::term
