// The UDP tunnel (TransMode 3): the key and port requests over TLS, the UDP
// socket toward the gateway, the detect probe (sent again after a second
// without an answer) with its 2-second time-out and the encrypted datagrams
// both ways.
//
// Datagrams carry no authentication of their own: one that is short,
// malformed, undecryptable or unexpected is dropped and counted, and never
// ends the tunnel; only the TLS channel and its keepalive do. After a
// fallback to TLS the UDP socket is closed, so that a late datagram cannot
// touch the running tunnel.
//
// A running UDP tunnel is also watched, and its key asked for again after a
// reconnect: cnem_udp_watch.cpp.
//
// Threads: set-up, probe, time-out and close run on the tunnel task; the key
// and port replies and every datagram are read on VNET; packets leave on the
// extension's packet thread. `udp_lock` is held shared while the socket or
// the cipher is used and exclusively to replace them; the encrypting half of
// the cipher serves the probe and the packet thread under `enc_lock`.
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/compat/vos_sock.h"
#include "sdk/core/cswm/cswm.h"
#include "sdk/gateway/netc/netc_socket.h"
#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_internal.h"
#include "sdk/tunnel/cnem/cnem_path_mtu.h"
#include "sdk/tunnel/cnem/cnem_tunnel.h"
#include "sdk/tunnel/cnem/cnem_udp_io.h"
#include "sdk/tunnel/cnem/cnem_udp_path.h"
#include "sdk/tunnel/codec/cnem_frame.h"
#include "sdk/tunnel/codec/cnem_udp.h"
#include "sdk/tunnel/codec/cnem_udp_cipher.h"

using namespace cnem_udp;

namespace {

// The set-up's detect probe: a second probe follows the first after
// kDetectRetrySeconds unless the first was answered, and the path is judged
// at kDetectSeconds. One lost datagram (the probe or its answer) then costs
// the second probe's round trip, not the UDP tunnel; the second still has a
// whole second to come back, and a second is longer than a burst of losses
// on a radio link lasts, so that one burst takes one probe. UDP blocked for
// good is still told at kDetectSeconds.
constexpr uint32_t kDetectSeconds = 2;
constexpr uint32_t kDetectRetrySeconds = 1;
// A datagram is read whole into a buffer of one frame.
constexpr size_t kDatagramMax = CNEM_PACKET_BUF_SIZE;
// Datagrams taken from the socket per wake-up at most, so that one busy
// tunnel cannot hold VNET (and the socket's shared lock) for long.
constexpr size_t kDatagramBurst = 64;
// Datagrams read in one recvmmsg: their slots are kept for the process, and
// only the pages a datagram touches become resident.
constexpr size_t kRecvSlots = 16;
// Refused datagrams are logged once a second at most, with the count of the
// lines held back: a socket that refuses everything must not flood the log.
constexpr std::chrono::seconds kRefusedLogInterval{1};
// The receiver finds a packet this far into the frame it is handed.
constexpr size_t kFrameHeadroom = CNEM_VNIC_PACKET_OFFSET + CNEM_VNIC_FRAME_OFFSET;

void post(uint32_t msg) {
    (void)CNEM_StatusMsg_Send(cnem_tunnel().client_id.load(), msg);
}

void drop(const char *why) {
    udp().dropped.fetch_add(1);
    DDM_LOG(kCnem, kWarn, "[%lu][Cnem handle packet from gateway][udp datagram dropped:%s]", why);
}

// Counts datagrams that did not leave and logs them, once a second at most.
void refused(size_t count, int error) {
    if (count == 0) {
        return;
    }
    UdpPath &u = udp();
    u.refused.fetch_add(count);
    uint64_t held = 0;
    {
        const std::lock_guard lock(u.refused_log_lock);
        const auto now = std::chrono::steady_clock::now();
        if (u.refused_logged != std::chrono::steady_clock::time_point{} &&
            now - u.refused_logged < kRefusedLogInterval) {
            u.refused_held += 1;
            return;
        }
        u.refused_logged = now;
        held = u.refused_held;
        u.refused_held = 0;
    }
    DDM_LOG(kCnem, kError,
            "[%lu][Cnem handle packet from vnic failed][reason:CHIV UDPS send packet to "
            "gateway failed][%zu datagrams, errno %d, %llu lines held back]",
            count, error, static_cast<unsigned long long>(held));
}

uint32_t udp_send(std::span<const uint8_t> datagram) {
    UdpPath &u = udp();
    const std::shared_lock lock(u.udp_lock);
    if (u.sock == nullptr) {
        return 1;
    }
    const int32_t sent =
        NETC_Socket_Send(u.sock, datagram.data(), static_cast<uint32_t>(datagram.size()));
    return sent == static_cast<int32_t>(datagram.size()) ? 0 : 1;
}

bool relayed(const NetcSocket *sock) {
    return sock->ucProxyFlag == 1 && (sock->stProxy.usType & NETC_PROXY_SOCKS5_BIT) != 0;
}

// Sends datagrams on the socket; the caller holds `udp_lock` shared. A
// direct socket takes the whole series in sendmmsg calls, waiting for room
// no longer than a single send would; a SOCKS5 relay wraps each datagram
// itself. What does not leave is counted and logged.
void udp_send_held(UdpPath &u, std::span<const std::span<const uint8_t>> datagrams) {
    if (u.sock == nullptr) {
        refused(datagrams.size(), ENOTCONN);
        return;
    }
    if (relayed(u.sock)) {
        for (const std::span<const uint8_t> d : datagrams) {
            if (NETC_Socket_Send(u.sock, d.data(), static_cast<uint32_t>(d.size())) !=
                static_cast<int32_t>(d.size())) {
                refused(1, EIO);
            }
        }
        return;
    }
    bool segment = u.segment.load(std::memory_order_relaxed);
    const CnemUdpSendResult r =
        CNEM_UdpSendBatch(u.sock->iFd, datagrams, NETC_Get_Timeouts().writable_ms, &segment);
    if (!segment) {
        u.segment.store(false, std::memory_order_relaxed);
    }
    refused(r.refused, r.error);
}

// Handles one received datagram.
void on_datagram(CnemCtx *ctx, UdpPath &u, std::span<const uint8_t> datagram) {
    switch (CNEM_DecodeUdpDatagram(u.cipher, datagram, u.rx_frame, kFrameHeadroom)) {
        case CnemDatagramResult::kOk:
            break;
        case CnemDatagramResult::kShort:
            drop("short");
            return;
        case CnemDatagramResult::kDecryptFailed:
            drop("decrypt failed");
            return;
        case CnemDatagramResult::kBadLength:
            drop("length is error");
            return;
    }
    const std::span<const uint8_t> packet(u.rx_frame.data() + kFrameHeadroom,
                                          u.rx_frame.size() - kFrameHeadroom);
    if (u.detect.load() == kDetectAvailable) {
        u.heard_ms.store(now_ms(), std::memory_order_relaxed);
        // The answer to a watch probe is the gateway's, not the shell's.
        if (!CNEM_IsUdpDetectReplyQuiet(packet)) {
            (void)CNEM_ParseDataAndSend(ctx, u.rx_frame.data(),
                                        static_cast<uint32_t>(u.rx_frame.size()));
        }
        return;
    }
    if (u.detect.load() != kDetectSent || !CNEM_IsUdpDetectReply(packet)) {
        drop("unexpected before the detect reply");
        return;
    }
    uint32_t sent = kDetectSent;
    if (u.detect.compare_exchange_strong(sent, kDetectAvailable) &&
        CNEM_Set_Status(ctx, CNEM_SM_UDP_DETECT_OK)) {
        post(CNEM_MSG_NEM_INFO);
    }
}

// Reads datagrams through a SOCKS5 relay, one at a time through the
// relay's own receive.
void read_relayed(CnemCtx *ctx, UdpPath &u) {
    u.rx.resize(kDatagramMax);
    for (size_t i = 0; i < kDatagramBurst; ++i) {
        const int32_t n = NETC_Socket_Recv(u.sock, u.rx.data(), static_cast<uint32_t>(u.rx.size()));
        if (n <= 0) {
            return;
        }
        on_datagram(ctx, u, std::span<const uint8_t>(u.rx.data(), static_cast<size_t>(n)));
    }
}

// Reads a direct socket kRecvSlots datagrams per call, without waiting (the
// channel said it is readable) and without the receive time-out the general
// receive sets and clears around every call.
void read_direct(CnemCtx *ctx, UdpPath &u) {
    if (!u.rx_slots) {
        u.rx_slots = std::make_unique_for_overwrite<uint8_t[]>(kRecvSlots * kDatagramMax);
    }
    std::array<std::span<uint8_t>, kRecvSlots> slots;
    for (size_t i = 0; i < kRecvSlots; ++i) {
        slots[i] = std::span<uint8_t>(u.rx_slots.get() + i * kDatagramMax, kDatagramMax);
    }
    std::array<CnemUdpDatagram, kRecvSlots> got;
    for (size_t taken = 0; taken < kDatagramBurst;) {
        // Nothing more now, an ICMP refusal or a spurious wake-up all read
        // as 0: the next datagram may still come; the TLS keepalive watches
        // the tunnel.
        const size_t n = CNEM_UdpRecvBatch(u.sock->iFd, slots, got);
        for (size_t i = 0; i < n; ++i) {
            if (got[i].truncated) {
                drop("longer than the receive buffer");
                continue;
            }
            on_datagram(ctx, u, slots[i].first(got[i].length));
        }
        taken += n;
        if (n < kRecvSlots) {
            return;
        }
    }
}

// The UDP channel's read callback, on VNET: takes the datagrams that are
// waiting, up to a burst.
int32_t CNEM_UdpPacket_Read(uint32_t /*chid*/, uint32_t /*events*/, void *user_data) {
    auto *ctx = static_cast<CnemCtx *>(user_data);
    UdpPath &u = udp();
    const std::shared_lock lock(u.udp_lock);
    if (ctx == nullptr || u.sock == nullptr) {
        return 0;
    }
    if (relayed(u.sock)) {
        read_relayed(ctx, u);
    } else {
        read_direct(ctx, u);
    }
    cnem_packets_end();
    return 0;
}

uint32_t udps_fail(const char *reason) {
    DDM_LOG(kCnem, kError, "[%lu][Cnem UDPS create failed][reason:%s]", reason);
    return 1;
}

uint32_t switch_to_tls(CnemCtx *ctx) {
    udp_close();
    ctx->ulTransMode = CNEM_TRANSMODE_SSL;
    cnem_tunnel().trans_mode.store(CNEM_TRANSMODE_SSL);
    return CNEM_Tunnel_SendSsl(CNEM_EncodeSetUDPMode(ctx->ulSessionId));
}

void stop_detect_timers(UdpPath &u) {
    for (uint32_t *timer : {&u.detect_timer, &u.detect_retry_timer}) {
        if (*timer != 0) {
            (void)cswm_channel_unbind(*timer);
            *timer = 0;
        }
    }
}

// The set-up's second probe, while the first is unanswered. A probe that
// does not leave is left to the time-out.
int32_t CNEM_UDPDetect_Retry(uint32_t timer, uint32_t /*events*/, void *arg) {
    auto *ctx = static_cast<CnemCtx *>(arg);
    UdpPath &u = udp();
    if (ctx == nullptr || timer != u.detect_retry_timer) {
        return 0;
    }
    u.detect_retry_timer = 0;
    if (cnem_slot_ended(ctx) || !cnem_tunnel().running.load() || u.detect.load() != kDetectSent) {
        return 0;
    }
    DDM_LOG(kCnem, kWarn, "[%lu][Cnem udp detect][no answer yet, probing again]");
    (void)send_probe(ctx);
    return 0;
}

int32_t CNEM_UDPDetect_TimeOut(uint32_t timer, uint32_t /*events*/, void *arg) {
    auto *ctx = static_cast<CnemCtx *>(arg);
    UdpPath &u = udp();
    // Only the time-out of the current tunnel's probe counts.
    if (ctx == nullptr || timer != u.detect_timer) {
        return 0;
    }
    u.detect_timer = 0;
    stop_detect_timers(u);
    if (cnem_slot_ended(ctx) || !cnem_tunnel().running.load() ||
        u.detect.load() == kDetectAvailable) {
        return 0;
    }
    // The set-up goes on over TLS; a refused move means the tunnel moved on
    // meanwhile, and what moved it goes on.
    if (udp_not_passing(ctx) && CNEM_Set_Status(ctx, CNEM_SM_UDP_DETECT_OK)) {
        post(CNEM_MSG_NEM_INFO);
    }
    return 0;
}

uint32_t wrong_status(CnemCtx *ctx, const char *expected) {
    DDM_LOG(kCnem, kError, "[%lu][Cnem run failed][reason:current status is not %s]", expected);
    return cnem_fail(ctx, CNEM_ERR_START_FAILED);
}

uint32_t run_fail(CnemCtx *ctx, const char *reason) {
    DDM_LOG(kCnem, kError, "[%lu][Cnem run failed][reason:%s]", reason);
    return cnem_fail(ctx, CNEM_ERR_START_FAILED);
}

// A request on the TLS channel did not leave whole: the reader decides about
// the connection, after what the gateway sent before (a kick out).
uint32_t request_not_sent(const char *reason) {
    DDM_LOG(kCnem, kError, "[%lu][Cnem run failed][reason:%s]", reason);
    CNEM_Tunnel_SendFailed();
    return 0;
}

}  // namespace

namespace cnem_udp {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

UdpPath &udp() {
    static auto *u = new UdpPath;
    return *u;
}

// Closes the UDP socket: unbinding waits until VNET has left the read
// callback, the exclusive lock until no sender uses the socket.
void udp_close() {
    UdpPath &u = udp();
    cswm_chid chid = 0;
    {
        const std::shared_lock lock(u.udp_lock);
        chid = u.chid;
    }
    if (chid != 0) {
        (void)cswm_channel_unbind(chid);
    }
    NetcSocket *sock = nullptr;
    {
        const std::unique_lock lock(u.udp_lock);
        sock = u.sock;
        u.sock = nullptr;
        u.chid = 0;
    }
    if (sock != nullptr) {
        (void)NETC_Socket_Close(sock);
    }
}

uint32_t CNEM_UDPS_Create(CnemCtx *ctx) {
    UdpPath &u = udp();
    NetcSocket *sock = NETC_Socket_New(NETC_SOCK_UDP);
    if (sock == nullptr) {
        return udps_fail("socket create failed");
    }
    std::string host(ctx->szGatewayUrl, strnlen(ctx->szGatewayUrl, CNEM_URL_SIZE));
    const size_t colon = host.find(':');
    if (colon == std::string::npos || colon == 0) {
        (void)NETC_Socket_Close(sock);
        return udps_fail("strtok failed");
    }
    const std::string address = host.substr(0, colon) + ":" + std::to_string(u.port.load());
    if (NETC_Socket_SetOpt(sock, NETC_OPT_ADDRESS, address.c_str()) != 0) {
        (void)NETC_Socket_Close(sock);
        return udps_fail("socket set addr failed");
    }
    if (NETC_Socket_Connect(sock) != 0) {
        (void)NETC_Socket_Close(sock);
        return udps_fail("socket connect failed");
    }
    if (!relayed(sock)) {
        // Less than asked when the extension may not pass the host's limit
        // (net.core.rmem_max): the line tells why a download loses datagrams.
        const int granted = CNEM_UdpSocketBuffers(sock->iFd);
        if (granted < 2 * CNEM_UDP_RECEIVE_BUFFER) {
            DDM_LOG(kCnem, kWarn,
                    "[%lu][Cnem UDPS receive buffer][%d bytes of %d asked, net.core.rmem_max "
                    "limits it]",
                    granted, 2 * CNEM_UDP_RECEIVE_BUFFER);
        }
    }
    u.segment.store(!relayed(sock));
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem UDPS create ok][%d]", sock->iFd);
    {
        const std::unique_lock lock(u.udp_lock);
        u.sock = sock;
        u.chid = sock->stChannel.chid;
    }
    if (cswm_channel_bind(&sock->stChannel, CSWM_EV_READ, CSWM_DELIVER_LOOP, &CNEM_UdpPacket_Read,
                          ctx) < 0) {
        {
            const std::unique_lock lock(u.udp_lock);
            u.chid = 0;
        }
        udp_close();
        return udps_fail("channel bind failed");
    }
    return 0;
}

// A probe went unanswered: UDP does not pass. The adaptive mode falls back
// to TLS (the switch-to-TLS notice; the UDP socket is closed), every other
// mode ends the tunnel with the UDP tunnel's failure. True when the tunnel
// goes on over TLS.
bool udp_not_passing(CnemCtx *ctx) {
    udp().detect.store(kDetectFailed);
    if (ctx->ulTunnelmode != CNEM_TUNNELMODE_ADAPTIVE) {
        if (ctx->ulTunnelmode == CNEM_TUNNELMODE_QUICK) {
            DDM_LOG(kCnem, kError,
                    "[%lu][Cnem UDPDetect TimeOut][reason:UDPS Tunnel connect failed]");
        } else {
            DDM_LOG(kCnem, kError, "[%lu][Cnem UDPDetect TimeOut][reason:unknown TransMode is %d]",
                    static_cast<int>(ctx->ulTunnelmode));
        }
        (void)cnem_fail(ctx, CNEM_ERR_UDPS_FAILED);
        return false;
    }
    DDM_LOG(kCnem, kError, "[%lu][Cnem UDPDetect TimeOut][Adaptive switch to SSL Tunnel]");
    if (switch_to_tls(ctx) != 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem UDPDetect TimeOut][reason:Switch UDPMode to SSLmode failed]");
        (void)cnem_fail(ctx, CNEM_ERR_UDPS_FAILED);
        return false;
    }
    return true;
}

ProbeSent send_probe(CnemCtx *ctx) {
    UdpPath &u = udp();
    std::vector<uint8_t> probe;
    uint32_t vip = 0;
    {
        const std::lock_guard lock(cnem_tunnel().cfg_lock);
        vip = ctx->ulVirtualIP;
    }
    {
        const std::shared_lock lock(u.udp_lock);
        const std::lock_guard enc(u.enc_lock);
        if (u.sock == nullptr || CNEM_EncodeUdpDetect(u.cipher, CNEM_MakeChivIv(ctx->ulSessionId),
                                                      vip, ctx->szGatewayUrl, probe) != 0) {
            return ProbeSent::kNotBuilt;
        }
    }
    if (udp_send(probe) != 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem send udp detect request to gateway failed][reason:channel send "
                "failed]");
        return ProbeSent::kRefused;
    }
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem send udp detect request to gateway OK]");
    return ProbeSent::kSent;
}

}  // namespace cnem_udp

uint32_t CNEM_UdpPath_Run(CnemCtx *ctx, uint32_t msg) {
    UdpPath &u = udp();
    switch (msg) {
        case CNEM_MSG_UDP_KEY_REQ:
            if (CNEM_Get_Status(ctx) != CNEM_SM_GETVIP_OK) {
                return wrong_status(ctx, "GETVIP OK");
            }
            u.detect.store(kDetectNone);
            u.rekey.store(kRekeyNone);
            if (!CNEM_Set_Status(ctx, CNEM_SM_GETKEY_REQ)) {
                return wrong_status(ctx, "GETVIP OK");
            }
            if (CNEM_Tunnel_SendSsl(CNEM_EncodeUDPSModeKey(ctx->ulSessionId, ctx->ulTransMode)) !=
                0) {
                return request_not_sent("UDPS encrypt key request send to gateway failed");
            }
            return 0;
        case CNEM_MSG_UDP_PORT_REQ:
            if (CNEM_Get_Status(ctx) != CNEM_SM_GETKEY_OK) {
                return wrong_status(ctx, "GETUDPTUNNEL KEY OK");
            }
            if (!CNEM_Set_Status(ctx, CNEM_SM_GETPORT_REQ)) {
                return wrong_status(ctx, "GETUDPTUNNEL KEY OK");
            }
            if (CNEM_Tunnel_SendSsl(CNEM_EncodeUDPPort(ctx->ulSessionId)) != 0) {
                return request_not_sent("UDPS port request send to gateway failed");
            }
            return 0;
        case CNEM_MSG_UDPS_CREATE:
            if (CNEM_Get_Status(ctx) != CNEM_SM_GETPORT_OK) {
                return wrong_status(ctx, "GET UDP PORT OK");
            }
            if (CNEM_UDPS_Create(ctx) != 0) {
                return run_fail(ctx, "UDPS create failed");
            }
            if (!CNEM_Set_Status(ctx, CNEM_SM_UDPS_CONN_OK)) {
                return wrong_status(ctx, "GET UDP PORT OK");
            }
            post(CNEM_MSG_UDP_DETECT);
            return 0;
        default:
            if (CNEM_Get_Status(ctx) != CNEM_SM_UDPS_CONN_OK) {
                return wrong_status(ctx, "UDPS CONN OK");
            }
            // The state is set first: the reply may arrive on VNET before
            // this function returns.
            u.detect.store(kDetectSent);
            switch (send_probe(ctx)) {
                case ProbeSent::kSent:
                    break;
                case ProbeSent::kNotBuilt:
                    u.detect.store(kDetectFailed);
                    return run_fail(ctx, "UDP detect request send to gateway failed");
                case ProbeSent::kRefused:
                    // The verdict of an unanswered probe, now rather than
                    // at the time-out: the adaptive mode goes on over TLS,
                    // the others end with the UDP tunnel's failure.
                    DDM_LOG(kCnem, kError,
                            "[%lu][Cnem udp detect][the probe could not leave: UDP does not "
                            "pass]");
                    if (udp_not_passing(ctx) && CNEM_Set_Status(ctx, CNEM_SM_UDP_DETECT_OK)) {
                        post(CNEM_MSG_NEM_INFO);
                    }
                    return 0;
            }
            u.detect_timer = cswm_timer_create(kDetectSeconds, &CNEM_UDPDetect_TimeOut, ctx, 0);
            if (u.detect_timer == 0) {
                return run_fail(ctx, "detecTive timer create failed");
            }
            // Without its second probe the set-up still judges at the
            // time-out, as with one probe.
            u.detect_retry_timer =
                cswm_timer_create(kDetectRetrySeconds, &CNEM_UDPDetect_Retry, ctx, 0);
            return 0;
    }
}

void CNEM_UdpPath_Reply(CnemCtx *ctx, uint16_t cmd_type, std::span<const uint8_t> payload) {
    UdpPath &u = udp();
    if (rekey_reply(ctx, u, cmd_type, payload)) {
        return;
    }
    if (cmd_type == CNEM_CMD_UDPS_KEY) {
        if (CNEM_Get_Status(ctx) != CNEM_SM_GETKEY_REQ) {
            DDM_LOG(kCnem, kWarn,
                    "[%lu][Cnem handle packet from gateway][CMDType %u not requested, dropped]",
                    unsigned{cmd_type});
            return;
        }
        uint32_t result = 0;
        {
            const std::unique_lock lock(u.udp_lock);
            const std::lock_guard enc(u.enc_lock);
            result = CNEM_CryptoUdpsKeyInit(u.cipher, payload, ctx->ulTransMode);
        }
        if (result != 0) {
            (void)CNEM_Tunnel_RequestEnd(CNEM_ERR_KICKOUT);
            return;
        }
        if (CNEM_Set_Status(ctx, CNEM_SM_GETKEY_OK)) {
            post(CNEM_MSG_UDP_PORT_REQ);
        }
        return;
    }
    if (CNEM_Get_Status(ctx) != CNEM_SM_GETPORT_REQ) {
        DDM_LOG(kCnem, kWarn,
                "[%lu][Cnem handle packet from gateway][CMDType %u not requested, dropped]",
                unsigned{cmd_type});
        return;
    }
    uint16_t port = 0;
    if (CNEM_DecodeUdpPort(payload, port) != 0) {
        (void)CNEM_Tunnel_RequestEnd(CNEM_ERR_START_FAILED);
        return;
    }
    u.port.store(port);
    if (CNEM_Set_Status(ctx, CNEM_SM_GETPORT_OK)) {
        post(CNEM_MSG_UDPS_CREATE);
    }
}

void CNEM_UdpPath_SendPacket(std::span<const uint8_t> packet) {
    CNEM_UdpPath_SendBatch(std::span<const std::span<const uint8_t>>(&packet, 1));
}

void CNEM_UdpPath_SendBatch(std::span<const std::span<const uint8_t>> packets) {
    UdpPath &u = udp();
    // Datagram buffers of the sending thread, kept from batch to batch: each
    // packet is encrypted once, straight into its datagram.
    thread_local std::vector<std::vector<uint8_t>> datagrams(CNEM_UDP_IO_BURST);
    thread_local std::vector<std::span<const uint8_t>> ready;
    size_t next = 0;
    while (next < packets.size()) {
        ready.clear();
        const std::shared_lock lock(u.udp_lock);
        // The longest packet whose datagram fits the path (cnem_path_mtu.h).
        const size_t fit = u.sock != nullptr && !relayed(u.sock)
                               ? CNEM_UdpPacketFit(CNEM_UdpPathMtu(u.sock->iFd))
                               : 0;
        {
            const std::lock_guard enc(u.enc_lock);
            const uint32_t session_id = cnem_tunnel().session_id.load();
            for (; next < packets.size() && ready.size() < CNEM_UDP_IO_BURST; ++next) {
                const std::span<const uint8_t> packet = packets[next];
                if (packet.size() <= CNEM_IPV4_HEADER_MIN) {
                    DDM_LOG(kCnem, kWarn,
                            "[%lu][Cnem handle packet from vnic failed][reason:packet of %zu "
                            "bytes has no payload, dropped]",
                            packet.size());
                    continue;
                }
                (void)CNEM_UdpPath_AnswerTooLong(packet, fit);
                std::vector<uint8_t> &datagram = datagrams[ready.size()];
                if (CNEM_EncodeUdpDatagram(u.cipher, u.ivs.next(session_id), packet, datagram) !=
                    0) {
                    continue;
                }
                ready.emplace_back(datagram);
            }
        }
        udp_send_held(u, ready);
    }
}

void CNEM_UdpPath_Stop() {
    UdpPath &u = udp();
    stop_detect_timers(u);
    stop_watch(u);
    u.rekey.store(kRekeyNone);
    u.heard_ms.store(0);
    udp_close();
    u.detect.store(kDetectNone);
}

void CNEM_UdpPath_Close() {
    // The socket the series watches goes: a reconnect's or a link switch's
    // confirmation starts another.
    stop_watch(udp());
    udp_close();
}

uint32_t CNEM_UdpPath_Reopen(CnemCtx *ctx) {
    stop_watch(udp());
    udp_close();
    return CNEM_UDPS_Create(ctx);
}

uint16_t CNEM_UdpPath_Port() {
    return udp().port.load();
}
