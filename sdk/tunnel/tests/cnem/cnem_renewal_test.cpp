// Lease renewals that come due while a reconnect is under way, against the
// scripted gateway: a new connection starts with its address request, so a
// renewal waits until the gateway confirmed the address on it; once the
// address reply confirmed it (the gateway kept the tunnel and answers with
// the address it had), the renewal that waited leaves. A renewal that waits
// is due all the same: T2 still arms the lease's end, after every renewal.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_module.h"
#include "sdk/tunnel/tests/cnem/cnem_test_kit.h"

namespace cnem_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kT1Waits =
    "[Cnem Send Relet For T1][a reconnect is under way, the renewal waits]";
constexpr const char *kT2Waits =
    "[Cnem Send Relet For T2][a reconnect is under way, the renewal waits]";
constexpr const char *kConfirmed = "[Cnem run][reconnect success create timer]";
// Longer than any case: only the closed connection starts a reconnect.
constexpr uint32_t kNeverSeconds = 600;

// The address reply of a gateway that kept the tunnel: the address it had,
// no DHCP asked for.
std::vector<uint8_t> kept_address_frame() {
    pelk::tunnel::peer::NetCfgReply r = static_reply();
    r.word0 = kDhcpAddress;
    return vip_frame(r);
}

// The client's next frame is its address request (CMDType 3).
bool next_is_vip_request(TunnelPeer &peer) {
    const auto f = peer.read_frame();
    return f && f->size() == CNEM_MSG_HEAD_SIZE && (*f)[13] == CNEM_CMD_VIP;
}

// Waits until `part` was logged `n` times.
bool logged(const std::string &part, size_t n = 1) {
    return eventually([&] { return Recorder::get().count_log(part) >= n; });
}

struct DueCase {
    const char *name;
    // T1 comes due while the reconnect's connect waits for the gateway's
    // handshake; otherwise while the address request waits for its answer.
    bool during_connect;
};

class RenewalTest : public CnemTest {};

TEST_F(RenewalTest, ARenewalDueDuringAReconnectLeavesOnceTheAddressReplyConfirmedIt) {
    constexpr uint32_t kT1Seconds = 2;
    // The reconnect tick bounds the address check (4 s) and an attempt's
    // connect (2.5 ticks): both outlast T1.
    CNEM_Keepalive_SetSeconds(kNeverSeconds, 4);
    const std::vector<DueCase> cases = {
        {"T1 due during the connect", true},
        {"T1 due during the address check", false},
    };
    for (const DueCase &k : cases) {
        SCOPED_TRACE(k.name);
        Recorder::get().clear();
        ASSERT_TRUE(bring_up_dhcp({3600, kT1Seconds, 3000}));
        const auto t1_due = Clock::now() + std::chrono::seconds(kT1Seconds);
        // The gateway closes the connection; the client connects anew at once.
        peer_->close_conn();
        if (k.during_connect) {
            // The handshake is answered only once T1 has come due.
            ASSERT_TRUE(logged("[connect not exist,so RECONNECT]")) << Recorder::get().log_text();
            while (Clock::now() < t1_due + std::chrono::milliseconds(500)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        ASSERT_TRUE(peer_->accept()) << Recorder::get().log_text();
        // The new connection starts with the address request: the renewal
        // that came due waits.
        EXPECT_TRUE(next_is_vip_request(*peer_)) << Recorder::get().log_text();
        ASSERT_TRUE(logged(kT1Waits)) << Recorder::get().log_text();
        EXPECT_EQ(Recorder::get().count_log("[Cnem Send Relet For T1 ok]"), 0u);
        // The reply confirms the address: the renewal leaves now.
        ASSERT_TRUE(peer_->write(kept_address_frame()));
        ASSERT_TRUE(logged(kConfirmed)) << Recorder::get().log_text();
        EXPECT_TRUE(read_dhcp_request()) << Recorder::get().log_text();
        EXPECT_TRUE(logged("[Cnem Send Relet For T1 ok]"));
        // Its ACK renews the lease; the tunnel goes on.
        ASSERT_TRUE(peer_->write(dhcp_frame(5, {3600, 1800, 3150})));
        ASSERT_TRUE(logged("[Cnem Parse DhcpPacket packet][Create ReletTimer ok]"))
            << Recorder::get().log_text();
        EXPECT_TRUE(Recorder::get().results().empty()) << Recorder::get().log_text();
        send_bizctl(CNEM_BIZCTL_STOP);
        ASSERT_TRUE(logged("[Cnem uninit ok]"));
    }
}

// After a renewal's ACK the next T1 comes due during a reconnect and waits;
// T2 comes due before the gateway confirmed the address. T2 arms the
// lease's end and its renewal waits too; the confirmation sends it.
TEST_F(RenewalTest, T2ArmsTheLeasesEndAfterARenewalAlsoWhenT1Waited) {
    const Lease lease{30, 1, 4};
    // The address check is bounded by the reconnect tick: longer than T2.
    CNEM_Keepalive_SetSeconds(kNeverSeconds, 8);
    ASSERT_TRUE(bring_up_dhcp(lease));
    // T1's renewal, answered: the lease is renewed.
    ASSERT_TRUE(read_dhcp_request());
    ASSERT_TRUE(peer_->write(dhcp_frame(5, lease)));
    // Then the gateway closes the connection; the client reads the ACK
    // first, then the end.
    peer_->close_conn();
    ASSERT_TRUE(peer_->accept()) << Recorder::get().log_text();
    ASSERT_TRUE(next_is_vip_request(*peer_)) << Recorder::get().log_text();
    ASSERT_EQ(Recorder::get().count_log("[Cnem Parse DhcpPacket packet][Create ReletTimer ok]"),
              1u);
    ASSERT_TRUE(logged(kT1Waits)) << Recorder::get().log_text();
    // T2 arms the end of the lease that the renewal gave.
    ASSERT_TRUE(logged(kT2Waits)) << Recorder::get().log_text();
    EXPECT_EQ(Recorder::get().count_log("[Cnem create EixtTimer ok][time is 1a]"), 1u)
        << Recorder::get().log_text();
    EXPECT_EQ(Recorder::get().count_log(kConfirmed), 0u) << "T2 came within the check";
    ASSERT_TRUE(peer_->write(kept_address_frame()));
    ASSERT_TRUE(logged(kConfirmed)) << Recorder::get().log_text();
    EXPECT_TRUE(read_dhcp_request()) << Recorder::get().log_text();
    EXPECT_TRUE(logged("[Cnem Send Relet For T2 ok]"));
    EXPECT_TRUE(Recorder::get().results().empty()) << Recorder::get().log_text();
}

// The renewal that waited leaves as the address reply confirms the
// reconnect, and finds the connection reset: the gateway sent the reply, a
// kick out and closed. The tunnel task's refused send is no lost connection
// of its own (a reconnect now would meet a gateway that ended the session):
// the reader decides, and it reads the kick out.
TEST_F(RenewalTest, ARenewalTheResetRefusedLeavesTheKickOutBehindItToTheReader) {
    constexpr uint32_t kT1Seconds = 2;
    CNEM_Keepalive_SetSeconds(kNeverSeconds, 4);
    ASSERT_TRUE(bring_up_dhcp({3600, kT1Seconds, 3000}));
    peer_->close_conn();
    ASSERT_TRUE(peer_->accept()) << Recorder::get().log_text();
    ASSERT_TRUE(next_is_vip_request(*peer_)) << Recorder::get().log_text();
    ASSERT_TRUE(logged(kT1Waits)) << Recorder::get().log_text();
    // The tunnel task stops as it takes the confirmation, the event loop as
    // it reads the kick out.
    const std::string confirming = "[Cnem run][the current status " +
                                   std::to_string(CNEM_SM_GETVIP_REQ) + " and msgtype " +
                                   std::to_string(CNEM_MSG_RECONNECT_OK) + "]";
    constexpr const char *kKick = "[CMDtype is KICKOUT]";
    constexpr const char *kReconnect = "[SSL channel closed, reconnect now]";
    constexpr const char *kLost = "and msgtype 15]";
    // The gateway's close before started the reconnect now confirmed.
    const size_t reconnects = Recorder::get().count_log(kReconnect);
    const size_t losts = Recorder::get().count_log(kLost);
    hold_at_log_line(confirming);
    hold_at_log_line(kKick);
    ASSERT_TRUE(peer_->write(kept_address_frame()));
    ASSERT_TRUE(peer_->write(frame(CNEM_CMD_KICKOUT)));
    ASSERT_TRUE(eventually([&] { return held_at_log_line(confirming) && held_at_log_line(kKick); }))
        << Recorder::get().log_text();
    ASSERT_TRUE(peer_->reset_conn());
    release_log_line(confirming);
    ASSERT_TRUE(logged("[Cnem Send Relet For T1 failed][reason:Send DhcpPacket failed]"))
        << Recorder::get().log_text();
    // The event loop reads on: the kick out ends the tunnel. Whatever the
    // refused send had posted (a lost connection) was posted before it, and
    // is handled first.
    release_log_line(kKick);
    ASSERT_TRUE(wait_results(1)) << Recorder::get().log_text();
    EXPECT_EQ(Recorder::get().results(),
              (std::vector<Result>{{CNEM_MSGTYPE_SESSION, CNEM_CODE_KICKOUT}}));
    EXPECT_EQ(Recorder::get().count_log(kReconnect), reconnects) << Recorder::get().log_text();
    EXPECT_EQ(Recorder::get().count_log(kLost), losts);
    EXPECT_EQ(Recorder::get().count_log("[connect not exist,so RECONNECT]"), 1u)
        << "only the reconnect before the kick out";
}

}  // namespace
}  // namespace cnem_test
