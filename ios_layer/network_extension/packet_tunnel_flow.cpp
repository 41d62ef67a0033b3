/*
 * Moves IP packets between callers and a tunnel descriptor. Reading is pulled by demand: queued
 * handlers let one lazily started thread poll the descriptor, fill a batch in a shared buffer and
 * hand it to the oldest handler. Writing happens on the caller's thread, where TCP runs may be
 * joined into one write if the descriptor carries virtio-net headers. The mutex guards the handler
 * queue and the closing flag, while the batch buffers belong to the reader thread once it runs.
 * Closing is final and wakes the reader through both a condition variable and an eventfd.
 */
#include "ios_layer/network_extension/packet_tunnel_flow.h"

#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ios_layer/foundation/foundation_log.h"
#include "platform/net/vnet_header.h"

namespace pelk::ios {
namespace {

// Needs at least one byte. The version is the top four bits, so a first byte of 0x45 gives 4 and
// AF_INET.
int protocol_of(std::span<const uint8_t> packet) {
    switch (packet[0] >> 4) {
        case 4:
            return AF_INET;
        case 6:
            return AF_INET6;
        default:
            return AF_UNSPEC;
    }
}

// True when `fd` is a TUN device opened with a virtio-net header in front
// of each packet; a descriptor that is no TUN device has none.
bool has_vnet_header(int fd) {
    ifreq ifr{};
    return fd >= 0 && ::ioctl(fd, TUNGETIFF, &ifr) == 0 && (ifr.ifr_flags & IFF_VNET_HDR) != 0;
}

// Segments the kernel cuts a joined run into.
size_t segments_of(const net::TcpCoalescer::Out &out) {
    if (out.segment_size == 0) {
        return 1;
    }
    // Rounds up, since the last segment may be short: 3000 payload bytes at a segment size of 1400
    // give (3000 + 1399) / 1400 = 3.
    const size_t payload = out.packet.size() - out.header_size;
    return (payload + out.segment_size - 1) / out.segment_size;
}

}  // namespace

// Detection asks tun_, not the moved-from parameter, so tun_ must stay declared before
// vnet_header_.
NEPacketTunnelFlow::NEPacketTunnelFlow(ne::UniqueFd tun, Framing framing)
    : tun_(std::move(tun)),
      vnet_header_(framing == Framing::kVnetHeader ||
                   (framing == Framing::kDetect && has_vnet_header(tun_.get()))),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // read_batch() reads until EAGAIN; on a blocking descriptor the reader would hang in that
    // read, where the eventfd cannot wake it.
    if (tun_ && !ne::set_nonblocking(tun_.get())) {
        foundation_log(LogLevel::kError, "packet flow: descriptor not made non-blocking: %s",
                       std::strerror(errno));
    }
}

NEPacketTunnelFlow::~NEPacketTunnelFlow() {
    // Comes before the join, as the reader may be waiting without a timeout.
    close();
    if (reader_.joinable()) {
        if (reader_.get_id() == std::this_thread::get_id()) {
            reader_.detach();
        } else {
            reader_.join();
        }
    }
}

void NEPacketTunnelFlow::read_packets(ReadHandler handler) {
    if (!handler) {
        return;
    }
    // The views point into slots that the next batch overwrites, so the packets are copied for a
    // handler that may keep them.
    read_packet_views(
        [handler = std::move(handler)](std::span<const std::span<const uint8_t>> views,
                                       std::span<const int> protocols) {
            std::vector<Data> packets;
            packets.reserve(views.size());
            for (const std::span<const uint8_t> view : views) {
                packets.emplace_back(view.begin(), view.end());
            }
            handler(std::move(packets), std::vector<int>(protocols.begin(), protocols.end()));
        });
}

void NEPacketTunnelFlow::read_packet_views(ViewHandler handler) {
    if (!handler) {
        return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) {
        return;
    }
    handlers_.push_back(std::move(handler));
    if (!reader_.joinable()) {
        // Left uninitialized on purpose: zeroing would touch all 64 * 65535 = 4194240 bytes. The
        // buffers must exist before the thread starts, because it uses them without the lock.
        slots_.reset(new uint8_t[kMaxBatch * kMaxPacket]);
        views_.reserve(kMaxBatch);
        protocols_.reserve(kMaxBatch);
        reader_ = std::thread([this] { read_loop(); });
    }
    cv_.notify_all();
}

void NEPacketTunnelFlow::close() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (closing_) {
            return;
        }
        closing_ = true;
        handlers_.clear();
        // Reaches a reader waiting for a handler; the eventfd write below reaches one blocked in
        // poll(). Nothing reads the eventfd, so it stays readable and a poll begun later returns
        // as well.
        cv_.notify_all();
    }
    const uint64_t one = 1;
    if (wake_ && ::write(wake_.get(), &one, sizeof one) < 0) {
        foundation_log(LogLevel::kError, "packet flow: wake-up failed: %s", std::strerror(errno));
    }
}

bool NEPacketTunnelFlow::write_packets(const std::vector<Data> &packets,
                                       const std::vector<int> &protocols) {
    // Only the count of protocols matters here; their values are not used.
    if (packets.size() != protocols.size()) {
        foundation_log(LogLevel::kError, "packet flow: %zu packets but %zu protocols",
                       packets.size(), protocols.size());
        return false;
    }
    bool all = true;
    net::TcpCoalescer joiner([&](const net::TcpCoalescer::Out &out) {
        // A run counts as written only when each of its segments was taken, so a partly written
        // run also makes the result false.
        if (write_joined(out) != segments_of(out)) {
            all = false;
        }
    });
    for (const Data &packet : packets) {
        if (packet.empty() || packet.size() > kMaxPacket) {
            all = false;
        } else if (vnet_header_) {
            joiner.add_unchecked(packet);
        } else if (!write_packet(packet, AF_INET)) {
            all = false;
        }
    }
    // Hands out what the joiner still holds, so that its failures are in the result before it is
    // returned.
    joiner.flush();
    return all;
}

bool NEPacketTunnelFlow::write_packet(std::span<const uint8_t> packet, int /*protocol*/) {
    // The device runs without packet information: the IP version in the
    // packet tells the kernel what it is.
    if (packet.empty() || packet.size() > kMaxPacket) {
        return false;
    }
    // A segment size of zero marks a single packet that needs no cutting.
    return write_one({packet, 0, 0});
}

size_t NEPacketTunnelFlow::write_joined(const net::TcpCoalescer::Out &out) {
    if (out.segment_size == 0) {
        return write_packet(out.packet, AF_INET) ? 1 : 0;
    }
    if (vnet_header_) {
        // One write carries the whole run, so either all segments count as taken or none.
        return out.packet.size() <= kMaxPacket && write_one(out) ? segments_of(out) : 0;
    }
    // A device without the header takes single packets only.
    size_t taken = 0;
    for (const std::vector<uint8_t> &segment : net::TcpCoalescer::cut(out)) {
        taken += write_packet(segment, AF_INET) ? 1 : 0;
    }
    return taken;
}

bool NEPacketTunnelFlow::write_one(const net::TcpCoalescer::Out &out) {
    ssize_t n;
    size_t expected = out.packet.size();
    if (vnet_header_) {
        net::VnetHeader head = net::vnet_header_for(out);
        // writev only reads the packet; iovec has no const member.
        iovec parts[2] = {{&head, sizeof head},
                          {const_cast<uint8_t *>(out.packet.data()), out.packet.size()}};
        expected += sizeof head;
        do {
            n = ::writev(tun_.get(), parts, 2);
        } while (n < 0 && errno == EINTR);
    } else {
        do {
            n = ::write(tun_.get(), out.packet.data(), out.packet.size());
        } while (n < 0 && errno == EINTR);
    }
    // A short write counts as failure, and so does EAGAIN from a full device: the packet is not
    // retried.
    return n == static_cast<ssize_t>(expected);
}

bool NEPacketTunnelFlow::read_batch() {
    views_.clear();
    protocols_.clear();
    while (views_.size() < kMaxBatch) {
        // The slot follows the number of packets kept, so a dropped packet's slot is reused by the
        // next read. After three kept packets the offset is 3 * 65535 = 196605.
        uint8_t *slot = slots_.get() + views_.size() * kMaxPacket;
        ssize_t n;
        if (vnet_header_) {
            net::VnetHeader head{};
            iovec parts[2] = {{&head, sizeof head}, {slot, kMaxPacket}};
            n = ::readv(tun_.get(), parts, 2);
            if (n > 0) {
                // The device announces no offloads, so the kernel hands over
                // each packet whole with its checksums done; anything else
                // (no whole header, or one asking for work the flow cannot
                // do) is no packet to pass on.
                if (n <= static_cast<ssize_t>(sizeof head) || !net::vnet_complete(head)) {
                    continue;
                }
                // At least one byte remains, which protocol_of() relies on.
                n -= static_cast<ssize_t>(sizeof head);
            }
        } else {
            n = ::read(tun_.get(), slot, kMaxPacket);
        }
        if (n > 0) {
            views_.emplace_back(slot, static_cast<size_t>(n));
            protocols_.push_back(protocol_of(views_.back()));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The device is drained but still usable, even if this batch is empty.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        // End of the device (or of a test's stand-in): nothing more comes.
        if (n < 0) {
            foundation_log(LogLevel::kError, "packet flow: read failed: %s", std::strerror(errno));
        }
        return false;
    }
    // The batch is full; packets still waiting make the next poll() return at once.
    return true;
}

void NEPacketTunnelFlow::read_loop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mu_);
            // Without a handler nothing is read, so packets wait in the device instead of being
            // taken and lost.
            cv_.wait(lock, [this] { return closing_ || !handlers_.empty(); });
            if (closing_) {
                return;
            }
        }
        pollfd fds[2] = {{tun_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            foundation_log(LogLevel::kError, "packet flow: poll failed: %s", std::strerror(errno));
            return;
        }
        // Checked before reading, so closing wins over packets that are ready.
        if (fds[1].revents != 0) {
            return;
        }
        const bool alive = read_batch();
        if (!views_.empty()) {
            ViewHandler handler;
            {
                std::lock_guard<std::mutex> lock(mu_);
                // close() may have cleared the queue while the batch was read without the lock;
                // the batch is then dropped.
                if (closing_ || handlers_.empty()) {
                    return;
                }
                handler = std::move(handlers_.front());
                handlers_.pop_front();
            }
            // Runs without the lock, because the handler may call read_packets() or close(), which
            // take it.
            handler(views_, protocols_);
        }
        // Tested after delivery, so packets read before the device ended still reach a handler. An
        // error event with nothing read also ends the loop, which would otherwise spin on poll().
        if (!alive || (views_.empty() && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)) {
            return;
        }
    }
}

}  // namespace pelk::ios
