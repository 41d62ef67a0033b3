// A folder the service keeps its files in, held open by descriptor. The
// folder may lie inside a tree an unprivileged user owns (the state folder),
// so it is opened without following links, must belong to its expected
// owner, and every file inside is then reached relative to the descriptor:
// renaming or replacing the path afterwards cannot redirect the service's
// writes elsewhere.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "ios_layer/foundation/file_io.h"
#include "ios_layer/network_extension/unix_socket.h"

namespace pelk::ios::ne {

class PrivateDir {
public:
    // Opens the folder at path (made if missing, with its parents), gives
    // it to owner:group with mode 0700. A folder that exists must be owned
    // by owner or by the service's own user; a link is refused.
    static std::optional<PrivateDir> open(const std::string &path, uid_t owner, gid_t group,
                                          std::string *why);

    PrivateDir(PrivateDir &&) = default;
    PrivateDir &operator=(PrivateDir &&) = default;

    int fd() const { return fd_.get(); }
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

private:
    PrivateDir(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    UniqueFd fd_;
    std::string path_;
};

}  // namespace pelk::ios::ne
