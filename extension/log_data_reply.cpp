#include "extension/log_data_reply.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "ios_layer/network_extension/unix_socket.h"
#include "platform/bytes/byte_io.h"

namespace pelk::ext {
namespace {

using ios::ne::UniqueFd;

constexpr const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK: a pipe put in a file's place must not hold the open; the
// descriptor is checked to be a regular file before anything is read.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::string errno_text(int err) {
    return std::strerror(err);
}

void walk(int dir_fd, const std::string &prefix, size_t depth, std::vector<std::string> &names) {
    // fdopendir takes the descriptor over; the walk keeps its own copy.
    const int fd = dup(dir_fd);
    if (fd < 0) {
        return;
    }
    DirPtr dir(fdopendir(fd));
    if (!dir) {
        close(fd);
        return;
    }
    while (names.size() < kMaxLogWalkFiles) {
        errno = 0;
        const dirent *entry = readdir(dir.get());
        if (entry == nullptr) {
            return;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat st {};
        if (fstatat(dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // gone since it was listed
        }
        if (S_ISREG(st.st_mode)) {
            names.push_back(prefix + name);
        } else if (S_ISDIR(st.st_mode) && depth < kMaxLogWalkDepth) {
            UniqueFd sub(openat(dirfd(dir.get()), name.c_str(), kDirFlags));
            if (sub) {
                walk(sub.get(), prefix + name + "/", depth + 1, names);
            }
        }
    }
}

// Opens the file at name below folder one component at a time, following no
// symbolic link on the way.
UniqueFd open_below(const std::string &folder, const std::string &name, std::string *why) {
    UniqueFd dir(open(folder.c_str(), kDirFlags));
    if (!dir) {
        *why = "log folder: " + errno_text(errno);
        return {};
    }
    size_t start = 0;
    for (;;) {
        const size_t slash = name.find('/', start);
        const std::string part =
            name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") {
            *why = "not a name below the log folder";
            return {};
        }
        if (slash == std::string::npos) {
            UniqueFd file(openat(dir.get(), part.c_str(), kFileFlags));
            if (!file) {
                *why = errno == ELOOP ? "a symbolic link" : errno_text(errno);
            }
            return file;
        }
        UniqueFd next(openat(dir.get(), part.c_str(), kDirFlags));
        if (!next) {
            *why = errno == ELOOP || errno == ENOTDIR ? "not below the log folder's own folders"
                                                      : errno_text(errno);
            return {};
        }
        dir = std::move(next);
        start = slash + 1;
    }
}

}  // namespace

std::vector<std::string> walk_log_folder(const std::string &folder) {
    std::vector<std::string> names;
    UniqueFd root(open(folder.c_str(), kDirFlags));
    if (root) {
        walk(root.get(), "", 0, names);
    }
    return names;
}

std::optional<std::vector<uint8_t>> read_log_file(const std::string &folder,
                                                  const std::string &name, std::string *why) {
    std::string reason;
    UniqueFd fd = open_below(folder, name, &reason);
    struct stat st {};
    if (fd && fstat(fd.get(), &st) != 0) {
        reason = errno_text(errno);
        fd.reset();
    } else if (fd && !S_ISREG(st.st_mode)) {
        reason = "not a regular file";
        fd.reset();
    }
    std::vector<uint8_t> bytes;
    if (fd) {
        // The live log may grow while it is read: read to its end, but no
        // further than the limit.
        bytes.resize(kMaxLogFileBytes + 1);
        size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = read(fd.get(), bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                reason = errno_text(errno);
                fd.reset();
                break;
            }
            if (n == 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        if (fd && got > kMaxLogFileBytes) {
            reason = "larger than " + std::to_string(kMaxLogFileBytes) + " bytes";
            fd.reset();
        }
        bytes.resize(got);
    }
    if (!fd) {
        if (why != nullptr) {
            *why = reason;
        }
        return std::nullopt;
    }
    return bytes;
}

std::string lossy_utf8(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    ByteReader reader(bytes.data(), bytes.size());
    uint8_t lead = 0;
    while (reader.read_u8(lead)) {
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            continue;
        }
        size_t more = 0;
        uint32_t cp = 0;
        uint32_t least = 0;
        if ((lead & 0xE0) == 0xC0) {
            more = 1, cp = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            more = 2, cp = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            more = 3, cp = lead & 0x07, least = 0x10000;
        } else {
            out += kReplacement;  // a stray continuation byte or no lead byte at all
            continue;
        }
        // Look ahead on a copy: a bad sequence consumes only its lead byte.
        ByteReader ahead = reader;
        bool whole = true;
        for (size_t i = 0; i < more && whole; ++i) {
            uint8_t c = 0;
            whole = ahead.read_u8(c) && (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!whole || cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += kReplacement;
            continue;
        }
        const size_t at = reader.position() - 1;
        out.append(reinterpret_cast<const char *>(bytes.data() + at), more + 1);
        reader = ahead;
    }
    return out;
}

ios::Data log_data_reply(const std::string &name, const std::string &text) {
    nlohmann::json reply = nlohmann::json::object();
    const std::vector<uint8_t> name_bytes(name.begin(), name.end());
    reply[lossy_utf8(name_bytes)] = text;
    // Both texts are valid UTF-8 by now; the handler only keeps dump() from
    // throwing should that ever change.
    const std::string json = reply.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    return ios::Data(json.begin(), json.end());
}

}  // namespace pelk::ext
