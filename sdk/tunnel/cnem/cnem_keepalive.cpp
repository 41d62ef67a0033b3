// Keepalive of the TLS channel: every 10 seconds without a frame from the
// gateway a keepalive frame goes out; when 5 more seconds bring nothing, the
// channel counts as lost and the reconnect tick reopens the sockets, then
// re-checks the virtual address (status message 6). An attempt succeeds only
// when the gateway confirms the session on the new connection: a gateway
// that takes the connection but refuses the VIP request (it closes the
// connection, or says that no address can be given) or leaves it unanswered
// until the next reconnect tick has failed the attempt like a socket that
// did not open. After three failed attempts each further failure first
// switches to a backup link. A connection known to be closed (end of stream,
// reset) does not wait for the keepalive: status message 15 starts the
// reconnect at once, in either phase of the keepalive, up to three times
// within a keepalive tick's span; a connection lost beyond that is left to
// the keepalive's own timing (see kAtOnceReconnectsPerTick).
//
// How long an attempt may take to connect decides which cuts heal. The loss
// is found 15 to 25 s after the gateway's last frame (at the reconnect tick
// after an unanswered keepalive); three attempts of 12.5 s, 5 s apart, then
// keep connecting (a fresh connect every second, see the connection layer)
// for 47.5 s more: a cut that ends within about a minute of the last frame
// finds an attempt still trying, and a gateway that stays silent is told
// 62.5 to 72.5 s after its last frame.
//
// Both ticks run on the tunnel task, one at a time, in the context's one
// timer slot. A tick belongs to the tunnel that armed it: teardown stops the
// pending one, and a tick that still arrives finds another timer id, another
// tunnel generation or the ended slot.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "sdk/core/cswm/cswm.h"
#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_internal.h"
#include "sdk/tunnel/cnem/cnem_module.h"
#include "sdk/tunnel/cnem/cnem_tunnel.h"
#include "sdk/tunnel/hostnet/hostnet_hooks.h"

namespace {

constexpr uint32_t kDetecTiveSecondsDefault = 10;
constexpr uint32_t kReconnectSecondsDefault = 5;
// An attempt's connect, in reconnect ticks (tenths): 12.5 s of 5 s ticks.
constexpr uint32_t kAttemptTenthsOfTick = 25;
// From this many failed attempts in the tunnel's life on, a failed attempt
// moves to a backup link before the next one.
constexpr uint32_t kReconnectFailuresBeforeBackup = 3;

// A lost connection is replaced at once rather than when the keepalive finds
// the silence, 15 to 25 s later: so a move of the host's path, which ends
// the connections on the old path, heals within a second, and a handover
// with its return soon after makes two such reconnects within seconds. A
// gateway that keeps replacing the connection (two devices of one account,
// each taking the session over from the other) would have the engine
// reconnect as fast as the gateway closes, without end. Past this many
// within one keepalive tick's span, a lost connection waits for the
// keepalive, whose tick and reconnect tick pace the next attempt.
constexpr size_t kAtOnceReconnectsPerTick = 3;

std::atomic<uint32_t> g_detec_seconds{kDetecTiveSecondsDefault};
std::atomic<uint32_t> g_reconnect_seconds{kReconnectSecondsDefault};
// Set when the tunnel stops: its reconnect connects are given up.
std::atomic<bool> g_give_up{false};

// Tunnel task only: whether the id in the context's timer slot is still
// pending (a fired one-shot timer's id may since name another timer), and
// the generation of the tunnel that armed it.
bool g_detec_pending = false;
uint32_t g_detec_generation = 0;
// Tunnel task only: a reconnect began and the gateway has not yet confirmed
// the address on a new connection (attempts that failed, link switches and
// the connects in between included).
bool g_reconnect_open = false;
// Tunnel task only: when the latest at-once reconnects began, oldest
// first, and the tunnel they belong to; a new tunnel (a new generation,
// taken at its open) starts with none, and a torn-down tunnel's late
// report never reaches the count.
struct AtOnceReconnects {
    uint32_t generation = 0;
    size_t count = 0;
    std::array<int64_t, kAtOnceReconnectsPerTick> began_ms{};
};
AtOnceReconnects g_at_once;

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
// The clock the at-once reconnects are counted by.
std::atomic<cnem_clock_fn> g_clock{&steady_ms};

int32_t CNEM_DetecTive(uint32_t timer, uint32_t events, void *arg);
int32_t CNEM_ReConnect(uint32_t timer, uint32_t events, void *arg);

uint32_t arm(CnemCtx *ctx, bool reconnect_tick) {
    const uint32_t seconds = reconnect_tick ? g_reconnect_seconds.load() : g_detec_seconds.load();
    ctx->ulDetecTimer =
        cswm_timer_create(seconds, reconnect_tick ? &CNEM_ReConnect : &CNEM_DetecTive, ctx, 0);
    g_detec_pending = ctx->ulDetecTimer != 0;
    g_detec_generation = cnem_tunnel().generation.load();
    return ctx->ulDetecTimer != 0 ? 0 : 1;
}

// Whether a tick that fired is the pending one of the running tunnel.
bool current_tick(CnemCtx *ctx, uint32_t timer) {
    if (ctx == nullptr || timer != ctx->ulDetecTimer || !g_detec_pending) {
        return false;
    }
    g_detec_pending = false;
    return g_detec_generation == cnem_tunnel().generation.load();
}

int32_t CNEM_DetecTive(uint32_t timer, uint32_t /*events*/, void *arg) {
    auto *ctx = static_cast<CnemCtx *>(arg);
    if (!current_tick(ctx, timer)) {
        return 0;
    }
    if (cnem_slot_ended(ctx)) {
        DDM_LOG(kCnem, kDebug,
                "[%lu][Cnem detective][normal exit,no need to send detective packet]");
        return 0;
    }
    CNEM_UdpPath_Watch(ctx);
    if (g_bIsSendDetecTive.load() == 1) {
        // Marked unanswered before the keepalive leaves: its answer may be
        // read on the event loop before the send returns here.
        g_bIsReconnect.store(1);
        if (CNEM_EncodeKeepalive_Send(ctx) != 0) {
            DDM_LOG(kCnem, kWarn, "[%lu][Cnem detective failed][reason:send keepalive failed]");
        }
        if (arm(ctx, true) != 0) {
            DDM_LOG(kCnem, kError,
                    "[%lu][Cnem detective failed][reason:reconnect timer create failed]");
            (void)cnem_fail(ctx, CNEM_ERR_RECONNECT_FAILED);
        }
        return 0;
    }
    DDM_LOG(kCnem, kDebug,
            "[%lu][Cnem detective][connect have receive data ,no need to send detective "
            "packet]");
    g_bIsSendDetecTive.store(1);
    g_bIsReconnect.store(0);
    if (arm(ctx, false) != 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem detective failed][reason:detecTive timer create failed]");
        (void)cnem_fail(ctx, CNEM_ERR_KICKOUT);
    }
    return 0;
}

// New sockets are open: the address is re-checked on them.
void reconnected(CnemCtx *ctx) {
    CnemTunnel &t = cnem_tunnel();
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem Reconnect OK]");
    g_uiReConnectResult.store(1);
    {
        const std::lock_guard lock(t.cfg_lock);
        ctx->ulOldVirtualIP = ctx->ulVirtualIP;
    }
    if (!CNEM_Set_Status(ctx, CNEM_SM_RECONNECT_OK)) {
        (void)cnem_fail(ctx, CNEM_ERR_RECONNECT_FAILED);
        return;
    }
    // The next reconnect tick is the bound of the check: a confirmation
    // replaces it with the keepalive tick; finding the check still open, it
    // counts the attempt as failed.
    if (arm(ctx, true) != 0) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem reconnect failed][reason:timer create failed]");
        (void)cnem_fail(ctx, CNEM_ERR_RECONNECT_FAILED);
        return;
    }
    if (CNEM_StatusMsg_Send(t.client_id.load(), CNEM_MSG_VIP_REQ) != 0) {
        (void)cnem_fail(ctx, CNEM_ERR_RECONNECT_FAILED);
    }
}

// Counts a failed attempt; from the third one on, the sockets move to a
// backup link first. False when the tunnel ended.
bool count_failure(CnemCtx *ctx) {
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem reconnect][current reconnect times = %x]",
            ctx->ulReconnectFailures);
    ++ctx->ulReconnectFailures;
    if (ctx->ulReconnectFailures >= kReconnectFailuresBeforeBackup && CNEM_Link_Backup(ctx) != 0) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem reconnect][Link Backup Failed]");
        (void)cnem_fail(ctx, CNEM_ERR_RECONNECT_FAILED);
        return false;
    }
    return true;
}

void arm_reconnect(CnemCtx *ctx) {
    if (arm(ctx, true) != 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem reconnect failed][reason:reconnect timer create failed]");
        (void)cnem_fail(ctx, CNEM_ERR_RECONNECT_FAILED);
    }
}

void reconnect_failed(CnemCtx *ctx) {
    if (count_failure(ctx)) {
        arm_reconnect(ctx);
    }
}

// The attempt before this tick opened its connection, but the gateway did
// not confirm the session on it (a gateway that restarted knows it no more):
// a failed attempt. True when this tick makes the next attempt.
bool unconfirmed_attempt(CnemCtx *ctx) {
    DDM_LOG(kCnem, kWarn, "[%lu][Cnem reconnect][session not confirmed by the gateway]");
    // The connection is of no use, and a late answer on it must not count.
    CNEM_Tunnel_DropSsl();
    CNEM_UdpPath_Close();
    g_bIsReconnect.store(1);
    const bool to_backup = ctx->ulReconnectFailures + 1 >= kReconnectFailuresBeforeBackup;
    if (!count_failure(ctx)) {
        return false;
    }
    if (to_backup) {
        // As after any switch: the next tick reconnects on the backup link.
        arm_reconnect(ctx);
        return false;
    }
    // One attempt every reconnect tick, as after a socket that did not open.
    return true;
}

// Takes the address check of the attempt before this tick, when it is still
// open. Under the configuration's lock: a VIP reply read meanwhile either
// confirms the check before, or finds it taken and changes nothing.
bool claim_open_check() {
    const std::lock_guard lock(cnem_tunnel().cfg_lock);
    uint32_t checking = 1;
    return g_uiReConnectResult.compare_exchange_strong(checking, 0);
}

// Replaces the connection and re-checks the address.
void reconnect_now(CnemCtx *ctx) {
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem reconnect][connect not exist,so RECONNECT]");
    // Set before the connect, which may take seconds: a lease timer that
    // comes due meanwhile runs once it returns, and must not send ahead of
    // the address request.
    g_reconnect_open = true;
    if (ROUTE_SSLReconnet_Add() != 0) {
        DDM_LOG(kCnem, kWarn, "[%lu][Cnem reconnect][add exit route failed]");
    }
    if (CNEM_SSL_ReConnect(ctx) == 0) {
        reconnected(ctx);
    } else if (g_give_up.load()) {
        // The logout that gave the attempt up ends the tunnel; it is no
        // failure of the link.
        DDM_LOG(kCnem, kInfo, "[%lu][Cnem reconnect][given up: the tunnel stops]");
    } else {
        reconnect_failed(ctx);
    }
}

int32_t CNEM_ReConnect(uint32_t timer, uint32_t /*events*/, void *arg) {
    auto *ctx = static_cast<CnemCtx *>(arg);
    if (!current_tick(ctx, timer)) {
        return 0;
    }
    if (cnem_slot_ended(ctx)) {
        DDM_LOG(kCnem, kDebug, "[%lu][Cnem reconnect][normal exit, no need to reconnect]");
        return 0;
    }
    if (claim_open_check()) {
        if (!unconfirmed_attempt(ctx)) {
            return 0;
        }
    } else if (g_bIsReconnect.load() == 0) {
        g_bIsSendDetecTive.store(1);
        if (arm(ctx, false) != 0) {
            DDM_LOG(kCnem, kError, "[%lu][Cnem reconnect failed][reason:timer create failed]");
            (void)cnem_fail(ctx, CNEM_ERR_RECONNECT_FAILED);
        }
        return 0;
    }
    reconnect_now(ctx);
    return 0;
}

// Whether a lost connection may be replaced at once: fewer than the bound
// began within the last keepalive tick's span. Counts the one it allows.
bool take_at_once_reconnect() {
    const uint32_t generation = cnem_tunnel().generation.load();
    if (g_at_once.generation != generation) {
        g_at_once = AtOnceReconnects{generation};
    }
    const int64_t now = g_clock.load()();
    auto &began = g_at_once.began_ms;
    if (g_at_once.count < began.size()) {
        began[g_at_once.count++] = now;
        return true;
    }
    constexpr int64_t kMsPerSecond = 1000;
    if (now - began.front() < int64_t{g_detec_seconds.load()} * kMsPerSecond) {
        return false;
    }
    std::rotate(began.begin(), began.begin() + 1, began.end());
    began.back() = now;
    return true;
}

}  // namespace

void CNEM_Keepalive_SetSeconds(uint32_t tick_seconds, uint32_t reconnect_seconds) {
    g_detec_seconds.store(tick_seconds != 0 ? tick_seconds : kDetecTiveSecondsDefault);
    g_reconnect_seconds.store(reconnect_seconds != 0 ? reconnect_seconds
                                                     : kReconnectSecondsDefault);
}

void CNEM_Keepalive_SetClock(cnem_clock_fn clock) {
    g_clock.store(clock != nullptr ? clock : &steady_ms);
}

uint32_t CNEM_DetecTive_Timer_Create(CnemCtx *ctx) {
    if (ctx->ulDetecTimer != 0) {
        return 0;
    }
    if (arm(ctx, false) != 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem detective timer create failed][reason:timer create failed]");
        return 1;
    }
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem detective timer create ok]");
    return 0;
}

void CNEM_Reconnect_GiveUp() {
    g_give_up.store(true);
}

const std::atomic<bool> *cnem_reconnect_give_up_flag() {
    return &g_give_up;
}

void cnem_reconnect_allow() {
    g_give_up.store(false);
    g_reconnect_open = false;
}

bool CNEM_Reconnect_Open() {
    return g_reconnect_open;
}

uint32_t CNEM_Reconnect_ConnectLimitMs() {
    return g_reconnect_seconds.load() * 100 * kAttemptTenthsOfTick;
}

uint32_t CNEM_Reconnect_Confirmed(CnemCtx *ctx) {
    // The outage is over: the next one has its own three attempts. Counted
    // over the tunnel's life instead, a tunnel that had healed from two
    // short cuts would end at the first failed attempt of a later one.
    // Cleared before the new tick is armed, whose log line then tells that
    // the outage's count is gone.
    ctx->ulReconnectFailures = 0;
    g_reconnect_open = false;
    CNEM_Dhcp_ReconnectConfirmed(ctx);
    if (CNEM_DetecTive_Timer_Rearm(ctx) != 0) {
        return 1;
    }
    // The reconnect opened a new UDP socket, of which the gateway knows
    // nothing until a datagram comes from it: without one it goes on sending
    // to the old socket, and a download stalls until the client has a packet
    // to send or the next tick's probe.
    CNEM_UdpPath_Announce(ctx);
    return 0;
}

void CNEM_Keepalive_ChannelLost(CnemCtx *ctx) {
    {
        CnemTunnel &t = cnem_tunnel();
        const std::shared_lock lock(t.lock);
        // A report about a connection that a reconnect has since replaced
        // (or is replacing) comes too late.
        if (!CNEM_Tunnel_LostIsCurrent()) {
            return;
        }
    }
    // Only while the keepalive watches a confirmed connection: before the
    // tunnel is up a lost channel fails the start, and an attempt's address
    // check keeps the reconnect tick as its bound.
    if (ctx == nullptr || cnem_slot_ended(ctx) || !g_detec_pending ||
        g_detec_generation != cnem_tunnel().generation.load() || g_uiReConnectResult.load() != 0) {
        return;
    }
    if (!take_at_once_reconnect()) {
        // The pending tick goes on as if the connection had gone silent.
        DDM_LOG(kCnem, kWarn,
                "[%lu][Cnem reconnect][SSL channel closed, %u reconnects within %u s, wait for "
                "keepalive]",
                static_cast<unsigned>(kAtOnceReconnectsPerTick), g_detec_seconds.load());
        return;
    }
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem reconnect][SSL channel closed, reconnect now]");
    CNEM_DetecTive_Timer_Stop(ctx);
    g_bIsReconnect.store(1);
    reconnect_now(ctx);
}

bool CNEM_Keepalive_Reconnecting() {
    return g_bIsReconnect.load() != 0 || g_uiReConnectResult.load() != 0;
}

uint32_t CNEM_DetecTive_Timer_Rearm(CnemCtx *ctx) {
    CNEM_DetecTive_Timer_Stop(ctx);
    g_bIsSendDetecTive.store(1);
    return CNEM_DetecTive_Timer_Create(ctx);
}

void CNEM_DetecTive_Timer_Stop(CnemCtx *ctx) {
    if (g_detec_pending && ctx->ulDetecTimer != 0) {
        (void)cswm_channel_unbind(ctx->ulDetecTimer);
    }
    g_detec_pending = false;
    ctx->ulDetecTimer = 0;
}
