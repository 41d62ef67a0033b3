/*
 * Reads a regular file whole up to the caller's bound, and replaces a file by writing a temporary
 * one beside it and renaming that over the target. Reads report through a status and an errno
 * value, and hand back no partial bytes when they fail.
 */
#include "ios_layer/foundation/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/base/unique_fd.h"
#include "platform/base/write_all.h"

namespace pelk::ios {

// A path without a slash gives ".", which can be opened as its folder.
std::string parent_folder(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

FileContents read_file(const std::string &path, size_t max_size) {
    FileContents out;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        out.status =
            errno == ENOENT ? FileContents::Status::kMissing : FileContents::Status::kError;
        out.error = errno;
        return out;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        out.error = errno;
        return out;
    }
    // A directory can be opened read-only, so it is refused here; no call has failed, hence the
    // EINVAL set by hand.
    if (!S_ISREG(st.st_mode)) {
        out.error = EINVAL;
        return out;
    }
    // Read one byte past the bound so that a file that grew meanwhile is
    // still refused.
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            out.error = errno;
            out.bytes.clear();
            return out;
        }
        if (n == 0) {
            break;
        }
        // A file of exactly max_size bytes passes. With a bound of 10000, a first read of 8192
        // fits, and 1809 more make 10001 and are refused.
        if (out.bytes.size() + static_cast<size_t>(n) > max_size) {
            out.status = FileContents::Status::kTooLarge;
            out.bytes.clear();
            return out;
        }
        out.bytes.append(buf, static_cast<size_t>(n));
    }
    out.status = FileContents::Status::kOk;
    return out;
}

bool write_file_atomically(const std::string &path, std::string_view bytes, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    // The process id and counter keep concurrent writers on separate names, and O_EXCL fails
    // rather than reuse a leftover file. Staying in the same folder lets rename replace the target
    // in one step.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." +
                            std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        return false;
    }
    // The data is synced before the rename, so that a crash cannot leave the new name on unwritten
    // contents.
    const bool written = pelk::write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0 && fd.close();
    if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
        // unlink may overwrite errno, so the first failure's value is kept for the caller.
        const int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    // The rename itself is durable only once the folder is synced.
    UniqueFd dir(::open(parent_folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.get() >= 0 && ::fsync(dir.get()) == 0;
}

}  // namespace pelk::ios
