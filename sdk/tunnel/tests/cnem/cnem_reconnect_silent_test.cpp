// A path to the gateway that goes silent while the tunnel is up (a firewall
// or a dead route that drops packets rather than refusing them): each
// reconnect attempt's connect ends after two and a half reconnect ticks
// instead of waiting for the kernel's SYN retries, so that three attempts
// without a backup link end the tunnel with 0xb0002 at the pace of the
// ticks; a path that comes back between attempts is found by the attempt of
// the next tick, and one that comes back while an attempt runs, even the
// last one, is used by it; either keeps the tunnel and its address.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/gateway/auth/cauth.h"
#include "sdk/tunnel/cnem/cnem_internal.h"
#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_module.h"
#include "sdk/tunnel/tests/cnem/cnem_gw_kit.h"
#include "sdk/tunnel/tests/cnem/cnem_link_relay.h"

namespace cnem_test {
namespace {

constexpr const char *kConnectFailed = "[Cnem SSL reconnect failed][reason:socket connect failed]";
constexpr const char *kConfirmed = "[Cnem run][reconnect success create timer]";
constexpr const char *kAttemptBegins = "[Cnem reconnect][connect not exist,so RECONNECT]";
constexpr const char *kAttempt = "[Cnem reconnect][current reconnect times = ";

bool logged(const std::string &part, size_t n) {
    return eventually([&] { return Recorder::get().count_log(part) >= n; });
}

// The reconnect tick (each attempt's connect lasts two and a half of them,
// 5 s): long enough that the test restores the path between two attempts.
constexpr uint32_t kSlowReconnectSeconds = 2;
// Detection (two keepalive ticks and a reconnect tick), three attempts and
// two ticks between them, and the slack of a loaded sanitizer build.
constexpr std::chrono::seconds kAttemptsBound{60};

class SilentPathTest : public GwCnemTest {
protected:
    void SetUp() override {
        GwCnemTest::SetUp();
        CNEM_Keepalive_SetSeconds(kTickSeconds, kSlowReconnectSeconds);
    }

    // The gateway behind a relay that the case cuts: the tunnel's login
    // points at the relay.
    void start_behind_relay() {
        start_gateway(base_config());
        relay_ = std::make_unique<LinkRelay>(gw_->port(0));
        ASSERT_NE(relay_->port(), 0);
        auto *auth = static_cast<CAuthCtx *>(client_get_ctx(client_, SCHED_MOD_AUTH));
        std::snprintf(auth->szGateway, sizeof auth->szGateway, "%s", relay_->address().c_str());
    }

    std::unique_ptr<LinkRelay> relay_;
};

struct SilentCase {
    const char *name;
    // Attempts whose connect times out before the path comes back; 3: it
    // never does.
    size_t timed_out;
};

TEST_F(SilentPathTest, EachAttemptEndsWithTheTickAndALinkThatComesBackIsFound) {
    const std::vector<SilentCase> cases = {
        {"back after one attempt", 1},
        {"back after two attempts", 2},
        {"never back", 3},
    };
    for (const SilentCase &k : cases) {
        SCOPED_TRACE(k.name);
        Recorder::get().clear();
        ASSERT_NO_FATAL_FAILURE(start_behind_relay());
        ASSERT_TRUE(bring_up_gw());
        ASSERT_TRUE(ping(1));
        relay_->cut();
        const auto cut = std::chrono::steady_clock::now();
        // The keepalive finds the silence within two ticks and a reconnect
        // tick (6 s here); then each attempt takes its bounded connect (5 s)
        // and the next tick (2 s). A connect left to the kernel's SYN retries
        // would take more than two minutes.
        ASSERT_TRUE(
            eventually([&] { return Recorder::get().count_log(kConnectFailed) >= k.timed_out; },
                       kAttemptsBound))
            << Recorder::get().log_text();
        const double to_failures =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count();
        RecordProperty(std::string("seconds to the timed-out attempts: ") + k.name,
                       std::to_string(to_failures));
        if (k.timed_out < 3) {
            relay_->restore();
            ASSERT_TRUE(logged(kConfirmed, 1)) << Recorder::get().log_text();
            EXPECT_TRUE(ping(2)) << "packets flow on the new connection";
            // The count is cleared before the keepalive is armed again.
            ASSERT_TRUE(logged("[Cnem detective timer create ok]", 2))
                << Recorder::get().log_text();
            EXPECT_EQ(ctx()->ulReconnectFailures, 0u) << "a confirmed reconnect ends the outage";
            EXPECT_EQ(Recorder::get().count_log(kConnectFailed), k.timed_out);
            EXPECT_TRUE(Recorder::get().results().empty());
            EXPECT_EQ(Recorder::get().settings().size(), 1u) << "the shell is not told again";
            EXPECT_EQ(records("tunnel_acl"), 1u) << "the same tunnel, no new access control";
            send_bizctl(CNEM_BIZCTL_STOP);
            ASSERT_TRUE(eventually([] { return Recorder::get().bizctls().size() == 1; }));
        } else {
            ASSERT_TRUE(wait_results(1)) << Recorder::get().log_text();
            EXPECT_EQ(Recorder::get().results(),
                      (std::vector<Result>{{CNEM_MSGTYPE_SESSION, CNEM_CODE_RECONNECT_FAILED}}));
            EXPECT_EQ(Recorder::get().count_log(kConnectFailed), 3u);
            EXPECT_EQ(Recorder::get().count_log(kAttempt), 3u);
            EXPECT_EQ(Recorder::get().count_log("[Link Backup Failed][Get Backup Link Failed]"),
                      1u);
            EXPECT_EQ(Recorder::get().count_log("[Cnem uninit ok]"), 1u);
        }
        relay_.reset();
        gw_->stop();
        gw_.reset();
    }
}

// The path comes back half-way through the third attempt, after the
// kernel's SYN retries of its first connect have passed: the attempt's fresh
// connects find it, and the tunnel goes on with no result.
TEST_F(SilentPathTest, APathBackDuringTheLastAttemptIsUsedByIt) {
    ASSERT_NO_FATAL_FAILURE(start_behind_relay());
    ASSERT_TRUE(bring_up_gw());
    ASSERT_TRUE(ping(1));
    relay_->cut();
    ASSERT_TRUE(
        eventually([&] { return Recorder::get().count_log(kAttemptBegins) >= 3; }, kAttemptsBound))
        << Recorder::get().log_text();
    // The cut's end is the case's input: 2.5 s into the 5 s attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    relay_->restore();
    ASSERT_TRUE(logged(kConfirmed, 1)) << Recorder::get().log_text();
    EXPECT_TRUE(ping(2)) << "packets flow on the new connection";
    EXPECT_EQ(Recorder::get().count_log(kConnectFailed), 2u) << Recorder::get().log_text();
    EXPECT_TRUE(Recorder::get().results().empty()) << Recorder::get().log_text();
    EXPECT_EQ(Recorder::get().settings().size(), 1u) << "the shell is not told again";
    EXPECT_EQ(records("tunnel_acl"), 1u) << "the same tunnel, no new access control";
}

// Two cuts in one tunnel's life, each healing after two timed-out attempts:
// the second cut has its own three attempts, so the tunnel heals again
// instead of ending at the third failed attempt of its life.
TEST_F(SilentPathTest, ASecondCutAfterAHealedOneHasItsOwnAttempts) {
    ASSERT_NO_FATAL_FAILURE(start_behind_relay());
    ASSERT_TRUE(bring_up_gw());
    ASSERT_TRUE(ping(1));
    for (size_t cut = 1; cut <= 2; ++cut) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        relay_->cut();
        ASSERT_TRUE(eventually([&] { return Recorder::get().count_log(kConnectFailed) >= 2 * cut; },
                               kAttemptsBound))
            << Recorder::get().log_text();
        relay_->restore();
        ASSERT_TRUE(logged(kConfirmed, cut)) << Recorder::get().log_text();
        EXPECT_TRUE(ping(static_cast<uint16_t>(cut + 1))) << "packets flow on the new connection";
        EXPECT_EQ(Recorder::get().count_log(kConnectFailed), 2 * cut);
        EXPECT_TRUE(Recorder::get().results().empty()) << Recorder::get().log_text();
    }
    EXPECT_EQ(Recorder::get().count_log("[Link Backup Failed]"), 0u);
    EXPECT_EQ(Recorder::get().settings().size(), 1u) << "the shell is not told again";
}

// A stop while an attempt waits on the silent path (the logout gives up the
// connects under a limit): the attempt ends at once, as no failure of the
// link, and the stop is not held for the rest of the attempt's connect.
TEST_F(SilentPathTest, AStopDuringAnAttemptGivesItUp) {
    constexpr const char *kGivenUp = "[Cnem reconnect][given up: the tunnel stops]";
    ASSERT_NO_FATAL_FAILURE(start_behind_relay());
    ASSERT_TRUE(bring_up_gw());
    ASSERT_TRUE(ping(1));
    relay_->cut();
    ASSERT_TRUE(
        eventually([&] { return Recorder::get().count_log(kAttemptBegins) >= 1; }, kAttemptsBound))
        << Recorder::get().log_text();
    CNEM_Reconnect_GiveUp();
    ASSERT_TRUE(logged(kGivenUp, 1)) << Recorder::get().log_text();
    // The connection layer's own line: the connect was given up, not timed out.
    const std::string text = Recorder::get().log_text();
    EXPECT_NE(text.find("given up][reason:the tunnel stops]"), std::string::npos) << text;
    EXPECT_EQ(text.find("connect time limit"), std::string::npos) << text;
    EXPECT_EQ(Recorder::get().count_log(kAttempt), 0u) << "not counted as a failed attempt";
    send_bizctl(CNEM_BIZCTL_STOP);
    ASSERT_TRUE(eventually([] { return Recorder::get().bizctls().size() == 1; }));
    EXPECT_TRUE(Recorder::get().results().empty()) << Recorder::get().log_text();
    // The next tunnel reconnects again.
    relay_.reset();
    gw_->stop();
    gw_.reset();
    Recorder::get().clear();
    ASSERT_NO_FATAL_FAILURE(start_behind_relay());
    ASSERT_TRUE(bring_up_gw());
    EXPECT_FALSE(cnem_reconnect_give_up_flag()->load()) << "a new tunnel reconnects again";
}

}  // namespace
}  // namespace cnem_test
