#include "sdk/tunnel/cnem/cnem_udp_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

namespace {

// Waits until `fd` may take a datagram or `deadline` passes; true when it
// may.
bool wait_writable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p = {fd, POLLOUT, 0};
        const int rc = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (rc > 0) {
            return true;
        }
        if (rc == 0 || errno != EINTR) {
            return false;
        }
    }
}

// Errors that concern one datagram (RFC 1122 section 4.1.3.3: an ICMP
// error reported on a later send; memory; size; a route or filter verdict).
bool refuses_one(int err) {
    switch (err) {
        case ECONNREFUSED:
        case ENOBUFS:
        case ENOMEM:
        case EMSGSIZE:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EPERM:
        case EACCES:
            return true;
        default:
            return false;
    }
}

void set_buffer(int fd, int forced, int plain) {
    const int bytes = CNEM_UDP_SOCKET_BUFFER;
    if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0) {
        (void)::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
    }
}

}  // namespace

CnemUdpSendResult CNEM_UdpSendBatch(int fd, std::span<const std::span<const uint8_t>> datagrams,
                                    uint32_t wait_ms) {
    CnemUdpSendResult result;
    std::array<iovec, CNEM_UDP_IO_BURST> iov{};
    std::array<mmsghdr, CNEM_UDP_IO_BURST> msgs{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    size_t next = 0;
    while (next < datagrams.size()) {
        const size_t count = std::min(datagrams.size() - next, CNEM_UDP_IO_BURST);
        for (size_t i = 0; i < count; ++i) {
            const std::span<const uint8_t> d = datagrams[next + i];
            // sendmmsg only reads the datagram; iovec has no const member.
            iov[i] = {const_cast<uint8_t *>(d.data()), d.size()};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
        if (n > 0) {
            next += static_cast<size_t>(n);
            result.sent += static_cast<size_t>(n);
            continue;
        }
        const int err = n < 0 ? errno : EIO;
        if (err == EINTR) {
            continue;
        }
        if ((err == EAGAIN || err == EWOULDBLOCK) && std::chrono::steady_clock::now() < deadline &&
            wait_writable(fd, deadline)) {
            // The send buffer was full and has room again.
            continue;
        }
        if (refuses_one(err)) {
            // The kernel refused the first datagram of this call on its own.
            result.refused += 1;
            result.error = err;
            next += 1;
            continue;
        }
        // A full buffer past the wait, or a socket that takes nothing more.
        result.refused += datagrams.size() - next;
        result.error = err;
        break;
    }
    return result;
}

size_t CNEM_UdpRecvBatch(int fd, std::span<const std::span<uint8_t>> slots,
                         std::span<CnemUdpDatagram> out) {
    const size_t count = std::min({slots.size(), out.size(), CNEM_UDP_IO_BURST});
    if (count == 0) {
        return 0;
    }
    std::array<iovec, CNEM_UDP_IO_BURST> iov{};
    std::array<mmsghdr, CNEM_UDP_IO_BURST> msgs{};
    for (size_t i = 0; i < count; ++i) {
        iov[i] = {slots[i].data(), slots[i].size()};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = 0;
    do {
        n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        return 0;
    }
    for (int i = 0; i < n; ++i) {
        out[i].length = msgs[i].msg_len;
        out[i].truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    }
    return static_cast<size_t>(n);
}

void CNEM_UdpSocketBuffers(int fd) {
    set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
    set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
}
