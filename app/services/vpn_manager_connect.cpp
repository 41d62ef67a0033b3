// The manager's steps on the tunnel: finding the running configuration,
// connecting a profile, disconnecting, following the observed connection's
// status, and the connected notice.
#include <time.h>

#include <utility>

#include "app/services/framework_wait.h"
#include "app/services/localized_text.h"
#include "app/services/vpn_manager.h"
#include "extension/shared/console.h"
#include "extension/shared/write_log.h"
#include "ios_layer/uikit/screen.h"
#include "ios_layer/uikit/window.h"
#include "ios_layer/user_notifications/local_notifications.h"
#include "ios_layer/user_notifications/user_notifications.h"

namespace pelk::app {
namespace {

using ext::kLogLevelErr;
using ext::kLogLevelNotice;
using ios::NEVPNStatus;

// Reasserting does not count as running here, so findRunningConfiguration passes over a tunnel in
// that state, while disconnectNow still stops it.
bool isRunning(NEVPNStatus status) {
    return status == NEVPNStatus::kConnected || status == NEVPNStatus::kConnecting;
}

// "MM-dd HH:mm:ss" of the local time now.
std::string localTimeNow() {
    const time_t now = time(nullptr);
    struct tm tm_now {};
    localtime_r(&now, &tm_now);
    char text[32];
    // strftime returns 0 and leaves the buffer's contents unspecified when the text does not fit,
    // so the buffer is not read then. The format makes 14 characters and a terminator, well within
    // 32.
    if (strftime(text, sizeof text, "%m-%d %H:%M:%S", &tm_now) == 0) {
        return "";
    }
    return text;
}

}  // namespace

// The last text is the fallback for any error that is neither of the first two, so ask
// service_unreachable() first, as startRefusalText does; otherwise an unrelated error would read
// as a service that is not running.
const char *serviceUnreachableTextKey(const ios::NEError &error) {
    return error.folder_forbidden()  ? kServiceFolderForbiddenTextKey
           : error.service_refused() ? kServiceRefusesUserTextKey
                                     : kServiceNotRunningTextKey;
}

// Works on its own copy of the text and replaces the first occurrence of each mark. With folder
// "/a" and owner "bob", "{folder} is held by {owner}" becomes "/a is held by bob"; a text without
// the marks comes back unchanged.
std::string withForbiddenFolder(std::string text, const ios::NEError &error) {
    auto fill = [&text](std::string_view mark, const std::string &value) {
        const size_t at = text.find(mark);
        if (at != std::string::npos) {
            text.replace(at, mark.size(), value);
        }
    };
    fill("{folder}", error.forbidden_folder);
    fill("{owner}", error.forbidden_folder_owner);
    return text;
}

std::string serviceUnreachableText(const ios::NEError &error) {
    return withForbiddenFolder(localized_text(serviceUnreachableTextKey(error)), error);
}

// No error at all means the request ended without a cause to report, which has a text of its own.
// Anything not matched by the checks below falls to the general refusal at the end.
std::string startRefusalText(const std::optional<ios::NEError> &error) {
    if (!error) {
        return localized_text(kStartRefusedUnansweredKey);
    }
    if (error->service_unreachable()) {
        return serviceUnreachableText(*error);
    }
    if (error->is(ios::VpnServiceError::kHostNetworkInUse)) {
        return localized_text(kStartRefusedNetworkInUseKey);
    }
    // Refusals that a second try meets again say what mends them instead
    // of asking for one.
    if (error->is(ios::NEVPNError::kConfigurationDisabled)) {
        return localized_text(kStartRefusedNotEnabledKey);
    }
    if (error->is(ios::NEVPNError::kConfigurationStale) ||
        error->is(ios::NEVPNError::kConfigurationInvalid)) {
        return localized_text(kStartRefusedNoConfigurationKey);
    }
    return localized_text(kStartRefusedByServiceKey);
}

VPNManager::~VPNManager() {
    for (const ios::ObserverToken token : {status_observer_, log_only_observer_}) {
        // A token of 0 stands for no observer. The observers hold the manager only weakly, so they
        // do not keep it from being destroyed.
        if (token != 0) {
            ios::NotificationCenter::default_center().remove_observer(token);
        }
    }
}

// Made on first use, under the lock, so that concurrent first callers get the same queue. Connects
// and disconnects share it and therefore run one at a time, in the order they were asked for.
std::shared_ptr<ios::SerialQueue> VPNManager::connectQueue() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!connect_queue_) {
        connect_queue_ = ios::SerialQueue::create("vpnManager.connect");
    }
    return connect_queue_;
}

TunnelManagerPtr VPNManager::currentManager() {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
}

// Makes m both the observed and the current configuration. The manager must be owned by a
// shared_ptr: otherwise the weak pointer is empty and the observer does nothing.
void VPNManager::observe(const TunnelManagerPtr &m) {
    ios::NotificationCenter &center = ios::NotificationCenter::default_center();
    // One connection is observed at a time: the last one looked at.
    // The observer holds the connection it follows, so that its changes are
    // reposted after it has stopped being the current one (a disconnect).
    const std::weak_ptr<VPNManager> weak = weak_from_this();
    // The new observer is in place before the old one is removed, so no change of a configuration
    // observed twice in a row falls between them.
    const ios::ObserverToken token = center.add_observer(
        ios::NEVPNStatusDidChangeNotification, [weak, m](const ios::Notification &n) {
            const std::shared_ptr<VPNManager> self = weak.lock();
            // The observer is registered by notification name alone, so changes of other
            // connections are filtered out by their sender.
            if (self && m->isSenderOf(n)) {
                self->notifyVPNStatus(n);
            }
        });
    ios::ObserverToken old = 0;
    {
        // Only the swap is done under mu_; the calls into the center are made without it.
        std::lock_guard<std::mutex> lock(mu_);
        old = std::exchange(status_observer_, token);
        current_ = m;
    }
    if (old != 0) {
        center.remove_observer(old);
    }
}

// Returns null both when the load failed and when nothing runs; cause is what lets a caller tell
// the two apart. A find is not a pure lookup: it moves the observer and the current configuration
// to the one found.
TunnelManagerPtr VPNManager::findRunningConfiguration(std::optional<ios::NEError> *cause) {
    std::string error;
    const std::optional<std::vector<TunnelManagerPtr>> list = loadAll(&error, cause);
    if (!list) {
        PELK_WRITE_LOG(kLogLevelErr, "loadAllFromPreferencesWithCompletionHandler error : %s",
                       error.c_str());
        return nullptr;
    }
    for (const TunnelManagerPtr &m : *list) {
        // The first running one in list order wins, connecting or connected.
        if (isRunning(m->connectionStatus())) {
            observe(m);
            return m;
        }
    }
    return nullptr;
}

// The load waits for its answer, so it runs on a global queue and not on the caller's thread. The
// completion runs there too, and gets null when nothing is running.
void VPNManager::getCurrentConnectedVPNConnectionName(
    std::function<void(TunnelManagerPtr)> completion) {
    ios::dispatch_async(ios::global_queue(),
                        [self = shared_from_this(), completion = std::move(completion)] {
                            TunnelManagerPtr found = self->findRunningConfiguration();
                            if (completion) {
                                completion(std::move(found));
                            }
                        });
}

// Both callbacks run on the connect queue, refused before done, and done runs whether or not the
// start was refused. A slow callback holds up the connects and disconnects queued behind it.
void VPNManager::connectVPNByConnectionConfig(ConnectionConfiguration config,
                                              std::function<void()> done,
                                              std::function<void(std::string)> refused) {
    ios::dispatch_async(*connectQueue(), [self = shared_from_this(), config = std::move(config),
                                          done = std::move(done), refused = std::move(refused)] {
        const std::optional<std::string> refusal = self->connectNow(config);
        if (refusal && refused) {
            refused(*refusal);
        }
        if (done) {
            done();
        }
    });
}

// Runs on the connect queue. Returns nothing when the start was accepted, which is not yet a
// connected tunnel; otherwise the text to show.
std::optional<std::string> VPNManager::connectNow(const ConnectionConfiguration &config) {
    TunnelManagerPtr previous;
    {
        // The current configuration is taken out under the lock and stopped after it is released:
        // stopTunnel locks mu_ itself and would deadlock. The stop goes out before the load, so
        // the earlier tunnel ends even if the new one cannot be started.
        std::lock_guard<std::mutex> lock(mu_);
        previous = std::move(current_);
        current_.reset();
    }
    if (previous) {
        stopTunnel(previous);
    }
    std::string error;
    std::optional<ios::NEError> cause;
    const std::optional<std::vector<TunnelManagerPtr>> list = loadAll(&error, &cause);
    if (!list) {
        PELK_WRITE_LOG(kLogLevelErr, "loadAllFromPreferencesWithCompletionHandler error : %s",
                       error.c_str());
        return startRefusalText(cause);
    }
    const std::string name = config.connectionName().value_or("");
    std::optional<std::string> refusal;
    bool named = false;
    // The loop does not end at the first match: every configuration of that name is started and
    // the last one decides the result. If the first is refused and the second starts, the refusal
    // is cleared and the caller gets none.
    for (const TunnelManagerPtr &m : *list) {
        if (m->localizedDescription() != name) {
            continue;
        }
        named = true;
        PELK_WRITE_LOG(kLogLevelNotice, "getCurrentVPNManager success");
        ios::Dictionary options = ConnectionConfiguration::transConfigToDictionary(config);
        // The extension reads all nine keys as texts: a field never set
        // travels as "".
        for (const char *key : {kConnectionNameKey, kConnectionTypeKey, kUserNameKey, kPassWordKey,
                                kServerAddressKey, kServerPortKey}) {
            // try_emplace adds only the missing keys and leaves the values already set alone.
            options.try_emplace(key, ios::Value(""));
        }
        ios::NEError start_error;
        bool started = false;
        {
            // Held from the release bookkeeping to the start, so that startForLogs, which takes
            // the same mutex, cannot put a log-only start in between. The lock order is
            // log_only_start_mu_, log_only_send_mu_, mu_.
            std::lock_guard<std::mutex> starting(log_only_start_mu_);
            endLogOnlyBefore(m);
            // Observed before the start goes out, so that the first changes it causes are
            // reposted.
            observe(m);
            started = m->startVPNTunnel(options, &start_error);
        }
        PELK_WRITE_LOG(kLogLevelNotice, "startVPNTunnelWithOptions result : %d", started ? 1 : 0);
        if (!started) {
            PELK_WRITE_LOG(kLogLevelErr, "startVPNTunnelWithOptions error : %s",
                           ios::describe(start_error).c_str());
            refusal = startRefusalText(start_error);
        } else {
            refusal.reset();
        }
    }
    if (!named) {
        PELK_WRITE_LOG(kLogLevelErr, "no VPN configuration is named %s", name.c_str());
        refusal = localized_text(kStartRefusedNoConfigurationKey);
    }
    return refusal;
}

// Queued behind any connect already asked for, so it also stops the tunnel that connect started.
// done runs even when the load failed and nothing was stopped.
void VPNManager::disconnectCurrentVPNConnection(std::function<void()> done) {
    ios::dispatch_async(*connectQueue(), [self = shared_from_this(), done = std::move(done)] {
        self->disconnectNow();
        if (done) {
            done();
        }
    });
}

void VPNManager::disconnectNow() {
    std::string error;
    const std::optional<std::vector<TunnelManagerPtr>> list = loadAll(&error);
    if (!list) {
        PELK_WRITE_LOG(kLogLevelErr, "loadAllFromPreferencesWithCompletionHandler error : %s",
                       error.c_str());
        return;
    }
    // Read before the loop, because each observe call below overwrites current_.
    const TunnelManagerPtr keep = currentManager();
    for (const TunnelManagerPtr &m : *list) {
        const NEVPNStatus status = m->connectionStatus();
        if (status == NEVPNStatus::kInvalid || status == NEVPNStatus::kDisconnected) {
            continue;
        }
        // The observer moves to this configuration before its stop, so that the disconnect is
        // reported to the listeners.
        observe(m);
        stopTunnel(m);
    }
    // Observing moves with each stop; the current configuration does not.
    std::lock_guard<std::mutex> lock(mu_);
    // If A was current and B was stopped last, observe left B here; this puts A back, while the
    // observer stays on B.
    current_ = keep;
}

void VPNManager::notifyVPNStatus(const ios::Notification &notification) {
    const int64_t *number = ios::number_for_key(notification.user_info, ios::kNEVPNStatusKey);
    // Checked before the cast and the repost: a missing number, -1 or 6 is logged and reaches no
    // listener.
    if (number == nullptr || *number < 0 || *number > 5) {
        PELK_WRITE_LOG(kLogLevelErr, "status change without a known status : skipped");
        return;
    }
    // The whole user info is nested under "text", so a listener reads the status key from that
    // inner dictionary.
    ios::NotificationCenter::default_center().post(
        kVpnStateName, ios::Dictionary{{"text", ios::Value(notification.user_info)}});
    const auto status = static_cast<NEVPNStatus>(*number);
    switch (status) {
        case NEVPNStatus::kConnected:
            PELK_WRITE_LOG(kLogLevelNotice, "vpn state changed to connected");
            PELK_WRITE_LOG(kLogLevelNotice, "notice已经连接，时间 = %s", localTimeNow().c_str());
            break;
        case NEVPNStatus::kConnecting:
        case NEVPNStatus::kReasserting:
            PELK_WRITE_LOG(kLogLevelNotice, "vpn state changed to connecting");
            break;
        case NEVPNStatus::kDisconnected:
            PELK_WRITE_LOG(kLogLevelNotice, "vpn state changed to disconnected");
            break;
        default:
            break;
    }
    PELK_WRITE_LOG(kLogLevelNotice, "the new VPN status is %ld", static_cast<long>(*number));
}

std::string VPNManager::connectedNoticeText(std::string_view connectionName) {
    return std::string(connectionName) + " 已连接，您可能无法访问除公司外的网络资源";
}

void VPNManager::sendLocalNotification(const std::string &connectionName) {
    PELK_WRITE_LOG(kLogLevelNotice, "begin");
    if (ui::Device::current().system_version_value() < ios::kNotificationCenterVersion) {
        // The older interface shows the notice now, in place of every
        // earlier one.
        cancelLocalNotification();
        ios::schedule_local_notification(
            noticeCenter(),
            ios::UILocalNotification{connectedNoticeText(connectionName), 1, std::nullopt});
        return;
    }
    // The notice is shown when the app goes to the background.
    std::lock_guard<std::mutex> lock(mu_);
    // Flag and name change under one lock, so the flag is not seen set with the name of an earlier
    // connection.
    need_present_ = true;
    present_name_ = connectionName;
}

// The reference is used after the lock is released, so a center that was set must outlive its use
// by the manager.
ios::UNUserNotificationCenter &VPNManager::noticeCenter() {
    std::lock_guard<std::mutex> lock(mu_);
    return center_ != nullptr ? *center_ : ios::UNUserNotificationCenter::current();
}

void VPNManager::cancelLocalNotification() {
    PELK_WRITE_LOG(kLogLevelNotice, "'begin");
    {
        // The lock ends with this block because noticeCenter takes mu_ again. Only the flag is
        // cleared; the name stays as it was.
        std::lock_guard<std::mutex> lock(mu_);
        need_present_ = false;
    }
    ios::UNUserNotificationCenter &center = noticeCenter();
    ios::cancel_all_local_notifications(center);
    center.remove_all_delivered_notifications();
    ui::Application::shared().set_icon_badge_number(0);
}

bool VPNManager::isNeedPresentNoti() {
    std::lock_guard<std::mutex> lock(mu_);
    return need_present_;
}

// Leaves the name alone: setting the flag to true here pairs it with the name last given to
// sendLocalNotification.
void VPNManager::setIsNeedPresentNoti(bool need) {
    std::lock_guard<std::mutex> lock(mu_);
    need_present_ = need;
}

std::string VPNManager::presentNotificationConnectionName() {
    std::lock_guard<std::mutex> lock(mu_);
    return present_name_;
}

// The manager does not own the center. Passing null goes back to the system's current one.
void VPNManager::setNotificationCenter(ios::UNUserNotificationCenter *center) {
    std::lock_guard<std::mutex> lock(mu_);
    center_ = center;
}

}  // namespace pelk::app
