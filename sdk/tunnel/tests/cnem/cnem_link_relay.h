// A TCP relay on loopback in front of the test gateway that can go silent,
// as a path behind a firewall that drops rather than refuses: while it is
// cut nothing passes either way and new connections are never answered
// (their SYNs are dropped: the relay stops accepting and its one-place
// accept queue is kept full); restored, it relays again. The tunnel's
// connections go to the relay, so the test never changes the address the
// engine reads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cnem_test {

class LinkRelay {
public:
    // Relays to 127.0.0.1:`upstream_port`.
    explicit LinkRelay(uint16_t upstream_port);
    ~LinkRelay();
    LinkRelay(const LinkRelay &) = delete;
    LinkRelay &operator=(const LinkRelay &) = delete;

    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Return once the relay acts on the change.
    void cut();
    void restore();

private:
    void run();
    void apply_cut(bool cut);
    void accept_all();
    // Moves what one side has to the other; false when that side ended.
    static bool pass(int from, int to);

    uint16_t upstream_port_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::vector<std::pair<int, int>> pairs_;  // client, upstream (relay thread)
    std::vector<int> fillers_;                // relay thread
    std::mutex mu_;
    std::condition_variable changed_;
    bool want_cut_ = false;  // under mu_
    bool is_cut_ = false;    // under mu_
    bool stop_ = false;      // under mu_
    std::thread thread_;
};

}  // namespace cnem_test
