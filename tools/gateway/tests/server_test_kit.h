// What the gateway server suites share: test certificates made once per
// process, the base configuration, a GM-TLS client with the project's client
// role, and a count of the process's open descriptors.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sdk/gateway/gmtls/gmtls_session.h"
#include "tools/gateway/lib/gateway_server.h"
#include "tools/gateway/lib/wire_format.h"

namespace pelk::gw::test {

using Bytes = std::vector<uint8_t>;

inline const PemBundle &test_pem() {
    static const PemBundle pem = [] {
        std::string error;
        auto p = make_test_pki("gateway.test", {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, error);
        if (!p) {
            ADD_FAILURE() << error;
            return PemBundle{};
        }
        return *p;
    }();
    return pem;
}

inline const GmPemBundle &test_gm_pem() {
    static const GmPemBundle pem = [] {
        std::string error;
        auto p = make_gm_test_pki("gateway.test", {"127.0.0.1", "127.0.0.3"}, error);
        if (!p) {
            ADD_FAILURE() << error;
            return GmPemBundle{};
        }
        return *p;
    }();
    return pem;
}

inline Bytes first_connect_request(const std::string &domain) {
    FirstConnectRequest req;
    req.os_type = "IOS64";
    req.domain_name = domain;
    req.trailer = 1;
    return encode_first_connect_request(req);
}

// Two TLS listeners on 127.0.0.1 and 127.0.0.2, one account.
inline Config base_config() {
    Config c;
    c.listeners.resize(2);
    c.listeners[0].address = "127.0.0.1";
    c.listeners[1].address = "127.0.0.2";
    c.first_connect.auth_type = 3;
    c.first_connect.link_backup = true;
    c.first_connect.links = {LinkConfig{"", 0, 1}, LinkConfig{"198.18.0.9", 443, -1}};
    c.first_connect.client_name = "Demo Gateway";
    AccountConfig alice;
    alice.user = "alice";
    alice.password = "Secret-1";
    alice.user_id = 5;
    c.accounts.push_back(alice);
    c.io_timeout_ms = 2000;
    return c;
}

// The base configuration with a third listener, GM-TLS on 127.0.0.3.
inline Config config_with_gm() {
    Config c = base_config();
    ListenerConfig gm;
    gm.address = "127.0.0.3";
    gm.protocol = Protocol::kGmTls;
    c.listeners.push_back(gm);
    return c;
}

// A blocking GM-TLS client with the project's client role.
class GmClient {
public:
    ~GmClient() {
        session_.reset();
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // Connects to 127.0.0.3 and completes a verified handshake.
    bool connect(uint16_t port, const std::string &ca_pem,
                 const std::string &host = "gateway.test") {
        gmtls::Config cfg;
        cfg.role = gmtls::Role::kClient;
        cfg.ca_pem = ca_pem;
        cfg.host_name = host;
        std::string error;
        auto ctx = gmtls::Context::create(cfg, error);
        if (!ctx) {
            ADD_FAILURE() << error;
            return false;
        }
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.3", &sa.sin_addr);
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            return false;
        }
        session_ = gmtls::Session::create(ctx, fd_);
        return session_ && session_->handshake() == 1;
    }

    bool send(const Bytes &data) {
        return session_->write(data.data(), data.size()) == static_cast<int>(data.size());
    }

    // Everything until the gateway ends the connection (or 5 s of silence).
    Bytes read_all() {
        Bytes out;
        uint8_t buf[2048];
        int n;
        while ((n = session_->read(buf, sizeof buf)) > 0) {
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    // How the last read ended: kErrorZeroReturn after close_notify,
    // kErrorSyscall at a bare end of the stream.
    int end_error() const { return session_->last_error(); }
    const gmtls::Connection &connection() const { return session_->connection(); }

private:
    int fd_ = -1;
    std::unique_ptr<gmtls::Session> session_;
};

// One request over GM-TLS; the answer, or nullopt when the handshake fails.
inline std::optional<Bytes> gm_exchange(uint16_t port, const Bytes &request,
                                        const std::string &ca_pem,
                                        const std::string &host = "gateway.test") {
    GmClient c;
    if (!c.connect(port, ca_pem, host) || !c.send(request)) {
        return std::nullopt;
    }
    return c.read_all();
}

// Descriptors the process holds now, pipes aside: a thread that starts
// under the sanitizers holds a pipe for a moment (their probe of its
// memory), so a count taken while the gateway's threads start would be too
// high; the gateway itself opens no pipes.
inline size_t open_descriptors() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (const dirent *e = readdir(d)) {
            char target[64] = {};
            const ssize_t len = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
            n += len < 0 ||
                 std::string_view(target, static_cast<size_t>(len)).rfind("pipe:", 0) != 0;
        }
        closedir(d);
    }
    return n;
}

// Waits (generously) until the process holds `want` descriptors; the count
// it saw last.
inline size_t wait_for_descriptors(size_t want) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t n = open_descriptors();
    while (n != want && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = open_descriptors();
    }
    return n;
}

}  // namespace pelk::gw::test
