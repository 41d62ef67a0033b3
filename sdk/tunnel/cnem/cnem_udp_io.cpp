#include "sdk/tunnel/cnem/cnem_udp_io.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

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

// The largest datagram that leaves `fd` in one IPv4 packet; no limit when
// the path's MTU is unknown.
size_t unfragmented_payload(int fd) {
    const size_t mtu = CNEM_UdpPathMtu(fd);
    return mtu > CNEM_UDP_IPV4_OVERHEAD ? mtu - CNEM_UDP_IPV4_OVERHEAD
                                        : std::numeric_limits<size_t>::max();
}

void set_buffer(int fd, int forced, int plain, int bytes) {
    if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0) {
        (void)::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
    }
}

}  // namespace

CnemUdpSendResult CNEM_UdpSendBatch(int fd, std::span<const std::span<const uint8_t>> datagrams,
                                    uint32_t wait_ms, bool *segment) {
    CnemUdpSendResult result;
    std::array<iovec, CNEM_UDP_IO_BURST> iov{};
    std::array<mmsghdr, CNEM_UDP_IO_BURST> msgs{};
    std::array<size_t, CNEM_UDP_IO_BURST> counts{};
    // One control message per message header: the segment size of a run.
    struct alignas(cmsghdr) SegmentCmsg {
        uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
    };
    std::array<SegmentCmsg, CNEM_UDP_IO_BURST> cmsgs{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    // The kernel cuts a segmented send only into datagrams that each fit
    // the path, and refuses the whole send otherwise (EMSGSIZE, EINVAL in
    // older kernels) where single datagrams of the same size would be
    // fragmented. Runs of datagrams longer than this go one per message.
    size_t segment_max = 0;
    if (segment != nullptr && *segment) {
        segment_max = unfragmented_payload(fd);
    }
    size_t next = 0;
    while (next < datagrams.size()) {
        const bool gso = segment != nullptr && *segment;
        const size_t count = std::min(datagrams.size() - next, CNEM_UDP_IO_BURST);
        size_t groups = 0;
        for (size_t i = 0; i < count;) {
            const std::span<const uint8_t> first = datagrams[next + i];
            // A run of datagrams of one size (the last may be shorter) leaves
            // as one buffer that the kernel cuts into them.
            size_t run = 1;
            size_t bytes = first.size();
            while (gso && first.size() <= segment_max && i + run < count &&
                   run < CNEM_UDP_GSO_SEGMENTS &&
                   bytes + datagrams[next + i + run].size() <= CNEM_UDP_GSO_BYTES &&
                   datagrams[next + i + run].size() <= first.size() &&
                   datagrams[next + i + run - 1].size() == first.size()) {
                bytes += datagrams[next + i + run].size();
                ++run;
            }
            for (size_t k = 0; k < run; ++k) {
                const std::span<const uint8_t> d = datagrams[next + i + k];
                // sendmmsg only reads the datagram; iovec has no const member.
                iov[i + k] = {const_cast<uint8_t *>(d.data()), d.size()};
            }
            mmsghdr &m = msgs[groups];
            m = {};
            m.msg_hdr.msg_iov = &iov[i];
            m.msg_hdr.msg_iovlen = run;
            if (run > 1) {
                m.msg_hdr.msg_control = cmsgs[groups].bytes;
                m.msg_hdr.msg_controllen = sizeof cmsgs[groups].bytes;
                cmsghdr *c = CMSG_FIRSTHDR(&m.msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const auto size = static_cast<uint16_t>(first.size());
                std::memcpy(CMSG_DATA(c), &size, sizeof size);
            }
            counts[groups] = run;
            ++groups;
            i += run;
        }
        const int n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(groups), MSG_DONTWAIT);
        if (n > 0) {
            for (int g = 0; g < n; ++g) {
                next += counts[g];
                result.sent += counts[g];
            }
            continue;
        }
        const int err = n < 0 ? errno : EIO;
        if (err == EINTR) {
            continue;
        }
        if (gso && counts[0] > 1 && (err == EMSGSIZE || err == EINVAL)) {
            // The path shrank since the size was asked for (the link's MTU
            // went down, an ICMP "fragmentation needed" came), or the
            // kernel counts the size another way: this size and longer go
            // one per message, and the kernel fragments them.
            const size_t refused_size = datagrams[next].size();
            const size_t path = unfragmented_payload(fd);
            if (err == EMSGSIZE || path < refused_size) {
                segment_max = std::min(path, refused_size - 1);
                continue;
            }
            // EINVAL for a size the path takes: the kernel cannot segment
            // for this socket at all (below).
        }
        if (gso && counts[0] > 1 && (err == EIO || err == EINVAL || err == ENOPROTOOPT)) {
            // The route's device cannot take segmented sends (no checksum
            // offload) or the kernel predates them: one datagram per message
            // from now on.
            *segment = false;
            continue;
        }
        if ((err == EAGAIN || err == EWOULDBLOCK) && std::chrono::steady_clock::now() < deadline &&
            wait_writable(fd, deadline)) {
            // The send buffer was full and has room again.
            continue;
        }
        if (refuses_one(err)) {
            // The kernel refused the first message of this call on its own.
            result.refused += counts[0];
            result.error = err;
            next += counts[0];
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

size_t CNEM_UdpPathMtu(int fd) {
    int mtu = 0;
    socklen_t len = sizeof mtu;
    if (::getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &len) != 0 || mtu <= 0) {
        return 0;
    }
    return static_cast<size_t>(mtu);
}

int CNEM_UdpSocketBuffers(int fd) {
    set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, CNEM_UDP_SEND_BUFFER);
    set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, CNEM_UDP_RECEIVE_BUFFER);
    int granted = 0;
    socklen_t len = sizeof granted;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) {
        return 0;
    }
    return granted;
}
