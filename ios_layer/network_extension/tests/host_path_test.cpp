// The host's paths around a full tunnel, with the real pelkvpnd and the
// fake extension program in a network namespace of the test's own
// (addresses from 198.18.0.0/15 and fd00::/8 only): the exit route to the
// gateway follows the host from a link that went to the next one, and IPv6
// leaves by no link of the host while the tunnel takes the default route,
// however the session ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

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

namespace pelk::ios::test {
namespace {

constexpr const char *kGateway = "198.19.200.1";
// Beyond the uplink's router, in the IPv6 test range.
constexpr const char *kOutside6 = "fd00:9::5";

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

    void start_service() {
        std::string why;
        service_ = ServiceProcess::start({ns_->name(),
                                          "",
                                          tmp_.path(),
                                          runtime_,
                                          {"--provider", PELK_FAKE_PROVIDER_PATH, "--dns", "none"}},
                                         &why);
        ASSERT_TRUE(service_) << why;
    }

    // Starts a tunnel to the gateway that takes routes ("default" for all).
    ManagerPtr connect(const std::string &routes) {
        ManagerPtr m = save("office", [](NETunnelProviderProtocol &p) {
            p.server_address = kGateway;
            p.username = "office";
        });
        const Dictionary options = {{"remote", Value(kGateway)},
                                    {"address", Value("198.19.100.2")},
                                    {"mask", Value("255.255.255.255")},
                                    {"routes", Value(routes)}};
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

    // No rule, route or block of the tunnel's is left in the namespace.
    bool nothing_of_the_tunnel() const {
        return tunnel_table().empty() &&
               ns_->ip({"-6", "route", "show", "table", "20555"}).empty() &&
               !contains(ns_->ip({"-4", "rule", "show"}), "20555") &&
               !contains(ns_->ip({"-6", "rule", "show"}), "20555");
    }

    size_t connects_ = 0;
    size_t disconnects_ = 1;
};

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
    const std::optional<ne::RoutesRecord> refused = routes_record_in(tmp_.path());
    ASSERT_TRUE(refused);
    EXPECT_EQ(exit_routes(*refused),
              (std::vector<ne::OutsideRoute>{{{0xc613c801u, 32}, 0, 0, ne::kTunnelTable}}));
    EXPECT_TRUE(contains(tunnel_table(), "unreachable 198.19.200.1 proto static"))
        << tunnel_table();
    ASSERT_NO_FATAL_FAILURE(ip_steps({{"route", "add", "default", "via", "198.18.3.1"}}));
    EXPECT_TRUE(eventually([&] {
        return contains(path_of(kGateway), "via 198.18.3.1 dev uplink1");
    })) << path_of(kGateway);
    const std::optional<ne::RoutesRecord> record = routes_record_in(tmp_.path());
    ASSERT_TRUE(record);
    EXPECT_EQ(exit_routes(*record), (std::vector<ne::OutsideRoute>{{{0xc613c801u, 32},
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
    const std::optional<ne::RoutesRecord> record = routes_record_in(tmp_.path());
    ASSERT_TRUE(record);
    const std::vector<ne::OutsideRoute> exit = exit_routes(*record);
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
        // The uplink's own prefix stays on the link, as its IPv4 subnet does.
        EXPECT_TRUE(contains(path_of("fd00:1::1"), "dev uplink0")) << c.name;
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

}  // namespace
}  // namespace pelk::ios::test
