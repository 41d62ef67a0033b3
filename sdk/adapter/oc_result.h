// Result notifications: every engine result that the extension must see
// leaves as one notification "sendMessageToOC" on the default notification
// centre, posted synchronously on the calling thread (the administration
// task). Its user info is a dictionary of strings:
//   "func"    the name of the result function below,
//   "result"  the result code as decimal text ("%d"),
//   "content" a dictionary of strings, only where a result carries one.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "ios_layer/foundation/value.h"

// A result code: message type in the high 16 bits, detail in the low 16.
using MsgCode = uint32_t;

inline constexpr uint32_t MsgCode_Type(MsgCode code) {
    return code >> 16;
}

inline constexpr MsgCode MSG_FIRSTCONN_SUCCESS = 0x10000;
inline constexpr MsgCode MSG_FIRSTCONN_FAILED = 0x10001;
inline constexpr MsgCode MSG_SITES_REPORTED = 0x10002;
inline constexpr MsgCode MSG_LINKSEL_SUCCESS = 0x10004;
inline constexpr MsgCode MSG_LINKSEL_FAILED = 0x10005;
inline constexpr MsgCode MSG_LOGIN_SUCCESS = 0x20000;
inline constexpr MsgCode MSG_MODIFYPWD_SUCCESS = 0x40000;
inline constexpr MsgCode MSG_TUNNEL_START_FAILED = 0x70001;
inline constexpr MsgCode MSG_TUNNEL_UDP_FAILED = 0x70002;
inline constexpr MsgCode MSG_TUNNEL_FORCED_OFFLINE = 0xB0000;
inline constexpr MsgCode MSG_TUNNEL_RECONNECT_FAILED = 0xB0002;
inline constexpr MsgCode MSG_TUNNEL_VNIC_ERROR = 0xB0003;
inline constexpr MsgCode MSG_TUNNEL_DHCP_RENEW_FAILED = 0xB0004;

// The business-control code that ends a logout; the logout notification
// always carries it.
inline constexpr uint32_t SSL_LOGOUT_RESULT = 44;

inline constexpr char OC_NOTIFICATION_NAME[] = "sendMessageToOC";

// The first-connect information reported with a success; a failure reports
// all numbers 0 and both texts empty. Texts are read by the caller within
// their fields.
struct FirstConnResult {
    uint32_t CauthType = 0;
    uint32_t Verification = 0;
    uint32_t VersionMS = 0;
    uint32_t VersionLS = 0;
    std::string_view GatewayListIP;
    uint32_t GatewayListPort = 0;
    uint32_t GatewayListDelay = 0;
    uint32_t BestGatewayListFlag = 0;
    std::string_view VpnclientClientName;
    // A failure on a refused gateway certificate: the verdict's text, in
    // the content as "CertRefused"; empty (and left out) otherwise.
    std::string_view CertRefused;
    // A failure where the host told why no gateway was reached: one of the
    // words below, in the content as "ConnectFailure"; empty (and left out)
    // otherwise.
    std::string_view ConnectFailure;
};

// The words of "ConnectFailure": no route to the gateway (no network), an
// IPv6-only network, a port where nothing listens, a gateway that did not
// answer or ended the connection from a network with a route to it, and a
// name not found on a network.
inline constexpr std::string_view kConnectFailureNoNetwork = "noNetwork";
inline constexpr std::string_view kConnectFailureIpv4Needed = "ipv4Needed";
inline constexpr std::string_view kConnectFailureRefused = "refused";
inline constexpr std::string_view kConnectFailureNoAnswer = "noAnswer";
inline constexpr std::string_view kConnectFailureNameNotFound = "nameNotFound";

// The selected link reported with a link-selection success.
struct LinkSelResult {
    uint32_t LinkSelectRet = 0;
    std::string_view GatewayIP;
    uint32_t LinkSelectPort = 0;
};

// Builders of the user info, without posting.
pelk::ios::Dictionary OCResult_FirstConnect(MsgCode code, const FirstConnResult &info);
pelk::ios::Dictionary OCResult_LinkSel(MsgCode code, const LinkSelResult *link);
pelk::ios::Dictionary OCResult_LogIn(MsgCode code, uint16_t alarm_notice, uint16_t alarm_time);
pelk::ios::Dictionary OCResult_ModifyPWD(MsgCode code);
pelk::ios::Dictionary OCResult_CnemStart(MsgCode code);
pelk::ios::Dictionary OCResult_LogOut(uint32_t result);

// Posts the notification with the dictionary as its user info.
void sendMessageToOC(pelk::ios::Dictionary user_info);

// The result functions: build and post. Each returns 0 once posted.
uint32_t firstConnect_result(MsgCode code, const FirstConnResult &info);
// With a link (success) the content carries it; without (failure) there is
// no content.
uint32_t linkSelResult(MsgCode code, const LinkSelResult *link);
// The alarm values travel only with a login success (0x20000).
uint32_t ssl_login_result(MsgCode code, uint16_t alarm_notice, uint16_t alarm_time);
uint32_t ssl_ModifyPWD_result(MsgCode code);
uint32_t cnem_start_result(MsgCode code);
uint32_t ssl_login_out(uint32_t result);

// The link result of any record with the fields LinkSelectRet,
// GatewayIP[N] and LinkSelectPort (the preference module's record). A
// GatewayIP without a terminator is refused: 1, nothing posted.
template <typename Rec>
requires requires(const Rec &r) {
    r.LinkSelectRet;
    r.GatewayIP;
    r.LinkSelectPort;
}
uint32_t linkSelResult(MsgCode code, const Rec *rec) {
    if (rec == nullptr) {
        return linkSelResult(code, static_cast<const LinkSelResult *>(nullptr));
    }
    const size_t len = strnlen(rec->GatewayIP, sizeof(rec->GatewayIP));
    if (len == sizeof(rec->GatewayIP)) {
        return 1;
    }
    const LinkSelResult link{rec->LinkSelectRet, std::string_view(rec->GatewayIP, len),
                             rec->LinkSelectPort};
    return linkSelResult(code, &link);
}
