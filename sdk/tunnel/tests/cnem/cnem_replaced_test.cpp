// A gateway that closes the tunnel's connection again and again, as one
// does when a second device of the same account takes the session over and
// is taken over in turn: the engine replaces a closed connection at once
// only three times within a keepalive tick's span, then leaves the next one
// to the keepalive, and reconnects at once again once a span has passed.
// Two quick moves of the host's path (a handover and its return), which end
// the connection each time, both still reconnect at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_internal.h"
#include "sdk/tunnel/cnem/cnem_module.h"
#include "sdk/tunnel/tests/cnem/cnem_gw_kit.h"

namespace cnem_test {
namespace {

const std::string kSessionText = std::to_string(kSession);
constexpr const char *kConfirmed = "[Cnem run][reconnect success create timer]";
constexpr const char *kReconnectNow = "[SSL channel closed, reconnect now]";
constexpr const char *kReconnectBegins = "[Cnem reconnect][connect not exist,so RECONNECT]";
constexpr const char *kOpened = "[Cnem Reconnect OK]";
constexpr const char *kAttemptFailed = "[Cnem reconnect][current reconnect times = ";
// At-once reconnects the engine makes within one keepalive tick's span.
constexpr size_t kAtOnce = 3;
// Ticks far longer than any wait of these tests: only the closed connection
// itself can start the reconnect in time.
constexpr uint32_t kNeverSeconds = 600;

std::string drop_link_cmd() {
    return R"({"cmd":"drop_link","session":)" + kSessionText + "}";
}

bool logged(const std::string &part, size_t n,
            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return eventually([&] { return Recorder::get().count_log(part) >= n; }, limit);
}

// The lines of the tunnel module, in order.
std::vector<std::string> module_lines() {
    std::vector<std::string> lines;
    std::istringstream in(Recorder::get().log_text());
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("8/", 0) == 0) {
            lines.push_back(l);
        }
    }
    return lines;
}

bool has(const std::string &line, const char *part) {
    return line.find(part) != std::string::npos;
}

// The clock the engine counts its at-once reconnects by, moved by the test
// alone: a loaded machine that takes seconds for a reconnect does not
// spread the gateway's closes over more than one span.
std::atomic<int64_t> g_now_ms{1'000'000};
int64_t test_clock() {
    return g_now_ms.load();
}

class ReplacedConnectionTest : public GwCnemTest {
protected:
    void TearDown() override {
        GwCnemTest::TearDown();
        CNEM_Keepalive_SetClock(nullptr);
    }
    // The gateway ends the tunnel's current connection.
    void drop() {
        ASSERT_NE(control(drop_link_cmd()).find("\"ok\":true"), std::string::npos);
        ++drops_;
    }
    size_t connections() { return records("tunnel_session", "started"); }

    size_t drops_ = 0;
};

// Each time the engine's new connection is confirmed, the gateway closes it
// again. Within one keepalive tick's span, three closes are replaced at
// once; the fourth, and one after the keepalive's reconnect, wait for the
// keepalive (its tick, then the reconnect tick), so that the gateway sees
// no connection between such a close and the keepalive's reconnect. A span
// later a close is replaced at once again, and once the gateway stops
// closing, the tunnel carries traffic on the same login and address.
TEST_F(ReplacedConnectionTest, AGatewayThatKeepsClosingIsLeftToTheKeepalive) {
    // The keepalive's reconnect: two ticks at most (one that still finds the
    // address reply, one that sends the keepalive), the reconnect tick, the
    // connect.
    constexpr auto kKeepaliveLimit = std::chrono::seconds(2 * kTickSeconds + 30);
    const std::string left = "[Cnem reconnect][SSL channel closed, " + std::to_string(kAtOnce) +
                             " reconnects within " + std::to_string(kTickSeconds) +
                             " s, wait for keepalive]";
    CNEM_Keepalive_SetClock(&test_clock);
    start_gateway(base_config());
    ASSERT_TRUE(bring_up_gw(CNEM_TUNNELMODE_TLS));
    ASSERT_TRUE(ping(1));

    // The gateway closes a connection as soon as its address is confirmed
    // (the tunnel's first one is).
    for (size_t i = 0; i <= kAtOnce; ++i) {
        ASSERT_TRUE(logged(kConfirmed, drops_)) << Recorder::get().log_text();
        ASSERT_NO_FATAL_FAILURE(drop());
    }
    ASSERT_TRUE(logged(left, 1)) << Recorder::get().log_text();
    EXPECT_EQ(Recorder::get().count_log(kReconnectNow), kAtOnce);
    EXPECT_EQ(connections(), 1 + kAtOnce) << gateway_log();
    ASSERT_TRUE(logged(kConfirmed, drops_, kKeepaliveLimit)) << Recorder::get().log_text();
    EXPECT_EQ(connections(), 2 + kAtOnce) << gateway_log();

    // Still within the span: the keepalive's reconnect started no new count.
    ASSERT_NO_FATAL_FAILURE(drop());
    ASSERT_TRUE(logged(left, 2)) << Recorder::get().log_text();
    EXPECT_EQ(connections(), 2 + kAtOnce) << gateway_log();
    ASSERT_TRUE(logged(kConfirmed, drops_, kKeepaliveLimit)) << Recorder::get().log_text();
    EXPECT_EQ(connections(), 3 + kAtOnce) << gateway_log();

    // A span after the first of them: at once again.
    g_now_ms.fetch_add(int64_t{kTickSeconds} * 1000);
    ASSERT_NO_FATAL_FAILURE(drop());
    ASSERT_TRUE(logged(kConfirmed, drops_)) << Recorder::get().log_text();
    EXPECT_EQ(Recorder::get().count_log(kReconnectNow), kAtOnce + 1);
    EXPECT_EQ(Recorder::get().count_log(left), 2u);
    EXPECT_EQ(connections(), 4 + kAtOnce) << gateway_log();

    // After each "wait for keepalive", the next connection was opened by the
    // keepalive's reconnect tick, not at once.
    const std::vector<std::string> lines = module_lines();
    size_t waits = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!has(lines[i], "wait for keepalive]")) {
            continue;
        }
        ++waits;
        size_t j = i + 1;
        while (j < lines.size() && !has(lines[j], kReconnectBegins)) {
            EXPECT_FALSE(has(lines[j], kOpened)) << "a connection before the keepalive's";
            ++j;
        }
        ASSERT_LT(j, lines.size());
        EXPECT_FALSE(has(lines[j - 1], kReconnectNow)) << lines[j - 1];
    }
    EXPECT_EQ(waits, 2u);
    EXPECT_EQ(Recorder::get().count_log(kAttemptFailed), 0u);
    // The gateway closes no more: the tunnel is up on the same login and
    // address, and carries traffic.
    EXPECT_EQ(records("tunnel_acl"), 1u);
    EXPECT_EQ(records("tunnel_vip"), connections());
    EXPECT_TRUE(ping(2)) << "packets flow on the last connection";
    EXPECT_TRUE(Recorder::get().results().empty());
}

struct MovesCase {
    const char *name;
    uint32_t mode;
};

void PrintTo(const MovesCase &k, std::ostream *os) {
    *os << k.name;
}

class QuickPathMovesTest : public ReplacedConnectionTest,
                           public ::testing::WithParamInterface<MovesCase> {};

// A move of the host's path and its return soon after each end the
// connection: both reconnect at once, with ticks that would take minutes.
TEST_P(QuickPathMovesTest, BothReconnectAtOnce) {
    constexpr size_t kMoves = 2;
    CNEM_Keepalive_SetSeconds(kNeverSeconds, kNeverSeconds);
    start_gateway(base_config());
    ASSERT_TRUE(bring_up_gw(GetParam().mode));
    ASSERT_TRUE(ping(1));
    for (size_t move = 1; move <= kMoves; ++move) {
        ASSERT_NO_FATAL_FAILURE(drop());
        ASSERT_TRUE(logged(kConfirmed, move)) << Recorder::get().log_text();
        EXPECT_TRUE(ping(static_cast<uint16_t>(move + 1))) << "after move " << move;
    }
    EXPECT_EQ(Recorder::get().count_log(kReconnectNow), kMoves);
    EXPECT_EQ(Recorder::get().count_log("wait for keepalive]"), 0u);
    EXPECT_EQ(connections(), 1 + kMoves);
    EXPECT_EQ(records("tunnel_acl"), 1u);
    EXPECT_TRUE(Recorder::get().results().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, QuickPathMovesTest,
                         ::testing::Values(MovesCase{"Tls", CNEM_TUNNELMODE_TLS},
                                           MovesCase{"Udp", CNEM_TUNNELMODE_UDP}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cnem_test
