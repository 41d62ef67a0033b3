// Helpers shared by the event-loop and channel-manager tests: a loop on its
// own thread, loopback UDP sockets and a log-line recorder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/log/ddm_log.h"
#include "sdk/core/evloop/evloop.h"
#include "platform/tests/support/eventually.h"

namespace evtest {

inline constexpr std::chrono::seconds kSoon{30};

// The default of 30 seconds converts without loss to 30000 ms, and the predicate goes on with a
// step of 2 ms.
inline bool Eventually(const std::function<bool()> &pred, std::chrono::milliseconds limit = kSoon) {
    return pelk_test::Eventually(pred, limit, std::chrono::milliseconds(2));
}

// Records every engine log line.
class LogRecorder {
public:
    // The instance is stored before the callback is installed, so a line logged right after the
    // switch already finds its recorder.
    LogRecorder() {
        Instance() = this;
        ddm_log_SetCallBack(&LogRecorder::Write);
    }
    // Teardown runs in the reverse order of the constructor. One recorder may exist at a time,
    // because all share a single static pointer, and it has to outlive the threads that log: Write
    // reads that pointer before it takes the lock.
    ~LogRecorder() {
        ddm_log_SetCallBack(nullptr);
        Instance() = nullptr;
    }
    bool Contains(const std::string &needle) {
        std::lock_guard<std::mutex> lock(mu_);
        for (const std::string &line : lines_) {
            if (line.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // Counts matching lines, not occurrences: a line that holds the needle twice adds one.
    size_t Count(const std::string &needle) {
        std::lock_guard<std::mutex> lock(mu_);
        size_t n = 0;
        for (const std::string &line : lines_) {
            n += line.find(needle) != std::string::npos ? 1 : 0;
        }
        return n;
    }

private:
    static LogRecorder *&Instance() {
        static LogRecorder *instance = nullptr;
        return instance;
    }
    // Static because the callback is a plain function pointer without a context argument; the
    // recorder is found through Instance().
    static int32_t Write(uint32_t /*module*/, uint32_t /*level*/, const char *text) {
        LogRecorder *self = Instance();
        if (self != nullptr) {
            std::lock_guard<std::mutex> lock(self->mu_);
            self->lines_.emplace_back(text);
        }
        return 0;
    }
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// A UDP socket bound to 127.0.0.1 on a free port.
struct UdpSocket {
    int fd = -1;
    uint16_t port = 0;
    UdpSocket() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port was left at 0, so bind lets the kernel choose one and getsockname reads it
        // back. If a step fails, port stays 0, which is what a caller can test.
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
        }
    }
    ~UdpSocket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // A copy would close the same descriptor twice.
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;
    bool SendTo(uint16_t to, const std::string &data) const {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(to);
        // True means that the whole datagram was handed to the kernel, not that a peer received
        // it.
        return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&addr),
                        sizeof addr) == static_cast<ssize_t>(data.size());
    }
};

// An event base whose loop runs on its own thread for the test's lifetime.
class RunningLoop {
public:
    RunningLoop() : base_(evloop::event_base_new()) {
        if (base_ != nullptr) {
            thread_ = std::thread([this] { evloop::event_base_loop(base_); });
        }
    }
    // The order matters: the loop is told to exit, the thread is joined, and only then is the base
    // freed, since the loop uses it until it returns.
    ~RunningLoop() {
        evloop::event_base_loopexit(base_);
        if (thread_.joinable()) {
            thread_.join();
        }
        evloop::event_base_free(base_);
    }
    RunningLoop(const RunningLoop &) = delete;
    RunningLoop &operator=(const RunningLoop &) = delete;
    evloop::event_base *base() const { return base_; }

private:
    evloop::event_base *base_;
    std::thread thread_;
};

}  // namespace evtest
