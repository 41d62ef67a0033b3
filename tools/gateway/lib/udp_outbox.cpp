#include "tools/gateway/lib/udp_outbox.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

namespace pelk::gw {

std::vector<uint8_t> &UdpOutbox::next() {
    if (used_ == kCapacity) {
        flush();
    }
    if (slots_.size() == used_) {
        slots_.emplace_back();
    }
    return slots_[used_].bytes;
}

void UdpOutbox::commit(int fd, const sockaddr_in &to) {
    Slot &s = slots_[used_];
    s.fd = fd;
    s.to = to;
    ++used_;
}

size_t UdpOutbox::flush() {
    std::array<iovec, kCapacity> iov{};
    std::array<mmsghdr, kCapacity> msgs{};
    size_t taken = 0;
    size_t first = 0;
    while (first < used_) {
        // One call per run of datagrams on one socket, so the order holds.
        size_t count = 0;
        while (first + count < used_ && slots_[first + count].fd == slots_[first].fd) {
            Slot &s = slots_[first + count];
            iov[count] = {s.bytes.data(), s.bytes.size()};
            msgs[count] = {};
            msgs[count].msg_hdr.msg_name = &s.to;
            msgs[count].msg_hdr.msg_namelen = sizeof s.to;
            msgs[count].msg_hdr.msg_iov = &iov[count];
            msgs[count].msg_hdr.msg_iovlen = 1;
            ++count;
        }
        size_t done = 0;
        while (done < count) {
            const int n = ::sendmmsg(slots_[first].fd, msgs.data() + done,
                                     static_cast<unsigned>(count - done), MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // The first of the rest was refused (a full buffer, an ICMP
                // error reported late): it is dropped and the others go on.
                ++done;
                continue;
            }
            done += static_cast<size_t>(n);
            taken += static_cast<size_t>(n);
        }
        first += count;
    }
    used_ = 0;
    return taken;
}

}  // namespace pelk::gw
