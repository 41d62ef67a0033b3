// Reading the app's provider messages: UTF-8 JSON text of one object whose
// "action" member names what to do. The other members read are "content"
// (the level of "logLevel", a number or numeric text) and "oldPassword" and
// "newPassword" (the passwords of "modifyPassword", in clear).
//
// The body comes from another process and is read as hostile: its size and
// nesting are bounded before anything is kept, members of an unexpected kind
// read as absent, and the passwords go straight into the engine's fixed
// record, which is wiped when the message goes away. Nothing of the body
// itself ever appears in a reason or a log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sdk/core/records/ssl_records.h"

namespace pelk::ext {

// The app's messages are a few short members; a body past this size is no
// message of the app's and is refused before it is parsed.
inline constexpr size_t kMaxProviderMessageSize = 64 * 1024;
// The app's messages are flat objects. Members nested below the top are
// skipped, but a body nested deeper than this is refused, so that no hostile
// text can make the parser hold an unbounded stack of open values.
inline constexpr size_t kMaxProviderMessageNesting = 16;

inline constexpr const char *kActionGetLogData = "getLogData";
inline constexpr const char *kActionClickButton = "clickButton";
inline constexpr const char *kActionLogLevel = "logLevel";
inline constexpr const char *kActionModifyPassword = "modifyPassword";

enum class ProviderAction {
    kNone,  // no JSON object, or no "action" text in it
    kGetLogData,
    kClickButton,
    kLogLevel,
    kModifyPassword,
    kUnknown,  // an "action" text that names none of the four
};

// The action's text for a log line; "(none)" and "(unknown)" for the two
// cases whose text is not one of ours.
const char *provider_action_name(ProviderAction action);

struct ProviderMessage {
    ProviderAction action = ProviderAction::kNone;
    // Why the body gave no action (kNone only). Never holds text of the body.
    std::string why;
    // The byte length of an unknown action's text.
    size_t unknown_action_size = 0;
    // "content" as an integer: a number truncated toward zero and held to
    // the range of long, numeric text read like a number typed by a person
    // (leading blanks, a sign, digits up to the first other character), true
    // 1; anything else, and no "content", 0.
    long content = 0;
    // "oldPassword" and "newPassword" for a password change: each text (up
    // to a zero inside it) cut to at most 127 bytes, never inside a UTF-8
    // character, zero-ended, the
    // rest of each field zero. All zero for every other action, and for a
    // member that is no text.
    SslModifyPwdInfo passwords{};

    ProviderMessage() = default;
    ProviderMessage(const ProviderMessage &) = default;
    ProviderMessage &operator=(const ProviderMessage &) = default;
    // Every copy wipes its own passwords.
    ~ProviderMessage();
};

// Reads one message body. Never fails: a body that is no message reads as
// kNone with the reason in why.
ProviderMessage read_provider_message(std::span<const uint8_t> body);

// Numeric text as an integer: leading blanks, an optional sign, then decimal
// digits up to the first other character, held to the range of long; 0 when
// no digit follows.
long integer_of_text(std::string_view text);

// Writes text into a fixed text field of size bytes: the text up to its
// first zero byte, at most size - 1 bytes of it, cut before a UTF-8
// character that would not fit whole, then zeros to the end.
void set_text_field(char *field, size_t size, std::string_view text);

}  // namespace pelk::ext
