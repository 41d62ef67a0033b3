// File-system steps of the keychain store: private folders, the sealing key,
// the group lock and item files replaced by write-then-rename. Every path
// below the store folder is opened relative to a folder descriptor and never
// through a symbolic link.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ios_layer/security/keychain_item_file.h"
#include "ios_layer/security/keychain_status.h"
#include "platform/base/unique_fd.h"

namespace pelk::ios::keychain_fs {

// Reports one line through the keychain's log writer.
void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The store folder, made (mode 0700) when create is set. errSecItemNotFound
// when it is missing and not made; errSecNotAvailable when it cannot be made
// or opened, is not a folder of this user, or group or others may write it.
OSStatus open_root(const std::string &root, bool create, UniqueFd *out);

// A group's folder inside the store, with the same rules.
OSStatus open_group(int root_fd, const std::string &group, bool create, UniqueFd *out);

// The sealing key; made on first use when create is set. errSecItemNotFound
// when it is missing and not made.
OSStatus load_key(int root_fd, bool create, ItemKey *key);

// One group's folder and the store's key, opened for a call.
struct OpenedGroup {
    UniqueFd root;
    UniqueFd folder;
    ItemKey key;
    bool has_key = false;
};

// Opens a group for a change: store folder, group folder and key are made
// when missing.
OSStatus open_for_write(const std::string &root, const std::string &group, OpenedGroup *g);

// Opens a group for reading; errSecItemNotFound when there is no store or
// group yet. A store without a key still lists its items (which then cannot
// be read).
OSStatus open_for_read(const std::string &root, const std::string &group, OpenedGroup *g);

// Opens each of groups for reading, in order, passing over those not made
// yet, and calls visit with the group's name and folder, holding the group's
// lock when `locked`. A status from visit ends the walk with it, as does a
// failure to open or lock; nothing from visit goes on with the next item.
using GroupVisit = std::function<std::optional<OSStatus>(const std::string &, OpenedGroup &)>;
std::optional<OSStatus> for_each_group(const std::string &root,
                                       const std::vector<std::string> &groups, bool locked,
                                       const GroupVisit &visit);

// Clears an item's secret value before its memory is let go.
void wipe(std::vector<uint8_t> &value);

// Holds a group's lock (flock on its ".lock") while it lives. Taking it also
// removes the temporary files of writers that died before their rename.
class GroupLock {
public:
    OSStatus lock(int group_fd);

private:
    UniqueFd fd_;
};

// "<sha256 of service and account>.item".
std::string item_file_name(std::string_view service, std::string_view account);

// Names of the item files in a group folder, sorted.
std::vector<std::string> list_items(int group_fd);
// Names of the files in a group folder that end in suffix, sorted.
std::vector<std::string> list_files(int group_fd, std::string_view suffix);

// Reads an item file. errSecItemNotFound when it does not exist, errSecDecode
// when it is not a readable item of this group, errSecIO on a read error.
OSStatus read_item(int group_fd, const std::string &name, const ItemKey *key,
                   const std::string &group, ItemRecord *record);

// Replaces (or makes) an item file: seal, write a temporary file, flush,
// rename over name, flush the folder.
OSStatus write_item(int group_fd, const std::string &name, const ItemKey &key,
                    const std::string &group, const ItemRecord &record);

// Removes an item file; errSecItemNotFound when it was not there.
OSStatus remove_item(int group_fd, const std::string &name);

// The files of one group that a delete takes away, chosen while the group's
// lock is held.
using PickFiles = std::function<std::vector<std::string>(const std::string &, OpenedGroup &)>;

// A delete over groups: in each group (those not made yet are passed over),
// under its lock, removes the files pick names. A file that another writer
// removed meanwhile is no failure; the first other failure ends the delete
// with its status. errSecItemNotFound when no file was there to remove.
OSStatus remove_files(const std::string &root, const std::vector<std::string> &groups,
                      const PickFiles &pick);

// Numbered versions of an item: "<item file name>.v<20 digits>", each an
// item file of its own. The numbers of item's versions in the folder,
// ascending.
std::vector<uint64_t> list_versions(int group_fd, const std::string &item);
std::string version_file_name(const std::string &item, uint64_t number);

}  // namespace pelk::ios::keychain_fs
