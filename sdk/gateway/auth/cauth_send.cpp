#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string_view>

#include "platform/bytes/secret_wipe.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/gateway/auth/cauth_login.h"
#include "sdk/gateway/netc/netc_socket.h"
#include "sdk/gateway/netc/netc_ssl.h"

namespace {

std::atomic<uint32_t> g_reply_deadline_ms{CAUTH_REPLY_DEADLINE_MS};
// Nothing waits for a logout's answer, but the end of a tunnel waits for
// the logout: towards a gateway that drops packets (the usual one after a
// lost link) its connect must not take the TCP attempts and the handshake's
// full time. A gateway that answers at all connects well within this.
constexpr uint32_t kLogoutConnectLimitMs = 3000;
std::atomic<cauth_bind_fn> g_binder{nullptr};
std::atomic<cauth_timer_arm_fn> g_timer_arm{nullptr};
std::atomic<cauth_timer_cancel_fn> g_timer_cancel{nullptr};

// The reply timer of each slot, used on the owner task only. A token names
// the slot and the request's number, so that a timer that fires after its
// request ended (its cancel raced the delivery) finds it stale.
struct ReplyTimer {
    uint32_t id = 0;
    uint64_t request = 0;
    CAuthCtx *ctx = nullptr;
};
ReplyTimer g_reply_timers[CAUTH_EVENT_SLOTS];
uint64_t g_request_number = 0;
constexpr uintptr_t kSlotBits = 4;
static_assert(CAUTH_EVENT_SLOTS <= (1u << kSlotBits));

void arm_reply_timer(CAuthCtx *ctx, uint32_t slot) {
    const cauth_timer_arm_fn arm = g_timer_arm.load();
    if (arm == nullptr || slot == CAUTH_SLOT_LOGOUT) {
        return;
    }
    const uint32_t seconds = (g_reply_deadline_ms.load() + 999) / 1000;
    const uint64_t request = ++g_request_number;
    const uintptr_t token = (static_cast<uintptr_t>(request) << kSlotBits) | slot;
    ReplyTimer &t = g_reply_timers[slot];
    t.id = arm(seconds, token);
    t.request = t.id != 0 ? request : 0;
    t.ctx = t.id != 0 ? ctx : nullptr;
}

// Reply handler of a slot: the login slots read the record or the form
// reply by login type; the others read the binary reply.
cauth_reply_handler handler_for(const CAuthCtx *ctx, uint32_t slot) {
    if ((slot <= 2 || slot == CAUTH_SLOT_SMS) && ctx->uiLoginType == 0) {
        return &CAUTH_Auth_PlugInRecvDataMsgCB;
    }
    const CauthFlowOps &ops = cauth_flow_ops();
    if (slot == CAUTH_SLOT_MODIFY_PWD && ops.modify_pwd_reply != nullptr) {
        return ops.modify_pwd_reply;
    }
    if (slot == CAUTH_SLOT_HOSTID && ops.hostid_reply != nullptr) {
        return ops.hostid_reply;
    }
    return &CAUTH_Auth_RecvDataMsgCB;
}

// Target of the connection: address, server name and the client's proxy.
bool set_target(NetcSocket *sock, const CAuthCtx *ctx) {
    const uint32_t nonblock = 1;
    if (NETC_Socket_SetOpt(sock, NETC_OPT_ADDRESS, ctx->szGateway) != 0 ||
        NETC_Socket_SetOpt(sock, NETC_OPT_NONBLOCK, &nonblock) != 0) {
        return false;
    }
    // The name's other addresses, while szGateway is still one of them (a
    // backup link puts another address there).
    const CauthAddrList &others = ctx->stAddrs;
    if (others.uiCount > 1 && others.auiAddr[0] == sock->uiGwAddr &&
        NETC_Socket_SetOpt(sock, NETC_OPT_ADDRESS_LIST, &others) != 0) {
        return false;
    }
    if (ctx->szHostName[0] != '\0' &&
        NETC_Socket_SetOpt(sock, NETC_OPT_SERVICE_NAME, ctx->szHostName) != 0) {
        return false;
    }
    const ProxyInfo &proxy = ctx->stProxy;
    DDM_LOG(kCadm, kInfo, "[%lu][Auth send][proxy info %s:%d, user name:%s, proxy type:%d]",
            proxy.szHost, int{proxy.usPort}, proxy.szUser, int{proxy.usType});
    return NETC_Socket_SetOpt(sock, NETC_OPT_PROXY, &proxy) == 0;
}

// Connects to the target; when another address of the gateway's name than
// szGateway's answered, it becomes szGateway, so that the later requests
// and the tunnel go where the gateway answers.
uint32_t connect_target(NetcSocket *sock, CAuthCtx *ctx) {
    if (NETC_Socket_Connect(sock) != 0) {
        return 1;
    }
    CauthAddrList &list = ctx->stAddrs;
    if (sock->stAddrList.uiCount < 2 || sock->uiGwAddr == list.auiAddr[0]) {
        return 0;
    }
    char answered[CAUTH_GATEWAY_SIZE] = {};
    if (NETC_Socket_AddressText(sock, answered, sizeof(answered)) != 0) {
        return 0;
    }
    std::memcpy(ctx->szGateway, answered, sizeof(answered));
    uint32_t *end = list.auiAddr + std::min<uint32_t>(list.uiCount, CAUTH_ADDR_LIST_MAX);
    uint32_t *at = std::find(list.auiAddr, end, sock->uiGwAddr);
    if (at != end) {
        std::rotate(list.auiAddr, at, at + 1);
    }
    DDM_LOG(kCauth, kInfo, "[%lu][Auth send][gateway address %s answered]", ctx->szGateway);
    return 0;
}

// End of the HTTP header block and the body length it announces.
bool http_complete(std::string_view text) {
    size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        return false;
    }
    size_t body = end + 4;
    std::string_view head = text.substr(0, body);
    size_t cl = head.find("\r\nContent-Length:");
    if (cl == std::string_view::npos) {
        return false;  // no length: the reply ends when the gateway closes
    }
    size_t i = cl + 17;
    while (i < head.size() && head[i] == ' ') {
        ++i;
    }
    size_t want = 0;
    for (; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) {
        want = want * 10 + static_cast<size_t>(head[i] - '0');
        if (want > CAUTH_FORM_REPLY_SIZE) {
            return false;  // larger than the buffer: read until it is full
        }
    }
    return text.size() - body >= want;
}

}  // namespace

void cauth_set_binder(cauth_bind_fn bind) {
    g_binder = bind;
}

void cauth_set_reply_timer(cauth_timer_arm_fn arm, cauth_timer_cancel_fn cancel) {
    g_timer_arm = arm;
    g_timer_cancel = cancel;
}

void cauth_reply_timer_stop(uint32_t slot) {
    if (slot >= CAUTH_EVENT_SLOTS) {
        return;
    }
    ReplyTimer &t = g_reply_timers[slot];
    const cauth_timer_cancel_fn cancel = g_timer_cancel.load();
    if (t.id != 0 && cancel != nullptr) {
        cancel(t.id);
    }
    t = ReplyTimer{};
}

void cauth_reply_timers_forget(const CAuthCtx *ctx) {
    for (uint32_t slot = 0; slot < CAUTH_EVENT_SLOTS; ++slot) {
        if (ctx != nullptr && g_reply_timers[slot].ctx == ctx) {
            cauth_reply_timer_stop(slot);
        }
    }
}

uint32_t cauth_reply_timer_fire(uintptr_t token) {
    const auto slot = static_cast<uint32_t>(token & ((uintptr_t{1} << kSlotBits) - 1));
    const uint64_t request = static_cast<uint64_t>(token >> kSlotBits);
    if (slot >= CAUTH_EVENT_SLOTS) {
        return 1;
    }
    ReplyTimer &t = g_reply_timers[slot];
    CAuthCtx *ctx = t.ctx;
    if (t.request != request || ctx == nullptr || g_stCauthEvent[slot].pstSock == nullptr) {
        return 1;  // the reply came, or the slot serves a later request
    }
    // The timer has fired and is freed by its owner: nothing to cancel.
    t = ReplyTimer{};
    DDM_LOG(kCauth, kError, "[%lu][Auth receive failed][reason:no answer in %u ms][auth type %d]",
            g_reply_deadline_ms.load(), static_cast<int>(slot));
    if (slot == CAUTH_SLOT_HOSTID || slot == CAUTH_SLOT_MODIFY_PWD) {
        // Their results are the flow's: the step fails the login it belongs
        // to, the password change reports a password result.
        const CauthFlowOps &ops = cauth_flow_ops();
        if (ops.no_answer != nullptr) {
            ops.no_answer(ctx, slot);
        }
        cauth_slot_close(slot);
        return 0;
    }
    ctx->uiStatus = CAUTH_STATUS_FAILED;
    ctx->uiResultCode = AUTH_MSGCODE_NO_ANSWER;
    cauth_free_user_info(ctx);
    cauth_report(ctx, slot, CLIENT_MSGTYPE_LOGIN_FAIL, AUTH_MSGCODE_NO_ANSWER);
    cauth_slot_close(slot);
    return 0;
}

void cauth_set_reply_deadline_ms(uint32_t ms) {
    g_reply_deadline_ms = ms == 0 ? CAUTH_REPLY_DEADLINE_MS : ms;
}

int32_t cauth_read_reply(NetcSocket *sock, uint8_t *buf, size_t size, bool binary) {
    if (sock == nullptr || buf == nullptr || size < 2) {
        return -1;
    }
    // The form reply is text: keep room for its terminating zero.
    const size_t cap = binary ? std::min(size, CAUTH_BINARY_REPLY_SIZE) : size - 1;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(g_reply_deadline_ms.load());
    size_t got = 0;
    while (got < cap) {
        int32_t n = NETC_Socket_Recv(sock, buf + got, static_cast<uint32_t>(cap - got));
        if (n < 0) {
            if (got == 0) {
                return -1;
            }
            break;
        }
        if (n == 0) {
            break;  // the gateway closed: what came is the reply
        }
        got += static_cast<size_t>(n);
        if (!binary && http_complete(std::string_view(reinterpret_cast<const char *>(buf), got))) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
    }
    if (!binary) {
        buf[got] = 0;
    }
    return static_cast<int32_t>(got);
}

void CAUTH_Auth_GetServiceCertIssuerName(CAuthCtx *ctx, char *out, uint32_t size) {
    if (ctx == nullptr || out == nullptr || size == 0 || ctx->uiCertCheck == 0) {
        return;
    }
    NetcSocket *probe = NETC_Socket_New(NETC_SOCK_SSL);
    if (probe == nullptr) {
        DDM_LOG(kCauth, kError,
                "[%lu][Service cert failed][reason:get service cert socket new error]");
        return;
    }
    uint32_t rc = set_target(probe, ctx) ? connect_target(probe, ctx) : 1;
    if (rc != 0) {
        DDM_LOG(kCauth, kError,
                "[%lu][Service cert failed][reason:get service cert socket new code %d]",
                static_cast<int>(rc));
    } else {
        NETC_Get_SSL_ServiceCertIssuerName(probe->pstTls, out, size);
    }
    NETC_Socket_Close(probe);
}

uint32_t CAUTH_Auth_SendToGateway(CAuthCtx *ctx, uint32_t slot, const char *request,
                                  uint32_t length) {
    if (ctx == nullptr || request == nullptr || slot >= CAUTH_EVENT_SLOTS) {
        return 1;
    }
    NETC_Error_Init();
    NetcSocket *sock = NETC_Socket_New(NETC_SOCK_SSL);
    if (sock == nullptr) {
        DDM_LOG(kCauth, kError, "[%lu][Auth send failed][reason:netc connect new error]");
        return 1;
    }
    if (ctx->uiAuthType <= 2) {
        std::memset(ctx->szCaIssuer, 0, sizeof(ctx->szCaIssuer));
        CAUTH_Auth_GetServiceCertIssuerName(ctx, ctx->szCaIssuer, sizeof(ctx->szCaIssuer));
        (void)NETC_Socket_SetOpt(sock, NETC_OPT_CA_ISSUER, ctx->szCaIssuer);
        (void)NETC_Socket_SetOpt(sock, NETC_OPT_CERT_CHECK, &ctx->uiCertCheck);
    }
    if (slot == 1 || slot == 2) {
        (void)NETC_Socket_SetOpt(sock, NETC_OPT_CLIENT_CERT, ctx->szPlugIn);
        DDM_LOG(kCadm, kInfo, "[%lu][Auth send][need to set certinfo]");
    } else {
        std::memset(ctx->szPlugIn, 0, sizeof(ctx->szPlugIn));
        (void)NETC_Socket_SetOpt(sock, NETC_OPT_CLIENT_CERT, "");
        DDM_LOG(kCadm, kInfo, "[%lu][Auth send][no need to set certinfo]");
    }
    if (!set_target(sock, ctx)) {
        NETC_Socket_Close(sock);
        return 1;
    }
    if (slot == CAUTH_SLOT_LOGOUT) {
        const uint32_t refusal_ends = 1;
        (void)NETC_Socket_SetOpt(sock, NETC_OPT_CONNECT_LIMIT, &kLogoutConnectLimitMs);
        (void)NETC_Socket_SetOpt(sock, NETC_OPT_REFUSAL_ENDS, &refusal_ends);
    }
    uint32_t rc = connect_target(sock, ctx);
    if (rc != 0) {
        DDM_LOG(kCauth, kWarn, "[%lu][Auth send failed][reason:netc connect error, code %d]",
                static_cast<int>(rc));
        NETC_Socket_Close(sock);
        return 1;
    }
    DDM_LOG(kCauth, kInfo, "[%lu][Auth send][biz type %d, code %d]", static_cast<int>(slot), 0);
    // The logout is sent without waiting for an answer: nothing to bind.
    cauth_bind_fn bind = g_binder.load();
    if (bind != nullptr && slot != CAUTH_SLOT_LOGOUT) {
        int32_t chid = bind(sock, handler_for(ctx, slot), ctx);
        if (chid == -1) {
            DDM_LOG(kCauth, kError,
                    "[%lu][Auth send failed][reason:bind error, channel2(%d) event(%d) id(%d)]", 0,
                    chid, 8);
            NETC_Socket_Close(sock);
            return 1;
        }
    }
    if (NETC_Socket_Send(sock, request, length) < 0) {
        DDM_LOG(kCauth, kError, "[%lu][Auth send failed][reason:send error]");
        NETC_Socket_Close(sock);
        return 1;
    }
    cauth_slot_close(slot);  // a connection left from an earlier request
    if (ctx->pstEvent != nullptr) {
        ctx->pstEvent[slot].pstSock = sock;
        if (bind != nullptr) {
            // The reply handler runs only once the gateway sends something:
            // a gateway that keeps the connection open in silence would
            // hold the login without end.
            arm_reply_timer(ctx, slot);
        }
    } else {
        NETC_Socket_Close(sock);  // no table to own it: nobody would read the reply
    }
    DDM_LOG(kCauth, kInfo, "[%lu][Auth send][auth package send to gateway successful]");
    return 0;
}

uint32_t CAUTH_Auth_Master(CAuthCtx *ctx) {
    if (ctx == nullptr) {
        return 1;
    }
    DDM_LOG(kCauth, kInfo, "[%lu][Master auth][start]");
    ctx->uiStatus = CAUTH_STATUS_LOGIN_SENT;
    char request[CAUTH_REQUEST_SIZE] = {};
    uint32_t length = 0;
    uint32_t pack = 0;
    if (ctx->uiAuthType > 2) {
        ctx->uiStatus = CAUTH_STATUS_FAILED;
    } else if ((pack = ctx->uiLoginType != 0
                           ? CAUTH_Auth_RequestPack(ctx, request, &length)
                           : CAUTH_Auth_PlugInRequestPack(ctx, request, &length)) != 0) {
        ctx->uiStatus = CAUTH_STATUS_FAILED;
        DDM_LOG(
            kCauth, kError, "[%lu][Master auth failed][reason:%s]",
            ctx->uiLoginType != 0 ? "auth request pack error" : "plugin auth request pack error");
    } else if (CAUTH_Auth_SendToGateway(ctx, ctx->uiAuthType, request, length) != 0) {
        ctx->uiStatus = CAUTH_STATUS_FAILED;
        DDM_LOG(kCauth, kWarn,
                "[%lu][Master auth failed][reeason:send auth pack to gateway error]");
    }
    // The credentials are needed for this one request only.
    pelk::wipe_secret(request, sizeof(request));
    pelk::wipe_secret(ctx->szPassword, sizeof(ctx->szPassword));
    if (ctx->uiStatus == CAUTH_STATUS_FAILED) {
        const uint32_t slot = ctx->uiAuthType < CAUTH_EVENT_SLOTS ? ctx->uiAuthType : 0;
        // A request that could not hold the credentials is told as such:
        // nothing reached the connection, so it is no connection failure.
        uint32_t code = pack == CAUTH_PACK_TOO_LONG ? AUTH_MSGCODE_REQUEST_TOO_LONG
                        : NETC_Get_CertError() == 1 ? AUTH_MSGCODE_CERT_VERIFY
                                                    : AUTH_MSGCODE_LOGIN_FAIL;
        ctx->uiResultCode = code;
        if (ctx->uiAuthType < CAUTH_EVENT_SLOTS) {
            cauth_report(ctx, slot, CLIENT_MSGTYPE_LOGIN_FAIL, code);
            cauth_slot_close(slot);
        }
        NETC_Error_Init();
        return 1;
    }
    DDM_LOG(kCauth, kInfo, "[%lu][Master auth][send auth message to gateway ok]");
    return 0;
}

int32_t CAUTH_Auth_RecvDataMsgCB(uint32_t /*channel_id*/, uint32_t /*events*/, void *context) {
    auto *ctx = static_cast<CAuthCtx *>(context);
    if (ctx == nullptr || ctx->uiAuthType >= CAUTH_EVENT_SLOTS) {
        return static_cast<int32_t>(cauth_binary_reply(ctx, nullptr, 0));
    }
    uint8_t reply[CAUTH_BINARY_REPLY_SIZE] = {};
    NetcSocket *sock = g_stCauthEvent[ctx->uiAuthType].pstSock;
    int32_t n = sock == nullptr ? -1 : cauth_read_reply(sock, reply, sizeof(reply), true);
    uint32_t rc = cauth_binary_reply(ctx, reply, n);
    pelk::wipe_secret(reply, sizeof(reply));
    return static_cast<int32_t>(rc);
}

int32_t CAUTH_Auth_PlugInRecvDataMsgCB(uint32_t /*channel_id*/, uint32_t /*events*/,
                                       void *context) {
    auto *ctx = static_cast<CAuthCtx *>(context);
    if (ctx == nullptr || ctx->uiAuthType >= CAUTH_EVENT_SLOTS) {
        return static_cast<int32_t>(cauth_form_reply(ctx, nullptr, 0));
    }
    uint8_t reply[CAUTH_FORM_REPLY_SIZE] = {};
    NetcSocket *sock = g_stCauthEvent[ctx->uiAuthType].pstSock;
    int32_t n = sock == nullptr ? -1 : cauth_read_reply(sock, reply, sizeof(reply), false);
    uint32_t rc = cauth_form_reply(ctx, reinterpret_cast<const char *>(reply), n);
    pelk::wipe_secret(reply, sizeof(reply));
    return static_cast<int32_t>(rc);
}

uint32_t cauth_login_run(CAuthCtx *ctx) {
    if (CAUTH_Auth_Master(ctx) != 0) {
        return 1;
    }
    int32_t rc = handler_for(ctx, ctx->uiAuthType)(0, 0, ctx);
    return rc == 0 ? 0 : 1;
}
