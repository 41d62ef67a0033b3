// The tunnel side's sockets and threads: one UDP socket beside each TLS
// listener, the TUN device, the control socket, and the housekeeping that
// releases tunnels whose client never came back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "tools/gateway/lib/ip_packet.h"
#include "tools/gateway/lib/tunnel_hub.h"
#include "tools/gateway/lib/udp_reader.h"

namespace pelk::gw {
namespace {

using Clock = std::chrono::steady_clock;

// A datagram bigger than the client could ever send is read whole and
// refused; a bigger buffer than the largest UDP payload is never needed.
constexpr size_t kUdpReadBuffer = 65536;
constexpr size_t kDatagramsPerWake = 64;
constexpr size_t kPacketsPerWake = 64;
// Receive buffer of each UDP socket: one thread reads every client's
// datagrams, and a burst of a client's batched sends (64 full-size
// datagrams, about 2.3 KiB of kernel memory each) must not overflow it
// while that thread writes the previous ones to the TUN.
constexpr int kUdpReceiveBuffer = 4 << 20;

std::string endpoint_text(const sockaddr_in &sa) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

}  // namespace

TunnelHub::~TunnelHub() {
    auth_.set_login_listener(nullptr);
    stop();
}

bool TunnelHub::start(const TunnelConfig &config, const TunnelStartOptions &options,
                      std::string &error) {
    set_config(config);
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    auto fail = [&](const std::string &why) {
        error = why;
        for (UdpSocket &u : udp_) {
            ::close(u.fd);
        }
        udp_.clear();
        tun_.reset();
        ::close(stop_fd_);
        stop_fd_ = -1;
        return false;
    };
    for (const std::string &address : options.listener_addresses) {
        UdpSocket u;
        u.address = address;
        u.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(config.udp_port);
        socklen_t len = sizeof sa;
        bool ok = u.fd >= 0 && inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1 &&
                  ::bind(u.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
                  getsockname(u.fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0;
        if (!ok) {
            std::string why = "cannot open the UDP tunnel on " + address + ":" +
                              std::to_string(config.udp_port) + ": " + std::strerror(errno);
            if (u.fd >= 0) {
                ::close(u.fd);
            }
            return fail(why);
        }
        u.port = ntohs(sa.sin_port);
        UdpReader::prepare(u.fd);
        // Beyond the host's limit when the gateway may (CAP_NET_ADMIN).
        if (::setsockopt(u.fd, SOL_SOCKET, SO_RCVBUFFORCE, &kUdpReceiveBuffer,
                         sizeof kUdpReceiveBuffer) != 0) {
            (void)::setsockopt(u.fd, SOL_SOCKET, SO_RCVBUF, &kUdpReceiveBuffer,
                               sizeof kUdpReceiveBuffer);
        }
        udp_.push_back(u);
    }
    tun_buffer_.resize(kUdpReadBuffer);
    if (!options.tun_name.empty()) {
        tun_ = TunDevice::open({options.tun_name, config.gateway_address, config.mask, config.mtu},
                               error);
        if (!tun_) {
            return fail("TUN " + options.tun_name + ": " + error);
        }
    }
    if (!options.control_path.empty() &&
        !control_.start(
            options.control_path, [this](const std::string &line) { return control(line); },
            error)) {
        return fail(error);
    }
    started_ = true;
    udp_thread_ = std::thread([this] { udp_loop(); });
    if (tun_) {
        tun_thread_ = std::thread([this] { tun_loop(); });
    }
    return true;
}

void TunnelHub::stop() {
    if (!started_) {
        return;
    }
    stopping_ = true;
    control_.stop();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
    udp_thread_.join();
    if (tun_thread_.joinable()) {
        tun_thread_.join();
    }
    {
        // Sessions hold no more work: drop every reference to them.
        std::lock_guard lock(mu_);
        entries_.clear();
    }
    for (UdpSocket &u : udp_) {
        ::close(u.fd);
    }
    udp_.clear();
    tun_.reset();
    ::close(stop_fd_);
    stop_fd_ = -1;
    started_ = false;
}

void TunnelHub::housekeeping() {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    std::vector<uint32_t> expired;
    for (const auto &[id, e] : entries_) {
        if (!e.session && now - e.detached_at > std::chrono::milliseconds(config_.linger_ms)) {
            expired.push_back(id);
        }
    }
    for (uint32_t id : expired) {
        erase(id, "the client did not come back");
    }
}

void TunnelHub::udp_loop() {
    UdpReader reader;
    std::vector<pollfd> p = {{stop_fd_, POLLIN, 0}};
    for (const UdpSocket &u : udp_) {
        p.push_back({u.fd, POLLIN, 0});
    }
    auto next_housekeeping = Clock::now();
    while (!stopping_) {
        for (pollfd &f : p) {
            f.revents = 0;
        }
        if (::poll(p.data(), p.size(), kHousekeepingMs) < 0 && errno != EINTR) {
            break;
        }
        if (p[0].revents != 0) {
            break;
        }
        for (size_t i = 0; i < udp_.size(); ++i) {
            if (p[i + 1].revents == 0) {
                continue;
            }
            reader.drain(udp_[i].fd, kDatagramsPerWake,
                         [&](const sockaddr_in &from, std::span<const uint8_t> datagram) {
                             handle_datagram(i, from, datagram);
                         });
            read_replies();
        }
        if (Clock::now() >= next_housekeeping) {
            housekeeping();
            next_housekeeping = Clock::now() + std::chrono::milliseconds(kHousekeepingMs);
        }
    }
}

void TunnelHub::handle_datagram(size_t socket, const sockaddr_in &from,
                                std::span<const uint8_t> bytes) {
    // The record is made only for a datagram that is logged: one that
    // passes costs no strings.
    std::optional<uint32_t> session_id;
    auto record = [&](const char *kind, const char *outcome) {
        RequestRecord r;
        r.kind = kind;
        r.listener = udp_[socket].address + ":" + std::to_string(udp_[socket].port) + "/udp";
        r.peer = endpoint_text(from);
        r.outcome = outcome;
        if (session_id) {
            r.fields["session_id"] = std::to_string(*session_id);
        }
        return r;
    };
    auto refuse = [&](std::string reason) {
        RequestRecord r = record("tunnel_udp", "dropped");
        r.reason = std::move(reason);
        log_bad(r);
    };
    std::string error;
    const std::optional<uint32_t> id = datagram_session_id(bytes, error);
    if (!id || bytes.size() > kMaxClientDatagram) {
        refuse(id ? "datagram " + std::to_string(bytes.size()) + " > " +
                        std::to_string(kMaxClientDatagram)
                  : error);
        return;
    }
    session_id = id;
    UdpKey key{};
    uint32_t address = 0;
    std::string reason;
    {
        std::lock_guard lock(mu_);
        Entry *e = find(*session_id);
        if (e == nullptr || !e->key) {
            reason = e == nullptr ? "no tunnel with this session id" : "the session has no key";
        } else if (fault_locked(TunnelEvent::kUdp, *session_id)) {
            if (!e->udp_silence_logged) {
                e->udp_silence_logged = true;
                log_.add(record("tunnel_udp", "ignored (fault)"));
            }
            return;
        } else {
            key = *e->key;
            address = e->address;
        }
    }
    if (!reason.empty()) {
        refuse(std::move(reason));
        return;
    }
    // The opened packet lives in a buffer of this thread that keeps its
    // capacity from datagram to datagram.
    thread_local std::vector<uint8_t> opened;
    std::optional<std::span<const uint8_t>> packet;
    if (open_datagram_into(bytes, key, opened, error)) {
        packet = std::span<const uint8_t>(opened);
    }
    if (packet && !is_detect_probe(*packet)) {
        auto h = parse_ipv4(*packet, error);
        if (!h || !transport_checksum_ok(*packet, *h)) {
            error = h ? "transport checksum wrong after decryption" : error;
            packet.reset();
        }
    }
    if (!packet) {
        refuse("does not decrypt: " + error);
        return;
    }
    bool probe = is_detect_probe(*packet);
    uint32_t source = 0;
    uint32_t destination = 0;
    if (probe) {
        std::string ignored;
        auto h = parse_ipv4(*packet, ignored);
        source = h->source;
        destination = h->destination;
        if (source != address) {
            refuse("detect probe from " + ipv4_text(source) + ", session address " +
                   ipv4_text(address));
            return;
        }
    }
    {
        std::lock_guard lock(mu_);
        Entry *e = find(*session_id);
        if (e == nullptr || e->key != key) {
            return;  // the tunnel ended or took a new key meanwhile
        }
        e->udp_peer = from;
        e->udp_socket = socket;
        if (probe) {
            e->udp_detected = true;
        }
        if (e->session) {
            e->session->touch();
        }
    }
    if (!probe) {
        from_client(*session_id, *packet);
        return;
    }
    auto reply = seal_datagram(detect_packet(destination, source, kCmdUdpDetectReply), key,
                               fresh_iv(*session_id));
    log_.add(record("tunnel_udp_detect", "answered"));
    if (reply) {
        ::sendto(udp_[socket].fd, reply->data(), reply->size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr *>(&from), sizeof from);
    }
}

void TunnelHub::tun_loop() {
    // Read without waiting, so that one wake-up takes every packet queued,
    // and so that the threads that answer the network right after writing
    // to it (read_replies) never block on an empty device.
    const int flags = ::fcntl(tun_->fd(), F_GETFL);
    tun_nonblocking_ = flags >= 0 && ((flags & O_NONBLOCK) != 0 ||
                                      ::fcntl(tun_->fd(), F_SETFL, flags | O_NONBLOCK) == 0);
    while (!stopping_) {
        pollfd p[2] = {{stop_fd_, POLLIN, 0}, {tun_->fd(), POLLIN, 0}};
        if (::poll(p, 2, kHousekeepingMs) < 0 && errno != EINTR) {
            break;
        }
        if (p[0].revents != 0) {
            break;
        }
        if (p[1].revents == 0) {
            continue;
        }
        std::lock_guard lock(tun_read_mu_);
        drain_tun_locked(tun_nonblocking_ ? kPacketsPerWake : 1);
    }
}

void TunnelHub::read_replies() {
    flush_to_tun();
    if (!tun_ || !tun_nonblocking_ || !wrote_to_tun_) {
        return;
    }
    wrote_to_tun_ = false;
    // The kernel answers a packet written to the device (a ping's echo, a
    // stream's acknowledgement from a host it reaches at once) before the
    // write returns: the writer takes the answer on to its client itself
    // rather than waking the device's thread and, in TLS mode, the
    // session's. When the device's thread is reading already, it takes it.
    std::unique_lock lock(tun_read_mu_, std::try_to_lock);
    if (lock.owns_lock()) {
        drain_tun_locked(kPacketsPerWake);
    }
}

void TunnelHub::drain_tun_locked(size_t most) {
    // Reads and hands on under tun_read_mu_, so that packets leave for each
    // client in the order the device gave them, whichever thread reads. The
    // UDP datagrams of one read leave together when it ends (the device had
    // nothing more, or the budget is spent): a packet that came alone leaves
    // as soon as the read finds nothing after it.
    outbox_ = &tun_outbox_;
    for (size_t k = 0; k < most; ++k) {
        const ssize_t n = tun_->read_packet(tun_buffer_);
        if (n < 0) {
            break;
        }
        if (n == 0) {
            continue;
        }
        deliver(std::span<const uint8_t>(tun_buffer_).first(static_cast<size_t>(n)));
    }
    outbox_ = nullptr;
    tun_outbox_.flush();
}

}  // namespace pelk::gw
