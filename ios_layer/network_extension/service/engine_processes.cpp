#include "ios_layer/network_extension/service/engine_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace pelk::ios::ne {
namespace {

// What a descriptor's link in /proc/<pid>/fd reads for a socket.
constexpr std::string_view kSocketPrefix = "socket:[";
// Longer than any "socket:[N]" of a 64-bit inode number.
constexpr size_t kLinkSize = 64;

struct DirCloser {
    void operator()(DIR *d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Whether the process pidfd names still lives (an ended one not yet reaped
// counts: its number is not given again before that); errno set when the
// question fails otherwise.
bool still_lives(int pidfd, bool *lives) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0) {
        *lives = true;
        return true;
    }
    *lives = false;
    return errno == ESRCH;
}

// The socket inode a link names, or nothing for any other kind of file.
std::optional<uint64_t> socket_inode(std::string_view link) {
    if (link.size() <= kSocketPrefix.size() + 1 ||
        link.substr(0, kSocketPrefix.size()) != kSocketPrefix || link.back() != ']') {
        return std::nullopt;
    }
    const std::string_view digits =
        link.substr(kSocketPrefix.size(), link.size() - kSocketPrefix.size() - 1);
    uint64_t inode = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return inode;
}

}  // namespace

std::optional<std::set<uint64_t>> sockets_held(pid_t pid, int pidfd, std::string *why) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int open_error = errno;
    // Asked after the open: a process that lives now had the number then.
    bool lives = false;
    if (!still_lives(pidfd, &lives)) {
        *why = "process " + std::to_string(pid) + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return std::nullopt;
    }
    if (fd < 0) {
        if (!lives || open_error == ENOENT || open_error == ESRCH) {
            // Gone before the open (a zombie's folder has no descriptors).
            return std::set<uint64_t>();
        }
        *why = folder + ": " + std::strerror(open_error);
        return std::nullopt;
    }
    const Dir dir(::fdopendir(fd));
    if (!dir) {
        *why = folder + ": " + std::strerror(errno);
        ::close(fd);
        return std::nullopt;
    }
    std::set<uint64_t> inodes;
    if (!lives) {
        return inodes;
    }
    std::array<char, kLinkSize> link;
    for (errno = 0; const dirent *e = ::readdir(dir.get()); errno = 0) {
        if (e->d_name[0] == '.') {
            continue;
        }
        const ssize_t n = ::readlinkat(::dirfd(dir.get()), e->d_name, link.data(), link.size());
        // A descriptor closed meanwhile (ENOENT) is not held any more.
        if (n <= 0 || static_cast<size_t>(n) >= link.size()) {
            continue;
        }
        if (const auto inode =
                socket_inode(std::string_view(link.data(), static_cast<size_t>(n)))) {
            inodes.insert(*inode);
        }
    }
    // A process that ended while its folder was read shows its descriptors
    // no more (ESRCH, ENOENT): it holds none.
    if (errno != 0 && errno != ESRCH && errno != ENOENT) {
        *why = folder + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return inodes;
}

EngineProcesses::Entry::Entry(Entry &&other) noexcept
    : list_(std::exchange(other.list_, nullptr)), id_(other.id_) {}

EngineProcesses::Entry &EngineProcesses::Entry::operator=(Entry &&other) noexcept {
    if (this != &other) {
        reset();
        list_ = std::exchange(other.list_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

void EngineProcesses::Entry::reset() {
    if (list_ != nullptr) {
        std::exchange(list_, nullptr)->remove(id_);
    }
}

EngineProcesses &EngineProcesses::shared() {
    // Never destroyed: entries of processes may outlive static destruction.
    static EngineProcesses *const list = new EngineProcesses();
    return *list;
}

EngineProcesses::Entry EngineProcesses::add(pid_t pid, int pidfd) {
    UniqueFd own(::fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
    if (!own) {
        return Entry();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = next_id_++;
    processes_.push_back({id, pid, std::move(own)});
    return Entry(this, id);
}

void EngineProcesses::remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    processes_.erase(std::remove_if(processes_.begin(), processes_.end(),
                                    [id](const Process &p) { return p.id == id; }),
                     processes_.end());
}

std::optional<std::set<uint64_t>> EngineProcesses::socket_inodes(std::string *why) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<uint64_t> all;
    for (const Process &p : processes_) {
        std::optional<std::set<uint64_t>> held = sockets_held(p.pid, p.pidfd.get(), why);
        if (!held) {
            return std::nullopt;
        }
        all.merge(*held);
    }
    return all;
}

}  // namespace pelk::ios::ne
