/*
 * Drains a UDP socket in rounds of up to 16 messages and passes the datagrams to a callback one at
 * a time. A joined run is cut by the segment size found in its control data; without that, the
 * message counts as one datagram. The spans handed out point into the reader's own buffers, which
 * the next round overwrites, so a handler must copy what it keeps.
 */
#include "tools/gateway/lib/udp_reader.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace pelk::gw {
namespace {

// The segment size of a joined run, or 0 when the buffer is one datagram.
size_t segment_size(msghdr &h) {
    for (cmsghdr *c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            return size > 0 ? static_cast<size_t>(size) : 0;
        }
    }
    return 0;
}

}  // namespace

void UdpReader::prepare(int fd) {
    const int on = 1;
    (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
}

UdpReader::UdpReader()
    : buffers_(std::make_unique_for_overwrite<uint8_t[]>(kMessages * kBufferBytes)) {}

// The budget is checked only between rounds, so the result can exceed it: even a budget of 1 hands
// on a whole round.
size_t UdpReader::drain(int fd, size_t budget, const Handler &handler) {
    struct alignas(cmsghdr) Control {
        uint8_t bytes[CMSG_SPACE(sizeof(int))];
    };
    size_t handed = 0;
    while (handed < budget) {
        // Built anew each round, since the kernel overwrites the name and control lengths with
        // what it received.
        std::array<mmsghdr, kMessages> msgs{};
        std::array<iovec, kMessages> iov{};
        std::array<sockaddr_in, kMessages> from{};
        std::array<Control, kMessages> control{};
        for (size_t i = 0; i < kMessages; ++i) {
            iov[i] = {buffers_.get() + i * kBufferBytes, kBufferBytes};
            msghdr &h = msgs[i].msg_hdr;
            h.msg_name = &from[i];
            h.msg_namelen = sizeof from[i];
            h.msg_iov = &iov[i];
            h.msg_iovlen = 1;
            h.msg_control = control[i].bytes;
            h.msg_controllen = sizeof control[i].bytes;
        }
        const int n = ::recvmmsg(fd, msgs.data(), kMessages, MSG_DONTWAIT, nullptr);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            const std::span<const uint8_t> bytes(buffers_.get() + i * kBufferBytes,
                                                 std::min<size_t>(msgs[i].msg_len, kBufferBytes));
            const size_t segment = segment_size(msgs[i].msg_hdr);
            if (segment == 0 || segment >= bytes.size()) {
                handler(from[i], bytes);
                ++handed;
                continue;
            }
            // The last piece may be shorter: 3000 bytes with segment size 1200 give 1200, 1200 and
            // 600.
            for (size_t off = 0; off < bytes.size(); off += segment) {
                handler(from[i], bytes.subspan(off, std::min(segment, bytes.size() - off)));
                ++handed;
            }
        }
        // A round that was not filled found the queue empty, so another call is spared.
        if (static_cast<size_t>(n) < kMessages) {
            break;
        }
    }
    return handed;
}

}  // namespace pelk::gw
