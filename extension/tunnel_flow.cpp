#include "extension/tunnel_flow.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "extension/shared/console.h"
#include "extension/shared/write_log.h"
#include "ios_layer/network_extension/ipv4_text.h"
#include "platform/net/tcp_coalesce.h"
#include "sdk/tunnel/cnem/cnem_module.h"

namespace pelk::ext {
namespace {

// A line about dropped packets at most once a second: a flood of bad packets
// must not turn into a flood of log lines on the data path.
constexpr std::chrono::milliseconds kDropLogInterval{1000};

class LogGate {
public:
    // True when a line may go out now; *held gets the number of lines held
    // back since the last one.
    bool open(uint64_t *held) {
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        int64_t next = next_ms_.load(std::memory_order_relaxed);
        if (now < next || !next_ms_.compare_exchange_strong(next, now + kDropLogInterval.count(),
                                                            std::memory_order_relaxed)) {
            held_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        *held = held_.exchange(0, std::memory_order_relaxed);
        return true;
    }

private:
    std::atomic<int64_t> next_ms_{0};
    std::atomic<uint64_t> held_{0};
};

struct Counters {
    std::atomic<uint64_t> outbound_packets{0};
    std::atomic<uint64_t> outbound_dropped{0};
    std::atomic<uint64_t> inbound_packets{0};
    std::atomic<uint64_t> inbound_dropped{0};
    std::atomic<uint64_t> inbound_refused{0};
    std::atomic<uint64_t> read_loops{0};
};

// The attached provider. Callbacks hold the lock shared while they use the
// provider, so that detaching waits for them; each attachment of another
// provider is a new generation, which ends the read loop of the one before.
struct Attachment {
    std::shared_mutex mu;
    TunnelFlowHost *host = nullptr;
    uint64_t generation = 0;
    // The generation whose read loop runs (0: none).
    uint64_t loop_generation = 0;
};

Attachment &attachment() {
    static Attachment a;
    return a;
}

Counters g_counters;
LogGate g_refused_gate;
LogGate g_inbound_drop_gate;
LogGate g_outbound_drop_gate;
std::atomic<TunnelOutboundFn> g_outbound{nullptr};

// The run of TCP segments an engine thread's burst is joining, and where
// what the joiner hands out goes: the packet flow of the call that runs it,
// set only while that call holds the attachment's lock (null: the provider
// is gone, and what is handed out is dropped). A run is held between calls
// as a copy, never with a reference to a provider, and belongs to the
// generation of the provider its segments were meant for.
struct InboundJoiner {
    ios::NEPacketTunnelFlow *flow = nullptr;
    uint64_t generation = 0;
    net::TcpCoalescer joiner{[this](const net::TcpCoalescer::Out &out) { write_out(out); }};

    void write_out(const net::TcpCoalescer::Out &out);
};

thread_local InboundJoiner t_inbound;

// exchangeIP: the dotted text of a host-order address, most significant
// byte first.
std::string exchangeIP(uint64_t address) {
    return ios::format_ipv4(static_cast<uint32_t>(address));
}

void count_outbound_drop(const char *why, size_t length) {
    g_counters.outbound_dropped.fetch_add(1, std::memory_order_relaxed);
    uint64_t held = 0;
    if (g_outbound_drop_gate.open(&held)) {
        PELK_WRITE_LOG(kLogLevelWarn, "readFromTun dropped a packet of %zu bytes: %s (%llu more)",
                       length, why, static_cast<unsigned long long>(held));
    }
}

void count_inbound_drop(const char *why, uint32_t length) {
    g_counters.inbound_dropped.fetch_add(1, std::memory_order_relaxed);
    uint64_t held = 0;
    if (g_inbound_drop_gate.open(&held)) {
        PELK_WRITE_LOG(kLogLevelWarn, "processInBuffer dropped a frame of %u bytes: %s (%llu more)",
                       length, why, static_cast<unsigned long long>(held));
    }
}

// processOutgoingBuffer: each packet, in order, to the engine. The engine's
// tunnel carries IPv4 only, and the interface's MTU bounds what the kernel
// may hand over; anything else would only be refused further on.
void processOutgoingBuffer(std::span<const std::span<const uint8_t>> packets,
                           std::span<const int> protocols) {
    const TunnelOutboundFn outbound = g_outbound.load(std::memory_order_acquire);
    // Without a replacement entry the whole batch goes to the engine in one
    // call, which hands its records to the socket in one send.
    thread_local std::vector<std::span<const uint8_t>> batch;
    batch.clear();
    for (size_t i = 0; i < packets.size(); ++i) {
        const std::span<const uint8_t> packet = packets[i];
        if (i < protocols.size() && protocols[i] != AF_INET) {
            count_outbound_drop("not IPv4", packet.size());
            continue;
        }
        if (packet.empty() || packet.size() > static_cast<size_t>(kTunnelMtu)) {
            count_outbound_drop("longer than the MTU", packet.size());
            continue;
        }
        if (outbound != nullptr) {
            outbound(packet.data(), static_cast<uint32_t>(packet.size()));
        } else {
            batch.push_back(packet);
        }
        g_counters.outbound_packets.fetch_add(1, std::memory_order_relaxed);
    }
    if (!batch.empty()) {
        CNEM_NetfPacket_ReadBatch(batch);
    }
    batch.clear();
}

// readFromTun: one batch at a time from the flow, for as long as the
// provider of this generation stays attached. The handler runs on the flow's
// reader thread, which the flow joins before it goes, so the flow outlives
// every handler it calls.
void readFromTun(ios::NEPacketTunnelFlow *flow, uint64_t generation) {
    // The packets stay in the flow's read buffer: the engine's frame is
    // their one copy on the way to the gateway.
    flow->read_packet_views([flow, generation](std::span<const std::span<const uint8_t>> packets,
                                               std::span<const int> protocols) {
        Attachment &a = attachment();
        bool attached;
        {
            std::shared_lock lock(a.mu);
            attached = a.host != nullptr && a.generation == generation;
        }
        if (!attached) {
            std::unique_lock lock(a.mu);
            if (a.loop_generation == generation) {
                a.loop_generation = 0;
            }
            PELK_WRITE_LOG(kLogLevelNotice, "readFromTun ends: the provider is gone");
            return;
        }
        processOutgoingBuffer(packets, protocols);
        readFromTun(flow, generation);
    });
}

// Starts the read loop of this generation unless it already runs: a
// reconnect applies the settings again but keeps the one loop, so that the
// engine's outbound entry is only ever fed from one thread.
void start_read_loop(uint64_t generation) {
    ios::NEPacketTunnelFlow *flow = nullptr;
    {
        Attachment &a = attachment();
        std::unique_lock lock(a.mu);
        if (a.host == nullptr || a.generation != generation || a.loop_generation == generation) {
            return;
        }
        a.loop_generation = generation;
        flow = &a.host->tunnelProvider().packet_flow();
    }
    g_counters.read_loops.fetch_add(1, std::memory_order_relaxed);
    PELK_WRITE_LOG(kLogLevelNotice, "readFromTun starts");
    readFromTun(flow, generation);
}

// The settings-applied block: holds the generation rather than the provider,
// so that a completion arriving after the provider went does nothing.
void settings_applied(uint64_t generation, const std::optional<ios::NEError> &error) {
    {
        Attachment &a = attachment();
        std::shared_lock lock(a.mu);
        if (a.host == nullptr || a.generation != generation) {
            PELK_WRITE_LOG(kLogLevelWarn,
                           "setTunnelNetworkSettings completion for a provider gone");
            return;
        }
        if (error) {
            PELK_WRITE_LOG(kLogLevelErr, "setTunnelNetworkSettings failed: %s",
                           ios::describe(*error).c_str());
        }
        a.host->tunnelSettingsApplied(error);
    }
    if (!error) {
        start_read_loop(generation);
    }
}

// Why a record cannot become settings, or nullptr when it can.
const char *unusable(const cnemInfo &info) {
    if (!ios::is_unicast_ipv4(info.ulVirtualIP)) {
        return "no usable virtual address";
    }
    if (!ios::mask_prefix_length(info.ulMask)) {
        return "the mask is not contiguous";
    }
    if (!ios::is_unicast_ipv4(info.ulGatewayIP)) {
        return "no usable gateway address";
    }
    return nullptr;
}

// launchVPN: the settings of the record, handed to the system. Everything is
// copied out of the record before this returns.
void launchVPN(TunnelFlowHost &host, uint64_t generation, const cnemInfo &info) {
    ios::NEPacketTunnelNetworkSettings settings = TunnelNetworkSettings(info);
    host.tunnelProvider().set_tunnel_network_settings(
        settings,
        [generation](std::optional<ios::NEError> error) { settings_applied(generation, error); });
}

}  // namespace

void TunnelFlowAttach(TunnelFlowHost *host) {
    Attachment &a = attachment();
    std::unique_lock lock(a.mu);
    if (host == a.host) {
        return;
    }
    a.host = host;
    ++a.generation;
}

ios::NEPacketTunnelNetworkSettings TunnelNetworkSettings(const cnemInfo &info) {
    ios::NEPacketTunnelNetworkSettings settings(exchangeIP(info.ulGatewayIP));
    ios::NEIPv4Settings ipv4({exchangeIP(info.ulVirtualIP)}, {exchangeIP(info.ulMask)});
    switch (info.ulRouteMode) {
        case 2:
        case 3:
            ipv4.included_routes.push_back(ios::NEIPv4Route::default_route());
            break;
        case 1: {
            // The engine sends at most CNEM_ROUTE_MAX rows; a count beyond
            // that is not trusted to describe the array.
            const uint32_t rows =
                info.pstRoute == nullptr ? 0 : std::min<uint32_t>(info.ulRouteNum, CNEM_ROUTE_MAX);
            for (uint32_t i = 0; i < rows; ++i) {
                ipv4.included_routes.emplace_back(exchangeIP(info.pstRoute[i].ullDest),
                                                  exchangeIP(info.pstRoute[i].ullMask));
            }
            break;
        }
        default:
            break;
    }
    settings.ipv4_settings = std::move(ipv4);
    std::vector<std::string> servers;
    const uint32_t dns = std::min<uint32_t>(info.ulDNSNum, CNEM_DNS_MAX);
    for (uint32_t i = 0; i < dns; ++i) {
        servers.push_back(exchangeIP(info.aulDNSServerIP[i]));
    }
    ios::NEDNSSettings dns_settings(std::move(servers));
    // One empty domain: every name goes to the tunnel's servers.
    dns_settings.match_domains = std::vector<std::string>{""};
    settings.dns_settings = std::move(dns_settings);
    // 1500, lowered in UDP mode so that the engine's datagram around a
    // full-size packet still fits the link.
    settings.mtu = CNEM_Tunnel_Mtu(kTunnelMtu);
    return settings;
}

int32_t csdkCNEMInfoCallBack(cnemInfo *info) {
    PELK_WRITE_LOG(kLogLevelNotice, "csdkCNEMInfoCallBack callback");
    Attachment &a = attachment();
    std::shared_lock lock(a.mu);
    if (a.host == nullptr) {
        PELK_WRITE_LOG(kLogLevelErr, "csdkCNEMInfoCallBack: no provider, settings dropped");
        return 0;
    }
    if (info == nullptr || unusable(*info) != nullptr) {
        // The tunnel cannot come up with these settings: the start ends with
        // the refusal instead of waiting for settings that never come.
        const char *why = info == nullptr ? "no record" : unusable(*info);
        PELK_WRITE_LOG(kLogLevelErr, "csdkCNEMInfoCallBack settings refused: %s", why);
        a.host->tunnelSettingsApplied(ios::NEError::tunnel(
            ios::NETunnelProviderError::kNetworkSettingsInvalid, std::string("settings: ") + why));
        return 0;
    }
    a.host->tunnelUp(info->ulRouteMode);
    launchVPN(*a.host, a.generation, *info);
    return 0;
}

namespace {

void count_refused(uint64_t packets) {
    // The packets are lost; the engine's reader goes straight on, because a
    // pause here would stall every packet behind them.
    g_counters.inbound_refused.fetch_add(packets, std::memory_order_relaxed);
    uint64_t held = 0;
    if (g_refused_gate.open(&held)) {
        console("processInBuffer writePackets failed (%llu more since the last line)",
                static_cast<unsigned long long>(held));
    }
}

void InboundJoiner::write_out(const net::TcpCoalescer::Out &out) {
    const uint64_t packets =
        out.segment_size == 0
            ? 1
            : (out.packet.size() - out.header_size + out.segment_size - 1) / out.segment_size;
    if (flow == nullptr) {
        for (uint64_t i = 0; i < packets; ++i) {
            count_inbound_drop("no provider", static_cast<uint32_t>(out.packet.size()));
        }
        return;
    }
    const uint64_t taken = flow->write_joined(out);
    g_counters.inbound_packets.fetch_add(taken, std::memory_order_relaxed);
    if (taken < packets) {
        count_refused(packets - taken);
    }
}

// Writes or drops the run this thread holds for a provider other than the
// one of `generation` (the caller holds the attachment's lock).
void settle_other_generation(uint64_t generation) {
    InboundJoiner &j = t_inbound;
    if (j.generation != generation) {
        j.flow = nullptr;
        j.joiner.flush();
        j.generation = generation;
    }
}

}  // namespace

void processInBuffer(const uint8_t *frame, uint32_t length) {
    if (frame == nullptr || length <= kEngineFrameHeader) {
        count_inbound_drop("no packet after the frame header", length);
        return;
    }
    const uint32_t size = length - kEngineFrameHeader;
    if (size > ios::NEPacketTunnelFlow::kMaxPacket) {
        count_inbound_drop("longer than an IP datagram", length);
        return;
    }
    Attachment &a = attachment();
    std::shared_lock lock(a.mu);
    if (a.host == nullptr) {
        count_inbound_drop("no provider", length);
        return;
    }
    const std::span<const uint8_t> packet(frame + kEngineFrameHeader, size);
    ios::NEPacketTunnelFlow &flow = a.host->tunnelProvider().packet_flow();
    settle_other_generation(a.generation);
    InboundJoiner &j = t_inbound;
    if (flow.joins_runs()) {
        // A segment that continues the held run is copied onto it; any
        // other packet leaves at once, after the run it ends.
        j.flow = &flow;
        j.joiner.add_unchecked(packet);
        j.flow = nullptr;
        return;
    }
    // Written where the engine's reader put it: no copy, no allocation.
    if (flow.write_packet(packet, AF_INET)) {
        g_counters.inbound_packets.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    count_refused(1);
}

void processInBufferEnd() {
    InboundJoiner &j = t_inbound;
    if (!j.joiner.holds_run()) {
        return;
    }
    Attachment &a = attachment();
    std::shared_lock lock(a.mu);
    if (a.host == nullptr) {
        j.flow = nullptr;
        j.joiner.flush();
        return;
    }
    settle_other_generation(a.generation);
    j.flow = &a.host->tunnelProvider().packet_flow();
    j.joiner.flush();
    j.flow = nullptr;
}

void TunnelFlowSetOutbound(TunnelOutboundFn outbound) {
    g_outbound.store(outbound, std::memory_order_release);
}

TunnelFlowCounters TunnelFlowStats() {
    TunnelFlowCounters c;
    c.outbound_packets = g_counters.outbound_packets.load(std::memory_order_relaxed);
    c.outbound_dropped = g_counters.outbound_dropped.load(std::memory_order_relaxed);
    c.inbound_packets = g_counters.inbound_packets.load(std::memory_order_relaxed);
    c.inbound_dropped = g_counters.inbound_dropped.load(std::memory_order_relaxed);
    c.inbound_refused = g_counters.inbound_refused.load(std::memory_order_relaxed);
    c.read_loops = g_counters.read_loops.load(std::memory_order_relaxed);
    return c;
}

}  // namespace pelk::ext
