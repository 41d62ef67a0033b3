// DHCP inside the tunnel: the client is its own relay agent. DISCOVER and
// REQUEST leave as complete IPv4/UDP/BOOTP packets in data frames on the TLS
// channel; the server's OFFER, ACK and NAK come back in CMDType 5 frames.
// The lease is kept with renewals at T1 and T2 (RFC 2131 section 4.4.5).
//
// Everything here runs on the tunnel task: status messages 7 to 9 and every
// DHCP timer. The server message is copied on VNET under the tunnel's DHCP
// lock and read here under it.
#include <array>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/compat/vos_kzq.h"
#include "platform/compat/vos_sock.h"
#include "sdk/core/cswm/cswm.h"
#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_dhcp_support.h"
#include "sdk/tunnel/cnem/cnem_internal.h"
#include "sdk/tunnel/cnem/cnem_tunnel.h"
#include "sdk/tunnel/codec/cnem_dhcp.h"
#include "sdk/tunnel/codec/cnem_frame.h"
#include "sdk/tunnel/hostnet/hostnet_hooks.h"
#include "sdk/tunnel/hostnet/vnic_info.h"

namespace {

// RFC 2131 section 4.1 leaves the retransmission policy to the client:
// ten DISCOVERs, three seconds apart.
constexpr uint32_t kDiscoverSecondsDefault = 3;
constexpr uint32_t kDiscoverResendTimes = 10;
// The longest DHCP message a copied frame may carry (16384-byte copy buffer
// less the 16-byte frame head).
constexpr uint32_t kDhcpMessageMax = 16368;
// Closing the virtual interface before its restart: 27 polls, 200 ms apart.
constexpr uint32_t kVnicClosePolls = 27;
constexpr uint32_t kVnicClosePauseMs = 200;
// A lease that ran out while a reconnect was under way is looked at again
// after this long (one reconnect tick): the reconnect's ACK or NAK decides.
constexpr uint32_t kLeaseExitRetrySeconds = 5;

std::atomic<uint32_t> g_discover_seconds{kDiscoverSecondsDefault};

enum DhcpState : uint8_t {
    DHCP_STATE_RENEWED = 0,
    DHCP_STATE_SELECTING = 1,
    DHCP_STATE_REQUESTING = 2,
    DHCP_STATE_RENEWING = 3,
    DHCP_STATE_FAILED = 4,
};

// Which renewal came due while a reconnect was under way: it waits, since
// the new connection starts with its address request (the VIP request, then
// the DHCP REQUEST), and a REQUEST of ours ahead of it would find a gateway
// that has not yet taken the connection for the tunnel.
enum class RenewalDue : uint8_t { kNone, kT1, kT2 };

struct DhcpClientInfo {
    uint32_t discover_count;
    uint8_t state;
    bool got_address;
    uint16_t ack_count;
    uint16_t acks_since_request;
    bool renewed;
    uint32_t offered;
    CnemReletParam relet;
    uint32_t server_id;
    uint32_t discover_timer;
    // The set-up's REQUEST was refused once and the exchange began again.
    bool refused_once;
    // A renewal that came due while a reconnect's address was unconfirmed.
    RenewalDue deferred;
};

// The virtual interface as DHCP sees it: the made-up MAC, filled once per
// process, and the address and mask of the last ACK.
struct VirNicInfo {
    uint32_t ulVirtualIP;
    uint32_t ulMask;
    DhcpMac mac;
    bool mac_set;
};

// Module-wide, touched only on the tunnel task.
DhcpClientInfo g_stDhcpClientInfo{};
CnemDhcpSessionInfo g_stDHCPSessionInfo{};
VirNicInfo g_stVirNicInfo{};
uint32_t g_local_ip = 0;

// What a parsed server message did. kRefused: a NAK to the REQUEST for an
// address (the set-up's, after its OFFER, or a reconnect's).
enum class DhcpOutcome { kNone, kAddress, kRefused };

void stop_timer(uint32_t &id) {
    if (id != 0) {
        (void)cswm_channel_unbind(id);
        id = 0;
    }
}

std::string host_name() {
    std::array<char, 256> buf{};
    if (VOS_GetHostName(buf.data(), buf.size()) != 0) {
        return {};
    }
    buf.back() = '\0';
    return std::string(buf.data());
}

// Builds, relays and frames one DISCOVER or REQUEST; the frame is sent by
// the caller. Each failure logs with `who`'s prefix.
uint32_t build_frame(CnemCtx *ctx, uint8_t type, const char *who, std::vector<uint8_t> &framed) {
    DhcpClientInfo &c = g_stDhcpClientInfo;
    const std::string name = host_name();
    CnemDhcpBuildInput in{};
    in.stSession = g_stDHCPSessionInfo;
    in.ulSrcIP = g_local_ip;
    in.aucMac = g_stVirNicInfo.mac;
    in.hostName = name;
    in.ulOfferedIP = c.offered;
    in.ulServerId = c.server_id;
    std::vector<uint8_t> built;
    std::vector<uint8_t> relayed;
    if (CNEM_CreateDhcpPacket(in, type, built) != 0) {
        DDM_LOG(kCnem, kError, "[%lu][%s failed][reason:Create DhcpPacket failed]", who);
        return 1;
    }
    if (type == DHCPDISCOVER) {
        c.state = DHCP_STATE_SELECTING;
        ++c.discover_count;
    } else {
        c.acks_since_request = 0;
    }
    if (CNEM_RelayDhcpPacket(built, g_stDHCPSessionInfo, relayed) != 0) {
        DDM_LOG(kCnem, kError, "[%lu][%s failed][reason:Relay DhcpPacket failed]", who);
        return 1;
    }
    if (CNEM_EncodeDataFrame(ctx->ulSessionId, relayed, framed) != 0) {
        DDM_LOG(kCnem, kError, "[%lu][%s failed][reason:encode frame failed]", who);
        return 1;
    }
    DDM_LOG(kCnem, kInfo, "[%lu][%s][DataLen is %d]", who, static_cast<int>(relayed.size()));
    return 0;
}

// What became of a DHCP message to send: kNotSent when the connection did
// not take it whole (a matter for the reader), kFailed when it could not be
// built.
enum class DhcpSend : uint8_t { kSent, kFailed, kNotSent };

DhcpSend send_dhcp_frame(CnemCtx *ctx, uint8_t type, const char *who) {
    if (cnem_slot_ended(ctx)) {
        DDM_LOG(kCnem, kInfo, "[%lu][%s][normal exit,no need to send dhcp packet]", who);
        return DhcpSend::kSent;
    }
    std::vector<uint8_t> framed;
    if (build_frame(ctx, type, who, framed) != 0) {
        return DhcpSend::kFailed;
    }
    if (CNEM_Tunnel_SendSsl(framed) != 0) {
        DDM_LOG(kCnem, kError, "[%lu][%s failed][reason:channel send failed]", who);
        return DhcpSend::kNotSent;
    }
    DDM_LOG(kCnem, kInfo, "[%lu][%s ok][packet len is %d]", who,
            static_cast<int>(framed.size() - CNEM_MSG_HEAD_SIZE));
    return DhcpSend::kSent;
}

uint32_t send_dhcp(CnemCtx *ctx, uint8_t type, const char *who) {
    return send_dhcp_frame(ctx, type, who) == DhcpSend::kSent ? 0 : 1;
}

uint32_t CNEM_SendDhcpPacket(CnemCtx *ctx, uint8_t type) {
    return send_dhcp(ctx, type, "Cnem Send Dhcp Packet");
}

int32_t CNEM_SendDiscoverPacket(uint32_t timer, uint32_t events, void *arg);

uint32_t arm_discover_timer(CnemCtx *ctx) {
    DhcpClientInfo &c = g_stDhcpClientInfo;
    c.discover_timer =
        cswm_timer_create(g_discover_seconds.load(), &CNEM_SendDiscoverPacket, ctx, 0);
    return c.discover_timer != 0 ? 0 : 1;
}

int32_t CNEM_SendDiscoverPacket(uint32_t timer, uint32_t /*events*/, void *arg) {
    auto *ctx = static_cast<CnemCtx *>(arg);
    DhcpClientInfo &c = g_stDhcpClientInfo;
    // Only the latest DISCOVER timer of the current exchange counts.
    if (ctx == nullptr || timer != c.discover_timer) {
        return 0;
    }
    c.discover_timer = 0;
    if (cnem_slot_ended(ctx)) {
        DDM_LOG(kCnem, kInfo,
                "[%lu][Cnem Send Discover Packet][normal exit,no need to send discover packet]");
        return 0;
    }
    if (c.got_address) {
        return 0;
    }
    if (c.state == DHCP_STATE_FAILED) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem Send Discover Packet failed][reason:get vip failed]");
        return 0;
    }
    if (c.discover_count >= kDiscoverResendTimes) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem Send Discover Packet][Send Times > DHCP RESEND TIMES]");
        (void)cnem_fail(ctx,
                        ctx->ulDhcpNakCount != 0 ? CNEM_ERR_DHCP_RELET : CNEM_ERR_START_FAILED);
        return 0;
    }
    if (send_dhcp(ctx, DHCPDISCOVER, "Cnem Send Discover Packet") != 0) {
        return 0;
    }
    if (arm_discover_timer(ctx) != 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem Send Discover Packet failed][reason:timer create failed]");
    }
    return 0;
}

int32_t CNEM_ExitForIpTimeOut(uint32_t timer, uint32_t events, void *arg);
int32_t CNEM_SendReletForT1(uint32_t timer, uint32_t events, void *arg);

// A renewal's REQUEST: `who` is "Cnem Send Relet For T1" or "... T2".
void send_renewal(CnemCtx *ctx, const char *who) {
    DhcpClientInfo &c = g_stDhcpClientInfo;
    c.state = DHCP_STATE_RENEWING;
    c.renewed = false;
    if (send_dhcp(ctx, DHCPREQUEST, who) != 0) {
        DDM_LOG(kCnem, kError, "[%lu][%s failed][reason:Send DhcpPacket failed]", who);
    }
}
int32_t CNEM_SendReletForT2(uint32_t timer, uint32_t events, void *arg);

// T1 and T2 of the last ACK, in whole seconds; a duration of 0 s cannot be
// armed and counts as a failure.
uint32_t CNEM_CreateReletTimer(CnemCtx *ctx) {
    const CnemReletParam &p = g_stDhcpClientInfo.relet;
    // T1 and T2 count from this lease now: a renewal that waited is over.
    g_stDhcpClientInfo.deferred = RenewalDue::kNone;
    stop_timer(ctx->ulT1Timer);
    stop_timer(ctx->ulT2Timer);
    stop_timer(ctx->ulLeaseExitTimer);
    const uint32_t t1 = p.ulT1 / 1000;
    const uint32_t t2 = p.ulT2 / 1000;
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem Create Relet Timer][timer1 is %lu]",
            static_cast<unsigned long>(t1));
    ctx->ulT1Timer = t1 != 0 ? cswm_timer_create(t1, &CNEM_SendReletForT1, ctx, 0) : 0;
    if (ctx->ulT1Timer == 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem Create Relet Timer failed][reason:timer1 create failed]");
        return 1;
    }
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem Create Relet Timer][timer2 is %lu]",
            static_cast<unsigned long>(t2));
    ctx->ulT2Timer = t2 != 0 ? cswm_timer_create(t2, &CNEM_SendReletForT2, ctx, 0) : 0;
    if (ctx->ulT2Timer == 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem Create Relet Timer failed][reason:timer2 create failed]");
        stop_timer(ctx->ulT1Timer);
        return 1;
    }
    return 0;
}

int32_t CNEM_SendReletForT1(uint32_t timer, uint32_t /*events*/, void *arg) {
    auto *ctx = static_cast<CnemCtx *>(arg);
    if (ctx == nullptr || timer != ctx->ulT1Timer) {
        return 0;
    }
    ctx->ulT1Timer = 0;
    if (cnem_slot_ended(ctx)) {
        DDM_LOG(kCnem, kInfo,
                "[%lu][Cnem Send Relet For T1][normal exit,no need to send relet packet]");
        return 0;
    }
    DhcpClientInfo &c = g_stDhcpClientInfo;
    // The renewal is due: the lease counts as renewed no more, so that T2
    // arms the lease's end also when this renewal waits.
    c.renewed = false;
    if (CNEM_Reconnect_Open()) {
        // Neither sent nor counted as renewing: the reconnect's REQUEST must
        // find the state of an address request.
        c.deferred = RenewalDue::kT1;
        DDM_LOG(kCnem, kInfo,
                "[%lu][Cnem Send Relet For T1][a reconnect is under way, the renewal waits]");
        return 0;
    }
    send_renewal(ctx, "Cnem Send Relet For T1");
    return 0;
}

void lease_over(CnemCtx *ctx) {
    DDM_LOG(kCnem, kError, "[%lu][Cnem dhcp relet failed]");
    (void)cnem_fail(ctx, CNEM_ERR_DHCP_RELET);
}

int32_t CNEM_SendReletForT2(uint32_t timer, uint32_t /*events*/, void *arg) {
    auto *ctx = static_cast<CnemCtx *>(arg);
    if (ctx == nullptr || timer != ctx->ulT2Timer) {
        return 0;
    }
    ctx->ulT2Timer = 0;
    DhcpClientInfo &c = g_stDhcpClientInfo;
    // T2 follows a T1 renewal that went unanswered, or one that waited for
    // a reconnect.
    if (c.renewed || (c.state != DHCP_STATE_RENEWING && c.deferred == RenewalDue::kNone)) {
        return 0;
    }
    if (cnem_slot_ended(ctx)) {
        DDM_LOG(kCnem, kInfo,
                "[%lu][Cnem Send Relet For T2][normal exit,no need to send relet packet]");
        return 0;
    }
    c.renewed = false;
    // T2 may equal the lease: then nothing is left of it and a timer of 0 s
    // would never fire, so the lease ends now.
    const uint32_t left = (c.relet.ulLease - c.relet.ulT2) / 1000;
    if (left == 0) {
        lease_over(ctx);
        return 0;
    }
    ctx->ulLeaseExitTimer = cswm_timer_create(left, &CNEM_ExitForIpTimeOut, ctx, 0);
    if (ctx->ulLeaseExitTimer == 0) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem create EixtTimer failed][reason:timer create failed]");
    } else {
        DDM_LOG(kCnem, kInfo, "[%lu][Cnem create EixtTimer ok][time is %x]", left);
    }
    // The lease's end is timed all the same; only the REQUEST waits.
    if (CNEM_Reconnect_Open()) {
        c.deferred = RenewalDue::kT2;
        DDM_LOG(kCnem, kInfo,
                "[%lu][Cnem Send Relet For T2][a reconnect is under way, the renewal waits]");
        return 0;
    }
    send_renewal(ctx, "Cnem Send Relet For T2");
    return 0;
}

int32_t CNEM_ExitForIpTimeOut(uint32_t timer, uint32_t /*events*/, void *arg) {
    auto *ctx = static_cast<CnemCtx *>(arg);
    if (ctx == nullptr || timer != ctx->ulLeaseExitTimer) {
        return 0;
    }
    ctx->ulLeaseExitTimer = 0;
    if (g_stDhcpClientInfo.renewed || cnem_slot_ended(ctx)) {
        return 0;
    }
    // The renewals found no path to the server: while the keepalive waits
    // for an answer or a reconnect is under way, the reconnect's REQUEST
    // decides (its ACK renews the lease, a NAK ends the tunnel). Looked at
    // again one reconnect tick later, and ended once the link is fine.
    if (CNEM_Keepalive_Reconnecting()) {
        ctx->ulLeaseExitTimer =
            cswm_timer_create(kLeaseExitRetrySeconds, &CNEM_ExitForIpTimeOut, ctx, 0);
        if (ctx->ulLeaseExitTimer != 0) {
            DDM_LOG(kCnem, kInfo, "[%lu][Cnem dhcp relet][lease over during a reconnect, wait]");
            return 0;
        }
    }
    lease_over(ctx);
    return 0;
}

// A NAK during a renewal: the address is gone. Restart the virtual
// interface and ask again; unless a new address comes before the next
// DISCOVER tick, the tunnel ends (reason 6).
uint32_t restart_after_nak(CnemCtx *ctx) {
    DhcpClientInfo &c = g_stDhcpClientInfo;
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem Parse DhcpPacket packet][reget ip from dhcpserver]");
    c.ack_count = 0;
    c.got_address = false;
    c.state = DHCP_STATE_RENEWED;
    (void)ROUTE_StopRouteMonitor();
    uint32_t open_polls = 0;
    for (uint32_t i = 0; i < kVnicClosePolls; ++i) {
        if (VNIC_Check_Close() == VNIC_STATE_CLOSED) {
            break;
        }
        ++open_polls;
        (void)VOS_T_Delay(kVnicClosePauseMs);
    }
    VNIC_INFO_S vnic{};
    if (VNIC_Start_Vnic(&vnic) != 0) {
        DDM_LOG(
            kCnem, kError,
            "[%lu][Cnem Parse DhcpPacket failed][reason:Start VNIC Failed][Close VNIC times:%d]",
            static_cast<int>(open_polls));
        return cnem_fail(ctx, CNEM_ERR_VNIC);
    }
    (void)CPAC_Restore_BrowserProxy_Fast(&g_stProxyCfg);
    std::memset(&g_stProxyCfg, 0, sizeof g_stProxyCfg);
    if (CNEM_SendDhcpPacket(ctx, DHCPDISCOVER) != 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem Parse DhcpPacket failed][reason:send dhcp discover packet failed]");
    }
    c.discover_count = kDiscoverResendTimes;
    stop_timer(c.discover_timer);
    if (arm_discover_timer(ctx) != 0) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem Parse DhcpPacket failed][reason:timer create failed]");
        return 1;
    }
    return 0;
}

uint32_t on_offer(CnemCtx *ctx, const CnemDhcpReply &reply) {
    DhcpClientInfo &c = g_stDhcpClientInfo;
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem Parse DhcpPacket packet][get offer packet ok]");
    if (c.state != DHCP_STATE_SELECTING) {
        return 0;
    }
    uint32_t offered = 0;
    uint32_t server_id = 0;
    if (CNEM_DhcpTakeOffer(reply, offered, server_id) != 0) {
        return 1;
    }
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem Parse DhcpPacket ok][ulServerIp = %08x]", server_id);
    c.offered = offered;
    c.server_id = server_id;
    c.state = DHCP_STATE_REQUESTING;
    c.renewed = false;
    c.ack_count = 0;
    return CNEM_SendDhcpPacket(ctx, DHCPREQUEST);
}

uint32_t on_ack(CnemCtx *ctx, const CnemDhcpReply &reply, std::span<const uint8_t> message,
                DhcpOutcome &outcome) {
    DhcpClientInfo &c = g_stDhcpClientInfo;
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem Parse DhcpPacket packet][get ack packet ok]");
    // Only an ACK that is taken counts: a refused one must not make the
    // good one that follows look like a repeat.
    if (c.state == DHCP_STATE_RENEWING) {
        if (c.acks_since_request != 0) {
            // A repeated ACK of the same renewal changes nothing.
            return 0;
        }
        CnemReletParam relet{};
        if (CNEM_SetReletParam(message, relet) != 0) {
            return 1;
        }
        ++c.ack_count;
        ++c.acks_since_request;
        c.renewed = true;
        c.state = DHCP_STATE_RENEWED;
        c.relet = relet;
        if (CNEM_CreateReletTimer(ctx) != 0) {
            DDM_LOG(kCnem, kError,
                    "[%lu][Cnem Parse DhcpPacket failed][reason:Create ReletTimer failed]");
            return 1;
        }
        DDM_LOG(kCnem, kInfo, "[%lu][Cnem Parse DhcpPacket packet][Create ReletTimer ok]");
        return 0;
    }
    if (c.state != DHCP_STATE_REQUESTING) {
        // Only an ACK to our REQUEST gives the address.
        DDM_LOG(kCnem, kWarn, "[%lu][Cnem Parse DhcpPacket packet][ack in DhcpStatus %x dropped]",
                unsigned{c.state});
        return 1;
    }
    uint32_t vip = 0;
    uint32_t mask = 0;
    if (CNEM_DhcpTakeAck(reply, vip, mask) != 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem parse vip info from gateway failed][reason:vip is invalid or 0]");
        return 1;
    }
    CnemReletParam relet{};
    if (CNEM_SetReletParam(message, relet) != 0) {
        return 1;
    }
    {
        const std::lock_guard lock(cnem_tunnel().cfg_lock);
        ctx->ulVirtualIP = vip;
        ctx->ulMask = mask;
    }
    g_stVirNicInfo.ulVirtualIP = vip;
    g_stVirNicInfo.ulMask = mask;
    DDM_LOG(kCnem, kInfo,
            "[%lu][Cnem Parse DhcpPacket packet][get vip ok,VirtualIP is %x,Mask is %x]", vip,
            mask);
    ++c.ack_count;
    ++c.acks_since_request;
    c.relet = relet;
    c.state = DHCP_STATE_RENEWED;
    c.got_address = true;
    outcome = DhcpOutcome::kAddress;
    return 0;
}

uint32_t on_nak(CnemCtx *ctx, DhcpOutcome &outcome) {
    DhcpClientInfo &c = g_stDhcpClientInfo;
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem Parse DhcpPacket packet][get nak packet ok]");
    ++ctx->ulDhcpNakCount;
    if (c.state == DHCP_STATE_RENEWING) {
        return restart_after_nak(ctx);
    }
    {
        const std::lock_guard lock(cnem_tunnel().cfg_lock);
        ctx->ulVirtualIP = 0;
    }
    if (c.state == DHCP_STATE_REQUESTING) {
        outcome = DhcpOutcome::kRefused;
    }
    return 0;
}

uint32_t CNEM_ParseDhcpPacket(CnemCtx *ctx, std::span<const uint8_t> message,
                              DhcpOutcome &outcome) {
    DhcpClientInfo &c = g_stDhcpClientInfo;
    const CnemDhcpExpect expect{g_stDHCPSessionInfo.ulXid, g_stVirNicInfo.mac};
    CnemDhcpReply reply{};
    if (CNEM_DecodeDhcpPacket(message, expect, reply) != 0) {
        return 1;
    }
    DDM_LOG(kCnem, kInfo,
            "[%lu][Cnem Parse DhcpPacket packet][current DhcpStatus is %x,AckTimes is %x]",
            unsigned{c.state}, unsigned{c.ack_count});
    switch (reply.ucMsgType) {
        case DHCPOFFER:
            return on_offer(ctx, reply);
        case DHCPACK:
            return on_ack(ctx, reply, message, outcome);
        case DHCPNAK:
            return on_nak(ctx, outcome);
        default:
            DDM_LOG(kCnem, kError,
                    "[%lu][Cnem Parse DhcpPacket failed][reason:unknow uiMsgType is %d]",
                    static_cast<int>(reply.ucMsgType));
            return 1;
    }
}

// The DHCP server, transaction id and relay address of the last
// configuration reply. A reconnect's reply names them again: a gateway that
// made the tunnel anew (it releases one whose client stayed away) has a new
// transaction, and drops a REQUEST of the old one.
void take_relay_values(CnemCtx *ctx) {
    const std::lock_guard lock(cnem_tunnel().cfg_lock);
    if (g_stDHCPSessionInfo.ulXid != 0 && g_stDHCPSessionInfo.ulXid != ctx->ulDhcpXid) {
        DDM_LOG(kCnem, kWarn, "[%lu][Cnem dhcp][the gateway names a new transaction id %x]",
                ctx->ulDhcpXid);
    }
    g_stDHCPSessionInfo.ulServerIP = ctx->ulDhcpServerIP;
    g_stDHCPSessionInfo.ulXid = ctx->ulDhcpXid;
    g_stDHCPSessionInfo.ulRelayIP = ctx->ulRelayIP;
}

uint32_t CNEM_GetVip_FromDhcpServer(CnemCtx *ctx) {
    if (!g_stVirNicInfo.mac_set) {
        if (cnem_hostnet::VNIC_Get_VnicMac(g_stVirNicInfo.mac) != 0) {
            DDM_LOG(kCnem, kError,
                    "[%lu][Cnem get vip from dhcp server failed][reason:get MAC addr failed]");
            return 1;
        }
        g_stVirNicInfo.mac_set = true;
    }
    const DhcpMac &m = g_stVirNicInfo.mac;
    DDM_LOG(kCnem, kInfo,
            "[%lu][Cnem get vip from dhcp server][get MAC addr:[%x][%x][%x][%x][%x][%x]]", m[0],
            m[1], m[2], m[3], m[4], m[5]);
    take_relay_values(ctx);
    // The host part of "address:port".
    char host[CNEM_URL_SIZE] = {};
    std::memcpy(host, ctx->szGatewayUrl, sizeof host - 1);
    if (char *colon = std::strchr(host, ':'); colon != nullptr) {
        *colon = '\0';
    }
    const uint32_t gateway = ntohl(VOS_inet_addr(host));
    if (cnem_hostnet::ROUTE_Get_Mod_Input(gateway, g_local_ip) != 0) {
        g_local_ip = 0;
    }
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem create dhcp packet][Src ip is %x,Dest ip is %x]", g_local_ip,
            g_stDHCPSessionInfo.ulServerIP);
    DhcpClientInfo &c = g_stDhcpClientInfo;
    stop_timer(c.discover_timer);
    c = DhcpClientInfo{};
    const DhcpSend sent = send_dhcp_frame(ctx, DHCPDISCOVER, "Cnem Send Dhcp Packet");
    if (sent != DhcpSend::kSent) {
        DDM_LOG(
            kCnem, kError,
            "[%lu][Cnem get vip from dhcp server failed][reason:send dhcp discover packet failed]");
        if (sent == DhcpSend::kFailed) {
            return 1;
        }
        // The reader decides about the connection (a kick out may wait
        // behind the refused send): the set-up ends when it finds the end.
        CNEM_Tunnel_SendFailed();
        return 0;
    }
    if (arm_discover_timer(ctx) != 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem get vip from dhcp server failed][reason:timer create failed]");
        return 1;
    }
    return 0;
}

// The server refused the address a REQUEST asked for. The user hears of
// it now, with the address result (reason 6), rather than as a lost
// connection or after the DISCOVER timer's tries: no address will come.
uint32_t on_request_refused(CnemCtx *ctx) {
    // A reconnect asks for the address it had: the tunnel cannot go on
    // without it, and no DISCOVER follows that would end the wait.
    if (g_uiReConnectResult.load() == 1) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem handle packet from gateway failed][reason:reconnect failed,dhcp "
                "request refused]");
        return cnem_fail(ctx, CNEM_ERR_DHCP_RELET);
    }
    // The answer to a reconnect whose check the reconnect tick has counted
    // already: the next attempt asks again.
    if (cnem_tunnel().up.load()) {
        DDM_LOG(kCnem, kWarn,
                "[%lu][Cnem handle packet from gateway][dhcp refusal after the reconnect check "
                "dropped]");
        return 0;
    }
    // At the set-up the exchange begins again once (RFC 2131 section 3.1,
    // step 5: a server may have given the offered address away meanwhile
    // and offer another); a second refusal is the server's answer.
    DhcpClientInfo &c = g_stDhcpClientInfo;
    if (!c.refused_once) {
        c.refused_once = true;
        DDM_LOG(kCnem, kWarn,
                "[%lu][Cnem handle packet from gateway][dhcp request refused, discover again]");
        if (send_dhcp(ctx, DHCPDISCOVER, "Cnem Send Discover Packet") != 0) {
            DDM_LOG(kCnem, kError,
                    "[%lu][Cnem handle packet from gateway failed][reason:send dhcp discover "
                    "packet failed]");
        }
        return 0;
    }
    DDM_LOG(kCnem, kError,
            "[%lu][Cnem handle packet from gateway failed][reason:dhcp request refused]");
    return cnem_fail(ctx, CNEM_ERR_DHCP_RELET);
}

// Status message 9.
uint32_t on_server_message(CnemCtx *ctx) {
    CnemTunnel &t = cnem_tunnel();
    std::vector<uint8_t> copy;
    {
        const std::shared_lock tunnel_lock(t.lock);
        const std::lock_guard lock(t.dhcp_lock);
        if (t.dhcp_queue.empty()) {
            return 0;
        }
        copy = std::move(t.dhcp_queue.front());
        t.dhcp_queue.pop_front();
    }
    CnemFrame frame{};
    std::span<const uint8_t> message;
    if (CNEM_DecodeFrame(copy, frame) != 0) {
        return 0;
    }
    if (frame.stHead.usLength > kDhcpMessageMax) {
        DDM_LOG(kCnem, kWarn,
                "[%lu][Cnem handle packet from gateway failed][reason:lenth is error]");
        return 0;
    }
    DhcpOutcome outcome = DhcpOutcome::kNone;
    if (CNEM_FrameBody(frame, message) != 0 || CNEM_ParseDhcpPacket(ctx, message, outcome) != 0) {
        DDM_LOG(kCnem, kWarn,
                "[%lu][Cnem handle packet from gateway failed][reason:parse dhcp packet failed]");
        return 0;
    }
    if (cnem_slot_ended(ctx)) {
        return 0;
    }
    if (outcome == DhcpOutcome::kRefused) {
        return on_request_refused(ctx);
    }
    if (outcome != DhcpOutcome::kAddress) {
        return 0;
    }
    if (g_uiReConnectResult.load() == 1) {
        if (ctx->ulVirtualIP == ctx->ulOldVirtualIP) {
            DDM_LOG(
                kCnem, kInfo,
                "[%lu][Cnem handle packet from gateway][reconnect success,dhcp reget vip success]");
            g_uiReConnectResult.store(0);
            // The ACK renews the lease: a renewal that the outage left
            // unanswered (and its exit timer) is over, and T1 and T2 count
            // from this lease.
            g_stDhcpClientInfo.renewed = true;
            if (CNEM_CreateReletTimer(ctx) != 0) {
                DDM_LOG(kCnem, kError,
                        "[%lu][Cnem Parse DhcpPacket failed][reason:Create ReletTimer failed]");
                return cnem_fail(ctx, CNEM_ERR_RECONNECT_FAILED);
            }
            if (CNEM_Reconnect_Confirmed(ctx) != 0) {
                DDM_LOG(
                    kCnem, kError,
                    "[%lu][Cnem handle packet from gateway failed][reason:reconnect success, dhcp "
                    "timer create failed]");
                return cnem_fail(ctx, CNEM_ERR_RECONNECT_FAILED);
            }
            return 0;
        }
        DDM_LOG(
            kCnem, kError,
            "[%lu][Cnem handle packet from gateway failed][reason:reconnect failed,dhcp reget vip "
            "different]");
        return cnem_fail(ctx, CNEM_ERR_RECONNECT_FAILED);
    }
    const DhcpClientInfo &c = g_stDhcpClientInfo;
    if (!c.got_address || c.ack_count != 1) {
        return 0;
    }
    if (CNEM_CreateReletTimer(ctx) != 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem handle packet from gateway failed][reason:relet timer create failed]");
        return cnem_fail(ctx, CNEM_ERR_START_FAILED);
    }
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem handle packet from gateway][relet timer create ok]");
    if (!CNEM_Set_Status(ctx, CNEM_SM_GETVIP_OK)) {
        return cnem_fail(ctx, CNEM_ERR_START_FAILED);
    }
    const uint32_t next =
        ctx->ulTransMode != CNEM_TRANSMODE_SSL ? CNEM_MSG_UDP_KEY_REQ : CNEM_MSG_NEM_INFO;
    if (CNEM_StatusMsg_Send(t.client_id.load(), next) != 0) {
        return cnem_fail(ctx, CNEM_ERR_START_FAILED);
    }
    return 0;
}

}  // namespace

void CNEM_Dhcp_SetRetrySeconds(uint32_t seconds) {
    g_discover_seconds.store(seconds != 0 ? seconds : kDiscoverSecondsDefault);
}

void CNEM_Dhcp_ReconnectConfirmed(CnemCtx *ctx) {
    DhcpClientInfo &c = g_stDhcpClientInfo;
    const RenewalDue due = c.deferred;
    c.deferred = RenewalDue::kNone;
    // A DHCP reconnect's ACK re-timed the lease and cleared what waited;
    // what still waits (a reconnect the VIP reply confirmed) goes now.
    if (due != RenewalDue::kNone && !cnem_slot_ended(ctx)) {
        send_renewal(ctx,
                     due == RenewalDue::kT1 ? "Cnem Send Relet For T1" : "Cnem Send Relet For T2");
    }
}

void CNEM_Dhcp_Stop(CnemCtx *ctx) {
    stop_timer(g_stDhcpClientInfo.discover_timer);
    stop_timer(ctx->ulT1Timer);
    stop_timer(ctx->ulT2Timer);
    stop_timer(ctx->ulLeaseExitTimer);
}

uint32_t CNEM_DhcpPath_Run(CnemCtx *ctx, uint32_t msg) {
    switch (msg) {
        case CNEM_MSG_DHCP_START:
            DDM_LOG(kCnem, kInfo, "[%lu][Cnem run][get vip form dhcp server]");
            if (CNEM_GetVip_FromDhcpServer(ctx) != 0) {
                DDM_LOG(
                    kCnem, kError,
                    "[%lu][Cnem handle packet from gateway failed][reason:get vip from dhcp server "
                    "failed]");
                g_stDhcpClientInfo.state = DHCP_STATE_FAILED;
                return cnem_fail(ctx, CNEM_ERR_START_FAILED);
            }
            return 0;
        case CNEM_MSG_DHCP_REPLY:
            return on_server_message(ctx);
        default:
            if (CNEM_Get_Status(ctx) != CNEM_SM_RECONNECT_OK) {
                DDM_LOG(kCnem, kError,
                        "[%lu][Cnem run failed][reason:current status is not RECONNECT OK]");
                return cnem_fail(ctx, CNEM_ERR_START_FAILED);
            }
            take_relay_values(ctx);
            g_stDhcpClientInfo.state = DHCP_STATE_REQUESTING;
            switch (send_dhcp_frame(ctx, DHCPREQUEST, "Cnem Send Dhcp Packet")) {
                case DhcpSend::kSent:
                    return 0;
                case DhcpSend::kFailed:
                    DDM_LOG(kCnem, kError,
                            "[%lu][Cnem run failed][reason:dhcp request send to gateway failed]");
                    return cnem_fail(ctx, CNEM_ERR_START_FAILED);
                case DhcpSend::kNotSent:
                    // The reconnect's check is open: the reader reads what
                    // came first (a kick out), and the reconnect tick counts
                    // an attempt whose connection was lost.
                    DDM_LOG(kCnem, kError,
                            "[%lu][Cnem run failed][reason:dhcp request send to gateway failed]");
                    CNEM_Tunnel_SendFailed();
                    return 0;
            }
            return 0;
    }
}
