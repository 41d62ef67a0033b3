#include "ios_layer/network_extension/service/private_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace pelk::ios::ne {

namespace {

// Mode of folders made above the one asked for: its owner may pass, nobody
// may list or change them.
constexpr mode_t kPassMode = 0711;
constexpr mode_t kPrivateMode = 0700;

std::string octal(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// The components of an absolute path; false for "." and "..", which would
// let the walk leave the folders it checked.
bool split_path(const std::string &path, std::vector<std::string> &out) {
    size_t pos = 1;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        std::string name = path.substr(pos, slash - pos);
        if (name == "." || name == "..") {
            return false;
        }
        if (!name.empty()) {
            out.push_back(std::move(name));
        }
        pos = slash + 1;
    }
    return true;
}

bool trusted_owner(uid_t uid, uid_t user) {
    return uid == 0 || uid == ::geteuid() || uid == user;
}

std::string foreign_owner(uid_t uid, uid_t user) {
    return "owned by uid " + std::to_string(uid) + ", neither root nor uid " + std::to_string(user);
}

}  // namespace

namespace {

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the folder at fd holds no entry.
bool is_empty_folder(int fd) {
    UniqueFd copy(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR *dir = copy ? ::fdopendir(copy.get()) : nullptr;
    if (dir == nullptr) {
        return false;
    }
    copy.release();
    bool empty = true;
    while (const dirent *e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

// A name of chance beside name, for a folder on its way.
std::optional<std::string> temporary_name(const std::string &name) {
    uint8_t bytes[8];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        return std::nullopt;
    }
    std::string out = "." + name.substr(0, 32) + ".new-";
    for (const uint8_t b : bytes) {
        constexpr const char *kHex = "0123456789abcdef";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

enum class Making { kMade, kExists, kFailed };

// Makes the folder name in parent with mode (given to give_to when set) and
// opens it into *out. The folder is made under a name of chance and opened;
// what was opened must be an empty folder of the service's own that is not
// not_this, or else someone swapped the name and it is left alone. Owner
// and mode are set through the descriptor, and only then is the folder
// moved to name, never over an entry that appeared meanwhile (kExists: the
// new folder is gone again). The name must lead to the very folder held
// afterwards.
Making make_folder_at(int parent, const std::string &name, mode_t mode,
                      const std::optional<FolderOwner> &give_to, const struct stat *not_this,
                      SafeFolder *out, std::string *reason) {
    const std::optional<std::string> tmp = temporary_name(name);
    if (!tmp) {
        *reason = std::string("no name of chance: ") + std::strerror(errno);
        return Making::kFailed;
    }
    // Private until it is done, whatever mode it ends with.
    if (::mkdirat(parent, tmp->c_str(), kPrivateMode) != 0) {
        *reason = std::string("cannot be made: ") + std::strerror(errno);
        return Making::kFailed;
    }
    auto swapped = [&] {
        // Whatever lies there now is not ours to remove unless it is an
        // empty folder, which costs nobody anything.
        ::unlinkat(parent, tmp->c_str(), AT_REMOVEDIR);
        *reason = "replaced while it was made";
        return Making::kFailed;
    };
    SafeFolder f;
    f.fd.reset(::openat(parent, tmp->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!f.fd || ::fstat(f.fd.get(), &f.st) != 0 || !S_ISDIR(f.st.st_mode) ||
        f.st.st_uid != ::geteuid() || (not_this != nullptr && same_file(f.st, *not_this)) ||
        !is_empty_folder(f.fd.get())) {
        return swapped();
    }
    if (give_to && (f.st.st_uid != give_to->uid || f.st.st_gid != give_to->gid)) {
        if (::fchown(f.fd.get(), give_to->uid, give_to->gid) != 0) {
            *reason = std::string("cannot be given to its owner: ") + std::strerror(errno);
            ::unlinkat(parent, tmp->c_str(), AT_REMOVEDIR);
            return Making::kFailed;
        }
        f.st.st_uid = give_to->uid;
        f.st.st_gid = give_to->gid;
    }
    // The umask may have narrowed the mode.
    if ((f.st.st_mode & 07777) != mode && ::fchmod(f.fd.get(), mode) != 0) {
        *reason = std::string("mode cannot be set: ") + std::strerror(errno);
        ::unlinkat(parent, tmp->c_str(), AT_REMOVEDIR);
        return Making::kFailed;
    }
    f.st.st_mode = (f.st.st_mode & ~07777u) | mode;
    if (::renameat2(parent, tmp->c_str(), parent, name.c_str(), RENAME_NOREPLACE) != 0) {
        const int e = errno;
        ::unlinkat(parent, tmp->c_str(), AT_REMOVEDIR);
        if (e == EEXIST) {
            return Making::kExists;
        }
        *reason = std::string("cannot be put in place: ") + std::strerror(e);
        return Making::kFailed;
    }
    struct stat there {};
    if (::fstatat(parent, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(there, f.st)) {
        *reason = "replaced while it was made";
        return Making::kFailed;
    }
    f.made = true;
    *out = std::move(f);
    return Making::kMade;
}

}  // namespace

std::optional<SafeFolder> open_folder_safely(const std::string &path, std::optional<uid_t> user,
                                             bool make, std::string *why,
                                             std::optional<FolderOwner> give_to,
                                             const struct stat *not_this) {
    auto fail = [&](const std::string &where, const std::string &reason) {
        if (why != nullptr) {
            *why = where + ": " + reason;
        }
        return std::optional<SafeFolder>();
    };
    std::vector<std::string> names;
    if (path.empty() || path[0] != '/') {
        return fail(path, "not an absolute path");
    }
    if (!split_path(path, names)) {
        return fail(path, "holds \".\" or \"..\"");
    }
    SafeFolder cur;
    cur.fd.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur.fd || ::fstat(cur.fd.get(), &cur.st) != 0) {
        return fail("/", std::strerror(errno));
    }
    // Owners are checked once the last one is known (user nullopt).
    if (user && !trusted_owner(cur.st.st_uid, *user)) {
        return fail("/", foreign_owner(cur.st.st_uid, *user));
    }
    std::vector<std::pair<std::string, uid_t>> owners = {{"/", cur.st.st_uid}};
    std::string prefix;
    for (size_t i = 0; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        prefix += "/" + names[i];
        const int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        SafeFolder next;
        next.fd.reset(::openat(cur.fd.get(), names[i].c_str(), flags | (last ? O_RDONLY : O_PATH)));
        if (!next.fd && errno == ENOENT && make) {
            std::string reason;
            const Making m =
                make_folder_at(cur.fd.get(), names[i], last ? kPrivateMode : kPassMode,
                               last ? give_to : std::nullopt, not_this, &next, &reason);
            if (m == Making::kFailed) {
                return fail(prefix, reason);
            }
            if (m == Making::kExists) {
                next.fd.reset(::openat(cur.fd.get(), names[i].c_str(), flags | O_RDONLY));
            }
        }
        if (!next.fd) {
            const int e = errno;
            struct stat lst {};
            if (::fstatat(cur.fd.get(), names[i].c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(lst.st_mode)) {
                return fail(prefix, "is a link");
            }
            return fail(prefix, std::string("cannot be opened: ") + std::strerror(e));
        }
        if (!next.made && (::fstat(next.fd.get(), &next.st) != 0 || !S_ISDIR(next.st.st_mode))) {
            return fail(prefix, "not a folder");
        }
        if (not_this != nullptr && same_file(next.st, *not_this)) {
            return fail(prefix, "is the service's own folder");
        }
        // Nothing is made inside a folder someone else could change.
        if (user && !trusted_owner(next.st.st_uid, *user)) {
            return fail(prefix, foreign_owner(next.st.st_uid, *user));
        }
        owners.emplace_back(prefix, next.st.st_uid);
        cur = std::move(next);
    }
    if (!user) {
        for (const auto &[where, uid] : owners) {
            if (!trusted_owner(uid, cur.st.st_uid)) {
                return fail(where, foreign_owner(uid, cur.st.st_uid));
            }
        }
    }
    return cur;
}

std::optional<PrivateDir> PrivateDir::open(const std::string &path, uid_t owner, gid_t group,
                                           uid_t user, std::string *why,
                                           const struct stat *not_this) {
    std::optional<SafeFolder> f =
        open_folder_safely(path, user, true, why, FolderOwner{owner, group}, not_this);
    if (!f) {
        return std::nullopt;
    }
    auto fail = [&](const std::string &reason) -> std::optional<PrivateDir> {
        if (why != nullptr) {
            *why = path + ": " + reason;
        }
        return std::nullopt;
    };
    if (f->made) {
        return PrivateDir(std::move(*f), path);
    }
    if (f->st.st_uid != owner) {
        return fail("owned by uid " + std::to_string(f->st.st_uid) + ", not by uid " +
                    std::to_string(owner) +
                    " (a folder the service did not make is left as it is)");
    }
    // Others may look in (peers are checked one by one), but not put or
    // swap anything there.
    if ((f->st.st_mode & 022) != 0) {
        return fail("mode " + octal(f->st.st_mode) +
                    " lets others write (a folder the service did not make is left as it is)");
    }
    return PrivateDir(std::move(*f), path);
}

void PrivateDir::remove_if_made(uid_t user) const {
    const size_t slash = path_.rfind('/');
    if (!made_ || slash == std::string::npos) {
        return;
    }
    const std::string name = path_.substr(slash + 1);
    std::optional<SafeFolder> parent =
        open_folder_safely(slash == 0 ? "/" : path_.substr(0, slash), user, false, nullptr);
    struct stat ours {};
    struct stat there {};
    // Only the very folder this object holds, should the name have moved.
    if (parent && ::fstat(fd_.get(), &ours) == 0 &&
        ::fstatat(parent->fd.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        ours.st_dev == there.st_dev && ours.st_ino == there.st_ino) {
        ::unlinkat(parent->fd.get(), name.c_str(), AT_REMOVEDIR);
    }
}

std::string PrivateDir::via_descriptor(std::string_view name) const {
    return "/proc/self/fd/" + std::to_string(fd_.get()) + "/" + std::string(name);
}

FileContents PrivateDir::read(const std::string &name, size_t max_size) const {
    FileContents out;
    // Without blocking: a pipe in place of the file must not hold the
    // service up at the open.
    UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        out.status =
            errno == ENOENT ? FileContents::Status::kMissing : FileContents::Status::kError;
        out.error = errno;
        return out;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        out.error = EINVAL;
        return out;
    }
    if (static_cast<size_t>(st.st_size) > max_size) {
        out.status = FileContents::Status::kTooLarge;
        return out;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            out.error = errno;
            return out;
        }
        if (n == 0) {
            break;
        }
        out.bytes.append(buf, static_cast<size_t>(n));
        if (out.bytes.size() > max_size) {
            out.bytes.clear();
            out.status = FileContents::Status::kTooLarge;
            return out;
        }
    }
    out.status = FileContents::Status::kOk;
    return out;
}

bool PrivateDir::write_atomically(const std::string &name, std::string_view bytes) const {
    const std::string tmp = "." + name + ".tmp";
    ::unlinkat(fd_.get(), tmp.c_str(), 0);
    UniqueFd fd(::openat(fd_.get(), tmp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int e = errno;
            ::unlinkat(fd_.get(), tmp.c_str(), 0);
            errno = e;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0 ||
        ::renameat(fd_.get(), tmp.c_str(), fd_.get(), name.c_str()) != 0) {
        const int e = errno;
        ::unlinkat(fd_.get(), tmp.c_str(), 0);
        errno = e;
        return false;
    }
    ::fsync(fd_.get());
    return true;
}

bool PrivateDir::remove(const std::string &name) const {
    return ::unlinkat(fd_.get(), name.c_str(), 0) == 0 || errno == ENOENT;
}

bool PrivateDir::exists(const std::string &name) const {
    struct stat st {};
    return ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace pelk::ios::ne
