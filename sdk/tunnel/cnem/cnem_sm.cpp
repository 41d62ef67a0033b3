// The tunnel state machine: one function per status message, run on the
// tunnel task, and the error handling that ends every failed tunnel.
#include <array>

#include "sdk/core/client/cadm.h"
#include "sdk/core/client/wsdk_client.h"
#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_internal.h"
#include "sdk/tunnel/cnem/cnem_tunnel.h"

namespace {

uint32_t client_id_of(CnemCtx *ctx) {
    return ctx->pstClient != nullptr ? ctx->pstClient->id : 0;
}

// A message whose required status is not the current one ends the tunnel.
uint32_t wrong_status(CnemCtx *ctx, const char *expected) {
    DDM_LOG(kCnem, kError, "[%lu][Cnem run failed][reason:current status is not %s]", expected);
    return cnem_fail(ctx, CNEM_ERR_START_FAILED);
}

// A request did not leave whole. Whether the connection is lost is the
// reader's to decide, not the sender's: the gateway may have ended it with a
// last frame (a kick out) that still waits to be read behind the failed
// send. The reader reads to the end of what arrived and then reports the
// loss: during the set-up the start fails, during a reconnect the reconnect
// tick counts the attempt.
uint32_t request_not_sent(const char *request) {
    DDM_LOG(kCnem, kError, "[%lu][Cnem run failed][reason:%s send to gateway failed]", request);
    CNEM_Tunnel_SendFailed();
    return 0;
}

uint32_t post(CnemCtx *ctx, uint32_t msg) {
    return CNEM_StatusMsg_Send(client_id_of(ctx), msg) == 0 ? 0
                                                            : cnem_fail(ctx, CNEM_ERR_START_FAILED);
}

// 0: open the TLS connection.
uint32_t on_ssl_create(CnemCtx *ctx) {
    if (CNEM_Get_Status(ctx) != CNEM_SM_PUSHCOND_INIT) {
        return wrong_status(ctx, "CNEM_SM_PUSHCOND_INIT");
    }
    if (CNEM_SSL_Create(ctx) != 0) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem run failed][reason:SSL create failed]");
        return cnem_fail(ctx, CNEM_ERR_START_FAILED);
    }
    if (!CNEM_Set_Status(ctx, CNEM_SM_SSL_CONN_OK)) {
        return wrong_status(ctx, "CNEM_SM_PUSHCOND_INIT");
    }
    return post(ctx, CNEM_MSG_ACL_REQ);
}

// 1: ask for the access-control list; the reply (CMDType 6) moves on.
uint32_t on_acl_request(CnemCtx *ctx) {
    if (CNEM_Get_Status(ctx) != CNEM_SM_SSL_CONN_OK) {
        return wrong_status(ctx, "SSL CONN OK");
    }
    // The status is set before the request leaves: the reply is handled on
    // the event loop and may arrive before this function returns.
    if (!CNEM_Set_Status(ctx, CNEM_SM_GETACL_REQ)) {
        return wrong_status(ctx, "SSL CONN OK");
    }
    if (CNEM_EncodeAcl_Send(ctx) != 0) {
        return request_not_sent("acl request");
    }
    return 0;
}

// 6: ask for the virtual address and network configuration (CMDType 3).
uint32_t on_vip_request(CnemCtx *ctx) {
    const uint32_t status = CNEM_Get_Status(ctx);
    if (status != CNEM_SM_GETACL_OK && status != CNEM_SM_RECONNECT_OK) {
        return wrong_status(ctx, "GETACL OK or RECONNECT OK");
    }
    if (!CNEM_Set_Status(ctx, CNEM_SM_GETVIP_REQ)) {
        return wrong_status(ctx, "GETACL OK or RECONNECT OK");
    }
    if (CNEM_EncodeVip_Send(ctx) != 0) {
        return request_not_sent("vip request");
    }
    return 0;
}

// 10: hand the network settings to the shell.
uint32_t on_nem_info(CnemCtx *ctx) {
    const uint32_t status = CNEM_Get_Status(ctx);
    if (status != CNEM_SM_GETVIP_OK && status != CNEM_SM_UDP_DETECT_OK &&
        status != CNEM_SM_UDPS_CONN_OK) {
        return wrong_status(ctx, "GETVIP OK or UDP DETECT OK or UDPS CONN OK");
    }
    if (CNEM_VnicSet(ctx) != 0) {
        return cnem_fail(ctx, CNEM_ERR_START_FAILED);
    }
    if (!CNEM_Set_Status(ctx, CNEM_SM_NEM_START_OK)) {
        return wrong_status(ctx, "GETVIP OK or UDP DETECT OK or UDPS CONN OK");
    }
    cnem_tunnel().up.store(true);
    return post(ctx, CNEM_MSG_KEEPALIVE);
}

// 11: the gateway has no virtual address to give.
uint32_t on_get_vip_failed(CnemCtx *ctx) {
    DDM_LOG(kCnem, kError, "[%lu][Cnem run failed][reason:get vip failed]");
    return cnem_fail(ctx, CNEM_ERR_START_FAILED);
}

// 12: the tunnel is up; watch it.
uint32_t on_keepalive(CnemCtx *ctx) {
    if (CNEM_Get_Status(ctx) != CNEM_SM_NEM_START_OK) {
        return cnem_fail(ctx, CNEM_ERR_START_FAILED);
    }
    if (CNEM_DetecTive_Timer_Create(ctx) != 0) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem run failed][reason:detective timer create failed]");
        return cnem_fail(ctx, CNEM_ERR_START_FAILED);
    }
    return 0;
}

// 13: the event loop or the packet thread asked for the end.
uint32_t on_err(CnemCtx *ctx) {
    DDM_LOG(kCnem, kError, "[%lu][Cnem receive or send packet faild][goto ERR Handle]");
    const int32_t reason = cnem_tunnel().end_reason.load();
    if (reason != CNEM_NO_END_REASON) {
        ctx->ulErrReason = static_cast<uint32_t>(reason);
    }
    CNEM_ERR_Handle(ctx);
    return 1;
}

// 14: a reconnect kept the virtual address.
uint32_t on_reconnect_ok(CnemCtx *ctx) {
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem run][reconnect success create timer]");
    if (CNEM_Reconnect_Confirmed(ctx) != 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem handle packet from gateway failed][reason:reconnect success, timer "
                "create failed]");
        return cnem_fail(ctx, CNEM_ERR_RECONNECT_FAILED);
    }
    return 0;
}

// 15: the connection of a running tunnel closed; the reconnect need not
// wait for the keepalive to find the silence.
uint32_t on_channel_lost(CnemCtx *ctx) {
    CNEM_Keepalive_ChannelLost(ctx);
    return 0;
}

uint32_t on_udp_path(CnemCtx *ctx, uint32_t msg) {
    return CNEM_UdpPath_Run(ctx, msg);
}

uint32_t on_dhcp_path(CnemCtx *ctx, uint32_t msg) {
    return CNEM_DhcpPath_Run(ctx, msg);
}

using Handler = uint32_t (*)(CnemCtx *ctx, uint32_t msg);
template <uint32_t (*F)(CnemCtx *)>
uint32_t plain(CnemCtx *ctx, uint32_t /*msg*/) {
    return F(ctx);
}

constexpr std::array<Handler, CNEM_MSG_NUM> kHandlers = {
    &plain<on_ssl_create>,      // 0
    &plain<on_acl_request>,     // 1
    &on_udp_path,               // 2 UDP port request
    &on_udp_path,               // 3 UDP key request
    &on_udp_path,               // 4 UDP socket
    &on_udp_path,               // 5 UDP detect probe
    &plain<on_vip_request>,     // 6
    &on_dhcp_path,              // 7 DHCP REQUEST after a reconnect
    &on_dhcp_path,              // 8 DHCP start
    &on_dhcp_path,              // 9 DHCP message from the server
    &plain<on_nem_info>,        // 10
    &plain<on_get_vip_failed>,  // 11
    &plain<on_keepalive>,       // 12
    &plain<on_err>,             // 13
    &plain<on_reconnect_ok>,    // 14
    &plain<on_channel_lost>,    // 15
};

// Logs the reason's line and gives its result; false for an unknown reason.
bool reason_result(uint32_t reason, uint32_t &type, uint32_t &code) {
    switch (reason) {
        case CNEM_ERR_START_FAILED:
            DDM_LOG(kCnem, kError, "[%lu][Cnem err handle][nem module start fail]");
            type = CNEM_MSGTYPE_START;
            code = CNEM_CODE_START_FAILED;
            return true;
        case CNEM_ERR_KICKOUT:
            DDM_LOG(kCnem, kError, "[%lu][Cnem err handle][nem module kick out]");
            type = CNEM_MSGTYPE_SESSION;
            code = CNEM_CODE_KICKOUT;
            return true;
        case CNEM_ERR_RECONNECT_FAILED:
            DDM_LOG(kCnem, kError, "[%lu][Cnem err handle][nem module reconnect fail]");
            type = CNEM_MSGTYPE_SESSION;
            code = CNEM_CODE_RECONNECT_FAILED;
            return true;
        case CNEM_ERR_UDPS_FAILED:
            DDM_LOG(kCnem, kError, "[%lu][Cnem err handle][nem module UDPS connect failed]");
            type = CNEM_MSGTYPE_START;
            code = CNEM_CODE_UDPS_FAILED;
            return true;
        case CNEM_ERR_VNIC:
            DDM_LOG(kCnem, kError, "[%lu][Cnem err handle][nem module vnic error]");
            type = CNEM_MSGTYPE_SESSION;
            code = CNEM_CODE_VNIC;
            return true;
        case CNEM_ERR_DHCP_RELET:
            DDM_LOG(kCnem, kError, "[%lu][Cnem err handle][nem module dhcp relet failed]");
            type = CNEM_MSGTYPE_SESSION;
            code = CNEM_CODE_DHCP_RELET;
            return true;
        default:
            DDM_LOG(kCnem, kWarn, "[%lu][Cnem err handle][unknown errorcode]");
            return false;
    }
}

}  // namespace

uint32_t cnem_fail(CnemCtx *ctx, uint32_t reason) {
    ctx->ulErrReason = reason;
    CNEM_ERR_Handle(ctx);
    return 1;
}

uint32_t CNEM_Run(CnemCtx *ctx, uint32_t msg) {
    DDM_LOG(kCnem, kDebug, "[%lu][Cnem run][Enter]");
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem run][the current status %d and msgtype %d]",
            static_cast<int>(CNEM_Get_Status(ctx)), static_cast<int>(msg));
    if (msg >= kHandlers.size()) {
        DDM_LOG(kCnem, kWarn, "[%lu][Cnem run failed][status MSG Unknow]");
        return cnem_fail(ctx, CNEM_ERR_START_FAILED);
    }
    return kHandlers[msg](ctx, msg);
}

void CNEM_ERR_Handle(CnemCtx *ctx) {
    wsdk_client *client = ctx->pstClient;
    // The first end of a tunnel is the one the user hears of: a later
    // failure (a timer or a message that was already under way) finds the
    // slot ended and reports nothing.
    if (ctx_get_status(client, CNEM_BIZTYPE) == CLIENT_CTX_ENDED) {
        DDM_LOG(kCnem, kInfo,
                "[%lu][Cnem err handle][tunnel already ended, reason %u not "
                "reported]",
                ctx->ulErrReason);
        return;
    }
    ctx_set_status(client, CNEM_BIZTYPE, CLIENT_CTX_ENDED);
    (void)CNEM_Uninit(client);
    uint32_t type = 0;
    uint32_t code = 0;
    if (reason_result(ctx->ulErrReason, type, code)) {
        (void)cadm_bizmsg_callback(client_id_of(ctx), CNEM_BIZTYPE, type, code);
    }
}
