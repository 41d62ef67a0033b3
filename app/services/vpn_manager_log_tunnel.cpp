// The tunnel a log collection started in log-only mode: which one it is,
// kept across runs of the app, and its stop. Such a tunnel has no login and
// is not the person's: the main screen shows it as no tunnel, the app stops
// it at its exit, and a later run stops one a killed run left behind.
#include "app/services/vpn_manager.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/user_defaults.h"

namespace pelk::app {
namespace {

using ext::kLogLevelErr;
using ext::kLogLevelNotice;
using ios::NEVPNStatus;

// The user defaults' key of the configuration running log-only.
constexpr std::string_view kLogOnlyTunnelKey = "logOnlyTunnel";

bool isRunningStatus(NEVPNStatus s) {
    return s == NEVPNStatus::kConnecting || s == NEVPNStatus::kConnected ||
           s == NEVPNStatus::kReasserting;
}

}  // namespace

std::optional<std::string> VPNManager::logOnlyTunnel() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!log_only_read_) {
        log_only_read_ = true;
        std::optional<std::string> stored =
            ios::UserDefaults::standard().string_for_key(kLogOnlyTunnelKey);
        if (stored && !stored->empty()) {
            log_only_name_ = std::move(stored);
        }
    }
    return log_only_name_;
}

void VPNManager::noteLogOnlyStart(const TunnelManagerPtr &m) {
    const std::string name = m->localizedDescription();
    {
        std::lock_guard<std::mutex> lock(mu_);
        log_only_read_ = true;
        log_only_name_ = name;
        log_only_ = m;
    }
    // Written through before the start goes out: a run killed right after
    // it still leaves the name to the next.
    ios::UserDefaults::standard().set_object(kLogOnlyTunnelKey, ios::Value(name));
}

void VPNManager::forgetLogOnlyTunnel() {
    bool had = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        had = log_only_name_.has_value() || !log_only_read_;
        log_only_read_ = true;
        log_only_name_.reset();
        log_only_.reset();
    }
    if (had) {
        ios::UserDefaults::standard().remove_object(kLogOnlyTunnelKey);
    }
}

void VPNManager::logOnlyTunnelEnded(const std::string &name) {
    if (logOnlyTunnel() != name) {
        return;
    }
    PELK_WRITE_LOG(kLogLevelNotice, "the tunnel started for the logs has ended : %s", name.c_str());
    forgetLogOnlyTunnel();
}

bool VPNManager::isLogOnly(const TunnelManagerPtr &m) {
    return logOnlyTunnel() == m->localizedDescription();
}

bool VPNManager::stopLogOnlyTunnel() {
    TunnelManagerPtr started;
    std::optional<std::string> name = logOnlyTunnel();
    {
        std::lock_guard<std::mutex> lock(mu_);
        started = log_only_;
    }
    if (!name) {
        return false;
    }
    if (started) {
        PELK_WRITE_LOG(kLogLevelNotice, "stopping the tunnel started for the logs : %s",
                       name->c_str());
        started->stopVPNTunnel();
        return true;
    }
    // An earlier run's: found by name among the configurations.
    ios::dispatch_async(ios::global_queue(), [self = shared_from_this(), name = *name] {
        std::string error;
        const std::optional<std::vector<TunnelManagerPtr>> list = self->loadAll(&error);
        if (!list) {
            PELK_WRITE_LOG(kLogLevelErr, "loadAllFromPreferencesWithCompletionHandler error : %s",
                           error.c_str());
            return;
        }
        for (const TunnelManagerPtr &m : *list) {
            if (m->localizedDescription() == name && isRunningStatus(m->connectionStatus())) {
                PELK_WRITE_LOG(kLogLevelNotice,
                               "stopping the tunnel an earlier run started for the logs : %s",
                               name.c_str());
                m->stopVPNTunnel();
            }
        }
    });
    return true;
}

void VPNManager::endLogOnlyBefore(const TunnelManagerPtr &m) {
    if (!isLogOnly(m)) {
        return;
    }
    if (isRunningStatus(m->connectionStatus())) {
        PELK_WRITE_LOG(kLogLevelNotice, "the person's start ends the tunnel started for the logs");
        m->stopVPNTunnel();
    }
    forgetLogOnlyTunnel();
}

}  // namespace pelk::app
