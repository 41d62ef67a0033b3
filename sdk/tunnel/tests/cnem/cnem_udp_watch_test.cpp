// The watch of a running UDP tunnel against the test gateway: one lost
// datagram (the gateway ignores one detect probe) leaves the tunnel on UDP
// in the adaptive and the UDP-only mode, since UDP counts as gone only
// after a series of unanswered probes; and a tunnel that the gateway
// released while its client was away (a suspend) is taken up again on the
// reconnect: the gateway made it anew, without the UDP key and with a new
// DHCP transaction, so the client asks for a new key and the port once the
// kept key goes unanswered, and renews its address in the new transaction.
// The set-up's probe is tried twice: one lost datagram there does not cost
// the UDP tunnel either.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/gateway/auth/cauth.h"
#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_module.h"
#include "sdk/tunnel/tests/cnem/cnem_gw_kit.h"
#include "sdk/tunnel/tests/cnem/cnem_link_relay.h"

namespace cnem_test {
namespace {

const std::string kSessionText = std::to_string(kSession);

std::string session_cmd(const std::string &verb) {
    return R"({"cmd":")" + verb + R"(","session":)" + kSessionText + "}";
}

std::string fault_cmd(const std::string &fault) {
    return R"({"cmd":"fault","fault":)" + fault + "}";
}

bool logged(const std::string &part, size_t n) {
    return eventually([&] { return Recorder::get().count_log(part) >= n; });
}

constexpr const char *kFallback = "[Cnem UDPDetect TimeOut][Adaptive switch to SSL Tunnel]";
constexpr const char *kConfirmed = "[Cnem run][reconnect success create timer]";
constexpr const char *kDhcpConfirmed = "[reconnect success,dhcp reget vip success]";
constexpr const char *kNewKey = "[Cnem udp watch][no answer under the kept key, asking the gateway";
constexpr const char *kAnswered = "tunnel_udp_detect";

class UdpWatchTest : public GwCnemTest {
protected:
    // The gateway's one tunnel carries the client's data by UDP.
    bool gateway_on_udp() {
        const nlohmann::json j =
            nlohmann::json::parse(control(R"({"cmd":"sessions"})"), nullptr, false);
        if (j.is_discarded() || !j.contains("sessions") || j["sessions"].size() != 1) {
            return false;
        }
        const nlohmann::json &s = j["sessions"][0];
        return s.value("udp", false) && !s.value("tls_only", true);
    }
};

struct ModeCase {
    const char *name;
    uint32_t tunnel_mode;
};

const std::vector<ModeCase> kUdpModes = {
    {"adaptive", CNEM_TUNNELMODE_ADAPTIVE},
    {"UDP only", CNEM_TUNNELMODE_QUICK},
};

TEST_F(UdpWatchTest, OneLostProbeLeavesTheTunnelOnUdp) {
    for (const ModeCase &k : kUdpModes) {
        SCOPED_TRACE(k.name);
        Recorder::get().clear();
        start_gateway(base_config());
        ASSERT_TRUE(bring_up_gw(k.tunnel_mode));
        ASSERT_TRUE(ping(1));
        // The tunnel is quiet now: the watch probes it at the ticks.
        const size_t probes = records(kAnswered, "answered");
        ASSERT_TRUE(eventually([&] { return records(kAnswered, "answered") > probes; }))
            << Recorder::get().log_text();
        // The next datagram from the client, the next watch probe, is lost.
        ASSERT_NE(control(fault_cmd(R"({"on":"udp","count":1})")).find("\"ok\":true"),
                  std::string::npos);
        ASSERT_TRUE(eventually([&] { return records("tunnel_udp", "ignored (fault)") == 1; }))
            << gateway_log();
        const size_t after_loss = records(kAnswered, "answered");
        // The series' next probe is answered, and the watch goes on.
        ASSERT_TRUE(logged("[Cnem udp watch][answered after 2 detect probes]", 1))
            << Recorder::get().log_text();
        ASSERT_TRUE(eventually([&] { return records(kAnswered, "answered") >= after_loss + 2; }))
            << gateway_log();
        EXPECT_EQ(Recorder::get().count_log(kFallback), 0u);
        EXPECT_EQ(Recorder::get().count_log("[Cnem UDPDetect TimeOut]"), 0u);
        EXPECT_EQ(records("tunnel_switch_to_tls"), 0u);
        EXPECT_EQ(ctx()->ulTransMode, static_cast<uint32_t>(CNEM_TRANSMODE_UDPS));
        EXPECT_TRUE(Recorder::get().results().empty());
        EXPECT_TRUE(ping(2));
        EXPECT_TRUE(gateway_on_udp()) << gateway_log();
        send_bizctl(CNEM_BIZCTL_STOP);
        ASSERT_TRUE(eventually([] { return Recorder::get().bizctls().size() == 1; }));
    }
}

// The set-up's probe is lost (the gateway ignores the first datagram of
// the tunnel): its second probe is answered within the set-up's two
// seconds, and the tunnel comes up on UDP in both modes.
TEST_F(UdpWatchTest, OneLostSetUpProbeLeavesTheTunnelOnUdp) {
    for (const ModeCase &k : kUdpModes) {
        SCOPED_TRACE(k.name);
        Recorder::get().clear();
        start_gateway(base_config());
        ASSERT_NE(control(fault_cmd(R"({"on":"udp","count":1})")).find("\"ok\":true"),
                  std::string::npos);
        ASSERT_TRUE(bring_up_gw(k.tunnel_mode)) << Recorder::get().log_text();
        EXPECT_EQ(records("tunnel_udp", "ignored (fault)"), 1u) << gateway_log();
        EXPECT_EQ(Recorder::get().count_log("[Cnem udp detect][no answer yet, probing again]"), 1u);
        EXPECT_GE(records(kAnswered, "answered"), 1u) << gateway_log();
        EXPECT_EQ(Recorder::get().count_log("[Cnem UDPDetect TimeOut]"), 0u);
        EXPECT_EQ(records("tunnel_switch_to_tls"), 0u);
        EXPECT_EQ(ctx()->ulTransMode, static_cast<uint32_t>(CNEM_TRANSMODE_UDPS));
        EXPECT_TRUE(Recorder::get().results().empty());
        EXPECT_TRUE(ping(1));
        EXPECT_TRUE(gateway_on_udp()) << gateway_log();
        send_bizctl(CNEM_BIZCTL_STOP);
        ASSERT_TRUE(eventually([] { return Recorder::get().bizctls().size() == 1; }));
    }
}

// The production keepalive: its first tick comes after the watch's series
// and the TLS check that follows it, so that the case sees the watch
// judge before any reconnect begins.
constexpr uint32_t kLongTickSeconds = 10;
constexpr uint32_t kLongReconnectSeconds = 5;

// Nothing comes back by UDP or TLS (the whole path went silent: a cut, a
// suspended laptop): the watch's series goes unanswered, and so does the
// keepalive it sends by TLS, so the UDP tunnel is not judged; the path is
// left to the keepalive and the reconnect. The UDP-only mode, which would
// end the tunnel on a judged UDP path.
TEST_F(UdpWatchTest, APathSilentByTlsTooIsLeftToTheKeepalive) {
    CNEM_Keepalive_SetSeconds(kLongTickSeconds, kLongReconnectSeconds);
    start_gateway(base_config());
    LinkRelay relay(gw_->port(0));
    ASSERT_NE(relay.port(), 0);
    auto *auth = static_cast<CAuthCtx *>(client_get_ctx(client_, SCHED_MOD_AUTH));
    std::snprintf(auth->szGateway, sizeof auth->szGateway, "%s", relay.address().c_str());
    ASSERT_TRUE(bring_up_gw(CNEM_TUNNELMODE_QUICK));
    ASSERT_TRUE(ping(1));
    // The path goes silent both ways before the first tick.
    relay.cut();
    ASSERT_NE(control(fault_cmd(R"({"on":"udp","count":1000})")).find("\"ok\":true"),
              std::string::npos);
    ASSERT_TRUE(
        logged("[Cnem udp watch][nothing from the gateway by UDP or TLS, left to the "
               "keepalive]",
               1))
        << Recorder::get().log_text();
    EXPECT_EQ(Recorder::get().count_log("[Cnem udp watch][no datagram from the gateway"), 0u);
    EXPECT_EQ(ctx()->ulTransMode, static_cast<uint32_t>(CNEM_TRANSMODE_UDPS));
    EXPECT_TRUE(Recorder::get().results().empty()) << "the tunnel goes on";
    send_bizctl(CNEM_BIZCTL_STOP);
    ASSERT_TRUE(eventually([] { return Recorder::get().bizctls().size() == 1; }));
}

struct ReleasedCase {
    const char *name;
    uint32_t tunnel_mode;
    pelk::gw::AddressMode address_mode;
};

TEST_F(UdpWatchTest, AReleasedTunnelIsTakenUpAgainWithANewKey) {
    const std::vector<ReleasedCase> cases = {
        {"UDP only, static address", CNEM_TUNNELMODE_QUICK, pelk::gw::AddressMode::kStatic},
        {"adaptive, DHCP", CNEM_TUNNELMODE_ADAPTIVE, pelk::gw::AddressMode::kDhcp},
    };
    for (const ReleasedCase &k : cases) {
        SCOPED_TRACE(k.name);
        Recorder::get().clear();
        pelk::gw::Config c = base_config();
        c.tunnel.address_mode = k.address_mode;
        start_gateway(c);
        ASSERT_TRUE(bring_up_gw(k.tunnel_mode));
        ASSERT_TRUE(ping(1));
        const size_t probes = records(kAnswered, "answered");
        // The gateway forgets the tunnel, as when its client stayed away
        // longer than it waits; the login stays.
        ASSERT_NE(control(session_cmd("release")).find("\"ok\":true"), std::string::npos);
        ASSERT_TRUE(
            logged(k.address_mode == pelk::gw::AddressMode::kDhcp ? kDhcpConfirmed : kConfirmed, 1))
            << Recorder::get().log_text();
        // The reconnect met a new tunnel at the gateway ...
        EXPECT_EQ(records("tunnel_session", "started"), 2u);
        // ... which answers nothing under the kept key: a new key and the
        // port are asked for, and the new key's probe is answered.
        ASSERT_TRUE(eventually([&] { return records(kAnswered, "answered") > probes; }))
            << gateway_log() << Recorder::get().log_text();
        EXPECT_EQ(Recorder::get().count_log(kNewKey), 1u);
        EXPECT_EQ(records("tunnel_udp_key"), 2u);
        EXPECT_EQ(records("tunnel_udp_port"), 2u);
        EXPECT_TRUE(ping(2)) << gateway_log();
        EXPECT_TRUE(gateway_on_udp()) << gateway_log();
        EXPECT_EQ(ctx()->ulTransMode, static_cast<uint32_t>(CNEM_TRANSMODE_UDPS));
        EXPECT_EQ(ctx()->ulVirtualIP, kFirstAddress);
        EXPECT_EQ(records("tunnel_switch_to_tls"), 0u);
        EXPECT_TRUE(Recorder::get().results().empty());
        EXPECT_EQ(Recorder::get().settings().size(), 1u) << "the shell is not told again";
        if (k.address_mode == pelk::gw::AddressMode::kDhcp) {
            // The renewal of the address went in the new transaction.
            EXPECT_EQ(records("tunnel_dhcp", "dropped"), 0u) << gateway_log();
            EXPECT_EQ(Recorder::get().count_log("[Cnem dhcp][the gateway names a new transaction"),
                      1u);
        }
        // The tunnel lives on: its watch finds UDP answering.
        const size_t later = records(kAnswered, "answered");
        EXPECT_TRUE(eventually([&] { return records(kAnswered, "answered") > later; }));
        EXPECT_TRUE(Recorder::get().results().empty());
        send_bizctl(CNEM_BIZCTL_STOP);
        ASSERT_TRUE(eventually([] { return Recorder::get().bizctls().size() == 1; }));
    }
}

}  // namespace
}  // namespace cnem_test
