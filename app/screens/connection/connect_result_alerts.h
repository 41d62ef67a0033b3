// What the main screen does with the extension's results: the alert of each
// outcome with its button and what the button does, and the readers that
// sort a result record (outside input: a wrongly typed entry reads as
// absent) into those outcomes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ios_layer/foundation/value.h"
#include "ios_layer/uikit/view_controller.h"

namespace pelk::app {

// Result codes the main screen acts on.
inline constexpr uint32_t kFirstConnectFailed = 0x10001;
inline constexpr uint32_t kLinkSelectFailed = 0x10005;
inline constexpr uint32_t kReconnectFailed = 0xb0002;
inline constexpr uint32_t kForcedOffline = 0xb0000;
inline constexpr uint32_t kAddressAssignmentFailed = 0xb0004;
inline constexpr uint32_t kTunnelUpResult = 0x70000;
inline constexpr uint32_t kUdpTunnelFailed = 0x70002;
// The tunnel failed: on the way up, or once up when the gateway took its
// address back.
inline constexpr uint32_t kTunnelFailedResult = 0x70001;

// The outcomes, numbered as the rows of the table below.
enum class ResultRow : int {
    kFirstConnectFailed = 1,     // "firstConnect" 0x10001
    kNoAuthType = 2,             // "firstConnect" without "CauthType": no alert
    kOtherLoginMethod = 3,       // "CauthType" not "0"
    kLinkSelFailedSaved = 4,     // saved credentials, "linkSel" 0x10005
    kTunnelUp = 5,               // "auth" 0x20000, then "cnem" 0x70000
    kTunnelFailed = 6,           // "auth" 0x20000, then another "cnem"
    kPasswordExpired = 7,        // "auth" 0x30008
    kWrongPassword = 8,          // "auth" 0x30004: the stored password goes
    kLoginFailed = 9,            // "auth", any other result
    kLinkSelFailedNoSaved = 10,  // no saved credentials, "linkSel" 0x10005
    kOpenLogin = 11,             // no saved credentials: the login form, no alert
    kReconnectionFailed = 12,    // monitor, "cnem" 0xb0002
    kForcedOffline = 13,         // monitor, "cnem" 0xb0000
    kAddressFailed = 14,         // monitor, "cnem" 0xb0004
    kReconnectFirstFailed = 15,  // reconnection waiter, 0x10001
    kUdpStopped = 16,            // monitor, "cnem" 0x70002 after the tunnel was up
};

inline constexpr int kResultRowCount = 16;

struct ResultAlertRow {
    ResultRow row;
    // The alert's text key; nullptr: no alert (rows 2 and 11, and row 5
    // unless the password is about to expire).
    const char *messageKey;
    const char *buttonKey;
    ui::AlertActionStyle buttonStyle;
    // What the button does, in this order.
    bool clearFirstConnFailFlag;
    bool switchOff;
    bool disconnect;
    bool openLogin;
    bool reconnect;
    bool clearWaiterFlag;
};

// The row of an outcome.
const ResultAlertRow &resultAlertRow(ResultRow row);

// A record's "result" as a number (0 when absent or not decimal).
uint32_t recordResult(const ios::Dictionary &record);

// Where a "firstConnect" record leads: row 1, 2, 3, or nothing for a login
// by user name and password ("CauthType" "0").
std::optional<ResultRow> firstConnectRow(const ios::Dictionary &record);
// The alert text of a failed first connect when the record says the
// gateway's certificate was refused ("CertRefused" in its content, the
// library's text of the verdict): the text of the cause when it has one of
// its own (self-signed, issued by an authority nobody trusts, expired, not
// valid yet, made out to another name), else the refused certificate's
// general text. Without "CertRefused", the text of the cause the host
// named under "ConnectFailure" ("noNetwork": no route to the gateway;
// "ipv4Needed": an IPv6-only network; "refused": nothing listens on the
// port; "noAnswer": the gateway did not answer, or ended the connection,
// from a network with a route to it; "nameNotFound": its name was not
// found on a network); null when neither is there (the row's own text).
const char *firstConnectFailureKey(const ios::Dictionary &record);
// The general text of a refused gateway certificate.
inline constexpr const char *kFirstConnectCertKey = "PREF_MSGCODE_FIRSTCONN_CERT";

// Where a login's "auth" record leads when it is not 0x20000, by the
// result's cause: row 7 (password expired), 8 (password refused) or 9.
ResultRow authFailureRow(uint32_t code);
// The alert text key of that row for the code: row 7's own, else the text of
// the result's cause (as on the login form).
const char *authFailureMessageKey(uint32_t code);

// The tunnel event the connected monitor acts on in the stored item: a
// "cnem" record with 0xb0002, 0xb0000 or 0xb0004 gives row 12, 13 or 14;
// when the tunnel was up (tunnelWasUp; on the way up the waiter takes these
// results) 0x70002 gives row 16 (the UDP tunnel of a running tunnel stopped
// carrying traffic) and 0x70001 row 14 (the gateway took the running
// tunnel's address back), or row 6 when its content names settings the
// system refused (tunnelStartFailureKey gives that row's text); anything
// else (nothing stored, another type or
// result) nothing. The "source" is not looked at: the extension alone
// writes "cnem".
std::optional<ResultRow> connectedEventRow(const std::optional<ios::Value> &item,
                                           bool tunnelWasUp = false);

// Whether the tunnel is up after the stored item, given whether it was up
// before: a "cnem" 0x70000 (the settings arrived) brings it up; a record of
// a connection being made ("firstConnect", "linkSel", "auth") means a new
// one is on its way up; anything else leaves it as it was.
bool tunnelUpAfter(const std::optional<ios::Value> &item, bool wasUp);

// The row a list notification names in its user info under "text": its
// decimal value, 0 when missing or not a number.
long notificationRow(const ios::Dictionary &userInfo);

}  // namespace pelk::app
