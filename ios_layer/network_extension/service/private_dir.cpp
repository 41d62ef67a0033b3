#include "ios_layer/network_extension/service/private_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/base/folder_rule.h"
#include "platform/base/write_all.h"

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

// Empty when nobody but the owner of the folder st (at path), or of an
// entry in it, may rename or remove what it holds: group and others may not
// write to it, or it is sticky. Else why, with the fix: whoever may write
// to a folder above the service's could move that one away and put another
// in its place.
std::string others_may_move(const struct stat &st, const std::string &path) {
    if (!pelk::others_may_write(st) || (st.st_mode & S_ISVTX) != 0) {
        return {};
    }
    return "mode " + octal(st.st_mode) + " lets others move what it holds away; fix: chmod go-w " +
           path + " (or chmod +t " + path + " for a folder all may write to)";
}

}  // namespace

namespace {

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name a folder is made under inside its room.
constexpr const char *kInRoom = "new";
// Tries at making a folder when a room vanished under a concurrent
// service's sweep before it was held.
constexpr int kMakeTries = 8;
constexpr size_t kChanceDigits = 16;

// The names in the folder at fd (reached through "." so that an O_PATH
// descriptor serves too).
std::vector<std::string> names_in(int fd) {
    std::vector<std::string> out;
    UniqueFd copy(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR *dir = copy ? ::fdopendir(copy.get()) : nullptr;
    if (dir == nullptr) {
        return out;
    }
    copy.release();
    while (const dirent *e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            out.emplace_back(e->d_name);
        }
    }
    ::closedir(dir);
    return out;
}

// The start of the names of chance for name.
std::string chance_prefix(const std::string &name) {
    return "." + name.substr(0, 32) + ".new-";
}

// A name of chance beside name, for a folder on its way.
std::optional<std::string> temporary_name(const std::string &name) {
    uint8_t bytes[kChanceDigits / 2];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        return std::nullopt;
    }
    std::string out = chance_prefix(name);
    for (const uint8_t b : bytes) {
        constexpr const char *kHex = "0123456789abcdef";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

bool is_chance_name(const std::string &entry, const std::string &name) {
    const std::string prefix = chance_prefix(name);
    return entry.size() == prefix.size() + kChanceDigits && entry.starts_with(prefix) &&
           entry.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

// A folder nobody but the service may add entries to, rename them in or
// remove them from: what is made inside is the service's own beyond doubt.
bool is_service_room(const struct stat &st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && !pelk::others_may_write(st);
}

// Removes the empty folder with st's device and inode from parent: under
// name, or, should someone have renamed it, under whatever name it has
// now. Only an empty folder can go, so that a name swapped in between the
// look and the removal costs nobody anything.
void remove_made_folder(int parent, const std::string &name, const struct stat &st) {
    struct stat there {};
    if (::fstatat(parent, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && same_file(there, st)) {
        ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
        return;
    }
    for (const std::string &other : names_in(parent)) {
        if (::fstatat(parent, other.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(there, st)) {
            ::unlinkat(parent, other.c_str(), AT_REMOVEDIR);
            return;
        }
    }
}

// Removes the rooms that earlier calls for name left in parent (a start
// that was refused after the room was swapped away, or that died): folders
// of the service's own under a name of chance, never reached through a
// link, with the empty folder made inside and then the room itself. A room
// a call is still making in is locked and stays.
void remove_stale_rooms(int parent, const std::string &name) {
    for (const std::string &entry : names_in(parent)) {
        if (!is_chance_name(entry, name)) {
            continue;
        }
        UniqueFd room(
            ::openat(parent, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!room || ::fstat(room.get(), &st) != 0 || !is_service_room(st) ||
            ::flock(room.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        ::unlinkat(room.get(), kInRoom, AT_REMOVEDIR);
        remove_made_folder(parent, entry, st);
    }
}

enum class Making { kMade, kExists, kFailed, kAgain };

// One try of make_folder_at; kAgain when the room vanished before it was
// held (a concurrent sweep).
Making try_making(int parent, const std::string &name, mode_t mode,
                  const std::optional<FolderOwner> &give_to, const struct stat *not_this,
                  SafeFolder *out, std::string *reason) {
    const std::optional<std::string> tmp = temporary_name(name);
    if (!tmp) {
        *reason = std::string("no name of chance: ") + std::strerror(errno);
        return Making::kFailed;
    }
    if (::mkdirat(parent, tmp->c_str(), kPrivateMode) != 0) {
        *reason = std::string("cannot be made: ") + std::strerror(errno);
        return Making::kFailed;
    }
    // Whoever may rename entries in parent may have swapped the room's name
    // already: what it leads to serves as a room only if nobody but the
    // service can change it (one left by an earlier start serves as well,
    // and goes afterwards). Anything else is not ours and stays; the room
    // made here is then under the other's name, and the next start removes
    // it when that is a name of chance.
    UniqueFd room(::openat(parent, tmp->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!room && errno == ENOENT) {
        return Making::kAgain;
    }
    struct stat room_st {};
    if (!room || ::fstat(room.get(), &room_st) != 0 || !is_service_room(room_st) ||
        (not_this != nullptr && same_file(room_st, *not_this))) {
        *reason = "replaced while it was made";
        return Making::kFailed;
    }
    // Held against a concurrent sweep until the folder has left it.
    if (::flock(room.get(), LOCK_EX | LOCK_NB) != 0) {
        return Making::kAgain;
    }
    // Private until it is done, whatever mode it ends with.
    if (::mkdirat(room.get(), kInRoom, kPrivateMode) != 0) {
        const int e = errno;
        remove_made_folder(parent, *tmp, room_st);
        if (e == ENOENT) {
            return Making::kAgain;
        }
        *reason = std::string("cannot be made: ") + std::strerror(e);
        return Making::kFailed;
    }
    auto give_up = [&](const std::string &why) {
        ::unlinkat(room.get(), kInRoom, AT_REMOVEDIR);
        remove_made_folder(parent, *tmp, room_st);
        *reason = why;
        return Making::kFailed;
    };
    SafeFolder f;
    f.fd.reset(::openat(room.get(), kInRoom, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!f.fd || ::fstat(f.fd.get(), &f.st) != 0) {
        return give_up(std::string("cannot be opened: ") + std::strerror(errno));
    }
    if (give_to && (f.st.st_uid != give_to->uid || f.st.st_gid != give_to->gid)) {
        if (::fchown(f.fd.get(), give_to->uid, give_to->gid) != 0) {
            return give_up(std::string("cannot be given to its owner: ") + std::strerror(errno));
        }
        f.st.st_uid = give_to->uid;
        f.st.st_gid = give_to->gid;
    }
    // The umask may have narrowed the mode.
    if ((f.st.st_mode & 07777) != mode && ::fchmod(f.fd.get(), mode) != 0) {
        return give_up(std::string("mode cannot be set: ") + std::strerror(errno));
    }
    f.st.st_mode = (f.st.st_mode & ~07777u) | mode;
    // Never over an entry that appeared meanwhile: that one is then taken
    // as found, under the rules for a folder the service did not make.
    if (::renameat2(room.get(), kInRoom, parent, name.c_str(), RENAME_NOREPLACE) != 0) {
        const int e = errno;
        give_up("");
        if (e == EEXIST) {
            return Making::kExists;
        }
        *reason = std::string("cannot be put in place: ") + std::strerror(e);
        return Making::kFailed;
    }
    remove_made_folder(parent, *tmp, room_st);
    // The name may have been swapped since the move: it must lead to the
    // very folder held afterwards.
    struct stat there {};
    if (::fstatat(parent, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(there, f.st)) {
        remove_made_folder(parent, name, f.st);
        *reason = "replaced while it was made";
        return Making::kFailed;
    }
    f.made = true;
    *out = std::move(f);
    return Making::kMade;
}

// Makes the folder name in parent with mode (given to give_to when set) and
// opens it into *out. The folder is made inside a room of the service's
// own (a folder made under a name of chance beside name), so that nobody
// can swap it before it is held; owner and mode are set through its
// descriptor, and only then is it moved to name, never over an entry that
// appeared meanwhile (kExists: the new folder is gone again). The name
// must lead to the very folder held afterwards. What the call made and
// does not keep is removed.
Making make_folder_at(int parent, const std::string &name, mode_t mode,
                      const std::optional<FolderOwner> &give_to, const struct stat *not_this,
                      SafeFolder *out, std::string *reason) {
    for (int i = 0; i < kMakeTries; ++i) {
        const Making m = try_making(parent, name, mode, give_to, not_this, out, reason);
        if (m != Making::kAgain) {
            return m;
        }
    }
    *reason = "replaced while it was made";
    return Making::kFailed;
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
    if (const std::string open = others_may_move(cur.st, "/"); !open.empty()) {
        return fail("/", open);
    }
    std::vector<std::pair<std::string, uid_t>> owners = {{"/", cur.st.st_uid}};
    std::string prefix;
    for (size_t i = 0; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        prefix += "/" + names[i];
        const int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        SafeFolder next;
        if (make && last) {
            remove_stale_rooms(cur.fd.get(), names[i]);
        }
        next.fd.reset(::openat(cur.fd.get(), names[i].c_str(), flags | (last ? O_RDONLY : O_PATH)));
        if (!next.fd && errno == ENOENT && make) {
            if (!last) {
                remove_stale_rooms(cur.fd.get(), names[i]);
            }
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
        if (const std::string open = others_may_move(next.st, prefix); !last && !open.empty()) {
            return fail(prefix, open);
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
    if (const std::string unsafe = writable_by_others(f->st, path); !unsafe.empty()) {
        return fail(unsafe + " (a folder the service did not make is left as it is)");
    }
    return PrivateDir(std::move(*f), path);
}

std::string writable_by_others(const struct stat &st, const std::string &path) {
    if (!pelk::others_may_write(st)) {
        return {};
    }
    return "mode " + octal(st.st_mode) + " lets others write; fix: chmod go-w " + path;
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
    if (!pelk::write_all(fd.get(), bytes)) {
        const int e = errno;
        ::unlinkat(fd_.get(), tmp.c_str(), 0);
        errno = e;
        return false;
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

namespace {

// A write lock on the whole file that belongs to the open file (as flock's
// does: it goes with the open's last descriptor, also at a crash), and that
// F_OFD_GETLK can test without taking it: a service that only asks whether
// a lock is held never makes another one's take fail, as a lock taken to
// ask would. l_pid stays 0, as these locks require.
struct flock whole_file(short type) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    return l;
}

// The holder's process id as the holder wrote it into the lock file; 0 when
// it is not there.
pid_t written_holder(int fd) {
    char buf[24] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    char *end = nullptr;
    const long pid = n > 0 ? std::strtol(buf, &end, 10) : 0;
    return n > 0 && end != buf && *end == '\n' && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

UniqueFd PrivateDir::lock(const std::string &name, pid_t *holder) const {
    *holder = 0;
    // A lock file that is removed while held (see remove_lock) may have
    // been opened just before: the lock counts only when the name still
    // leads to the file locked.
    for (;;) {
        UniqueFd fd(::openat(fd_.get(), name.c_str(),
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (!fd) {
            return fd;
        }
        struct flock l = whole_file(F_WRLCK);
        if (::fcntl(fd.get(), F_OFD_SETLK, &l) != 0) {
            // Held: told as flock tells it.
            const int e = errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno;
            *holder = written_holder(fd.get());
            errno = e;
            return UniqueFd();
        }
        struct stat held {};
        struct stat there {};
        if (::fstat(fd.get(), &held) != 0) {
            return UniqueFd();
        }
        if (::fstatat(fd_.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_file(held, there)) {
            continue;
        }
        // Best effort: whoever is refused learns who holds it; a lock that
        // is not a plain file still locks.
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd.get(), 0) == 0) {
            (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
        }
        return fd;
    }
}

bool PrivateDir::held(const std::string &name, pid_t *holder) const {
    *holder = 0;
    // Never made here: a lock nobody took has no file, or one that its last
    // holder left behind when it died.
    UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    struct flock l = whole_file(F_WRLCK);
    if (::fcntl(fd.get(), F_OFD_GETLK, &l) != 0 || l.l_type == F_UNLCK) {
        return false;
    }
    *holder = written_holder(fd.get());
    return true;
}

void PrivateDir::remove_lock(const std::string &name, UniqueFd fd) const {
    struct stat held {};
    struct stat there {};
    if (fd && ::fstat(fd.get(), &held) == 0 &&
        ::fstatat(fd_.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(held, there)) {
        ::unlinkat(fd_.get(), name.c_str(), 0);
    }
}

bool PrivateDir::remove(const std::string &name) const {
    return ::unlinkat(fd_.get(), name.c_str(), 0) == 0 || errno == ENOENT;
}

bool PrivateDir::exists(const std::string &name) const {
    struct stat st {};
    return ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace pelk::ios::ne
