// The path outside the tunnel as the host's main table gives it: longest
// prefix first, then the lowest metric; a route that refuses traffic ends
// the look-up with no path.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ios_layer/network_extension/service/host_routes.h"
#include "ios_layer/network_extension/service/netlink_applier.h"
#include "ios_layer/network_extension/service/tunnel_table.h"

namespace pelk::ios::ne {
namespace {

// Table-driven checks of the functions that choose which traffic stays outside the tunnel, run on
// plain values with no kernel or network behind them. Each test builds small route tables, passes
// them to one function, namely best_outer_path, routes_kept_outside, lan_routes6_kept_outside or
// tunnel_claims, and compares the result with a literal. The tests share no state, so their order
// does not matter. Where a test has a table of cases, the case's name is printed on failure, since
// the addresses are bare hex.
TEST(HostRoutes, TheLongestPrefixThenTheLowestMetricGivesThePath) {
    const uint32_t wifi_router = 0xc6120101u;    // 198.18.1.1
    const uint32_t mobile_router = 0xc6120201u;  // 198.18.2.1
    // A row reads prefix, router, link index, metric, and last a flag that is false for the route
    // that refuses traffic. A router of 0 means the destination is reached directly on the link.
    const std::vector<HostRoute> host = {
        {{0, 0}, wifi_router, 2, 600, true},          {{0, 0}, mobile_router, 3, 100, true},
        {{0xc6120100u, 24}, 0, 2, 0, true},            // 198.18.1.0/24 on the Wi-Fi
        {{0xc6130000u, 16}, 0, 0, 0, false},           // 198.19.0.0/16 unreachable
        {{0xc6130500u, 24}, wifi_router, 2, 0, true},  // 198.19.5.0/24
    };
    // This copies the mobile default route, whose metric of 100 beats 600, so only its dead link
    // can make the look-up settle on the Wi-Fi router.
    HostRoute dead_mobile = host[1];
    dead_mobile.live = false;
    struct Case {
        const char *name;
        std::vector<HostRoute> table;
        uint32_t address;
        std::optional<OuterPath> path;
    };
    const std::vector<Case> cases = {
        {"the default route of the lower metric", host, 0xc6121401u, OuterPath{mobile_router, 3}},
        {"a link's own subnet", host, 0xc6120109u, OuterPath{0, 2}},
        {"a route that refuses", host, 0xc6130101u, std::nullopt},
        {"a longer prefix inside a refusing one", host, 0xc6130505u, OuterPath{wifi_router, 2}},
        {"no route at all", {}, 0xc6121401u, std::nullopt},
        {"only the link's subnet", {host[2]}, 0xc6121401u, std::nullopt},
        {"a route whose link is down",
         {host[0], dead_mobile},
         0xc6121401u,
         OuterPath{wifi_router, 2}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(best_outer_path(c.table, c.address), c.path) << c.name;
    }
}

// What a full tunnel lets out beside the gateway's path and the host's
// container bridges: a link-local on-link network (with or without
// carrier) that lies inside none of its claims. A LAN's private network,
// whatever its size, goes through the tunnel.
TEST(HostRoutes, AFullTunnelKeepsOutsideOnlyLinkLocalNetworksOfTheLan) {
    const std::vector<Ipv4Prefix> claims = {{0xc6120200u, 24},   // 198.18.2.0/24 pushed
                                            {0xc6126400u, 24}};  // 198.18.100.0/24 its own
    // Two /1 halves cover all of IPv4 as a full tunnel does. The claims are added here as well as
    // passed separately, because they too lead into the tunnel.
    std::vector<Ipv4Prefix> into_tunnel = {{0x00000000u, 1}, {0x80000000u, 1}};
    into_tunnel.insert(into_tunnel.end(), claims.begin(), claims.end());
    struct Case {
        const char *name;
        HostRoute route;
        bool kept;
    };
    // A route whose link is down is still expected to be kept, unlike in best_outer_path, which
    // passes over such a route.
    HostRoute down{{0xa9fe0000u, 16}, 0, 3};
    down.live = false;
    HostRoute refusing{{0xa9fe0000u, 16}, 0, 0};
    refusing.unicast = false;
    const std::vector<Case> cases = {
        {"RFC 1918 10/8", {{0x0a010000u, 16}, 0, 3}, false},
        {"a whole 10/8", {{0x0a000000u, 8}, 0, 3}, false},
        {"RFC 1918 172.16/12", {{0xac1f0000u, 16}, 0, 3}, false},
        {"RFC 1918 192.168/16", {{0xc0a80100u, 24}, 0, 3}, false},
        {"shared 100.64/10", {{0x647f0000u, 16}, 0, 3}, false},
        {"link-local", {{0xa9fe0000u, 16}, 0, 3}, true},
        {"inside link-local", {{0xa9fe0100u, 24}, 0, 3}, true},
        {"wider than link-local", {{0xa9fe0000u, 15}, 0, 3}, false},
        {"benchmarking 198.18/24", {{0xc6130000u, 24}, 0, 3}, false},
        {"a whole 198.18/15", {{0xc6120000u, 15}, 0, 3}, false},
        {"a /1 netmask", {{0x80000000u, 1}, 0, 3}, false},
        {"a public /24", {{0xcb007100u, 24}, 0, 3}, false},
        {"link-local through a router", {{0xa9fe0000u, 16}, 0x0a000001u, 3}, false},
        {"equal to a pushed net", {{0xc6120200u, 24}, 0, 3}, false},
        {"inside the tunnel's network", {{0xc6126480u, 25}, 0, 3}, false},
        {"holding a pushed net", {{0xc6120000u, 16}, 0, 3}, false},
        {"link-local without carrier", down, true},
        {"refusing", refusing, false},
    };
    for (const Case &c : cases) {
        const std::vector<KeptRoute> kept = routes_kept_outside({c.route}, {}, into_tunnel, claims);
        // The size must be asserted before kept[0] is read below, as an empty result would make
        // that index invalid.
        ASSERT_EQ(kept.size(), c.kept ? 1u : 0u) << c.name;
        if (c.kept) {
            EXPECT_EQ(kept[0], (KeptRoute{c.route, KeptFor::kLinkLocal})) << c.name;
        }
    }
}

TEST(HostRoutes, OnlyLinkLocalIpv6StaysOnTheLinks) {
    struct Case {
        const char *name;
        OnLinkRoute6 route;
        bool has_gateway;
        bool kept;
    };
    // fe80::/10 ends at febf, while fe80::/9 runs on to feff and so takes in the site-local
    // fec0::/10, which is why one bit changes the answer.
    const std::vector<Case> cases = {
        {"link-local", {ipv6_prefix({0xfe, 0x80}, 64), 2}, false, true},
        {"link-local fe80::/10", {ipv6_prefix({0xfe, 0x80}, 10), 2}, false, true},
        {"fe80::/9 is wider", {ipv6_prefix({0xfe, 0x80}, 9), 2}, false, false},
        {"unique local fd", {ipv6_prefix({0xfd, 0x00, 0x00, 0x01}, 64), 2}, false, false},
        {"unique local fc", {ipv6_prefix({0xfc, 0x01}, 48), 2}, false, false},
        {"site-local fec0::/10", {ipv6_prefix({0xfe, 0xc0}, 10), 2}, false, false},
        {"global", {ipv6_prefix({0x20, 0x01, 0x0d, 0xb8}, 64), 2}, false, false},
        {"link-local through a router", {ipv6_prefix({0xfe, 0x80}, 64), 2}, true, false},
        {"on the tunnel's link", {ipv6_prefix({0xfe, 0x80}, 64), 9}, false, false},
    };
    for (const Case &c : cases) {
        // Link 9 is passed as the tunnel's own, so the last case is refused for its link alone:
        // its prefix is the one kept on link 2.
        const HostRoute6 host{c.route, c.has_gateway};
        EXPECT_EQ(lan_routes6_kept_outside({host}, 9).size(), c.kept ? 1u : 0u) << c.name;
    }
}

// What the tunnel claims beside its routes: the network of its address and
// its DNS servers, unless a claim holds them already.
TEST(HostRoutes, TheTunnelClaimsItsNetworkAndItsDnsServers) {
    ValidatedSettings s;
    s.included_routes = {{0, 0}, {0xc6120200u, 24}};       // default, 198.18.2.0/24
    s.addresses = {{0xc612640au, 24}, {0xc6136402u, 32}};  // 198.18.100.10/24, 198.19.100.2
    s.dns_servers = {0xc6126435u, 0xc6120935u, 0xc6120202u};
    EXPECT_EQ(tunnel_claims(s),
              (std::vector<Ipv4Prefix>{{0xc6120200u, 24}, {0xc6126400u, 24}, {0xc6120935u, 32}}));
}

}  // namespace
}  // namespace pelk::ios::ne
