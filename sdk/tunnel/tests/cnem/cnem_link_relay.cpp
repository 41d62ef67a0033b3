#include "sdk/tunnel/tests/cnem/cnem_link_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace cnem_test {

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    return sin;
}

// How long the cut waits for its filler to take the accept queue's place.
constexpr int kFillMs = 2000;

}  // namespace

LinkRelay::LinkRelay(uint16_t upstream_port) : upstream_port_(upstream_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = loopback(0);
    socklen_t len = sizeof sin;
    // A backlog of 0 queues one connection: one filler closes the queue.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 ||
        ::listen(listen_fd_, 0) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sin), &len) != 0 ||
        ::pipe(wake_) != 0) {
        return;
    }
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] { run(); });
}

LinkRelay::~LinkRelay() {
    if (thread_.joinable()) {
        {
            const std::lock_guard lock(mu_);
            stop_ = true;
        }
        const char b = 's';
        (void)!::write(wake_[1], &b, 1);
        thread_.join();
    }
    for (const auto &[client, upstream] : pairs_) {
        ::close(client);
        ::close(upstream);
    }
    for (int f : fillers_) {
        ::close(f);
    }
    for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void LinkRelay::cut() {
    std::unique_lock lock(mu_);
    want_cut_ = true;
    const char b = 'c';
    (void)!::write(wake_[1], &b, 1);
    changed_.wait(lock, [this] { return is_cut_ || stop_; });
}

void LinkRelay::restore() {
    std::unique_lock lock(mu_);
    want_cut_ = false;
    const char b = 'r';
    (void)!::write(wake_[1], &b, 1);
    changed_.wait(lock, [this] { return !is_cut_ || stop_; });
}

void LinkRelay::apply_cut(bool cut) {
    if (!cut) {
        // Their queued connection is accepted and ends at once.
        for (int f : fillers_) {
            ::close(f);
        }
        fillers_.clear();
        return;
    }
    const sockaddr_in self = loopback(port_);
    for (int i = 0; i < 2; ++i) {
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)::connect(f, reinterpret_cast<const sockaddr *>(&self), sizeof self);
        fillers_.push_back(f);
    }
    pollfd first{fillers_[0], POLLOUT, 0};
    (void)::poll(&first, 1, kFillMs);
}

void LinkRelay::accept_all() {
    for (;;) {
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = loopback(upstream_port_);
        if (upstream < 0 ||
            ::connect(upstream, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
            ::close(client);
            if (upstream >= 0) {
                ::close(upstream);
            }
            continue;
        }
        pairs_.emplace_back(client, upstream);
    }
}

bool LinkRelay::pass(int from, int to) {
    std::array<uint8_t, 65536> buf;
    const ssize_t n = ::recv(from, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    if (n == 0) {
        return false;
    }
    for (ssize_t sent = 0; sent < n;) {
        pollfd p{to, POLLOUT, 0};
        const ssize_t m = ::send(to, buf.data() + sent, static_cast<size_t>(n - sent),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (m > 0) {
            sent += m;
        } else if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            (void)::poll(&p, 1, 1000);
        } else {
            return false;
        }
    }
    return true;
}

void LinkRelay::run() {
    // Non-blocking accepts: the queue may hold nothing by the time the loop
    // looks.
    (void)::fcntl(listen_fd_, F_SETFL, O_NONBLOCK);
    for (;;) {
        bool cut = false;
        {
            const std::lock_guard lock(mu_);
            if (stop_) {
                changed_.notify_all();
                return;
            }
            if (want_cut_ != is_cut_) {
                apply_cut(want_cut_);
                is_cut_ = want_cut_;
                changed_.notify_all();
            }
            cut = is_cut_;
        }
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
        if (!cut) {
            fds.push_back({listen_fd_, POLLIN, 0});
            for (const auto &[client, upstream] : pairs_) {
                fds.push_back({client, POLLIN, 0});
                fds.push_back({upstream, POLLIN, 0});
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            char b[16];
            (void)!::read(wake_[0], b, sizeof b);
            continue;
        }
        if (cut) {
            continue;
        }
        const size_t polled = pairs_.size();
        if (fds[1].revents != 0) {
            accept_all();
        }
        std::vector<std::pair<int, int>> kept;
        for (size_t i = 0; i < polled; ++i) {
            const auto [client, upstream] = pairs_[i];
            const short from_client = fds[2 + 2 * i].revents;
            const short from_upstream = fds[3 + 2 * i].revents;
            const bool alive = (from_client == 0 || pass(client, upstream)) &&
                               (from_upstream == 0 || pass(upstream, client));
            if (alive) {
                kept.emplace_back(client, upstream);
            } else {
                ::close(client);
                ::close(upstream);
            }
        }
        // Accepted in this pass: polled from the next one on.
        kept.insert(kept.end(), pairs_.begin() + static_cast<std::ptrdiff_t>(polled), pairs_.end());
        pairs_ = std::move(kept);
    }
}

}  // namespace cnem_test
