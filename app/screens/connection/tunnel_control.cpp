/*
 * Forwards what the connection forms ask of the tunnel to the shared VPN manager and decides which
 * control the forms get. The adapter keeps no state: each call looks up the manager and hands the
 * callbacks on, and only connectAndWait turns the callbacks into a blocking answer. A control
 * installed in the global slot takes precedence over the adapter, and a lock guards that slot.
 */
#include "app/screens/connection/tunnel_control.h"

#include <mutex>
#include <utility>

#include "app/services/vpn_manager.h"
#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/foundation/thread_pool.h"

namespace pelk::app {
namespace {

class VpnManagerTunnelControl final : public TunnelControl {
public:
    void isTunnelRunning(std::function<void(bool)> completion) override {
        VPNManager::shareInstance()->getCurrentConnectedVPNConnectionName(
            [completion = std::move(completion)](TunnelManagerPtr running) {
                // The completion may be empty; calling an empty std::function would throw.
                if (completion) {
                    completion(running != nullptr);
                }
            });
    }
    void connect(const ConnectionConfiguration &config) override {
        VPNManager::shareInstance()->connectVPNByConnectionConfig(config);
    }
    void connectOrRefuse(const ConnectionConfiguration &config,
                         std::function<void(std::string)> refused,
                         std::function<void()> sent) override {
        // The manager takes sent before refused, the reverse of this method's order.
        VPNManager::shareInstance()->connectVPNByConnectionConfig(config, std::move(sent),
                                                                  std::move(refused));
    }
    std::optional<std::string> connectAndWait(const ConnectionConfiguration &config) override {
        struct Outcome {
            std::mutex mu;
            std::optional<std::string> refusal;
            ios::Semaphore done;
        };
        // The callbacks share ownership, so the outcome lives until the last of them is released.
        auto outcome = std::make_shared<Outcome>();
        // Only sent signals. It also follows a refusal, so the reason is already stored when the
        // wait ends.
        VPNManager::shareInstance()->connectVPNByConnectionConfig(
            config, [outcome] { outcome->done.signal(); },
            [outcome](std::string reason) {
                std::lock_guard<std::mutex> lock(outcome->mu);
                outcome->refusal = std::move(reason);
            });
        {
            // Each step of the start is bounded by the framework's own wait.
            const ios::BlockingScope blocking;
            outcome->done.wait();
        }
        std::lock_guard<std::mutex> lock(outcome->mu);
        return outcome->refusal;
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
// Null means that nothing is installed and the adapter is used.
std::shared_ptr<TunnelControl> g_control;

}  // namespace

std::shared_ptr<TunnelControl> vpnManagerTunnelControl() {
    // Built once, on first use, so every caller gets the same object and pointers to it compare
    // equal.
    static const std::shared_ptr<TunnelControl> adapter =
        std::make_shared<VpnManagerTunnelControl>();
    return adapter;
}

std::shared_ptr<TunnelControl> defaultTunnelControl() {
    std::lock_guard<std::mutex> lock(g_control_mutex);
    // The caller gets its own reference, so a control in use survives being replaced.
    return g_control ? g_control : vpnManagerTunnelControl();
}

void setDefaultTunnelControl(std::shared_ptr<TunnelControl> control) {
    std::lock_guard<std::mutex> lock(g_control_mutex);
    g_control = std::move(control);
}

}  // namespace pelk::app
