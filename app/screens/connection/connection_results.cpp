#include "app/screens/connection/connection_results.h"

#include <algorithm>
#include <climits>

#include "app/screens/connection/connect_result_alerts.h"
#include "app/services/vpn_manager.h"
#include "extension/shared/write_log.h"

namespace pelk::app {
namespace {

using ext::kLogLevelErr;
using ext::kLogLevelNotice;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Leading blanks, an optional sign, then digits up to the first other
// character; saturates at the range of long.
long leadingInteger(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        if (value > (LONG_MAX - digit) / 10) {
            return negative ? LONG_MIN : LONG_MAX;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

}  // namespace

LoginFailureRow loginFailureRow(uint32_t code) {
    using ext::LoginCause;
    // Each result is told by its own cause: only the gateway's refusals
    // (and codes nobody knows) ask the person to check the credentials.
    switch (ext::LoginResultCause(code)) {
        case LoginCause::kConnectionFailed:
            return {kLogLevelErr, "auth failed", "AUTH_MSGCODE_LOGIN_CONNECTION_FAIL",
                    LoginFollowUp::kStay};
        case LoginCause::kNoAnswer:
            return {kLogLevelErr, "auth failed", kLoginNoAnswerKey, LoginFollowUp::kStay};
        case LoginCause::kCertificate:
            return {kLogLevelErr, "auth failed", "AUTH_MSGCODE_LOGIN_CERT_VERIFY",
                    LoginFollowUp::kStay};
        case LoginCause::kRequestTooLong:
            return {kLogLevelErr, "auth failed", "AUTH_MSGCODE_LOGIN_REQUEST_TOO_LONG",
                    LoginFollowUp::kStay};
        case LoginCause::kHostIdRejected:
            return {kLogLevelErr, "auth failed", "AUTH_MSGCODE_LOGIN_HOSTID_REJECTED",
                    LoginFollowUp::kStay};
        case LoginCause::kHostIdRunning:
            return {kLogLevelErr, "auth failed", "AUTH_MSGCODE_LOGIN_HOSTID_RUNNING",
                    LoginFollowUp::kStay};
        case LoginCause::kUserLimit:
            return {kLogLevelNotice, "users is limited", "AUTH_MSGCODE_LOGIN_USEROVERTOP_ERROR",
                    LoginFollowUp::kStay};
        case LoginCause::kFirstLogin:
            return {kLogLevelNotice, "users is limited",
                    "AUTH_MSGCODE_LOGIN_USER_FIRST_LOGIN_ERROR",
                    LoginFollowUp::kOpenPasswordChange};
        case LoginCause::kPasswordExpired:
            return {kLogLevelNotice, "users is limited", "AUTH_MSGCODE_LOGIN_USEREXPIREWEAK_ERROR",
                    LoginFollowUp::kCloseCancelled};
        case LoginCause::kAccepted:  // not a failure: no row of its own
        case LoginCause::kPasswordRefused:
        case LoginCause::kRefused:
        case LoginCause::kFormRefused:
        case LoginCause::kUnknown:
            break;
    }
    return {kLogLevelErr, "userName or secret is error", "AUTH_MSGCODE_LOGIN_FAIL",
            LoginFollowUp::kStay};
}

const char *tunnelStartFailureKey(uint32_t code) {
    switch (code) {
        case kTunnelUdpBlocked:
            return "UI_MAIN_CNEM_UDP_BLOCKED_AT_START";
        case kTunnelNoAddress:
            return "UI_MAIN_CNEM_DHCP_ERROR";
        default:
            return "CNEM_MSGCODE_START_FAIL";
    }
}

const char *tunnelStartFailureKey(const ios::Dictionary &cnemRecord) {
    const ios::Dictionary *content = ios::dictionary_for_key(cnemRecord, "content");
    const std::string *refused =
        content != nullptr ? ios::string_for_key(*content, "SettingsRefused") : nullptr;
    if (refused != nullptr && *refused == "hostNetworkInUse") {
        return kStartRefusedNetworkInUseKey;
    }
    return tunnelStartFailureKey(recordResult(cnemRecord));
}

const char *startStageFailureKey(const ios::Dictionary &record) {
    const std::string *source = ios::string_for_key(record, "source");
    const std::string *type = ios::string_for_key(record, "type");
    if (source == nullptr || *source != "appex" || type == nullptr) {
        return nullptr;
    }
    const uint32_t code = recordResult(record);
    if (*type == kResultFirstConnect && code == kFirstConnectFailed) {
        const char *cause = firstConnectFailureKey(record);
        return cause != nullptr ? cause : resultAlertRow(ResultRow::kFirstConnectFailed).messageKey;
    }
    if (*type == kResultLinkSel && code == kLinkSelectFailed) {
        return resultAlertRow(ResultRow::kLinkSelFailedNoSaved).messageKey;
    }
    return nullptr;
}

const char *modifyPasswordAlertKey(uint32_t code) {
    switch (code) {
        case kModifyPasswordSucceeded:
            return "UI_CHANGEPWD_SUBMIT_SUCCESS";
        case 0x40002:
            return "AUTH_NORMAL_MSGCODE_MODIFYPWD_LEN_ERROR";
        case 0x40003:
            return "AUTH_NORMAL_MSGCODE_MODIFYPWD_NUMNUM_ERROR";
        case 0x40004:
            return "AUTH_NORMAL_MSGCODE_MODIFYPWD_CHARNUM_ERROR";
        case 0x40005:
            return "AUTH_NORMAL_MSGCODE_MODIFYPWD_NEWOLDPW_SAME";
        case 0x40006:
            return "AUTH_NORMAL_MSGCODE_MODIFYPWD_NAMEPW_SAME";
        case 0x40007:
            return "AUTH_NORMAL_MSGCODE_MODIFYPWD_NOMIXLOWERUPPER";
        case 0x40008:
            return "AUTH_NORMAL_MSGCODE_MODIFYPWD_OLDPW_ERROR";
        case 0x40009:
            return "AUTH_NORMAL_MSGCODE_MODIFYPWD_RENEWPW_ERROR";
        case 0x4000a:
            return "AUTH_NORMAL_MSGCODE_MODIFYPWD_FAIL_BECAUSE_SAVING";
        case 0x4000b:
            return "AUTH_NORMAL_MSGCODE_MODIFYPWD_ISHIGH_ERROR";
        case 0x4000c:
            return "AUTH_NORMAL_MSGCODE_MODIFYPWD_ISMIDDLE_ERROR";
        case 0x4000d:
            return "AUTH_NORMAL_MSGCODE_MODIFYPWD_ISLOW_ERROR";
        case kModifyPasswordNoAnswer:
            // Not the failed change's text: the gateway may have made it.
            return "AUTH_NORMAL_MSGCODE_MODIFYPWD_NO_ANSWER";
        case static_cast<uint32_t>(kModifyPasswordNoService):
            // The request never left the app: the service is what to start.
            return kServiceNotRunningTextKey;
        case static_cast<uint32_t>(kModifyPasswordNoTunnel):
            return "UI_CHANGEPWD_NO_TUNNEL";
        default:  // 0x40001 and every code outside the table
            return "AUTH_NORMAL_MSGCODE_MODIFYPWD_FAILL";
    }
}

const char *modifyPasswordLocalCheck(std::string_view oldPassword, std::string_view newPassword,
                                     std::string_view confirmPassword) {
    if (oldPassword.empty()) {
        return "UI_CHANGEPWD_OLDPASSWORD_TIP";
    }
    if (newPassword.empty() && confirmPassword.empty()) {
        return "UI_CHANGEPWD_NEWPASSWORD_TIP";
    }
    if (newPassword != confirmPassword) {
        return "AUTH_NORMAL_MSGCODE_MODIFYPWD_RENEWPW_ERROR";
    }
    return nullptr;
}

std::optional<long> contentAsInteger(const ios::Dictionary &record) {
    const ios::Value *content = ios::value_for_key(record, "content");
    if (content == nullptr) {
        return std::nullopt;
    }
    if (const std::string *text = content->as_string()) {
        return leadingInteger(*text);
    }
    if (const int64_t *n = content->as_number()) {
        return static_cast<long>(std::clamp<int64_t>(*n, LONG_MIN, LONG_MAX));
    }
    return std::nullopt;
}

bool tunnelUpPostsNotice(const ios::Dictionary &cnemRecord) {
    const std::optional<long> mode = contentAsInteger(cnemRecord);
    return mode && (*mode == 2 || *mode == 3);
}

std::optional<std::string> passwordAlarmMessage(const ios::Dictionary &authRecord,
                                                std::string_view maturityText) {
    const ios::Dictionary *content = ios::dictionary_for_key(authRecord, "content");
    if (content == nullptr) {
        return std::nullopt;
    }
    const std::string *notice = ios::string_for_key(*content, "PwAlarmNotice");
    if (notice == nullptr || *notice != "1") {
        return std::nullopt;
    }
    const std::string *time = ios::string_for_key(*content, "PwAlarmTime");
    if (time == nullptr) {
        return std::string(maturityText);
    }
    return replaceAll(maturityText, "0", *time);
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) {
        return std::string(text);
    }
    std::string out;
    size_t at = 0;
    for (size_t hit; (hit = text.find(from, at)) != std::string_view::npos;
         at = hit + from.size()) {
        out.append(text.substr(at, hit - at));
        out.append(to);
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace pelk::app
