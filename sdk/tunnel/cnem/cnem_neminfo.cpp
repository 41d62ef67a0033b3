// Tunnel settings and packet hand-off: the network configuration into the
// context, the settings record to the shell, and the shell's outbound
// packets onto the TLS channel.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_internal.h"
#include "sdk/tunnel/cnem/cnem_tunnel.h"
#include "sdk/tunnel/codec/cnem_frame.h"
#include "sdk/tunnel/codec/cnem_netcfg.h"
#include "sdk/tunnel/codec/cnem_udp_const.h"

namespace {

std::atomic<cnem_setneminfo_fn> g_ios_setneminfo_callback{nullptr};

void drop_outbound() {
    DDM_LOG(kCnem, kError,
            "[%lu][Cnem handle packet from vnic failed][reason:recv packet from vnic failed]");
}

// Seals each frame in a TLS record of its own, the whole burst in one send:
// the gateway takes one record as one frame, as this module's own reader
// does.
void send_frames(CnemTunnel &t, std::span<const std::span<const uint8_t>> frames) {
    if (frames.empty()) {
        return;
    }
    // A send the socket refused is not taken for a lost connection here: the
    // reader finds the end of the stream once it has read what the gateway
    // sent before it (see CNEM_Tunnel_SendSsl).
    if (!t.ssl || t.ssl->write_records(frames, CnemConn::Writer::kPacket) != 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem handle packet from vnic failed][reason:SSL send packet to gateway "
                "failed]");
    }
}

// Frames the sending thread builds, back to back, and where each one ends;
// both keep their capacity from burst to burst, so the data path allocates
// nothing once they have grown to the largest burst.
struct OutboundFrames {
    std::vector<uint8_t> bytes;
    std::vector<size_t> ends;
    std::vector<std::span<const uint8_t>> spans;

    void clear() {
        bytes.clear();
        ends.clear();
        spans.clear();
    }
    // The frames as spans, taken once every frame is in (bytes may move
    // while it grows).
    std::span<const std::span<const uint8_t>> frames() {
        size_t start = 0;
        for (const size_t end : ends) {
            spans.emplace_back(bytes.data() + start, end - start);
            start = end;
        }
        return spans;
    }
};

OutboundFrames &outbound_frames() {
    thread_local OutboundFrames f;
    return f;
}

}  // namespace

void SETNEMINFO_SetCallBack(cnem_setneminfo_fn callback) {
    g_ios_setneminfo_callback.store(callback);
}

uint32_t CNEM_ParseVipReply(std::span<const uint8_t> payload, CnemNetCfg &cfg) {
    if (CNEM_ParseVip(payload, cfg) != 0) {
        return 1;
    }
    // Only 2 (static) and 1 (DHCP) are defined: any other flag would hand the
    // shell a tunnel without an address.
    if (cfg.ulDhcpFlag != CNEM_DHCP_FLAG_STATIC && cfg.ulDhcpFlag != CNEM_DHCP_FLAG_DHCP) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem parse vip info from gateway failed][reason:dhcp flag %u is not 1 "
                "or 2]",
                cfg.ulDhcpFlag);
        return 1;
    }
    return 0;
}

void CNEM_ProcNewNetCfgInfo(CnemCtx *ctx, const CnemNetCfg &cfg) {
    ctx->stNetCfg = cfg;
    ctx->ulMask = cfg.ulMask;
    ctx->ulDhcpFlag = cfg.ulDhcpFlag;
    ctx->ulDhcpXid = cfg.ulDhcpXid;
    ctx->ulRelayIP = cfg.ulRelayIP;
    ctx->ulRouteType = cfg.ulRouteType;
    ctx->ulRouteNum = cfg.ulRouteNum;
    if (CNEM_DHCP_IsEnable(cfg)) {
        ctx->ulDhcpServerIP = cfg.ulDhcpServerIP;
    } else {
        ctx->ulVirtualIP = cfg.ulVirtualIP;
    }
    ctx->ulDNSNum = cfg.ulDNSNum;
    for (uint32_t i = 0; i < CNEM_DNS_MAX; ++i) {
        ctx->aulDNSServerIP[i] = cfg.aulDNSServerIP[i];
    }
}

uint32_t CNEM_VnicSet(CnemCtx *ctx) {
    CnemNetCfg cfg;
    {
        const std::lock_guard lock(cnem_tunnel().cfg_lock);
        cfg = ctx->stNetCfg;
        // The address may have come by DHCP rather than in the reply.
        cfg.ulVirtualIP = ctx->ulVirtualIP;
        cfg.ulMask = ctx->ulMask;
        cfg.ulDNSNum = ctx->ulDNSNum;
        for (uint32_t i = 0; i < CNEM_DNS_MAX; ++i) {
            cfg.aulDNSServerIP[i] = ctx->aulDNSServerIP[i];
        }
    }
    std::vector<CnemRoute> routes;
    cnemInfo info{};
    if (CNEM_BuildNemInfo(cfg, ctx->szGatewayUrl, routes, info) != 0) {
        return 1;
    }
    ctx->ulGatewayIP = htonl(info.ulGatewayIP);
    const cnem_setneminfo_fn callback = g_ios_setneminfo_callback.load();
    if (callback == nullptr) {
        DDM_LOG(kCnem, kError, "[%lu][Send nem info to ios failed][reason:func is null]");
        return 1;
    }
    (void)callback(&info);
    return 0;
}

void CNEM_NetfPacket_Read(const uint8_t *packet, uint32_t length) {
    CnemTunnel &t = cnem_tunnel();
    if (packet == nullptr || length == 0 || length > CNEM_PACKET_MAX || !t.running.load()) {
        drop_outbound();
        return;
    }
    const std::shared_lock lock(t.lock);
    if (!t.running.load() || !t.rx) {
        drop_outbound();
        return;
    }
    const std::span<const uint8_t> bytes(packet, length);
    if (t.trans_mode.load() != CNEM_TRANSMODE_SSL) {
        CNEM_UdpPath_SendPacket(bytes);
        return;
    }
    OutboundFrames &f = outbound_frames();
    f.clear();
    if (CNEM_AppendDataFrame(t.session_id.load(), bytes, f.bytes) != 0) {
        return;
    }
    f.ends.push_back(f.bytes.size());
    send_frames(t, f.frames());
}

void CNEM_NetfPacket_ReadBatch(std::span<const std::span<const uint8_t>> packets) {
    CnemTunnel &t = cnem_tunnel();
    const auto usable = [](std::span<const uint8_t> p) {
        return p.data() != nullptr && !p.empty() && p.size() <= CNEM_PACKET_MAX;
    };
    const auto drop_all = [&packets] {
        for (size_t i = 0; i < packets.size(); ++i) {
            drop_outbound();
        }
    };
    if (!t.running.load()) {
        drop_all();
        return;
    }
    const std::shared_lock lock(t.lock);
    if (!t.running.load() || !t.rx) {
        drop_all();
        return;
    }
    if (t.trans_mode.load() != CNEM_TRANSMODE_SSL) {
        thread_local std::vector<std::span<const uint8_t>> sendable;
        sendable.clear();
        for (const std::span<const uint8_t> packet : packets) {
            if (!usable(packet)) {
                drop_outbound();
                continue;
            }
            sendable.push_back(packet);
        }
        CNEM_UdpPath_SendBatch(sendable);
        return;
    }
    OutboundFrames &f = outbound_frames();
    f.clear();
    const uint32_t session_id = t.session_id.load();
    for (const std::span<const uint8_t> packet : packets) {
        if (!usable(packet)) {
            drop_outbound();
            continue;
        }
        if (CNEM_AppendDataFrame(session_id, packet, f.bytes) == 0) {
            f.ends.push_back(f.bytes.size());
        }
    }
    send_frames(t, f.frames());
}

int32_t CNEM_Tunnel_Mtu(int32_t link_mtu) {
    const CnemTunnel &t = cnem_tunnel();
    if (t.running.load() && t.trans_mode.load() != CNEM_TRANSMODE_SSL) {
        return std::min(link_mtu, static_cast<int32_t>(CNEM_UDP_TUNNEL_MTU));
    }
    return link_mtu;
}
