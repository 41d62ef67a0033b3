// ConnectViewController: the app's root screen. A grouped table of three
// sections:
//
//   section 0: the connect switch row (only while a profile exists)
//   section 1: one ConnectCell per profile, the selected one checked
//   section 2: the add-profile row, with the logo and notice below
//
// The selected row is kept in the user defaults under "lastSelected" and
// its profile is made the enabled system configuration. The switch starts
// and stops the selected profile's tunnel. A 0.3 s poll mirrors the status
// of the enabled configuration in the switch row; at each entry into
// "connecting" a waiter reads the extension's results (first connect, link
// selection, login, tunnel start) and leads to the alerts of
// connect_result_alerts.h or to the login form; while connected a 1.0 s
// monitor looks for the tunnel events (reconnection failed, forced offline,
// no address). The screen follows the notifications of the profile forms
// and of the password change.
//
// Threads: all screen state lives on the main queue, including the poll's
// results (the load runs on the global queue and its outcome hops back);
// the result waiters run on the global queue and reach the screen only by
// posting to the main queue with a weak reference; the monitor's look at
// the keychain runs on the serial queue "waitForReconnectResultQueue".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/connection/connect_cell.h"
#include "app/screens/connection/connect_result_alerts.h"
#include "app/screens/connection/connection_mark.h"
#include "app/screens/connection/network_access_probe.h"
#include "app/screens/connection/tunnel_control.h"
#include "app/services/connection_configuration.h"
#include "app/services/result_wait.h"
#include "app/services/screen_foundation.h"
#include "app/services/vpn_manager.h"
#include "ios_layer/foundation/notification_center.h"
#include "ios_layer/foundation/run_loop.h"
#include "ios_layer/network_extension/ne_types.h"
#include "ios_layer/uikit/table_view.h"

namespace pelk::app {

// The user-defaults key of the selected row (decimal text).
inline constexpr std::string_view kLastSelectedKey = "lastSelected";

// At most this many profiles are kept; the add row refuses more.
inline constexpr size_t kMaxProfiles = 16;

struct StatusLook;

class ConnectViewController : public BaseViewController,
                              public ui::TableViewDataSource,
                              public ui::TableViewDelegate {
public:
    static constexpr std::chrono::milliseconds kPollInterval{300};
    static constexpr std::chrono::milliseconds kMonitorInterval{1000};
    static constexpr double kEditRepeatDelaySeconds = 1.0;
    static constexpr double kSetRepeatDelaySeconds = 0.5;
    static constexpr double kHeaderHeight = 22;
    static constexpr double kNoHeaderHeight = 0.1;
    static constexpr double kFooterHeight = 0.1;
    static constexpr double kLogoFooterHeight = 140;
    // Images of the settings button and of the logo area (resources of the
    // main bundle; the settings button carries the settings title as its
    // accessibility label).
    static constexpr const char *kSettingsImage = "set1.png";
    static constexpr const char *kLogoImage = "talvex_logo.png";

    enum Section : long { kSwitchSection = 0, kProfileSection = 1, kAddSection = 2 };

    ConnectViewController();
    ~ConnectViewController() override;

    // The tunnel the switch starts and stops; defaultTunnelControl() unless set.
    void setTunnelControl(std::shared_ptr<TunnelControl> control) { control_ = std::move(control); }
    // The probe run at start; the TCP probe unless set (it asks nothing
    // while the page setting is empty).
    void setNetworkProbe(std::shared_ptr<NetworkAccessProbe> probe) { probe_ = std::move(probe); }
    // Bounds of the result waits by record type.
    using ResultWaitBounds = std::map<std::string, std::chrono::milliseconds, std::less<>>;
    // Replaces the bound of each result wait (tests); `byType` replaces it
    // for the types it names, so that a test can let one wait run out
    // without racing the waits before it.
    void setResultWaitBound(std::chrono::milliseconds bound, ResultWaitBounds byType = {}) {
        waitBound_ = bound;
        waitBoundByType_ = std::move(byType);
    }

    // --- Process-wide state of the result handling ---

    // A connect-result waiter runs and its outcome is not settled yet.
    static bool connectionWaiterFlag();
    // The first-connect failure alert is on screen.
    static bool firstConnFailAlertFlag();
    // Reconnection waiters started in this process (at most one).
    static int reconnectWaitersStarted();
    // Result waiters of any screen whose worker has not ended yet.
    static int runningWaiters();
    // A main screen's poll has answered in this process: the app knows
    // whether a tunnel runs, and takes a person's changes.
    static bool firstPollAnswered();
    // Puts the flags, the once guard and the counters back (tests).
    static void resetProcessStateForTest();

    // --- What the screen holds ---

    std::shared_ptr<ui::TableView> tableView();
    const std::optional<std::vector<ConnectionConfiguration>> &dateSouceArray() const {
        return dateSouceArray_;
    }
    const std::optional<ConnectionConfiguration> &currentConfig() const { return currentConfig_; }
    std::optional<ui::IndexPath> lastIndexpath() const { return lastIndexpath_; }
    int64_t vpnStatus() const { return vpnStatus_; }
    bool selected() const { return selected_; }
    bool setActionSelected() const { return setActionSelected_; }
    const std::shared_ptr<TitleAndSwichButtonCell> &vpnSwichCell() const { return vpnSwichCell_; }
    const std::shared_ptr<TitleCell> &titleCell() const { return titleCell_; }
    // The connected monitor runs.
    bool connectedMonitorRunning() const;
    std::shared_ptr<ui::View> footView();

    // --- Actions ---

    void requestDate();
    void setAction();
    void repeatDelay();
    void connetAction(ui::Switch &sender);
    void observeVpnStateAction();
    void disconnectVPN();
    void deleteVPNSuccess(const ios::Notification &notification);
    void addNewConfigureSuccess();
    void modifyConfigureSuccess(const ios::Notification &notification);
    void logoutAction();
    void modifySuccess();

    // --- Table ---

    long number_of_sections(ui::TableView &table) override;
    long number_of_rows(ui::TableView &table, long section) override;
    std::shared_ptr<ui::TableViewCell> cell_for_row(ui::TableView &table,
                                                    ui::IndexPath path) override;
    double height_for_header(ui::TableView &table, long section) override;
    double height_for_footer(ui::TableView &table, long section) override;
    std::shared_ptr<ui::View> view_for_header(ui::TableView &table, long section) override;
    std::shared_ptr<ui::View> view_for_footer(ui::TableView &table, long section) override;
    void did_select_row(ui::TableView &table, ui::IndexPath path) override;
    void accessory_button_tapped(ui::TableView &table, ui::IndexPath path) override;

    // What a result waiter shares with the screen: a screen that goes
    // cancels the waits.
    struct Shared {
        std::atomic<bool> cancelled{false};
    };

protected:
    void view_did_load() override;
    void view_will_appear(bool animated) override;
    void view_did_appear(bool animated) override;

private:
    struct PolledManager {
        std::string description;
        ios::NEVPNStatus status;
        // Why its last tunnel ended; read only while it is disconnected.
        std::optional<ios::NEError> disconnectError;
    };
    // How a poll's load ended: the service's configurations, a failed read
    // (the poll changes nothing), or no service to ask.
    // (kRefused: a service runs, but not for this user.)
    enum class PollOutcome { kLoaded, kFailed, kNoService, kRefused };
    struct WaitJob;
    struct MonitorCursor;

    void createNavigationItem();
    // Looks the texts made once up again, in the current language.
    void relabel();
    void registerObservers();
    size_t profileCount() const;
    // The profile at the selected row; nothing when the row is outside the
    // list.
    std::optional<ConnectionConfiguration> selectedProfile() const;
    std::string selectedRowName() const;
    std::string stateText() const;
    bool stateIs(const char *key) const;
    void selectRow(long row);
    void reloadAndEnable(long row);
    // The selection and the service's enabled configuration at the first
    // poll: they agree again if the run before ended between the two
    // (a profile saved, then the app ended before the screen heard of it).
    void agreeWithEnabledConfiguration(const std::vector<PolledManager> &enabled);
    void scheduleRepeatDelay(double seconds);

    // The poll.
    void vpnConditionMonitor();
    // Where a poll's load stood: the newest result before it, its number,
    // and the starts the service had answered before it.
    struct PollMarks {
        AppEXResultWait before;
        uint64_t poll;
        uint64_t startsSent;
    };
    // serviceError: why the service could not be reached (kNoService,
    // kRefused).
    void pollLoaded(std::vector<PolledManager> managers, PollMarks marks, PollOutcome outcome,
                    std::optional<ios::NEError> serviceError);
    // A tunnel the log collection started is no tunnel of the person's: m
    // becomes disconnected, and such a tunnel is stopped (once per screen)
    // or forgotten when no collection runs any longer.
    void setLogOnlyAside(PolledManager &m);
    // Until the first poll has answered, whether a tunnel runs is not
    // known: a tap that changes profiles then waits for it (true), and is
    // taken again, as the state then allows, once the poll has answered.
    // The status line says why nothing happens yet. The last such tap
    // counts.
    using RowTap = void (ConnectViewController::*)(ui::TableView &, ui::IndexPath);
    bool deferredBeforeFirstStatus(ui::IndexPath path, RowTap tap);
    // The mark of a connection that has just entered "connecting" (see
    // ConnectionResultOrigin); the request's mark is used once.
    AppEXResultWait takeConnectionMark(const std::string &description);
    void vpnSwitchCellStatusChangeToStatus(ios::NEVPNStatus status);
    // The switch row, the add row's colour and the state key as look shows.
    void showLook(const StatusLook &look);
    // A stop this screen asked for shows as under way while the service
    // still reports the tunnel running.
    void showStopRequested();
    // The line above the switch row that names the service to start, shown
    // while the service cannot be reached.
    // why: what kept the service out of reach, which the line tells (the
    // service not running when nothing is known).
    void setServiceReachable(bool reachable, std::optional<ios::NEError> why = std::nullopt);
    // Tells the person that the tunnel ended because its extension ended.
    void tunnelEndedWithItsExtension(const ios::NEError &error);
    void connectingMethod(const std::string &description);
    // Runs the connect-result waiter for the connection whose results begin
    // after mark (the caller has taken the waiter flag).
    void startConnectResultWaiter(const AppEXResultWait &mark);
    void startConnectedMonitor();
    void connectedMonitior(const std::weak_ptr<ios::Timer> &timer);

    // The waiters and what their results lead to, on the main queue.
    static void connectResultWaitBlock(WaitJob job);
    static void reconnectResultWaitBlock(std::weak_ptr<ConnectViewController> screen,
                                         std::shared_ptr<Shared> shared, AppEXResultWait mark,
                                         std::chrono::milliseconds bound);
    // authRecord: the login's record, for the password-age text of row 5;
    // messageKey: the text of rows 1, 6, 9 and 15 when their result has
    // one of its own (a refused certificate's cause, a UDP tunnel that
    // carried nothing, the login failure's cause).
    void showRow(ResultRow row, std::optional<ios::Dictionary> authRecord = std::nullopt,
                 const char *messageKey = nullptr);
    // What the switch's start tells when the start did not go out: the
    // reason in an alert, the switch back off (main queue).
    std::function<void(std::string)> startRefusedHandler();
    // Starts profile's tunnel for this screen (mark: the newest result right
    // before the start); the row reads "connecting" until the polls tell
    // how the start went.
    void requestTunnelStart(const ConnectionConfiguration &profile, AppEXResultWait mark);
    void startRefused(const std::string &reason);
    void runButton(const ResultAlertRow &row);
    void openLoginForm();
    // The login form that asks for the password just changed.
    void presentLoginAfterPasswordChange();
    void reconnect();

    std::shared_ptr<TunnelControl> control();

    std::shared_ptr<TitleAndSwichButtonCell> vpnSwichCell_;
    std::shared_ptr<TitleCell> titleCell_;
    std::optional<ConnectionConfiguration> currentConfig_;
    std::shared_ptr<ios::Timer> observeVpnStateTimer_;
    std::shared_ptr<ios::Timer> connectedTimer_;
    int64_t vpnStatus_ = 0;
    // The status whose two lines were written last: a poll repeats the
    // status every 0.3 s, and its lines are written only when it changes.
    std::optional<ios::NEVPNStatus> loggedStatus_;
    bool selected_ = false;
    bool setActionSelected_ = false;
    std::shared_ptr<ui::View> footView_;
    std::shared_ptr<ui::Button> settingsButton_;
    std::shared_ptr<ui::TextView> notice_;
    std::optional<ui::IndexPath> lastIndexpath_;
    std::shared_ptr<ui::TableView> tableView_;
    std::optional<std::vector<ConnectionConfiguration>> dateSouceArray_;

    std::shared_ptr<TunnelControl> control_;
    std::shared_ptr<NetworkAccessProbe> probe_;
    std::optional<std::chrono::milliseconds> waitBound_;
    ResultWaitBounds waitBoundByType_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<std::atomic<bool>> probeStopped_;
    std::vector<ios::ObserverToken> observers_;
    // The key of the state text the last poll put in the switch row; a
    // redrawn row shows it until the next poll. Until the first poll has
    // answered, the row says that it is reading: "disconnected" would be
    // wrong while a tunnel runs.
    const char *stateKey_ = "UI_STATES_READING";
    // A poll's load is under way: the next tick skips.
    bool pollInFlight_ = false;
    ios::Clock::TimePoint pollStarted_{};
    uint64_t pollNumber_ = 0;
    // Where the results of the next connection that enters "connecting"
    // begin, and where the connected monitor starts reading events.
    ConnectionResultOrigin resultOrigin_;
    // The poll timer whose console line was written (once per timer).
    const ios::Timer *loggedPollTimer_ = nullptr;
    // A poll has answered: the row shows whether a tunnel runs.
    bool statusKnown_ = false;
    // The tap made before that, taken once it has.
    std::function<void()> tapAfterFirstStatus_;
    // The stop of a log-only tunnel no collection runs for was asked for.
    bool logOnlyStopAsked_ = false;
    // The screen asked for a stop that no poll has seen begin yet.
    bool stopRequested_ = false;
    // The screen asked for a start that no poll has shown yet: the row
    // reads "connecting" while the polls still see no tunnel, until one
    // whose load came after the service answered the start. Starts are
    // numbered; startsSent_ holds the last one the service answered
    // (written on a worker).
    bool startPending_ = false;
    uint64_t startsAsked_ = 0;
    std::shared_ptr<std::atomic<uint64_t>> startsSent_ = std::make_shared<std::atomic<uint64_t>>(0);
    // The last poll found no service; serviceLine_ says what to start.
    bool serviceUnreachable_ = false;
    std::optional<ios::NEError> serviceLineError_;
    std::shared_ptr<ui::Label> serviceLine_;
    // A password was changed while this screen was covered: the login form
    // that asks for the new password opens when the screen is up again.
    bool loginAfterPasswordChange_ = false;
    // The connected monitor's place in the results (its looks run on
    // "waitForReconnectResultQueue", one at a time).
    std::shared_ptr<MonitorCursor> monitorCursor_;
};

}  // namespace pelk::app
