// The gateway under hostile clients: handshakes that trickle in a byte at a
// time end at their deadline, give way to good clients when every slot is
// taken, and every finished connection gives its descriptor back at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/gateway/lib/gateway_server.h"
#include "tools/gateway/tests/server_test_kit.h"
#include "tools/gateway/tests/tls_client.h"

namespace pelk::gw {
namespace {

using test::Bytes;
using test::first_connect_request;
using test::test_gm_pem;
using test::test_pem;
using test::TlsClient;
using test::wait_for_records;

// Clients that open a connection, send the header of a handshake record
// announcing 16384 bytes, then one byte of it per tick: a handshake that
// never ends on its own, and never leaves the gateway quiet for long.
class SlowLoris {
public:
    SlowLoris() : thread_([this] { run(); }) {}
    ~SlowLoris() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        for (const Conn &c : conns_) {
            ::close(c.fd);
        }
    }
    SlowLoris(const SlowLoris &) = delete;
    SlowLoris &operator=(const SlowLoris &) = delete;

    // Opens one more connection; its index, or -1.
    int open(const std::string &ip, uint16_t port, bool gm) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
        // Record type handshake, version 3.1 (TLS) or 1.1 (GM-TLS), 16384 bytes.
        const uint8_t header[5] = {22, static_cast<uint8_t>(gm ? 1 : 3), 1, 0x40, 0x00};
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            ::send(fd, header, sizeof header, MSG_NOSIGNAL) != sizeof header) {
            ADD_FAILURE() << "slow client cannot connect to " << ip << ":" << port;
            if (fd >= 0) {
                ::close(fd);
            }
            return -1;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        std::lock_guard lock(mu_);
        conns_.push_back(Conn{fd, false});
        return static_cast<int>(conns_.size() - 1);
    }

    bool closed(int i) const {
        std::lock_guard lock(mu_);
        return conns_.at(static_cast<size_t>(i)).closed;
    }

    // Waits (generously) until the gateway has ended each of `which`.
    bool wait_closed(const std::vector<int> &which) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::all_of(which.begin(), which.end(),
                               [&](int i) { return conns_.at(static_cast<size_t>(i)).closed; });
        });
    }

private:
    struct Conn {
        int fd;
        bool closed;
    };
    static constexpr auto kTick = std::chrono::milliseconds(50);

    // The end of the stream or a reset marks a connection closed.
    static bool still_open(int fd) {
        uint8_t sink[256];
        for (;;) {
            ssize_t n = ::recv(fd, sink, sizeof sink, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                return false;
            }
            if (n < 0) {
                break;
            }
        }
        const uint8_t zero = 0;
        return ::send(fd, &zero, 1, MSG_NOSIGNAL) == 1 || errno == EAGAIN;
    }

    void run() {
        std::unique_lock lock(mu_);
        while (!stop_) {
            for (Conn &c : conns_) {
                if (!c.closed && !still_open(c.fd)) {
                    c.closed = true;
                }
            }
            cv_.notify_all();
            cv_.wait_for(lock, kTick, [&] { return stop_; });
        }
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Conn> conns_;
    bool stop_ = false;
    std::thread thread_;
};

class GatewayHostileTest : public ::testing::Test {
protected:
    void start(Config config) {
        gw_ = std::make_unique<Gateway>(config, test_pem(), test_gm_pem());
        std::string error;
        ASSERT_TRUE(gw_->start(error)) << error;
    }

    // Waits (generously) until the gateway holds these connections.
    bool wait_for_connections(size_t handshaking, size_t serving) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            Gateway::ConnectionCounts n = gw_->connections();
            if (n.handshaking == handshaking && n.serving == serving) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= until) {
                ADD_FAILURE() << n.handshaking << " handshaking, " << n.serving << " serving";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    Bytes tls_exchange(const Bytes &request) {
        TlsClient c;
        EXPECT_TRUE(c.connect("127.0.0.1", gw_->port(0), test_pem().ca_cert));
        EXPECT_TRUE(c.send(request));
        return c.read_all();
    }

    Bytes gm_exchange(const Bytes &request) {
        return test::gm_exchange(gw_->port(2), request, test_gm_pem().ca_cert).value_or(Bytes{});
    }

    std::unique_ptr<Gateway> gw_;
};

// Handshakes that keep trickling in end at the deadline of the whole
// handshake, on both listeners, and the gateway serves on.
TEST_F(GatewayHostileTest, TricklingHandshakesEndAtTheirDeadline) {
    Config config = test::config_with_gm();
    config.handshake_timeout_ms = 500;
    start(config);
    SlowLoris slow;
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(slow.open("127.0.0.1", gw_->port(0), false));
        held.push_back(slow.open("127.0.0.3", gw_->port(2), true));
    }
    EXPECT_TRUE(slow.wait_closed(held));
    auto records = wait_for_records(gw_->log(), held.size());
    ASSERT_EQ(records.size(), held.size());
    for (const RequestRecord &r : records) {
        EXPECT_EQ(r.kind, "handshake");
        EXPECT_EQ(r.outcome, "failed");
        EXPECT_EQ(r.reason, "handshake not finished within 500 ms");
    }
    EXPECT_TRUE(wait_for_connections(0, 0));
    EXPECT_EQ(tls_exchange(first_connect_request("gw")).size(), 792u);
    EXPECT_EQ(gm_exchange(first_connect_request("gw")).size(), 792u);
}

// With every slot held by a trickling handshake, a good client is served at
// once: the oldest unfinished handshake gives way to it. Connections past
// their handshake are never dropped for a newcomer.
TEST_F(GatewayHostileTest, GoodClientsAreServedWhileSlowHandshakesHoldEverySlot) {
    Config config = test::config_with_gm();
    config.max_connections = 4;
    config.handshake_timeout_ms = 600000;  // no deadline frees a slot here
    start(config);
    SlowLoris slow;
    std::vector<int> held;
    // One at a time: the listeners accept on threads of their own, and the
    // order of acceptance decides which handshake is the oldest.
    for (size_t i = 0; i < 4; ++i) {
        held.push_back(
            slow.open(i % 2 ? "127.0.0.3" : "127.0.0.1", gw_->port(i % 2 ? 2 : 0), i % 2 != 0));
        ASSERT_TRUE(wait_for_connections(i + 1, 0));
    }

    struct Step {
        const char *name;
        bool gm;
        int gives_way;  // the slow client that is dropped for it
    };
    const std::vector<Step> steps = {{"TLS client", false, 0}, {"GM-TLS client", true, 1}};
    size_t records = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        Bytes reply = s.gm ? gm_exchange(first_connect_request("gw"))
                           : tls_exchange(first_connect_request("gw"));
        EXPECT_EQ(reply.size(), 792u);
        EXPECT_TRUE(slow.wait_closed({held[static_cast<size_t>(s.gives_way)]}));
        auto log = wait_for_records(gw_->log(), records + 2);
        ASSERT_EQ(log.size(), records + 2);
        size_t dropped = 0;
        size_t answered = 0;
        for (size_t i = records; i < log.size(); ++i) {
            dropped += log[i].kind == "handshake" && log[i].outcome == "dropped" &&
                       log[i].reason.find("every connection slot taken") != std::string::npos;
            answered += log[i].kind == "first_connect" && log[i].outcome == "body 776";
        }
        EXPECT_EQ(dropped, 1u);
        EXPECT_EQ(answered, 1u);
        records = log.size();
        // The younger slow clients still hold theirs; one more fills the slot again.
        for (size_t i = static_cast<size_t>(s.gives_way) + 1; i < held.size(); ++i) {
            EXPECT_FALSE(slow.closed(held[i])) << "slow client " << i;
        }
        // The good client has its answer once the gateway's TLS shutdown
        // arrives, which can be before the gateway lets go of its slot: a
        // newcomer then would be the fifth and drop another slow client.
        ASSERT_TRUE(wait_for_connections(3, 0));
        held.push_back(slow.open("127.0.0.1", gw_->port(0), false));
        ASSERT_TRUE(wait_for_connections(4, 0));
    }

    // Four connections past their handshake: a newcomer is refused, none of
    // them is dropped.
    Config holding = config;
    Fault hold;
    hold.action = FaultAction::kSilent;
    holding.listeners[0].faults = {hold};
    gw_->set_config(holding);
    std::vector<std::unique_ptr<TlsClient>> served;
    for (int i = 0; i < 4; ++i) {
        served.push_back(std::make_unique<TlsClient>());
        ASSERT_TRUE(served.back()->connect("127.0.0.1", gw_->port(0), test_pem().ca_cert));
        ASSERT_TRUE(served.back()->send(first_connect_request("gw")));
    }
    ASSERT_TRUE(wait_for_connections(0, 4));
    EXPECT_TRUE(slow.wait_closed(std::vector<int>(held.begin() + 2, held.end())));
    TlsClient extra;
    EXPECT_FALSE(extra.connect("127.0.0.1", gw_->port(0), test_pem().ca_cert));
    // Four dropped handshakes, four requests held silent, one refusal.
    auto log = wait_for_records(gw_->log(), records + 4 + 4 + 1);
    ASSERT_EQ(log.size(), records + 4 + 4 + 1);
    size_t dropped = 0;
    size_t silent = 0;
    size_t refused = 0;
    for (size_t i = records; i < log.size(); ++i) {
        dropped += log[i].outcome == "dropped";
        silent += log[i].outcome == "silent (fault)";
        refused += log[i].kind == "connection" && log[i].outcome == "rejected" &&
                   log[i].reason == "4 connections open already";
    }
    EXPECT_EQ(dropped, 4u);
    EXPECT_EQ(silent, 4u);
    EXPECT_EQ(refused, 1u);
    EXPECT_EQ(gw_->connections().serving, 4u);
}

// A connection's descriptor goes back as soon as the connection ends, not
// when the next one is accepted: after every kind of ending, with no other
// connection coming, the count of open descriptors falls back.
TEST_F(GatewayHostileTest, DescriptorIsClosedWhenTheConnectionEnds) {
    start(test::config_with_gm());
    const size_t baseline = test::open_descriptors();
    struct Case {
        const char *name;
        std::function<void()> run;
    };
    const Bytes good = first_connect_request("gw");
    const std::vector<Case> cases = {
        {"TLS request answered", [&] { EXPECT_EQ(tls_exchange(good).size(), 792u); }},
        {"TLS request refused",
         [&] {
             EXPECT_TRUE(tls_exchange(Bytes{0, 1, 2, 3}).empty());
         }},
        {"TLS handshake only",
         [&] {
             TlsClient c;
             EXPECT_TRUE(c.connect("127.0.0.1", gw_->port(0), test_pem().ca_cert));
         }},
        {"TLS handshake refused by the client",
         [&] {
             TlsClient c;
             EXPECT_FALSE(c.connect("127.0.0.1", gw_->port(0), test_gm_pem().ca_cert));
         }},
        {"GM-TLS request answered", [&] { EXPECT_EQ(gm_exchange(good).size(), 792u); }},
        {"GM-TLS handshake refused by the client",
         [&] { EXPECT_FALSE(test::gm_exchange(gw_->port(2), good, test_pem().ca_cert)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
        EXPECT_EQ(test::wait_for_descriptors(baseline), baseline);
        EXPECT_TRUE(wait_for_connections(0, 0));
    }
}

}  // namespace
}  // namespace pelk::gw
