// The extension's side of the VPN framework: NEPacketTunnelProvider, the
// base class of the extension's provider, and the entry that runs one
// provider for the service.
//
// The service starts the extension program for one tunnel session with a
// channel to it on an inherited descriptor (environment variable
// PELK_PROVIDER_FD). The extension's main calls
// run_packet_tunnel_provider() with a factory for its provider; the factory
// runs when the service asks for the start, and the provider's entry points
// then run one at a time on the provider queue:
//
//   int main() {
//       pelk::ios::main_run_loop().start_thread();
//       return pelk::ios::run_packet_tunnel_provider(
//           [] { return std::make_unique<PacketTunnelProvider>(); });
//   }
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "ios_layer/foundation/value.h"
#include "ios_layer/network_extension/ne_types.h"
#include "ios_layer/network_extension/packet_tunnel_flow.h"
#include "ios_layer/network_extension/tunnel_provider_protocol.h"
#include "ios_layer/network_extension/tunnel_settings.h"

namespace pelk::ios {

namespace ne {
class ProviderChannel;
class ProviderHost;
}  // namespace ne

class NEPacketTunnelProvider {
public:
    using StartCompletion = std::function<void(std::optional<NEError>)>;
    using StopCompletion = std::function<void()>;
    using AppMessageCompletion = std::function<void(std::optional<Data>)>;
    using SettingsCompletion = std::function<void(std::optional<NEError>)>;

    NEPacketTunnelProvider();
    virtual ~NEPacketTunnelProvider();
    NEPacketTunnelProvider(const NEPacketTunnelProvider &) = delete;
    NEPacketTunnelProvider &operator=(const NEPacketTunnelProvider &) = delete;

    // ---- entry points, called on the provider queue ----

    // options: the app's start options, or nullopt for a start by the
    // system. completion(nullopt) reports the tunnel connected;
    // completion(error) reports the start failed and ends the session.
    // Calling it again later (after a reconnect) is harmless.
    virtual void start_tunnel(const std::optional<Dictionary> &options,
                              StartCompletion completion) = 0;

    // The service waits a bounded time for completion, then ends the
    // process. Called at most once. Also called (with kNone) when the
    // service's channel closes without a stop, the service having ended:
    // the extension still has its network and can still end what it holds
    // (a gateway's session); the process then waits at most
    // kOrphanedStopBound for completion before it ends.
    virtual void stop_tunnel(NEProviderStopReason reason, StopCompletion completion) = 0;

    // A provider message from the app. completion(data) or completion(nullopt)
    // answers it once (later calls are ignored); dropping completion without
    // calling it leaves the app's handler uncalled. The default answers
    // nullopt.
    virtual void handle_app_message(const Data &message, AppMessageCompletion completion);

    // Calls completion at once.
    virtual void sleep(std::function<void()> completion);
    virtual void wake();

    // ---- services, callable from any thread ----

    // Asks the service to apply settings (nullopt clears what was applied).
    // completion runs on a global queue with nullopt once the system uses
    // them, or with an NETunnelProviderErrorDomain error: kNetworkSettingsInvalid
    // (refused by the check, the reason in the text), kNetworkSettingsFailed
    // (the system could not apply them; nothing of them stays),
    // kNetworkSettingsCanceled (the tunnel is stopping).
    void set_tunnel_network_settings(const std::optional<NEPacketTunnelNetworkSettings> &settings,
                                     SettingsCompletion completion);

    // The tunnel device's packets. Valid from start_tunnel on.
    NEPacketTunnelFlow &packet_flow();

    // The configuration's protocol as saved by the app. Valid from
    // start_tunnel on.
    std::shared_ptr<const NETunnelProviderProtocol> protocol_configuration() const;

    // Tells the service that the tunnel failed (nullopt: ended): the service
    // then asks for the stop as it does for the app's stop.
    void cancel_tunnel_with_error(const std::optional<NEError> &error);

    // While set, the connection reports kReasserting instead of kConnected.
    void set_reasserting(bool reasserting);
    bool reasserting() const;

private:
    friend class ne::ProviderHost;

    std::shared_ptr<ne::ProviderChannel> channel_;
    std::unique_ptr<NEPacketTunnelFlow> flow_;
    std::shared_ptr<const NETunnelProviderProtocol> protocol_;
    std::atomic<bool> reasserting_{false};
};

using PacketTunnelProviderFactory = std::function<std::unique_ptr<NEPacketTunnelProvider>()>;

// Runs one provider for the service on the channel named by PELK_PROVIDER_FD
// until the service closes it. Returns the process's exit status: 0 after a
// session the service ended, 1 when the channel is missing or broke the
// protocol. The provider is destroyed before it returns (after its queue
// ran out and every settings completion it was given returned, so a
// completion may use the provider and its flow), so it stops its own threads
// in stop_tunnel.
int run_packet_tunnel_provider(const PacketTunnelProviderFactory &factory);

// The same on a given channel descriptor (taken over), for a provider run
// inside another process.
int run_packet_tunnel_provider_on(int channel_fd, const PacketTunnelProviderFactory &factory);

// How long an extension whose service went away waits for its provider's
// stop: long enough for a logout from a gateway that answers, short enough
// that one that does not cannot hold the process.
inline constexpr std::chrono::seconds kOrphanedStopBound{10};

// The environment variable naming the channel descriptor.
inline constexpr const char *kProviderChannelEnv = "PELK_PROVIDER_FD";

}  // namespace pelk::ios
