/*
 * Stores service/account items as files in one folder per access group, with optional numbered
 * versions that callers can wait for. Calls resolve their groups against the list fixed at
 * construction, whose first entry is the default for writes. add() and set() are thin callers of
 * modify(), which holds the group's lock from reading the old value to writing the new one;
 * update() does the same in each group it searches. The version calls read the numbered files that
 * modify() and update() leave behind when a query asks for them.
 */
#include "ios_layer/security/keychain.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "ios_layer/security/keychain_fs.h"
#include "platform/core/pelk_state_dir.h"

namespace pelk::ios {
namespace {

using keychain_fs::GroupLock;
using keychain_fs::log_line;
using keychain_fs::open_for_read;
using keychain_fs::open_for_write;
using keychain_fs::wipe;
using Group = keychain_fs::OpenedGroup;

constexpr size_t kMaxGroupBytes = 200;
constexpr const char *kStoreFolder = "/keychain";

std::mutex g_entitlements_mutex;
std::vector<std::string> g_entitlements;

// A group names a folder: keep it to the characters of reverse-DNS names and
// away from the store's own dot files.
bool IsGroupName(std::string_view g) {
    // No slash gets through, so the name stays a single folder under the root; the leading-dot
    // rule stops ".." while "a..b" passes.
    if (g.empty() || g.size() > kMaxGroupBytes || g.front() == '.') {
        return false;
    }
    return std::all_of(g.begin(), g.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == '_';
    });
}

// An unset field matches any value, so a query with neither field matches every item.
bool Matches(const KeychainQuery &q, const ItemRecord &r) {
    return (!q.service || *q.service == r.service) && (!q.account || *q.account == r.account);
}

bool IsExact(const KeychainQuery &q) {
    return q.service.has_value() && q.account.has_value();
}

// The item files of a group that a query may match: the one file of an exact
// query, or every item file.
std::vector<std::string> Candidates(const Group &g, const KeychainQuery &q) {
    if (IsExact(q)) {
        return {keychain_fs::item_file_name(*q.service, *q.account)};
    }
    return keychain_fs::list_items(g.folder.get());
}

// Reads a candidate file; errSecItemNotFound also when it holds another
// item than its name promises (a file copied within the group).
OSStatus ReadCandidate(const Group &g, const std::string &group, const std::string &name,
                       ItemRecord *record) {
    OSStatus status =
        keychain_fs::read_item(g.folder.get(), name, g.has_key ? &g.key : nullptr, group, record);
    if (status == errSecSuccess &&
        name != keychain_fs::item_file_name(record->service, record->account)) {
        log_line("item %s in group %s holds another item; ignored", name.c_str(), group.c_str());
        wipe(record->value);
        return errSecItemNotFound;
    }
    return status;
}

bool IsExactInGroup(const KeychainQuery &q) {
    return IsExact(q) && q.access_group.has_value();
}

// Keeps record as the item's next version and drops the oldest beyond the
// kept count. Called under the group's lock, after the item was written.
void KeepVersion(const Group &g, const std::string &group, const std::string &name,
                 const ItemRecord &record) {
    // The numbers must come in ascending order, as back() is taken for the newest and the front
    // for the oldest. If three are kept and 4, 5 and 6 exist, 7 is written, total is 4 and only
    // version 4 is unlinked.
    const std::vector<uint64_t> numbers = keychain_fs::list_versions(g.folder.get(), name);
    const uint64_t next = numbers.empty() ? 1 : numbers.back() + 1;
    if (keychain_fs::write_item(g.folder.get(), keychain_fs::version_file_name(name, next), g.key,
                                group, record) != errSecSuccess) {
        // The item itself is already written, so a failure here is logged and not passed on; the
        // older versions are left alone.
        log_line("cannot keep version %llu of an item in group %s",
                 static_cast<unsigned long long>(next), group.c_str());
        return;
    }
    const size_t total = numbers.size() + 1;
    for (size_t i = 0; i + kKeychainKeptVersions < total; ++i) {
        unlinkat(g.folder.get(), keychain_fs::version_file_name(name, numbers[i]).c_str(), 0);
    }
}

}  // namespace

Keychain::Keychain(std::string root, std::vector<std::string> access_groups)
    : root_(std::move(root)) {
    // Order is kept and repeats are dropped, as the first surviving group is where queries without
    // a group write.
    for (std::string &g : access_groups) {
        if (!IsGroupName(g)) {
            log_line("access group \"%s\" cannot be used; dropped", g.c_str());
            continue;
        }
        if (std::find(groups_.begin(), groups_.end(), g) == groups_.end()) {
            groups_.push_back(std::move(g));
        }
    }
}

// Copies the process's groups at this moment: set_keychain_access_groups() has to come first, or
// the list is empty and reads and writes answer errSecMissingEntitlement. Later changes to the
// list do not reach this object.
Keychain Keychain::for_process() {
    const std::string state = state_dir();
    return Keychain(state.empty() ? std::string() : state + kStoreFolder, keychain_access_groups());
}

OSStatus Keychain::target_group(const KeychainQuery &query, std::string *group) const {
    if (groups_.empty()) {
        return errSecMissingEntitlement;
    }
    if (!query.access_group) {
        *group = groups_.front();
        return errSecSuccess;
    }
    // A named group outside the list is refused, not replaced by the default.
    if (std::find(groups_.begin(), groups_.end(), *query.access_group) == groups_.end()) {
        return errSecMissingEntitlement;
    }
    *group = *query.access_group;
    return errSecSuccess;
}

// Unlike a write, a query without a group covers the whole list, in its order.
OSStatus Keychain::search_groups(const KeychainQuery &query,
                                 std::vector<std::string> *groups) const {
    if (!query.access_group) {
        *groups = groups_;
        return groups_.empty() ? errSecMissingEntitlement : errSecSuccess;
    }
    std::string group;
    OSStatus status = target_group(query, &group);
    if (status == errSecSuccess) {
        groups->assign(1, group);
    }
    return status;
}

OSStatus Keychain::add(const KeychainQuery &query, std::span<const uint8_t> value,
                       KeychainItem *added) {
    // modify() answers success when the change declines, so this flag is what tells a duplicate
    // from a write. A damaged item reaches the change as no value and is therefore overwritten.
    bool existed = false;
    OSStatus status = modify(query, [&](std::optional<std::vector<uint8_t>> &current) {
        existed = current.has_value();
        if (existed) {
            return false;
        }
        current.emplace(value.begin(), value.end());
        return true;
    });
    if (status == errSecSuccess && existed) {
        return errSecDuplicateItem;
    }
    if (status == errSecSuccess && added != nullptr) {
        added->service = query.service.value_or("");
        added->account = query.account.value_or("");
        target_group(query, &added->access_group);
        added->accessible = query.accessible;
        added->value.assign(value.begin(), value.end());
    }
    return status;
}

OSStatus Keychain::set(const KeychainQuery &query, std::span<const uint8_t> value) {
    return modify(query, [&](std::optional<std::vector<uint8_t>> &current) {
        // emplace() destroys the old vector without clearing its bytes, so they are wiped first.
        if (current) {
            wipe(*current);
        }
        current.emplace(value.begin(), value.end());
        return true;
    });
}

// Reads, changes and writes one item under the group's lock, so that two writers do not both act
// on the same old value. change gets the current value, or none, and edits it in place: returning
// false leaves the store alone, clearing the value removes the item, and any other value is
// written. It runs with the lock held.
OSStatus Keychain::modify(const KeychainQuery &query, const KeychainChange &change) {
    std::string group;
    OSStatus status = target_group(query, &group);
    if (status != errSecSuccess) {
        return status;
    }
    Group g;
    if ((status = open_for_write(root_, group, &g)) != errSecSuccess) {
        return status;
    }
    // Declared after g, so it is destroyed first, while the folder descriptor it was taken on is
    // still held.
    GroupLock lock;
    if ((status = lock.lock(g.folder.get())) != errSecSuccess) {
        return status;
    }
    ItemRecord record;
    record.service = query.service.value_or("");
    record.account = query.account.value_or("");
    const std::string name = keychain_fs::item_file_name(record.service, record.account);
    std::optional<std::vector<uint8_t>> value;
    status = ReadCandidate(g, group, name, &record);
    if (status == errSecSuccess) {
        value = std::move(record.value);
    } else if (status != errSecItemNotFound && status != errSecDecode) {
        return status;
    }
    // A damaged item shows up as no value to change but still counts as existing, so clearing it
    // removes the file.
    const bool existed = status == errSecSuccess || status == errSecDecode;
    if (!change(value)) {
        if (value) {
            wipe(*value);
        }
        return errSecSuccess;
    }
    if (!value) {
        return existed ? keychain_fs::remove_item(g.folder.get(), name) : errSecSuccess;
    }
    // Checked after change has run, since only then is the size known; the item on disk is
    // untouched.
    if (value->size() > kItemMaxValueBytes) {
        wipe(*value);
        return errSecParam;
    }
    // Taken from the query, also for an item that existed; update() keeps the stored setting
    // instead.
    record.accessible = query.accessible;
    record.value = std::move(*value);
    status = keychain_fs::write_item(g.folder.get(), name, g.key, group, record);
    if (status == errSecSuccess && query.keep_versions) {
        KeepVersion(g, group, name, record);
    }
    wipe(record.value);
    return status;
}

OSStatus Keychain::copy_matching(const KeychainQuery &query, KeychainItem *found) {
    std::vector<std::string> groups;
    OSStatus status = search_groups(query, &groups);
    if (status != errSecSuccess) {
        return status;
    }
    // Becomes errSecDecode when an exact query meets a damaged item, yet the search goes on: an
    // intact match in a later group still wins through done. Other read errors end the search at
    // once.
    OSStatus result = errSecItemNotFound;
    const std::optional<OSStatus> done = keychain_fs::for_each_group(
        root_, groups, false, [&](const std::string &group, Group &g) -> std::optional<OSStatus> {
            for (const std::string &name : Candidates(g, query)) {
                ItemRecord record;
                const OSStatus read = ReadCandidate(g, group, name, &record);
                if (read == errSecSuccess && Matches(query, record)) {
                    *found = KeychainItem{std::move(record.service), std::move(record.account),
                                          group, record.accessible, std::move(record.value)};
                    return errSecSuccess;
                }
                // One unreadable item must not hide the others of a search.
                if (read == errSecDecode && IsExact(query)) {
                    result = errSecDecode;
                } else if (read != errSecSuccess && read != errSecItemNotFound &&
                           read != errSecDecode) {
                    return read;
                }
            }
            return std::nullopt;
        });
    return done.value_or(result);
}

OSStatus Keychain::update(const KeychainQuery &query, std::span<const uint8_t> value) {
    if (value.size() > kItemMaxValueBytes) {
        return errSecParam;
    }
    std::vector<std::string> groups;
    OSStatus status = search_groups(query, &groups);
    if (status != errSecSuccess) {
        return status;
    }
    // Set once an item was rewritten; without a match the answer is errSecItemNotFound, so
    // update() does not create items.
    bool any = false;
    const std::optional<OSStatus> done = keychain_fs::for_each_group(
        root_, groups, false, [&](const std::string &group, Group &g) -> std::optional<OSStatus> {
            if (!g.has_key) {
                return std::nullopt;  // nothing in a store without its key can be read
            }
            GroupLock lock;
            // Each group is locked before its files are listed, so the record read is still
            // current when it is written back.
            if (const OSStatus held = lock.lock(g.folder.get()); held != errSecSuccess) {
                return held;
            }
            for (const std::string &name : Candidates(g, query)) {
                ItemRecord record;
                // Unreadable items are passed over, damaged ones included; set() can replace
                // those.
                if (ReadCandidate(g, group, name, &record) != errSecSuccess ||
                    !Matches(query, record)) {
                    continue;
                }
                wipe(record.value);
                record.value.assign(value.begin(), value.end());
                const OSStatus written =
                    keychain_fs::write_item(g.folder.get(), name, g.key, group, record);
                if (written == errSecSuccess && query.keep_versions) {
                    KeepVersion(g, group, name, record);
                }
                wipe(record.value);
                if (written != errSecSuccess) {
                    return written;
                }
                any = true;
            }
            return std::nullopt;
        });
    return done.value_or(any ? errSecSuccess : errSecItemNotFound);
}

OSStatus Keychain::remove(const KeychainQuery &query) {
    std::vector<std::string> groups;
    const OSStatus status = search_groups(query, &groups);
    if (status != errSecSuccess) {
        return status;
    }
    // The callback only names the files to go in each group, and remove_files() does the deleting.
    // A query that is not exact leaves unreadable items in place, as nothing shows that they
    // match.
    return keychain_fs::remove_files(root_, groups, [&](const std::string &group, Group &g) {
        std::vector<std::string> hits;
        for (const std::string &name : Candidates(g, query)) {
            ItemRecord record;
            const OSStatus read = ReadCandidate(g, group, name, &record);
            wipe(record.value);
            // An exact query names its file: an unreadable item goes too, so
            // that a damaged item can always be cleared and written anew.
            if (read == errSecSuccess ? Matches(query, record)
                                      : read == errSecDecode && IsExact(query)) {
                hits.push_back(name);
            }
        }
        return hits;
    });
}

OSStatus Keychain::latest_version(const KeychainQuery &query, uint64_t *latest) {
    *latest = 0;
    Group g;
    std::string group;
    // Versions are numbered per item and group, so a query that leaves service, account or group
    // open is refused with errSecParam.
    OSStatus status = IsExactInGroup(query) ? target_group(query, &group) : errSecParam;
    if (status == errSecSuccess) {
        status = open_for_read(root_, group, &g);
    }
    if (status != errSecSuccess) {
        // A group not found in the store counts as having no versions: success, with the latest at
        // 0.
        return status == errSecItemNotFound ? errSecSuccess : status;
    }
    const std::vector<uint64_t> numbers = keychain_fs::list_versions(
        g.folder.get(), keychain_fs::item_file_name(*query.service, *query.account));
    *latest = numbers.empty() ? 0 : numbers.back();
    return errSecSuccess;
}

OSStatus Keychain::versions_after(const KeychainQuery &query, uint64_t after,
                                  std::vector<KeychainVersion> *versions) {
    versions->clear();
    Group g;
    std::string group;
    OSStatus status = IsExactInGroup(query) ? target_group(query, &group) : errSecParam;
    if (status == errSecSuccess) {
        status = open_for_read(root_, group, &g);
    }
    if (status != errSecSuccess) {
        return status == errSecItemNotFound ? errSecSuccess : status;
    }
    const std::string name = keychain_fs::item_file_name(*query.service, *query.account);
    // With versions 4 to 7 kept and after at 5, this returns 6 and 7, in that order. Files that
    // cannot be read are skipped, so the numbers handed out may have gaps.
    for (uint64_t number : keychain_fs::list_versions(g.folder.get(), name)) {
        if (number <= after) {
            continue;
        }
        // ReadCandidate() would reject a version file, whose name is not the item's own, so
        // service and account are compared directly here.
        ItemRecord record;
        // A version dropped by a writer meanwhile is simply no longer there.
        if (keychain_fs::read_item(g.folder.get(), keychain_fs::version_file_name(name, number),
                                   g.has_key ? &g.key : nullptr, group, &record) != errSecSuccess ||
            record.service != *query.service || record.account != *query.account) {
            wipe(record.value);
            continue;
        }
        versions->push_back(KeychainVersion{number, std::move(record.value)});
    }
    return errSecSuccess;
}

bool Keychain::wait_for_version(const KeychainQuery &query, uint64_t after,
                                std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string group;
    if (!IsExactInGroup(query) || target_group(query, &group) != errSecSuccess) {
        return false;
    }
    // The group folder must exist to be watched.
    {
        Group g;
        if (open_for_write(root_, group, &g) != errSecSuccess) {
            return false;
        }
    }
    // The watch is set before the first check of the version, so one written between the two still
    // wakes the poll.
    UniqueFd notify(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (notify.get() < 0 || inotify_add_watch(notify.get(), (root_ + "/" + group).c_str(),
                                              IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE) < 0) {
        log_line("cannot watch group %s for changes", group.c_str());
        return false;
    }
    for (;;) {
        // Events are only a hint; the version number on disk decides. It is checked before the
        // deadline, so a zero timeout still gets one look.
        uint64_t latest = 0;
        if (latest_version(query, &latest) == errSecSuccess && latest > after) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{notify.get(), POLLIN, 0};
        // Looks again at least every second even without an event: 2500 ms are waited as about
        // 1000, 1000 and 500.
        const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (n > 0) {
            char events[4096];
            // Emptied so that the next poll() blocks again; on the non-blocking descriptor read()
            // fails once nothing is left.
            while (read(notify.get(), events, sizeof events) > 0) {
            }
        }
    }
}

void set_keychain_access_groups(std::vector<std::string> access_groups) {
    std::lock_guard<std::mutex> lock(g_entitlements_mutex);
    g_entitlements = std::move(access_groups);
}

std::vector<std::string> keychain_access_groups() {
    std::lock_guard<std::mutex> lock(g_entitlements_mutex);
    // Returned as a copy, made while the lock is held; a reference would be used after its
    // release.
    return g_entitlements;
}

}  // namespace pelk::ios
