// Outages of a running tunnel against the test gateway: a TLS connection the
// gateway closed is replaced at once, whatever the keepalive is waiting for,
// is reported once, and a late report about it starts nothing; and a
// reconnect's DHCP ACK renews the lease, so that renewals the outage left
// unanswered do not end the tunnel when the lease runs out.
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

// Business-control code the module does not know: its line marks that every
// status message posted before it has been handled.
constexpr uint32_t kBarrierCode = 0x7E57;
constexpr const char *kBarrierLine = "[Cnem module proc][Msg is error]";
constexpr const char *kChannelLostRun = "and msgtype 15]";
constexpr const char *kReconnectNow = "[SSL channel closed, reconnect now]";
constexpr const char *kOpened = "[Cnem Reconnect OK]";
constexpr const char *kAttempt = "[Cnem reconnect][current reconnect times = ";

class ClosedChannelChecksTest : public GwCnemTest {
protected:
    // Waits until the tunnel task has handled everything posted before.
    bool handled_so_far() {
        const size_t seen = Recorder::get().count_log(kBarrierLine);
        send_bizctl(kBarrierCode);
        return logged(kBarrierLine, seen + 1);
    }
};

// A closed connection is reported once, by its reader; the packet thread,
// whose every send then fails, reports nothing (a packet thread sending
// without pause would otherwise fill the tunnel task's queue). Here the
// second connection's address check stays open, so that the tunnel keeps
// the closed connection while packets keep finding it closed.
TEST_F(ClosedChannelChecksTest, AClosedConnectionIsReportedOnce) {
    CNEM_Keepalive_SetSeconds(kNeverSeconds, kNeverSeconds);
    start_gateway(base_config());
    ASSERT_TRUE(bring_up_gw(CNEM_TUNNELMODE_TLS));
    ASSERT_TRUE(ping(1));
    ASSERT_NE(control(R"({"cmd":"fault","fault":{"on":"vip","action":"silent","count":1}})")
                  .find("\"ok\":true"),
              std::string::npos);
    ASSERT_NE(control(drop_link_cmd()).find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(logged(kOpened, 1)) << Recorder::get().log_text();
    ASSERT_TRUE(eventually([&] { return records("tunnel_vip", "silent (fault)") >= 1; }))
        << gateway_log();
    ASSERT_NE(control(drop_link_cmd()).find("\"ok\":true"), std::string::npos);
    constexpr const char *kSendFailed = "[reason:SSL send packet to gateway failed]";
    uint16_t seq = 2;
    ASSERT_TRUE(eventually([&] {
        const std::vector<uint8_t> p = echo_request(kFirstAddress, kGatewayInner, seq++, 120);
        CNEM_NetfPacket_Read(p.data(), static_cast<uint32_t>(p.size()));
        return Recorder::get().count_log(kSendFailed) >= 5;
    })) << Recorder::get().log_text();
    ASSERT_TRUE(handled_so_far());
    EXPECT_EQ(Recorder::get().count_log(kChannelLostRun), 2u) << "one report per connection";
    EXPECT_EQ(Recorder::get().count_log(kReconnectNow), 1u);
    EXPECT_EQ(Recorder::get().count_log(kOpened), 1u) << "the open check keeps the tick's bound";
    EXPECT_TRUE(Recorder::get().results().empty());
}

struct LateReportCase {
    const char *name;
    // The listener ends every TLS handshake from the link's drop on, so
    // that the reconnect's attempt fails; else the attempt is confirmed.
    bool attempt_fails;
};

// A report about a connection may wait in the tunnel task's queue while the
// task replaces that connection (the reconnect tick, or another report of
// it, came first). Handled late, it finds the connection replaced, or none
// after a failed attempt, and starts nothing: neither a second reconnect of
// the connection that replaced it nor an attempt before the reconnect tick
// that the failure armed. The late report is posted here as a report
// queued then would be.
TEST_F(ClosedChannelChecksTest, AReportAboutAReplacedConnectionStartsNothing) {
    const std::vector<LateReportCase> cases = {
        {"after a confirmed reconnect", false},
        {"after a failed attempt", true},
    };
    for (const LateReportCase &k : cases) {
        SCOPED_TRACE(k.name);
        Recorder::get().clear();
        CNEM_Keepalive_SetSeconds(kNeverSeconds, kNeverSeconds);
        pelk::gw::Config c = base_config();
        start_gateway(c);
        ASSERT_TRUE(bring_up_gw(CNEM_TUNNELMODE_TLS));
        ASSERT_TRUE(ping(1));
        if (k.attempt_fails) {
            pelk::gw::Fault closed;
            closed.on = pelk::gw::RequestKind::kHandshake;
            closed.action = pelk::gw::FaultAction::kClose;
            c.listeners[0].faults = {closed};
            c.listeners[0].port = gw_->port(0);
            gw_->set_config(c);
        }
        ASSERT_NE(control(drop_link_cmd()).find("\"ok\":true"), std::string::npos);
        if (k.attempt_fails) {
            ASSERT_TRUE(logged(kAttempt, 1)) << Recorder::get().log_text();
        } else {
            ASSERT_TRUE(logged(kConfirmed, 1)) << Recorder::get().log_text();
        }
        ASSERT_EQ(CNEM_StatusMsg_Send(client_->id, CNEM_MSG_CHANNEL_LOST), 0u);
        ASSERT_TRUE(handled_so_far());
        EXPECT_EQ(Recorder::get().count_log(kChannelLostRun), 2u);
        EXPECT_EQ(Recorder::get().count_log(kReconnectNow), 1u) << Recorder::get().log_text();
        EXPECT_EQ(Recorder::get().count_log(kAttempt), k.attempt_fails ? 1u : 0u);
        EXPECT_EQ(Recorder::get().count_log(kOpened), k.attempt_fails ? 0u : 1u);
        EXPECT_TRUE(Recorder::get().results().empty());
        if (!k.attempt_fails) {
            EXPECT_TRUE(ping(2)) << "the connection that replaced it carries on";
        }
        send_bizctl(CNEM_BIZCTL_STOP);
        ASSERT_TRUE(logged("[Cnem moudle stop success]", 1));
        gw_->stop();
    }
}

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
        // The T2 renewal leaves just after the exit timer's line: the
        // gateway must have read both before the test drops the link, or
        // the one left in flight dies with the connection and the fault's
        // second silence falls on the reconnect's own REQUEST.
        ASSERT_TRUE(eventually([&] {
            return records("tunnel_dhcp", "silent (fault), no ACK") >= 2;
        })) << gateway_log();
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

// Index of the first line of the tunnel module holding `part`, from line
// `from` on; npos when there is none.
size_t log_line(const std::string &part, size_t from = 0) {
    const std::string text = Recorder::get().log_text();
    size_t line = 0;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string l = text.substr(start, end - start);
        if (line >= from && l.rfind("8/", 0) == 0 && l.find(part) != std::string::npos) {
            return line;
        }
        ++line;
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return std::string::npos;
}

// T2 comes due while the reconnect's connect is held up (the gateway takes
// seconds to answer the handshake), after T1's renewal went unanswered: the
// renewal waits until the address is confirmed, so that the new connection
// starts with its address request (the VIP request, then the reconnect's
// DHCP REQUEST), and the reconnect's ACK re-times the lease.
TEST_P(LeaseTest, ARenewalDueDuringTheReconnectsConnectWaitsForTheAddressRequest) {
    constexpr uint32_t kHandshakeDelayMs = 5000;
    // An attempt may connect for 2.5 reconnect ticks: longer than the delay.
    constexpr uint32_t kSlowReconnectSeconds = 3;
    CNEM_Keepalive_SetSeconds(kNeverSeconds, kSlowReconnectSeconds);
    pelk::gw::Config c = base_config();
    c.tunnel.address_mode = pelk::gw::AddressMode::kDhcp;
    c.tunnel.dhcp.lease_s = 30;
    c.tunnel.dhcp.t1_s = 1;
    c.tunnel.dhcp.t2_s = 4;
    c.tunnel.faults = {silent(pelk::gw::TunnelEvent::kRenewal, 1)};
    start_gateway(c);
    ASSERT_TRUE(bring_up_gw(GetParam()));
    ASSERT_TRUE(eventually([&] { return records("tunnel_dhcp", "silent (fault), no ACK") >= 1; }))
        << gateway_log();
    // From here every handshake is held up, and every renewal answered.
    pelk::gw::Fault slow;
    slow.on = pelk::gw::RequestKind::kHandshake;
    slow.delay_ms = kHandshakeDelayMs;
    c.listeners[0].faults = {slow};
    c.listeners[0].port = gw_->port(0);
    c.tunnel.faults.clear();
    gw_->set_config(c);
    ASSERT_NE(control(drop_link_cmd()).find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(logged(kDhcpConfirmed, 1)) << Recorder::get().log_text();

    // T2 came due while the connect was held up: it ran once the connect
    // returned, before the VIP request that the reconnect posted then.
    const size_t began = log_line("[connect not exist,so RECONNECT]");
    const size_t t2 = log_line("[Cnem create EixtTimer ok]", began);
    ASSERT_NE(began, std::string::npos);
    ASSERT_NE(t2, std::string::npos) << Recorder::get().log_text();
    EXPECT_LT(t2, log_line("[Cnem send vip request to gateway ok]", began))
        << Recorder::get().log_text();

    // The gateway read the VIP request first on the new connection.
    size_t sessions = 0;
    std::string first;
    for (const pelk::gw::RequestRecord &r : gw_->log().snapshot()) {
        sessions += r.kind == "tunnel_session" && r.outcome == "started" ? 1 : 0;
        if (sessions == 2 && first.empty() && (r.kind == "tunnel_vip" || r.kind == "tunnel_dhcp")) {
            first = r.kind + " " + r.outcome;
        }
    }
    EXPECT_EQ(first.rfind("tunnel_vip", 0), 0u) << first << "\n" << gateway_log();
    // The renewal that waited is over: the next one follows the new lease.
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
