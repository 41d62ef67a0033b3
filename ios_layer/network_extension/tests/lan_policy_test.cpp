// What stays outside the tunnel besides its path to the gateway: the
// networks of the bridges this host made for its containers and virtual
// machines (told by their ports), in every mode; and which of the tunnel's
// prefixes decides a host route's traffic, so that the log tells only
// what the tunnel's table takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ios_layer/network_extension/service/host_routes.h"
#include "ios_layer/network_extension/service/tunnel_table.h"

namespace pelk::ios::ne {
namespace {

// The links of a host with Docker and libvirt on it, as the kernel lists
// them: name, kind, bridge it is a port of, its peer (and whether the peer
// lies in another namespace).
HostLink Link(int ifindex, const char *name, const char *kind, int master = 0, int link = 0,
              bool link_elsewhere = false) {
    return {ifindex, name, kind, master, link, link_elsewhere};
}

TEST(LanPolicy, ABridgeIsTheHostsOwnOnlyWhileNoPortLeadsOffTheMachine) {
    const HostLink wifi = Link(2, "wl0", "");
    const HostLink docker0 = Link(3, "docker0", "bridge");
    const HostLink container_veth = Link(4, "veth1a2b", "veth", 3, 2, true);
    const HostLink virbr0 = Link(5, "virbr0", "bridge");
    const HostLink vm_tap = Link(6, "vnet0", "tun", 5);
    struct Case {
        const char *name;
        std::vector<HostLink> links;
        std::vector<int> bridges;
        // The links of the host's default routes and pinned paths.
        std::vector<int> uplinks = {};
    };
    // The uplink handed in by another namespace (a router's, the host's of
    // a container) as a veth, made a port of a bridge that carries the
    // default route.
    const HostLink uplink_bridge = Link(20, "br0", "bridge");
    const HostLink uplink_veth = Link(21, "wl0", "veth", 20, 2, true);
    const std::vector<Case> cases = {
        {"a bridge without ports", {wifi, docker0}, {3}},
        {"veth ports into containers", {wifi, docker0, container_veth}, {3}},
        {"a virtual machine's tap", {wifi, virbr0, vm_tap}, {5}},
        {"both", {wifi, docker0, container_veth, virbr0, vm_tap}, {3, 5}},
        {"an Ethernet port", {docker0, container_veth, Link(7, "eth0", "", 3)}, {}},
        {"a Wi-Fi link is no bridge", {wifi}, {}},
        {"a plain veth to another namespace is no bridge",
         {Link(8, "lan0", "veth", 0, 2, true)},
         {}},
        {"a veth port whose peer is this namespace's",
         {docker0, Link(9, "vb0", "veth", 3, 10), Link(10, "va0", "veth", 0, 9)},
         {}},
        {"a VLAN port", {docker0, Link(11, "eth0.5", "vlan", 3, 7)}, {}},
        {"a bond port", {docker0, Link(12, "bond0", "bond", 3)}, {}},
        {"a dummy port", {docker0, Link(13, "dummy0", "dummy", 3)}, {}},
        {"a port of another bridge does not count", {docker0, virbr0, Link(7, "eth0", "", 5)}, {3}},
        {"an Open vSwitch bridge is not one", {Link(14, "ovs0", "openvswitch")}, {}},
        {"a bridge that carries the way out, its port a veth into the router's namespace",
         {uplink_bridge, uplink_veth},
         {},
         {20}},
        {"the same without a port", {uplink_bridge}, {}, {20}},
        {"a container bridge beside the bridged uplink",
         {uplink_bridge, uplink_veth, docker0, container_veth},
         {3},
         {20}},
        {"an uplink that is no bridge leaves the bridges as they are",
         {wifi, docker0, container_veth},
         {3},
         {2}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(container_bridges(c.links, c.uplinks), c.bridges) << c.name;
    }
}

// docker0 172.17.0.0/16 (here 198.18.60.0/24) and virbr0 (198.18.62.0/24)
// beside a Wi-Fi LAN: in a split tunnel whose pushed net holds them, and
// in a full one.
TEST(LanPolicy, TheNetworksOfContainerBridgesStayOutsideWhatTheTunnelRoutes) {
    const HostRoute lan{{0xc6121400u, 24}, 0, 2};                      // 198.18.20.0/24 on wl0
    const HostRoute docker{{0xc6123c00u, 24}, 0, 3};                   // 198.18.60.0/24 on docker0
    HostRoute virbr{{0xc6123e00u, 24}, 0, 5};                          // 198.18.62.0/24 on virbr0
    virbr.live = false;                                                // no VM runs
    const HostRoute via_container{{0xc6124000u, 24}, 0xc6123c02u, 3};  // beyond a container
    const HostRoute link_local{{0xa9fe0000u, 16}, 0, 2};
    const std::vector<HostRoute> host = {lan, docker, virbr, via_container, link_local};
    const std::vector<int> bridges = {3, 5};
    const std::vector<Ipv4Prefix> full = {{0x00000000u, 1}, {0x80000000u, 1}};
    struct Case {
        const char *name;
        std::vector<Ipv4Prefix> into_tunnel;
        std::vector<Ipv4Prefix> claims;
        std::vector<KeptRoute> kept;
    };
    const std::vector<Case> cases = {
        {"a pushed net holding both",
         {{0xc6120000u, 16}},
         {{0xc6120000u, 16}},
         {{docker, KeptFor::kBridge}, {virbr, KeptFor::kBridge}}},
        {"a pushed net holding one",
         {{0xc6123c00u, 23}},
         {{0xc6123c00u, 23}},
         {{docker, KeptFor::kBridge}}},
        {"a pushed net beside them", {{0xc6120200u, 24}}, {{0xc6120200u, 24}}, {}},
        {"a pushed net equal to the bridge's is the company's",
         {{0xc6123c00u, 24}},
         {{0xc6123c00u, 24}},
         {}},
        {"a pushed net inside the bridge's", {{0xc6123c80u, 25}}, {{0xc6123c80u, 25}}, {}},
        {"a full tunnel",
         full,
         {},
         {{docker, KeptFor::kBridge},
          {virbr, KeptFor::kBridge},
          {link_local, KeptFor::kLinkLocal}}},
        {"a full tunnel that also pushes a net holding them",
         {{0x00000000u, 1}, {0x80000000u, 1}, {0xc6120000u, 16}},
         {{0xc6120000u, 16}},
         {{docker, KeptFor::kBridge},
          {virbr, KeptFor::kBridge},
          {link_local, KeptFor::kLinkLocal}}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(routes_kept_outside(host, bridges, c.into_tunnel, c.claims), c.kept) << c.name;
    }
    // The same networks on links that are not such bridges stay inside.
    EXPECT_TRUE(routes_kept_outside({docker, virbr}, {}, full, {}).empty());
}

// The longest of the tunnel's prefixes that holds a host route decides it:
// the host's own route to the gateway and a bridge's network go where they
// went, a LAN's network under the default route's halves goes into the
// tunnel, a route wider than all of them stays the main table's.
TEST(LanPolicy, TheLongestPrefixOfTheTunnelsTableDecidesAHostRoute) {
    const std::vector<Ipv4Prefix> into_tunnel = {
        {0x00000000u, 1}, {0x80000000u, 1}, {0xc6120000u, 16}};   // 198.18.0.0/16 pushed
    const std::vector<Ipv4Prefix> outside = {{0xc6120101u, 32},   // the exit route
                                             {0xc6123c00u, 24},   // docker0
                                             {0xc6121401u, 32}};  // the LAN's router
    const std::vector<Ipv4Prefix> refused = {{0xc6120909u, 32}};
    struct Case {
        const char *name;
        Ipv4Prefix route;
        TableDecides decides;
    };
    const std::vector<Case> cases = {
        {"the host's own route to the gateway", {0xc6120101u, 32}, TableDecides::kOutside},
        {"a bridge's network", {0xc6123c00u, 24}, TableDecides::kOutside},
        {"a route inside the bridge's", {0xc6123c80u, 25}, TableDecides::kOutside},
        {"the LAN's network holding its router", {0xc6121400u, 24}, TableDecides::kTunnel},
        {"a network in the pushed net", {0xc6125000u, 24}, TableDecides::kTunnel},
        {"a refused destination", {0xc6120909u, 32}, TableDecides::kRefused},
        {"a network under a half", {0x0a000000u, 8}, TableDecides::kTunnel},
        {"the default route", {0, 0}, TableDecides::kMainTable},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(table_decides(c.route, into_tunnel, outside, refused), c.decides) << c.name;
    }
    EXPECT_EQ(table_decides({0xc6121400u, 24}, {{0xc6120200u, 24}}, {}, {}),
              TableDecides::kMainTable);
}

}  // namespace
}  // namespace pelk::ios::ne
