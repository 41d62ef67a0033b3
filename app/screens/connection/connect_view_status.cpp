// The main screen's connection half: the switch, the 0.3 s status poll,
// what the result waiters' outcomes lead to (their waits are in
// connect_view_waiters.cpp), the connected monitor and the alerts of
// connect_result_alerts.h.
#include <time.h>

#include <utility>

#include "app/screens/connection/connect_view_controller.h"
#include "app/screens/connection/connect_view_internal.h"
#include "app/screens/connection/connection_mark.h"
#include "app/screens/connection/connection_results.h"
#include "app/screens/connection/login_view_controller.h"
#include "app/services/localized_text.h"
#include "app/services/result_wait.h"
#include "app/services/vpn_manager.h"
#include "extension/shared/console.h"
#include "extension/shared/keychain_manager.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/uikit/window.h"

namespace pelk::app {
namespace {

using ext::kLogLevelDebug;
using ext::kLogLevelErr;
using ext::kLogLevelNotice;
using ios::NEVPNStatus;

// A poll whose load has not answered after this no longer holds back the
// next one (the framework's own bound on a call).
constexpr std::chrono::seconds kPollLoadBound{30};
// The alert of a tunnel that ended because its extension ended.
constexpr const char *kTunnelExtensionEndedKey = "UI_TUNNEL_EXTENSION_ENDED";

std::atomic<bool> g_firstPollAnswered{false};

// Made at first use and kept for the process: the monitor's looks run here
// one at a time, in timer order.
ios::SerialQueue &waitForReconnectResultQueue() {
    static const std::shared_ptr<ios::SerialQueue> queue =
        ios::SerialQueue::create("waitForReconnectResultQueue");
    return *queue;
}

std::string timeNow() {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[32];
    strftime(text, sizeof text, "%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace

// How the switch row shows a status.
struct StatusLook {
    NEVPNStatus status;
    const char *changeLine;
    const char *timeLine;
    const char *stateKey;
    bool on;
    bool enabled;
};

namespace {

constexpr StatusLook kLooks[] = {
    {NEVPNStatus::kDisconnected, "vpn state changed to disconnected 1",
     "状态未连接，时间 = ", kStateDisconnected, false, true},
    {NEVPNStatus::kConnecting, "vpn state changed to connecting 2",
     "状态正在连接，时间 = ", kStateConnecting, true, false},
    {NEVPNStatus::kConnected, "vpn state changed to connected 3",
     "状态已经连接，时间 = ", kStateConnected, true, true},
    {NEVPNStatus::kDisconnecting, "vpn state changed to disconnecting 5",
     "状态正在断开，时间 = ", kStateDisconnecting, false, false},
};

const StatusLook *lookOf(int64_t status) {
    for (const StatusLook &look : kLooks) {
        if (static_cast<int64_t>(look.status) == status) {
            return &look;
        }
    }
    return nullptr;
}

}  // namespace

bool presentFromScreen(ui::ViewController &screen, std::shared_ptr<ui::ViewController> vc) {
    std::shared_ptr<ui::ViewController> top = screen.navigation_controller();
    if (!top) {
        top = screen.shared_as<ui::ViewController>();
    }
    while (std::shared_ptr<ui::ViewController> next = top->presented_view_controller()) {
        top = next;
    }
    // One alert at a time: a second one would hide the first one's answer.
    if (dynamic_cast<ui::AlertController *>(top.get()) != nullptr) {
        PELK_WRITE_LOG(kLogLevelNotice, "an alert is on screen : not presenting another");
        return false;
    }
    return top->present(std::move(vc), true);
}

void setConnectionWaiter(bool held) {
    g_connectionWaiter.store(held);
}

bool presentScreenAlert(ui::ViewController &screen, std::string message, const char *buttonKey,
                        ui::AlertActionStyle style, std::function<void()> onButton) {
    auto alert = std::make_shared<ui::AlertController>(std::nullopt, std::move(message),
                                                       ui::AlertStyle::kAlert);
    alert->add_action(ui::AlertAction{localized_text(buttonKey), style, std::move(onButton)});
    return presentFromScreen(screen, alert);
}

// --- Process-wide state ---

bool ConnectViewController::connectionWaiterFlag() {
    return g_connectionWaiter.load();
}

bool ConnectViewController::firstConnFailAlertFlag() {
    return g_firstConnFailAlert.load();
}

int ConnectViewController::reconnectWaitersStarted() {
    return g_reconnectWaitersStarted.load();
}

int ConnectViewController::runningWaiters() {
    return g_runningWaiters.load();
}

bool ConnectViewController::firstPollAnswered() {
    return g_firstPollAnswered.load();
}

void ConnectViewController::resetProcessStateForTest() {
    g_firstPollAnswered.store(false);
    g_connectionWaiter.store(false);
    g_firstConnFailAlert.store(false);
    g_reconnectWaitOnce.store(false);
    g_reconnectWaitersStarted.store(0);
}

// --- The switch ---

void ConnectViewController::connetAction(ui::Switch &sender) {
    observeVpnStateAction();
    if (!sender.is_on()) {
        resultOrigin_.dropRequest();
        disconnectVPN();
        return;
    }
    std::optional<ConnectionConfiguration> profile = selectedProfile();
    if (!profile) {
        PELK_WRITE_LOG(kLogLevelNotice, "no profile is selected : nothing to connect");
        sender.set_on(false);
        return;
    }
    ext::KeyChainManager::getInstance().deleteItem(ext::kTransBridgeForUIKey);
    profile->setAutoReconnect(true);
    (*dateSouceArray_)[static_cast<size_t>(lastIndexpath_->row)].setAutoReconnect(true);
    currentConfig_ = profile;
    const std::string name = profile->connectionName().value_or("");
    VPNManager::shareInstance()->changeConfigurationInLocal(
        name, [](ios::Dictionary &entry) { entry[kAutoReconnectKey] = ios::Value("1"); });
    // Taken right before the start goes out: every result of this
    // connection is newer, every kept result of an earlier one is not.
    requestTunnelStart(*profile, AppEXResultWait::Arm());
    PELK_WRITE_LOG(kLogLevelDebug, "first connection connectConfig.serverAddress = %s",
                   profile->serverAddress().value_or("(null)").c_str());
    PELK_WRITE_LOG(kLogLevelDebug, "first connection connectConfig.connectionName = %s",
                   name.c_str());
}

void ConnectViewController::requestTunnelStart(const ConnectionConfiguration &profile,
                                               AppEXResultWait mark) {
    resultOrigin_.requestStart(profile.connectionName().value_or(""), mark);
    stopRequested_ = false;
    // The row reads "connecting" from now on: until the service has the
    // start, its polls still report no tunnel.
    const uint64_t start = ++startsAsked_;
    startPending_ = true;
    showLook(*lookOf(static_cast<int64_t>(NEVPNStatus::kConnecting)));
    control()->connectOrRefuse(profile, startRefusedHandler(), [sent = startsSent_, start] {
        uint64_t seen = sent->load();
        while (seen < start && !sent->compare_exchange_weak(seen, start)) {
        }
    });
}

void ConnectViewController::disconnectVPN() {
    // Until the service reports the stop, the row shows it on its way: never
    // a running state beside a switch that is off.
    stopRequested_ = true;
    showStopRequested();
    startPending_ = false;
    control()->disconnect();
}

void ConnectViewController::showStopRequested() {
    // Only a switch already turned off contradicts a running state; one
    // still on shows the stop at the next poll.
    if (vpnSwichCell_ && !vpnSwichCell_->swichButton->is_on() &&
        (startPending_ || vpnStatus_ == static_cast<int64_t>(NEVPNStatus::kConnecting) ||
         vpnStatus_ == static_cast<int64_t>(NEVPNStatus::kConnected) ||
         vpnStatus_ == static_cast<int64_t>(NEVPNStatus::kReasserting))) {
        showLook(*lookOf(static_cast<int64_t>(NEVPNStatus::kDisconnecting)));
    }
}

std::function<void(std::string)> ConnectViewController::startRefusedHandler() {
    const std::weak_ptr<ConnectViewController> weak = weak_as<ConnectViewController>();
    return [weak](std::string reason) {
        ios::dispatch_async(ios::main_queue(), [weak, reason = std::move(reason)] {
            if (auto self = weak.lock()) {
                self->startRefused(reason);
            }
        });
    };
}

void ConnectViewController::startRefused(const std::string &reason) {
    PELK_WRITE_LOG(kLogLevelErr, "the start was refused : %s", reason.c_str());
    // No connection comes of it: no result of it to wait for, and the switch
    // shows what runs.
    resultOrigin_.dropRequest();
    forgetConnectionMark();
    startPending_ = false;
    showLook(*lookOf(static_cast<int64_t>(NEVPNStatus::kDisconnected)));
    if (vpnSwichCell_) {
        vpnSwichCell_->swichButton->set_on(false);
    }
    (void)presentScreenAlert(*this, localized_text(kStartRefusedKey) + "\n" + reason,
                             "UI_CHANGEPWD_PUSHBUTTON_OK", ui::AlertActionStyle::kDefault, nullptr);
}

// --- The status poll ---

void ConnectViewController::observeVpnStateAction() {
    if (observeVpnStateTimer_) {
        observeVpnStateTimer_->invalidate();
    }
    const std::weak_ptr<ConnectViewController> weak = weak_as<ConnectViewController>();
    observeVpnStateTimer_ = ios::main_run_loop().schedule_timer(
        std::chrono::duration_cast<ios::Clock::Duration>(kPollInterval), true,
        [weak](ios::Timer &) {
            if (auto self = weak.lock()) {
                self->vpnConditionMonitor();
            }
        });
}

void ConnectViewController::vpnConditionMonitor() {
    // Written once per timer: the poll repeats it every 0.3 s, and an idle
    // screen writes nothing.
    if (loggedPollTimer_ != observeVpnStateTimer_.get()) {
        loggedPollTimer_ = observeVpnStateTimer_.get();
        ext::console("vpnConditionMonitor timer : %p, thread : main",
                     static_cast<const void *>(loggedPollTimer_));
    }
    const ios::Clock::TimePoint now = ios::process_clock()->now();
    if (pollInFlight_ && now - pollStarted_ < kPollLoadBound) {
        return;
    }
    pollInFlight_ = true;
    pollStarted_ = now;
    const uint64_t poll = ++pollNumber_;
    const std::weak_ptr<ConnectViewController> weak = weak_as<ConnectViewController>();
    std::shared_ptr<TunnelManagers> managers = VPNManager::shareInstance()->tunnelManagers();
    ios::dispatch_async(ios::global_queue(), [weak, managers, poll, sent = startsSent_] {
        // Read before the statuses: a result of a connection that starts
        // after this load is newer than this mark, and a start the service
        // had answered by now shows in them.
        const AppEXResultWait before = AppEXResultWait::Arm();
        const uint64_t sentBefore = sent->load();
        managers->loadAllFromPreferences([weak, before, poll, sentBefore](
                                             std::vector<TunnelManagerPtr> list,
                                             std::optional<ios::NEError> error) {
            std::vector<PolledManager> polled;
            if (!error) {
                for (const TunnelManagerPtr &m : list) {
                    if (m->isEnabled()) {
                        const NEVPNStatus status = m->connectionStatus();
                        polled.push_back({m->localizedDescription(), status,
                                          status == NEVPNStatus::kDisconnected
                                              ? m->lastDisconnectError()
                                              : std::nullopt});
                    }
                }
            }
            const PollOutcome outcome = !error                         ? PollOutcome::kLoaded
                                        : error->service_refused()     ? PollOutcome::kRefused
                                        : error->service_unreachable() ? PollOutcome::kNoService
                                                                       : PollOutcome::kFailed;
            ios::dispatch_async(ios::main_queue(), [weak, polled = std::move(polled), before, poll,
                                                    sentBefore, outcome, error]() mutable {
                if (auto self = weak.lock()) {
                    self->pollLoaded(std::move(polled), PollMarks{before, poll, sentBefore},
                                     outcome, std::move(error));
                }
            });
        });
    });
}

void ConnectViewController::pollLoaded(std::vector<PolledManager> managers, PollMarks marks,
                                       PollOutcome outcome,
                                       std::optional<ios::NEError> serviceError) {
    if (marks.poll == pollNumber_) {
        pollInFlight_ = false;
    }
    if (outcome == PollOutcome::kFailed) {
        return;
    }
    const bool noService = outcome == PollOutcome::kNoService || outcome == PollOutcome::kRefused;
    setServiceReachable(!noService, noService ? std::move(serviceError) : std::nullopt);
    if (!statusKnown_) {
        // The status line's wait for this answer is over.
        ui::Application::shared().withdraw_announcement(localized_text(kWaitForStatusKey));
        if (outcome == PollOutcome::kLoaded) {
            agreeWithEnabledConfiguration(managers);
        }
    }
    statusKnown_ = true;
    g_firstPollAnswered.store(true);
    if (noService) {
        // Without the service no tunnel runs: the row shows it, whatever
        // status was seen last.
        managers = {PolledManager{"", NEVPNStatus::kDisconnected, std::nullopt}};
    }
    bool sawConnecting = false;
    for (PolledManager &m : managers) {
        // A tunnel for logs still running on the configuration is shown as
        // none, but it is one: the service starts the person's tunnel once
        // it has ended.
        const bool noTunnel =
            m.status == NEVPNStatus::kDisconnected || m.status == NEVPNStatus::kInvalid;
        setLogOnlyAside(m);
        const bool shownRunning =
            m.status != NEVPNStatus::kDisconnected && m.status != NEVPNStatus::kInvalid;
        if (startPending_ && (shownRunning || (noTunnel && marks.startsSent >= startsAsked_))) {
            // The service shows the start, or had it before this load and
            // runs no tunnel: it ended before any poll saw it.
            startPending_ = false;
        }
        vpnSwitchCellStatusChangeToStatus(m.status);
        const bool changed = vpnStatus_ != static_cast<int64_t>(m.status);
        switch (m.status) {
            case NEVPNStatus::kDisconnected:
                // Said once, as the tunnel this screen saw running ends.
                if (vpnStatus_ > static_cast<int64_t>(NEVPNStatus::kDisconnected) &&
                    m.disconnectError &&
                    m.disconnectError->is(ios::NEVPNConnectionError::kPluginFailed)) {
                    tunnelEndedWithItsExtension(*m.disconnectError);
                }
                // Once per entry into the status, and again whenever a
                // connected notice has been asked for since (a tunnel that
                // came and went between two polls): an idle screen writes
                // nothing.
                if (changed || VPNManager::shareInstance()->isNeedPresentNoti()) {
                    VPNManager::shareInstance()->cancelLocalNotification();
                }
                stopRequested_ = false;
                if (!resultOrigin_.startRequested()) {
                    // No start of this screen is on its way: a connection
                    // whose mark was kept has ended.
                    forgetConnectionMark();
                }
                break;
            case NEVPNStatus::kConnecting:
                sawConnecting = true;
                if (!stopRequested_) {
                    connectingMethod(m.description);
                }
                break;
            case NEVPNStatus::kConnected:
                forgetConnectionMark();
                if (changed) {
                    PELK_WRITE_LOG(kLogLevelNotice, "已经连接，时间 = %s", timeNow().c_str());
                }
                if (vpnStatus_ != static_cast<int64_t>(NEVPNStatus::kConnected) &&
                    !connectedMonitorRunning()) {
                    startConnectedMonitor();
                }
                break;
            case NEVPNStatus::kDisconnecting:
                stopRequested_ = false;
                break;
            default:
                break;
        }
        vpnStatus_ = static_cast<int64_t>(m.status);
    }
    if (!sawConnecting) {
        // A failed read stands too: a connection no request of this screen
        // started then gets a wait that fails, never one that counts every
        // kept result as new.
        resultOrigin_.polledIdle(marks.before);
    }
    if (std::function<void()> tap = std::exchange(tapAfterFirstStatus_, nullptr)) {
        tap();
    }
}

void ConnectViewController::tunnelEndedWithItsExtension(const ios::NEError &error) {
    PELK_WRITE_LOG(kLogLevelErr, "the tunnel ended with its extension : %s",
                   ios::describe(error).c_str());
    (void)presentScreenAlert(*this, localized_text(kTunnelExtensionEndedKey),
                             "UI_CHANGEPWD_PUSHBUTTON_OK", ui::AlertActionStyle::kDefault, nullptr);
}

void ConnectViewController::setServiceReachable(bool reachable, std::optional<ios::NEError> why) {
    if (serviceUnreachable_ == !reachable && (reachable || serviceLineError_ == why)) {
        return;
    }
    serviceLineError_ = std::move(why);
    serviceUnreachable_ = !reachable;
    if (reachable) {
        PELK_WRITE_LOG(kLogLevelNotice, "the VPN service can be reached again");
    } else {
        // Said again only when the cause changed: the line names it.
        PELK_WRITE_LOG(kLogLevelErr, "the VPN service cannot be reached : no tunnel runs : %s",
                       serviceLineError_ ? ios::describe(*serviceLineError_).c_str() : "no answer");
        // Whatever stop was asked for has happened with the service, and no
        // start reaches it.
        stopRequested_ = false;
        startPending_ = false;
    }
    tableView()->reload_data();
}

AppEXResultWait ConnectViewController::takeConnectionMark(const std::string &description) {
    const ConnectionResultOrigin::Taken taken = resultOrigin_.take(description);
    if (taken.earlierRun) {
        // Running before this screen's first poll answered: a connection an
        // earlier run of the app started (it may wait for the login form
        // now) begins where that run noted.
        PELK_WRITE_LOG(kLogLevelNotice, "connection started by an earlier run : results from %llu",
                       static_cast<unsigned long long>(taken.mark.armed()));
    } else if (taken.armedNow) {
        // Running before this screen's first poll answered: only what comes
        // from now on can be told apart from older results.
        PELK_WRITE_LOG(kLogLevelNotice, "connection started before the first poll : armed now");
    }
    return taken.mark;
}

void ConnectViewController::vpnSwitchCellStatusChangeToStatus(NEVPNStatus status) {
    const int64_t s = status == NEVPNStatus::kInvalid ? vpnStatus_ : static_cast<int64_t>(status);
    const StatusLook *look = lookOf(s);
    if (look == nullptr) {
        return;
    }
    if (loggedStatus_ != look->status) {
        loggedStatus_ = look->status;
        PELK_WRITE_LOG(kLogLevelNotice, "%s", look->changeLine);
        PELK_WRITE_LOG(kLogLevelNotice, "%s%s", look->timeLine, timeNow().c_str());
    }
    const bool stopShown = stopRequested_ && (look->status == NEVPNStatus::kConnecting ||
                                              look->status == NEVPNStatus::kConnected);
    const bool startShown = startPending_ && look->status == NEVPNStatus::kDisconnected;
    showLook(stopShown    ? *lookOf(static_cast<int64_t>(NEVPNStatus::kDisconnecting))
             : startShown ? *lookOf(static_cast<int64_t>(NEVPNStatus::kConnecting))
                          : *look);
}

void ConnectViewController::showLook(const StatusLook &look) {
    const std::string text = localized_text(look.stateKey);
    const std::string_view before = stateKey_;
    if ((look.status == NEVPNStatus::kConnected || look.status == NEVPNStatus::kDisconnected) &&
        (before == kStateConnecting || before == kStateDisconnecting)) {
        // The row has settled: the status line's word that it is changing
        // no longer holds.
        ui::Application::shared().withdraw_announcement(localized_text(kWaitChangingKey));
    }
    stateKey_ = look.stateKey;
    if (vpnSwichCell_) {
        const bool disconnected = look.status == NEVPNStatus::kDisconnected;
        if (!disconnected || vpnSwichCell_->stateLabel->text() != text) {
            vpnSwichCell_->stateLabel->set_text(text);
            vpnSwichCell_->swichButton->set_on(look.on);
        }
        vpnSwichCell_->swichButton->set_enabled(look.enabled);
    }
    if (titleCell_) {
        titleCell_->nameLabel->set_text_color(
            look.status == NEVPNStatus::kDisconnected ? linkBlueColor() : ui::Color::gray());
    }
}

void ConnectViewController::connectingMethod(const std::string &description) {
    if (vpnStatus_ == static_cast<int64_t>(NEVPNStatus::kConnecting)) {
        return;
    }
    PELK_WRITE_LOG(kLogLevelNotice, "connecting method begin");
    const AppEXResultWait mark = takeConnectionMark(description);
    if (!currentConfig_ && dateSouceArray_) {
        // A connection this run did not start: its own profile.
        for (const ConnectionConfiguration &p : *dateSouceArray_) {
            if (p.connectionName() == description) {
                currentConfig_ = p;
                break;
            }
        }
    }
    if (VPNManager::shareInstance()->isGettingLogDatas()) {
        // The fault report's log-only start: no results come for it, and it
        // must not be stopped.
        PELK_WRITE_LOG(kLogLevelNotice, "connection for the log collection : no result wait");
        return;
    }
    bool stopped = false;
    if (dateSouceArray_) {
        for (const ConnectionConfiguration &p : *dateSouceArray_) {
            if (p.connectionName() == description && !p.autoReconnect()) {
                disconnectVPN();
                stopped = true;
            }
        }
    }
    if (stopped) {
        // Its results would never come: no waiter, whose time-out would
        // report a failed connect the user did not ask for.
        PELK_WRITE_LOG(kLogLevelNotice, "automatic reconnection is off for %s : stopped",
                       description.c_str());
        return;
    }
    bool idle = false;
    if (!g_connectionWaiter.compare_exchange_strong(idle, true)) {
        return;
    }
    startConnectResultWaiter(mark);
}

// --- What the results lead to (main queue) ---

void ConnectViewController::showRow(ResultRow row, std::optional<ios::Dictionary> authRecord,
                                    const char *messageKey) {
    const ResultAlertRow &r = resultAlertRow(row);
    std::string message;
    switch (row) {
        case ResultRow::kNoAuthType:
            return;
        case ResultRow::kOpenLogin:
            openLoginForm();
            return;
        case ResultRow::kTunnelUp: {
            const std::string maturity = localized_text(r.messageKey);
            ext::console("timeTip=%s", maturity.c_str());
            const ios::Dictionary *content =
                authRecord ? ios::dictionary_for_key(*authRecord, "content") : nullptr;
            const std::string *days =
                content ? ios::string_for_key(*content, "PwAlarmTime") : nullptr;
            ext::console("timeStr=%s", days ? days->c_str() : "(null)");
            const std::optional<std::string> alarm =
                passwordAlarmMessage(authRecord.value_or(ios::Dictionary{}), maturity);
            ext::console("lastTimeStr=%s", alarm.value_or("").c_str());
            if (!alarm) {
                return;
            }
            message = *alarm;
            break;
        }
        case ResultRow::kWrongPassword:
        case ResultRow::kLoginFailed:
            requestDate();
            message = localized_text(messageKey != nullptr ? messageKey : r.messageKey);
            break;
        case ResultRow::kFirstConnectFailed:
        case ResultRow::kReconnectFirstFailed:
        case ResultRow::kTunnelFailed:
            message = localized_text(messageKey != nullptr ? messageKey : r.messageKey);
            break;
        default:
            message = localized_text(r.messageKey);
            break;
    }
    const std::weak_ptr<ConnectViewController> weak = weak_as<ConnectViewController>();
    const bool shown =
        presentScreenAlert(*this, std::move(message), r.buttonKey, r.buttonStyle, [weak, row] {
            if (auto self = weak.lock()) {
                self->runButton(resultAlertRow(row));
            }
        });
    if (!shown) {
        // Nobody can answer an alert that is not on screen: the flags it
        // would have cleared are cleared now, so later connections get
        // their waiter.
        PELK_WRITE_LOG(kLogLevelNotice, "result alert %d not shown", static_cast<int>(row));
        if (r.clearFirstConnFailFlag) {
            g_firstConnFailAlert.store(false);
        }
        if (r.clearWaiterFlag) {
            g_connectionWaiter.store(false);
        }
    }
}

void ConnectViewController::runButton(const ResultAlertRow &row) {
    if (row.clearFirstConnFailFlag) {
        g_firstConnFailAlert.store(false);
    }
    if (row.switchOff && vpnSwichCell_) {
        vpnSwichCell_->swichButton->set_on(false);
    }
    if (row.disconnect) {
        disconnectVPN();
    }
    if (row.openLogin) {
        openLoginForm();
    }
    if (row.reconnect) {
        reconnect();
    }
    if (row.clearWaiterFlag) {
        g_connectionWaiter.store(false);
    }
}

void ConnectViewController::openLoginForm() {
    auto login = std::make_shared<LoginViewController>();
    login->setCurrentConfig(currentConfig_ ? *currentConfig_
                                           : selectedProfile().value_or(ConnectionConfiguration()));
    login->setVpnTitleStr(selectedRowName());
    login->setTunnelControl(control());
    if (waitBound_) {
        login->setResultWaitBound(*waitBound_);
    }
    const std::weak_ptr<ConnectViewController> weak = weak_as<ConnectViewController>();
    login->setReturnBlock([weak](const std::string &stateStr) {
        g_connectionWaiter.store(false);
        PELK_WRITE_LOG(kLogLevelNotice, "vpn  login stateStr = %s", stateStr.c_str());
        if (stateStr == kLoginReturnPasswordChanged) {
            // The tunnel waits for the login with the new password.
            PELK_WRITE_LOG(kLogLevelNotice, "vpn login password changed");
            return;
        }
        if (stateStr != kLoginReturnCancelled) {
            PELK_WRITE_LOG(kLogLevelNotice, "vpn login success");
            return;
        }
        ext::console("vpn login cancel");
        if (auto self = weak.lock()) {
            if (self->vpnSwichCell_) {
                self->vpnSwichCell_->swichButton->set_on(false);
            }
            self->disconnectVPN();
        }
    });
    if (!presentFromScreen(*this,
                           BaseNavigationViewController::initWithRootViewController(login))) {
        PELK_WRITE_LOG(kLogLevelNotice, "login form not shown");
        g_connectionWaiter.store(false);
    }
}

// --- The connected monitor ---

bool ConnectViewController::connectedMonitorRunning() const {
    return connectedTimer_ && connectedTimer_->is_valid();
}

struct ConnectViewController::MonitorCursor {
    // The newest result looked at; nothing until a read succeeds.
    std::optional<uint64_t> seen;
    // The tunnel those results leave up: it is up when the monitor starts
    // (the status turned connected), down while a later connection is on
    // its way up (its failures are its waiter's).
    bool tunnelUp = true;
};

void ConnectViewController::startConnectedMonitor() {
    // The events of this connection are newer than its mark; those of an
    // earlier connection (one that ended unseen by the monitor) are not.
    const AppEXResultWait mark = resultOrigin_.monitorStart();
    auto cursor = std::make_shared<MonitorCursor>();
    if (mark.ok()) {
        cursor->seen = mark.armed();
    }
    monitorCursor_ = cursor;
    const std::weak_ptr<ConnectViewController> weak = weak_as<ConnectViewController>();
    auto fired = std::make_shared<std::weak_ptr<ios::Timer>>();
    connectedTimer_ = ios::main_run_loop().schedule_timer(
        std::chrono::duration_cast<ios::Clock::Duration>(kMonitorInterval), true,
        [weak, fired](ios::Timer &) {
            if (auto self = weak.lock()) {
                self->connectedMonitior(*fired);
            }
        });
    *fired = connectedTimer_;
}

void ConnectViewController::connectedMonitior(const std::weak_ptr<ios::Timer> &timer) {
    const std::weak_ptr<ConnectViewController> weak = weak_as<ConnectViewController>();
    ios::dispatch_async(waitForReconnectResultQueue(), [weak, timer, cursor = monitorCursor_] {
        if (!cursor) {
            return;
        }
        ext::KeyChainManager &kc = ext::KeyChainManager::getInstance();
        if (!cursor->seen) {
            // The mark could not be read when the monitor started: events
            // count from the first successful read on.
            cursor->seen = kc.latestVersion(ext::kTransBridgeForUIKey);
            return;
        }
        const auto versions = kc.versionsAfter(ext::kTransBridgeForUIKey, *cursor->seen);
        if (!versions) {
            return;
        }
        std::optional<ResultRow> row;
        const char *messageKey = nullptr;
        for (const auto &[number, value] : *versions) {
            cursor->seen = number;
            row = connectedEventRow(value, cursor->tunnelUp);
            if (row) {
                const ios::Dictionary *record = value.as_dictionary();
                if (*row == ResultRow::kTunnelFailed && record != nullptr) {
                    messageKey = tunnelStartFailureKey(*record);
                }
                break;
            }
            cursor->tunnelUp = tunnelUpAfter(value, cursor->tunnelUp);
        }
        if (!row) {
            return;
        }
        kc.deleteItem(ext::kTransBridgeForUIKey);
        ios::dispatch_async(ios::main_queue(), [weak, timer, row = *row, messageKey] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            self->disconnectVPN();
            if (std::shared_ptr<ios::Timer> t = timer.lock()) {
                t->invalidate();
            }
            self->showRow(row, std::nullopt, messageKey);
        });
    });
}

}  // namespace pelk::app
