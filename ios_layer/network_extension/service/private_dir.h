// A folder the service keeps its files in, held open by descriptor. The
// folder may lie inside a tree an unprivileged user owns (the state folder),
// so it is reached one component at a time from the root without following
// links, every component must belong to root or the user the service
// serves, and every file inside is then reached relative to the descriptor:
// renaming or replacing the path afterwards cannot redirect the service's
// writes elsewhere. A folder the service did not make keeps its owner and
// mode; one that is not already right is refused. A folder the service
// makes is made under a name of chance, taken by descriptor, changed only
// through it, and moved to its name last: whoever may rename entries beside
// it can swap names, but never make the service change another folder.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "ios_layer/foundation/file_io.h"
#include "ios_layer/network_extension/unix_socket.h"

namespace pelk::ios::ne {

// Who a folder made for the last component of a path is given to.
struct FolderOwner {
    uid_t uid;
    gid_t gid;
};

// A folder reached without following links, with its status.
struct SafeFolder {
    UniqueFd fd;
    struct stat st {};
    // The last component was made by this call.
    bool made = false;
};

// Opens the folder at path from "/", one component at a time, never
// following a link ("." and ".." are refused). Every component must be
// owned by root, by the service's own user or by user; with user nullopt,
// user is the owner of the last component. Every component above the last
// must be writable by nobody else, unless it is sticky (as /tmp): else
// another user could move the folder away and put one of theirs in its
// place. When make is set, missing
// components are made: the last one with mode 0700 (given to give_to when
// set), the ones above it with 0711 so that the last one's owner can pass.
// A folder with the device and inode of not_this (the service's own
// folder) is refused wherever it turns up. nullopt with the component at
// fault and the reason in *why.
std::optional<SafeFolder> open_folder_safely(const std::string &path, std::optional<uid_t> user,
                                             bool make, std::string *why,
                                             std::optional<FolderOwner> give_to = std::nullopt,
                                             const struct stat *not_this = nullptr);

// Empty when group and others may not write to the folder with status st;
// otherwise why, with the chmod that fixes it.
std::string writable_by_others(const struct stat &st, const std::string &path);

class PrivateDir {
public:
    // Opens the folder at path through open_folder_safely (made if missing,
    // with its parents, given to owner:group with mode 0700 before its name
    // appears). A folder that exists must already be owned by owner and
    // writable by nobody else; it is never changed. Components above it may
    // belong to root, the service's own user or user. not_this as for
    // open_folder_safely.
    static std::optional<PrivateDir> open(const std::string &path, uid_t owner, gid_t group,
                                          uid_t user, std::string *why,
                                          const struct stat *not_this = nullptr);

    PrivateDir(PrivateDir &&) = default;
    PrivateDir &operator=(PrivateDir &&) = default;

    int fd() const { return fd_.get(); }
    // The folder's status as it was opened (its device and inode).
    const struct stat &status() const { return st_; }
    const std::string &path() const { return path_; }
    // The path of name reached through the folder's descriptor, for calls
    // that take only a path (bind).
    std::string via_descriptor(std::string_view name) const;

    FileContents read(const std::string &name, size_t max_size) const;
    // Replaces name with bytes (mode 0600) through a synced temporary file
    // and a rename; false with errno set on failure.
    bool write_atomically(const std::string &name, std::string_view bytes) const;
    // True when name is gone afterwards.
    bool remove(const std::string &name) const;
    bool exists(const std::string &name) const;

    // Takes an exclusive lock on the file name (made if missing, mode 0600,
    // never through a link) without waiting, and writes this process's id
    // into it. An invalid descriptor when it cannot: *holder is then the
    // holder's process id as the holder wrote it, or 0 when that is unknown
    // or the file cannot be opened (errno set).
    UniqueFd lock(const std::string &name, pid_t *holder) const;
    // Whether someone holds the lock on name, asked without taking it (a
    // take that only asks would make another's take fail meanwhile); when
    // held, *holder as lock() tells it. False when it cannot be told.
    bool held(const std::string &name, pid_t *holder) const;
    // Removes name while fd still holds its lock and name still leads to
    // fd's file (a waiting locker then sees the name gone and starts
    // again), and lets the lock go.
    void remove_lock(const std::string &name, UniqueFd fd) const;

    // Removes the folder itself when this open made it and it is empty, so
    // that the next service (perhaps serving another user) makes its own.
    // user as at open.
    void remove_if_made(uid_t user) const;

private:
    PrivateDir(SafeFolder folder, std::string path)
        : fd_(std::move(folder.fd)), st_(folder.st), path_(std::move(path)), made_(folder.made) {}

    UniqueFd fd_;
    struct stat st_ {};
    std::string path_;
    bool made_ = false;
};

}  // namespace pelk::ios::ne
