// The app's side of the VPN framework: NETunnelProviderManager (a system VPN
// configuration the app loads, changes, saves and removes) and its
// connection NETunnelProviderSession (start, stop, status, provider
// messages). Both talk to the service pelkvpnd, which keeps the
// configurations, runs the tunnels and reports status changes.
//
// Completions of load, save and remove run on the framework's queue (a
// serial queue, never the main queue), one at a time, in the order the
// service answered: a completion may call start, stop and send (which wait
// for the service themselves) but must not wait for another completion.
// Status changes are posted there too, as NEVPNStatusDidChangeNotification
// on the default centre (ne_types.h).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ios_layer/foundation/notification_center.h"
#include "ios_layer/foundation/value.h"
#include "ios_layer/network_extension/ne_types.h"
#include "ios_layer/network_extension/tunnel_provider_protocol.h"

namespace pelk::ios {

namespace ne {
struct ConfigurationRecord;
}

class NETunnelProviderManager;

class NETunnelProviderSession {
public:
    NETunnelProviderSession(const NETunnelProviderSession &) = delete;
    NETunnelProviderSession &operator=(const NETunnelProviderSession &) = delete;

    // The status the service last reported; kInvalid for a configuration
    // never saved, removed, or while the service cannot be reached.
    NEVPNStatus status() const;

    // Why the last tunnel of this configuration ended, when it ended without
    // being asked to (NEVPNConnectionErrorDomain; kPluginFailed: its
    // extension ended); nullopt after a stop asked for by the app or the
    // service, and while the service cannot be reached.
    std::optional<NEError> last_disconnect_error() const;

    // Asks the service to start the tunnel with options (handed to the
    // extension's start entry as they are, never stored; nullopt as for a
    // start by the system). False with *error set when the service refuses:
    // kConfigurationInvalid (never saved), kConfigurationStale (removed),
    // kConfigurationDisabled (not the enabled configuration),
    // kConnectionFailed (no service, or the tunnel device or the extension
    // could not be had). The tunnel's progress shows in the status.
    bool start_vpn_tunnel(const std::optional<Dictionary> &options = std::nullopt,
                          NEError *error = nullptr);

    // Asks the service to stop the tunnel; returns at once.
    void stop_vpn_tunnel();

    using ResponseHandler = std::function<void(std::optional<Data>)>;
    // Sends message to the running extension's handle_app_message. False
    // with *error set when no tunnel of this configuration is running or
    // connecting (kConnectionFailed) or the message is too large
    // (kConfigurationInvalid). When response_handler is set it runs once on
    // the framework's queue with the extension's reply (nullopt when the
    // extension answered without data), or never, when the extension drops
    // the message unanswered or its tunnel ends first.
    bool send_provider_message(const Data &message, NEError *error = nullptr,
                               ResponseHandler response_handler = nullptr);

    // True when notification is this connection's status notification.
    bool is_sender_of(const Notification &notification) const;

    // The configuration's identifier; empty until it was saved.
    std::string identifier() const;

private:
    friend class NETunnelProviderManager;
    explicit NETunnelProviderSession(const NETunnelProviderManager &owner) : owner_(owner) {}

    const NETunnelProviderManager &owner_;
};

using NEVPNConnection = NETunnelProviderSession;

class NETunnelProviderManager : public std::enable_shared_from_this<NETunnelProviderManager> {
public:
    using Completion = std::function<void(std::optional<NEError>)>;
    using LoadAllCompletion = std::function<void(
        std::vector<std::shared_ptr<NETunnelProviderManager>>, std::optional<NEError>)>;

    // A new configuration, not yet saved (disabled, no protocol).
    static std::shared_ptr<NETunnelProviderManager> create();

    // Every stored configuration, in the order they were first saved. Error
    // kConfigurationReadWriteFailed when the service cannot be reached.
    static void load_all_from_preferences(LoadAllCompletion completion);

    // Reads this configuration back from the store. A configuration never
    // saved loads nothing and succeeds; one removed meanwhile fails with
    // kConfigurationStale.
    void load_from_preferences(Completion completion);

    // Stores the configuration. Saving it enabled disables every other one
    // (one configuration is enabled at a time) and stops a tunnel of theirs;
    // saving it disabled stops its own. Errors: kConfigurationInvalid (no
    // protocol, no server address, or fields out of bounds),
    // kConfigurationStale (removed, or saved elsewhere since this copy was
    // loaded), kConfigurationReadWriteFailed (the store could not be
    // written, or the service cannot be reached).
    void save_to_preferences(Completion completion);

    // Removes the configuration and stops its tunnel. Errors:
    // kConfigurationInvalid (never saved), kConfigurationStale (already
    // removed), kConfigurationReadWriteFailed.
    void remove_from_preferences(Completion completion);

    bool is_enabled() const;
    void set_enabled(bool enabled);
    std::string localized_description() const;
    void set_localized_description(std::string description);
    // The protocol object itself: changes made through it are saved with
    // the configuration.
    std::shared_ptr<NETunnelProviderProtocol> protocol_configuration() const;
    void set_protocol_configuration(std::shared_ptr<NETunnelProviderProtocol> protocol);

    NETunnelProviderSession &connection() { return connection_; }
    const NETunnelProviderSession &connection() const { return connection_; }

    // Empty until saved.
    std::string identifier() const;

private:
    struct Tag {};

public:
    explicit NETunnelProviderManager(Tag) : connection_(*this) {}

private:
    friend class NETunnelProviderSession;

    mutable std::mutex mu_;
    std::string identifier_;
    int64_t generation_ = 0;
    std::string description_;
    bool enabled_ = false;
    std::shared_ptr<NETunnelProviderProtocol> protocol_;
    NETunnelProviderSession connection_;

    // The stored form of the configuration, and taking one over.
    ne::ConfigurationRecord record() const;
    void assign(const ne::ConfigurationRecord &record);
};

}  // namespace pelk::ios
