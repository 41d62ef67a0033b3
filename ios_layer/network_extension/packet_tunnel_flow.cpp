#include "ios_layer/network_extension/packet_tunnel_flow.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ios_layer/foundation/foundation_log.h"

namespace pelk::ios {
namespace {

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

}  // namespace

NEPacketTunnelFlow::NEPacketTunnelFlow(ne::UniqueFd tun)
    : tun_(std::move(tun)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (tun_ && !ne::set_nonblocking(tun_.get())) {
        foundation_log(LogLevel::kError, "packet flow: descriptor not made non-blocking: %s",
                       std::strerror(errno));
    }
}

NEPacketTunnelFlow::~NEPacketTunnelFlow() {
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
        cv_.notify_all();
    }
    const uint64_t one = 1;
    if (wake_ && ::write(wake_.get(), &one, sizeof one) < 0) {
        foundation_log(LogLevel::kError, "packet flow: wake-up failed: %s", std::strerror(errno));
    }
}

bool NEPacketTunnelFlow::write_packets(const std::vector<Data> &packets,
                                       const std::vector<int> &protocols) {
    if (packets.size() != protocols.size()) {
        foundation_log(LogLevel::kError, "packet flow: %zu packets but %zu protocols",
                       packets.size(), protocols.size());
        return false;
    }
    bool all = true;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (!write_packet(packets[i], protocols[i])) {
            all = false;
        }
    }
    return all;
}

bool NEPacketTunnelFlow::write_packet(std::span<const uint8_t> packet, int /*protocol*/) {
    // The device runs without packet information: the IP version in the
    // packet tells the kernel what it is.
    if (packet.empty() || packet.size() > kMaxPacket) {
        return false;
    }
    ssize_t n;
    do {
        n = ::write(tun_.get(), packet.data(), packet.size());
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(packet.size());
}

bool NEPacketTunnelFlow::read_batch() {
    views_.clear();
    protocols_.clear();
    while (views_.size() < kMaxBatch) {
        uint8_t *slot = slots_.get() + views_.size() * kMaxPacket;
        const ssize_t n = ::read(tun_.get(), slot, kMaxPacket);
        if (n > 0) {
            views_.emplace_back(slot, static_cast<size_t>(n));
            protocols_.push_back(protocol_of(views_.back()));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        // End of the device (or of a test's stand-in): nothing more comes.
        if (n < 0) {
            foundation_log(LogLevel::kError, "packet flow: read failed: %s", std::strerror(errno));
        }
        return false;
    }
    return true;
}

void NEPacketTunnelFlow::read_loop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mu_);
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
        if (fds[1].revents != 0) {
            return;
        }
        const bool alive = read_batch();
        if (!views_.empty()) {
            ViewHandler handler;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (closing_ || handlers_.empty()) {
                    return;
                }
                handler = std::move(handlers_.front());
                handlers_.pop_front();
            }
            handler(views_, protocols_);
        }
        if (!alive || (views_.empty() && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)) {
            return;
        }
    }
}

}  // namespace pelk::ios
