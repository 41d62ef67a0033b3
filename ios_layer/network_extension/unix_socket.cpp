/*
 * Locates the runtime folder, connects Unix stream sockets, and moves bytes and descriptors over
 * them. A connection starts in connect_unix(), which returns an owning descriptor; the send and
 * receive calls then work on the raw number and leave ownership with the caller. Descriptors
 * travel as SCM_RIGHTS control data, with room for kMaxFdsPerMessage in a message in both
 * directions. Nothing here keeps state between calls.
 */
#include "ios_layer/network_extension/unix_socket.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/pelk_state_dir.h"

namespace pelk::ios::ne {
namespace {

// The most descriptors one message of ours carries (the TUN descriptor);
// room for a few more lets a receiver see and close what a peer sent wrongly.
constexpr size_t kMaxFdsPerMessage = 4;

bool fill_address(const std::string &path, sockaddr_un &addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The terminator must fit as well, hence >=: with Linux's 108-byte sun_path the longest path
    // taken is 107 characters. errno is not set here; connect_unix() does that.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

std::string runtime_dir() {
    const char *env = ::getenv("PELK_RUNTIME_DIR");
    if (env != nullptr && env[0] == '/') {
        return env;
    }
    const std::string state = pelk::state_dir();
    return state.empty() ? std::string() : state + "/run";
}

UniqueFd connect_unix(const std::string &path) {
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        return {};
    }
    sockaddr_un addr;
    // Lives to the end of the function because the /proc path built below names this descriptor
    // and must still resolve when connect() runs.
    UniqueFd folder;
    if (!fill_address(path, addr)) {
        // A deep folder: reach the socket through the folder's descriptor.
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            errno = ENAMETOOLONG;
            return {};
        }
        folder.reset(::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder) {
            return {};
        }
        // With the folder open as descriptor 7, /long/folder/pelkvpnd.sock becomes
        // /proc/self/fd/7/pelkvpnd.sock. Only the last component is left to count, so a second
        // misfit means that name is itself too long.
        const std::string via =
            "/proc/self/fd/" + std::to_string(folder.get()) + path.substr(slash);
        if (!fill_address(via, addr)) {
            errno = ENAMETOOLONG;
            return {};
        }
    }
    int rc;
    do {
        rc = ::connect(sock.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return {};
    }
    return sock;
}

ssize_t send_with_fds(int socket, std::span<const uint8_t> bytes, std::span<const int> fds) {
    size_t sent = 0;
    bool fds_sent = fds.empty();
    while (sent < bytes.size()) {
        iovec iov{const_cast<uint8_t *>(bytes.data() + sent), bytes.size() - sent};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
        if (!fds_sent) {
            if (fds.size() > kMaxFdsPerMessage) {
                errno = EINVAL;
                return -1;
            }
            const size_t fd_bytes = sizeof(int) * fds.size();
            std::memset(control, 0, sizeof control);
            msg.msg_control = control;
            // CMSG_SPACE counts the trailing padding, CMSG_LEN below does not: for one descriptor
            // on 64-bit Linux they are 24 and 20 bytes.
            msg.msg_controllen = CMSG_SPACE(fd_bytes);
            cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(fd_bytes);
            std::memcpy(CMSG_DATA(c), fds.data(), fd_bytes);
        }
        const ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // May be 0 or a part of the buffer. A caller that resumes must send the rest, and
                // pass fds again only after 0, since with a larger count they have already gone.
                return static_cast<ssize_t>(sent);
            }
            return -1;
        }
        // Control data goes out once; attached to a later pass as well, it would give the peer
        // duplicates.
        fds_sent = true;
        sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(sent);
}

ssize_t recv_with_fds(int socket, uint8_t *buf, size_t size, std::vector<UniqueFd> *fds) {
    iovec iov{buf, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return -1;
    }
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        // On 64-bit Linux a cmsg_len of 28 less the 16 bytes of CMSG_LEN(0) gives 12 / 4 = 3
        // descriptors.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds->emplace_back(fd);
        }
    }
    // Checked after the loop, so that the descriptors that did arrive already have an owner in
    // *fds and get closed with it.
    if ((msg.msg_flags & MSG_CTRUNC) != 0) {
        errno = EMSGSIZE;
        return -1;
    }
    return n;
}

std::optional<PeerCredentials> peer_credentials(int socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        return std::nullopt;
    }
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

bool set_nonblocking(int fd) {
    // The current flags are read first because F_SETFL replaces the whole set.
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace pelk::ios::ne
