// Result mapping: every result the engine reports to the adapter's client
// becomes one result notification. Kept apart from the entries because it
// reads the modules' results: PREF's through its copying readers, AUTH's
// context directly (AUTH runs on the CADM task, as this callback does).
#include "sdk/adapter/ios_msg_callback.h"

#include <cstring>
#include <string_view>

#include "sdk/adapter/ios_adapter.h"
#include "sdk/core/client/client_log.h"
#include "sdk/core/client/wsdk_client.h"
#include "sdk/core/client/wsdk_ids.h"
#include "sdk/gateway/auth/cauth.h"
#include "sdk/gateway/netc/netc_ssl.h"
#include "sdk/gateway/pref/pref_module.h"

namespace {

template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
    return std::string_view(field, strnlen(field, N));
}

// The word of a first connect's cause for the app; empty for none.
std::string_view ConnectFailureWord(int32_t cause) {
    switch (cause) {
        case PREF_CAUSE_NO_NETWORK:
            return kConnectFailureNoNetwork;
        case PREF_CAUSE_IPV4_NEEDED:
            return kConnectFailureIpv4Needed;
        case PREF_CAUSE_REFUSED:
            return kConnectFailureRefused;
        case PREF_CAUSE_NO_ANSWER:
            return kConnectFailureNoAnswer;
        case PREF_CAUSE_NAME_NOT_FOUND:
            return kConnectFailureNameNotFound;
        default:
            return {};
    }
}

void PrefResult(wsdk_client *client, uint32_t type, uint32_t code) {
    DDM_LOG(kCadm, kDebug, "[%lu]csdk send pref message to ios tunnelProvider msgcode = [%d]",
            code);
    if (type != CLIENT_MSGTYPE_PREF) {
        return;
    }
    switch (code) {
        case MSG_FIRSTCONN_SUCCESS: {
            PrefFirstConnInfo info{};
            if (PREF_Get_BestSite_Info(client, &info) != 0) {
                DDM_LOG(kCadm, kError,
                        "[%lu]CSDK_IOS_MSG_CallBack error][reason : pstPrefConnCTX is NULL]");
                return;
            }
            (void)firstConnect_result(code, FirstConnResultOf(info));
            return;
        }
        case MSG_FIRSTCONN_FAILED: {
            // A refused certificate is told as such (a captive portal, a
            // wrong clock), not as an address that cannot be reached; so is
            // a connect that failed for a cause the host told (no route: no
            // network; nothing listening on the port; no answer or a reset
            // on a network with a route; a name not found).
            FirstConnResult failed;
            int32_t verdict = 0;
            int32_t cause = PREF_CAUSE_NONE;
            if (PREF_Get_FirstConn_CertVerdict(client, &verdict) == 0 && verdict != 0) {
                failed.CertRefused = NETC_CertVerdictText(verdict);
            } else if (PREF_Get_FirstConn_Cause(client, &cause) == 0) {
                failed.ConnectFailure = ConnectFailureWord(cause);
            }
            (void)firstConnect_result(code, failed);
            return;
        }
        case MSG_LINKSEL_SUCCESS: {
            LinkSelCTX link{};
            if (PREF_GetLinkSel_Info(client, &link) != 0) {
                DDM_LOG(kCadm, kError,
                        "[%lu]CSDK_IOS_MSG_CallBack error][reason : pstLinkSelCTX is NULL]");
                return;
            }
            (void)linkSelResult(code, &link);
            return;
        }
        case MSG_LINKSEL_FAILED:
            (void)linkSelResult(code, static_cast<const LinkSelResult *>(nullptr));
            return;
        default:
            DDM_LOG(kCadm, kError, "[%lu]CSDK_IOS_MSG_CallBack msgcode error]");
            return;
    }
}

void AuthResult(wsdk_client *client, uint32_t type, uint32_t code) {
    DDM_LOG(kCadm, kDebug, "[%lu]csdk send auth message to ios tunnelProvider msgcode = [%d]",
            code);
    const auto *ctx = static_cast<const CAuthCtx *>(client_get_ctx(client, SCHED_MOD_AUTH));
    if (ctx == nullptr) {
        DDM_LOG(kSite, kError, "[%lu][Get pstCAuthCtx Failed]");
        return;
    }
    switch (type) {
        // A login that went through the host identity step ends in its own
        // statuses: accepted there counts as accepted, failed as failed.
        case CLIENT_MSGTYPE_LOGIN_OK:
            if (ctx->uiStatus == CAUTH_STATUS_ACCEPTED ||
                ctx->uiStatus == CAUTH_STATUS_HOSTID_ACCEPTED) {
                const CauthUserInfo *user = ctx->pstUserInfo;
                (void)ssl_login_result(ctx->uiResultCode,
                                       user != nullptr ? user->usPwAlarmNotice : 0,
                                       user != nullptr ? user->usPwAlarmTime : 0);
            }
            return;
        case CLIENT_MSGTYPE_LOGIN_FAIL:
            if (ctx->uiStatus == CAUTH_STATUS_FAILED ||
                ctx->uiStatus == CAUTH_STATUS_HOSTID_FAILED) {
                (void)ssl_login_result(ctx->uiResultCode, 0, 0);
            }
            return;
        case CLIENT_MSGTYPE_MODIFY_PWD:
            (void)ssl_ModifyPWD_result(code);
            return;
        default:
            return;
    }
}

void CnemResult(uint32_t type, uint32_t code) {
    DDM_LOG(kCadm, kDebug, "[%lu]csdk send cnem message to ios tunnelProvider msgcode = [%d]",
            code);
    bool reported = false;
    if (type == CLIENT_MSGTYPE_TUNNEL_ERROR) {
        reported = code == MSG_TUNNEL_FORCED_OFFLINE || code == MSG_TUNNEL_RECONNECT_FAILED ||
                   code == MSG_TUNNEL_VNIC_ERROR || code == MSG_TUNNEL_DHCP_RENEW_FAILED;
    } else if (type == CLIENT_MSGTYPE_TUNNEL) {
        reported = code == MSG_TUNNEL_START_FAILED || code == MSG_TUNNEL_UDP_FAILED;
    } else {
        return;
    }
    if (reported) {
        (void)cnem_start_result(code);
    } else {
        DDM_LOG(kCadm, kError, "[%lu]CSDK_IOS_MSG_CallBack msgcode error]");
    }
}

}  // namespace

FirstConnResult FirstConnResultOf(const PrefFirstConnInfo &info) {
    FirstConnResult result;
    result.CauthType = info.CauthType;
    result.Verification = info.Verification;
    result.VersionMS = info.VersionMS;
    result.VersionLS = info.VersionLS;
    result.GatewayListIP = FieldText(info.stBestSite.aucGatewayIP);
    result.GatewayListPort = info.stBestSite.uiGatewayPort;
    result.GatewayListDelay = static_cast<uint32_t>(info.stBestSite.iGatewayTimeDelay);
    result.BestGatewayListFlag = info.stBestSite.uiGatewayStatus;
    result.VpnclientClientName = FieldText(info.VpnclientClientName);
    return result;
}

void CSDK_IOS_MSG_CallBack(wsdk_client *client, uint32_t module, uint32_t type, uint32_t code) {
    if (client == nullptr) {
        DDM_LOG(kCadm, kError, "[%lu][CSDK_IOS_MSG_CallBack fail]");
        return;
    }
    DDM_LOG(kCadm, kDebug, "[%lu]CSDK_IOS_MSG_CallBack enter ,msgtype= %d,msgcode = %d", type,
            code);
    switch (module) {
        case SCHED_MOD_PREF:
            PrefResult(client, type, code);
            return;
        case SCHED_MOD_AUTH:
            AuthResult(client, type, code);
            return;
        case SCHED_MOD_CNEM:
            CnemResult(type, code);
            return;
        default:
            return;
    }
}
