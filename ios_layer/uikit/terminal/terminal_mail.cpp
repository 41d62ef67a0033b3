// The mail composer on the terminal: its recipients and body lines edited
// like fields, the question before what the person typed is dropped, and
// where a finished mail went.
#include <string>
#include <utility>
#include <vector>

#include "ios_layer/uikit/terminal/terminal_view.h"
#include "ios_layer/uikit/terminal/terminal_view_keys.h"
#include "ios_layer/uikit/unicode_text.h"

namespace pelk::ui::term {

using namespace detail;

// The answers' texts are looked up here and the asking is left to screen_. Focus goes back to the
// first item only when screen_.cancel_mail() returns true; otherwise it stays where the person had
// it.
void TerminalView::cancel_mail() {
    const MailComposeViewController::DiscardQuestion question{
        text(kMailDiscardQuestionKey), text(kMailDiscardKey), text(kMailSaveDraftKey),
        text(kMailKeepWritingKey)};
    if (screen_.cancel_mail(question))
        focus_ = 0;
}

// Turns the composer's outcome into one status line. A problem is looked at before the written
// path, so a mail that met one is never announced as sent or saved. A cancelled mail leaves the
// status line as it was.
void TerminalView::say_where_mail_went(const MailComposeViewController &mail,
                                       MailComposeResult result) {
    if (result == MailComposeResult::kCancelled)
        return;
    switch (mail.problem()) {
        case MailProblem::kNone:
            break;
        // The composer stays open for the person to put these right.
        case MailProblem::kNoRecipient:
            status_ = text(kMailNoRecipientKey);
            return;
        case MailProblem::kBadRecipient:
            status_ = text(kMailBadRecipientKey);
            return;
        case MailProblem::kLineBreak:
            status_ = text(kMailNotWrittenKey) + " " + text(kMailLineBreakKey);
            return;
        case MailProblem::kNoRandom:
            status_ = text(kMailNotWrittenKey) + " " + text(kMailNoRandomKey);
            return;
        case MailProblem::kNotWritable:
            status_ = text(kMailNotWrittenKey) + " " + text(kMailNotWritableKey);
            return;
    }
    // With no path to name, the status line keeps what it had.
    if (!mail.written_path().empty()) {
        status_ = text(result == MailComposeResult::kSent ? kMailSentKey : kMailSavedKey) + " " +
                  mail.written_path();
    }
}

// Works on mail_buffer_ alone; the mail itself changes only in commit_mail_edit(). True means the
// key was used up here, false that the edit is over and the key still has its own work to do.
bool TerminalView::edit_mail(const KeyPress &key) {
    switch (key.key) {
        case Key::kText:
        case Key::kPaste:
        case Key::kSpace: {
            const std::string typed = key.key == Key::kSpace ? " " : key.text;
            // The first text typed on a line that ends in a label ("Steps
            // that lead to it:", "操作步骤：") stands a space apart from it.
            const bool label =
                mail_buffer_.ends_with(':') || mail_buffer_.ends_with("\xEF\xBC\x9A");
            // The exchange stands first so that the first text clears the flag whatever the other
            // tests say; a typed space counts too, so "Steps:" never gets a second one.
            if (std::exchange(mail_edit_fresh_, false) && mail_edit_ == MailItem::kBody && label &&
                typed[0] != ' ') {
                mail_buffer_ += ' ';
                // The size with the added space: "Steps:" is 6 bytes, so 7 is kept. Typing "a"
                // makes 8; Backspace returns to 7, which matches, and the space goes as well,
                // leaving 6.
                mail_label_space_ = mail_buffer_.size();
            }
            mail_buffer_ += typed;
            return true;
        }
        case Key::kBackspace: {
            mail_edit_fresh_ = false;
            // Whole composed characters are removed, so an "e" with a combining accent (3 bytes)
            // goes in one press.
            const auto chars = composed_character_sequences(mail_buffer_);
            if (!chars.empty())
                mail_buffer_.resize(mail_buffer_.size() - chars.back().size());
            // Back to the label: the space put after it goes too, so that
            // the line is as it was.
            if (mail_buffer_.size() == mail_label_space_) {
                mail_buffer_.pop_back();
                mail_label_space_ = std::string::npos;
            }
            return true;
        }
        case Key::kClearLine:
            mail_edit_fresh_ = false;
            // A mark left behind could match the size of unrelated text later, and Backspace would
            // then take one byte too many.
            mail_label_space_ = std::string::npos;
            mail_buffer_.clear();
            return true;
        case Key::kEnter:
        case Key::kEscape:
            // Both end the edit and keep its text, as in every field.
            commit_mail_edit();
            return true;
        case Key::kUp:
        case Key::kDown:
        case Key::kTab:
        case Key::kBackTab:
        case Key::kPageUp:
        case Key::kPageDown:
            // Committed before the key is handed back, so the text is in the mail by the time
            // focus moves.
            commit_mail_edit();
            return false;
        default:
            // Other keys are swallowed while the edit is open.
            return true;
    }
}

// Copies the recipients, or one body line, into the buffer. A line number past the end of the body
// starts empty.
void TerminalView::begin_mail_edit(const Item &item) {
    auto mail = screen_.mail();
    if (!mail)
        return;
    mail_buffer_.clear();
    if (item.mail == MailItem::kTo) {
        for (const auto &r : mail->to_recipients())
            mail_buffer_ += (mail_buffer_.empty() ? "" : ", ") + r;
    } else {
        const std::vector<std::string> body = SplitLines(mail->message_body());
        if (item.body_line < body.size())
            mail_buffer_ = body[item.body_line];
    }
    mail_edit_ = item.mail;
    mail_edit_line_ = item.body_line;
    mail_edit_fresh_ = true;
    mail_label_space_ = std::string::npos;
}

void TerminalView::commit_mail_edit() {
    // The edit ends first, even when the composer is already gone and there is nowhere to store
    // the text.
    const MailItem edited = std::exchange(mail_edit_, MailItem::kNone);
    auto mail = screen_.mail();
    if (!mail)
        return;
    if (edited == MailItem::kTo) {
        std::vector<std::string> to;
        std::string cur;
        // The added comma flushes the last recipient: "ann, bob" gives "ann" and "bob", and the
        // empty piece between comma and space is skipped.
        for (char c : mail_buffer_ + ",") {
            if (c == ',' || c == ' ') {
                if (!cur.empty())
                    to.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        mail->set_to_recipients(std::move(to));
    } else if (edited == MailItem::kBody) {
        // The body is split afresh and only the edited line replaced, so the other lines keep
        // their current text.
        std::vector<std::string> body = SplitLines(mail->message_body());
        if (mail_edit_line_ < body.size())
            body[mail_edit_line_] = mail_buffer_;
        std::string joined;
        for (size_t k = 0; k < body.size(); ++k)
            joined += (k == 0 ? "" : "\n") + body[k];
        mail->set_message_body(std::move(joined), mail->body_is_html());
    }
    mail_buffer_.clear();
}

}  // namespace pelk::ui::term
