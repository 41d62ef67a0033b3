/*
 * Carries a person's choice from the composer to a file and then to the delegate. finish renders
 * the fields into a message, writes it to the outbox or drafts folder, records the outcome and
 * only then calls the delegate. cancel leads to finish too, either at once or through the buttons
 * of an alert, by comparing the mail with the copy taken when the view loaded.
 */
#include "ios_layer/uikit/mail_compose.h"

#include <unistd.h>

#include <atomic>
#include <ctime>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/uikit/mail_message.h"
#include "ios_layer/uikit/ui_thread.h"

namespace pelk::ui {
namespace {

std::atomic<bool> &can_send() {
    static std::atomic<bool> can{true};
    return can;
}

}  // namespace

bool MailComposeViewController::can_send_mail() {
    if (!can_send().load()) {
        return false;
    }
    const std::string outbox = mail_outbox_path();
    // Creating a file in a folder takes both write and search permission on it.
    return !outbox.empty() && ::access(outbox.c_str(), W_OK | X_OK) == 0;
}

void MailComposeViewController::set_can_send_mail(bool can) {
    can_send().store(can);
}

bool MailComposeViewController::finish(MailComposeResult result) {
    PELK_UI_ASSERT_MAIN();
    // The delegate may release the composer's last other owner, so this reference holds it until
    // the end. The composer must therefore be owned by a shared_ptr.
    auto keep = shared_from_this();
    ++choices_;
    failure_.clear();
    written_path_.clear();
    problem_ = MailProblem::kNone;
    if (result == MailComposeResult::kSent || result == MailComposeResult::kSaved) {
        const bool send = result == MailComposeResult::kSent;
        const MailDraft draft{{}, to_, subject_, body_, html_, &attachments_};
        // Only sending requires a recipient; a draft may have none, but an address that is
        // malformed stops both.
        const std::optional<std::string> text =
            render_mail_message(draft, std::time(nullptr), send, &failure_, &problem_);
        if (problem_ == MailProblem::kNoRecipient || problem_ == MailProblem::kBadRecipient) {
            // The person can put that right: the mail stays open as it is.
            ios::foundation_log(ios::LogLevel::kNotice, "uikit: mail not %s: %s",
                                send ? "sent" : "saved", failure_.c_str());
            return false;
        }
        if (text) {
            written_path_ = write_mail_file(send ? mail_outbox_path() : mail_drafts_path(), *text);
            if (written_path_.empty()) {
                problem_ = MailProblem::kNotWritable;
                failure_ =
                    send ? "the outbox cannot be written" : "the drafts folder cannot be written";
            }
        }
        // An empty path covers both failures: a message that was not rendered, whose reason
        // render_mail_message has already set, and a file that was not written.
        if (written_path_.empty()) {
            result = MailComposeResult::kFailed;
        }
    }
    last_result_ = result;
    if (auto d = delegate_.lock()) {
        d->did_finish(*this, result);
    }
    return true;
}

void MailComposeViewController::view_did_load() {
    ViewController::view_did_load();
    // Recipients and body set after this point count as edits.
    shown_to_ = to_;
    shown_body_ = body_;
}

bool MailComposeViewController::edited() const {
    // Before the view loads there is no copy, so the mail counts as unedited. Changes to the
    // subject or attachments are not noticed.
    return shown_to_ && (*shown_to_ != to_ || shown_body_ != body_);
}

bool MailComposeViewController::cancel(const DiscardQuestion &question) {
    PELK_UI_ASSERT_MAIN();
    if (!edited()) {
        finish(MailComposeResult::kCancelled);
        return true;
    }
    auto alert =
        std::make_shared<AlertController>(std::nullopt, question.message, AlertStyle::kAlert);
    // The actions hold the composer weakly: they do not keep it alive, and a button pressed after
    // it is gone does nothing.
    const std::weak_ptr<MailComposeViewController> weak = weak_as<MailComposeViewController>();
    // Going on is first, where the focus starts: a hasty Enter loses
    // nothing.
    alert->add_action({question.keep, AlertActionStyle::kCancel, [] {}});
    alert->add_action({question.save, AlertActionStyle::kDefault, [weak] {
                           if (auto self = weak.lock()) {
                               self->finish(MailComposeResult::kSaved);
                           }
                       }});
    alert->add_action({question.discard, AlertActionStyle::kDestructive, [weak] {
                           if (auto self = weak.lock()) {
                               self->finish(MailComposeResult::kCancelled);
                           }
                       }});
    present(alert, true);
    return false;
}

}  // namespace pelk::ui
