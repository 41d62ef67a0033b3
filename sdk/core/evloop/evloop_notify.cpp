// Wake-up channel: two loopback UDP sockets connected to each other. The
// receiving socket is connected to the sending one, so the kernel drops
// datagrams from any other local sender.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sdk/core/evloop/evloop_internal.h"

namespace evloop {
namespace {

// Lets another thread cut short the loop's wait by sending it a one-byte datagram. Creation binds
// two sockets, connects each to the other and registers the receiving one as a persistent read
// event; the base's descriptors and port are filled in only when all of that worked. Notify sends
// through the pair, and the read callback empties the receiving socket on the loop thread. A
// nonzero notify_port therefore means that the channel exists.
constexpr size_t kNotifyReadSize = 16;

int32_t loopback_udp_socket(sockaddr_in *bound) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is 0, so the kernel picks a free one; getsockname reports it for the other
    // socket to connect to.
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(bound), &len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void evbase_notifyserver_recv(event *ev) {
    char buf[kNotifyReadSize];
    const auto fd = static_cast<int>(event_get_fd(ev));
    // Drain every pending wake-up: one pass serves all queued requests.
    for (;;) {
        // The socket is non-blocking, so an empty queue ends the loop with EAGAIN instead of
        // stalling the loop thread.
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            continue;
        }
        if (n == 0) {
            DDM_LOG(kFrame, kError, "[%lu][Receive data failed][fd(%d) is close to peer]", fd);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            DDM_LOG(kFrame, kError, "[%lu][Receive data failed][EAGAIN not date in %d]", fd);
        }
        return;
    }
}

}  // namespace

void evbase_notifyserver_create(event_base *base) {
    sockaddr_in recv_addr{};
    sockaddr_in send_addr{};
    const int32_t rfd = loopback_udp_socket(&recv_addr);
    const int32_t sfd = rfd < 0 ? -1 : loopback_udp_socket(&send_addr);
    // The chain stops at the first failure. Registration comes last, so a failed connect leaves no
    // event behind and the cleanup only has to close descriptors.
    const bool ok =
        sfd >= 0 &&
        ::connect(rfd, reinterpret_cast<const sockaddr *>(&send_addr), sizeof send_addr) == 0 &&
        ::connect(sfd, reinterpret_cast<const sockaddr *>(&recv_addr), sizeof recv_addr) == 0 &&
        evbase_ioev_add(base, rfd, EV_READ | EV_PERSIST, evbase_notifyserver_recv, 0) == 0;
    if (!ok) {
        if (sfd >= 0) {
            ::close(sfd);
        }
        if (rfd >= 0) {
            ::close(rfd);
        }
        return;  // the base works without it, one pass a second
    }
    base->notify_recv = rfd;
    base->notify_send = sfd;
    base->notify_port = ntohs(recv_addr.sin_port);
    DDM_LOG(kFrame, kDebug, "[%lu][Create evbase notify server][create ok sock(%d) port(%d)] ", rfd,
            static_cast<int>(base->notify_port));
}

int32_t evbase_notifyserver_notify(event_base *base) {
    if (base->notify_port == 0) {
        return -1;
    }
    static constexpr char kWake[1] = {'N'};
    if (::send(base->notify_send, kWake, sizeof kWake, MSG_DONTWAIT | MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof kWake)) {
        DDM_LOG(kFrame, kError,
                "[%lu][Notify event base failed][reason:send error sock(%d) port(%d)]",
                base->notify_send, static_cast<int>(base->notify_port));
    }
    // A failed send still returns 0; only a missing channel gives -1. The request stays queued
    // either way and is picked up on a later pass.
    return 0;
}

void evbase_notifyserver_distroy(event_base *base) {
    // The event is removed while the descriptor is still open, so the loop does not go on
    // selecting on a closed or reused number.
    if (base->notify_recv >= 0) {
        (void)evbase_ioev_del(base, base->notify_recv);
        ::close(base->notify_recv);
    }
    if (base->notify_send >= 0) {
        ::close(base->notify_send);
    }
    // With the fields back at their initial values, a second call does nothing and notify returns
    // -1.
    base->notify_recv = -1;
    base->notify_send = -1;
    base->notify_port = 0;
}

}  // namespace evloop
