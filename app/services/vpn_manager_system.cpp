// The manager's steps on the system VPN configurations: the duplicate
// check, the save with its codes, the edit, the enabling and the delete.
#include <utility>

#include "app/services/framework_wait.h"
#include "app/services/vpn_manager.h"
#include "extension/shared/console.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/dispatch.h"

namespace pelk::app {
namespace {

using ext::console;
using ext::kLogLevelDebug;
using ext::kLogLevelErr;
using ext::kLogLevelNotice;
using ios::NEError;

using LoadAllResult = std::pair<std::vector<TunnelManagerPtr>, std::optional<NEError>>;

// How a framework call that never answered is reported.
NEError timedOut(std::chrono::milliseconds bound) {
    // Code 0 with its own domain marks a timeout made here, not an error of the framework. The
    // text carries the bound: 5000 ms reads "no answer within 5000 ms".
    return NEError{"PelkFrameworkWait", 0,
                   "no answer within " + std::to_string(bound.count()) + " ms"};
}

std::string describeError(const NEError &error) {
    return ios::describe(error);
}

// Exact comparison, first match in list order, nullptr when there is none. An empty name would
// match a configuration whose description is empty, which is why the blocking save, edit and
// delete refuse one before they come here.
TunnelManagerPtr firstNamed(const std::vector<TunnelManagerPtr> &list, std::string_view name) {
    for (const TunnelManagerPtr &m : list) {
        if (m->localizedDescription() == name) {
            return m;
        }
    }
    return nullptr;
}

// The protocol of a profile's configuration: the gateway, and the
// connection name as user name, by which a start by the system finds the
// profile in "vpnInfo".
std::shared_ptr<ios::NETunnelProviderProtocol> protocolOf(const ConnectionConfiguration &config) {
    // Built new for each save or edit with just these two fields set; nothing is copied from a
    // protocol the configuration already holds.
    auto p = std::make_shared<ios::NETunnelProviderProtocol>();
    p->server_address = config.serverAddress().value_or("");
    p->username = config.connectionName().value_or("");
    return p;
}

// A null pointer, an absent name and an empty name all count as nameless. The tests must stay in
// this order, as each guards the dereference in the next.
bool hasName(const ConnectionConfiguration *config) {
    return config != nullptr && config->connectionName() && !config->connectionName()->empty();
}

}  // namespace

// Turns the asynchronous load into a blocking one. nullopt means the load failed and *error says
// why; an empty vector is a success with no configurations. error must point to a string, while
// cause may be null.
std::optional<std::vector<TunnelManagerPtr>> VPNManager::loadAll(std::string *error,
                                                                 std::optional<NEError> *cause) {
    FrameworkWait<LoadAllResult> wait;
    auto handler = wait.handler();
    // Read once, so that the time waited and the time named in the timeout message are the same.
    const std::chrono::milliseconds limit = bound();
    managers()->loadAllFromPreferences(
        [handler](std::vector<TunnelManagerPtr> list, std::optional<NEError> e) {
            // The wait holds a single value, so the handler's two arguments travel as a pair.
            handler(LoadAllResult(std::move(list), std::move(e)));
        });
    std::optional<LoadAllResult> result = wait.wait(limit);
    // No value at all means no answer came in time. *cause stays untouched here, so a caller can
    // tell a timeout from an error the framework reported.
    if (!result) {
        *error = describeError(timedOut(limit));
        return std::nullopt;
    }
    if (result->second) {
        *error = describeError(*result->second);
        if (cause != nullptr) {
            *cause = result->second;
        }
        return std::nullopt;
    }
    // Moved explicitly because a member of a local object is not moved by itself on return;
    // without it the whole list would be copied.
    return std::move(result->first);
}

// Runs one framework call that reports through a completion and blocks until it answers or the
// bound passes. nullopt is success, so callers read a filled result as failure.
std::optional<NEError> VPNManager::awaitCall(
    const std::function<void(TunnelManager::Completion)> &call) {
    FrameworkWait<std::optional<NEError>> wait;
    const std::chrono::milliseconds limit = bound();
    call(wait.handler());
    // Two layers of optional: the outer is empty when nothing answered, the inner is empty when
    // the call answered without an error.
    std::optional<std::optional<NEError>> result = wait.wait(limit);
    if (!result) {
        // A timeout is returned as an ordinary error, so callers need one test for both kinds of
        // failure. Nothing here cancels the call itself.
        return timedOut(limit);
    }
    return *result;
}

// Moves the blocking overload off the caller's thread. The completion runs on the global queue, so
// a caller that touches the screen has to switch to the main thread itself.
void VPNManager::saveConnectionConfiguration(std::optional<ConnectionConfiguration> config,
                                             std::function<void(int)> completion) {
    // The captured shared_ptr keeps the manager alive until the job is done; it requires that the
    // manager is owned by a shared_ptr.
    ios::dispatch_async(ios::global_queue(), [self = shared_from_this(), config = std::move(config),
                                              completion = std::move(completion)] {
        // An absent configuration becomes a null pointer, which the blocking overload answers with
        // kSaveNoName. The pointer leads into the job's own copy and is valid for the whole call.
        const int code = self->saveConnectionConfiguration(config ? &*config : nullptr);
        // Calling an empty std::function would throw, so a caller may pass none.
        if (completion) {
            completion(code);
        }
    });
}

// Blocks through several framework calls in turn. The checks come before anything is written, then
// the system configuration is saved, then the local entry; success needs both.
int VPNManager::saveConnectionConfiguration(const ConnectionConfiguration *config) {
    PELK_WRITE_LOG(kLogLevelDebug, "begin");
    if (!hasName(config)) {
        PELK_WRITE_LOG(kLogLevelErr,
                       "saveConnectionConfiguration config is nil, or connectionName is nil");
        return kSaveNoName;
    }
    PELK_WRITE_LOG(kLogLevelDebug, "profile : %s", config->logDescription().c_str());
    if (!checkConnectionConfigurationParamRepeat(*config)) {
        return kSaveNameTaken;
    }
    if (!checkConnectionConfigurationParam(*config)) {
        return kSaveNoName;
    }
    // Filled by saveToSystem on success, and kept so that the same configuration can be removed
    // again if the local save fails.
    TunnelManagerPtr made;
    const int system = saveToSystem(*config, &made);
    if (system != kSaveSucceeded) {
        return system;
    }
    if (saveConfigurationToLocal(*config)) {
        return kSaveSucceeded;
    }
    // Without its "vpnInfo" entry the configuration would block its name
    // for good while no screen lists it: take it out again.
    const std::optional<NEError> removed =
        awaitCall([&](TunnelManager::Completion done) { made->removeFromPreferences(done); });
    // A failed removal is just logged: the caller gets kSaveFailed either way, since the profile
    // was not saved.
    if (removed) {
        PELK_WRITE_LOG(kLogLevelErr, "saveConnectionConfiguration remove after failure error : %s",
                       describeError(*removed).c_str());
    }
    return kSaveFailed;
}

// The result reads the other way round from the name: false means the name is taken, true lets the
// save go on. A list that could not be loaded also gives true, after a log entry.
bool VPNManager::checkConnectionConfigurationParamRepeat(const ConnectionConfiguration &config) {
    PELK_WRITE_LOG(kLogLevelDebug, "begin");
    std::string error;
    const std::optional<std::vector<TunnelManagerPtr>> list = loadAll(&error);
    if (!list) {
        PELK_WRITE_LOG(kLogLevelErr,
                       "checkConnectionConfigurationParamRepeat "
                       "loadAllFromPreferencesWithCompletionHandler error : %s",
                       error.c_str());
        return true;
    }
    if (firstNamed(*list, config.connectionName().value_or("")) != nullptr) {
        PELK_WRITE_LOG(kLogLevelErr,
                       "checkConnectionConfigurationParamRepeat connectionName is repeat");
        return false;
    }
    return true;
}

bool VPNManager::checkConnectionConfigurationParam(const ConnectionConfiguration &) {
    PELK_WRITE_LOG(kLogLevelDebug, "begin");
    return true;
}

// For callers that need the code but not the saved configuration.
int VPNManager::saveConfigurationToSystem(const ConnectionConfiguration &config) {
    TunnelManagerPtr made;
    return saveToSystem(config, &made);
}

// Creates, loads, fills and saves a new configuration, in that order. It does not look for an
// existing one of the same name; saveConnectionConfiguration does that beforehand.
int VPNManager::saveToSystem(const ConnectionConfiguration &config, TunnelManagerPtr *made) {
    PELK_WRITE_LOG(kLogLevelDebug, "begin");
    TunnelManagerPtr m = managers()->create();
    // NetworkExtension expects a load before a save. It comes before the setters because a load
    // brings in the stored values, which could replace those set here.
    const std::optional<NEError> loaded =
        awaitCall([&](TunnelManager::Completion done) { m->loadFromPreferences(done); });
    PELK_WRITE_LOG(kLogLevelNotice, "loadFromPreferencesWithCompletionHandler end");
    if (loaded) {
        PELK_WRITE_LOG(kLogLevelErr,
                       "setVPNManagerToSystem loadFromPreferencesWithCompletionHandler error : %s",
                       describeError(*loaded).c_str());
        return kSaveFailed;
    }
    // The name is stored twice: as the description, by which firstNamed finds the configuration
    // later, and as the protocol's user name.
    m->setLocalizedDescription(config.connectionName().value_or(""));
    m->setProtocolConfiguration(protocolOf(config));
    m->setEnabled(true);
    const std::optional<NEError> saved =
        awaitCall([&](TunnelManager::Completion done) { m->saveToPreferences(done); });
    PELK_WRITE_LOG(kLogLevelNotice, "saveToPreferencesWithCompletionHandler end");
    if (saved) {
        PELK_WRITE_LOG(kLogLevelErr,
                       "setVPNManagerToSystem saveToPreferencesWithCompletionHandler error : %s",
                       describeError(*saved).c_str());
        // One framework code gets a result of its own, so that the caller can tell it from other
        // failures.
        return saved->code == kConfigurationReadWriteFailedCode ? kSaveReadWriteFailed
                                                                : kSaveFailed;
    }
    // *made is set on this path alone; after an error the caller's pointer keeps its old value.
    PELK_WRITE_LOG(kLogLevelNotice, "setVPNManagerToSystem success");
    *made = std::move(m);
    return kSaveSucceeded;
}

void VPNManager::modifyConnectionConfiguration(ConnectionConfiguration config,
                                               std::function<void(bool)> completion) {
    ios::dispatch_async(ios::global_queue(), [self = shared_from_this(), config = std::move(config),
                                              completion = std::move(completion)] {
        const bool ok = self->modifyConnectionConfiguration(config);
        if (completion) {
            completion(ok);
        }
    });
}

// Changes the first system configuration with the profile's name and blocks until it is saved. A
// missing one is kNotFound rather than kFailed, so the caller still goes on to the local entry.
VPNManager::SystemStep VPNManager::modifyInSystem(const ConnectionConfiguration &config) {
    std::string error;
    const std::optional<std::vector<TunnelManagerPtr>> list = loadAll(&error);
    if (!list) {
        console("modifyConnectionConfiguration loadFromPreferencesWithCompletionHandler error : %s",
                error.c_str());
        return SystemStep::kFailed;
    }
    const TunnelManagerPtr m = firstNamed(*list, config.connectionName().value_or(""));
    if (m == nullptr) {
        console("modifyConnectionConfiguration connectionName not found");
        return SystemStep::kNotFound;
    }
    // The name was the search key, so this writes back the same one: an edit cannot rename a
    // profile.
    m->setLocalizedDescription(config.connectionName().value_or(""));
    m->setProtocolConfiguration(protocolOf(config));
    // An edit also switches the configuration on, whatever its state was before.
    m->setEnabled(true);
    const std::optional<NEError> saved =
        awaitCall([&](TunnelManager::Completion done) { m->saveToPreferences(done); });
    if (saved) {
        console("modifyConnectionConfiguration saveToPreferencesWithCompletionHandler error : %s",
                describeError(*saved).c_str());
        return SystemStep::kFailed;
    }
    console("modifyConnectionConfiguration success");
    return SystemStep::kDone;
}

bool VPNManager::modifyConnectionConfiguration(const ConnectionConfiguration &config) {
    // A configuration without a name is no profile's; none may be changed.
    if (!hasName(&config)) {
        console("modifyConnectionConfiguration connectionName not found");
        return false;
    }
    // The system goes first, as a failure there must leave the local entry unchanged.
    const SystemStep system = modifyInSystem(config);
    if (system == SystemStep::kFailed) {
        // The two places stay as they were, together.
        return false;
    }
    // The local step decides whenever the entry exists. For example, kNotFound in the system with
    // kSaved locally still counts as a successful edit.
    switch (modifyConfigurationInLocal(config)) {
        case VpnInfoStep::kSaved:
            return true;
        case VpnInfoStep::kSaveFailed:
            return false;
        case VpnInfoStep::kNotFound:
            break;
    }
    // Reached just when there is no local entry: true if the system configuration was changed,
    // false if the name was in neither place.
    return system == SystemStep::kDone;
}

// Returns at once, without waiting for the load or the save; the outcome goes to the console
// alone. The handlers capture no manager, so they do not depend on its lifetime.
void VPNManager::modifyConnectionEnabledInSystem(const std::string &connectionName) {
    console("modifyConnectionEnabledInSystem begin connectionName : %s", connectionName.c_str());
    managers()->loadAllFromPreferences(
        [connectionName](std::vector<TunnelManagerPtr> list, std::optional<NEError> error) {
            if (error) {
                console(
                    "modifyConnectionEnabledInSystem loadFromPreferencesWithCompletionHandler "
                    "error : %s",
                    describeError(*error).c_str());
                return;
            }
            const TunnelManagerPtr m = firstNamed(list, connectionName);
            if (m == nullptr) {
                console("modifyConnectionEnabledInSystem connectionName not found");
                return;
            }
            console("modifyConnectionEnabledInSystem connectionName : %s", connectionName.c_str());
            m->setEnabled(true);
            // Completions of the framework must not wait for another: this one
            // reports from the save's own completion.
            m->saveToPreferences([](std::optional<NEError> saved) {
                if (saved) {
                    console(
                        "modifyConnectionEnabledInSystem saveToPreferencesWithCompletionHandler "
                        "error : %s",
                        describeError(*saved).c_str());
                } else {
                    console("modifyConnectionEnabledInSystem success");
                }
            });
        });
}

void VPNManager::deleteConnectionConfigurationByConnectionName(
    std::string connectionName, std::function<void(bool)> completion) {
    ios::dispatch_async(
        ios::global_queue(), [self = shared_from_this(), connectionName = std::move(connectionName),
                              completion = std::move(completion)] {
            const bool ok = self->deleteConnectionConfigurationByConnectionName(connectionName);
            if (completion) {
                completion(ok);
            }
        });
}

// Removes the first configuration with this name; if several share it, one call takes out one.
// kNotFound is kept apart from kFailed so that a leftover local entry can still be deleted.
VPNManager::SystemStep VPNManager::deleteInSystem(const std::string &connectionName) {
    std::string error;
    const std::optional<std::vector<TunnelManagerPtr>> list = loadAll(&error);
    if (!list) {
        PELK_WRITE_LOG(kLogLevelErr,
                       "deleteConnectionConfigurationByConnectionName "
                       "loadAllFromPreferencesWithCompletionHandler error : %s",
                       error.c_str());
        return SystemStep::kFailed;
    }
    const TunnelManagerPtr m = firstNamed(*list, connectionName);
    if (m == nullptr) {
        return SystemStep::kNotFound;
    }
    PELK_WRITE_LOG(kLogLevelNotice,
                   "deleteConnectionConfigurationByConnectionName "
                   "removeFromPreferencesWithCompletionHandler");
    const std::optional<NEError> removed =
        awaitCall([&](TunnelManager::Completion done) { m->removeFromPreferences(done); });
    PELK_WRITE_LOG(kLogLevelNotice,
                   "deleteConnectionConfigurationByConnectionName "
                   "removeFromPreferencesWithCompletionHandler callback");
    if (removed) {
        PELK_WRITE_LOG(kLogLevelErr,
                       "deleteConnectionConfigurationByConnectionName "
                       "removeFromPreferencesWithCompletionHandler error : %s",
                       describeError(*removed).c_str());
    }
    // The optional holds an error, so the logged number is turned round: 1 for removed, 0 for
    // failed.
    PELK_WRITE_LOG(kLogLevelNotice,
                   "deleteConnectionConfigurationByConnectionName "
                   "removeFromPreferencesWithCompletionHandler result : %d",
                   removed ? 0 : 1);
    return removed ? SystemStep::kFailed : SystemStep::kDone;
}

bool VPNManager::deleteConnectionConfigurationByConnectionName(const std::string &connectionName) {
    // An empty name could match a configuration without a description and remove it.
    if (connectionName.empty()) {
        return false;
    }
    const SystemStep system = deleteInSystem(connectionName);
    // The local entry stays when the system step fails, so the profile is still there for another
    // try.
    if (system == SystemStep::kFailed) {
        return false;
    }
    switch (deleteConfigurationInLocal(connectionName)) {
        case VpnInfoStep::kSaved:
            return true;
        case VpnInfoStep::kSaveFailed:
            return false;
        case VpnInfoStep::kNotFound:
            break;
    }
    // Without a local entry, the delete succeeded only if a system configuration was removed; a
    // name unknown to both places gives false.
    return system == SystemStep::kDone;
}

}  // namespace pelk::app
