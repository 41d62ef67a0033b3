// A full tunnel beside other routing on the same machine, on a LAN with a
// real DHCP server (dnsmasq on its router) and client (dhclient): the
// tunnel's table and rule priority held by another program before the
// connect, a rule ahead of the tunnel's added during the session, and a
// second uplink (a tethered phone) that the tunnel moves to when the Wi-Fi
// goes and leaves again when it comes back. Addresses from 198.18.0.0/15
// only.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/tests/support/route_monitor.h"
#include "tests/e2e/e2e_lan.h"

namespace pelk::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A handover heals through the engine's reconnect, which a connection the
// service ends starts at once; the rest is the slack of a loaded sanitizer
// build.
constexpr std::chrono::seconds kHealBound{60};

// The Wi-Fi: its router, and decoys at the company's host and at the
// tunnel's DNS server.
LanPlan Wifi() {
    return {.router = "198.18.20.1/24",
            .first = "198.18.20.100",
            .last = "198.18.20.150",
            .dns = "198.18.20.1",
            .decoys = {"198.18.2.2/32", std::string(kTunnelDns) + "/32", "198.18.9.9/24"},
            .options =
                "option:classless-static-route,198.18.9.0/24,198.18.20.1,0.0.0.0/0,"
                "198.18.20.1\n"};
}

// The phone: the client's mb0 198.18.6.2/24 to the router's rm0, with a
// default route worse than the Wi-Fi's.
constexpr const char *kPhoneRouter = "198.18.6.1";

class FullTunnelBesideOtherRouting : public LanFixture {
protected:
    // The gateway sends every route through the tunnel.
    std::string ExtraTunnel() const override { return R"("route_mode": 2)"; }

    void AddPhone() {
        const std::string cl = world_->client_ns();
        const std::string rt = router_ns();
        ASSERT_NO_FATAL_FAILURE(IpSteps({
            {"-n", cl, "link", "add", "mb0", "type", "veth", "peer", "name", "rm0", "netns", rt},
            {"-n", cl, "addr", "add", "198.18.6.2/24", "dev", "mb0"},
            {"-n", rt, "addr", "add", "198.18.6.1/24", "dev", "rm0"},
            {"-n", cl, "link", "set", "mb0", "up"},
            {"-n", rt, "link", "set", "rm0", "up"},
            {"-n", cl, "route", "add", "default", "via", kPhoneRouter, "dev", "mb0", "metric",
             "600"},
        }));
    }

    // The client's TCP connections to the gateway, as ss shows them.
    std::string GatewayConnections() const {
        return world_
            ->Exec(world_->client_ns(), {Ss(), "-Htn", "state", "established", "dst", kGatewayTls})
            .output;
    }

    // What the service logged; it is stopped first.
    std::string ServiceLog() {
        EXPECT_EQ(world_->StopService(), 0);
        return world_->ReadFile(world_->folder() + "/pelkvpnd.out");
    }
};

// Before the connect another program holds the tunnel's numbers: a rule of
// its priority to a table of its own with a route for the company's host,
// and a route for the tunnel's DNS server in the tunnel's table, both to
// decoys on the LAN. The connect clears them with one line, and the company
// answers. During the session a rule ahead of the tunnel's (the main table
// without its default route, as other VPN programs add it) brings the
// lease's classless route back: the service cannot keep it from deciding,
// and tells it once, with what it takes.
TEST_F(FullTunnelBesideOtherRouting, TheTunnelsNumbersAreItsOwnAndRulesAheadAreTold) {
    ASSERT_NO_FATAL_FAILURE(MakeRouter());
    ASSERT_NO_FATAL_FAILURE(StartCompanyServers());
    ASSERT_NO_FATAL_FAILURE(StartLan(Wifi()));
    const std::string cl = world_->client_ns();
    ASSERT_NO_FATAL_FAILURE(IpSteps({
        {"-n", cl, "rule", "add", "pref", "20555", "lookup", "100"},
        {"-n", cl, "route", "add", "198.18.2.2/32", "dev", "lan0", "table", "100"},
        {"-n", cl, "route", "add", std::string(kTunnelDns) + "/32", "dev", "lan0", "table",
         "20555"},
    }));
    // Before the tunnel, the decoys answer for the company.
    ASSERT_EQ(HttpGet(kHostBehind), kDecoyBody);
    ASSERT_NO_FATAL_FAILURE(ResetCounts());

    ASSERT_NO_FATAL_FAILURE(Connect("0"));
    for (const std::string &claimed : {std::string(kHostBehind), std::string(kTunnelDns)}) {
        EXPECT_TRUE(Contains(PathOf(claimed), "dev pelktun0")) << PathOf(claimed);
    }
    EXPECT_EQ(HttpGet(kHostBehind), kCompanyBody);
    EXPECT_EQ(Lookup(kIntranetName, kTunnelDns), kCompanyAnswer);
    EXPECT_EQ(CountOf(world_->Ip(cl, {"-4", "rule"}), "20555:"), 1u) << Rules();
    EXPECT_TRUE(Contains(world_->Ip(cl, {"-4", "rule"}), "20555:\tfrom all lookup 20555"))
        << Rules();
    EXPECT_EQ(DecoyPackets(), 0) << CountsListing();
    EXPECT_EQ(LeakedPackets(), 0) << CountsListing();

    // A rule ahead comes; the lease's classless route decides again.
    ASSERT_TRUE(Contains(PathOf("198.18.9.9"), "dev pelktun0")) << PathOf("198.18.9.9");
    ASSERT_NO_FATAL_FAILURE(IpSteps({{"-n", cl, "rule", "add", "pref", "1000", "lookup", "main",
                                      "suppress_prefixlength", "0"}}));
    EXPECT_EQ(HttpGet("198.18.9.9"), kDecoyBody);
    // Renewals do not tell it again; a LAN route that comes (and comes
    // again) is told once more, as something it takes now.
    ASSERT_NO_FATAL_FAILURE(RestartDhclient());
    for (int i = 0; i < 3; ++i) {
        ASSERT_NO_FATAL_FAILURE(
            IpSteps({{"-n", cl, "route", "add", "198.18.77.0/24", "dev", "lan0"},
                     {"-n", cl, "route", "del", "198.18.77.0/24"}}));
    }
    // A route of the tunnel's taken out comes back once the service has
    // followed every change before it.
    ASSERT_NO_FATAL_FAILURE(
        IpSteps({{"-n", cl, "route", "del", "0.0.0.0/1", "dev", "pelktun0", "table", "20555"}}));
    EXPECT_TRUE(Eventually([&] {
        return Contains(world_->Ip(cl, {"route", "show", "table", "20555"}),
                        "0.0.0.0/1 dev pelktun0");
    }));
    ASSERT_NO_FATAL_FAILURE(Disconnect());
    // What the other program had at the tunnel's numbers is gone for good.
    EXPECT_FALSE(Contains(Rules(), "lookup 100")) << Rules();
    EXPECT_FALSE(Contains(world_->Ip(cl, {"route", "show", "table", "all"}), "table 20555"));

    const std::string log = ServiceLog();
    EXPECT_EQ(CountOf(log, "held what another program or an earlier run left: removed"), 1u) << log;
    EXPECT_TRUE(Contains(log, "removed rule 20555: from all lookup 100")) << log;
    EXPECT_TRUE(Contains(log, "route 198.18.100.53/32 (link")) << log;
    EXPECT_EQ(CountOf(log,
                      "\"1000: from all lookup main suppress_prefixlength 0\" takes "
                      "198.18.9.0/24, 198.18.20.0/24\n"),
              1u)
        << log;
    EXPECT_EQ(CountOf(log,
                      "\"1000: from all lookup main suppress_prefixlength 0\" takes "
                      "198.18.9.0/24, 198.18.20.0/24, 198.18.77.0/24\n"),
              1u)
        << log;
    EXPECT_EQ(CountOf(log, "rule ahead of the tunnel's decides"), 2u) << log;
}

// The Wi-Fi goes and the tunnel moves to the phone; the Wi-Fi comes back
// with its default route while the phone's path still works: the path to
// the gateway goes back to the Wi-Fi in one replace, and the tunnel follows
// it on the same session, its connection from the Wi-Fi's address, over
// TLS alone and with the UDP tunnel.
TEST_F(FullTunnelBesideOtherRouting, TheTunnelGoesBackToTheWifiWhenItReturns) {
    ASSERT_NO_FATAL_FAILURE(MakeRouter());
    ASSERT_NO_FATAL_FAILURE(StartCompanyServers());
    ASSERT_NO_FATAL_FAILURE(AddPhone());
    struct Mode {
        const char *name;
        const char *transfer_mode;
        bool udp;
    };
    for (const Mode &mode : {Mode{"Reliable", "0", false}, Mode{"Quick", "1", true}}) {
        SCOPED_TRACE(mode.name);
        ASSERT_NO_FATAL_FAILURE(StartLan(Wifi()));
        ASSERT_NO_FATAL_FAILURE(Connect(mode.transfer_mode));
        ASSERT_TRUE(Contains(PathOf(kGatewayTls), "dev lan0")) << PathOf(kGatewayTls);
        ASSERT_TRUE(Ping());
        const std::optional<nlohmann::json> before = Session();
        ASSERT_TRUE(before);
        const size_t logins = AcceptedLogins();

        // The Wi-Fi goes: the phone carries the tunnel.
        ASSERT_NO_FATAL_FAILURE(StopLan());
        EXPECT_TRUE(Eventually([&] { return Contains(PathOf(kGatewayTls), "dev mb0"); }))
            << PathOf(kGatewayTls);
        ASSERT_TRUE(Eventually(
            [&] { return Ping() && Contains(GatewayConnections(), "198.18.6.2:"); }, kHealBound))
            << GatewayConnections();
        ASSERT_NO_FATAL_FAILURE(ExpectSameTunnel("on the phone", logins, *before));
        const std::optional<nlohmann::json> on_phone = Session();
        ASSERT_TRUE(on_phone);

        std::string why;
        const std::string capture = world_->folder() + "/monitor-" + mode.name + ".txt";
        std::unique_ptr<pelk_test::RouteMonitor> monitor =
            pelk_test::RouteMonitor::Start(world_->client_ns(), capture, &why);
        ASSERT_TRUE(monitor) << why;
        // The Wi-Fi comes back while the phone still works.
        ASSERT_NO_FATAL_FAILURE(StartLan(Wifi()));
        const auto back = Clock::now();
        EXPECT_TRUE(Eventually([&] { return Contains(PathOf(kGatewayTls), "dev lan0"); }))
            << PathOf(kGatewayTls);
        ASSERT_TRUE(Eventually(
            [&] {
                return ReconnectedFrom(on_phone->value("peer", "")) && Ping() &&
                       Contains(GatewayConnections(), "198.18.20.");
            },
            kHealBound))
            << GatewayConnections();
        std::printf("%s: back to the Wi-Fi -> traffic on it: %.1f s\n", mode.name,
                    Seconds(Clock::now() - back));
        EXPECT_FALSE(Contains(GatewayConnections(), "198.18.6.2:")) << GatewayConnections();
        EXPECT_TRUE(Contains(PathOf(kHostBehind), "dev pelktun0")) << PathOf(kHostBehind);
        if (mode.udp) {
            const auto udp = [&] {
                return world_->Exec(world_->client_ns(), {Ss(), "-Hun", "dst", kGatewayTls}).output;
            };
            EXPECT_TRUE(Eventually(
                [&] {
                    return SessionUdp().value_or(false) && Contains(udp(), "198.18.20.") &&
                           !Contains(udp(), "198.18.6.2:");
                },
                kHealBound))
                << "the UDP tunnel is open again from the Wi-Fi: " << udp();
        }
        ASSERT_NO_FATAL_FAILURE(ExpectSameTunnel("back on the Wi-Fi", logins, *before));
        EXPECT_TRUE(monitor->Stop(&why)) << why;
        const std::string seen = world_->ReadFile(capture);
        EXPECT_TRUE(
            Contains(seen, std::string(kGatewayTls) + " via 198.18.20.1 dev lan0 table 20555"))
            << seen;
        EXPECT_FALSE(Contains(seen, std::string("Deleted ") + kGatewayTls + " ")) << seen;
        ASSERT_NO_FATAL_FAILURE(Disconnect());
        ASSERT_NO_FATAL_FAILURE(StopLan());
    }
}

// Another program puts routes of the tunnel's own prefixes into its table
// during a session: a twin of a half through the LAN's router put ahead of
// the tunnel's (prepend), one of another TOS, one of another metric, and
// IPv6 halves through the router's link-local address with a metric below
// the block's. Each goes as it comes, with one line, and the tunnel's own
// stays, never fought over: the company and the tunnel's DNS answer
// through the tunnel, no decoy sees a packet, IPv6 stays refused.
TEST_F(FullTunnelBesideOtherRouting, RoutesOfTheTunnelsOwnPrefixesByAnotherProgramGo) {
    ASSERT_NO_FATAL_FAILURE(MakeRouter());
    ASSERT_NO_FATAL_FAILURE(StartCompanyServers());
    LanPlan plan = Wifi();
    plan.ipv6 = true;
    ASSERT_NO_FATAL_FAILURE(StartLan(plan));
    const std::string cl = world_->client_ns();
    // The router's link-local address, as a router advertisement names it.
    const std::string link_local =
        world_->Ip(router_ns(), {"-6", "-o", "addr", "show", "dev", "rl0", "scope", "link"});
    const size_t at = link_local.find("fe80::");
    ASSERT_NE(at, std::string::npos) << link_local;
    const std::string router6 = link_local.substr(at, link_local.find('/', at) - at);
    ASSERT_TRUE(PingFrom("fd00:2::1"));
    ASSERT_NO_FATAL_FAILURE(Connect("0"));
    ASSERT_FALSE(PingFrom("fd00:2::1"));
    ASSERT_NO_FATAL_FAILURE(ResetCounts());

    const std::string table = "20555";
    ASSERT_NO_FATAL_FAILURE(IpSteps({
        {"-n", cl, "route", "prepend", "128.0.0.0/1", "via", "198.18.20.1", "dev", "lan0", "table",
         table},
        {"-n", cl, "route", "add", "128.0.0.0/1", "tos", "0x10", "via", "198.18.20.1", "dev",
         "lan0", "table", table},
        {"-n", cl, "route", "add", "0.0.0.0/1", "via", "198.18.20.1", "dev", "lan0", "metric", "5",
         "table", table},
        {"-n", cl, "-6", "route", "add", "::/1", "via", router6, "dev", "lan0", "metric", "1",
         "table", table},
        {"-n", cl, "-6", "route", "add", "8000::/1", "via", router6, "dev", "lan0", "metric", "1",
         "table", table},
    }));
    const auto foreign_gone = [&] {
        const std::string v4 = world_->Ip(cl, {"route", "show", "table", table});
        const std::string v6 = world_->Ip(cl, {"-6", "route", "show", "table", table});
        return !Contains(v4, "/1 via") && !Contains(v4, "tos") && !Contains(v6, "/1 via") &&
               Contains(v4, "0.0.0.0/1 dev pelktun0") && Contains(v4, "128.0.0.0/1 dev pelktun0") &&
               Contains(v6, "unreachable ::/1") && Contains(v6, "unreachable 8000::/1");
    };
    EXPECT_TRUE(Eventually(foreign_gone))
        << world_->Ip(cl, {"route", "show", "table", table})
        << world_->Ip(cl, {"-6", "route", "show", "table", table});
    EXPECT_EQ(HttpGet(kHostBehind), kCompanyBody);
    EXPECT_EQ(Lookup(kIntranetName, kTunnelDns), kCompanyAnswer);
    EXPECT_FALSE(PingFrom("fd00:2::1"));
    // A host change after: nothing of the tunnel's is put back again.
    ASSERT_NO_FATAL_FAILURE(IpSteps({{"-n", cl, "route", "add", "198.18.77.0/24", "dev", "lan0"},
                                     {"-n", cl, "route", "del", "198.18.77.0/24"}}));
    EXPECT_EQ(HttpGet(kHostBehind), kCompanyBody);
    EXPECT_EQ(DecoyPackets(), 0) << CountsListing();
    EXPECT_EQ(LeakedPackets(), 0) << CountsListing();
    ASSERT_NO_FATAL_FAILURE(Disconnect());

    const std::string log = ServiceLog();
    EXPECT_EQ(CountOf(log, "was added to the tunnel's table by another program: removed"), 5u)
        << log;
    EXPECT_EQ(CountOf(log, ", via 198.18.20.1, tos 16) table 20555 was added"), 1u) << log;
    EXPECT_EQ(CountOf(log, ", metric 1) table 20555 was added"), 2u) << log;
    EXPECT_FALSE(Contains(log, "was taken out: put back")) << log;
    EXPECT_FALSE(Contains(log, "exists")) << log;
}

// Another program adds a rule at the tunnel's priority during a session (to
// a table of its own that sends the company's block to the LAN's router),
// and then a network manager's clean-up takes the tunnel's rule out: the
// foreign rule goes as it comes, the tunnel's comes back first at its
// priority, and the company and the tunnel's DNS answer through the tunnel.
TEST_F(FullTunnelBesideOtherRouting, TheTunnelsRuleStaysFirstAtItsPriority) {
    ASSERT_NO_FATAL_FAILURE(MakeRouter());
    ASSERT_NO_FATAL_FAILURE(StartCompanyServers());
    ASSERT_NO_FATAL_FAILURE(StartLan(Wifi()));
    const std::string cl = world_->client_ns();
    ASSERT_NO_FATAL_FAILURE(Connect("0"));
    ASSERT_NO_FATAL_FAILURE(ResetCounts());
    ASSERT_NO_FATAL_FAILURE(IpSteps({
        {"-n", cl, "route", "add", "198.18.0.0/15", "via", "198.18.20.1", "dev", "lan0", "table",
         "100"},
        {"-n", cl, "rule", "add", "pref", "20555", "lookup", "100"},
        {"-n", cl, "rule", "del", "pref", "20555", "lookup", "20555"},
    }));
    // The tunnel's rule alone at its priority.
    const auto first = [&] {
        const std::string at = world_->Ip(cl, {"-4", "rule", "show", "pref", "20555"});
        return CountOf(at, "20555:") == 1 && Contains(at, "20555:\tfrom all lookup 20555");
    };
    EXPECT_TRUE(Eventually(first)) << Rules();
    EXPECT_EQ(HttpGet(kHostBehind), kCompanyBody);
    EXPECT_EQ(Lookup(kIntranetName, kTunnelDns), kCompanyAnswer);
    // Once more, the foreign rule added after the tunnel's went.
    ASSERT_NO_FATAL_FAILURE(IpSteps({
        {"-n", cl, "rule", "add", "pref", "20555", "lookup", "100"},
        {"-n", cl, "rule", "del", "pref", "20555", "lookup", "20555"},
    }));
    EXPECT_TRUE(Eventually(first)) << Rules();
    EXPECT_EQ(HttpGet(kHostBehind), kCompanyBody);
    EXPECT_EQ(Lookup(kIntranetName, kTunnelDns), kCompanyAnswer);
    EXPECT_EQ(DecoyPackets(), 0) << CountsListing();
    EXPECT_EQ(LeakedPackets(), 0) << CountsListing();
    ASSERT_NO_FATAL_FAILURE(Disconnect());

    const std::string log = ServiceLog();
    EXPECT_EQ(CountOf(log,
                      "rule \"20555: from all lookup 100\" was added at the tunnel's "
                      "priority by another program: removed"),
              2u)
        << log;
    EXPECT_EQ(CountOf(log, "rule (inet) to the tunnel's table was taken out: put back"), 2u) << log;
}

// The uplink made the only port of a bridge (a veth into the home router's
// namespace, as where another namespace hands the machine its way out),
// with dhclient on the bridge and a netmask over the company's whole block
// from the DHCP server: the bridge carries the default route and the
// gateway's path, so it is a LAN, not this host's own containers. A full
// tunnel keeps none of its network outside: no decoy sees a packet.
TEST_F(FullTunnelBesideOtherRouting, ABridgeThatCarriesTheWayOutIsALan) {
    ASSERT_NO_FATAL_FAILURE(MakeRouter());
    ASSERT_NO_FATAL_FAILURE(StartCompanyServers());
    const std::vector<std::string> decoys = {kHostBehind, "198.18.9.9", "198.18.77.7"};
    LanPlan plan{.router = "198.18.20.1/15",
                 .first = "198.18.20.100",
                 .last = "198.18.20.150",
                 .netmask = "255.254.0.0",
                 .dns = "198.18.20.1",
                 .proxy_arp = true,
                 .client_bridge = "br0"};
    for (const std::string &d : decoys) {
        plan.decoys.push_back(d + "/15");
    }
    plan.decoys.push_back(std::string(kTunnelDns) + "/15");
    ASSERT_NO_FATAL_FAILURE(StartLan(plan));
    ASSERT_TRUE(Contains(PathOf(kHostBehind), "dev br0")) << PathOf(kHostBehind);
    ASSERT_EQ(HttpGet(kHostBehind), kDecoyBody);
    ASSERT_NO_FATAL_FAILURE(ResetCounts());

    ASSERT_NO_FATAL_FAILURE(Connect("0"));
    for (const std::string &d : decoys) {
        EXPECT_TRUE(Contains(PathOf(d), "dev pelktun0")) << PathOf(d);
    }
    EXPECT_EQ(HttpGet(kHostBehind), kCompanyBody);
    EXPECT_EQ(Lookup(kIntranetName, kTunnelDns), kCompanyAnswer);
    PingFrom("198.18.9.9");
    PingFrom("198.18.77.7");
    EXPECT_EQ(DecoyPackets(), 0) << CountsListing();
    EXPECT_EQ(LeakedPackets(), 0) << CountsListing();
    ASSERT_NO_FATAL_FAILURE(Disconnect());
    ASSERT_NO_FATAL_FAILURE(StopLan());
    const std::string log = ServiceLog();
    EXPECT_FALSE(Contains(log, "of bridge br0")) << log;
}

// The same bridge, made during a session: the tunnel runs on the plain
// LAN, then the uplink goes into the bridge and the lease comes again on
// it. The bridge becomes the host's way out and counts as a LAN from then
// on (also while it holds its address before its routes): the session
// heals on it and no decoy sees a packet.
TEST_F(FullTunnelBesideOtherRouting, ABridgeThatBecomesTheWayOutDuringASessionIsALan) {
    ASSERT_NO_FATAL_FAILURE(MakeRouter());
    ASSERT_NO_FATAL_FAILURE(StartCompanyServers());
    LanPlan plan{.router = "198.18.20.1/15",
                 .first = "198.18.20.100",
                 .last = "198.18.20.150",
                 .netmask = "255.254.0.0",
                 .dns = "198.18.20.1",
                 .proxy_arp = true};
    for (const std::string &d :
         {std::string(kHostBehind), std::string("198.18.9.9"), std::string(kTunnelDns)}) {
        plan.decoys.push_back(d + "/15");
    }
    ASSERT_NO_FATAL_FAILURE(StartLan(plan));
    ASSERT_NO_FATAL_FAILURE(Connect("0"));
    ASSERT_EQ(HttpGet(kHostBehind), kCompanyBody);

    ASSERT_NO_FATAL_FAILURE(StopLan());
    plan.client_bridge = "br0";
    ASSERT_NO_FATAL_FAILURE(StartLan(plan));
    EXPECT_TRUE(Eventually([&] { return Contains(PathOf(kGatewayTls), "dev br0"); }))
        << PathOf(kGatewayTls);
    EXPECT_TRUE(Eventually([&] { return Ping(); }, kHealBound));
    EXPECT_EQ(HttpGet(kHostBehind), kCompanyBody);
    EXPECT_EQ(Lookup(kIntranetName, kTunnelDns), kCompanyAnswer);
    EXPECT_TRUE(Contains(PathOf("198.18.9.9"), "dev pelktun0")) << PathOf("198.18.9.9");
    EXPECT_EQ(DecoyPackets(), 0) << CountsListing();
    ASSERT_NO_FATAL_FAILURE(Disconnect());
    ASSERT_NO_FATAL_FAILURE(StopLan());
    const std::string log = ServiceLog();
    EXPECT_FALSE(Contains(log, "of bridge br0")) << log;
}

}  // namespace
}  // namespace pelk::e2e
