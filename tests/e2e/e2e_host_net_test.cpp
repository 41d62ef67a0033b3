// A full tunnel (the gateway pushes the default route) on host networks as
// people have them: a client with two uplinks through a router to the
// gateway, whose first uplink goes while the second becomes the default
// route; and a dual-stack client whose IPv6 must not pass beside the tunnel.
// Addresses from 198.18.0.0/15 and fd00::/8 only.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_tunnel_fixture.h"

namespace pelk::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using ios::NEVPNStatus;

// A handover heals through the engine's reconnect: the broken connection is
// found within two keepalive ticks, then each attempt's connect is limited
// to 12.5 s; the rest is the slack of a loaded sanitizer build.
constexpr std::chrono::seconds kHealBound{25 + 3 * 13 + 2 * 5 + 26};

// The router between the client's two uplinks and the gateway's network.
constexpr const char *kFirstRouter = "198.18.4.1";
constexpr const char *kSecondRouter = "198.18.5.1";
// The host behind the gateway, and the client, on IPv6.
constexpr const char *kHostBehind6 = "fd00:2::2";

class EndToEndHostNetwork : public TunnelFixture {
protected:
    void TearDown() override {
        TunnelFixture::TearDown();
        if (!router_.empty()) {
            RunTool({pelk_test::IpProgram(), "netns", "del", router_});
        }
    }

    // The gateway sends every route through the tunnel.
    std::string ExtraTunnel() const override { return R"("route_mode": 2)"; }

    std::vector<LogFile> FailureLogs() const override {
        return {{"pelkvpnd", "pelkvpnd.out"}, {"gateway", "gateway.log"}};
    }

    // Puts a router between the client and the gateway: the client's link
    // to the gateway moves into the router's namespace, and the client gets
    // two uplinks to the router (ua0 198.18.4.2/24, ub0 198.18.5.2/24), the
    // first the default route.
    void TwoUplinksThroughARouter() {
        const std::string cl = world_->client_ns();
        const std::string gw = world_->gateway_ns();
        router_ = cl.substr(0, cl.size() - 3) + "-rt";
        const std::string rt = router_;
        ASSERT_NO_FATAL_FAILURE(IpSteps({
            {"netns", "add", rt},
            {"-n", rt, "link", "set", "lo", "up"},
            {"-n", cl, "link", "set", "up0", "netns", rt},
            {"-n", rt, "addr", "add", "198.18.1.2/24", "dev", "up0"},
            {"-n", rt, "link", "set", "up0", "up"},
            {"-n", cl, "link", "add", "ua0", "type", "veth", "peer", "name", "ca0", "netns", rt},
            {"-n", cl, "link", "add", "ub0", "type", "veth", "peer", "name", "cb0", "netns", rt},
            {"-n", cl, "addr", "add", "198.18.4.2/24", "dev", "ua0"},
            {"-n", cl, "addr", "add", "198.18.5.2/24", "dev", "ub0"},
            {"-n", rt, "addr", "add", "198.18.4.1/24", "dev", "ca0"},
            {"-n", rt, "addr", "add", "198.18.5.1/24", "dev", "cb0"},
            {"-n", cl, "link", "set", "ua0", "up"},
            {"-n", cl, "link", "set", "ub0", "up"},
            {"-n", rt, "link", "set", "ca0", "up"},
            {"-n", rt, "link", "set", "cb0", "up"},
            {"-n", cl, "route", "add", "default", "via", kFirstRouter},
            {"-n", rt, "route", "add", "default", "via", "198.18.1.1"},
            {"-n", gw, "route", "add", "198.18.4.0/23", "via", "198.18.1.2"},
            {"netns", "exec", rt, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
        }));
        ASSERT_TRUE(Ping(kHostBehind)) << "no bare path through the router";
    }

    // IPv6 beside IPv4: the client's uplink and the gateway's namespace as
    // its router, the host behind it.
    void DualStack() {
        const std::string cl = world_->client_ns();
        const std::string gw = world_->gateway_ns();
        const std::string h = world_->host_ns();
        ASSERT_NO_FATAL_FAILURE(IpSteps({
            {"netns", "exec", gw, "sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"},
            {"-n", cl, "-6", "addr", "add", "fd00:1::2/64", "dev", "up0", "nodad"},
            {"-n", gw, "-6", "addr", "add", "fd00:1::1/64", "dev", "cl0", "nodad"},
            {"-n", gw, "-6", "addr", "add", "fd00:2::1/64", "dev", "hs0", "nodad"},
            {"-n", h, "-6", "addr", "add", "fd00:2::2/64", "dev", "gw0", "nodad"},
            {"-n", cl, "-6", "route", "add", "default", "via", "fd00:1::1"},
            {"-n", h, "-6", "route", "add", "default", "via", "fd00:2::1"},
        }));
    }

    bool Ping(const std::string &address) {
        return world_->Exec(world_->client_ns(), {"/usr/bin/ping", "-c", "1", "-W", "2", address})
                   .status == 0;
    }

    std::string PathOf(const std::string &address) {
        return world_->Ip(world_->client_ns(), {"route", "get", address});
    }

    pid_t Extension() {
        for (const pid_t pid : world_->Pids(world_->client_ns())) {
            if (world_->ReadFile("/proc/" + std::to_string(pid) + "/comm") == "pelkclient-vpn\n") {
                return pid;
            }
        }
        return -1;
    }

    std::string router_;
};

// The first uplink goes down and the second becomes the default route: the
// engine's reconnect finds the gateway on the second uplink, on the same
// login and the same tunnel, in each mode. In the last round the host holds
// a route of its own to the gateway through the first uplink from before
// the connect (an administrator's, or another VPN program's): the tunnel's
// path to the gateway follows the handover all the same, and the host's
// route is left as it was while it lasts.
TEST_F(EndToEndHostNetwork, AFullTunnelHealsAcrossAHandoverToASecondUplink) {
    struct Case {
        const char *mode;
        const char *transfer_mode;
        bool host_route;
    };
    const std::string host_route = std::string(kGatewayTls) + " via " + kFirstRouter + " dev ua0";
    for (const Case &c : {Case{"Reliable", "0", false}, Case{"Adaptive", "2", false},
                          Case{"Quick", "1", false}, Case{"HostRoute", "0", true}}) {
        SCOPED_TRACE(c.mode);
        if (router_.empty()) {
            ASSERT_NO_FATAL_FAILURE(TwoUplinksThroughARouter());
        } else {
            ASSERT_NO_FATAL_FAILURE(IpSteps({
                {"-n", world_->client_ns(), "route", "del", "default"},
                {"-n", world_->client_ns(), "link", "set", "ua0", "up"},
                {"-n", world_->client_ns(), "route", "add", "default", "via", kFirstRouter},
            }));
        }
        if (c.host_route) {
            ASSERT_NO_FATAL_FAILURE(
                IpSteps({{"-n", world_->client_ns(), "route", "add",
                          std::string(kGatewayTls) + "/32", "via", kFirstRouter, "dev", "ua0"}}));
        }
        ASSERT_NO_FATAL_FAILURE(Connect(c.transfer_mode));
        ASSERT_EQ(ResultCode(), kTunnelUp);
        ASSERT_TRUE(Contains(PathOf(kHostBehind), "dev pelktun0")) << PathOf(kHostBehind);
        ASSERT_TRUE(Ping(kHostBehind));
        if (c.host_route) {
            EXPECT_TRUE(
                Contains(world_->Ip(world_->client_ns(), {"-4", "route", "show"}), host_route))
                << world_->Ip(world_->client_ns(), {"-4", "route", "show"});
        }
        const std::optional<nlohmann::json> before = Session();
        ASSERT_TRUE(before);

        ASSERT_NO_FATAL_FAILURE(IpSteps({
            {"-n", world_->client_ns(), "link", "set", "ua0", "down"},
            {"-n", world_->client_ns(), "route", "add", "default", "via", kSecondRouter, "dev",
             "ub0"},
        }));
        const auto handover = Clock::now();
        EXPECT_TRUE(Eventually([&] { return Contains(PathOf(kGatewayTls), "dev ub0"); }))
            << PathOf(kGatewayTls);
        ASSERT_TRUE(Eventually([&] { return Ping(kHostBehind); }, kHealBound))
            << "result: " << ResultRecordJson().value_or("(none)");
        const double healed = Seconds(Clock::now() - handover);
        RecordProperty(std::string("seconds_from_handover_to_traffic_") + c.mode,
                       std::to_string(healed));
        std::printf("%s: handover to the second uplink -> traffic again: %.1f s\n", c.mode, healed);
        EXPECT_TRUE(Contains(PathOf(kHostBehind), "dev pelktun0")) << PathOf(kHostBehind);
        EXPECT_EQ(ResultCode(), kTunnelUp) << "no result: the tunnel went on";
        EXPECT_EQ(manager_->connection().status(), NEVPNStatus::kConnected);
        const std::optional<nlohmann::json> after = Session();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->value("session_id", 0u), before->value("session_id", 1u))
            << "no new login";
        EXPECT_EQ(after->value("address", ""), before->value("address", "?"));
        ASSERT_NO_FATAL_FAILURE(Disconnect());
        // The host's route went with the first uplink; nothing of the
        // tunnel's path to the gateway stays in any table.
        EXPECT_FALSE(Contains(
            world_->Ip(world_->client_ns(), {"-4", "route", "show", "table", "all"}), kGatewayTls));
    }
}

// IPv6 to the outside passes before the tunnel, fails while it takes the
// default route (IPv4 passes through the tunnel), and passes again after
// the tunnel ends, by a stop or by the extension's death.
TEST_F(EndToEndHostNetwork, ADualStackClientsIpv6StaysOffTheNetworkWhileTheFullTunnelRuns) {
    ASSERT_NO_FATAL_FAILURE(DualStack());
    const std::string routes6 = world_->Ip(world_->client_ns(), {"-6", "route", "show"});
    ASSERT_TRUE(Eventually([&] { return Ping(kHostBehind6); })) << "no IPv6 path to begin with";
    for (const bool kill_extension : {false, true}) {
        SCOPED_TRACE(kill_extension ? "extension killed" : "stop");
        ASSERT_NO_FATAL_FAILURE(Connect("0"));
        EXPECT_TRUE(Ping(kHostBehind));
        EXPECT_FALSE(Ping(kHostBehind6)) << PathOf(kHostBehind6);
        EXPECT_TRUE(Contains(PathOf(kHostBehind6), "No route to host")) << PathOf(kHostBehind6);
        if (kill_extension) {
            const pid_t extension = Extension();
            ASSERT_GT(extension, 0) << "no pelkclient-vpn runs";
            ASSERT_EQ(::kill(extension, SIGKILL), 0);
            ASSERT_TRUE(WaitStatus(manager_, NEVPNStatus::kDisconnected, kEventBound));
        } else {
            ASSERT_NO_FATAL_FAILURE(Disconnect());
        }
        EXPECT_TRUE(Ping(kHostBehind6)) << PathOf(kHostBehind6);
        EXPECT_EQ(world_->Ip(world_->client_ns(), {"-6", "route", "show"}), routes6);
    }
}

}  // namespace
}  // namespace pelk::e2e
