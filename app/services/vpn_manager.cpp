// The manager object and its steps on the shared profile list "vpnInfo".
#include "app/services/vpn_manager.h"

#include <utility>

#include "extension/shared/handover_cipher.h"
#include "extension/shared/keychain_manager.h"
#include "extension/shared/write_log.h"

namespace pelk::app {
namespace {

using ext::KeyChainManager;
using ext::kLogLevelDebug;
using ext::kLogLevelErr;
using ext::kLogLevelNotice;
using ios::Array;
using ios::Dictionary;
using ios::Value;

std::mutex g_instance_mutex;
std::shared_ptr<VPNManager> g_instance;

// The list as stored, or nothing when the item holds no array: a save then
// starts a new one.
Array *listOf(std::optional<Value> &stored) {
    return stored ? stored->as_array() : nullptr;
}

// The first dictionary entry of that name.
Dictionary *entryNamed(Array &list, std::string_view name) {
    for (Value &entry : list) {
        const std::string *n = connectionNameOfEntry(entry);
        if (n != nullptr && *n == name) {
            return entry.as_dictionary();
        }
    }
    return nullptr;
}

// Sets key to text, or takes it out when the field holds nothing, as a
// dictionary's setValue:forKey: does with nil.
void setOrRemove(Dictionary &entry, const char *key, const ConnectionConfiguration::Text &text) {
    if (text) {
        entry[key] = Value(*text);
    } else {
        entry.erase(key);
    }
}

}  // namespace

std::shared_ptr<VPNManager> VPNManager::shareInstance() {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    if (!g_instance) {
        g_instance = std::make_shared<VPNManager>(Tag{});
    }
    return g_instance;
}

void VPNManager::resetInstance() {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    g_instance.reset();
}

void VPNManager::setTunnelManagers(std::shared_ptr<TunnelManagers> managers) {
    std::lock_guard<std::mutex> lock(mu_);
    managers_ = std::move(managers);
}

void VPNManager::setFrameworkCallBound(std::chrono::milliseconds bound) {
    std::lock_guard<std::mutex> lock(mu_);
    bound_ = bound;
}

std::shared_ptr<TunnelManagers> VPNManager::managers() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!managers_) {
        managers_ = frameworkTunnelManagers();
    }
    return managers_;
}

std::chrono::milliseconds VPNManager::bound() {
    std::lock_guard<std::mutex> lock(mu_);
    return bound_;
}

std::optional<std::vector<ConnectionConfiguration>> VPNManager::getAllConnnectionConfigurations() {
    std::vector<ConnectionConfiguration> profiles =
        profilesOfVpnInfo(KeyChainManager::getInstance().load(ext::kVpnInfoKey));
    if (profiles.empty()) {
        return std::nullopt;
    }
    return profiles;
}

bool VPNManager::saveConfigurationToLocal(const ConnectionConfiguration &config) {
    const Dictionary entry = ConnectionConfiguration::transConfigToDictionary(config);
    const ios::OSStatus status =
        KeyChainManager::getInstance().update(ext::kVpnInfoKey, [&](std::optional<Value> &stored) {
            Array *list = listOf(stored);
            if (list == nullptr) {
                stored = Value(Array{});
                list = stored->as_array();
            }
            Dictionary *same =
                config.connectionName() ? entryNamed(*list, *config.connectionName()) : nullptr;
            if (same != nullptr) {
                *same = entry;
            } else {
                list->emplace_back(Dictionary(entry));
            }
            return true;
        });
    PELK_WRITE_LOG(kLogLevelNotice, "save status : %d", static_cast<int>(status));
    return status == ios::errSecSuccess;
}

VpnInfoStep VPNManager::modifyConfigurationInLocal(const ConnectionConfiguration &config) {
    if (!config.connectionName()) {
        return VpnInfoStep::kNotFound;
    }
    bool found = false;
    const ios::OSStatus status =
        KeyChainManager::getInstance().update(ext::kVpnInfoKey, [&](std::optional<Value> &stored) {
            Array *list = listOf(stored);
            Dictionary *entry = list ? entryNamed(*list, *config.connectionName()) : nullptr;
            if (entry == nullptr) {
                return false;
            }
            found = true;
            setOrRemove(*entry, kConnectionNameKey, config.connectionName());
            setOrRemove(*entry, kConnectionTypeKey, config.connectionType());
            setOrRemove(*entry, kServerAddressKey, config.serverAddress());
            setOrRemove(*entry, kServerPortKey, config.serverPort());
            (*entry)[kTransferModeKey] = Value(std::to_string(config.transferMode()));
            (*entry)[kIsSecurityKey] = Value(config.isSecurity() ? "1" : "0");
            return true;
        });
    if (!found) {
        return VpnInfoStep::kNotFound;
    }
    PELK_WRITE_LOG(kLogLevelNotice, "edit status : %d", static_cast<int>(status));
    return status == ios::errSecSuccess ? VpnInfoStep::kSaved : VpnInfoStep::kSaveFailed;
}

VpnInfoStep VPNManager::deleteConfigurationInLocal(std::string_view connectionName) {
    bool found = false;
    const ios::OSStatus status =
        KeyChainManager::getInstance().update(ext::kVpnInfoKey, [&](std::optional<Value> &stored) {
            Array *list = listOf(stored);
            if (list == nullptr) {
                return false;
            }
            for (auto it = list->begin(); it != list->end(); ++it) {
                const std::string *n = connectionNameOfEntry(*it);
                if (n != nullptr && *n == connectionName) {
                    list->erase(it);
                    found = true;
                    return true;
                }
            }
            return false;
        });
    if (!found) {
        return VpnInfoStep::kNotFound;
    }
    PELK_WRITE_LOG(kLogLevelNotice, "delet status : %d", static_cast<int>(status));
    return status == ios::errSecSuccess ? VpnInfoStep::kSaved : VpnInfoStep::kSaveFailed;
}

bool VPNManager::clearStoredPasswords() {
    size_t cleared = 0;
    const ios::OSStatus status =
        KeyChainManager::getInstance().update(ext::kVpnInfoKey, [&](std::optional<Value> &stored) {
            Array *list = listOf(stored);
            if (list == nullptr) {
                return false;
            }
            for (Value &entry : *list) {
                Dictionary *dict = entry.as_dictionary();
                if (dict == nullptr) {
                    continue;
                }
                auto it = dict->find(kPassWordKey);
                if (it == dict->end()) {
                    continue;
                }
                const std::string *text = it->second.as_string();
                if (text == nullptr || !text->empty()) {
                    it->second = Value("");
                    ++cleared;
                }
            }
            return cleared > 0;
        });
    PELK_WRITE_LOG(kLogLevelNotice, "clear stored passwords : %zu, status : %d", cleared,
                   static_cast<int>(status));
    return status == ios::errSecSuccess;
}

bool VPNManager::prepareHandOverKey() {
    if (std::optional<ext::HandOverKey> key = ext::LoadHandOverKey()) {
        ext::WipeBytes(key->data(), key->size());
        return true;
    }
    // Blanked before the key is made: a start that ends between the two
    // steps finds no key again and blanks again, so no text under a lost
    // key outlives a new key.
    if (!clearStoredPasswords()) {
        PELK_WRITE_LOG(kLogLevelErr, "the stored passwords could not be cleared");
        return false;
    }
    bool created = false;
    std::optional<ext::HandOverKey> key = ext::LoadOrCreateHandOverKey(&created);
    if (!key) {
        return false;
    }
    ext::WipeBytes(key->data(), key->size());
    PELK_WRITE_LOG(kLogLevelDebug, "hand-over key %s", created ? "created" : "present");
    return true;
}

}  // namespace pelk::app
