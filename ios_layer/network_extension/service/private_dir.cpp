#include "ios_layer/network_extension/service/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/pelk_state_dir.h"

namespace pelk::ios::ne {

std::optional<PrivateDir> PrivateDir::open(const std::string &path, uid_t owner, gid_t group,
                                           std::string *why) {
    auto fail = [&](const std::string &reason) -> std::optional<PrivateDir> {
        if (why != nullptr) {
            *why = path + ": " + reason;
        }
        return std::nullopt;
    };
    if (path.empty() || path[0] != '/') {
        return fail("not an absolute path");
    }
    if (!pelk::make_private_dirs(path)) {
        return fail(std::string("cannot be made: ") + std::strerror(errno));
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return fail(std::string("cannot be opened: ") + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail("not a folder");
    }
    if (st.st_uid != owner && st.st_uid != ::geteuid()) {
        return fail("owned by uid " + std::to_string(st.st_uid));
    }
    if ((st.st_uid != owner || st.st_gid != group) && ::fchown(fd.get(), owner, group) != 0) {
        return fail(std::string("cannot be given to its owner: ") + std::strerror(errno));
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
        return fail(std::string("mode cannot be set: ") + std::strerror(errno));
    }
    return PrivateDir(std::move(fd), path);
}

std::string PrivateDir::via_descriptor(std::string_view name) const {
    return "/proc/self/fd/" + std::to_string(fd_.get()) + "/" + std::string(name);
}

FileContents PrivateDir::read(const std::string &name, size_t max_size) const {
    FileContents out;
    UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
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
