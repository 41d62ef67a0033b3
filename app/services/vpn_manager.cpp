// The manager object and its steps on the shared profile list "vpnInfo".
#include "app/services/vpn_manager.h"

#include <utility>

#include "app/services/vpn_info_list.h"
#include "extension/shared/handover_cipher.h"
#include "extension/shared/keychain_manager.h"
#include "extension/shared/write_log.h"

namespace pelk::app {
namespace {

using ext::KeyChainManager;
using ext::kLogLevelDebug;
using ext::kLogLevelErr;
using ext::kLogLevelNotice;
using ios::Dictionary;
using ios::Value;

std::mutex g_instance_mutex;
std::shared_ptr<VPNManager> g_instance;

}  // namespace

std::shared_ptr<VPNManager> VPNManager::shareInstance() {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    if (!g_instance) {
        g_instance = std::make_shared<VPNManager>(Tag{});
    }
    return g_instance;
}

void VPNManager::resetInstance() {
    // The manager is let go outside the lock: its destructor, or the last
    // task that holds it, may ask for the instance again.
    std::shared_ptr<VPNManager> dropped;
    {
        std::lock_guard<std::mutex> lock(g_instance_mutex);
        dropped = std::move(g_instance);
    }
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
            vpnInfoPut(stored, entry);
            return true;
        });
    PELK_WRITE_LOG(kLogLevelNotice, "save status : %d", static_cast<int>(status));
    return status == ios::errSecSuccess;
}

VpnInfoStep VPNManager::modifyConfigurationInLocal(const ConnectionConfiguration &config) {
    bool found = false;
    const ios::OSStatus status = KeyChainManager::getInstance().update(
        ext::kVpnInfoKey,
        [&](std::optional<Value> &stored) { return found = vpnInfoEdit(stored, config); });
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
            return found = vpnInfoRemove(stored, connectionName);
        });
    if (!found) {
        return VpnInfoStep::kNotFound;
    }
    PELK_WRITE_LOG(kLogLevelNotice, "delet status : %d", static_cast<int>(status));
    return status == ios::errSecSuccess ? VpnInfoStep::kSaved : VpnInfoStep::kSaveFailed;
}

VpnInfoStep VPNManager::changeConfigurationInLocal(
    std::string_view connectionName, const std::function<void(Dictionary &)> &change) {
    bool found = false;
    const ios::OSStatus status =
        KeyChainManager::getInstance().update(ext::kVpnInfoKey, [&](std::optional<Value> &stored) {
            return found = vpnInfoChange(stored, connectionName, change);
        });
    if (!found) {
        return VpnInfoStep::kNotFound;
    }
    PELK_WRITE_LOG(kLogLevelNotice, "change status : %d", static_cast<int>(status));
    return status == ios::errSecSuccess ? VpnInfoStep::kSaved : VpnInfoStep::kSaveFailed;
}

bool VPNManager::clearStoredPasswords() {
    size_t cleared = 0;
    const ios::OSStatus status =
        KeyChainManager::getInstance().update(ext::kVpnInfoKey, [&](std::optional<Value> &stored) {
            cleared = vpnInfoClearPasswords(stored);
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
