// The tunnel a log collection of this run started in log-only mode. Such a
// tunnel has no login and is not the person's: the main screen shows it as
// no tunnel from its start until its end has been seen and a tunnel of
// someone's has taken the configuration since (a stop that hangs, and the
// status the service still reports between its end and the person's next
// start, stay set aside too).
//
// The service holds the tunnel for every app that asked for it and takes
// this app's next stop of that configuration as this app letting go (the
// release), whatever tunnel has the configuration by then. The app keeps
// the same books: the release is owed from the start until a stop of the
// configuration goes out or the person's own start of it does (the service
// lets go with it). Both are decided and sent under one lock, so that the
// service gets them in the order the books were kept; a stop of another
// app's tunnel is never sent in its place.
#include "app/services/vpn_manager.h"
#include "extension/shared/write_log.h"

namespace pelk::app {
namespace {

using ext::kLogLevelNotice;
using ios::NEVPNStatus;

bool isRunningStatus(NEVPNStatus s) {
    return s == NEVPNStatus::kConnecting || s == NEVPNStatus::kConnected ||
           s == NEVPNStatus::kReasserting;
}

}  // namespace

std::optional<std::string> VPNManager::logOnlyTunnel() {
    std::lock_guard<std::mutex> lock(mu_);
    if (log_only_phase_ == LogOnlyPhase::kNone) {
        return std::nullopt;
    }
    return log_only_name_;
}

void VPNManager::noteLogOnlyStart(const TunnelManagerPtr &m) {
    // Made before the start goes out: the observer sees every change the
    // start causes, and the changes of earlier tunnels have been delivered
    // before the load this start follows.
    const std::weak_ptr<VPNManager> weak = weak_from_this();
    const ios::ObserverToken token = ios::NotificationCenter::default_center().add_observer(
        ios::NEVPNStatusDidChangeNotification, [weak, m](const ios::Notification &n) {
            const std::shared_ptr<VPNManager> self = weak.lock();
            if (self && m->isSenderOf(n)) {
                self->logOnlyStatusChanged(m, ios::status_of_notification(n));
            }
        });
    ios::ObserverToken old = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        log_only_phase_ = LogOnlyPhase::kRunning;
        log_only_name_ = m->localizedDescription();
        log_only_ = m;
        log_only_release_owed_ = true;
        old = std::exchange(log_only_observer_, token);
    }
    if (old != 0) {
        ios::NotificationCenter::default_center().remove_observer(old);
    }
}

void VPNManager::logOnlyStatusChanged(const TunnelManagerPtr &m, NEVPNStatus status) {
    std::lock_guard<std::mutex> lock(mu_);
    if (log_only_ != m) {
        return;  // an observer of an earlier log-only start
    }
    if (log_only_phase_ == LogOnlyPhase::kRunning &&
        (status == NEVPNStatus::kDisconnected || status == NEVPNStatus::kInvalid)) {
        log_only_phase_ = LogOnlyPhase::kEnded;
        if (status == NEVPNStatus::kInvalid) {
            // The service that held it is gone, or the configuration: no
            // service keeps this app's start any more.
            log_only_release_owed_ = false;
        }
    } else if (log_only_phase_ == LogOnlyPhase::kEnded && isRunningStatus(status)) {
        // A tunnel of someone's has the configuration now.
        log_only_phase_ = LogOnlyPhase::kNone;
    }
}

void VPNManager::forgetLogOnlyTunnel() {
    std::lock_guard<std::mutex> lock(mu_);
    log_only_phase_ = LogOnlyPhase::kNone;
    log_only_release_owed_ = false;
}

void VPNManager::logOnlyTunnelEnded(const std::string &name) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (log_only_phase_ == LogOnlyPhase::kNone || log_only_name_ != name) {
            return;
        }
        log_only_phase_ = LogOnlyPhase::kNone;
    }
    PELK_WRITE_LOG(kLogLevelNotice, "the tunnel started for the logs has ended : %s", name.c_str());
}

bool VPNManager::releaseLogOnly(const TunnelManagerPtr &m) {
    std::lock_guard<std::mutex> sending(log_only_send_mu_);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!log_only_release_owed_ || log_only_name_ != m->localizedDescription()) {
            return false;
        }
        log_only_release_owed_ = false;
    }
    m->stopVPNTunnel();
    return true;
}

void VPNManager::stopTunnel(const TunnelManagerPtr &m) {
    std::lock_guard<std::mutex> sending(log_only_send_mu_);
    {
        // The service takes it as the release when that is owed.
        std::lock_guard<std::mutex> lock(mu_);
        if (log_only_release_owed_ && log_only_name_ == m->localizedDescription()) {
            log_only_release_owed_ = false;
        }
    }
    m->stopVPNTunnel();
}

bool VPNManager::stopLogOnlyTunnel() {
    TunnelManagerPtr started;
    {
        std::lock_guard<std::mutex> lock(mu_);
        started = log_only_;
    }
    if (started == nullptr || !releaseLogOnly(started)) {
        return false;
    }
    PELK_WRITE_LOG(kLogLevelNotice, "stopping the tunnel started for the logs : %s",
                   started->localizedDescription().c_str());
    return true;
}

void VPNManager::endLogOnlyBefore(const TunnelManagerPtr &m) {
    std::lock_guard<std::mutex> sending(log_only_send_mu_);
    std::lock_guard<std::mutex> lock(mu_);
    if (!log_only_release_owed_ || log_only_name_ != m->localizedDescription()) {
        return;
    }
    // The service lets go of this app's start with the person's and ends
    // that tunnel at once; it stays set aside until its end has been seen.
    log_only_release_owed_ = false;
    PELK_WRITE_LOG(kLogLevelNotice, "the person's start ends the tunnel started for the logs");
}

}  // namespace pelk::app
