// VPNManager: the app's one object over the system VPN framework and the
// shared profile list. It starts, stops and follows the tunnel, talks to the
// running extension (provider messages, its results, the log collection),
// and keeps the profiles: the list "vpnInfo" in
// the shared keychain, which both programs read, and each profile's system
// VPN configuration, whose description is the connection name and whose
// protocol names the gateway and carries the connection name as user name
// (how the extension finds the profile when the system starts it).
//
// Every change of "vpnInfo" is one read-modify-write under the keychain's
// update lock, so that the screens and the extension never lose each
// other's changes. Framework calls are awaited on a condition, each bounded
// by frameworkCallBound (30 s): a completion that does not come counts as a
// failure. The blocking operations run on a worker (the global queue) and
// never on the main queue nor inside a framework completion.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/connection_configuration.h"
#include "app/services/tunnel_managers.h"
#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/foundation/notification_center.h"
#include "ios_layer/foundation/value.h"

namespace pelk::ios {
class UNUserNotificationCenter;
}

namespace pelk::app {

// Codes of a profile save.
enum : int {
    kSaveSucceeded = 0,
    // The system save failed (but for code 4), or the "vpnInfo" save did
    // (the configuration just made is removed again).
    kSaveFailed = 1,
    kSaveNameTaken = 2,  // a system configuration has this name
    kSaveNoName = 3,     // no profile, or no connection name
    // The system refused with code 5 (configuration read-write failure),
    // whatever the error's domain.
    kSaveReadWriteFailed = 4,
};

// The framework's code of a configuration read-write failure.
inline constexpr int kConfigurationReadWriteFailedCode = 5;

inline constexpr std::chrono::milliseconds kFrameworkCallBound{30000};

// Reposted for each status change of the observed connection, with user
// info {"text": the change's own user info}.
inline constexpr std::string_view kVpnStateName = "vpnStateName";

// The texts of a start that did not go out, in the person's words: the
// service is not running (what to start), none of the system's
// configurations is the profile's, the service refused the start, or it did
// not answer.
inline constexpr const char *kServiceNotRunningTextKey = "UI_VPN_SERVICE_NOT_RUNNING";
// The service runs but refuses this user (it serves another): what to do is
// not to start it.
inline constexpr const char *kServiceRefusesUserTextKey = "UI_VPN_SERVICE_REFUSES_USER";
// A folder on the way to the service's socket that this user may not
// enter: whether a service runs there cannot be told. The text names the
// folder ("{folder}") and its owner ("{owner}").
inline constexpr const char *kServiceFolderForbiddenTextKey = "UI_VPN_SERVICE_FOLDER_FORBIDDEN";
// The key of the text for a request that never reached the service:
// kServiceFolderForbiddenTextKey when this user may not enter the folder on
// the way, kServiceRefusesUserTextKey when the service refuses this user,
// else kServiceNotRunningTextKey.
const char *serviceUnreachableTextKey(const ios::NEError &error);
// That text in the person's language, with the folder and its owner filled
// in.
std::string serviceUnreachableText(const ios::NEError &error);
// text with "{folder}" and "{owner}" replaced by the error's folder and its
// owner.
std::string withForbiddenFolder(std::string text, const ios::NEError &error);
inline constexpr const char *kStartRefusedNoConfigurationKey = "UI_START_REFUSED_NO_CONFIGURATION";
inline constexpr const char *kStartRefusedByServiceKey = "UI_START_REFUSED_BY_SERVICE";
inline constexpr const char *kStartRefusedUnansweredKey = "UI_START_REFUSED_NO_ANSWER";
inline constexpr const char *kStartRefusedNetworkInUseKey = "UI_START_REFUSED_NETWORK_IN_USE";
inline constexpr const char *kStartRefusedNotEnabledKey = "UI_START_REFUSED_NOT_ENABLED";
// The text of a refused start for the framework's error (nothing: the
// framework did not answer in time).
std::string startRefusalText(const std::optional<ios::NEError> &error);

// The extension's failure code of a password change; also the answer when
// the request cannot reach a running tunnel.
inline constexpr int kModifyPasswordFailed = 0x40001;
// The answer of a password change that never reached the VPN service (none
// runs), so that the form can say what to start. Negative: no result the
// extension writes reads as one.
inline constexpr int kModifyPasswordNoService = -2;
// The answer of a password change when no tunnel runs (it ended, its
// extension was killed): the change has nowhere to go until a new
// connection.
inline constexpr int kModifyPasswordNoTunnel = -3;

// Each wait of a log collection (the lookup, the log-only start, one reply)
// ends after this; the collection then ends without an archive.
inline constexpr std::chrono::milliseconds kLogCollectionBound{30000};

// The description of the test configuration, the one sendMessageToVpn()
// talks to.
inline constexpr std::string_view kTestConfigurationName = "vpnTest";

// The provider messages' actions.
inline constexpr std::string_view kActionModifyPassword = "modifyPassword";
inline constexpr std::string_view kActionLogLevel = "logLevel";
inline constexpr std::string_view kActionClickButton = "clickButton";
inline constexpr std::string_view kActionGetLogData = "getLogData";

// Why a log collection holds no logs of the extension.
enum class ExtensionLogsMissing {
    kNo,                 // they are there
    kServiceNotRunning,  // the VPN service could not be reached
    kServiceRefused,     // the VPN service refuses this user (it serves another)
    // this user may not enter the folder on the way to the service's socket
    // (LogCollection::serviceError names it)
    kServiceFolderForbidden,
    kServiceStopped,    // the VPN service went away during the collection
    kExtensionStopped,  // the tunnel asked for them ended during the collection
    kNoAnswer,          // the extension did not answer within the bound
    kNotStarted,        // no configuration could be started for the logs
    kNotSaved,          // they came but could not be written or packed here
};

// What a log collection could gather: Documents/log.zip's bytes, holding
// "PelkClientUI.zip" (the app's logs) and "PelkClientCS.zip" (the
// extension's) as far as each could be had, and why the extension's part
// is missing when it is. No archive when neither part could be had.
struct LogCollection {
    std::optional<ios::Data> archive;
    bool appLogs = false;
    bool extensionLogs = false;
    ExtensionLogsMissing extensionMissing = ExtensionLogsMissing::kNo;
    // What kept the VPN service out of reach, when that is why.
    std::optional<ios::NEError> serviceError{};
};

// What a step on "vpnInfo" that looks for one entry by name did.
enum class VpnInfoStep {
    kNotFound,    // no entry of that name: nothing saved
    kSaved,       // changed and saved
    kSaveFailed,  // changed, but the save failed: the item is as before
};

class VPNManager : public std::enable_shared_from_this<VPNManager> {
public:
    // The process's manager, made on first use.
    static std::shared_ptr<VPNManager> shareInstance();
    // Drops the manager (tests): the next shareInstance() makes a new one.
    // Work already handed to a queue keeps the old one alive until it ends.
    static void resetInstance();

    // What the manager works on: the framework's configurations unless a
    // test sets others, and the bound of each framework wait.
    void setTunnelManagers(std::shared_ptr<TunnelManagers> managers);
    void setFrameworkCallBound(std::chrono::milliseconds bound);
    // The configurations the manager works on (the main screen's status
    // poll reads the same ones).
    std::shared_ptr<TunnelManagers> tunnelManagers() { return managers(); }

    // --- The profile list "vpnInfo" ---

    // The profiles in list order; nothing when there is none (also for an
    // absent, unreadable or malformed item).
    std::optional<std::vector<ConnectionConfiguration>> getAllConnnectionConfigurations();
    // Replaces the entry of the profile's name in place, or appends one;
    // a list that is absent or malformed starts anew. True when saved.
    bool saveConfigurationToLocal(const ConnectionConfiguration &config);
    // The edit's half on "vpnInfo": name, type, address, port, mode and
    // GM-TLS switch of the entry of that name; user name, password and
    // automatic reconnect stay.
    VpnInfoStep modifyConfigurationInLocal(const ConnectionConfiguration &config);
    // The delete's half on "vpnInfo": removes the entry of that name.
    VpnInfoStep deleteConfigurationInLocal(std::string_view connectionName);

    // Any other change of one stored profile (the switch's "autoReconnect",
    // the login's "userName" and "passWord", a logout's blank password), as
    // one read-modify-write: change runs on the entry of that name under the
    // keychain's lock and must not call the keychain itself.
    VpnInfoStep changeConfigurationInLocal(std::string_view connectionName,
                                           const std::function<void(ios::Dictionary &)> &change);

    // For the app's start-up: makes sure the install has its password
    // hand-over key. When there is none, every stored "passWord" is blanked
    // first (texts under an earlier key can never be read again), then the
    // key is made. False when the key could not be had.
    bool prepareHandOverKey();
    // Sets every "passWord" of "vpnInfo" to ""; true when the list could be
    // read and, where a password was set, saved.
    bool clearStoredPasswords();

    // --- The profiles in the system VPN configurations ---

    // Saves a new profile into the system and into "vpnInfo": a code above.
    // The first returns at once; work and completion run on the global queue.
    void saveConnectionConfiguration(std::optional<ConnectionConfiguration> config,
                                     std::function<void(int)> completion);
    int saveConnectionConfiguration(const ConnectionConfiguration *config);
    // True when no system configuration carries the profile's name (also
    // when the list cannot be loaded).
    bool checkConnectionConfigurationParamRepeat(const ConnectionConfiguration &config);
    // The place for further checks of a profile; accepts every profile.
    bool checkConnectionConfigurationParam(const ConnectionConfiguration &config);
    // Makes the profile's system configuration, enabled: 0, 1 or 4.
    int saveConfigurationToSystem(const ConnectionConfiguration &config);

    // Edits the profile's address (and the stored fields above) in both
    // places. The system step failing (error or time-out) fails the edit and
    // leaves "vpnInfo"; otherwise an entry in "vpnInfo" decides by its save,
    // and without one the system step does.
    void modifyConnectionConfiguration(ConnectionConfiguration config,
                                       std::function<void(bool)> completion);
    bool modifyConnectionConfiguration(const ConnectionConfiguration &config);

    // Makes the configuration of that name the enabled one; returns at once
    // and reports only in log lines.
    void modifyConnectionEnabledInSystem(const std::string &connectionName);

    // Deletes the profile in both places; results as for the edit.
    void deleteConnectionConfigurationByConnectionName(std::string connectionName,
                                                       std::function<void(bool)> completion);
    bool deleteConnectionConfigurationByConnectionName(const std::string &connectionName);

    // --- Connect, disconnect and status ---

    // Finds the running configuration: the first in list order that is
    // connected or connecting. Returns at once; completion runs on a worker
    // with it, or nullptr when none runs or the list cannot be loaded (the
    // latter with a log line). A configuration found becomes the current one
    // and the one whose status is observed.
    void getCurrentConnectedVPNConnectionName(std::function<void(TunnelManagerPtr)> completion);
    // The same, waited for on the calling worker; *cause (when given) gets
    // the error when the configurations could not be read.
    TunnelManagerPtr findRunningConfiguration(std::optional<ios::NEError> *cause = nullptr);

    // Stops the current configuration (not waited for), then starts the
    // configuration named like the profile with the profile's dictionary as
    // start options. Returns at once; done (may be empty) runs when the
    // requests are made. Connects and disconnects run in call order. When no
    // start went out (the configurations cannot be read, none is named like
    // the profile, or the service refused the start), refused (may be empty)
    // runs first, on the same worker, with the reason in the person's words
    // and language (the details go to the log).
    void connectVPNByConnectionConfig(ConnectionConfiguration config,
                                      std::function<void()> done = nullptr,
                                      std::function<void(std::string)> refused = nullptr);
    // Asks every configuration that is neither invalid nor disconnected to
    // stop; the current configuration stays.
    void disconnectCurrentVPNConnection(std::function<void()> done = nullptr);

    // The observer of the observed connection's status changes: reposts
    // each as kVpnStateName and logs it.
    void notifyVPNStatus(const ios::Notification &notification);

    TunnelManagerPtr currentManager();

    // --- The connected notice ---

    // The notice's text for a profile.
    static std::string connectedNoticeText(std::string_view connectionName);
    // Marks the notice as waiting for the app to go to the background; on a
    // system below ios::kNotificationCenterVersion shows it at once instead
    // (badge 1), in place of every earlier notice.
    void sendLocalNotification(const std::string &connectionName);
    // Withdraws every notice, pending or shown, clears the waiting mark and
    // sets the application's icon badge to 0.
    void cancelLocalNotification();
    bool isNeedPresentNoti();
    void setIsNeedPresentNoti(bool need);
    std::string presentNotificationConnectionName();
    // The centre the notices go through (tests); the process's by default.
    void setNotificationCenter(ios::UNUserNotificationCenter *center);

    // --- Provider messages ---

    // Asks the running tunnel to change the account password. completion
    // runs on a worker with the extension's "modifyPassword" result, with
    // kModifyPasswordNoService when the VPN service cannot be reached, with
    // kModifyPasswordNoTunnel when no tunnel runs, or with
    // kModifyPasswordFailed when the request cannot be sent otherwise or no
    // result comes within the wait's bound.
    void modifyPasswordWithOldPassword(std::string oldPassword, std::string newPassword,
                                       std::function<void(int)> completion);

    // "clickButton" collects the extension's log files and the app's own
    // into Documents/log.zip: completion gets its bytes (only the app's part
    // when the extension's could not be had), or nothing when no log at all
    // could be had. A "clickButton" while one runs joins it and gets the
    // same archive. Any other action is sent once to the running tunnel and
    // completion gets its reply (nothing also when none runs).
    void sendMessage(const std::string &action,
                     std::function<void(std::optional<ios::Data>)> completion);
    // The same collection, telling which part it holds and why the
    // extension's is missing. completion runs on a worker; a call while a
    // collection runs joins it and gets its result.
    void collectLogArchive(std::function<void(LogCollection)> completion);
    bool isGettingLogDatas() const { return getting_logs_.load(); }
    // Sends {"action": "logLevel", "content": level} to m without asking for
    // a reply; false when it could not be sent.
    static bool sendLogLevel(const TunnelManagerPtr &m, long level);

    // --- The tunnel started for the logs ---
    // A collection that finds no tunnel running starts the enabled
    // configuration in log-only mode: a tunnel without a login that is not
    // the person's. The service keeps it for the apps that asked for it,
    // ends it when the last lets it go or goes (also an app that was
    // killed), and shows it to no other app. Nothing of it outlives the run.

    // The name of the configuration whose status is the log-only tunnel's
    // (from its start until a tunnel of someone's has the configuration
    // after its end, or a poll saw it ended), or nothing.
    std::optional<std::string> logOnlyTunnel();
    // A poll saw that configuration not running while no collection runs:
    // it is forgotten.
    void logOnlyTunnelEnded(const std::string &name);
    // Lets go of the log-only tunnel this run started, when that is still
    // owed (not waited for); the service ends it when no other app holds
    // it. False when nothing was sent.
    bool stopLogOnlyTunnel();

    // Sends text (its UTF-8 bytes) as a provider message to the test
    // configuration, the last one described kTestConfigurationName, which
    // the first send looks up; the reply is ignored. Returns at once; done
    // (may be empty) runs on a worker with whether the message went out.
    void sendMessageToVpn(std::string text, std::function<void(bool)> done = nullptr);
    // Looks the test configuration up (waits on the calling worker).
    void getCurrentVPNManager();

    // Bounds of the collection's waits and of the password change's result
    // wait (tests shorten them).
    void setLogCollectionBound(std::chrono::milliseconds bound);
    void setPasswordResultBound(std::chrono::milliseconds bound);

    ~VPNManager();

private:
    struct Tag {};

public:
    explicit VPNManager(Tag) {}

private:
    enum class SystemStep { kDone, kNotFound, kFailed };

    std::shared_ptr<TunnelManagers> managers();
    std::chrono::milliseconds bound();

    // The system's configurations, or nothing (logged by the caller) on an
    // error or a time-out; error says which, and cause (when given) holds the
    // framework's error.
    std::optional<std::vector<TunnelManagerPtr>> loadAll(
        std::string *error, std::optional<ios::NEError> *cause = nullptr);
    // Runs one call of a configuration and waits: nothing on success, else
    // the error (a time-out as a framework error of code 0 and text).
    std::optional<ios::NEError> awaitCall(
        const std::function<void(TunnelManager::Completion)> &call);
    int saveToSystem(const ConnectionConfiguration &config, TunnelManagerPtr *made);
    SystemStep modifyInSystem(const ConnectionConfiguration &config);
    SystemStep deleteInSystem(const std::string &connectionName);

    // Makes m the current configuration (unless nullptr) and the one whose
    // status is observed.
    void observe(const TunnelManagerPtr &m);
    // The centre the notices go through.
    ios::UNUserNotificationCenter &noticeCenter();
    // Why no start went out; nothing when one did.
    std::optional<std::string> connectNow(const ConnectionConfiguration &config);
    void disconnectNow();
    std::shared_ptr<ios::SerialQueue> connectQueue();

    // The collection, run on its serial queue.
    LogCollection collectLogs();
    // The extension's replies, or why they could not be had.
    // *serviceError gets what kept the service out of reach, when that is
    // why.
    ExtensionLogsMissing fetchExtensionLogs(std::vector<ios::Data> *replies,
                                            std::optional<ios::NEError> *serviceError);
    // A log-only start of the enabled configuration (*startedForLog), or
    // the running one when the service refused the start beside a tunnel
    // that came up since the lookup; nullptr (and *why, *serviceError as
    // above) when none could be started or it did not come up.
    TunnelManagerPtr startForLogs(ExtensionLogsMissing *why,
                                  std::optional<ios::NEError> *serviceError, bool *startedForLog);
    // Why a tunnel the collection waited on went away: the service's end
    // or the extension's.
    ExtensionLogsMissing whyTunnelEnded();
    std::chrono::milliseconds logBound();
    // Notes m as started for the logs (before its start goes out), and
    // forgets it when its start was refused.
    void noteLogOnlyStart(const TunnelManagerPtr &m);
    void forgetLogOnlyTunnel();
    // A status change of the configuration m started for the logs.
    void logOnlyStatusChanged(const TunnelManagerPtr &m, ios::NEVPNStatus status);
    // Sends the stop that lets go of this run's start for the logs of m,
    // when it is owed; false (nothing sent) otherwise.
    bool releaseLogOnly(const TunnelManagerPtr &m);
    // Every other stop this manager sends: one of the configuration whose
    // release is owed is that release for the service, and so for the books.
    void stopTunnel(const TunnelManagerPtr &m);
    // The person's start of m, about to go out: when m is the configuration
    // this run started for the logs, the service lets go of that start with
    // it (and ends that tunnel at once), so no release is owed any more.
    // Called, and the start sent, under log_only_start_mu_.
    void endLogOnlyBefore(const TunnelManagerPtr &m);

    std::mutex mu_;
    std::shared_ptr<TunnelManagers> managers_;
    std::chrono::milliseconds bound_ = kFrameworkCallBound;
    std::chrono::milliseconds log_bound_ = kLogCollectionBound;
    std::optional<std::chrono::milliseconds> password_bound_;

    TunnelManagerPtr current_;
    ios::ObserverToken status_observer_ = 0;
    std::shared_ptr<ios::SerialQueue> connect_queue_;

    bool need_present_ = false;
    std::string present_name_;
    ios::UNUserNotificationCenter *center_ = nullptr;

    // The test configuration, once looked up.
    bool test_looked_up_ = false;
    TunnelManagerPtr test_manager_;

    std::atomic<bool> getting_logs_{false};
    // The requests the collection under way answers (under mu_).
    std::vector<std::function<void(LogCollection)>> log_waiters_;
    std::shared_ptr<ios::SerialQueue> log_queue_;
    // The tunnel this run started for the logs (under mu_): where its
    // status stands, its configuration, whether its release is owed, and
    // the observer of its status.
    enum class LogOnlyPhase {
        kNone,
        kRunning,  // started, its end not seen yet
        kEnded,    // ended; no tunnel of someone's has the configuration yet
    };
    LogOnlyPhase log_only_phase_ = LogOnlyPhase::kNone;
    std::string log_only_name_;
    TunnelManagerPtr log_only_;
    bool log_only_release_owed_ = false;
    ios::ObserverToken log_only_observer_ = 0;
    // Held while a release or another stop is decided and sent, across a
    // log-only start, and while the person's start decides that no release
    // is owed: the service gets them in the order the books record them.
    // Taken before mu_, never under it.
    std::mutex log_only_send_mu_;
    // Held across a log-only start and across the person's start (the
    // workers' requests, never the main queue's): their order at the
    // service is the books' too. Taken before log_only_send_mu_.
    std::mutex log_only_start_mu_;
};

}  // namespace pelk::app
