// Tunnel settings and packets between the system's packet flow and the
// engine's tunnel.
//
// The engine hands the tunnel's network configuration to
// csdkCNEMInfoCallBack once per tunnel start; it becomes the tunnel's network
// settings (address and mask, DNS servers, routes by route mode, MTU), which
// the provider asks the system to apply. Once they are applied, one read loop
// takes packets from the packet flow into CNEM_NetfPacket_Read; packets from
// the gateway arrive at processInBuffer and are written to the packet flow.
#pragma once

#include <cstdint>
#include <optional>

#include "ios_layer/network_extension/ne_types.h"
#include "ios_layer/network_extension/packet_tunnel_provider.h"
#include "ios_layer/network_extension/tunnel_settings.h"
#include "sdk/tunnel/codec/cnem_netcfg.h"

namespace pelk::ext {

// What the flow needs of the provider that runs it.
class TunnelFlowHost {
public:
    virtual ~TunnelFlowHost() = default;

    // The provider whose settings and packet flow the flow uses.
    virtual ios::NEPacketTunnelProvider &tunnelProvider() = 0;

    // The tunnel is up: writes the tunnel-up result for the app, with the
    // route mode as its content.
    virtual void tunnelUp(uint32_t route_mode) = 0;

    // The system applied the settings (nullopt) or refused them: completes
    // the start with that outcome; on success also stops a running reconnect
    // timer and deletes the app's result item.
    virtual void tunnelSettingsApplied(const std::optional<ios::NEError> &error) = 0;
};

// Sets the provider the engine's callbacks act on (g_ptpInstance); null
// detaches it, after which the callbacks drop what they get and the read
// loop ends. Attaching the same provider again keeps its read loop. Returns
// only when no callback is using the earlier provider any more, so a
// provider detaches itself before it goes away. The host's methods are
// called while it is attached and must not call TunnelFlowAttach.
void TunnelFlowAttach(TunnelFlowHost *host);

// The tunnel's network settings for one cnemInfo record.
ios::NEPacketTunnelNetworkSettings TunnelNetworkSettings(const cnemInfo &info);

// The engine's callbacks, registered by the provider at start with
// SETNEMINFO_SetCallBack, ios_sendbuftovnic_SetCallBack and
// ios_vnicburstend_SetCallBack. processInBuffer holds the consecutive TCP
// segments of one stream that a burst brings, where the device takes them
// joined, and writes them as one packet when a packet that does not
// continue them comes or the engine's reader ends its burst
// (processInBufferEnd, on the same thread); every other packet is written
// as it comes, in order.
int32_t csdkCNEMInfoCallBack(cnemInfo *info);
void processInBuffer(const uint8_t *frame, uint32_t length);
void processInBufferEnd();

// The engine's frame in front of each inbound IP packet.
inline constexpr uint32_t kEngineFrameHeader = 14;
// The tunnel interface's MTU; longer packets read from it are dropped.
inline constexpr int kTunnelMtu = 1500;

// Where the read loop hands each outbound packet: CNEM_NetfPacket_Read, or a
// stand-in a test or benchmark installs (nullptr restores the engine).
using TunnelOutboundFn = void (*)(const uint8_t *packet, uint32_t length);
void TunnelFlowSetOutbound(TunnelOutboundFn outbound);

// What passed and what was dropped, since the process started.
struct TunnelFlowCounters {
    uint64_t outbound_packets = 0;  // handed to the engine
    uint64_t outbound_dropped = 0;  // not IPv4, or longer than the MTU
    uint64_t inbound_packets = 0;   // written to the packet flow
    uint64_t inbound_dropped = 0;   // no packet in the frame, or no provider
    uint64_t inbound_refused = 0;   // the packet flow refused the write
    uint64_t read_loops = 0;        // read loops started
};
TunnelFlowCounters TunnelFlowStats();

}  // namespace pelk::ext
