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
    CNEM_LOG(DDM_LOG_ERROR,
             "[%lu][Cnem handle packet from vnic failed][reason:recv packet from vnic failed]");
}

// Frames sent to the gateway in one TLS write at most: the largest plain
// text of one TLS record (RFC 8446 section 5.1; RFC 5246 section 6.2.1). A
// single larger frame still goes whole, in one write of its own.
constexpr size_t kBatchBytes = 16384;

void send_frames(CnemTunnel &t, std::span<const uint8_t> frames) {
    if (frames.empty()) {
        return;
    }
    if (!t.ssl || t.ssl->write_all(frames, CnemConn::Writer::kPacket) != 0) {
        CNEM_LOG(DDM_LOG_ERROR,
                 "[%lu][Cnem handle packet from vnic failed][reason:SSL send packet to gateway "
                 "failed]");
    }
}

}  // namespace

void SETNEMINFO_SetCallBack(cnem_setneminfo_fn callback) {
    g_ios_setneminfo_callback.store(callback);
}

uint32_t CNEM_ParseVip(CnemCtx *ctx, std::span<const uint8_t> payload) {
    CnemNetCfg cfg;
    if (CNEM_ParseVip(payload, cfg) != 0) {
        return 1;
    }
    // Only 2 (static) and 1 (DHCP) are defined: any other flag would hand the
    // shell a tunnel without an address.
    if (cfg.ulDhcpFlag != CNEM_DHCP_FLAG_STATIC && cfg.ulDhcpFlag != CNEM_DHCP_FLAG_DHCP) {
        CNEM_LOG(DDM_LOG_ERROR,
                 "[%lu][Cnem parse vip info from gateway failed][reason:dhcp flag %u is not 1 "
                 "or 2]",
                 cfg.ulDhcpFlag);
        return 1;
    }
    const std::lock_guard lock(cnem_tunnel().cfg_lock);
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
    return 0;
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
        CNEM_LOG(DDM_LOG_ERROR, "[%lu][Send nem info to ios failed][reason:func is null]");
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
    std::vector<uint8_t> frame;
    if (CNEM_EncodeDataFrame(t.session_id.load(), bytes, frame) != 0) {
        return;
    }
    if (!t.ssl || t.ssl->write_all(frame, CnemConn::Writer::kPacket) != 0) {
        CNEM_LOG(DDM_LOG_ERROR,
                 "[%lu][Cnem handle packet from vnic failed][reason:SSL send packet to gateway "
                 "failed]");
    }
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
    // Buffers of the sending thread, kept from batch to batch.
    thread_local std::vector<uint8_t> frame;
    thread_local std::vector<uint8_t> frames;
    frames.clear();
    const uint32_t session_id = t.session_id.load();
    for (const std::span<const uint8_t> packet : packets) {
        if (!usable(packet)) {
            drop_outbound();
            continue;
        }
        if (CNEM_EncodeDataFrame(session_id, packet, frame) != 0) {
            continue;
        }
        if (!frames.empty() && frames.size() + frame.size() > kBatchBytes) {
            send_frames(t, frames);
            frames.clear();
        }
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    send_frames(t, frames);
}

int32_t CNEM_Tunnel_Mtu(int32_t link_mtu) {
    const CnemTunnel &t = cnem_tunnel();
    if (t.running.load() && t.trans_mode.load() != CNEM_TRANSMODE_SSL) {
        return std::min(link_mtu, static_cast<int32_t>(CNEM_UDP_TUNNEL_MTU));
    }
    return link_mtu;
}
