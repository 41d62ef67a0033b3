// What the connection forms ask of the running tunnel, behind one small
// interface: the app's adapter goes to the VPN manager, tests put a fake in
// its place. Every completion runs on a worker, never on the main queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/services/connection_configuration.h"

namespace pelk::app {

class TunnelControl {
public:
    virtual ~TunnelControl() = default;

    // Whether a tunnel is connected or connecting; false also when the
    // system's configurations cannot be read.
    virtual void isTunnelRunning(std::function<void(bool running)> completion) = 0;
    // Starts the tunnel of the profile (the profile's dictionary as start
    // options); returns at once.
    virtual void connect(const ConnectionConfiguration &config) = 0;
    // The same; when no start went out (no configuration of that name, the
    // configurations cannot be read, the service refused it) refused runs on
    // a worker with the reason. sent (may be empty) runs on a worker once
    // the service has answered the start, after refused when it refused it:
    // from then on the service's status tells how the start went. A control
    // that cannot tell calls connect, then sent.
    virtual void connectOrRefuse(const ConnectionConfiguration &config,
                                 std::function<void(std::string reason)> refused,
                                 std::function<void()> sent) {
        (void)refused;
        connect(config);
        if (sent) {
            sent();
        }
    }
    // The same, and waits until the start went out or was refused: the
    // reason, in the person's words, when it was refused. A control that
    // cannot tell calls connect and reports none.
    virtual std::optional<std::string> connectAndWait(const ConnectionConfiguration &config) {
        connect(config);
        return std::nullopt;
    }
    // Stops every running tunnel; returns at once.
    virtual void disconnect() = 0;
    // Asks the running tunnel to change the account password; completion
    // gets the extension's result code, or its failure code when no tunnel
    // runs or no result comes in time.
    virtual void sendPasswordChange(std::string oldPassword, std::string newPassword,
                                    std::function<void(int code)> completion) = 0;
    // The connected notice for the profile.
    virtual void sendLocalNotification(const std::string &connectionName) = 0;
};

// The control the forms use unless one is given to them: the VPN manager's
// adapter, or what setDefaultTunnelControl installed.
std::shared_ptr<TunnelControl> defaultTunnelControl();
// Replaces it (tests); nullptr restores the VPN manager's adapter.
void setDefaultTunnelControl(std::shared_ptr<TunnelControl> control);

// The adapter over VPNManager::shareInstance().
std::shared_ptr<TunnelControl> vpnManagerTunnelControl();

}  // namespace pelk::app
