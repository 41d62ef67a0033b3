#include "sdk/gateway/auth/cauth_module.h"

#include <openssl/crypto.h>

#include <cstring>
#include <mutex>

#include "platform/bytes/secret_wipe.h"
#include "sdk/core/client/cadm.h"
#include "sdk/core/client/sched_mreg.h"
#include "sdk/core/client/wsdk_client.h"
#include "sdk/core/client/wsdk_ids.h"
#include "sdk/core/cswm/cswm.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/gateway/addr/cauth_addr.h"
#include "sdk/gateway/auth/cauth_login.h"
#include "sdk/gateway/netc/netc_socket.h"

namespace {

void report_direct(wsdk_client *client, uint32_t code) {
    (void)cadm_bizmsg_callback(client == nullptr ? 0 : client->id, SCHED_MOD_AUTH,
                               CLIENT_MSGTYPE_LOGIN_FAIL, code);
}

// Reads a text option into a cleared buffer one byte larger than the field,
// so that the text is always terminated; 0, or 1 when it is missing or does
// not fit the field.
template <size_t N>
uint32_t read_text(wsdk_client *client, uint32_t id, char (&out)[N]) {
    std::memset(out, 0, N);
    return client_get_optval(client, id, out, N - 1) == 0 ? 0 : 1;
}

uint32_t read_u32(wsdk_client *client, uint32_t id, uint32_t &out) {
    return client_get_optval(client, id, &out, sizeof(out)) == 0 ? 0 : 1;
}

// Channel binding of a request connection on the CADM task: delivered
// through its queue, so the reply handler runs where the context lives.
int32_t bind_on_cadm(NetcSocket *sock, cauth_reply_handler handler, void *context) {
    return cswm_channel_bind(&sock->stChannel, CSWM_EV_READ, CSWM_DELIVER_QUEUE, handler, context);
}

int32_t unbind_channel(uint32_t chid) {
    return cswm_channel_unbind(chid);
}

// The reply timer of a request, delivered through the CADM queue like the
// reply itself, so that whichever comes first ends the request.
uint32_t arm_on_cadm(uint32_t seconds, uintptr_t token) {
    return cswm_timer_create(
        seconds,
        [](uint32_t /*chid*/, uint32_t /*events*/, void *user_data) -> int32_t {
            (void)cauth_reply_timer_fire(reinterpret_cast<uintptr_t>(user_data));
            return 0;
        },
        reinterpret_cast<void *>(token), 0);
}

void cancel_on_cadm(uint32_t timer_id) {
    (void)cswm_channel_unbind(timer_id);
}

// Client option 1 into the context, for every request connection of this
// login and the ones after it; a client without one goes direct.
void read_proxy(wsdk_client *client, CAuthCtx *ctx) {
    pelk::wipe_secret(&ctx->stProxy, sizeof(ctx->stProxy));
    if (client_get_optval(client, CLIENT_OPT_PROXY, &ctx->stProxy, sizeof(ctx->stProxy)) != 0) {
        pelk::wipe_secret(&ctx->stProxy, sizeof(ctx->stProxy));
        return;
    }
    ctx->stProxy.ullProxyAddr = 0;
    ctx->stProxy.szHost[sizeof(ctx->stProxy.szHost) - 1] = '\0';
    ctx->stProxy.szUser[sizeof(ctx->stProxy.szUser) - 1] = '\0';
    ctx->stProxy.szPassword[sizeof(ctx->stProxy.szPassword) - 1] = '\0';
}

CAuthCtx *context_of(wsdk_client *client) {
    auto *ctx = static_cast<CAuthCtx *>(client_get_ctx(client, SCHED_MOD_AUTH));
    if (ctx != nullptr) {
        return ctx;
    }
    ctx = CAUTH_CTX_Create();
    if (ctx == nullptr) {
        return nullptr;
    }
    (void)CAUTH_CTX_SetOPT(ctx, CAUTH_OPT_CLIENT, client);
    for (uint32_t slot : {0u, 1u, 2u, CAUTH_SLOT_SMS}) {
        (void)CAUTH_Auth_RegMsgCB(ctx, slot, &cadm_bizmsg_callback);
    }
    return ctx;
}

int32_t login_kinds(wsdk_client *client, CAuthCtx *ctx) {
    CauthSecretText<CAUTH_USER_SIZE + 1> user;
    CauthSecretText<CAUTH_PASSWORD_SIZE + 1> password;
    char gateway[CAUTH_GATEWAY_SIZE + 1] = {};
    CauthSecretText<CAUTH_PLUGIN_TEXT_SIZE + 1> plugin;
    uint32_t cert_check = 0;
    uint32_t failed = read_text(client, CLIENT_OPT_USER, user.text) +
                      read_text(client, CLIENT_OPT_PASSWORD, password.text) +
                      read_text(client, CLIENT_OPT_GATEWAY, gateway) +
                      read_u32(client, CLIENT_OPT_CERT_CHECK, cert_check) +
                      read_u32(client, CLIENT_OPT_LOGIN_TYPE, ctx->uiLoginType) +
                      read_u32(client, CLIENT_OPT_SELECT_LANGUAGE, ctx->uiLanguage);
    if (ctx->uiAuthType != 0) {
        failed += read_text(client, CLIENT_OPT_PLUGIN_INFO, plugin.text);
    }
    if (failed != 0) {
        DDM_LOG(kCauth, kError, "[%lu][Auth login process failed][reason:get optval error]");
        report_direct(client, AUTH_MSGCODE_LOGIN_FAIL);
        return -1;
    }
    // A gateway text that cannot be taken apart reaches no gateway. Through
    // an HTTP proxy the name stays a name: the proxy resolves it.
    const bool proxy_resolves = (ctx->stProxy.usType & NETC_PROXY_HTTP_BIT) != 0;
    if (cauth_ctx_set_gateway(ctx, gateway, proxy_resolves) != 0) {
        DDM_LOG(kCauth, kError, "[%lu][Auth login process failed][reason:gateway address error]");
        report_direct(client, AUTH_MSGCODE_LOGIN_FAIL);
        return -1;
    }
    (void)CAUTH_CTX_SetOPT(ctx, CAUTH_OPT_USER, user.text);
    (void)CAUTH_CTX_SetOPT(ctx, CAUTH_OPT_PASSWORD, password.text);
    (void)CAUTH_CTX_SetOPT(ctx, CAUTH_OPT_PLUGIN, plugin.text);
    (void)CAUTH_CTX_SetOPT(ctx, CAUTH_OPT_CERT_CHECK, &cert_check);
    if (CAUTH_Auth_Master(ctx) == 1) {
        DDM_LOG(kCauth, kWarn, "[%lu][Auth login process failed][auth master error]");
    }
    return 0;
}

CauthFlowOps g_flow_ops{};
std::mutex g_flow_ops_lock;

// Auth type 3: the host identity step at once, on the gateway, host name and
// user record the client's last login left in its context (a client that
// never logged in fails in the packet, which needs that record). Slot 3
// takes the callback of the login slots, so that the step's result reaches
// the client as the one of a login that led to it does.
int32_t host_identity(wsdk_client *client, CAuthCtx *ctx) {
    const auto hostid = cauth_flow_ops().hostid;
    if (hostid == nullptr) {
        // Without the follow-up requests installed there is no step to run.
        DDM_LOG(kCauth, kError, "[%lu][Auth login process failed][reason:auth slave error]");
        report_direct(client, AUTH_MSGCODE_LOGIN_FAIL);
        return 0;
    }
    (void)CAUTH_Auth_RegMsgCB(ctx, CAUTH_SLOT_HOSTID, g_stCauthEvent[0].pfnCallback);
    if (hostid(ctx, 1) != 0) {
        DDM_LOG(kCauth, kError, "[%lu][Auth login process failed][reason:auth slave error]");
    }
    return 0;
}

int32_t biz_auth_proc(wsdk_client *client, uint32_t value, const CauthFlowOps &ops) {
    DDM_LOG(kCauth, kInfo, "[%lu][Biz auth process][start]");
    CAuthCtx *ctx = CAUTH_API_Get_Ctx(client);
    if (ctx == nullptr) {
        DDM_LOG(kCauth, kError, "[%lu][Biz auth proc failed][reason:invalid client info]");
        DDM_LOG(kCauth, kError, "[%lu][Auth process failed][reason:auth failed]");
        return -1;
    }
    if (ops.step != nullptr) {
        ops.step(ctx, value);
    }
    return 0;
}

}  // namespace

int32_t CAUTH_Login_Proc(wsdk_client *client) {
    if (client == nullptr) {
        return -1;
    }
    CAuthCtx *ctx = context_of(client);
    if (ctx == nullptr) {
        report_direct(client, AUTH_MSGCODE_LOGIN_FAIL);
        return -1;
    }
    // The context owns its user records and is wiped on release, so the
    // client layer must free it through AUTH, not as one engine block.
    (void)client_set_ctx_owned(client, SCHED_MOD_AUTH, ctx,
                               [](void *c) { CAUTH_CTX_Destroy(static_cast<CAuthCtx *>(c)); });
    uint32_t auth_type = 0;
    if (read_u32(client, CLIENT_OPT_AUTH_TYPE, auth_type) != 0) {
        report_direct(client, AUTH_MSGCODE_LOGIN_FAIL);
        return -1;
    }
    (void)CAUTH_CTX_SetOPT(ctx, CAUTH_OPT_AUTH_TYPE, &auth_type);
    read_proxy(client, ctx);
    if (auth_type <= 2) {
        return login_kinds(client, ctx);
    }
    if (auth_type == CAUTH_SLOT_HOSTID) {
        return host_identity(client, ctx);
    }
    DDM_LOG(kCauth, kInfo, "[%lu][Auth login process failed][reason:unknown auth type]");
    report_direct(client, AUTH_MSGCODE_LOGIN_FAIL);
    return 0;
}

int32_t CAUTH_Module_Register(const mreg_mod * /*row*/) {
    (void)sched_ioctl_register(SCHED_MOD_AUTH, WSDK_IOCTL_LOGIN, SCHED_STATE_LOGIN);
    (void)sched_ioctl_register(SCHED_MOD_AUTH, WSDK_IOCTL_SMS, SCHED_STATE_LOGIN);
    (void)sched_ioctl_register(SCHED_MOD_AUTH, WSDK_IOCTL_MODIFY_PWD,
                               SCHED_STATE_INIT | SCHED_STATE_BIZ);
    (void)sched_ioctl_register(SCHED_MOD_AUTH, WSDK_IOCTL_CERT_INFO, SCHED_STATE_INIT);
    (void)sched_ioctl_register(SCHED_MOD_AUTH, WSDK_IOCTL_LOGOUT,
                               SCHED_STATE_INIT | SCHED_STATE_BIZ | SCHED_STATE_LOGOUT);
    cauth_set_binder(&bind_on_cadm);
    cauth_set_reply_timer(&arm_on_cadm, &cancel_on_cadm);
    NETC_Set_ChannelUnbind(&unbind_channel);
    return 0;
}

int32_t CAUTH_Module_Proc(void *message) {
    if (message == nullptr) {
        return -1;
    }
    uint32_t words[5] = {};
    std::memcpy(words, message, 3 * sizeof(uint32_t));
    wsdk_client *client = env_client_lookup(words[2]);
    if (client == nullptr) {
        return -1;
    }
    const CauthFlowOps &ops = cauth_flow_ops();
    if (words[0] == SCHED_MSG_BIZCTL) {
        // Business control: only the end of the exit protocol the logout
        // started (BIZCTL_EXIT_OK) concerns AUTH; other codes are ignored.
        std::memcpy(words, message, sizeof(words));
        if (words[4] == BIZCTL_EXIT_OK && ops.exit_ok != nullptr) {
            ops.exit_ok(client);
            DDM_LOG(kCauth, kInfo, "[%lu][Auth process][auth moudle exit success]");
        }
        return 0;
    }
    if (words[0] == SCHED_MSG_AUTH_STATUS) {
        // The host identity step {kind, module, client id, value}.
        std::memcpy(words, message, 4 * sizeof(uint32_t));
        return biz_auth_proc(client, words[3], ops);
    }
    if (words[0] != SCHED_MSG_RPC) {
        DDM_LOG(kCauth, kWarn, "[%lu][Auth process failed][reason:invalid message type]");
        return -1;
    }
    sched_rpc_msg request{};
    std::memcpy(&request, message, sizeof(request));
    switch (request.ioctl) {
        case WSDK_IOCTL_LOGIN:
            (void)CAUTH_Login_Proc(client);
            break;
        case WSDK_IOCTL_LOGOUT:
            if (ops.logout != nullptr) {
                (void)ops.logout(client);
            }
            break;
        case WSDK_IOCTL_SMS:
            if (ops.sms != nullptr) {
                (void)ops.sms(client);
            }
            break;
        case WSDK_IOCTL_MODIFY_PWD:
            if (ops.modify_pwd != nullptr) {
                (void)ops.modify_pwd(client);
            }
            break;
        default:
            break;
    }
    return 0;
}

void cauth_set_flow_ops(const CauthFlowOps *ops) {
    std::lock_guard<std::mutex> lock(g_flow_ops_lock);
    g_flow_ops = ops == nullptr ? CauthFlowOps{} : *ops;
}

// Installed once before the engine starts and read on CADM afterwards.
const CauthFlowOps &cauth_flow_ops() {
    return g_flow_ops;
}

void CAUTH_Module_Install() {
    (void)sched_module_entries_set(SCHED_MOD_AUTH, &CAUTH_Module_Register, &CAUTH_Module_Proc);
}

CAuthCtx *CAUTH_API_Get_Ctx(wsdk_client *client) {
    return client == nullptr ? nullptr
                             : static_cast<CAuthCtx *>(client_get_ctx(client, SCHED_MOD_AUTH));
}

CauthUserInfo *Cauth_API_GetUserInfo(wsdk_client *client) {
    CAuthCtx *ctx = CAUTH_API_Get_Ctx(client);
    return ctx == nullptr ? nullptr : ctx->pstUserInfo;
}

CauthPlugInInfo *Cauth_API_GetPlugInInfo(wsdk_client *client) {
    CAuthCtx *ctx = CAUTH_API_Get_Ctx(client);
    return ctx == nullptr ? nullptr : ctx->pstPlugInInfo;
}

uint32_t Cauth_API_GetLoginType(wsdk_client *client) {
    CAuthCtx *ctx = CAUTH_API_Get_Ctx(client);
    return ctx == nullptr ? 2 : ctx->uiLoginType;
}
