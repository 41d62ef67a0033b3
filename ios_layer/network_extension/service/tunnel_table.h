// The tunnel's own routing table, and the rules that put it ahead of the
// host's main table.
//
// A LAN decides what its main table holds: a network numbered like the
// company's gets an on-link route of the same prefix (with the same metric
// the kernel keeps the first one, the LAN's), and a DHCP server's classless
// static routes (RFC 3442) or a router's route information (RFC 4191) are
// more specific than anything the tunnel adds beside them. So the tunnel's
// routes do not compete in the main table at all: they live in
// kTunnelTable, which a rule of priority kTunnelRulePriority consults
// before the main table's rule (32766) and after the local table's (0,
// the host's own addresses). A destination the tunnel's table holds is
// decided there, whatever the main table says; one it does not hold falls
// through to the main table as before. The host's routes are never
// touched, so nothing of the LAN's needs to be put back afterwards, and a
// route a DHCP client adds during the session cannot take the tunnel's
// traffic.
//
// What goes into the table: the routes into the tunnel (the default route
// as its two halves), the tunnel's own network and its DNS servers; the
// exit route to the gateway and the excluded destinations on the paths
// they had outside the tunnel; copies of the on-link networks of the
// bridges this host made for its containers and virtual machines that lie
// inside what the tunnel routes (their traffic never leaves the machine);
// and, while the tunnel takes the default route, the router the exit route
// goes through and copies of the links' link-local on-link routes
// (169.254.0.0/16) as the only other ways out. Nothing else of a LAN stays
// outside a full tunnel, whatever netmask its DHCP server hands out: a LAN
// decides its own prefix, so a private block (10.0.0.0/8, a /15) would
// otherwise take the company's traffic. IPv6, which the tunnel does not
// carry, then gets a rule of its own to the same table, where two
// unreachable halves (::/1 and 8000::/1) refuse everything but copies of
// the links' link-local on-link prefixes (fe80::/10): a unique local or
// routed IPv6 prefix, however specific, is refused at once ("Network is
// unreachable"), so programs fall back to IPv4 instead of waiting for a
// time-out.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ios_layer/network_extension/service/host_routes.h"
#include "ios_layer/network_extension/service/kernel_tables.h"
#include "ios_layer/network_extension/settings_validator.h"

struct nl_sock;
struct nlmsghdr;

namespace pelk::ios::ne {

// Numbers no distribution or common tool hands out; one tunnel per network
// namespace holds them (host_claim.h). They are the tunnel's own: whatever
// another program or a run that ended without its record left at them is
// taken out before the first route (sweep_tunnel_numbers), and while a
// session runs a route of the table that is not one of the tunnel's in
// every part, or a rule of its priority, goes as it comes: among rules of
// one priority the first added is asked first, so the tunnel's, put back
// after someone took it out, would otherwise stand behind another's. A
// rule of a lower priority is asked before the tunnel's and decides what
// it takes;
// the tunnel does not move its own rule ahead of it (the next program
// would move again, and a rule at 0 cannot be passed), but tells it.
inline constexpr uint32_t kTunnelTable = 20555;
inline constexpr uint32_t kTunnelRulePriority = 20555;

// The two halves of the IPv6 address space, as the record names them.
inline constexpr int kIpv6Halves = 2;
extern const char *const kIpv6HalfText[kIpv6Halves];  // "::/1", "8000::/1"

// The link of a route that refuses traffic (unreachable).
inline constexpr int kRefused = 0;

// A route of one of the service's tables: on a link (gateway 0), through a
// gateway, or refusing (ifindex kRefused, no gateway).
struct TableRoute {
    Ipv4Prefix destination;
    uint32_t gateway = 0;
    int ifindex = 0;
    uint32_t table = kMainTable;

    friend bool operator==(const TableRoute &, const TableRoute &) = default;
};

// Each returns 0 or a libnl error. Adds take nl_flags (NLM_F_EXCL, or
// NLM_F_REPLACE to swap a route of the same prefix in one step).
int add_table_route(nl_sock *sock, const TableRoute &route, int nl_flags);
int delete_table_route(nl_sock *sock, const TableRoute &route);
// An unreachable route in table for half (0: ::/1, 1: 8000::/1).
int add_ipv6_unreachable(nl_sock *sock, int half, uint32_t table);
int delete_ipv6_unreachable(nl_sock *sock, int half, uint32_t table);
int add_on_link6(nl_sock *sock, const OnLinkRoute6 &route);
int delete_on_link6(nl_sock *sock, const OnLinkRoute6 &route);
// The rule of family (kRuleIpv4 or kRuleIpv6) to the tunnel's table.
int add_tunnel_rule(nl_sock *sock, unsigned family);
int delete_tunnel_rule(nl_sock *sock, unsigned family);

// The tunnel's rule of a family as the kernel lists it: at its priority,
// from every source to its table, with no other selector.
bool tunnel_rule(const HostRule &rule);

// The routes the service puts into a table, whole, as the kernel lists
// them: route, an unreachable IPv6 half (0: ::/1, 1: 8000::/1) and an IPv6
// route on a link (both with the kernel's metric for IPv6 routes added
// without one).
AnyTableRoute table_entry(const TableRoute &route);
AnyTableRoute ipv6_unreachable_entry(int half, uint32_t table);
AnyTableRoute on_link6_entry(const OnLinkRoute6 &route);

// True when a removal that returned err leaves no such route or rule: none
// on these terms, or no link of that index, which takes its routes with it
// and whose index is not handed out again within a boot.
bool route_gone(int err);

// True when prefix lies wholly inside 169.254.0.0/16 (RFC 3927).
bool link_local(const Ipv4Prefix &prefix);
// True for an IPv6 prefix wholly inside fe80::/10.
bool link_local6(const OnLinkRoute6 &route);
// True when prefix lies inside or equals one of claims.
bool inside_a_claim(const Ipv4Prefix &prefix, const std::vector<Ipv4Prefix> &claims);

// The bridges of links that this host made for its containers and virtual
// machines: a link of kind "bridge" whose ports are only veth links whose
// peer lies in another network namespace (a container's) and tun or tap
// devices (a virtual machine's, a program's), or that has none. A bridge
// with any other port (an Ethernet or Wi-Fi device, a VLAN, a bond, a
// tunnel, a veth whose peer is another of this namespace's links) joins a
// network beyond the machine and counts as a LAN; so does one among
// uplinks (the links of the host's default routes and of the paths the
// tunnel pins outside itself, the gateway's first), whatever its ports: the
// machine's way out may be handed in by another namespace (a client in a
// container that bridges its uplink, a link from a router's namespace).
// Only a process with CAP_NET_ADMIN over the namespace creates a link or
// makes it a port, so no DHCP server, router or peer on a network can make
// one of its own links pass for such a bridge.
std::vector<int> container_bridges(const std::vector<HostLink> &links,
                                   const std::vector<int> &uplinks);

// Why a host route is copied into the tunnel's table.
enum class KeptFor { kLinkLocal, kBridge };
struct KeptRoute {
    HostRoute route;
    KeptFor why = KeptFor::kBridge;

    friend bool operator==(const KeptRoute &, const KeptRoute &) = default;
};

// Of the host's routes (the main table without the tunnel's link), the
// on-link ones that stay outside the tunnel beside the exit route: the
// networks of container bridges (bridges) that lie inside (not equal to)
// a prefix routed into the tunnel (into_tunnel), whatever the mode; and
// link-local ones inside into_tunnel that lie inside none of claims,
// which happens only while the tunnel takes the default route. A route
// without carrier counts too, so that a bridge whose containers all
// stopped keeps its network. One route a destination.
std::vector<KeptRoute> routes_kept_outside(const std::vector<HostRoute> &host,
                                           const std::vector<int> &bridges,
                                           const std::vector<Ipv4Prefix> &into_tunnel,
                                           const std::vector<Ipv4Prefix> &claims);
// Of the host's IPv6 routes (main table), the on-link link-local ones that
// stay reachable while IPv6 is blocked.
std::vector<OnLinkRoute6> lan_routes6_kept_outside(const std::vector<HostRoute6> &host,
                                                   int tun_ifindex);

// Where the tunnel's table sends the traffic of a host route to
// destination: the longest of its prefixes that holds destination decides
// (into the tunnel, outside it, or refused); none leaves it to the main
// table.
enum class TableDecides { kMainTable, kTunnel, kOutside, kRefused };
TableDecides table_decides(const Ipv4Prefix &destination,
                           const std::vector<Ipv4Prefix> &into_tunnel,
                           const std::vector<Ipv4Prefix> &outside,
                           const std::vector<Ipv4Prefix> &refused);

std::string prefix_text(const Ipv4Prefix &prefix);
std::string prefix6_text(const OnLinkRoute6 &route);

// An IPv4 prefix of the settings as a prefix of either family.
AnyPrefix any_prefix(const Ipv4Prefix &prefix);

// Takes out every rule of priority kTunnelRulePriority or to kTunnelTable
// and every route of kTunnelTable, of both families, whoever put them
// there: the tunnel's numbers are its own. What was removed, as texts;
// nullopt (the reason in *why) when the rules or routes cannot be read.
struct SweptNumbers {
    std::vector<std::string> removed;
    std::vector<std::string> kept;  // with the reason each stays
};
std::optional<SweptNumbers> sweep_tunnel_numbers(nl_sock *sock, std::string *why);

// Takes out every route of kTunnelTable among routes (as read, of any
// table) that `ours` does not own, each exactly as it stands: one that
// another program added while the tunnel runs would be asked with the
// tunnel's own, and one of a more specific prefix, or of the same prefix
// with another TOS, metric or next hop, would carry what the tunnel claims
// (or IPv6 past its block). What was removed, and what stays, as texts.
SweptNumbers take_out_foreign_routes(nl_sock *sock, const std::vector<AnyTableRoute> &routes,
                                     const std::function<bool(const AnyTableRoute &)> &ours);

}  // namespace pelk::ios::ne
