// Helpers of the connection tests: a log recorder and small loopback peers
// on 127.0.0.1 that run on their own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/support/log_capture.h"
#include "sdk/gateway/netc/netc_socket.h"

namespace netc_test {

// Engine memory (the system partition behind VOS_Malloc) for every test.
class EngineEnv : public ::testing::Environment {
public:
    void SetUp() override;
};

// Records every engine log line while it lives.
class LogRecorder {
public:
    bool contains(const std::string &part) const { return capture_.has(part); }
    // Every line, for failure messages.
    std::string all() const { return capture_.dump(); }

private:
    pelk_test::ScopedLogCapture capture_;
};

// Short time limits for the suites; restores the previous ones on exit.
class ShortTimeouts {
public:
    explicit ShortTimeouts(uint32_t ms = 300);
    ~ShortTimeouts();

private:
    NetcTimeouts saved_;
};

// A loopback listener whose accepted connections are served one after the
// other by `serve` on a thread of its own. Ending the peer shuts down the
// connection being served, so that a serve waiting on it returns.
class TcpPeer {
public:
    using Serve = std::function<void(int fd)>;
    explicit TcpPeer(Serve serve);
    ~TcpPeer();
    TcpPeer(const TcpPeer &) = delete;
    TcpPeer &operator=(const TcpPeer &) = delete;

    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex served_mu_;
    int served_fd_ = -1;  // the connection being served, under served_mu_
    std::thread thread_;
};

// Peers for TcpPeer. They wait for the client, or for the end of the peer,
// however long a slow machine takes.
void serve_echo(int fd);    // returns what comes until the client closes
void serve_silent(int fd);  // reads nothing, closes when the client or the test ends
void serve_close(int fd);   // closes at once
void serve_reset(int fd);   // resets the connection at once (SO_LINGER 0)

// A loopback UDP socket that returns every datagram to its sender.
class UdpEcho {
public:
    UdpEcho();
    ~UdpEcho();
    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A loopback listener whose accept queue is full: the kernel drops every
// further SYN, so a connect to it stays in progress as towards a gateway
// behind a firewall that drops rather than refuses.
class FullListener {
public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener &) = delete;
    FullListener &operator=(const FullListener &) = delete;
    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> fillers_;
};

// A loopback TCP port with no listener (bound and closed again).
uint16_t refused_port();
// A free loopback TCP port for a server started by the test.
uint16_t free_port();

// Runs `body` on a thread in a network namespace of its own whose loopback
// is up, once `setup` (run there too, so that programs it runs share the
// namespace) returned no reason to stop. Nothing else connects there, and
// a connect to a port no one listens on is refused at once. Empty when it
// ran, else why not.
std::string in_own_loopback(const std::function<std::string()> &setup,
                            const std::function<void()> &body);
// The connects of the calling thread's network namespace that reached
// SYN-SENT (Tcp ActiveOpens of /proc/thread-self/net/snmp), or -1.
long active_opens();

}  // namespace netc_test
