#include "app/screens/connection/tunnel_control.h"

#include <mutex>
#include <utility>

#include "app/services/vpn_manager.h"

namespace pelk::app {
namespace {

class VpnManagerTunnelControl final : public TunnelControl {
public:
    void isTunnelRunning(std::function<void(bool)> completion) override {
        VPNManager::shareInstance()->getCurrentConnectedVPNConnectionName(
            [completion = std::move(completion)](TunnelManagerPtr running) {
                if (completion) {
                    completion(running != nullptr);
                }
            });
    }
    void connect(const ConnectionConfiguration &config) override {
        VPNManager::shareInstance()->connectVPNByConnectionConfig(config);
    }
    void connectOrRefuse(const ConnectionConfiguration &config,
                         std::function<void(std::string)> refused) override {
        VPNManager::shareInstance()->connectVPNByConnectionConfig(config, nullptr,
                                                                  std::move(refused));
    }
    void disconnect() override { VPNManager::shareInstance()->disconnectCurrentVPNConnection(); }
    void sendPasswordChange(std::string oldPassword, std::string newPassword,
                            std::function<void(int)> completion) override {
        VPNManager::shareInstance()->modifyPasswordWithOldPassword(
            std::move(oldPassword), std::move(newPassword), std::move(completion));
    }
    void sendLocalNotification(const std::string &connectionName) override {
        VPNManager::shareInstance()->sendLocalNotification(connectionName);
    }
};

std::mutex g_control_mutex;
std::shared_ptr<TunnelControl> g_control;

}  // namespace

std::shared_ptr<TunnelControl> vpnManagerTunnelControl() {
    static const std::shared_ptr<TunnelControl> adapter =
        std::make_shared<VpnManagerTunnelControl>();
    return adapter;
}

std::shared_ptr<TunnelControl> defaultTunnelControl() {
    std::lock_guard<std::mutex> lock(g_control_mutex);
    return g_control ? g_control : vpnManagerTunnelControl();
}

void setDefaultTunnelControl(std::shared_ptr<TunnelControl> control) {
    std::lock_guard<std::mutex> lock(g_control_mutex);
    g_control = std::move(control);
}

}  // namespace pelk::app
