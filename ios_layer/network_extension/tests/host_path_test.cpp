// The host's paths around a full tunnel, with the real pelkvpnd and the
// fake extension program in a network namespace of the test's own
// (addresses from 198.18.0.0/15 and fd00::/8 only): the exit route to the
// gateway follows the host from a link that went to the next one, and IPv6
// leaves by no link of the host while the tunnel takes the default route,
// however the session ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ios_layer/network_extension/service/netlink_applier.h"
#include "ios_layer/network_extension/service_client.h"
#include "ios_layer/network_extension/tests/app_side.h"
#include "ios_layer/network_extension/tests/ne_test_util.h"
#include "ios_layer/network_extension/tests/netns_fixture.h"
#include "ios_layer/network_extension/tunnel_provider_manager.h"
#include "platform/tests/support/route_monitor.h"

namespace pelk::ios::test {
namespace {

constexpr const char *kGateway = "198.19.200.1";
// Beyond the uplink's router, in the IPv6 test range.
constexpr const char *kOutside6 = "fd00:9::5";

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool contains(const std::string &haystack, const std::string &needle) {
    return haystack.find(needle) != std::string::npos;
}

std::optional<ne::RoutesRecord> routes_record_in(const std::string &state_dir) {
    std::ifstream in(state_dir + "/vpnd/routes.added", std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string why;
    std::optional<ne::RoutesRecord> record =
        ne::parse_routes_record(std::string(std::istreambuf_iterator<char>(in), {}), &why);
    EXPECT_TRUE(record) << why;
    return record;
}

// The routes to the gateway a record names.
std::vector<ne::OutsideRoute> exit_routes(const ne::RoutesRecord &record) {
    std::vector<ne::OutsideRoute> out;
    for (const ne::OutsideRoute &r : record.routes) {
        if (r.destination == ne::Ipv4Prefix{0xc613c801u, 32}) {
            out.push_back(r);
        }
    }
    return out;
}

class HostPaths : public ServiceNetnsTest {
protected:
    HostPaths() : ServiceNetnsTest(/*own_netns=*/true) {}

    // The service's output goes to a file of its own, read once it ended.
    void start_service() {
        std::string why;
        service_ = ServiceProcess::start(
            {ns_->name(),
             "",
             tmp_.path(),
             runtime_,
             {"--provider", PELK_FAKE_PROVIDER_PATH, "--dns", "none"}},
            &why, {.log_file = tmp_.file("pelkvpnd-" + std::to_string(++starts_) + ".log")});
        ASSERT_TRUE(service_) << why;
    }

    // Stops the service; everything it logged in this test.
    std::string stop_service() {
        ne::ServiceClient::shared().disconnect();
        EXPECT_EQ(service_->stop(), 0) << stop_log_so_far();
        service_.reset();
        return stop_log_so_far();
    }

    // What the services of this test logged, as far as written.
    std::string stop_log_so_far() const {
        std::string log;
        for (int i = 1; i <= starts_; ++i) {
            std::ifstream in(tmp_.file("pelkvpnd-" + std::to_string(i) + ".log"));
            log.append(std::istreambuf_iterator<char>(in), {});
        }
        return log;
    }

    // Stops the service when one runs; everything logged in this test.
    std::string stop_service_log() { return service_ ? stop_service() : stop_log_so_far(); }

    // Starts a tunnel to the gateway that takes routes ("default" for all),
    // with the address and DNS server of extra when it names them.
    ManagerPtr connect(const std::string &routes, const Dictionary &extra = {}) {
        ManagerPtr m = save("office", [](NETunnelProviderProtocol &p) {
            p.server_address = kGateway;
            p.username = "office";
        });
        Dictionary options = {{"remote", Value(kGateway)},
                              {"address", Value("198.19.100.2")},
                              {"mask", Value("255.255.255.255")},
                              {"routes", Value(routes)}};
        for (const auto &[key, value] : extra) {
            options[key] = value;
        }
        NEError error;
        EXPECT_TRUE(m->connection().start_vpn_tunnel(options, &error)) << describe(error);
        EXPECT_TRUE(wait_status(NEVPNStatus::kConnected, ++connects_));
        return m;
    }

    // Waits for the session's end: the status after the one the saved
    // configuration began with, and after each earlier end.
    bool wait_disconnected() { return wait_status(NEVPNStatus::kDisconnected, ++disconnects_); }

    // Runs each command inside the namespace.
    void ip_steps(const std::vector<std::vector<std::string>> &steps) {
        for (std::vector<std::string> argv : steps) {
            argv.insert(argv.begin(), "ip");
            const ToolResult r = ns_->exec(argv);
            ASSERT_EQ(r.status, 0) << r.output;
        }
    }

    // A second uplink, 198.18.3.2/24 on uplink1, with no route of its own
    // yet. Its far end stays in the namespace: a route through it needs
    // only a link that is up (with carrier while far1 is up).
    void add_second_uplink() {
        ip_steps({
            {"link", "add", "uplink1", "type", "veth", "peer", "name", "far1"},
            {"addr", "add", "198.18.3.2/24", "dev", "uplink1"},
            {"link", "set", "far1", "up"},
            {"link", "set", "uplink1", "up"},
        });
    }

    // What "ip route get" says of address, its error included.
    std::string path_of(const std::string &address) const {
        return ns_->exec({"ip", "route", "get", address}).output;
    }

    // IPv6 beyond the uplink's prefix is refused at once (EHOSTUNREACH).
    bool ipv6_blocked() const {
        const std::string routes = ns_->ip({"-6", "route", "show", "table", "20555"});
        return contains(path_of(kOutside6), "No route to host") &&
               contains(routes, "unreachable ::/1") && contains(routes, "unreachable 8000::/1");
    }

    std::string tunnel_table() const { return ns_->ip({"-4", "route", "show", "table", "20555"}); }

    // `ip monitor route` in the test's namespace, writing to capture, once
    // it listens (route_monitor.h); null (the reason in *why) when it does
    // not.
    std::unique_ptr<pelk_test::RouteMonitor> route_monitor(const std::string &capture,
                                                           std::string *why) {
        return pelk_test::RouteMonitor::Start(ns_->name(), capture, why);
    }

    // The exit routes the record names once it names `count` of them: the
    // kernel's path changes within a turn of the service, the record is
    // written again at its end.
    std::vector<ne::OutsideRoute> settled_exit_routes(size_t count) {
        std::vector<ne::OutsideRoute> exit;
        eventually([&] {
            const std::optional<ne::RoutesRecord> record = routes_record_in(tmp_.path());
            exit = record ? exit_routes(*record) : std::vector<ne::OutsideRoute>();
            return exit.size() == count;
        });
        return exit;
    }

    // No rule, route or block of the tunnel's is left in the namespace.
    bool nothing_of_the_tunnel() const {
        return tunnel_table().empty() &&
               ns_->ip({"-6", "route", "show", "table", "20555"}).empty() &&
               !contains(ns_->ip({"-4", "rule", "show"}), "20555") &&
               !contains(ns_->ip({"-6", "rule", "show"}), "20555");
    }

    // A LAN link, lan0, with the given addresses; its far end stays in the
    // namespace, so that its routes are live.
    void add_lan(const std::vector<std::string> &addresses) {
        ASSERT_NO_FATAL_FAILURE(ip_steps({
            {"link", "add", "lan0", "type", "veth", "peer", "name", "farlan"},
            {"link", "set", "farlan", "up"},
            {"link", "set", "lan0", "up"},
        }));
        for (const std::string &a : addresses) {
            ASSERT_NO_FATAL_FAILURE(ip_steps({{"addr", "add", a, "dev", "lan0"}}));
        }
    }

    size_t connects_ = 0;
    size_t disconnects_ = 1;
    int starts_ = 0;
};

size_t count_of(const std::string &haystack, const std::string &needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

// The uplink goes and a second link becomes the default route, with a gap
// between: the gateway is refused while there is no path outside the
// tunnel, and its route is pinned on the second link as soon as there is.
TEST_F(HostPaths, AFullTunnelsExitRouteFollowsTheHostToItsNextUplink) {
    ASSERT_NO_FATAL_FAILURE(add_second_uplink());
    ASSERT_NO_FATAL_FAILURE(start_service());
    ManagerPtr m = connect("default");
    ASSERT_TRUE(contains(path_of(kGateway), "via 198.18.0.1 dev uplink0")) << path_of(kGateway);

    ASSERT_NO_FATAL_FAILURE(ip_steps({{"link", "set", "uplink0", "down"}}));
    // With no path outside, the gateway is refused rather than reached
    // through the tunnel, and the record says so.
    EXPECT_TRUE(eventually([&] { return contains(path_of(kGateway), "No route to host"); }))
        << path_of(kGateway);
    EXPECT_EQ(settled_exit_routes(1),
              (std::vector<ne::OutsideRoute>{{{0xc613c801u, 32}, 0, 0, ne::kTunnelTable}}));
    EXPECT_TRUE(contains(tunnel_table(), "unreachable 198.19.200.1 proto static"))
        << tunnel_table();
    // Named with its link, as DHCP clients and network managers add it: a
    // next hop alone would be looked up through the tunnel, which holds
    // nothing of that link while it takes the default route.
    ASSERT_NO_FATAL_FAILURE(
        ip_steps({{"route", "add", "default", "via", "198.18.3.1", "dev", "uplink1"}}));
    EXPECT_TRUE(eventually([&] {
        return contains(path_of(kGateway), "via 198.18.3.1 dev uplink1");
    })) << path_of(kGateway);
    EXPECT_EQ(settled_exit_routes(1), (std::vector<ne::OutsideRoute>{{{0xc613c801u, 32},
                                                                      0xc6120301u,  // 198.18.3.1
                                                                      ns_->ifindex("uplink1"),
                                                                      ne::kTunnelTable}}));
    // Everything else still enters the tunnel.
    EXPECT_TRUE(contains(path_of("198.19.5.5"), "dev pelktun0")) << path_of("198.19.5.5");

    m->connection().stop_vpn_tunnel();
    ASSERT_TRUE(wait_disconnected());
    EXPECT_TRUE(eventually([&] { return nothing_of_the_tunnel(); })) << ns_->routing_state();
    EXPECT_FALSE(routes_record_in(tmp_.path()));
}

// The uplink loses its carrier: the kernel keeps its routes, marked
// link-down, and the exit route on it moves to the path the host has as
// soon as there is one.
TEST_F(HostPaths, AFullTunnelsExitRouteLeavesAnUplinkWithoutCarrier) {
    ASSERT_NO_FATAL_FAILURE(add_second_uplink());
    ASSERT_NO_FATAL_FAILURE(
        ip_steps({{"route", "replace", "default", "via", "198.18.3.1", "dev", "uplink1"}}));
    ASSERT_NO_FATAL_FAILURE(start_service());
    ManagerPtr m = connect("default");
    ASSERT_TRUE(contains(path_of(kGateway), "via 198.18.3.1 dev uplink1")) << path_of(kGateway);

    ASSERT_NO_FATAL_FAILURE(ip_steps({
        {"link", "set", "far1", "down"},
        {"route", "add", "default", "via", "198.18.0.1", "dev", "uplink0", "metric", "100"},
    }));
    EXPECT_TRUE(eventually([&] {
        return contains(path_of(kGateway), "via 198.18.0.1 dev uplink0");
    })) << path_of(kGateway)
        << ns_->ip({"-4", "route", "show"});
    const std::vector<ne::OutsideRoute> exit = settled_exit_routes(1);
    ASSERT_EQ(exit.size(), 1u);
    EXPECT_EQ(exit[0].ifindex, ns_->ifindex("uplink0"));

    m->connection().stop_vpn_tunnel();
    ASSERT_TRUE(wait_disconnected());
    EXPECT_TRUE(eventually([&] { return nothing_of_the_tunnel(); })) << ns_->routing_state();
    EXPECT_FALSE(routes_record_in(tmp_.path()));
}

// A split tunnel leaves IPv6 alone; a full one blocks it beyond the links'
// own prefixes until the session ends, by a stop or by the end of either
// process.
TEST_F(HostPaths, AFullTunnelKeepsIpv6OffTheHostsLinksUntilItsEnd) {
    ASSERT_NO_FATAL_FAILURE(ip_steps({
        {"-6", "addr", "add", "fd00:1::2/64", "dev", "uplink0", "nodad"},
        {"-6", "route", "add", "default", "via", "fd00:1::1", "dev", "uplink0"},
    }));
    const std::string state_before = ns_->routing_state();
    const std::string outside = "via fd00:1::1 dev uplink0";
    ASSERT_TRUE(contains(path_of(kOutside6), outside)) << path_of(kOutside6);
    ASSERT_NO_FATAL_FAILURE(start_service());
    {
        ManagerPtr split = connect("198.19.0.0/255.255.0.0");
        EXPECT_TRUE(contains(path_of(kOutside6), outside)) << path_of(kOutside6);
        split->connection().stop_vpn_tunnel();
        ASSERT_TRUE(wait_disconnected());
    }
    enum class End { kStop, kExtensionKilled, kServiceKilled };
    struct Case {
        const char *name;
        End end;
    };
    for (const Case &c : {Case{"stop", End::kStop}, Case{"extension killed", End::kExtensionKilled},
                          Case{"service killed", End::kServiceKilled}}) {
        ManagerPtr m = connect("default");
        EXPECT_TRUE(ipv6_blocked()) << c.name << path_of(kOutside6);
        // The uplink's unique local prefix is refused like any other; its
        // link-local one stays on the link.
        EXPECT_TRUE(contains(path_of("fd00:1::1"), "No route to host")) << c.name;
        EXPECT_TRUE(
            contains(ns_->exec({"ip", "-6", "route", "get", "fe80::1", "oif", "uplink0"}).output,
                     "dev uplink0"))
            << c.name;
        switch (c.end) {
            case End::kStop:
                m->connection().stop_vpn_tunnel();
                ASSERT_TRUE(wait_disconnected()) << c.name;
                break;
            case End::kExtensionKilled: {
                const std::optional<Data> pid = ask(m, "pid");
                ASSERT_TRUE(pid) << c.name;
                ASSERT_EQ(::kill(std::stoi(std::string(pid->begin(), pid->end())), SIGKILL), 0);
                ASSERT_TRUE(wait_disconnected()) << c.name;
                break;
            }
            case End::kServiceKilled:
                EXPECT_EQ(service_->kill(), 128 + SIGKILL);
                service_.reset();
                ne::ServiceClient::shared().disconnect();
                EXPECT_TRUE(eventually([&] {
                    return !contains(ns_->ip({"-o", "link", "show"}), "pelktun");
                }));
                // Nothing of the dead service's ran: still blocked.
                EXPECT_TRUE(ipv6_blocked()) << path_of(kOutside6);
                ASSERT_NO_FATAL_FAILURE(start_service());
                break;
        }
        // The status may read Disconnected a moment before the session's
        // settings are all taken out.
        EXPECT_TRUE(eventually([&] { return contains(path_of(kOutside6), outside); }))
            << c.name << path_of(kOutside6);
        EXPECT_TRUE(eventually([&] { return ns_->routing_state() == state_before; }))
            << c.name << ns_->routing_state();
        EXPECT_FALSE(routes_record_in(tmp_.path())) << c.name;
    }
}

// A LAN numbered like what a split tunnel claims (a pushed net, the
// tunnel's own network, the network of its DNS server) keeps none of it:
// the tunnel's routes win over the LAN's, also over a route the LAN brings
// during the session, each told once; the LAN's own addresses beside them
// stay on the LAN, and its routes are as they were after the end.
TEST_F(HostPaths, ALanNumberedLikeWhatTheTunnelClaimsGetsNoneOfItsTraffic) {
    ASSERT_NO_FATAL_FAILURE(add_lan({"198.19.5.2/24", "198.18.100.3/24", "198.18.9.2/24"}));
    // The host's own route to the gateway, which lies in the pushed net:
    // the exit route keeps its traffic outside, so it is not told.
    ASSERT_NO_FATAL_FAILURE(
        ip_steps({{"route", "add", "198.19.200.1/32", "via", "198.18.0.1", "dev", "uplink0"}}));
    const std::string state_before = ns_->routing_state();
    ASSERT_TRUE(contains(path_of("198.19.5.5"), "dev lan0")) << path_of("198.19.5.5");
    ASSERT_NO_FATAL_FAILURE(start_service());
    ManagerPtr m = connect("198.19.0.0/255.255.0.0", {{"address", Value("198.18.100.2")},
                                                      {"mask", Value("255.255.255.0")},
                                                      {"dns", Value("198.18.9.53")}});
    struct Case {
        const char *what;
        const char *address;
        const char *path;
    };
    const std::vector<Case> cases = {
        {"a pushed net", "198.19.5.5", "dev pelktun0"},
        {"the tunnel's own network", "198.18.100.7", "dev pelktun0"},
        {"the tunnel's DNS server", "198.18.9.53", "dev pelktun0"},
        {"the LAN beside the DNS server", "198.18.9.7", "dev lan0"},
        {"the gateway", kGateway, "via 198.18.0.1 dev uplink0"},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(contains(path_of(c.address), c.path)) << c.what << ": " << path_of(c.address);
    }
    // A DHCP renewal brings a route into a pushed net: it never leads.
    ASSERT_NO_FATAL_FAILURE(ip_steps({{"route", "add", "198.19.6.0/24", "dev", "lan0"}}));
    EXPECT_TRUE(contains(path_of("198.19.6.6"), "dev pelktun0")) << path_of("198.19.6.6");
    // Unrelated changes after it do not tell it again.
    for (int i = 0; i < 3; ++i) {
        ASSERT_NO_FATAL_FAILURE(ip_steps({{"route", "add", "198.18.77.0/24", "dev", "lan0"},
                                          {"route", "del", "198.18.77.0/24", "dev", "lan0"}}));
    }
    m->connection().stop_vpn_tunnel();
    ASSERT_TRUE(wait_disconnected());
    ASSERT_NO_FATAL_FAILURE(ip_steps({{"route", "del", "198.19.6.0/24", "dev", "lan0"}}));
    EXPECT_TRUE(eventually([&] { return ns_->routing_state() == state_before; }))
        << ns_->routing_state();
    const std::string log = stop_service();
    for (const char *route :
         {"198.19.5.0/24 (link", "198.18.100.0/24 (link", "198.19.6.0/24 (link"}) {
        EXPECT_EQ(count_of(log, std::string("host route ") + route), 1u) << route << "\n" << log;
    }
    EXPECT_EQ(count_of(log, "host route 198.18.9.0/24"), 0u) << log;
    EXPECT_EQ(count_of(log, "host route 198.19.200.1/32"), 0u) << log;
}

// A full tunnel lets out only the gateway's path, the router it goes
// through and link-local networks: the LAN's own network, a DHCP server's
// classless static route, an on-link prefix of a /1 netmask, a route
// through the LAN's router that comes during the session, and unique local
// and routed IPv6 prefixes take nothing out of it. What someone takes out
// of the tunnel's table or rules comes back; what someone adds to its table
// goes.
TEST_F(HostPaths, AFullTunnelLetsOutOnlyTheGatewaysPathAndLinkLocalNetworks) {
    ASSERT_NO_FATAL_FAILURE(ip_steps({
        {"-6", "addr", "add", "fd00:1::2/64", "dev", "uplink0", "nodad"},
        {"-6", "route", "add", "default", "via", "fd00:1::1", "dev", "uplink0"},
        {"-6", "route", "add", "fd00:2::/64", "via", "fd00:1::1", "dev", "uplink0"},
        {"-6", "route", "add", "2000::/3", "via", "fd00:1::1", "dev", "uplink0"},
        {"route", "add", "198.18.9.0/24", "via", "198.18.0.1", "dev", "uplink0"},
    }));
    const std::string state_before = ns_->routing_state();
    ASSERT_NO_FATAL_FAILURE(start_service());
    ManagerPtr m = connect("default");
    // During the session the LAN brings a route through its router and a
    // second link whose address has a /1 netmask (its on-link prefix is
    // 128.0.0.0/1).
    ASSERT_NO_FATAL_FAILURE(
        ip_steps({{"route", "add", "198.18.10.0/24", "via", "198.18.0.1", "dev", "uplink0"}}));
    ASSERT_NO_FATAL_FAILURE(add_lan({"198.18.7.2/1", "169.254.7.2/16"}));
    ASSERT_TRUE(contains(ns_->ip({"-4", "route", "show"}), "128.0.0.0/1 dev lan0"));
    struct Case {
        const char *what;
        const char *address;
        const char *path;
    };
    const std::vector<Case> cases = {
        {"a classless static route", "198.18.9.9", "dev pelktun0"},
        {"a route added during the session", "198.18.10.1", "dev pelktun0"},
        {"an on-link /1 prefix", "198.19.77.1", "dev pelktun0"},
        {"the LAN's own network", "198.18.0.7", "dev pelktun0"},
        {"the LAN's router", "198.18.0.1", "dev uplink0"},
        {"a link-local network", "169.254.7.9", "dev lan0"},
        {"the gateway", kGateway, "via 198.18.0.1 dev uplink0"},
        {"a routed IPv6 prefix", "fd00:2::2", "No route to host"},
        {"a routed global IPv6 prefix", "2001:db8::1", "No route to host"},
        {"the LAN's own unique local IPv6 prefix", "fd00:1::1", "No route to host"},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(contains(path_of(c.address), c.path)) << c.what << ": " << path_of(c.address);
    }
    // Taken out by someone, the blocks, a route and the rules come back.
    ASSERT_NO_FATAL_FAILURE(ip_steps({
        {"-6", "route", "del", "unreachable", "::/1", "table", "20555"},
        {"-6", "route", "del", "unreachable", "8000::/1", "table", "20555"},
        {"-6", "rule", "del", "priority", "20555"},
        {"route", "del", "128.0.0.0/1", "dev", "pelktun0", "table", "20555"},
        {"rule", "del", "priority", "20555"},
    }));
    EXPECT_TRUE(eventually([&] {
        return contains(path_of("fd00:2::2"), "No route to host") &&
               contains(path_of("2001:db8::1"), "No route to host") &&
               contains(path_of("198.19.77.1"), "dev pelktun0");
    })) << path_of("fd00:2::2")
        << path_of("198.19.77.1");
    // Added by another program, routes of the tunnel's table that are more
    // specific than its own go: they would carry what the tunnel claims to
    // the LAN, and IPv6 past its block.
    ASSERT_NO_FATAL_FAILURE(ip_steps({
        {"route", "add", "198.18.9.9/32", "dev", "uplink0", "table", "20555"},
        {"route", "add", "blackhole", "198.18.2.0/24", "table", "20555"},
        {"-6", "route", "add", "2001:db8::/64", "via", "fd00:1::1", "dev", "uplink0", "table",
         "20555"},
    }));
    EXPECT_TRUE(eventually([&] {
        return contains(path_of("198.18.9.9"), "dev pelktun0") &&
               contains(path_of("198.18.2.2"), "dev pelktun0") &&
               contains(path_of("2001:db8::1"), "No route to host");
    })) << path_of("198.18.9.9")
        << path_of("198.18.2.2") << path_of("2001:db8::1");
    EXPECT_TRUE(contains(path_of(kGateway), "via 198.18.0.1 dev uplink0")) << path_of(kGateway);
    m->connection().stop_vpn_tunnel();
    ASSERT_TRUE(wait_disconnected());
    ASSERT_NO_FATAL_FAILURE(
        ip_steps({{"route", "del", "198.18.10.0/24"}, {"link", "del", "lan0"}}));
    EXPECT_TRUE(eventually([&] { return ns_->routing_state() == state_before; }))
        << ns_->routing_state();
    EXPECT_FALSE(routes_record_in(tmp_.path()));
    const std::string log = stop_service();
    for (const char *told :
         {"host route 198.18.9.0/24 via 198.18.0.1", "host route 128.0.0.0/1",
          "host route 198.18.0.0/24 (link", "fd00:1::/64",
          "host route 198.18.10.0/24 via 198.18.0.1", "fd00:2::/64",
          "IPv6 route ::/1 was taken out: put back",
          "rule (inet) to the tunnel's table was taken out: put back",
          "rule (inet6) to the tunnel's table was taken out: put back", "route 198.18.9.9/32 (link",
          "route blackhole 198.18.2.0/24 table 20555 was added to the "
          "tunnel's table by another program: removed",
          "route 2001:db8::/64 (link"}) {
        EXPECT_TRUE(contains(log, told)) << told << "\n" << log;
    }
}

// A host route to the gateway that stands before the connect is the
// host's: the tunnel's exit route beside it follows the host to its next
// uplink when the first loses its carrier, in one replace (the gateway's
// route never leads into the tunnel meanwhile), and the host's route is
// still there after the end. Changes that leave what lies outside the
// tunnel as it is do not rewrite its record.
TEST_F(HostPaths, AHostRouteToTheGatewayDoesNotKeepTheExitRouteFromFollowingTheHost) {
    ASSERT_NO_FATAL_FAILURE(add_second_uplink());
    ASSERT_NO_FATAL_FAILURE(ip_steps({
        {"route", "replace", "default", "via", "198.18.3.1", "dev", "uplink1"},
        {"route", "add", "198.19.200.1/32", "dev", "uplink1"},
    }));
    const std::string host_route = "198.19.200.1 dev uplink1 scope link";
    ASSERT_NO_FATAL_FAILURE(start_service());
    ManagerPtr m = connect("default");
    ASSERT_TRUE(contains(path_of(kGateway), "dev uplink1 table 20555")) << path_of(kGateway);

    // Routes through the LAN's router come and go and leave the record as
    // it was; a link-local network that comes is written once. Each
    // write makes a new file and renames it over the record: the kernel
    // merges an event into the unread one before it when the two are
    // alike, so the creations are watched too, and every rename stands
    // between two of them and counts.
    const ne::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), tmp_.file("vpnd").c_str(), IN_CREATE | IN_MOVED_TO),
              0);
    for (int i = 0; i < 50; ++i) {
        ASSERT_NO_FATAL_FAILURE(
            ip_steps({{"route", "add", "198.18.60.0/24", "via", "198.18.3.1", "dev", "uplink1"},
                      {"route", "del", "198.18.60.0/24", "via", "198.18.3.1", "dev", "uplink1"}}));
    }
    ASSERT_NO_FATAL_FAILURE(ip_steps({{"addr", "add", "169.254.44.2/16", "dev", "uplink1"}}));
    EXPECT_TRUE(eventually([&] {
        const std::optional<ne::RoutesRecord> r = routes_record_in(tmp_.path());
        return r && std::any_of(r->routes.begin(), r->routes.end(), [](const ne::OutsideRoute &o) {
                   return o.destination == ne::Ipv4Prefix{0xa9fe0000u, 16};  // 169.254.0.0/16
               });
    }));
    size_t writes = 0;
    for (;;) {
        alignas(inotify_event) std::array<char, 16 * 1024> events{};
        const ssize_t got = ::read(watch.get(), events.data(), events.size());
        if (got <= 0) {
            break;
        }
        for (ssize_t at = 0; at < got;) {
            const auto *e = reinterpret_cast<const inotify_event *>(events.data() + at);
            writes += (e->mask & IN_MOVED_TO) != 0 && e->len > 0 &&
                      std::string(e->name) == "routes.added";
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    EXPECT_EQ(writes, 1u);

    std::string why;
    const std::string capture = tmp_.file("monitor.txt");
    std::unique_ptr<pelk_test::RouteMonitor> monitor = route_monitor(capture, &why);
    ASSERT_TRUE(monitor) << why;
    // The first uplink loses its carrier while the second is there.
    ASSERT_NO_FATAL_FAILURE(ip_steps({
        {"route", "add", "default", "via", "198.18.0.1", "dev", "uplink0", "metric", "100"},
        {"link", "set", "far1", "down"},
    }));
    EXPECT_TRUE(eventually([&] {
        return contains(path_of(kGateway), "via 198.18.0.1 dev uplink0");
    })) << path_of(kGateway);
    EXPECT_TRUE(monitor->Stop(&why)) << why;
    const std::string seen = read_text(capture);
    EXPECT_TRUE(contains(seen, "198.19.200.1 via 198.18.0.1 dev uplink0 table 20555")) << seen;
    EXPECT_FALSE(contains(seen, "Deleted 198.19.200.1")) << seen;

    m->connection().stop_vpn_tunnel();
    ASSERT_TRUE(wait_disconnected());
    EXPECT_TRUE(eventually([&] { return nothing_of_the_tunnel(); })) << ns_->routing_state();
    EXPECT_TRUE(contains(ns_->ip({"-4", "route", "show"}), host_route))
        << ns_->ip({"-4", "route", "show"});
}

// A bridge the host makes for its containers during a full tunnel keeps
// its network outside the tunnel from the start, before it has a port or
// carrier; a tap port leaves it the host's own, a port that joins another
// of the host's links (a veth whose peer is in the same namespace, as an
// Ethernet device would) makes it a LAN whose network goes through the
// tunnel, and the bridge is the host's own again once that port goes. The
// log tells each step once, and nothing untrue before.
TEST_F(HostPaths, AContainerBridgeStaysOutsideAFullTunnelWhileNoPortLeavesTheHost) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    ManagerPtr m = connect("default");
    ASSERT_NO_FATAL_FAILURE(ip_steps({
        {"link", "add", "br0", "type", "bridge"},
        {"addr", "add", "198.18.60.1/24", "dev", "br0"},
        {"link", "set", "br0", "up"},
    }));
    const auto on_bridge = [&] { return contains(path_of("198.18.60.9"), "dev br0 table 20555"); };
    EXPECT_TRUE(eventually(on_bridge)) << path_of("198.18.60.9") << tunnel_table();
    ASSERT_NO_FATAL_FAILURE(ip_steps({
        {"tuntap", "add", "dev", "tap0", "mode", "tap"},
        {"link", "set", "tap0", "master", "br0"},
        {"link", "set", "tap0", "up"},
    }));
    ASSERT_NO_FATAL_FAILURE(ip_steps({
        {"link", "add", "eth9", "type", "veth", "peer", "name", "far9"},
        {"link", "set", "eth9", "master", "br0"},
        {"link", "set", "eth9", "up"},
    }));
    EXPECT_TRUE(eventually([&] { return contains(path_of("198.18.60.9"), "dev pelktun0"); }))
        << path_of("198.18.60.9") << tunnel_table();
    ASSERT_NO_FATAL_FAILURE(ip_steps({{"link", "del", "eth9"}}));
    EXPECT_TRUE(eventually(on_bridge)) << path_of("198.18.60.9") << tunnel_table();

    m->connection().stop_vpn_tunnel();
    ASSERT_TRUE(wait_disconnected());
    EXPECT_TRUE(eventually([&] { return nothing_of_the_tunnel(); })) << ns_->routing_state();
    ASSERT_NO_FATAL_FAILURE(ip_steps({{"link", "del", "tap0"}, {"link", "del", "br0"}}));
    const std::string log = stop_service();
    const std::string kept = "network 198.18.60.0/24 of bridge br0 (link";
    EXPECT_EQ(count_of(log, kept), 2u) << log;
    EXPECT_EQ(count_of(log, "network 198.18.60.0/24 (link"), 1u) << log;  // no longer kept
    EXPECT_EQ(count_of(log, "host route 198.18.60.0/24"), 1u) << log;
    EXPECT_LT(log.find(kept), log.find("host route 198.18.60.0/24")) << log;
    EXPECT_EQ(count_of(log, "not the LAN's own"), 0u) << log;
}

// A crash of the service leaves the tunnel's rules, routes and IPv6 block
// behind with a record that is damaged, or with none at all: the next start
// takes them out all the same, and the host is as before.
TEST_F(HostPaths, AStartAfterACrashClearsTheTunnelsNumbersWhateverItsRecordSays) {
    ASSERT_NO_FATAL_FAILURE(ip_steps({
        {"-6", "addr", "add", "fd00:1::2/64", "dev", "uplink0", "nodad"},
        {"-6", "route", "add", "default", "via", "fd00:1::1", "dev", "uplink0"},
    }));
    const std::string state_before = ns_->routing_state();
    const std::string record = tmp_.file("vpnd/routes.added");
    struct Case {
        const char *name;
        // What the record holds at the next start; nullptr: it is gone.
        const char *text;
    };
    for (const Case &c :
         {Case{"damaged", "{\"routes\": [{\"destination\": \"198.19"}, Case{"missing", nullptr}}) {
        ASSERT_NO_FATAL_FAILURE(start_service());
        ManagerPtr m = connect("default");
        ASSERT_TRUE(ipv6_blocked()) << c.name;
        EXPECT_EQ(service_->kill(), 128 + SIGKILL);
        service_.reset();
        ne::ServiceClient::shared().disconnect();
        ASSERT_TRUE(eventually([&] {
            return !contains(ns_->ip({"-o", "link", "show"}), "pelktun");
        })) << c.name;
        ASSERT_FALSE(nothing_of_the_tunnel()) << c.name << ": the crash left nothing to clear";
        if (c.text != nullptr) {
            std::ofstream(record, std::ios::trunc) << c.text;
        } else {
            ASSERT_EQ(::unlink(record.c_str()), 0) << c.name;
        }
        ASSERT_NO_FATAL_FAILURE(start_service());
        EXPECT_TRUE(eventually([&] { return ns_->routing_state() == state_before; }))
            << c.name << "\n"
            << ns_->routing_state();
        EXPECT_TRUE(contains(path_of(kOutside6), "via fd00:1::1 dev uplink0"))
            << c.name << path_of(kOutside6);
        EXPECT_FALSE(routes_record_in(tmp_.path())) << c.name;
        stop_service();
    }
    const std::string log = stop_service_log();
    EXPECT_EQ(count_of(log, "held what another program or an earlier run left: removed"), 2u)
        << log;
}

// The host's preferred path to the gateway changes while the one the exit
// route has still works: a dock brings a default route of a lower metric,
// then goes again. The exit route follows each time in one replace (the
// gateway's route never leads into the tunnel meanwhile).
TEST_F(HostPaths, TheExitRouteTakesTheHostsBetterPathWhileTheOldOneStillWorks) {
    ASSERT_NO_FATAL_FAILURE(add_second_uplink());
    ASSERT_NO_FATAL_FAILURE(ip_steps({
        {"route", "del", "default"},
        {"route", "add", "default", "via", "198.18.0.1", "dev", "uplink0", "metric", "600"},
    }));
    ASSERT_NO_FATAL_FAILURE(start_service());
    ManagerPtr m = connect("default");
    ASSERT_TRUE(contains(path_of(kGateway), "via 198.18.0.1 dev uplink0")) << path_of(kGateway);

    std::string why;
    const std::string capture = tmp_.file("monitor.txt");
    std::unique_ptr<pelk_test::RouteMonitor> monitor = route_monitor(capture, &why);
    ASSERT_TRUE(monitor) << why;
    struct Step {
        const char *what;
        std::vector<std::string> change;
        const char *path;
    };
    const std::vector<Step> steps = {
        {"a dock with a better default",
         {"route", "add", "default", "via", "198.18.3.1", "dev", "uplink1", "metric", "100"},
         "via 198.18.3.1 dev uplink1"},
        {"the dock unplugged from its default",
         {"route", "del", "default", "via", "198.18.3.1", "dev", "uplink1"},
         "via 198.18.0.1 dev uplink0"},
    };
    for (const Step &step : steps) {
        ASSERT_NO_FATAL_FAILURE(ip_steps({step.change}));
        EXPECT_TRUE(eventually([&] { return contains(path_of(kGateway), step.path); }))
            << step.what << ": " << path_of(kGateway);
        // The record names the new path alone once the change is followed.
        const int link = ns_->ifindex(contains(step.path, "uplink1") ? "uplink1" : "uplink0");
        EXPECT_TRUE(eventually([&] {
            const std::optional<ne::RoutesRecord> record = routes_record_in(tmp_.path());
            const std::vector<ne::OutsideRoute> exit =
                record ? exit_routes(*record) : std::vector<ne::OutsideRoute>();
            return exit.size() == 1 && exit[0].ifindex == link;
        })) << step.what;
    }
    EXPECT_TRUE(monitor->Stop(&why)) << why;
    const std::string seen = read_text(capture);
    EXPECT_TRUE(contains(seen, "198.19.200.1 via 198.18.3.1 dev uplink1 table 20555")) << seen;
    EXPECT_TRUE(contains(seen, "198.19.200.1 via 198.18.0.1 dev uplink0 table 20555")) << seen;
    EXPECT_FALSE(contains(seen, "Deleted 198.19.200.1")) << seen;
    EXPECT_FALSE(contains(seen, "unreachable 198.19.200.1")) << seen;

    m->connection().stop_vpn_tunnel();
    ASSERT_TRUE(wait_disconnected());
    EXPECT_TRUE(eventually([&] { return nothing_of_the_tunnel(); })) << ns_->routing_state();
}

// Rules ahead of the tunnel's that decide what it claims are told once
// while they stand, with what they take (again when they come to take
// more): one from before the connect (to
// another table), one added during the session (the main table without
// its default route, as other VPN programs add it), and one added with no
// priority, which the kernel puts ahead. A rule ahead that takes nothing
// the tunnel claims is not told.
TEST_F(HostPaths, RulesAheadOfTheTunnelsAreToldOnceWithWhatTheyTake) {
    ASSERT_NO_FATAL_FAILURE(add_lan({"198.18.30.2/24"}));
    ASSERT_NO_FATAL_FAILURE(ip_steps({
        {"route", "add", "198.19.0.0/16", "dev", "lan0", "table", "100"},
        {"route", "add", "198.18.40.0/24", "dev", "lan0", "table", "100"},
        {"rule", "add", "pref", "100", "to", "198.18.0.0/15", "lookup", "100"},
        {"route", "add", "198.19.9.0/24", "via", "198.18.30.1", "dev", "lan0"},
    }));
    ASSERT_NO_FATAL_FAILURE(start_service());
    ManagerPtr m = connect("198.19.0.0/255.255.0.0");
    ASSERT_NO_FATAL_FAILURE(ip_steps({
        {"rule", "add", "pref", "1000", "lookup", "main", "suppress_prefixlength", "0"},
        {"rule", "add", "to", "198.18.50.0/24", "lookup", "100"},
        {"rule", "add", "to", "198.19.77.0/24", "unreachable"},
    }));
    // Unrelated changes after them do not tell them again; a route that
    // one of them comes to take does, with all it takes now.
    for (int i = 0; i < 3; ++i) {
        ASSERT_NO_FATAL_FAILURE(ip_steps({{"route", "add", "198.18.77.0/24", "dev", "lan0"},
                                          {"route", "del", "198.18.77.0/24", "dev", "lan0"}}));
    }
    ASSERT_NO_FATAL_FAILURE(
        ip_steps({{"route", "add", "198.19.60.0/24", "via", "198.18.30.1", "dev", "lan0"}}));
    // A route of the tunnel's taken out comes back once the service has
    // followed every change before it.
    ASSERT_NO_FATAL_FAILURE(
        ip_steps({{"route", "del", "198.19.0.0/16", "dev", "pelktun0", "table", "20555"}}));
    EXPECT_TRUE(eventually([&] { return contains(tunnel_table(), "198.19.0.0/16 dev pelktun0"); }))
        << tunnel_table();
    m->connection().stop_vpn_tunnel();
    ASSERT_TRUE(wait_disconnected());
    const std::string log = stop_service_log();
    struct Told {
        const char *line;
        size_t times;
    };
    for (const Told &t : {
             Told{"\"100: from all to 198.18.0.0/15 lookup 100\" takes 198.19.0.0/16", 1},
             Told{"\"1000: from all lookup main suppress_prefixlength 0\" takes 198.19.9.0/24\n",
                  1},
             Told{"\"1000: from all lookup main suppress_prefixlength 0\" takes 198.19.9.0/24, "
                  "198.19.60.0/24\n",
                  1},
             Told{"to 198.19.77.0/24 unreachable\" takes 198.19.77.0/24", 1},
             Told{"to 198.18.50.0/24 lookup 100", 0},
             Told{"198.18.40.0/24", 0},
             // A host route is told as the tunnel's until a rule ahead
             // takes it, then as that rule's; one that comes while the
             // rule stands only as the rule's.
             Told{"host route 198.19.9.0/24 via 198.18.30.1 (link", 2},
             Told{"host route 198.19.60.0/24 via 198.18.30.1 (link", 1},
             Told{") lies in what the tunnel claims: its traffic goes through the tunnel", 1},
             Told{") lies in what the tunnel claims, but a rule ahead of the tunnel's takes it "
                  "first",
                  2},
         }) {
        EXPECT_EQ(count_of(log, t.line), t.times) << t.line << "\n" << log;
    }
}

// A second service starts in the same namespace while the first one's
// tunnel is up, with a record of an earlier run of its own that names the
// tunnel's rules, routes and IPv6 block (the same numbers): it leaves them
// to the tunnel that holds the namespace, and keeps its record for a later
// start.
TEST_F(HostPaths, AStartBesideAnotherServicesTunnelLeavesThatTunnelAlone) {
    ASSERT_NO_FATAL_FAILURE(ip_steps({
        {"-6", "addr", "add", "fd00:1::2/64", "dev", "uplink0", "nodad"},
        {"-6", "route", "add", "default", "via", "fd00:1::1", "dev", "uplink0"},
    }));
    ASSERT_NO_FATAL_FAILURE(start_service());
    ManagerPtr m = connect("default");
    ASSERT_TRUE(ipv6_blocked());
    const std::string tunnel_before = ns_->routing_state();

    const std::string other = tmp_.file("other");
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((other + "/vpnd").c_str(), 0700), 0);
    ne::RoutesRecord earlier;
    earlier.boot = ne::current_boot_id();
    earlier.routes = {{{0xc613c801u, 32}, 0xc6120001u, ns_->ifindex("uplink0"), ne::kTunnelTable}};
    earlier.ipv6_blocks = 3;
    earlier.ipv6_table = ne::kTunnelTable;
    earlier.rules = ne::kRuleIpv4 | ne::kRuleIpv6;
    const std::string record = other + "/vpnd/routes.added";
    std::ofstream(record) << ne::routes_record_text(earlier);
    std::string why;
    const std::string other_log = tmp_.file("other.log");
    std::unique_ptr<ServiceProcess> second =
        ServiceProcess::start({ns_->name(),
                               "",
                               other,
                               tmp_.file("other-run"),
                               {"--provider", PELK_FAKE_PROVIDER_PATH, "--dns", "none"}},
                              &why, {.log_file = other_log});
    ASSERT_TRUE(second) << why;
    EXPECT_EQ(second->stop(), 0);
    second.reset();
    EXPECT_EQ(ns_->routing_state(), tunnel_before);
    EXPECT_TRUE(ipv6_blocked());
    const std::string second_said = read_text(other_log);
    EXPECT_TRUE(contains(second_said, "what an earlier run left is not looked for now"))
        << second_said;
    EXPECT_TRUE(routes_record_in(other)) << "the record stays for a later start";

    m->connection().stop_vpn_tunnel();
    ASSERT_TRUE(wait_disconnected());
    const std::string log = stop_service_log();
    EXPECT_FALSE(contains(log, "was taken out")) << log;
}

}  // namespace
}  // namespace pelk::ios::test
