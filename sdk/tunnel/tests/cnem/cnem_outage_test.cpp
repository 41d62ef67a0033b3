// Outages of a running tunnel against the test gateway: a TLS connection the
// gateway closed is replaced at once, whatever the keepalive is waiting for,
// and a reconnect's DHCP ACK renews the lease, so that renewals the outage
// left unanswered do not end the tunnel when the lease runs out.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_module.h"
#include "sdk/tunnel/tests/cnem/cnem_gw_kit.h"

namespace cnem_test {
namespace {

const std::string kSessionText = std::to_string(kSession);
constexpr const char *kConfirmed = "[Cnem run][reconnect success create timer]";
constexpr const char *kDhcpConfirmed = "[reconnect success,dhcp reget vip success]";
// Ticks far longer than any wait of these tests: only the closed connection
// itself can start the reconnect in time.
constexpr uint32_t kNeverSeconds = 600;

std::string drop_link_cmd() {
    return R"({"cmd":"drop_link","session":)" + kSessionText + "}";
}

bool logged(const std::string &part, size_t n) {
    return eventually([&] { return Recorder::get().count_log(part) >= n; });
}

pelk::gw::TunnelFault silent(pelk::gw::TunnelEvent on, uint32_t count) {
    pelk::gw::TunnelFault f;
    f.on = on;
    f.action = pelk::gw::TunnelAction::kSilent;
    f.count = count;
    return f;
}

struct ClosedCase {
    const char *name;
    uint32_t mode;
    // The keepalive has sent its frame and waits for the answer (the reconnect
    // tick is pending) when the connection closes; otherwise the next
    // keepalive tick is pending.
    bool keepalive_unanswered;
};

class ClosedConnectionTest : public GwCnemTest, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedConnectionTest, IsReplacedAtOnce) {
    const ClosedCase &k = GetParam();
    {
        pelk::gw::Config c = base_config();
        if (k.keepalive_unanswered) {
            // One quick tick sends a keepalive the gateway leaves unanswered;
            // the reconnect tick after it would come only much later.
            CNEM_Keepalive_SetSeconds(1, kNeverSeconds);
            c.tunnel.faults = {silent(pelk::gw::TunnelEvent::kKeepalive, 0)};
        } else {
            CNEM_Keepalive_SetSeconds(kNeverSeconds, kReconnectSeconds);
        }
        start_gateway(c);
        ASSERT_TRUE(bring_up_gw(k.mode));
        ASSERT_TRUE(ping(1));
        if (k.keepalive_unanswered) {
            ASSERT_TRUE(eventually([&] {
                return records("tunnel_keepalive", "silent (fault)") >= 1;
            })) << gateway_log();
        }
        ASSERT_NE(control(drop_link_cmd()).find("\"ok\":true"), std::string::npos);
        ASSERT_TRUE(logged(kConfirmed, 1)) << Recorder::get().log_text();
        EXPECT_EQ(Recorder::get().count_log("[SSL channel closed, reconnect now]"), 1u);
        // The same login: the address asked again, no new access control.
        EXPECT_EQ(records("tunnel_acl"), 1u);
        EXPECT_EQ(records("tunnel_vip"), 2u);
        EXPECT_TRUE(ping(2)) << "packets flow on the new connection";
        EXPECT_TRUE(Recorder::get().results().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Phases, ClosedConnectionTest,
    ::testing::Values(ClosedCase{"TlsTickPending", CNEM_TUNNELMODE_TLS, false},
                      ClosedCase{"UdpTickPending", CNEM_TUNNELMODE_UDP, false},
                      ClosedCase{"TlsKeepaliveUnanswered", CNEM_TUNNELMODE_TLS, true},
                      ClosedCase{"AdaptiveKeepaliveUnanswered", CNEM_TUNNELMODE_ADAPTIVE, true}),
    [](const auto &info) { return std::string(info.param.name); });

// Renewals at T1 and T2 find no answer (the path is gone), the lease's exit
// timer is armed at T2, then the link drops and the reconnect's REQUEST gets
// its ACK: the tunnel goes on past the old lease's end and renews the new
// lease at its own T1.
class LeaseTest : public GwCnemTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    // A DHCP gateway with a lease of 6 s (T1 2 s, T2 3 s) that leaves the
    // first two renewals unanswered, as a path that is gone would, and
    // answers the reconnect's REQUEST; the tunnel up in the case's mode with
    // the lease's exit timer armed.
    void BringUpWithUnansweredRenewals() {
        constexpr uint32_t kLease = 6;
        constexpr uint32_t kT1 = 2;
        constexpr uint32_t kT2 = 3;
        pelk::gw::Config c = base_config();
        c.tunnel.address_mode = pelk::gw::AddressMode::kDhcp;
        c.tunnel.dhcp.lease_s = kLease;
        c.tunnel.dhcp.t1_s = kT1;
        c.tunnel.dhcp.t2_s = kT2;
        c.tunnel.faults = {silent(pelk::gw::TunnelEvent::kRenewal, 2)};
        start_gateway(c);
        ASSERT_TRUE(bring_up_gw(GetParam()));
        ASSERT_TRUE(logged("[Cnem create EixtTimer ok]", 1)) << Recorder::get().log_text();
    }
};

TEST_P(LeaseTest, AReconnectAckRenewsALeaseAfterT2) {
    // Renewals of the new lease that must be answered before the test ends:
    // together they last longer than what was left of the old lease.
    constexpr size_t kRenewalsAfter = 3;
    {
        ASSERT_NO_FATAL_FAILURE(BringUpWithUnansweredRenewals());
        ASSERT_NE(control(drop_link_cmd()).find("\"ok\":true"), std::string::npos);
        ASSERT_TRUE(logged(kDhcpConfirmed, 1)) << Recorder::get().log_text();
        const size_t answered = records("tunnel_dhcp", "reply ACK");
        ASSERT_TRUE(eventually([&] {
            return records("tunnel_dhcp", "reply ACK") >= answered + kRenewalsAfter;
        })) << gateway_log();
        EXPECT_TRUE(ping(1));
        EXPECT_TRUE(Recorder::get().results().empty()) << Recorder::get().log_text();
        EXPECT_EQ(Recorder::get().count_log("[Cnem dhcp relet failed]"), 0u);
    }
}

// The lease runs out while a reconnect waits for the gateway's answer: the
// reconnect's REQUEST decides, and its ACK keeps the tunnel.
TEST_P(LeaseTest, ALeaseThatRunsOutDuringAReconnectIsDecidedByItsAck) {
    // The reconnect's VIP reply comes after the lease's end.
    constexpr const char *kLateVip =
        R"({"cmd":"fault","fault":{"on":"vip","delay_ms":5000,"count":1}})";
    // The reconnect's address check is bounded by the next reconnect tick,
    // which comes only much later here.
    CNEM_Keepalive_SetSeconds(kTickSeconds, kNeverSeconds);
    ASSERT_NO_FATAL_FAILURE(BringUpWithUnansweredRenewals());
    ASSERT_NE(control(kLateVip).find("\"ok\":true"), std::string::npos);
    ASSERT_NE(control(drop_link_cmd()).find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(logged(kDhcpConfirmed, 1)) << Recorder::get().log_text();
    EXPECT_EQ(Recorder::get().count_log("[lease over during a reconnect, wait]"), 1u);
    const size_t answered = records("tunnel_dhcp", "reply ACK");
    ASSERT_TRUE(eventually([&] { return records("tunnel_dhcp", "reply ACK") > answered; }))
        << gateway_log();
    EXPECT_TRUE(ping(1));
    EXPECT_TRUE(Recorder::get().results().empty()) << Recorder::get().log_text();
    EXPECT_EQ(Recorder::get().count_log("[Cnem dhcp relet failed]"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, LeaseTest,
                         ::testing::Values(CNEM_TUNNELMODE_TLS, CNEM_TUNNELMODE_ADAPTIVE));

}  // namespace
}  // namespace cnem_test
