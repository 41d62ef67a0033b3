#include "app/screens/connection/connect_result_alerts.h"

#include <openssl/x509_vfy.h>

#include <array>
#include <initializer_list>
#include <string_view>

#include "app/screens/connection/connection_results.h"
#include "app/services/result_wait.h"
#include "ios_layer/foundation/string_values.h"

namespace pelk::app {
namespace {

constexpr const char *kOk = "UI_CHANGEPWD_PUSHBUTTON_OK";
constexpr const char *kFirstConnFail = "PREF_MSGCODE_FIRSTCONN_FAIL";
constexpr ui::AlertActionStyle kDefault = ui::AlertActionStyle::kDefault;
constexpr ui::AlertActionStyle kCancel = ui::AlertActionStyle::kCancel;

// row, message, button, style, then the button's steps: clear the
// first-connect alert flag, switch off, disconnect, open the login form,
// reconnect, clear the waiter flag.
constexpr std::array<ResultAlertRow, kResultRowCount> kRows{{
    {ResultRow::kFirstConnectFailed, kFirstConnFail, kOk, kDefault, true, true, true, false, false,
     true},
    {ResultRow::kNoAuthType, nullptr, nullptr, kDefault, false, false, false, false, false, false},
    {ResultRow::kOtherLoginMethod, "UI_PROXYSETTING_OTHER_MODE", kOk, kDefault, false, false, true,
     false, false, true},
    {ResultRow::kLinkSelFailedSaved, kFirstConnFail, kOk, kDefault, false, true, true, false, false,
     true},
    {ResultRow::kTunnelUp, "UI_LOGINKEY_MATURITY", kOk, kDefault, false, false, false, false, false,
     false},
    {ResultRow::kTunnelFailed, "CNEM_MSGCODE_START_FAIL", kOk, kDefault, false, false, true, false,
     false, true},
    {ResultRow::kPasswordExpired, "AUTH_MSGCODE_LOGIN_USEREXPIREWEAK_ERROR", kOk, kDefault, false,
     false, true, false, false, true},
    {ResultRow::kWrongPassword, "AUTH_MSGCODE_LOGIN_FAIL", kOk, kDefault, false, false, false, true,
     false, true},
    {ResultRow::kLoginFailed, "AUTH_MSGCODE_LOGIN_FAIL", kOk, kDefault, false, false, true, false,
     false, true},
    {ResultRow::kLinkSelFailedNoSaved, kFirstConnFail, kOk, kDefault, false, true, true, false,
     false, true},
    {ResultRow::kOpenLogin, nullptr, nullptr, kDefault, false, false, false, true, false, false},
    {ResultRow::kReconnectionFailed, "UI_PROXYSETTING_RECONNECTION_FAILED",
     "UI_PROXYSETTING_RECONNECTION_CLICK", kCancel, false, false, false, false, true, false},
    {ResultRow::kForcedOffline, "UI_MAIN_OFFLINE_FORCED", kOk, kCancel, false, false, false, false,
     false, false},
    {ResultRow::kAddressFailed, "UI_MAIN_CNEM_DHCP_ERROR", kOk, kCancel, false, false, false, false,
     false, false},
    {ResultRow::kReconnectFirstFailed, kFirstConnFail, kOk, kDefault, false, true, true, false,
     false, false},
    {ResultRow::kUdpStopped, "UI_MAIN_CNEM_UDP_BLOCKED", kOk, kCancel, false, false, false, false,
     false, false},
}};

// The causes of a refused gateway certificate that the person can act on,
// each with the verification verdicts that name it. The engine hands on
// the library's text of its verdict (X509_verify_cert_error_string), which
// is read back here through the same function, so that the wording of the
// library in use is what matches.
struct CertCause {
    const char *key;
    std::initializer_list<int> verdicts;
};

const std::array<CertCause, 5> &certCauses() {
    static const std::array<CertCause, 5> causes{{
        {"PREF_MSGCODE_FIRSTCONN_CERT_SELF_SIGNED", {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT}},
        // A chain that ends in a root nobody here trusts, or that names an
        // issuer nobody here knows.
        {"PREF_MSGCODE_FIRSTCONN_CERT_UNTRUSTED_ISSUER",
         {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
          X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE,
          X509_V_ERR_CERT_UNTRUSTED}},
        {"PREF_MSGCODE_FIRSTCONN_CERT_EXPIRED", {X509_V_ERR_CERT_HAS_EXPIRED}},
        {"PREF_MSGCODE_FIRSTCONN_CERT_NOT_YET_VALID", {X509_V_ERR_CERT_NOT_YET_VALID}},
        {"PREF_MSGCODE_FIRSTCONN_CERT_OTHER_NAME",
         {X509_V_ERR_HOSTNAME_MISMATCH, X509_V_ERR_IP_ADDRESS_MISMATCH}},
    }};
    return causes;
}

// The text of a connect the host refused for a cause it named; null for
// none or a word this app does not know (the row's own text).
const char *connectFailureKey(const ios::Dictionary &content) {
    static constexpr struct {
        std::string_view word;
        const char *key;
    } kCauses[] = {
        {"noNetwork", "PREF_MSGCODE_FIRSTCONN_NO_NETWORK"},
        {"ipv4Needed", "PREF_MSGCODE_FIRSTCONN_IPV4_NEEDED"},
        {"refused", "PREF_MSGCODE_FIRSTCONN_REFUSED"},
        {"noAnswer", "PREF_MSGCODE_FIRSTCONN_NO_ANSWER"},
        {"nameNotFound", "PREF_MSGCODE_FIRSTCONN_NAME_NOT_FOUND"},
    };
    const std::string *word = ios::string_for_key(content, "ConnectFailure");
    if (word == nullptr) {
        return nullptr;
    }
    for (const auto &cause : kCauses) {
        if (*word == cause.word) {
            return cause.key;
        }
    }
    return nullptr;
}

}  // namespace

const ResultAlertRow &resultAlertRow(ResultRow row) {
    const int n = static_cast<int>(row);
    return kRows.at(static_cast<size_t>(n >= 1 && n <= kResultRowCount ? n - 1 : 0));
}

uint32_t recordResult(const ios::Dictionary &record) {
    return AppEXResultOutcome{record, 0, false}.result();
}

std::optional<ResultRow> firstConnectRow(const ios::Dictionary &record) {
    if (recordResult(record) == kFirstConnectFailed) {
        return ResultRow::kFirstConnectFailed;
    }
    const ios::Dictionary *content = ios::dictionary_for_key(record, "content");
    const std::string *authType =
        content != nullptr ? ios::string_for_key(*content, "CauthType") : nullptr;
    if (authType == nullptr) {
        return ResultRow::kNoAuthType;
    }
    if (*authType != "0") {
        return ResultRow::kOtherLoginMethod;
    }
    return std::nullopt;
}

const char *firstConnectFailureKey(const ios::Dictionary &record) {
    const ios::Dictionary *content = ios::dictionary_for_key(record, "content");
    if (content == nullptr) {
        return nullptr;
    }
    const std::string *verdict = ios::string_for_key(*content, "CertRefused");
    if (verdict == nullptr) {
        return connectFailureKey(*content);
    }
    for (const CertCause &cause : certCauses()) {
        for (const int v : cause.verdicts) {
            if (*verdict == X509_verify_cert_error_string(v)) {
                return cause.key;
            }
        }
    }
    return kFirstConnectCertKey;
}

ResultRow authFailureRow(uint32_t code) {
    switch (ext::LoginResultCause(code)) {
        case ext::LoginCause::kPasswordExpired:
            return ResultRow::kPasswordExpired;
        case ext::LoginCause::kPasswordRefused:
            return ResultRow::kWrongPassword;
        default:
            return ResultRow::kLoginFailed;
    }
}

const char *authFailureMessageKey(uint32_t code) {
    const ResultRow row = authFailureRow(code);
    if (row == ResultRow::kPasswordExpired) {
        return resultAlertRow(row).messageKey;
    }
    return loginFailureRow(code).alertKey;
}

std::optional<ResultRow> connectedEventRow(const std::optional<ios::Value> &item,
                                           bool tunnelWasUp) {
    const ios::Dictionary *record = item ? item->as_dictionary() : nullptr;
    if (record == nullptr) {
        return std::nullopt;
    }
    const std::string *type = ios::string_for_key(*record, "type");
    if (type == nullptr || *type != kResultCnem) {
        return std::nullopt;
    }
    switch (recordResult(*record)) {
        case kReconnectFailed:
            return ResultRow::kReconnectionFailed;
        case kForcedOffline:
            return ResultRow::kForcedOffline;
        case kAddressAssignmentFailed:
            return ResultRow::kAddressFailed;
        case kTunnelFailedResult: {
            // On the way up the waiter takes that result. A running tunnel
            // fails this way when the gateway takes its address back (IP
            // UNAVAILABLE): the extension has ended it, and the person hears
            // that the tunnel has no address. When the system refused the
            // settings of a reconnection (another service's tunnel holds the
            // host's network, a route the kernel refused), the tunnel could
            // not start again: that row, told with its cause.
            if (!tunnelWasUp) {
                return std::nullopt;
            }
            const ios::Dictionary *content = ios::dictionary_for_key(*record, "content");
            const bool settingsRefused =
                content != nullptr && ios::string_for_key(*content, "SettingsRefused") != nullptr;
            return settingsRefused ? ResultRow::kTunnelFailed : ResultRow::kAddressFailed;
        }
        case kUdpTunnelFailed:
            return tunnelWasUp ? std::optional<ResultRow>(ResultRow::kUdpStopped) : std::nullopt;
        default:
            return std::nullopt;
    }
}

bool tunnelUpAfter(const std::optional<ios::Value> &item, bool wasUp) {
    const ios::Dictionary *record = item ? item->as_dictionary() : nullptr;
    const std::string *type = record != nullptr ? ios::string_for_key(*record, "type") : nullptr;
    if (type == nullptr) {
        return wasUp;
    }
    if (*type == kResultCnem) {
        return wasUp || recordResult(*record) == kTunnelUpResult;
    }
    if (*type == kResultFirstConnect || *type == kResultLinkSel || *type == kResultAuth) {
        return false;
    }
    return wasUp;
}

long notificationRow(const ios::Dictionary &userInfo) {
    const ios::Value *text = ios::value_for_key(userInfo, "text");
    if (text == nullptr) {
        return 0;
    }
    if (const std::string *s = text->as_string()) {
        return static_cast<long>(ios::integer_value(*s));
    }
    if (const int64_t *n = text->as_number()) {
        return static_cast<long>(*n);
    }
    return 0;
}

}  // namespace pelk::app
