/*
 * Holds the life cycle of a client's login context and the helpers that the request and reply code
 * calls on it. A context starts zeroed, is filled through options and the gateway splitter, and on
 * destruction loses its reply timers first, then its two reply records, then itself. The context
 * owns those records but only borrows its client. Connections and callbacks live outside it, in
 * one process-wide slot table, so a report or a close goes by slot number and not by context.
 */
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/bytes/secret_wipe.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/gateway/addr/cauth_addr.h"
#include "sdk/gateway/auth/cauth.h"
#include "sdk/gateway/auth/cauth_login.h"
#include "sdk/gateway/netc/netc_socket.h"
#include "sdk/gateway/netc/netc_ssl.h"

// Zeroed at start: a slot without a registered callback makes cauth_report return silently, and
// one without a connection makes cauth_slot_close only stop the timer. Registering a slot for one
// context replaces the callback another context stored there.
CauthEventSlot g_stCauthEvent[CAUTH_EVENT_SLOTS] = {};

namespace {

// Clearing the whole field first removes the tail of a longer old value and supplies the
// terminating zero. For the 12-byte szSpare, 11 characters are stored, while 12 leave it empty.
// The result is 0 in both cases, so a caller that must know looks at the field. The value must not
// point into the field itself, as it would be erased before the copy.
uint32_t set_text(char *field, size_t size, const void *value) {
    std::memset(field, 0, size);
    const char *text = static_cast<const char *>(value);
    size_t len = strnlen(text, size);
    if (len >= size) {
        return 0;  // does not fit: the field stays empty
    }
    std::memcpy(field, text, len);
    return 0;
}

// Copies bytes because an option pointer carries no promise of alignment; four readable bytes are
// required.
uint32_t read_u32(const void *value) {
    uint32_t v = 0;
    std::memcpy(&v, value, sizeof(v));
    return v;
}

}  // namespace

// The zero fill matters: it gives status CAUTH_STATUS_FRESH, empty texts and null record pointers,
// which the destroy path tests before freeing.
CAuthCtx *CAUTH_CTX_Create() {
    return static_cast<CAuthCtx *>(std::calloc(1, sizeof(CAuthCtx)));
}

void CAUTH_CTX_Destroy(CAuthCtx *ctx) {
    if (ctx == nullptr) {
        return;
    }
    // A login still waiting for its reply must not end on a freed context.
    cauth_reply_timers_forget(ctx);
    // Both records must go before the context is wiped, since the wipe erases the only pointers to
    // them.
    cauth_free_user_info(ctx);
    if (ctx->pstPlugInInfo != nullptr) {
        pelk::wipe_secret(ctx->pstPlugInInfo, sizeof(*ctx->pstPlugInInfo));
        std::free(ctx->pstPlugInInfo);
    }
    pelk::wipe_secret(ctx, sizeof(*ctx));
    std::free(ctx);
}

void cauth_free_user_info(CAuthCtx *ctx) {
    if (ctx == nullptr || ctx->pstUserInfo == nullptr) {
        return;
    }
    // The record holds the session cookie, which logs the user in.
    pelk::wipe_secret(ctx->pstUserInfo, sizeof(*ctx->pstUserInfo));
    std::free(ctx->pstUserInfo);
    // The null lets a second call, or the destroy after an earlier release, return at once.
    ctx->pstUserInfo = nullptr;
}

uint32_t CAUTH_CTX_SetOPT(CAuthCtx *ctx, uint32_t type, const void *value) {
    // Null is a valid value only for the client option: it detaches the client, and reports then
    // carry client id 0.
    if (ctx == nullptr || (value == nullptr && type != CAUTH_OPT_CLIENT)) {
        return 1;
    }
    switch (type) {
        case CAUTH_OPT_LOGIN_TYPE:
            ctx->uiLoginType = read_u32(value);
            return 0;
        case CAUTH_OPT_AUTH_TYPE:
            ctx->uiAuthType = read_u32(value);
            return 0;
        case CAUTH_OPT_PLUGIN:
            return set_text(ctx->szPlugIn, sizeof(ctx->szPlugIn), value);
        case CAUTH_OPT_GATEWAY:
            return set_text(ctx->szGateway, sizeof(ctx->szGateway), value);
        case CAUTH_OPT_USER:
            return set_text(ctx->szUser, sizeof(ctx->szUser), value);
        case CAUTH_OPT_PASSWORD:
            return set_text(ctx->szPassword, sizeof(ctx->szPassword), value);
        case CAUTH_OPT_NEW_PASSWORD:
            return set_text(ctx->szNewPassword, sizeof(ctx->szNewPassword), value);
        case CAUTH_OPT_SMS_CODE:
            return set_text(ctx->szSmsCode, sizeof(ctx->szSmsCode), value);
        case CAUTH_OPT_SPARE:
            return set_text(ctx->szSpare, sizeof(ctx->szSpare), value);
        case CAUTH_OPT_CLIENT:
            // Stores the pointer, not a copy; cauth_client_id later reads through it, so the
            // client must stay alive while the context can still report.
            ctx->pstClient = static_cast<wsdk_client *>(const_cast<void *>(value));
            return 0;
        case CAUTH_OPT_HOSTNAME:
            return set_text(ctx->szHostName, sizeof(ctx->szHostName), value);
        case CAUTH_OPT_CERT_CHECK:
            ctx->uiCertCheck = read_u32(value);
            return 0;
        default:
            return 1;
    }
}

uint32_t CAUTH_Auth_RegMsgCB(CAuthCtx *ctx, uint32_t slot, cauth_msg_callback callback) {
    if (ctx == nullptr) {
        return 1;
    }
    if (slot >= CAUTH_EVENT_SLOTS) {
        ctx->pstEvent = nullptr;
        return 1;
    }
    ctx->pstEvent = g_stCauthEvent;
    g_stCauthEvent[slot].pfnCallback = callback;
    // Only the pointer is cleared here; a connection still open in the slot has to go through
    // cauth_slot_close first.
    g_stCauthEvent[slot].pstSock = nullptr;
    return 0;
}

void CAUTH_Set_Status(CAuthCtx *ctx, uint32_t status) {
    if (ctx != nullptr) {
        ctx->uiStatus = status;
    }
}

uint32_t CAUTH_Get_Status(const CAuthCtx *ctx) {
    // The 1 for a missing context equals CAUTH_STATUS_LOGIN_SENT, so a caller that must tell them
    // apart checks the pointer itself.
    return ctx == nullptr ? 1 : ctx->uiStatus;
}

void CAUTH_Set_RejCode(CAuthCtx *ctx, uint32_t code) {
    if (ctx != nullptr) {
        ctx->uiResultCode = code;
    }
}

const char *CAUTH_Get_UrlInfo(CAuthCtx *ctx) {
    // Points into the context: the text changes with the next gateway set and is gone after the
    // destroy.
    return ctx == nullptr ? nullptr : ctx->szGateway;
}

uint32_t cauth_client_id(const CAuthCtx *ctx) {
    if (ctx == nullptr || ctx->pstClient == nullptr) {
        return 0;
    }
    uint32_t id = 0;
    std::memcpy(&id, ctx->pstClient, sizeof(id));  // the client record begins with its id
    return id;
}

uint32_t CAUTH_Auth_SRejcodeToCRejCode(uint32_t kind, int32_t gateway_code, uint32_t *out) {
    if (out == nullptr) {
        return 1;
    }
    uint32_t code = 0;
    if (kind == 0) {
        switch (gateway_code) {
            case -100:
                code = AUTH_MSGCODE_REFUSED_KEEP_INFO;
                break;
            case -35:
                code = AUTH_MSGCODE_REFUSED_35;
                break;
            case -19:
                code = AUTH_MSGCODE_REFUSED_19;
                break;
            case -13:
                code = AUTH_MSGCODE_REFUSED_13;
                break;
            case -12:
                code = AUTH_MSGCODE_EXPIRE_WEAK;
                break;
            case -11:
                code = AUTH_MSGCODE_USER_FIRST_LOGIN;
                break;
            case -3:
                code = AUTH_MSGCODE_USER_OVERTOP;
                break;
            default:
                // Also reached by 0 and positive codes, so call this for rejected logins only.
                code = AUTH_MSGCODE_LOGIN_FAIL;
                break;
        }
    } else if (gateway_code == 0) {
        code = AUTH_MSGCODE_MODIFYPWD_OK;
    } else if (gateway_code >= 1 && gateway_code <= 6) {
        // Codes 1 to 6 become 0x40002 to 0x40007; for example 3 gives 0x40004.
        code = 0x40002 + static_cast<uint32_t>(gateway_code - 1);
    } else if (gateway_code >= 8 && gateway_code <= 12) {
        // Codes 8 to 12 become 0x40008 to 0x4000c; 7 and 13 belong to no range and end as the
        // general failure below.
        code = 0x40008 + static_cast<uint32_t>(gateway_code - 8);
    } else if (gateway_code == 14) {
        code = 0x4000d;
    } else {
        code = AUTH_MSGCODE_MODIFYPWD_FAIL;
    }
    *out = code;
    DDM_LOG(kCauth, kInfo, "[%lu]uiModule = %d iSRejCode= %d puiCRejCode = %d",
            static_cast<int>(kind), gateway_code, static_cast<int>(code));
    return 0;
}

void CAUTH_CheckCertInfo(CAuthCtx *ctx) {
    int32_t rej = NETC_Get_CertError();
    if (ctx != nullptr) {
        if (rej == 1) {
            ctx->uiResultCode = AUTH_MSGCODE_CERT_VERIFY;
        } else if (rej == 2) {
            ctx->uiResultCode = AUTH_MSGCODE_CERT_ERROR_2;
        } else if (rej == 3) {
            ctx->uiResultCode = AUTH_MSGCODE_CERT_ERROR_3;
        }
    }
    // Runs even without a context, so that an old reject code is not charged to a later
    // connection.
    NETC_Error_Init();
}

void CAUTH_Do_CacheCleanFlag(CAuthCtx *ctx) {
    // Only the desktop Windows clients keep the gateway's cache clean request.
    if (ctx != nullptr && ctx->pstUserInfo != nullptr) {
        ctx->pstUserInfo->uiCacheCleanStatus = 0;
    }
}

void cauth_report(const CAuthCtx *ctx, uint32_t slot, uint32_t type, uint32_t code) {
    if (slot >= CAUTH_EVENT_SLOTS || g_stCauthEvent[slot].pfnCallback == nullptr) {
        return;
    }
    // The callback runs on the calling thread, before this function returns.
    g_stCauthEvent[slot].pfnCallback(cauth_client_id(ctx), SCHED_MOD_AUTH, type, code);
}

void cauth_slot_close(uint32_t slot) {
    if (slot >= CAUTH_EVENT_SLOTS) {
        return;
    }
    // Stopped even when the slot has no connection, so that the timer cannot later end a request
    // that is already over.
    cauth_reply_timer_stop(slot);
    if (g_stCauthEvent[slot].pstSock != nullptr) {
        NETC_Socket_Close(g_stCauthEvent[slot].pstSock);
        g_stCauthEvent[slot].pstSock = nullptr;
    }
}

// Works on local buffers and stores only after the last check, so a failure keeps the previous
// gateway whole. With a resolving proxy, "gw/a:443" gives sub path "/a", host name "gw" and
// address "gw:443".
uint32_t cauth_ctx_set_gateway(CAuthCtx *ctx, const char *text, bool proxy_resolves) {
    if (ctx == nullptr || text == nullptr || CAUTH_CheckGatewayText(text) != 0) {
        return 1;
    }
    char host[CAUTH_ADDR_TEXT_SIZE] = {};
    char port[CAUTH_ADDR_TEXT_SIZE] = {};
    if (CAUTH_GetIPInfoAndPort(text, host, port) != 0 || port[0] == '\0') {
        return 1;
    }
    char sub[CAUTH_ADDR_TEXT_SIZE] = {};
    char name[CAUTH_ADDR_TEXT_SIZE] = {};
    char address[CAUTH_ADDR_TEXT_SIZE] = {};
    // The form is tested first because the sub path getter also returns 1 for a plain "host:port",
    // which is valid here.
    if (CAUTH_CheckIsPublicVT(text) == 0 && CAUTH_GetSubDoMainFormPublicVT(text, sub) != 0) {
        return 1;
    }
    if (CAUTH_GetHostNameFromDoMain(text, name) != 0) {
        return 1;
    }
    CauthAddrList addresses{};
    if (proxy_resolves) {
        // The proxy looks the name up: none is resolved here, where the
        // gateway's name may not even be known.
        const int n = std::snprintf(address, sizeof(address), "%s:%s", name, port);
        // snprintf returns the length it needed, so 256 or more means a cut text, whose port could
        // be wrong.
        if (n < 0 || static_cast<size_t>(n) >= sizeof(address)) {
            return 1;
        }
    } else if (CAUTH_GetPraseDoMainList(text, address, &addresses) != 0) {
        return 1;
    }
    // On the proxy path this list is empty, which also drops the addresses of an earlier gateway.
    ctx->stAddrs = addresses;
    // The copies below take the size of the source buffer, so a field narrower than its buffer
    // would be overrun.
    static_assert(sizeof(sub) <= CAUTH_SUBPATH_SIZE && sizeof(name) <= CAUTH_HOSTNAME_SIZE &&
                  sizeof(address) <= CAUTH_GATEWAY_SIZE);
    std::memcpy(ctx->szSubPath, sub, sizeof(sub));
    std::memcpy(ctx->szHostName, name, sizeof(name));
    std::memcpy(ctx->szGateway, address, sizeof(address));
    return 0;
}
