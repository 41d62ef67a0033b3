// The tunnel's network settings built from one settings record: addresses in
// their dotted form, routes by route mode, DNS servers, MTU.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "extension/tunnel_flow.h"

namespace pelk::ext {
namespace {

using ios::NEIPv4Route;

struct RouteCase {
    const char *name;
    uint32_t mode;
    std::vector<CnemRoute> rows;
    uint32_t count;  // ulRouteNum as the record says
    std::vector<NEIPv4Route> expected;
};

cnemInfo record(uint32_t mode, std::vector<CnemRoute> &rows, uint32_t count) {
    cnemInfo info{};
    info.ulVirtualIP = 0xC612640Au;  // 198.18.100.10
    info.ulMask = 0xFFFFFF00u;
    info.ulDNSNum = 2;
    info.aulDNSServerIP[0] = 0xC6126435u;  // 198.18.100.53
    info.aulDNSServerIP[1] = 0xC6130101u;  // 198.19.1.1
    info.ulGatewayIP = 0xC6120001u;        // 198.18.0.1
    info.ulRouteNum = count;
    info.pstRoute = rows.empty() ? nullptr : rows.data();
    info.ulRouteMode = mode;
    return info;
}

TEST(TunnelNetworkSettings, RoutesFollowTheRouteMode) {
    const std::vector<CnemRoute> two = {{0xC612C800u, 0xFFFFFF00u}, {0xC6130000u, 0xFFFF0000u}};
    const std::vector<NEIPv4Route> two_routes = {{"198.18.200.0", "255.255.255.0"},
                                                 {"198.19.0.0", "255.255.0.0"}};
    const std::vector<RouteCase> cases = {
        {"mode 0 ignores its rows", 0, two, 2, {}},
        {"mode 1 takes each row in order", 1, two, 2, two_routes},
        {"mode 1 without rows has no routes", 1, {}, 0, {}},
        {"mode 1 with a count but no rows", 1, {}, 2, {}},
        {"mode 2 is the default route alone", 2, two, 2, {NEIPv4Route::default_route()}},
        {"mode 3 is the default route alone", 3, {}, 0, {NEIPv4Route::default_route()}},
        {"mode 4 has no routes", 4, two, 2, {}},
        {"mode 0xffffffff has no routes", 0xFFFFFFFFu, two, 2, {}},
    };
    for (const RouteCase &c : cases) {
        std::vector<CnemRoute> rows = c.rows;
        const cnemInfo info = record(c.mode, rows, c.count);
        const ios::NEPacketTunnelNetworkSettings s = TunnelNetworkSettings(info);
        ASSERT_TRUE(s.ipv4_settings) << c.name;
        EXPECT_EQ(s.ipv4_settings->included_routes, c.expected) << c.name;
        EXPECT_TRUE(s.ipv4_settings->excluded_routes.empty()) << c.name;
    }
}

TEST(TunnelNetworkSettings, AddressesDnsAndMtu) {
    std::vector<CnemRoute> rows;
    cnemInfo info = record(3, rows, 0);
    const ios::NEPacketTunnelNetworkSettings s = TunnelNetworkSettings(info);
    EXPECT_EQ(s.tunnel_remote_address, "198.18.0.1");
    ASSERT_TRUE(s.ipv4_settings);
    EXPECT_EQ(s.ipv4_settings->addresses, std::vector<std::string>{"198.18.100.10"});
    EXPECT_EQ(s.ipv4_settings->subnet_masks, std::vector<std::string>{"255.255.255.0"});
    ASSERT_TRUE(s.dns_settings);
    EXPECT_EQ(s.dns_settings->servers, (std::vector<std::string>{"198.18.100.53", "198.19.1.1"}));
    EXPECT_EQ(s.dns_settings->match_domains, std::vector<std::string>{""});
    EXPECT_TRUE(s.dns_settings->search_domains.empty());
    EXPECT_EQ(s.mtu, 1500);

    // The count says how many servers are valid; the rest of the array is
    // never read, and a count above the array is cut to it.
    struct DnsCase {
        uint32_t count;
        std::vector<std::string> servers;
    };
    info.aulDNSServerIP[2] = 0x0A000001u;
    for (const DnsCase &c : std::vector<DnsCase>{
             {0, {}},
             {1, {"198.18.100.53"}},
             {3, {"198.18.100.53", "198.19.1.1", "10.0.0.1"}},
             {7, {"198.18.100.53", "198.19.1.1", "10.0.0.1"}},
         }) {
        info.ulDNSNum = c.count;
        const ios::NEPacketTunnelNetworkSettings d = TunnelNetworkSettings(info);
        ASSERT_TRUE(d.dns_settings);
        EXPECT_EQ(d.dns_settings->servers, c.servers) << c.count;
        // Even without servers every name is matched, as the record asks.
        EXPECT_EQ(d.dns_settings->match_domains, std::vector<std::string>{""}) << c.count;
    }
}

TEST(TunnelNetworkSettings, EachByteOfAnAddressInItsPlace) {
    std::vector<CnemRoute> rows = {{0x01020300u, 0xFFFFFF00u}};
    cnemInfo info = record(1, rows, 1);
    info.ulVirtualIP = 0x01FE7F80u;
    info.ulGatewayIP = 0xFF000001u;
    const ios::NEPacketTunnelNetworkSettings s = TunnelNetworkSettings(info);
    EXPECT_EQ(s.ipv4_settings->addresses.front(), "1.254.127.128");
    EXPECT_EQ(s.tunnel_remote_address, "255.0.0.1");
    EXPECT_EQ(s.ipv4_settings->included_routes,
              (std::vector<NEIPv4Route>{{"1.2.3.0", "255.255.255.0"}}));
    // The high word of a route value plays no part.
    rows[0].ullDest |= 0xABCD000000000000ull;
    EXPECT_EQ(
        TunnelNetworkSettings(info).ipv4_settings->included_routes.front().destination_address,
        "1.2.3.0");
}

TEST(TunnelNetworkSettings, TheServiceReadsThemAsBuilt) {
    std::vector<CnemRoute> rows = {{0xC612C800u, 0xFFFFFF00u}};
    const cnemInfo info = record(1, rows, 1);
    const nlohmann::json j = ios::settings_to_json(TunnelNetworkSettings(info));
    EXPECT_EQ(j["tunnelRemoteAddress"], "198.18.0.1");
    EXPECT_EQ(j["mtu"], 1500);
}

}  // namespace
}  // namespace pelk::ext
