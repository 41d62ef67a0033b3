// The system VPN configurations through the NetworkExtension stand-in,
// whose service pelkvpnd keeps them.
#include <utility>

#include "app/services/tunnel_managers.h"
#include "ios_layer/network_extension/tunnel_provider_manager.h"

namespace pelk::app {
namespace {

using ios::NETunnelProviderManager;

// Forwards each call to the NETunnelProviderManager it wraps and keeps no copy of any setting, so
// a value read here is the manager's current one. It overrides every default of TunnelManager,
// including the "no connection" answers, with those of the manager's real connection.
class FrameworkTunnelManager final : public TunnelManager {
public:
    explicit FrameworkTunnelManager(std::shared_ptr<NETunnelProviderManager> m)
        : m_(std::move(m)) {}

    std::string localizedDescription() const override { return m_->localized_description(); }
    void setLocalizedDescription(std::string d) override {
        m_->set_localized_description(std::move(d));
    }
    std::shared_ptr<ios::NETunnelProviderProtocol> protocolConfiguration() const override {
        return m_->protocol_configuration();
    }
    void setProtocolConfiguration(std::shared_ptr<ios::NETunnelProviderProtocol> p) override {
        m_->set_protocol_configuration(std::move(p));
    }
    bool isEnabled() const override { return m_->is_enabled(); }
    void setEnabled(bool enabled) override { m_->set_enabled(enabled); }

    // The three preference calls hand the completion straight on and capture nothing of this
    // wrapper, so a pending completion does not depend on the wrapper staying alive.
    void loadFromPreferences(Completion completion) override {
        m_->load_from_preferences(std::move(completion));
    }
    void saveToPreferences(Completion completion) override {
        m_->save_to_preferences(std::move(completion));
    }
    void removeFromPreferences(Completion completion) override {
        m_->remove_from_preferences(std::move(completion));
    }

    // The connection is fetched from the manager on each call and not held here.
    ios::NEVPNStatus connectionStatus() const override { return m_->connection().status(); }
    std::optional<ios::NEError> lastDisconnectError() const override {
        return m_->connection().last_disconnect_error();
    }
    bool startVPNTunnel(const std::optional<ios::Dictionary> &options,
                        ios::NEError *error) override {
        return m_->connection().start_vpn_tunnel(options, error);
    }
    void stopVPNTunnel() override { m_->connection().stop_vpn_tunnel(); }
    bool sendProviderMessage(const ios::Data &message, ios::NEError *error,
                             ResponseHandler handler) override {
        return m_->connection().send_provider_message(message, error, std::move(handler));
    }
    bool isSenderOf(const ios::Notification &notification) const override {
        return m_->connection().is_sender_of(notification);
    }

    // Shares ownership: the caller may keep the manager after this wrapper is gone.
    std::shared_ptr<NETunnelProviderManager> frameworkManager() const override { return m_; }

private:
    // Must not be null: every method uses it without a test. It is set once, in the constructor.
    std::shared_ptr<NETunnelProviderManager> m_;
};

class FrameworkTunnelManagers final : public TunnelManagers {
public:
    TunnelManagerPtr create() override {
        return std::make_shared<FrameworkTunnelManager>(NETunnelProviderManager::create());
    }

    void loadAllFromPreferences(LoadAllCompletion completion) override {
        // The lambda owns the completion and does not capture this, so the object may be released
        // before the list arrives.
        NETunnelProviderManager::load_all_from_preferences(
            [completion = std::move(completion)](
                std::vector<std::shared_ptr<NETunnelProviderManager>> list,
                std::optional<ios::NEError> error) {
                std::vector<TunnelManagerPtr> managers;
                managers.reserve(list.size());
                // Wraps the managers in the order given. An empty list gives an empty vector, and
                // the error is passed on beside whatever list came with it.
                for (auto &m : list) {
                    managers.push_back(std::make_shared<FrameworkTunnelManager>(std::move(m)));
                }
                completion(std::move(managers), std::move(error));
            });
    }
};

}  // namespace

// Each call makes a new object, which costs nothing in consistency because the class has no state.
std::shared_ptr<TunnelManagers> frameworkTunnelManagers() {
    return std::make_shared<FrameworkTunnelManagers>();
}

}  // namespace pelk::app
