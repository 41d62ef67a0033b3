// Keepalive of the TLS channel: every 10 seconds without a frame from the
// gateway a keepalive frame goes out; when 5 more seconds bring nothing, the
// channel counts as lost and the reconnect path takes over.
#include <shared_mutex>

#include "sdk/core/cswm/cswm.h"
#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_internal.h"
#include "sdk/tunnel/cnem/cnem_tunnel.h"

namespace {

constexpr uint32_t kDetecTiveSeconds = 10;
constexpr uint32_t kReconnectSeconds = 5;

int32_t CNEM_ReConnect(uint32_t timer, uint32_t events, void *arg);

int32_t CNEM_DetecTive(uint32_t timer, uint32_t /*events*/, void *arg) {
    auto *ctx = static_cast<CnemCtx *>(arg);
    if (ctx == nullptr || timer != ctx->ulDetecTimer) {
        return 0;
    }
    if (cnem_slot_ended(ctx)) {
        CNEM_LOG(DDM_LOG_DEBUG,
                 "[%lu][Cnem detective][normal exit,no need to send detective packet]");
        return 0;
    }
    CnemTunnel &t = cnem_tunnel();
    if (t.g_bIsSendDetecTive.load() == 1) {
        if (CNEM_EncodeKeepalive_Send(ctx) != 0) {
            CNEM_LOG(DDM_LOG_WARN, "[%lu][Cnem detective failed][reason:send keepalive failed]");
        }
        t.g_bIsReconnect.store(1);
        ctx->ulDetecTimer = cswm_timer_create(kReconnectSeconds, &CNEM_ReConnect, ctx, 0);
        if (ctx->ulDetecTimer == 0) {
            CNEM_LOG(DDM_LOG_ERROR,
                     "[%lu][Cnem detective failed][reason:reconnect timer create failed]");
            (void)cnem_fail(ctx, CNEM_ERR_RECONNECT_FAILED);
        }
        return 0;
    }
    CNEM_LOG(DDM_LOG_DEBUG,
             "[%lu][Cnem detective][connect have receive data ,no need to send detective "
             "packet]");
    t.g_bIsSendDetecTive.store(1);
    t.g_bIsReconnect.store(0);
    ctx->ulDetecTimer = cswm_timer_create(kDetecTiveSeconds, &CNEM_DetecTive, ctx, 0);
    if (ctx->ulDetecTimer == 0) {
        CNEM_LOG(DDM_LOG_ERROR,
                 "[%lu][Cnem detective failed][reason:detecTive timer create failed]");
        (void)cnem_fail(ctx, CNEM_ERR_KICKOUT);
    }
    return 0;
}

int32_t CNEM_ReConnect(uint32_t timer, uint32_t /*events*/, void *arg) {
    auto *ctx = static_cast<CnemCtx *>(arg);
    if (ctx == nullptr || timer != ctx->ulDetecTimer) {
        return 0;
    }
    if (cnem_slot_ended(ctx)) {
        CNEM_LOG(DDM_LOG_DEBUG, "[%lu][Cnem reconnect][normal exit, no need to reconnect]");
        return 0;
    }
    CnemTunnel &t = cnem_tunnel();
    if (t.g_bIsReconnect.load() == 0) {
        t.g_bIsSendDetecTive.store(1);
        ctx->ulDetecTimer = cswm_timer_create(kDetecTiveSeconds, &CNEM_DetecTive, ctx, 0);
        if (ctx->ulDetecTimer == 0) {
            CNEM_LOG(DDM_LOG_ERROR, "[%lu][Cnem reconnect failed][reason:timer create failed]");
            (void)cnem_fail(ctx, CNEM_ERR_RECONNECT_FAILED);
        }
        return 0;
    }
    CNEM_LOG(DDM_LOG_INFO, "[%lu][Cnem reconnect][connect not exist,so RECONNECT]");
    cswm_chid chid = 0;
    {
        const std::shared_lock lock(t.lock);
        chid = t.ssl_chid;
    }
    CNEM_SSL_ChannelLost(ctx, chid);
    return 0;
}

}  // namespace

uint32_t CNEM_DetecTive_Timer_Create(CnemCtx *ctx) {
    if (ctx->ulDetecTimer != 0) {
        return 0;
    }
    ctx->ulDetecTimer = cswm_timer_create(kDetecTiveSeconds, &CNEM_DetecTive, ctx, 0);
    if (ctx->ulDetecTimer == 0) {
        CNEM_LOG(DDM_LOG_ERROR,
                 "[%lu][Cnem detective timer create failed][reason:timer create failed]");
        return 1;
    }
    CNEM_LOG(DDM_LOG_INFO, "[%lu][Cnem detective timer create ok]");
    return 0;
}

void CNEM_DetecTive_Timer_Stop(CnemCtx *ctx) {
    if (ctx->ulDetecTimer != 0) {
        (void)cswm_channel_unbind(ctx->ulDetecTimer);
        ctx->ulDetecTimer = 0;
    }
}
