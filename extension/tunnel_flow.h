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
// detaches it, after which the callbacks drop what they get.
void TunnelFlowAttach(TunnelFlowHost *host);

// The tunnel's network settings for one cnemInfo record.
ios::NEPacketTunnelNetworkSettings TunnelNetworkSettings(const cnemInfo &info);

// The engine's callbacks, registered by the provider at start with
// SETNEMINFO_SetCallBack and ios_sendbuftovnic_SetCallBack.
int32_t csdkCNEMInfoCallBack(cnemInfo *info);
void processInBuffer(const uint8_t *frame, uint32_t length);

}  // namespace pelk::ext
