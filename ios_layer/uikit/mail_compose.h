// The mail composer: a screen pre-filled with a subject, a body and
// attachments that a person completes and sends. A person's choice finishes
// it and goes to its delegate: Send writes the mail as one RFC 5322 message
// into the local outbox (mail_message.h), Save writes it to the drafts
// folder, Cancel writes nothing; a mail that cannot be written (a header
// with a line break, a recipient that is no address, no folder) finishes as
// failed. A recipient that is missing (Send) or no address keeps the
// composer open with everything typed in it, as the system's composer does,
// and says which (problem()). Mail can be sent while the outbox can be written and the process's
// setting allows it (on by default; tests turn it off). A person's Cancel
// (cancel()) on a mail whose recipients or body they changed asks first
// whether to drop it, keep it as a draft or go on writing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ios_layer/uikit/mail_message.h"
#include "ios_layer/uikit/view_controller.h"

namespace pelk::ui {

enum class MailComposeResult { kCancelled = 0, kSaved = 1, kSent = 2, kFailed = 3 };

struct MailAttachment {
    std::vector<uint8_t> data;
    std::string mime_type;
    std::string file_name;
};

class MailComposeViewController;

class MailComposeDelegate {
public:
    virtual ~MailComposeDelegate() = default;
    virtual void did_finish(MailComposeViewController &composer, MailComposeResult result) = 0;
};

class MailComposeViewController : public ViewController {
public:
    static bool can_send_mail();
    static void set_can_send_mail(bool can);

    void set_subject(std::string s) { subject_ = std::move(s); }
    const std::string &subject() const { return subject_; }
    void set_to_recipients(std::vector<std::string> to) { to_ = std::move(to); }
    const std::vector<std::string> &to_recipients() const { return to_; }
    void set_message_body(std::string body, bool is_html) {
        body_ = std::move(body);
        html_ = is_html;
    }
    const std::string &message_body() const { return body_; }
    bool body_is_html() const { return html_; }
    void add_attachment(std::vector<uint8_t> data, std::string mime_type, std::string file_name) {
        attachments_.push_back({std::move(data), std::move(mime_type), std::move(file_name)});
    }
    const std::vector<MailAttachment> &attachments() const { return attachments_; }
    void set_mail_compose_delegate(std::weak_ptr<MailComposeDelegate> d) {
        delegate_ = std::move(d);
    }

    // A person's choice; the delegate decides what happens (it dismisses the
    // composer as a rule). False when Send or Save was refused for its
    // recipients: nothing was written, the delegate was not called and the
    // mail stays as it is.
    bool finish(MailComposeResult result);

    // What a person's Cancel asks while the mail holds what they typed, in
    // the person's language: the question and its three buttons.
    struct DiscardQuestion {
        std::string message;
        std::string discard;  // finishes as cancelled: the typed text goes
        std::string save;     // finishes as saved, into the drafts
        std::string keep;     // back to the mail
    };
    // The recipients or the body differ from what the composer first showed.
    bool edited() const;
    // A person's Cancel: a mail as first shown finishes as cancelled at once
    // (true); an edited one asks the question first (false), its buttons
    // in the order keep, save, discard.
    bool cancel(const DiscardQuestion &question);
    // How the composer last finished, if it has.
    const std::optional<MailComposeResult> &last_result() const { return last_result_; }

    // The file the last Send or Save wrote, and why the last one failed.
    const std::string &written_path() const { return written_path_; }
    const std::string &failure() const { return failure_; }
    // Why the last Send or Save wrote nothing, for the person.
    MailProblem problem() const { return problem_; }
    // How often a choice was made (finish() was called), so that a caller
    // can tell whether the problem is one of its own choice.
    uint64_t choices() const { return choices_; }

protected:
    // Keeps what the mail holds when it is first shown.
    void view_did_load() override;

private:
    std::string subject_;
    std::vector<std::string> to_;
    std::string body_;
    bool html_ = false;
    std::vector<MailAttachment> attachments_;
    std::weak_ptr<MailComposeDelegate> delegate_;
    std::string written_path_;
    std::string failure_;
    MailProblem problem_ = MailProblem::kNone;
    uint64_t choices_ = 0;
    std::optional<MailComposeResult> last_result_;
    // The recipients and body as first shown.
    std::optional<std::vector<std::string>> shown_to_;
    std::string shown_body_;
};

}  // namespace pelk::ui
