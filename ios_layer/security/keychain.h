// Keychain: generic-password items, each named by service and account inside
// an access group, shared by the app and the extension.
//
// On disk (design: the state folder's "keychain" folder):
//
//   keychain/                   0700, refused when group or others may write it
//     .item-key                 0600, the 32-byte sealing key of every value
//     <access group>/           0700, one folder per group, same check
//       .lock                   0600, taken (flock) by every change in the group
//       <sha256>.item           0600, one file per item (keychain_item_file.h)
//
// An item file is named by the SHA-256 of its service and account, so any
// text may serve as either without reaching the file system. Every change
// writes a new file, flushes it and renames it over the old one while holding
// the group's lock: readers take no lock and always see a whole item, the old
// or the new, never none; two processes never lose each other's changes.
//
// A process may use only the access groups it is entitled to, a list that
// each program gives at start; the first is its default group, where items
// added without a group land. A group outside the list gives
// errSecMissingEntitlement.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ios_layer/security/keychain_item_file.h"
#include "ios_layer/security/keychain_status.h"

namespace pelk::ios {

// Which items a call is about. An absent field matches any value in a search;
// an item that is added or set gets the empty text for an absent service or
// account, and the default group for an absent group.
struct KeychainQuery {
    std::optional<std::string> service;
    std::optional<std::string> account;
    std::optional<std::string> access_group;
    // Kept with an added item; not a search criterion.
    Accessible accessible = Accessible::kAfterFirstUnlock;
    // Every write of the item is also kept as a numbered version (see
    // versions_after). For items that a reader must not miss a write of;
    // never for items holding secrets, which must not outlive a change.
    bool keep_versions = false;
};

// One kept write of an item.
struct KeychainVersion {
    uint64_t number = 0;
    std::vector<uint8_t> value;
};

// How many writes of an item are kept.
inline constexpr size_t kKeychainKeptVersions = 16;

struct KeychainItem {
    std::string service;
    std::string account;
    std::string access_group;
    Accessible accessible = Accessible::kAfterFirstUnlock;
    std::vector<uint8_t> value;
};

// Sees the item's current value (nothing when there is no item) and changes
// it in place: a value to store, or nothing to delete the item. Returning
// false leaves the item as it was. Called with the group's lock held: it must
// not call into the keychain itself.
using KeychainChange = std::function<bool(std::optional<std::vector<uint8_t>> &value)>;

class Keychain {
public:
    // A store in folder root for a process entitled to access_groups. Names
    // that cannot be a group (empty, over 200 bytes, a leading ".", or bytes
    // other than letters, digits, ".", "-" and "_") are dropped.
    Keychain(std::string root, std::vector<std::string> access_groups);

    // The process's store: <state folder>/keychain with the groups given to
    // set_keychain_access_groups().
    static Keychain for_process();

    // Adds an item; errSecDuplicateItem when one with the same service and
    // account is in the group. *added (when given) receives its attributes.
    OSStatus add(const KeychainQuery &query, std::span<const uint8_t> value,
                 KeychainItem *added = nullptr);

    // The first item that matches, searching the query's group or else every
    // entitled group in order. errSecDecode for a matching item that cannot be
    // read back; in a search over several items such an item is skipped.
    OSStatus copy_matching(const KeychainQuery &query, KeychainItem *found);

    // Gives every matching item the new value; errSecItemNotFound when none.
    OSStatus update(const KeychainQuery &query, std::span<const uint8_t> value);

    // Deletes every matching item; errSecItemNotFound when none.
    OSStatus remove(const KeychainQuery &query);

    // Adds the item or replaces its value in one step.
    OSStatus set(const KeychainQuery &query, std::span<const uint8_t> value);

    // Read-modify-write of one item under the group's lock (see KeychainChange).
    // A stored value that cannot be read back reaches change as nothing.
    OSStatus modify(const KeychainQuery &query, const KeychainChange &change);

    // Numbered versions of the item of an exact query (service, account and
    // group given) written with keep_versions. Numbers grow by one a write,
    // across processes, and are never reused; the last kKeychainKeptVersions
    // writes are kept. latest is 0 before the first kept write.
    OSStatus latest_version(const KeychainQuery &query, uint64_t *latest);
    // The kept versions numbered above after, oldest first.
    OSStatus versions_after(const KeychainQuery &query, uint64_t after,
                            std::vector<KeychainVersion> *versions);
    // Waits until a version above after exists (true) or timeout passed
    // (false). Sleeps on the group folder's change notice (inotify), so a
    // write by another process wakes it at once.
    bool wait_for_version(const KeychainQuery &query, uint64_t after,
                          std::chrono::milliseconds timeout);

    const std::vector<std::string> &access_groups() const { return groups_; }

private:
    // The group an item is written to, or a status.
    OSStatus target_group(const KeychainQuery &query, std::string *group) const;
    // The groups a search looks in, or a status.
    OSStatus search_groups(const KeychainQuery &query, std::vector<std::string> *groups) const;

    std::string root_;
    std::vector<std::string> groups_;
};

// The entitlements of this process, given once at start by each program.
void set_keychain_access_groups(std::vector<std::string> access_groups);
std::vector<std::string> keychain_access_groups();

// Where the keychain reports what it refuses or cannot read (never a stored
// value): standard error unless a program installs its own writer.
using KeychainLogWriter = void (*)(const char *line);
void set_keychain_log_writer(KeychainLogWriter writer);

}  // namespace pelk::ios
