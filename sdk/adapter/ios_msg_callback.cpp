// Result mapping: every result the engine reports to the adapter's client
// becomes one result notification. Kept apart from the entries because it
// reads the modules' own context records.
#include <cstring>
#include <string_view>

#include "sdk/gateway/auth/cauth.h"
#include "sdk/core/client/client_log.h"
#include "sdk/adapter/oc_result.h"
#include "sdk/gateway/pref/pref_ctx.h"
#include "sdk/core/client/wsdk_client.h"

void CSDK_IOS_MSG_CallBack(wsdk_client *client, uint32_t module, uint32_t type, uint32_t code);

namespace {

#define ADM_LOG(level, format, ...) CLIENT_LOG(DDM_MOD_CADM, level, format, ##__VA_ARGS__)

constexpr uint32_t kModPref = 1;
constexpr uint32_t kModAuth = 3;
constexpr uint32_t kModCnem = 5;

template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
    return std::string_view(field, strnlen(field, N));
}

void PrefResult(wsdk_client *client, uint32_t type, uint32_t code) {
    ADM_LOG(DDM_LOG_DEBUG, "[%lu]csdk send pref message to ios tunnelProvider msgcode = [%d]",
            code);
    if (type != 1) {
        return;
    }
    const auto *ctx = static_cast<const SiteFirstConnCTX *>(client_get_ctx(client, kModPref));
    switch (code) {
        case MSG_FIRSTCONN_SUCCESS: {
            if (ctx == nullptr) {
                ADM_LOG(DDM_LOG_ERROR,
                        "[%lu]CSDK_IOS_MSG_CallBack error][reason : pstPrefConnCTX is NULL]");
                return;
            }
            const PrefFirstConnInfo &result = ctx->stResult;
            FirstConnResult info;
            info.CauthType = result.CauthType;
            info.Verification = result.Verification;
            info.VersionMS = result.VersionMS;
            info.VersionLS = result.VersionLS;
            info.GatewayListIP = FieldText(result.stBestSite.aucGatewayIP);
            info.GatewayListPort = result.stBestSite.uiGatewayPort;
            info.GatewayListDelay = static_cast<uint32_t>(result.stBestSite.iGatewayTimeDelay);
            info.BestGatewayListFlag = result.stBestSite.uiGatewayStatus;
            info.VpnclientClientName = FieldText(result.VpnclientClientName);
            (void)firstConnect_result(code, info);
            return;
        }
        case MSG_FIRSTCONN_FAILED:
            (void)firstConnect_result(code, FirstConnResult{});
            return;
        case MSG_LINKSEL_SUCCESS:
            if (ctx == nullptr) {
                ADM_LOG(DDM_LOG_ERROR,
                        "[%lu]CSDK_IOS_MSG_CallBack error][reason : pstLinkSelCTX is NULL]");
                return;
            }
            (void)linkSelResult(code, &ctx->stLinkSel);
            return;
        case MSG_LINKSEL_FAILED:
            (void)linkSelResult(code, static_cast<const LinkSelResult *>(nullptr));
            return;
        default:
            ADM_LOG(DDM_LOG_ERROR, "[%lu]CSDK_IOS_MSG_CallBack msgcode error]");
            return;
    }
}

void AuthResult(wsdk_client *client, uint32_t type, uint32_t code) {
    ADM_LOG(DDM_LOG_DEBUG, "[%lu]csdk send auth message to ios tunnelProvider msgcode = [%d]",
            code);
    const auto *ctx = static_cast<const CAuthCtx *>(client_get_ctx(client, kModAuth));
    if (ctx == nullptr) {
        CLIENT_LOG(DDM_MOD_SITE, DDM_LOG_ERROR, "[%lu][Get pstCAuthCtx Failed]");
        return;
    }
    switch (type) {
        // A login that went through the host identity step ends in its own
        // statuses: accepted there counts as accepted, failed as failed.
        case 2:
            if (ctx->uiStatus == CAUTH_STATUS_ACCEPTED ||
                ctx->uiStatus == CAUTH_STATUS_HOSTID_ACCEPTED) {
                const CauthUserInfo *user = ctx->pstUserInfo;
                (void)ssl_login_result(ctx->uiResultCode,
                                       user != nullptr ? user->usPwAlarmNotice : 0,
                                       user != nullptr ? user->usPwAlarmTime : 0);
            }
            return;
        case 3:
            if (ctx->uiStatus == CAUTH_STATUS_FAILED ||
                ctx->uiStatus == CAUTH_STATUS_HOSTID_FAILED) {
                (void)ssl_login_result(ctx->uiResultCode, 0, 0);
            }
            return;
        case 4:
            (void)ssl_ModifyPWD_result(code);
            return;
        default:
            return;
    }
}

void CnemResult(uint32_t type, uint32_t code) {
    ADM_LOG(DDM_LOG_DEBUG, "[%lu]csdk send cnem message to ios tunnelProvider msgcode = [%d]",
            code);
    bool reported = false;
    if (type == 11) {
        reported = code == MSG_TUNNEL_FORCED_OFFLINE || code == MSG_TUNNEL_RECONNECT_FAILED ||
                   code == MSG_TUNNEL_VNIC_ERROR || code == MSG_TUNNEL_DHCP_RENEW_FAILED;
    } else if (type == 7) {
        reported = code == MSG_TUNNEL_START_FAILED || code == MSG_TUNNEL_UDP_FAILED;
    } else {
        return;
    }
    if (reported) {
        (void)cnem_start_result(code);
    } else {
        ADM_LOG(DDM_LOG_ERROR, "[%lu]CSDK_IOS_MSG_CallBack msgcode error]");
    }
}

}  // namespace

void CSDK_IOS_MSG_CallBack(wsdk_client *client, uint32_t module, uint32_t type, uint32_t code) {
    if (client == nullptr) {
        ADM_LOG(DDM_LOG_ERROR, "[%lu][CSDK_IOS_MSG_CallBack fail]");
        return;
    }
    ADM_LOG(DDM_LOG_DEBUG, "[%lu]CSDK_IOS_MSG_CallBack enter ,msgtype= %d,msgcode = %d", type,
            code);
    switch (module) {
        case kModPref:
            PrefResult(client, type, code);
            return;
        case kModAuth:
            AuthResult(client, type, code);
            return;
        case kModCnem:
            CnemResult(type, code);
            return;
        default:
            return;
    }
}
