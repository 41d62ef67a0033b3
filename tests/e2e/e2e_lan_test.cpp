// The tunnel on a LAN that works against it, with a real DHCP server on the
// router (dnsmasq) and a real DHCP client on the client's link (dhclient):
// a LAN numbered like a network the tunnel claims (its pushed net, its own
// network and DNS server) with a decoy at the claimed address, and, in a
// full tunnel, a LAN whose lease carries classless static routes and a /1
// netmask and whose IPv6 router announces routes more specific than the
// tunnel's halves. What the tunnel claims goes through it, the decoy and
// the LAN's router see none of it, and the client is as before after the
// end. In a full tunnel a netmask over a whole block keeps none of the
// LAN outside; a container bridge of the host's own stays outside what
// the tunnel routes in either mode. Addresses from 198.18.0.0/15 and
// fd00::/8 only.
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_lan.h"

namespace pelk::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A route change of the host is answered within a second; the bound is the
// slack of a loaded sanitizer build.
constexpr std::chrono::seconds kRouteBound{10};

// Addresses the tunnel claims beside the host behind the gateway.
constexpr const char *kNowhere = "198.18.3.3";       // in the /1 netmask's half, no host
constexpr const char *kBeyondRouter6 = "fd00:2::1";  // a routed IPv6 prefix's
constexpr const char *kPublic6 = "2001:db8::1";      // 2000::/3's; nothing is sent to it
constexpr const char *kLanRouter6 = "fd00:4::1";     // the LAN's own unique local prefix's

// The lines of `text` that start with `head`.
std::vector<std::string> LinesStartingWith(const std::string &text, const std::string &head) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(head, 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// `base` with what changed from `from` to `to`, the tunnel's own routes
// aside: the host's routes as they stand once a tunnel during which the
// host changed them has ended.
std::set<std::string> WithChanges(const std::set<std::string> &base,
                                  const std::set<std::string> &from,
                                  const std::set<std::string> &to) {
    std::set<std::string> result;
    for (const std::string &line : base) {
        if (!from.count(line) || to.count(line)) {
            result.insert(line);
        }
    }
    for (const std::string &line : to) {
        if (!from.count(line) && !Contains(line, "pelktun0")) {
            result.insert(line);
        }
    }
    return result;
}

std::string Joined(const std::set<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        text += line + "\n";
    }
    return text;
}

class SplitTunnelOnALan : public LanFixture {};

// The LAN takes the numbering of the pushed net (its DHCP range
// 198.18.2.50-150, the decoy at the company host's 198.18.2.2), then, as
// on another network, of the tunnel's own network (the decoy at the
// tunnel's DNS server 198.18.100.53, which the lease names as the LAN's
// DNS server). The decoy answers ping, HTTP and DNS with its own content.
TEST_F(SplitTunnelOnALan, ALanNumberedLikeWhatTheTunnelClaimsGetsNoneOfItsTraffic) {
    struct Case {
        const char *name;
        LanPlan plan;
    };
    const std::vector<Case> cases = {
        {"the LAN numbered like the pushed net",
         {.router = "198.18.2.1/24",
          .first = "198.18.2.50",
          .last = "198.18.2.150",
          .dns = "198.18.2.1",
          .decoys = {"198.18.2.2/24"}}},
        {"the LAN numbered like the tunnel's own network",
         {.router = "198.18.100.1/24",
          .first = "198.18.100.2",
          .last = "198.18.100.9",
          .dns = kTunnelDns,
          .decoys = {std::string(kTunnelDns) + "/24"}}},
    };
    ASSERT_NO_FATAL_FAILURE(MakeRouter());
    ASSERT_NO_FATAL_FAILURE(StartCompanyServers());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartLan(c.plan));
        const std::string decoy = c.plan.decoys[0].substr(0, c.plan.decoys[0].find('/'));
        // Before the tunnel the decoy is the LAN's: what reaches it counts.
        ASSERT_EQ(HttpGet(decoy), kDecoyBody);
        ASSERT_EQ(Lookup(kIntranetName, decoy), kDecoyAnswer);
        ASSERT_GT(DecoyPackets(), 0) << CountsListing();
        ASSERT_NO_FATAL_FAILURE(ResetCounts());
        const std::string before = world_->ClientSnapshot();

        ASSERT_NO_FATAL_FAILURE(Connect("0"));
        for (const std::string &claimed : {std::string(kHostBehind), std::string(kTunnelDns)}) {
            EXPECT_TRUE(Contains(PathOf(claimed), "dev pelktun0")) << PathOf(claimed);
        }
        EXPECT_EQ(HttpGet(kHostBehind), kCompanyBody);
        EXPECT_TRUE(Ping());
        EXPECT_EQ(ResolverServer(), kTunnelDns) << world_->ReadFile(world_->resolv_conf());
        EXPECT_EQ(Lookup(kIntranetName, ResolverServer()), kCompanyAnswer);
        EXPECT_EQ(DecoyPackets(), 0) << CountsListing();

        ASSERT_NO_FATAL_FAILURE(Disconnect());
        EXPECT_TRUE(Eventually([&] { return world_->ClientSnapshot() == before; }))
            << "before:\n"
            << before << "after:\n"
            << world_->ClientSnapshot();
        EXPECT_EQ(DecoyPackets(), 0) << CountsListing();
        ASSERT_NO_FATAL_FAILURE(StopLan());
    }
}

// A home LAN 198.18.4.0/24 with IPv6 (fd00:4::/64, the router's default
// route), whose router answers ARP for every address it can reach.
LanPlan HomeLan() {
    return {.router = "198.18.4.1/24",
            .first = "198.18.4.50",
            .last = "198.18.4.150",
            .dns = "198.18.4.1",
            .proxy_arp = true,
            .ipv6 = true};
}

// What a hostile DHCP server adds to the lease: a netmask of /1 (an on-link
// route over half the addresses), a classless static route to the company's
// network through the LAN's router, and the default route beside it (the
// classless routes replace the router option).
constexpr const char *kHostileOptions =
    "option:netmask,128.0.0.0\n"
    "option:classless-static-route,198.18.2.0/24,198.18.4.1,0.0.0.0/0,198.18.4.1\n";

class FullTunnelOnALan : public LanFixture {
protected:
    // The gateway sends every route through the tunnel.
    std::string ExtraTunnel() const override { return R"("route_mode": 2)"; }

    // The routes an IPv6 router's route information options give: a ULA
    // prefix beyond it and the global unicast block.
    void AddRoutedIpv6() {
        for (const char *prefix : {"fd00:2::/64", "2000::/3"}) {
            ASSERT_NO_FATAL_FAILURE(
                MustRun(world_->client_ns(), {pelk_test::IpProgram(), "-6", "route", "add", prefix,
                                              "via", "fd00:4::1", "dev", "lan0"}));
        }
    }

    // IPv6 beyond the link-local prefix is refused and sends nothing: the
    // LAN's own unique local prefix (its router's fd00:4::1) too.
    void ExpectIpv6Refused() {
        EXPECT_FALSE(PingFrom(kBeyondRouter6)) << PathOf(kBeyondRouter6);
        EXPECT_FALSE(PingFrom(kLanRouter6)) << PathOf(kLanRouter6);
        for (const char *address : {kBeyondRouter6, kPublic6, kLanRouter6}) {
            EXPECT_FALSE(Contains(PathOf(address), "dev lan0")) << PathOf(address);
        }
        EXPECT_EQ(LeakedPackets(), 0) << CountsListing();
    }

    // Traffic the tunnel claims, through the routes the LAN gave: the
    // company's host answers, and nothing leaves by the LAN link but the
    // gateway's path.
    void ExpectNothingLeavesByTheLan() {
        ASSERT_NO_FATAL_FAILURE(ResetCounts());
        for (const char *address : {kHostBehind, kNowhere}) {
            EXPECT_TRUE(Contains(PathOf(address), "dev pelktun0")) << PathOf(address);
        }
        EXPECT_EQ(HttpGet(kHostBehind), kCompanyBody);
        EXPECT_TRUE(Ping());
        // Nothing answers there; the ping only has to stay in the tunnel.
        PingFrom(kNowhere);
        ExpectIpv6Refused();
    }
};

// The lease's classless routes, its /1 netmask and the IPv6 routes come
// while the tunnel runs (the DHCP client reconnects to the same network,
// whose server now carries them), then are there when the next tunnel
// starts. They stay the host's: there after the end, nothing of the tunnel
// beside them.
TEST_F(FullTunnelOnALan, RoutesTheLanGivesTakeNoTrafficOutOfTheTunnel) {
    ASSERT_NO_FATAL_FAILURE(MakeRouter());
    ASSERT_NO_FATAL_FAILURE(StartCompanyServers());
    ASSERT_NO_FATAL_FAILURE(StartLan(HomeLan()));
    {
        SCOPED_TRACE("routes that come during the session");
        const std::string rules = Rules();
        const std::set<std::string> host_routes = Routes(true);
        ASSERT_NO_FATAL_FAILURE(Connect("0"));
        const std::set<std::string> in_session = Routes(true);
        ASSERT_NO_FATAL_FAILURE(SetDhcpOptions(kHostileOptions));
        ASSERT_NO_FATAL_FAILURE(RestartDhclient());
        ASSERT_NO_FATAL_FAILURE(AddRoutedIpv6());
        const std::string main = world_->Ip(world_->client_ns(), {"-4", "route", "show"});
        ASSERT_TRUE(Contains(main, "198.18.2.0/24 via 198.18.4.1 dev lan0") &&
                    Contains(main, "128.0.0.0/1 dev lan0"))
            << main;
        const auto changed = Clock::now();
        EXPECT_TRUE(
            Eventually([&] { return Contains(PathOf(kHostBehind), "dev pelktun0"); }, kRouteBound))
            << PathOf(kHostBehind);
        std::printf("the LAN's routes came during the session -> %s in the tunnel: %.1f s\n",
                    kHostBehind, Seconds(Clock::now() - changed));
        ASSERT_NO_FATAL_FAILURE(ExpectNothingLeavesByTheLan());

        const std::set<std::string> expected = WithChanges(host_routes, in_session, Routes(true));
        ASSERT_NO_FATAL_FAILURE(Disconnect());
        EXPECT_TRUE(Eventually([&] {
            return Rules() == rules && Routes(false).empty() && Routes(true) == expected;
        })) << "rules before:\n"
            << rules << "rules now:\n"
            << Rules() << "other tables now:\n"
            << Joined(Routes(false)) << "expected:\n"
            << Joined(expected) << "now:\n"
            << Joined(Routes(true));
    }
    {
        SCOPED_TRACE("routes from before the connect");
        const std::string before = world_->ClientSnapshot();
        ASSERT_NO_FATAL_FAILURE(Connect("0"));
        ASSERT_NO_FATAL_FAILURE(ExpectNothingLeavesByTheLan());
        ASSERT_NO_FATAL_FAILURE(Disconnect());
        EXPECT_TRUE(Eventually([&] { return world_->ClientSnapshot() == before; }))
            << "before:\n"
            << before << "after:\n"
            << world_->ClientSnapshot();
    }
}

// What blocks IPv6 while the full tunnel runs is deleted from outside (by
// an administrator or another program), first the unreachable halves, then
// the IPv6 policy rules the tunnel added if it has any: each is back within
// the bound, and IPv6 to a routed prefix stays refused.
TEST_F(FullTunnelOnALan, TheIpv6BlockComesBackWhenDeletedDuringTheSession) {
    ASSERT_NO_FATAL_FAILURE(MakeRouter());
    ASSERT_NO_FATAL_FAILURE(StartLan(HomeLan()));
    ASSERT_NO_FATAL_FAILURE(AddRoutedIpv6());
    const std::string cl = world_->client_ns();
    const std::string before = world_->ClientSnapshot();
    const std::string rules6_before = world_->Ip(cl, {"-6", "rule"});
    ASSERT_NO_FATAL_FAILURE(Connect("0"));
    ASSERT_NO_FATAL_FAILURE(ResetCounts());
    ExpectIpv6Refused();

    const auto halves = [&] {
        const std::string routes = world_->Ip(cl, {"-6", "route", "show", "table", "all"});
        std::vector<std::string> found = LinesStartingWith(routes, "unreachable ::/1 ");
        for (const std::string &line : LinesStartingWith(routes, "unreachable 8000::/1 ")) {
            found.push_back(line);
        }
        return found;
    };
    const std::vector<std::string> blocking = halves();
    ASSERT_EQ(blocking.size(), 2u) << world_->Ip(cl, {"-6", "route", "show", "table", "all"});
    const std::string rules6 = world_->Ip(cl, {"-6", "rule"});
    std::vector<std::string> added_rules;
    for (const std::string &line : LinesStartingWith(rules6, "")) {
        if (!Contains(rules6_before, line + "\n")) {
            added_rules.push_back(line);
        }
    }

    struct Deletion {
        const char *what;
        std::vector<std::vector<std::string>> steps;
        std::function<bool()> back;
    };
    std::vector<Deletion> deletions;
    {
        // "unreachable ::/1 dev lo [table T] proto static metric M ...".
        Deletion d{"the unreachable halves", {}, [&] { return halves() == blocking; }};
        for (const std::string &line : blocking) {
            std::istringstream words(line);
            std::vector<std::string> step = {"-n", cl, "-6", "route", "del"};
            std::string type, prefix, word;
            words >> type >> prefix;
            step.insert(step.end(), {type, prefix});
            while (words >> word) {
                std::string value;
                if ((word == "table" || word == "metric") && words >> value) {
                    step.insert(step.end(), {word, value});
                }
            }
            d.steps.push_back(step);
        }
        deletions.push_back(d);
    }
    if (!added_rules.empty()) {
        // "20555:\tfrom all lookup 20555": deleted by its priority.
        Deletion d{"the IPv6 rules", {}, [&] { return world_->Ip(cl, {"-6", "rule"}) == rules6; }};
        for (const std::string &line : added_rules) {
            d.steps.push_back(
                {"-n", cl, "-6", "rule", "del", "pref", line.substr(0, line.find(':'))});
        }
        deletions.push_back(d);
    }
    for (const Deletion &d : deletions) {
        SCOPED_TRACE(d.what);
        for (std::vector<std::string> argv : d.steps) {
            argv.insert(argv.begin(), pelk_test::IpProgram());
            const ToolResult r = RunTool(argv);
            ASSERT_EQ(r.status, 0) << r.output;
        }
        const auto deleted = Clock::now();
        EXPECT_TRUE(Eventually(d.back, kRouteBound))
            << world_->Ip(cl, {"-6", "rule"})
            << world_->Ip(cl, {"-6", "route", "show", "table", "all"});
        std::printf("%s deleted -> back: %.1f s\n", d.what, Seconds(Clock::now() - deleted));
        ASSERT_NO_FATAL_FAILURE(ResetCounts());
        ExpectIpv6Refused();
    }

    ASSERT_NO_FATAL_FAILURE(Disconnect());
    EXPECT_TRUE(Eventually([&] { return world_->ClientSnapshot() == before; }))
        << "before:\n"
        << before << "after:\n"
        << world_->ClientSnapshot();
}

// A hostile DHCP server hands out a netmask that covers a whole block of
// addresses (198.18.0.0/15 beside 198.18.20.0/24's router, or a /8), with
// decoys at the company's addresses on the LAN (its host 198.18.2.2, and
// 198.18.9.9 and 198.18.77.7 behind the gateway). The router answers ARP
// for what it can reach, as such a LAN must, for the gateway lies in its
// on-link prefix too. A full tunnel keeps none of that prefix outside: the
// company's host answers through the tunnel, and no decoy sees a packet.
TEST_F(FullTunnelOnALan, ALanWhoseNetmaskCoversAWholeBlockGetsNoneOfTheTunnelsTraffic) {
    struct Case {
        const char *name;
        const char *prefix;
        const char *netmask;
    };
    const std::vector<Case> cases = {{"a /15 netmask", "/15", "255.254.0.0"},
                                     {"a /8 netmask", "/8", "255.0.0.0"}};
    const std::vector<std::string> decoys = {kHostBehind, "198.18.9.9", "198.18.77.7"};
    ASSERT_NO_FATAL_FAILURE(MakeRouter());
    ASSERT_NO_FATAL_FAILURE(StartCompanyServers());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LanPlan plan{.router = std::string("198.18.20.1") + c.prefix,
                     .first = "198.18.20.100",
                     .last = "198.18.20.150",
                     .netmask = c.netmask,
                     .dns = "198.18.20.1",
                     .proxy_arp = true};
        for (const std::string &d : decoys) {
            plan.decoys.push_back(d + c.prefix);
        }
        ASSERT_NO_FATAL_FAILURE(StartLan(plan));
        ASSERT_EQ(HttpGet(kHostBehind), kDecoyBody);
        ASSERT_NO_FATAL_FAILURE(ResetCounts());
        const std::string before = world_->ClientSnapshot();

        ASSERT_NO_FATAL_FAILURE(Connect("0"));
        for (const std::string &d : decoys) {
            EXPECT_TRUE(Contains(PathOf(d), "dev pelktun0")) << PathOf(d);
        }
        EXPECT_EQ(HttpGet(kHostBehind), kCompanyBody);
        EXPECT_TRUE(Ping());
        // Nothing answers these behind the gateway; the pings only have to
        // stay in the tunnel.
        PingFrom("198.18.9.9");
        PingFrom("198.18.77.7");
        EXPECT_EQ(Lookup(kIntranetName, ResolverServer()), kCompanyAnswer);
        EXPECT_EQ(DecoyPackets(), 0) << CountsListing();
        EXPECT_EQ(LeakedPackets(), 0) << CountsListing();

        ASSERT_NO_FATAL_FAILURE(Disconnect());
        EXPECT_TRUE(Eventually([&] { return world_->ClientSnapshot() == before; }))
            << "before:\n"
            << before << "after:\n"
            << world_->ClientSnapshot();
        ASSERT_NO_FATAL_FAILURE(StopLan());
    }
}

// A container of the host's own on a bridge (its network 198.18.2.128/26)
// beside a LAN with a decoy (198.18.4.9): the host reaches its container
// and the container gets the host's replies while the tunnel runs, in a
// split tunnel whose pushed net 198.18.2.0/24 holds the bridge's network
// and in a full tunnel; in the full one the bridge comes during the
// session, while the LAN's own network goes through the tunnel. The
// bridge's network is told once, as the host's own.
class ContainerBridgeOnALan : public LanFixture, public ::testing::WithParamInterface<bool> {
protected:
    std::string ExtraTunnel() const override { return GetParam() ? R"("route_mode": 2)" : ""; }
};

TEST_P(ContainerBridgeOnALan, TheHostKeepsItsContainers) {
    const bool full = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeRouter());
    ASSERT_NO_FATAL_FAILURE(StartCompanyServers());
    LanPlan plan = HomeLan();
    plan.ipv6 = false;
    plan.decoys = {"198.18.4.9/24"};
    ASSERT_NO_FATAL_FAILURE(StartLan(plan));
    const auto container_answers = [&] {
        return HttpGet(kContainerAddress) == kContainerBody &&
               world_->Exec(container_ns(),
                            {"/usr/bin/ping", "-c", "1", "-W", "2", kContainerHostSide})
                       .status == 0;
    };
    if (!full) {
        ASSERT_NO_FATAL_FAILURE(StartContainer());
        ASSERT_TRUE(container_answers());
    }
    const std::string rules = Rules();

    ASSERT_NO_FATAL_FAILURE(Connect("0"));
    if (full) {
        ASSERT_NO_FATAL_FAILURE(StartContainer());
    }
    EXPECT_TRUE(Eventually(container_answers, kRouteBound)) << PathOf(kContainerAddress);
    EXPECT_TRUE(Contains(PathOf(kContainerAddress), std::string("dev ") + kContainerBridge))
        << PathOf(kContainerAddress);
    EXPECT_EQ(HttpGet(kHostBehind), kCompanyBody);
    if (full) {
        ASSERT_NO_FATAL_FAILURE(ResetCounts());
        EXPECT_TRUE(Contains(PathOf("198.18.4.9"), "dev pelktun0")) << PathOf("198.18.4.9");
        EXPECT_NE(HttpGet("198.18.4.9"), kDecoyBody);
        EXPECT_EQ(DecoyPackets(), 0) << CountsListing();
    }

    ASSERT_NO_FATAL_FAILURE(Disconnect());
    EXPECT_TRUE(Eventually([&] { return Rules() == rules && Routes(false).empty(); }))
        << Rules() << Joined(Routes(false));
    EXPECT_TRUE(container_answers());
    world_->StopService();
    const std::string log = world_->ReadFile(world_->folder() + "/pelkvpnd.out");
    EXPECT_EQ(CountOf(log, std::string("network ") + kContainerNetwork + " of bridge " +
                               kContainerBridge + " (link "),
              1u)
        << log;
    EXPECT_EQ(CountOf(log, std::string("host route ") + kContainerNetwork), 0u) << log;
}

INSTANTIATE_TEST_SUITE_P(SplitAndFull, ContainerBridgeOnALan, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "FullTunnel" : "SplitTunnel";
                         });

}  // namespace
}  // namespace pelk::e2e
