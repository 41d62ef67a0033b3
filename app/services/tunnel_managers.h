// The system VPN configurations as the VPN manager uses them: an interface
// over NETunnelProviderManager, so that the profile steps run against the
// framework (pelkvpnd) in the app and against an in-memory store in tests.
//
// The calls behave as the framework's: completions run later on a queue of
// the implementation, never inside the call, and load_all gives fresh
// copies, in the order the configurations were first saved.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ios_layer/foundation/notification_center.h"
#include "ios_layer/foundation/value.h"
#include "ios_layer/network_extension/ne_types.h"
#include "ios_layer/network_extension/tunnel_provider_protocol.h"

namespace pelk::ios {
class NETunnelProviderManager;
}

namespace pelk::app {

class TunnelManager {
public:
    using Completion = std::function<void(std::optional<ios::NEError>)>;

    virtual ~TunnelManager() = default;

    virtual std::string localizedDescription() const = 0;
    virtual void setLocalizedDescription(std::string description) = 0;
    virtual std::shared_ptr<ios::NETunnelProviderProtocol> protocolConfiguration() const = 0;
    virtual void setProtocolConfiguration(std::shared_ptr<ios::NETunnelProviderProtocol> p) = 0;
    virtual bool isEnabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;

    virtual void loadFromPreferences(Completion completion) = 0;
    virtual void saveToPreferences(Completion completion) = 0;
    virtual void removeFromPreferences(Completion completion) = 0;

    // --- Its connection ---
    // A configuration that cannot do these (one never saved) answers as the
    // framework does for it: status invalid, start and send refused.

    virtual ios::NEVPNStatus connectionStatus() const { return ios::NEVPNStatus::kInvalid; }
    // Why its last tunnel ended, when nobody asked it to end.
    virtual std::optional<ios::NEError> lastDisconnectError() const { return std::nullopt; }
    // Asks for the tunnel with options (nothing: as a start by the system).
    virtual bool startVPNTunnel(const std::optional<ios::Dictionary> &options,
                                ios::NEError *error) {
        (void)options;
        if (error != nullptr) {
            *error = ios::NEError::vpn(ios::NEVPNError::kConfigurationInvalid, "no connection");
        }
        return false;
    }
    // Asks for the stop; returns at once.
    virtual void stopVPNTunnel() {}
    using ResponseHandler = std::function<void(std::optional<ios::Data>)>;
    // Sends a provider message; the handler (when set) runs once with the
    // reply, nothing for a reply without data, or never.
    virtual bool sendProviderMessage(const ios::Data &message, ios::NEError *error,
                                     ResponseHandler handler) {
        (void)message;
        (void)handler;
        if (error != nullptr) {
            *error = ios::NEError::vpn(ios::NEVPNError::kConnectionFailed, "no connection");
        }
        return false;
    }
    // True when notification reports this connection's status.
    virtual bool isSenderOf(const ios::Notification &notification) const {
        (void)notification;
        return false;
    }

    // The framework's configuration behind this one; nullptr for a fake.
    virtual std::shared_ptr<ios::NETunnelProviderManager> frameworkManager() const {
        return nullptr;
    }
};

using TunnelManagerPtr = std::shared_ptr<TunnelManager>;

class TunnelManagers {
public:
    using LoadAllCompletion =
        std::function<void(std::vector<TunnelManagerPtr>, std::optional<ios::NEError>)>;

    virtual ~TunnelManagers() = default;

    // A new configuration, not yet saved.
    virtual TunnelManagerPtr create() = 0;
    virtual void loadAllFromPreferences(LoadAllCompletion completion) = 0;
};

// The system's configurations, through NETunnelProviderManager.
std::shared_ptr<TunnelManagers> frameworkTunnelManagers();

}  // namespace pelk::app
