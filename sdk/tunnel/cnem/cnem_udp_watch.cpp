// The watch of a running UDP tunnel: a keepalive tick that finds the
// last datagram from the gateway older than kWatchQuiet starts a series of
// detect probes, one every kWatchSpacing; any datagram from the gateway ends
// the series. Only when kWatchProbes probes in a row went unanswered, and
// TLS still carries (a frame came by TLS during the series, or answers a
// keepalive sent then), does UDP count as gone: the adaptive mode then
// falls back to TLS as at the set-up (switch-to-TLS notice, the settings
// stay), the other modes end the tunnel with the UDP tunnel's failure. A
// single probe is no judge: on a network that loses a few percent of its
// packets, in bursts, one probe in twenty-five goes unanswered.
//
// After a reconnect the gateway may have made the tunnel anew (it releases
// a tunnel whose client stayed away, a laptop's suspend): it then holds no
// key, and drops every datagram. The confirmation's probe goes out under
// the kept key; unanswered, the key and the port are asked for again over
// the new connection, and the series goes on under the new key.
//
// Threads: the series runs on the tunnel task; the key exchange's replies
// are read on VNET (rekey_reply), and its state is the atomic `rekey`.
#include <chrono>
#include <cstdint>
#include <span>

#include "sdk/core/cswm/cswm.h"
#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_internal.h"
#include "sdk/tunnel/cnem/cnem_tunnel.h"
#include "sdk/tunnel/cnem/cnem_udp_path.h"
#include "sdk/tunnel/codec/cnem_frame.h"
#include "sdk/tunnel/codec/cnem_udp.h"
#include "sdk/tunnel/codec/cnem_udp_cipher.h"

using namespace cnem_udp;

namespace {

// With 2 % loss each way a probe's round
// trip fails about once in 25, with 10 % about once in 5: six in a row fail
// about once in 250 million and once in 20,000 series. The probes are a second
// apart, longer than a burst of losses on a radio link lasts, so that one
// burst takes one probe. A quiet tunnel runs a series at each keepalive tick
// (every 15 s while TLS is quiet too: the 10-second tick, then the 5-second
// reconnect tick that finds the keepalive answered), and the first probe is
// nearly always answered. UDP blocked for good is told at most kWatchQuiet
// + a tick + the series + the TLS check after the last datagram:
// 5 + 15 + 6 + 1 = 27 s, and in a quiet tunnel 15 + 6 + 1 = 22 s.
constexpr int64_t kWatchQuietMs = 5000;
constexpr uint32_t kWatchSpacingSeconds = 1;
constexpr uint32_t kWatchProbes = 6;
// When the series finds no TLS frame either, a keepalive frame asks whether
// TLS still carries, for this many spacings: a path that carries nothing at
// all (a cut, a suspended laptop's released tunnel) is the keepalive's and
// the reconnect's to heal, and no fault of UDP.
constexpr uint32_t kWatchTlsCheckSpacings = 2;

int32_t CNEM_UdpWatch_TimeOut(uint32_t timer, uint32_t events, void *arg);

// Arms the time-out of the series' next spacing, counted as a probe.
void watch_wait(CnemCtx *ctx, UdpPath &u) {
    ++u.watch_sent;
    u.watch_timer = cswm_timer_create(kWatchSpacingSeconds, &CNEM_UdpWatch_TimeOut, ctx, 0);
    if (u.watch_timer == 0) {
        DDM_LOG(kCnem, kWarn, "[%lu][Cnem udp watch][timer create failed]");
        u.watch_sent = 0;
    }
}

// Sends the series' next probe and waits a spacing for its answer; a probe
// that does not leave counts as unanswered.
void watch_probe(CnemCtx *ctx, UdpPath &u) {
    (void)send_probe(ctx);
    watch_wait(ctx, u);
}

// Asks the gateway for a new key and the port on the TLS channel, the two
// requests of the set-up, one after the other without waiting: the replies
// are taken on VNET (rekey_reply), which must not write to the connection
// it reads.
void rekey_request(CnemCtx *ctx, UdpPath &u) {
    DDM_LOG(kCnem, kWarn,
            "[%lu][Cnem udp watch][no answer under the kept key, asking the gateway for a new "
            "key]");
    u.rekey_old_port = u.port.load();
    u.rekey.store(kRekeySent);
    if (CNEM_Tunnel_SendSsl(CNEM_EncodeUDPSModeKey(ctx->ulSessionId, ctx->ulTransMode)) != 0 ||
        CNEM_Tunnel_SendSsl(CNEM_EncodeUDPPort(ctx->ulSessionId)) != 0) {
        DDM_LOG(kCnem, kWarn, "[%lu][Cnem udp watch][key request send failed]");
        u.rekey.store(kRekeyNone);
    }
}

// The new key and port are in: a new port takes a new socket. The series
// starts again under the new key. False when the tunnel ended.
bool rekey_done(CnemCtx *ctx, UdpPath &u) {
    u.rekey.store(kRekeyNone);
    if (u.port.load() != u.rekey_old_port) {
        udp_close();
        if (CNEM_UDPS_Create(ctx) != 0) {
            DDM_LOG(kCnem, kError, "[%lu][Cnem udp watch][reason:UDPS create failed]");
            (void)cnem_fail(ctx, CNEM_ERR_UDPS_FAILED);
            return false;
        }
    }
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem udp watch][new key installed, probing again]");
    u.watch_sent = 0;
    u.watch_since_ms = now_ms();
    u.watch_tls_frames = cnem_tunnel().tls_frames.load();
    return true;
}

void start_watch(CnemCtx *ctx, UdpPath &u, uint32_t rekey) {
    stop_watch(u);
    if (u.rekey.load() == kRekeyDone && !rekey_done(ctx, u)) {
        return;
    }
    u.rekey.store(rekey);
    u.watch_since_ms = now_ms();
    u.watch_tls_frames = cnem_tunnel().tls_frames.load();
    watch_probe(ctx, u);
}

// One spacing of the series is over.
int32_t CNEM_UdpWatch_TimeOut(uint32_t timer, uint32_t /*events*/, void *arg) {
    auto *ctx = static_cast<CnemCtx *>(arg);
    UdpPath &u = udp();
    if (ctx == nullptr || timer != u.watch_timer) {
        return 0;
    }
    u.watch_timer = 0;
    if (cnem_slot_ended(ctx) || !cnem_tunnel().running.load() ||
        ctx->ulTransMode != CNEM_TRANSMODE_UDPS || u.detect.load() != kDetectAvailable) {
        stop_watch(u);
        return 0;
    }
    const uint32_t rekey = u.rekey.load();
    const bool exchanging = rekey == kRekeySent || rekey == kRekeyKeyIn;
    // A late answer under the old key does not end a key exchange: the
    // gateway has the new key by now.
    if (!exchanging && rekey != kRekeyDone && u.heard_ms.load() >= u.watch_since_ms) {
        if (u.watch_sent > 1) {
            DDM_LOG(kCnem, kInfo, "[%lu][Cnem udp watch][answered after %u detect probes]",
                    u.watch_sent);
        }
        stop_watch(u);
        return 0;
    }
    // A reconnect under way has opened a new UDP socket; its confirmation
    // starts a series of its own.
    if (g_uiReConnectResult.load() == 1) {
        stop_watch(u);
        return 0;
    }
    if (rekey == kRekeyDone) {
        if (rekey_done(ctx, u)) {
            watch_probe(ctx, u);
        }
        return 0;
    }
    if (u.watch_sent < kWatchProbes) {
        if (exchanging) {
            watch_wait(ctx, u);
        } else if (rekey == kRekeyAllowed) {
            // No probe under the kept key meanwhile: the gateway has none.
            rekey_request(ctx, u);
            watch_wait(ctx, u);
        } else {
            watch_probe(ctx, u);
        }
        return 0;
    }
    if (cnem_tunnel().tls_frames.load() == u.watch_tls_frames) {
        // Nothing by TLS either since the series began: ask by TLS.
        if (u.watch_tls_check == 0) {
            if (CNEM_EncodeKeepalive_Send(ctx) != 0) {
                DDM_LOG(kCnem, kWarn, "[%lu][Cnem udp watch][keepalive send failed]");
            }
        }
        if (u.watch_tls_check < kWatchTlsCheckSpacings) {
            ++u.watch_tls_check;
            watch_wait(ctx, u);
            return 0;
        }
        DDM_LOG(kCnem, kWarn,
                "[%lu][Cnem udp watch][nothing from the gateway by UDP or TLS, left to the "
                "keepalive]");
        stop_watch(u);
        return 0;
    }
    DDM_LOG(kCnem, kError,
            "[%lu][Cnem udp watch][no datagram from the gateway, %u detect probes unanswered]",
            u.watch_sent);
    stop_watch(u);
    if (udp_not_passing(ctx)) {
        DDM_LOG(kCnem, kWarn, "[%lu][Cnem Switch UDPMode to SSLmode ok]");
    }
    return 0;
}

}  // namespace

namespace cnem_udp {

// Ends the series. A key exchange under way goes on: its replies install
// what the gateway has taken.
void stop_watch(UdpPath &u) {
    if (u.watch_timer != 0) {
        (void)cswm_channel_unbind(u.watch_timer);
        u.watch_timer = 0;
    }
    u.watch_sent = 0;
    u.watch_tls_check = 0;
    uint32_t allowed = kRekeyAllowed;
    (void)u.rekey.compare_exchange_strong(allowed, kRekeyNone);
}

// A key or port reply to the key exchange of a running tunnel (after a
// reconnect), on VNET; false when none is awaited. The new key replaces the
// old one at once: the gateway took it when it answered.
bool rekey_reply(CnemCtx *ctx, UdpPath &u, uint16_t cmd_type, std::span<const uint8_t> payload) {
    if (cmd_type == CNEM_CMD_UDPS_KEY && u.rekey.load() == kRekeySent) {
        uint32_t result = 0;
        {
            const std::unique_lock lock(u.udp_lock);
            const std::lock_guard enc(u.enc_lock);
            result = CNEM_CryptoUdpsKeyInit(u.cipher, payload, ctx->ulTransMode);
        }
        if (result != 0) {
            // As at the set-up: a gateway that refuses the UDP tunnel's key
            // ends the tunnel.
            u.rekey.store(kRekeyNone);
            (void)CNEM_Tunnel_RequestEnd(CNEM_ERR_KICKOUT);
            return true;
        }
        uint32_t sent = kRekeySent;
        (void)u.rekey.compare_exchange_strong(sent, kRekeyKeyIn);
        return true;
    }
    if (cmd_type == CNEM_CMD_UDP_PORT && u.rekey.load() == kRekeyKeyIn) {
        uint16_t port = 0;
        if (CNEM_DecodeUdpPort(payload, port) == 0) {
            DDM_LOG(kCnem, kInfo, "[%lu][Cnem handle packet from gateway][UdpPort is %d]",
                    static_cast<int>(port));
            u.port.store(port);
        }
        uint32_t key_in = kRekeyKeyIn;
        (void)u.rekey.compare_exchange_strong(key_in, kRekeyDone);
        return true;
    }
    return false;
}

}  // namespace cnem_udp

void CNEM_UdpPath_Watch(CnemCtx *ctx) {
    UdpPath &u = udp();
    if (ctx->ulTransMode != CNEM_TRANSMODE_UDPS || u.detect.load() != kDetectAvailable ||
        u.watch_timer != 0 || now_ms() - u.heard_ms.load() < kWatchQuietMs) {
        return;
    }
    start_watch(ctx, u, kRekeyNone);
}

void CNEM_UdpPath_Announce(CnemCtx *ctx) {
    if (ctx->ulTunnelmode == CNEM_TUNNELMODE_ADAPTIVE && ctx->ulTransMode == CNEM_TRANSMODE_SSL &&
        udp().detect.load() == kDetectFailed) {
        // The tunnel fell back to TLS, and the notice went out on a
        // connection that may have been dying already (a path that drops
        // everything silences UDP first): a gateway that missed it goes on
        // sending to the closed UDP socket, and nothing comes down. The new
        // connection says it again.
        if (CNEM_Tunnel_SendSsl(CNEM_EncodeSetUDPMode(ctx->ulSessionId)) != 0) {
            DDM_LOG(kCnem, kWarn, "[%lu][Cnem reconnect][switch to TLS not repeated]");
        }
        return;
    }
    if (ctx->ulTransMode != CNEM_TRANSMODE_UDPS || udp().detect.load() != kDetectAvailable) {
        return;
    }
    // Its answer is taken like a watch probe's. Unanswered, the gateway may
    // have released the tunnel meanwhile: the series asks for a new key.
    start_watch(ctx, udp(), kRekeyAllowed);
}
