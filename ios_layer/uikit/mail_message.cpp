/*
 * Turns a draft into one multipart/mixed message and stores it as an .eml file.
 * render_mail_message runs its checks and draws its random bytes before it builds any text, so a
 * refusal yields no partial message, only a reason and a problem code. Body and attachments both
 * go out as base64 parts between boundary lines. The folder functions and write_mail_file signal
 * failure with an empty string, so a folder result can be passed straight on to the writer.
 */
#include "ios_layer/uikit/mail_message.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "ios_layer/uikit/mail_compose.h"
#include "platform/core/pelk_state_dir.h"
#include "platform/base/write_all.h"

namespace pelk::ui {
namespace {

bool HasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

std::string Base64(const uint8_t *data, size_t size) {
    // Four characters for each started group of three bytes, plus the terminating NUL that
    // EVP_EncodeBlock writes: 5 bytes need 8 + 1. The resize below drops the NUL.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data,
                                  static_cast<int>(size));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

std::string Base64(std::string_view s) {
    return Base64(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

// Base64 lines of at most 76 characters (RFC 2045 6.8).
std::string Base64Lines(const uint8_t *data, size_t size) {
    const std::string all = Base64(data, size);
    std::string out;
    for (size_t i = 0; i < all.size(); i += 76) {
        out += all.substr(i, 76) + "\r\n";
    }
    return out;
}

bool IsPrintableAscii(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return true;
}

// An RFC 2047 "B" encoded word per run of whole UTF-8 characters, so that
// each stays within the 75-character limit of an encoded word.
std::string EncodedWords(std::string_view text) {
    // Plain text containing "=?" is encoded as well, since a mail reader could take it for an
    // encoded word.
    if (IsPrintableAscii(text) && text.find("=?") == std::string_view::npos) {
        return std::string(text);
    }
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = i;
        while (end < text.size()) {
            size_t next = end + 1;
            // UTF-8 continuation bytes have the form 10xxxxxx; skipping them moves next to the
            // start of the following character, so no character is split between two words.
            while (next < text.size() && (static_cast<uint8_t>(text[next]) & 0xC0) == 0x80)
                ++next;
            // With the 12 characters of "=?UTF-8?B?" and "?=" the word is at most 72 long; 48
            // bytes would make 76, over the limit.
            if (next - i > 45)
                break;  // 45 bytes -> 60 base64 characters
            end = next;
        }
        // Reached only when a malformed run of continuation bytes exceeds 45; taking one byte
        // keeps the outer loop moving.
        if (end == i)
            end = i + 1;
        // Words are folded onto continuation lines. Readers drop the white space between adjacent
        // encoded words, so the text joins up again.
        out += (out.empty() ? "" : "\r\n ") + std::string("=?UTF-8?B?") +
               Base64(text.substr(i, end - i)) + "?=";
        i = end;
    }
    return out;
}

bool IsToken(std::string_view s) {
    if (s.empty())
        return false;
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7f ||
            std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) !=
                std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Escapes quotes and backslashes only, so control characters have to be ruled out by the caller.
std::string QuotedParameter(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// name@domain: one "@" with something on either side, and no space, comma
// or control character (a line break would start a header of its own).
bool IsMailAddress(std::string_view r) {
    // "a@b" passes; "@b", "a@", "a@@b" and an empty string do not. Bytes above 0x7F are accepted.
    const size_t at = r.find('@');
    if (at == 0 || at == std::string_view::npos || at + 1 == r.size() ||
        r.find('@', at + 1) != std::string_view::npos) {
        return false;
    }
    return std::none_of(r.begin(), r.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F || c == ',';
    });
}

// Two digits per byte, so 12 bytes give 24 characters; empty when the random generator fails.
std::string RandomHex(size_t bytes) {
    std::vector<uint8_t> r(bytes);
    if (RAND_bytes(r.data(), static_cast<int>(r.size())) != 1) {
        return {};
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : r) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

std::string MailFolder(const char *leaf) {
    const std::string state = pelk::state_dir();
    if (state.empty())
        return {};
    const std::string path = state + "/mail/" + leaf;
    return pelk::make_private_dirs(path) ? path : std::string();
}

}  // namespace

// Keeps the given type only if it is two bare tokens around one slash. "text/plain; charset=x"
// fails on the semicolon and space, and the file name then decides; the ".zip" test is
// case-sensitive.
std::string mail_attachment_type(std::string_view mime_type, std::string_view file_name) {
    const size_t slash = mime_type.find('/');
    if (slash != std::string_view::npos && IsToken(mime_type.substr(0, slash)) &&
        IsToken(mime_type.substr(slash + 1))) {
        return std::string(mime_type);
    }
    const bool zip = file_name.size() >= 4 && file_name.substr(file_name.size() - 4) == ".zip";
    return zip ? "application/zip" : "application/octet-stream";
}

// An empty list is a problem only when a recipient is required, while the addresses present are
// checked either way.
MailProblem recipients_problem(const std::vector<std::string> &to, bool require_recipient) {
    if (require_recipient && to.empty()) {
        return MailProblem::kNoRecipient;
    }
    for (const std::string &r : to) {
        if (!IsMailAddress(r)) {
            return MailProblem::kBadRecipient;
        }
    }
    return MailProblem::kNone;
}

std::optional<std::string> render_mail_message(const MailDraft &draft, std::time_t date,
                                               bool require_recipient, std::string *error,
                                               MailProblem *problem) {
    auto refuse = [&](MailProblem which, std::string why) -> std::optional<std::string> {
        if (error != nullptr)
            *error = std::move(why);
        if (problem != nullptr)
            *problem = which;
        return std::nullopt;
    };
    // The problem is reset here but error is written only on refusal, so a caller reusing the
    // string clears it first.
    if (problem != nullptr)
        *problem = MailProblem::kNone;
    const std::string from = draft.from.empty() ? std::string(kDefaultMailFrom) : draft.from;
    // These values go into header lines, where a line break would end the field and start another.
    if (HasLineBreak(from) || HasLineBreak(draft.subject)) {
        return refuse(MailProblem::kLineBreak, "a header field holds a line break");
    }
    switch (recipients_problem(draft.to, require_recipient)) {
        case MailProblem::kNoRecipient:
            return refuse(MailProblem::kNoRecipient, "no recipient");
        case MailProblem::kBadRecipient:
            return refuse(
                MailProblem::kBadRecipient,
                "not a mail address: a recipient needs one \"@\" and no line break or comma");
        default:
            break;
    }
    std::string to;
    for (const std::string &r : draft.to) {
        to += (to.empty() ? "" : ", ") + r;
    }
    if (draft.attachments != nullptr) {
        for (const MailAttachment &a : *draft.attachments) {
            if (HasLineBreak(a.file_name) || HasLineBreak(a.mime_type)) {
                return refuse(MailProblem::kLineBreak, "an attachment name holds a line break");
            }
        }
    }
    // All part contents are base64, which has no underscore, so the boundary cannot occur inside
    // them.
    const std::string boundary = "=_pelk_" + RandomHex(12);
    const std::string id = RandomHex(16);
    // The fixed prefix is 7 characters long; a boundary no longer than that means RandomHex
    // returned nothing.
    if (boundary.size() <= 7 || id.empty()) {
        return refuse(MailProblem::kNoRandom, "no random bytes");
    }
    char when[64];
    std::tm tm{};
    // UTC, to match the literal +0000 in the format.
    gmtime_r(&date, &tm);
    std::strftime(when, sizeof when, "%a, %d %b %Y %H:%M:%S +0000", &tm);

    std::string m;
    m += "From: " + from + "\r\n";
    if (!to.empty())
        m += "To: " + to + "\r\n";
    m += "Subject: " + EncodedWords(draft.subject) + "\r\n";
    m += std::string("Date: ") + when + "\r\n";
    m += "Message-ID: <" + id + "@pelkclient.localhost>\r\n";
    m += "MIME-Version: 1.0\r\n";
    // The second line break makes the blank line that ends the headers; each part's headers end
    // the same way.
    m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    m += "--" + boundary + "\r\n";
    m += std::string("Content-Type: ") + (draft.body_is_html ? "text/html" : "text/plain") +
         "; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    m += Base64Lines(reinterpret_cast<const uint8_t *>(draft.body.data()), draft.body.size());
    if (draft.attachments != nullptr) {
        for (const MailAttachment &a : *draft.attachments) {
            const std::string name = IsPrintableAscii(a.file_name)
                                         ? QuotedParameter(a.file_name)
                                         : "\"" + EncodedWords(a.file_name) + "\"";
            m += "--" + boundary + "\r\n";
            m += "Content-Type: " + mail_attachment_type(a.mime_type, a.file_name) +
                 "; name=" + name + "\r\n";
            m += "Content-Transfer-Encoding: base64\r\n";
            m += "Content-Disposition: attachment; filename=" + name + "\r\n\r\n";
            m += Base64Lines(a.data.data(), a.data.size());
        }
    }
    // The trailing "--" marks the end of the last part. Base64Lines ends each line with CRLF, and
    // for empty data the blank line after the part's headers provides it, so a boundary starts on
    // its own line.
    m += "--" + boundary + "--\r\n";
    return m;
}

std::string mail_outbox_path() {
    return MailFolder("outbox");
}

std::string mail_drafts_path() {
    return MailFolder("drafts");
}

std::string write_mail_file(const std::string &folder, const std::string &text) {
    if (folder.empty())
        return {};
    const std::string path =
        folder + "/" + std::to_string(std::time(nullptr)) + "-" + RandomHex(6) + ".eml";
    // O_EXCL makes an existing name an error instead of overwriting that mail, O_NOFOLLOW refuses
    // a symbolic link as the last path component, and mode 0600 limits access to the owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return {};
    // A partly written file is removed, so the folder is not left with a truncated mail.
    if (!pelk::write_all(fd, text)) {
        ::close(fd);
        ::unlink(path.c_str());
        return {};
    }
    // close can report a write error that was delayed, so its failure counts as a failed write.
    if (::close(fd) != 0) {
        ::unlink(path.c_str());
        return {};
    }
    return path;
}

}  // namespace pelk::ui
