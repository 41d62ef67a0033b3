// How the connection forms read the extension's results (AppEXResult
// records from "transBridgeForUI", written by another process and so read
// as outside input: a wrongly typed entry reads as absent) and which alert
// and follow-up each result leads to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/services/result_wait.h"
#include "extension/shared/login_results.h"
#include "ios_layer/foundation/value.h"

namespace pelk::app {

// Result codes the forms act on besides the login's
// (extension/shared/login_results.h).
inline constexpr uint32_t kTunnelUp = 0x70000;
inline constexpr uint32_t kModifyPasswordSucceeded = 0x40000;
// The gateway took the change and never answered it (the engine ends it
// after 20 s): whether the password changed is not known.
inline constexpr uint32_t kModifyPasswordNoAnswer = 0x40012;

// A password handed to the engine lives in a 128-byte field with its
// terminating zero; a user name in a 256-byte one.
inline constexpr size_t kPasswordByteLimit = 128;
inline constexpr size_t kUserNameByteLimit = 255;

// What the login form does after the OK of a login refusal's alert.
enum class LoginFollowUp {
    kStay,                // the form stays for another attempt
    kOpenPasswordChange,  // the first login: the password must be changed
    kCloseCancelled,      // the password expired: the block gets "1", the form closes
};

struct LoginFailureRow {
    long logLevel;
    const char *logText;
    const char *alertKey;
    LoginFollowUp followUp;
};

// The row of a login result other than 0x20000, by its cause
// (ext::LoginResultCause): each cause that is no refusal of the credentials
// has a text of its own; the refusals and codes nobody knows ask to check
// the user name and password.
LoginFailureRow loginFailureRow(uint32_t code);

// The tunnel start's result when its UDP tunnel carried nothing (Quick
// mode on a network that blocks UDP).
inline constexpr uint32_t kTunnelUdpBlocked = 0x70002;
// The tunnel start's result when it got no address (the gateway refused
// the one it asked for).
inline constexpr uint32_t kTunnelNoAddress = 0xb0004;
// The alert text of a tunnel start that failed (any "cnem" result but
// 0x70000): the blocked UDP's own text, which names the modes that use TLS,
// the missing address's, else the failed start's.
const char *tunnelStartFailureKey(uint32_t code);
// The same for a "cnem" record: when its content says the tunnel's settings
// were refused because another VPN service's tunnel holds the machine
// ("SettingsRefused" "hostNetworkInUse", a tunnel that came up after this
// one started), the text that says a connection runs; else by its code.
const char *tunnelStartFailureKey(const ios::Dictionary &cnemRecord);

// The alert text of a result that ends a tunnel's start before its login:
// a failed first connect (the refused certificate's cause when the record
// names one, as on the main screen) or a failed link selection; nullptr for
// every other record, after which the login goes on.
const char *startStageFailureKey(const ios::Dictionary &record);

// The alert of a login that got no result from the extension in time: the
// gateway (or the extension) never answered.
inline constexpr const char *kLoginNoAnswerKey = "AUTH_MSGCODE_LOGIN_NO_ANSWER";

// The alert key of a password-change result code: the service's text for
// kModifyPasswordNoService, the unanswered change's own text for
// kModifyPasswordNoAnswer, 0x40001's text for any other code outside
// 0x40000-0x4000d.
const char *modifyPasswordAlertKey(uint32_t code);

// The password form's local checks on the fields' texts as they stand (not
// trimmed): the key of the first failed check, or nullptr.
const char *modifyPasswordLocalCheck(std::string_view oldPassword, std::string_view newPassword,
                                     std::string_view confirmPassword);

// A record's "content" read as an integer the way the tunnel-up record
// carries the route mode: a decimal text (leading blanks and sign allowed,
// reading stops at the first other character) or a number; nothing for
// anything else or an absent "content".
std::optional<long> contentAsInteger(const ios::Dictionary &record);

// Whether the tunnel-up record asks for the connected notice (route mode 2
// or 3: the tunnel carries more than the company's routes).
bool tunnelUpPostsNotice(const ios::Dictionary &cnemRecord);

// The password-age alert of a successful login: when the record's content
// has "PwAlarmNotice" "1", the maturity text with every "0" replaced by
// "PwAlarmTime" (unchanged when that is absent); nothing otherwise.
std::optional<std::string> passwordAlarmMessage(const ios::Dictionary &authRecord,
                                                std::string_view maturityText);

// Every "from" in text replaced by "to", left to right, never re-scanning
// what was put in.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

}  // namespace pelk::app
