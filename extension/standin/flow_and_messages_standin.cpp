// Stand-ins for the tunnel flow and the provider messages, linked behind the
// extension library so that the program and the provider's tests link while
// the library lacks either. The linker takes a definition from here only when
// the library has none; once tunnel_flow.cpp and provider_messages.cpp
// define them, nothing of this file is used.
#include <atomic>

#include "extension/provider_messages.h"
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

struct ProviderMessages::State {};

ProviderMessages::ProviderMessages(ProviderMessageHost &host, std::string log_folder)
    : host_(host), log_folder_(std::move(log_folder)) {}

ProviderMessages::~ProviderMessages() = default;

void ProviderMessages::handleAppMessage(
    const ios::Data & /*message*/, ios::NEPacketTunnelProvider::AppMessageCompletion completion) {
    if (completion) {
        completion(std::nullopt);
    }
}

}  // namespace pelk::ext
