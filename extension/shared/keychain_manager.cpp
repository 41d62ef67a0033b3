#include "extension/shared/keychain_manager.h"

#include <mutex>

#include "extension/shared/client_identity_item.h"
#include "extension/shared/console.h"
#include "extension/shared/handover_cipher.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/keyed_archive.h"

namespace pelk::ext {
namespace {

using ios::errSecDecode;
using ios::errSecDuplicateItem;
using ios::errSecItemNotFound;
using ios::errSecMissingEntitlement;
using ios::errSecParam;
using ios::errSecSuccess;
using ios::Keychain;
using ios::KeychainItem;
using ios::KeychainQuery;

// The lock of the item operations: one at a time per process. Processes are
// kept apart by the store's own lock.
std::mutex g_item_mutex;

std::mutex g_bundle_mutex;
KeychainBundleInfo g_bundle;
// The prefix that getAccessGroup() remembers for the process.
std::string g_accessGroupPrefix;

KeychainBundleInfo Bundle() {
    std::lock_guard<std::mutex> lock(g_bundle_mutex);
    return g_bundle;
}

std::optional<std::string_view> SuffixOfKey(std::string_view key) {
    if (key == kVpnInfoKey || key == kLogLevelKey) {
        return kVPNConfigGroupSuffix;
    }
    if (key == kTransBridgeForUIKey) {
        return kBridgeForUIGroupSuffix;
    }
    if (key == kTransBridgeForAppexKey || key == kHandOverKeyItem) {
        return kBridgeForAppexGroupSuffix;
    }
    return std::nullopt;
}

std::vector<std::string> Split(std::string_view s) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = s.find('.', start);
        parts.emplace_back(s.substr(start, dot - start));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

std::string FirstPart(std::string_view s) {
    return std::string(s.substr(0, s.find('.')));
}

std::vector<std::string> Entitlements(std::string_view bundle_identifier) {
    const std::string prefix = std::string(kAppIdentifierPrefix) + ".";
    return {prefix + std::string(bundle_identifier), prefix + std::string(kVPNConfigGroupSuffix),
            prefix + std::string(kBridgeForUIGroupSuffix),
            prefix + std::string(kBridgeForAppexGroupSuffix),
            prefix + std::string(kClientIdentityGroupSuffix)};
}

// The probe item in the process's default group, made when missing.
ios::OSStatus FindProbe(Keychain &kc, KeychainItem *probe) {
    KeychainQuery q;
    q.service = "";
    q.account = std::string(kAccessGroupProbeAccount);
    ios::OSStatus status = kc.copy_matching(q, probe);
    if (status != errSecItemNotFound) {
        return status;
    }
    q.accessible = ios::Accessible::kAfterFirstUnlockThisDeviceOnly;
    status = kc.add(q, {}, probe);
    // Another thread or a second instance of this program made it first.
    return status == errSecDuplicateItem ? kc.copy_matching(q, probe) : status;
}

}  // namespace

std::vector<std::string> app_keychain_access_groups() {
    return Entitlements(kAppBundleIdentifier);
}

std::vector<std::string> extension_keychain_access_groups() {
    return Entitlements(kExtensionBundleIdentifier);
}

KeyChainManager &KeyChainManager::getInstance() {
    static KeyChainManager instance;
    return instance;
}

void KeyChainManager::resetInstance() {
    // Nothing to release: the manager holds no state, and callers may still
    // hold the reference they fetched.
}

void KeyChainManager::setBundleInfo(KeychainBundleInfo info) {
    std::lock_guard<std::mutex> lock(g_bundle_mutex);
    g_bundle = std::move(info);
    g_accessGroupPrefix.clear();
}

KeychainQuery KeyChainManager::getKeychainQuery(std::string_view key) {
    KeychainQuery q;
    q.service = std::string(key);
    q.account = std::string(key);
    q.accessible = ios::Accessible::kAfterFirstUnlock;
    // The app must see every result the extension writes, also when two
    // come in quick succession: those writes are kept as numbered versions.
    q.keep_versions = key == kTransBridgeForUIKey;
    return q;
}

std::optional<KeychainQuery> KeyChainManager::groupQuery(std::string_view key) {
    const std::optional<std::string> group = groupName(key);
    if (!group) {
        return std::nullopt;
    }
    KeychainQuery q = getKeychainQuery(key);
    q.access_group = *group;
    return q;
}

uint64_t KeyChainManager::latestVersion(std::string_view key) {
    const std::optional<KeychainQuery> q = groupQuery(key);
    uint64_t latest = 0;
    if (q) {
        Keychain::for_process().latest_version(*q, &latest);
    }
    return latest;
}

std::vector<std::pair<uint64_t, Value>> KeyChainManager::versionsAfter(std::string_view key,
                                                                       uint64_t after) {
    std::vector<std::pair<uint64_t, Value>> out;
    const std::optional<KeychainQuery> q = groupQuery(key);
    std::vector<ios::KeychainVersion> versions;
    if (!q || Keychain::for_process().versions_after(*q, after, &versions) != errSecSuccess) {
        return out;
    }
    for (ios::KeychainVersion &v : versions) {
        std::optional<Value> object = unarchiveItem(key, v.value);
        if (object) {
            out.emplace_back(v.number, std::move(*object));
        }
    }
    return out;
}

bool KeyChainManager::waitForVersion(std::string_view key, uint64_t after,
                                     std::chrono::milliseconds timeout) {
    const std::optional<KeychainQuery> q = groupQuery(key);
    return q && Keychain::for_process().wait_for_version(*q, after, timeout);
}

std::string KeyChainManager::getAccessGroupName(std::optional<std::string_view> suffix) {
    const std::string tail(suffix.value_or(""));
    Keychain kc = Keychain::for_process();
    KeychainItem probe;
    if (FindProbe(kc, &probe) == errSecSuccess) {
        return FirstPart(probe.access_group) + "." + tail;
    }
    console("getAccessGroupName get from keychain failed");
    const KeychainBundleInfo bundle = Bundle();
    if (bundle.app_identifier_prefix) {
        return *bundle.app_identifier_prefix + tail;
    }
    console("getAccessGroupName prefix is nil");
    return {};
}

std::optional<std::string> KeyChainManager::groupName(std::string_view key) {
    const std::optional<std::string_view> suffix = SuffixOfKey(key);
    if (!suffix) {
        return std::nullopt;
    }
    return getAccessGroupName(*suffix);
}

std::string KeyChainManager::keyChainKeyReplaceBundleID(std::string_view id) {
    const KeychainBundleInfo bundle = Bundle();
    if (bundle.bundle_identifier.empty()) {
        return std::string(id);
    }
    const std::vector<std::string> from = Split(bundle.bundle_identifier);
    std::vector<std::string> parts = Split(id);
    if (from.size() > 1 && parts.size() > 1) {
        parts[0] = from[0];
        parts[1] = from[1];
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        out += (i == 0 ? "" : ".") + parts[i];
    }
    return out;
}

std::string KeyChainManager::getAccessGroup(std::string_view suffix) {
    const KeychainBundleInfo bundle = Bundle();
    std::lock_guard<std::mutex> lock(g_bundle_mutex);
    if (g_accessGroupPrefix.empty()) {
        KeychainQuery q;
        q.service = "";
        q.account = std::string(kOldAccessGroupProbeAccount);
        KeychainItem probe;
        const ios::OSStatus status = Keychain::for_process().copy_matching(q, &probe);
        console("getAccessGroup status : %d", static_cast<int>(status));
        if (status != errSecSuccess) {
            return {};
        }
        const std::vector<std::string> parts =
            Split(FirstPart(probe.access_group) + "." + bundle.bundle_identifier);
        for (size_t i = 0; i < parts.size() && i < 3; ++i) {
            g_accessGroupPrefix += parts[i] + ".";
        }
    }
    const std::string group = g_accessGroupPrefix + std::string(suffix);
    console("getAccessGroup accessGroup : %s", group.c_str());
    return group;
}

std::optional<Value> KeyChainManager::unarchiveItem(std::string_view key,
                                                    std::span<const uint8_t> data) {
    std::string error;
    std::optional<Value> object = ios::keyed_unarchive(data, &error);
    if (!object) {
        const std::string k(key);
        console("Unarchive of %s failed: %s", k.c_str(), error.c_str());
        PELK_WRITE_LOG(kLogLevelErr, "Unarchive of %s failed: %s", k.c_str(), error.c_str());
    }
    return object;
}

OSStatus KeyChainManager::save(std::string_view key, const Value &object) {
    std::lock_guard<std::mutex> lock(g_item_mutex);
    KeychainQuery q = getKeychainQuery(key);
    const std::optional<std::string> group = groupName(key);
    console("save accessGroup : %s", group ? group->c_str() : "(null)");
    OSStatus status = errSecMissingEntitlement;
    if (group) {
        q.access_group = *group;
        std::string error;
        const std::optional<ios::Data> archive = ios::keyed_archive(object, &error);
        if (archive) {
            status = Keychain::for_process().set(q, *archive);
        } else {
            PELK_WRITE_LOG(kLogLevelErr, "archive of %s failed: %s", q.service->c_str(),
                           error.c_str());
            status = errSecParam;
        }
    }
    console("save status : %d", static_cast<int>(status));
    return status;
}

std::optional<Value> KeyChainManager::load(std::string_view key) {
    std::lock_guard<std::mutex> lock(g_item_mutex);
    KeychainQuery q = getKeychainQuery(key);
    const std::optional<std::string> group = groupName(key);
    if (!group) {
        return std::nullopt;
    }
    q.access_group = *group;
    KeychainItem item;
    const OSStatus status = Keychain::for_process().copy_matching(q, &item);
    if (status == errSecDecode) {
        const std::string k(key);
        console("Unarchive of %s failed: %s", k.c_str(), "the stored item cannot be read");
        PELK_WRITE_LOG(kLogLevelErr, "Unarchive of %s failed: %s", k.c_str(),
                       "the stored item cannot be read");
    }
    if (status != errSecSuccess) {
        return std::nullopt;
    }
    return unarchiveItem(key, item.value);
}

void KeyChainManager::deleteItem(std::string_view key) {
    std::lock_guard<std::mutex> lock(g_item_mutex);
    KeychainQuery q = getKeychainQuery(key);
    const std::optional<std::string> group = groupName(key);
    OSStatus status = errSecMissingEntitlement;
    if (group) {
        q.access_group = *group;
        status = Keychain::for_process().remove(q);
    }
    console("delete config status : %d", static_cast<int>(status));
}

OSStatus KeyChainManager::update(std::string_view key,
                                 const std::function<bool(std::optional<Value> &)> &change) {
    std::lock_guard<std::mutex> lock(g_item_mutex);
    KeychainQuery q = getKeychainQuery(key);
    const std::optional<std::string> group = groupName(key);
    if (!group) {
        return errSecMissingEntitlement;
    }
    q.access_group = *group;
    bool archive_failed = false;
    const OSStatus status =
        Keychain::for_process().modify(q, [&](std::optional<std::vector<uint8_t>> &stored) {
            std::optional<Value> object;
            if (stored) {
                object = unarchiveItem(key, *stored);
            }
            if (!change(object)) {
                return false;
            }
            if (!object) {
                stored.reset();
                return true;
            }
            std::string error;
            std::optional<ios::Data> archive = ios::keyed_archive(*object, &error);
            if (!archive) {
                PELK_WRITE_LOG(kLogLevelErr, "archive of %s failed: %s", q.service->c_str(),
                               error.c_str());
                archive_failed = true;
                return false;
            }
            stored = std::move(*archive);
            return true;
        });
    return archive_failed ? errSecParam : status;
}

}  // namespace pelk::ext
