// VPNManager: the app's one object over the system VPN framework and the
// shared profile list. This part keeps the profiles: the list "vpnInfo" in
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

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/connection_configuration.h"
#include "app/services/tunnel_managers.h"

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

private:
    struct Tag {};

public:
    explicit VPNManager(Tag) {}

private:
    enum class SystemStep { kDone, kNotFound, kFailed };

    std::shared_ptr<TunnelManagers> managers();
    std::chrono::milliseconds bound();

    // The system's configurations, or nothing (logged by the caller) on an
    // error or a time-out; error says which.
    std::optional<std::vector<TunnelManagerPtr>> loadAll(std::string *error);
    // Runs one call of a configuration and waits: nothing on success, else
    // the error (a time-out as a framework error of code 0 and text).
    std::optional<ios::NEError> awaitCall(
        const std::function<void(TunnelManager::Completion)> &call);
    int saveToSystem(const ConnectionConfiguration &config, TunnelManagerPtr *made);
    SystemStep modifyInSystem(const ConnectionConfiguration &config);
    SystemStep deleteInSystem(const std::string &connectionName);

    std::mutex mu_;
    std::shared_ptr<TunnelManagers> managers_;
    std::chrono::milliseconds bound_ = kFrameworkCallBound;
};

}  // namespace pelk::app
