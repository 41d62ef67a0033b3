// KeyChainManager: the shared items of the app and the extension, each a
// generic-password item whose service and account are the key and whose
// value is the keyed archive (ios_layer/foundation/keyed_archive.h) of the
// stored object:
//
//   key                    object                     group suffix
//   "vpnInfo"              array of profiles          kVPNConfigGroupSuffix
//   "logLevel"             text of the level number   kVPNConfigGroupSuffix
//   "transBridgeForUI"     the extension's result     kBridgeForUIGroupSuffix
//   "transBridgeForAppex"  the app's credentials      kBridgeForAppexGroupSuffix
//   "passwordHandOverKey"  the hand-over cipher's key kBridgeForAppexGroupSuffix
//                          (extension/shared/handover_cipher.h)
//
// An item's access group is the app-identifier prefix, ".", and the suffix.
// The prefix is learned from a probe item (account "AcessGroupPrefix", empty
// service) that lands in the process's default group: the part of that group
// before its first ".". Any other key has no group and every operation on it
// fails with errSecMissingEntitlement.
//
// Saves replace an item in one step: a reader in either process sees the old
// object or the new one, never none, and a failed save keeps the old object.
// update() reads, changes and writes an item under the store's lock, so that
// the app and the extension never overwrite each other's changes to the same
// item (both change "vpnInfo").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ios_layer/foundation/value.h"
#include "ios_layer/security/keychain.h"

namespace pelk::ext {

using ios::OSStatus;
using ios::Value;

inline constexpr std::string_view kVpnInfoKey = "vpnInfo";
inline constexpr std::string_view kLogLevelKey = "logLevel";
inline constexpr std::string_view kTransBridgeForUIKey = "transBridgeForUI";
inline constexpr std::string_view kTransBridgeForAppexKey = "transBridgeForAppex";

inline constexpr std::string_view kVPNConfigGroupSuffix = "com.pelk.pelkclient.VPNConfig";
inline constexpr std::string_view kBridgeForUIGroupSuffix = "com.pelk.pelkclient.bridgeForUI";
inline constexpr std::string_view kBridgeForAppexGroupSuffix = "com.pelk.pelkclient.bridgeForAppex";

// Account of the probe item (spelled as every installed item has it).
inline constexpr std::string_view kAccessGroupProbeAccount = "AcessGroupPrefix";
// Account of the probe of the older group lookup, getAccessGroup().
inline constexpr std::string_view kOldAccessGroupProbeAccount = "AccessGroupPrefix";

// The app-identifier prefix both programs are signed with, and their own
// default groups.
inline constexpr std::string_view kAppIdentifierPrefix = "PELKCLIENT";
inline constexpr std::string_view kAppBundleIdentifier = "com.pelk.pelkclient";
inline constexpr std::string_view kExtensionBundleIdentifier = "com.pelk.pelkclient.vpn";

// The keychain entitlements of each program: its default group, the three
// shared groups and the client identity's (client_identity_item.h).
std::vector<std::string> app_keychain_access_groups();
std::vector<std::string> extension_keychain_access_groups();

// What the manager needs of the main bundle: its identifier and the
// Info.plist value "AppIdentifierPrefix" (which ends in "."), absent when
// the bundle has none.
struct KeychainBundleInfo {
    std::string bundle_identifier;
    std::optional<std::string> app_identifier_prefix;
};

class KeyChainManager {
public:
    KeyChainManager(const KeyChainManager &) = delete;
    KeyChainManager &operator=(const KeyChainManager &) = delete;

    // The process's manager. It holds no state, so it lives as long as the
    // process: a reference from getInstance() stays valid after
    // resetInstance().
    static KeyChainManager &getInstance();
    static void resetInstance();

    // Stores object under key, replacing whatever was there; the status of
    // the store (errSecParam for an object the archive cannot hold).
    OSStatus save(std::string_view key, const Value &object);

    // The stored object, or nothing: absent, unreadable, or not an archive of
    // values (the last two with a log line).
    std::optional<Value> load(std::string_view key);

    // Deletes the item ("delete:"; delete is a keyword).
    void deleteItem(std::string_view key);

    // Read-modify-write of one item under the store's lock: change sees the
    // stored object (nothing when absent or unreadable) and changes it in
    // place, to nothing to delete the item; returning false leaves the item.
    // change must not call the manager.
    OSStatus update(std::string_view key,
                    const std::function<bool(std::optional<Value> &)> &change);

    // Every write of "transBridgeForUI" is kept as a numbered version (the
    // last ios::kKeychainKeptVersions of them), so that a reader sees each
    // result even when several arrive between two looks. The latest number
    // (0 before the first write).
    uint64_t latestVersion(std::string_view key);
    // The kept objects numbered above after, oldest first (unreadable ones
    // skipped with a log line).
    std::vector<std::pair<uint64_t, Value>> versionsAfter(std::string_view key, uint64_t after);
    // Sleeps until a version above after exists (true) or timeout passed.
    bool waitForVersion(std::string_view key, uint64_t after, std::chrono::milliseconds timeout);

    // The access group of key; nothing for a key outside the table above.
    std::optional<std::string> groupName(std::string_view key);

    // A new query: generic password, service = account = key, accessible
    // after first unlock.
    static ios::KeychainQuery getKeychainQuery(std::string_view key);

    // The access group of a suffix (see above), or the fallback: the bundle's
    // "AppIdentifierPrefix" followed by the suffix, or the empty text.
    static std::string getAccessGroupName(std::optional<std::string_view> suffix);

    // id with its first two "."-parts taken from the bundle identifier.
    static std::string keyChainKeyReplaceBundleID(std::string_view id);

    // The older way to form a group, kept for completeness; nothing calls it.
    static std::string getAccessGroup(std::string_view suffix);

    // Sets what the manager knows of the main bundle (once at start).
    static void setBundleInfo(KeychainBundleInfo info);

    // Decodes an item's value: the object, or nothing with a log line
    // ("Unarchive of %s failed: %s"). The reader of what the other program
    // stored.
    static std::optional<Value> unarchiveItem(std::string_view key, std::span<const uint8_t> data);

private:
    KeyChainManager() = default;
    // The query of key with its group; nothing for a key outside the table.
    std::optional<ios::KeychainQuery> groupQuery(std::string_view key);
};

}  // namespace pelk::ext
