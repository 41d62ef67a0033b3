// A composed mail as one RFC 5322 message with MIME parts (RFC 2045-2047),
// and the local outbox and drafts folders that the composer writes it to.
// Nothing goes to the network: a sent mail is a file in the outbox.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::ui {

struct MailAttachment;

struct MailDraft {
    std::string from;  // empty: kDefaultMailFrom
    std::vector<std::string> to;
    std::string subject;
    std::string body;  // UTF-8
    bool body_is_html = false;
    const std::vector<MailAttachment> *attachments = nullptr;
};

inline constexpr std::string_view kDefaultMailFrom = "pelkclient@localhost";

// Why a mail cannot be written, for a person to be told in their language.
enum class MailProblem {
    kNone,
    kNoRecipient,   // Send with nobody to send to
    kBadRecipient,  // a recipient without "@", or with a comma or line break
    kLineBreak,     // the sender, the subject or an attachment name holds one
    kNoRandom,      // no random bytes for the boundary and message id
    kNotWritable,   // the outbox or the drafts folder cannot be written
};

// The recipients' problem, if any: none for Send (require_recipient) is
// kNoRecipient, one that is no address kBadRecipient.
MailProblem recipients_problem(const std::vector<std::string> &to, bool require_recipient);

// The message text with CRLF line ends: headers (From, To, Subject as an
// RFC 2047 encoded word, Date, Message-ID, MIME-Version), then a
// multipart/mixed body: the text as base64 UTF-8, then each attachment as
// base64. A type that is no "type/subtype" token pair is written as
// application/zip for a ".zip" name, else application/octet-stream. Nothing,
// with *error set, for a header value holding CR or LF, a recipient without
// "@", or no recipient at all when require_recipient; *problem (when given)
// says which, for the person.
std::optional<std::string> render_mail_message(const MailDraft &draft, std::time_t date,
                                               bool require_recipient, std::string *error,
                                               MailProblem *problem = nullptr);

// The MIME type an attachment is written with (see above).
std::string mail_attachment_type(std::string_view mime_type, std::string_view file_name);

// <state>/mail/outbox and <state>/mail/drafts, made 0700 on first use;
// empty when there is no state folder or it cannot be made.
std::string mail_outbox_path();
std::string mail_drafts_path();

// Writes text as a new file "<time>-<random>.eml" (0600, never over an
// existing file or through a link) in folder; its path, or empty.
std::string write_mail_file(const std::string &folder, const std::string &text);

}  // namespace pelk::ui
