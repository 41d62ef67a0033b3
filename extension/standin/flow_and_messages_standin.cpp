// Stand-ins for the tunnel flow, linked behind the extension library so that
// the program and the provider's tests link while the library lacks it.
// The linker takes this whole file as soon as one of its definitions is
// missing from the library, so it holds nothing the library defines (the
// provider messages live in provider_messages.cpp); once tunnel_flow.cpp
// defines the flow, nothing of this file is used.
#include <atomic>

#include "extension/shared/write_log.h"
#include "extension/tunnel_flow.h"

namespace pelk::ext {

namespace {
std::atomic<TunnelFlowHost *> g_standin_host{nullptr};
}  // namespace

void TunnelFlowAttach(TunnelFlowHost *host) {
    g_standin_host = host;
}

ios::NEPacketTunnelNetworkSettings TunnelNetworkSettings(const cnemInfo & /*info*/) {
    return ios::NEPacketTunnelNetworkSettings("0.0.0.0");
}

int32_t csdkCNEMInfoCallBack(cnemInfo *info) {
    TunnelFlowHost *host = g_standin_host.load();
    if (host == nullptr || info == nullptr) {
        return 0;
    }
    PELK_WRITE_LOG(kLogLevelErr, "csdkCNEMInfoCallBack: no tunnel flow in this program");
    host->tunnelUp(info->ulRouteMode);
    host->tunnelSettingsApplied(ios::NEError::tunnel(
        ios::NETunnelProviderError::kNetworkSettingsFailed, "no tunnel flow in this program"));
    return 0;
}

void processInBuffer(const uint8_t * /*frame*/, uint32_t /*length*/) {}

}  // namespace pelk::ext
