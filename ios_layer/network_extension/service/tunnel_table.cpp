/*
 * Turns plain route and rule values into libnl objects, sends them to the kernel over a netlink
 * socket, and judges what the kernel lists back. Each add and its delete share one builder, so a
 * removal names the same attributes as the addition it undoes. The entry functions describe those
 * same routes in the form they have when read back, so a change to a builder needs a matching
 * change there. The functions that choose bridges, kept routes and deciding prefixes work on their
 * arguments alone and touch no socket. No state is kept between calls.
 */
#include "ios_layer/network_extension/service/tunnel_table.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/attr.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>

#include "ios_layer/network_extension/ipv4_text.h"
#include "ios_layer/network_extension/service/nl_handles.h"

namespace pelk::ios::ne {

// The index is the half number that the IPv6 builders take, so the order here must follow theirs.
const char *const kIpv6HalfText[kIpv6Halves] = {"::/1", "8000::/1"};

namespace {

using RtRule = std::unique_ptr<rtnl_rule, NlFree<rtnl_rule, rtnl_rule_put>>;

// nl_addr_build gives the address its full length of 128 bits, so a shorter prefix has to be set
// afterwards. The result is null when memory runs out, and link_route accepts that as its dst.
NlAddr make_addr6(const std::array<uint8_t, 16> &address, int prefix_length) {
    NlAddr a(nl_addr_build(AF_INET6, address.data(), address.size()));
    if (a) {
        nl_addr_set_prefixlen(a.get(), prefix_length);
    }
    return a;
}

// A static unicast route of table to dst on link ifindex, through gateway
// unless it is null.
RtRoute link_route(nl_addr *dst, nl_addr *gateway, int ifindex, uint32_t table) {
    // A null dst is an address that could not be allocated. It ends as a null route here, so
    // callers pass their address on unchecked and add or remove reports -NLE_NOMEM.
    RtRoute route(dst != nullptr ? rtnl_route_alloc() : nullptr);
    rtnl_nexthop *nh = route ? rtnl_route_nh_alloc() : nullptr;
    if (nh == nullptr) {
        return nullptr;
    }
    // The family comes from the destination, which lets one function build both IPv4 and IPv6
    // routes.
    rtnl_route_set_family(route.get(), static_cast<uint8_t>(nl_addr_get_family(dst)));
    rtnl_route_set_table(route.get(), table);
    rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
    rtnl_route_set_type(route.get(), RTN_UNICAST);
    // The kernel refuses a gateway on an IPv4 route of link scope, so a route through a router
    // needs the wider scope.
    rtnl_route_set_scope(route.get(), gateway != nullptr ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
    rtnl_route_set_dst(route.get(), dst);
    rtnl_route_nh_set_ifindex(nh, ifindex);
    if (gateway != nullptr) {
        rtnl_route_nh_set_gateway(nh, gateway);
        // The path came from the kernel's own lookup: the gateway is on the
        // link. The kernel need not look it up again, in the table that may
        // send the router's address itself into the tunnel (a LAN's DNS
        // server kept inside it).
        rtnl_route_nh_set_flags(nh, RTNH_F_ONLINK);
    }
    // From here on the route owns the next hop and frees it with itself. Until this call nh is a
    // bare pointer, so an early return added between its allocation and this line would leak it.
    rtnl_route_add_nexthop(route.get(), nh);
    return route;
}

RtRoute build_route(const TableRoute &r) {
    NlAddr dst = ipv4_addr(r.destination.address, r.destination.prefix_length);
    // This comes before the gateway is looked at: a refusing route has neither link nor gateway,
    // and its index 0 must not reach link_route.
    if (r.ifindex == kRefused) {
        return unreachable_route(dst.get(), r.table);
    }
    NlAddr gw = r.gateway != 0 ? ipv4_addr(r.gateway, 32) : nullptr;
    // A null gw can mean no gateway or a failed allocation. Only the second stops here; passed on,
    // it would turn a route through a router into an on-link one.
    if (r.gateway != 0 && !gw) {
        return nullptr;
    }
    return link_route(dst.get(), gw.get(), r.ifindex, r.table);
}

RtRoute build_ipv6_unreachable(int half, uint32_t table) {
    std::array<uint8_t, 16> bytes{};
    // With a length of 1 only the top bit of the first byte counts: 0x00 gives ::/1 and 0x80 gives
    // 8000::/1. Any half other than 0 gives the upper one.
    bytes[0] = half == 0 ? 0x00 : 0x80;
    NlAddr dst = make_addr6(bytes, 1);
    return unreachable_route(dst.get(), table);
}

RtRoute build_on_link6(const OnLinkRoute6 &r) {
    NlAddr dst = make_addr6(r.destination.address, r.destination.length);
    return link_route(dst.get(), nullptr, r.ifindex, kTunnelTable);
}

// Sets no source, destination or other selector, so the rule takes all traffic of its family. Any
// family other than kRuleIpv6 is built as IPv4. What is set here is what tunnel_rule later looks
// for.
RtRule build_rule(unsigned family) {
    RtRule rule(rtnl_rule_alloc());
    if (rule) {
        rtnl_rule_set_family(rule.get(), family == kRuleIpv6 ? AF_INET6 : AF_INET);
        rtnl_rule_set_prio(rule.get(), kTunnelRulePriority);
        rtnl_rule_set_table(rule.get(), kTunnelTable);
        rtnl_rule_set_action(rule.get(), FR_ACT_TO_TBL);
    }
    return rule;
}

// Reports a missing socket or a route that could not be built as a negative libnl code, the same
// scale rtnl_route_add uses, so callers check one kind of result.
int add(nl_sock *sock, const RtRoute &route, int nl_flags) {
    return sock == nullptr ? -NLE_BAD_SOCK
           : !route        ? -NLE_NOMEM
                           : rtnl_route_add(sock, route.get(), nl_flags);
}

// The request carries the attributes of the built route, so the value passed in must be the one
// that was added, gateway and link included.
int remove(nl_sock *sock, const RtRoute &route) {
    return sock == nullptr ? -NLE_BAD_SOCK
           : !route        ? -NLE_NOMEM
                           : rtnl_route_delete(sock, route.get(), 0);
}

constexpr Ipv4Prefix kLinkLocalBlock = {0xa9fe0000u, 16};  // 169.254.0.0/16

bool inside(const Ipv4Prefix &inner, const Ipv4Prefix &outer) {
    return inner.prefix_length >= outer.prefix_length && prefix_contains(outer, inner.address);
}

}  // namespace

int add_table_route(nl_sock *sock, const TableRoute &route, int nl_flags) {
    return add(sock, build_route(route), nl_flags);
}

int delete_table_route(nl_sock *sock, const TableRoute &route) {
    return remove(sock, build_route(route));
}

int add_ipv6_unreachable(nl_sock *sock, int half, uint32_t table) {
    // With NLM_F_EXCL the addition fails when such a route already stands, so 0 means that this
    // call put it there.
    return add(sock, build_ipv6_unreachable(half, table), NLM_F_EXCL);
}

int delete_ipv6_unreachable(nl_sock *sock, int half, uint32_t table) {
    return remove(sock, build_ipv6_unreachable(half, table));
}

int add_on_link6(nl_sock *sock, const OnLinkRoute6 &route) {
    return add(sock, build_on_link6(route), NLM_F_EXCL);
}

int delete_on_link6(nl_sock *sock, const OnLinkRoute6 &route) {
    return remove(sock, build_on_link6(route));
}

int add_tunnel_rule(nl_sock *sock, unsigned family) {
    RtRule rule = build_rule(family);
    return sock == nullptr ? -NLE_BAD_SOCK
           : !rule         ? -NLE_NOMEM
                           : rtnl_rule_add(sock, rule.get(), NLM_F_EXCL);
}

int delete_tunnel_rule(nl_sock *sock, unsigned family) {
    RtRule rule = build_rule(family);
    return sock == nullptr ? -NLE_BAD_SOCK
           : !rule         ? -NLE_NOMEM
                           : rtnl_rule_delete(sock, rule.get(), 0);
}

// The numbers alone would also accept a rule narrowed to one source; comparing the whole text,
// "20555: from all lookup 20555", rules that out. The family is not compared, so a caller that
// cares must look at it.
bool tunnel_rule(const HostRule &rule) {
    // The text names every selector the rule has.
    return rule.priority == kTunnelRulePriority && rule.action == FR_ACT_TO_TBL &&
           rule.table == kTunnelTable &&
           rule.text == std::to_string(kTunnelRulePriority) + ": from all lookup " +
                            std::to_string(kTunnelTable);
}

AnyTableRoute table_entry(const TableRoute &route) {
    AnyTableRoute e;
    e.table = route.table;
    e.destination = any_prefix(route.destination);
    e.gateway.family = kRuleIpv4;
    // Leaves before a link or gateway is filled in: a refusing route has neither, and even a
    // gateway set in route would be ignored, as build_route ignores it.
    if (route.ifindex == kRefused) {
        e.type = RTN_UNREACHABLE;
        return e;
    }
    e.type = RTN_UNICAST;
    e.ifindex = route.ifindex;
    if (route.gateway != 0) {
        e.gateway = ipv4_prefix(route.gateway, 32);
    }
    return e;
}

AnyTableRoute ipv6_unreachable_entry(int half, uint32_t table) {
    std::array<uint8_t, 16> half_address{};
    half_address[0] = half == 0 ? 0x00 : 0x80;
    AnyTableRoute e;
    e.table = table;
    e.destination = ipv6_prefix(half_address, 1);
    e.gateway.family = kRuleIpv6;
    e.type = RTN_UNREACHABLE;
    e.metric = kIpv6DefaultMetric;
    return e;
}

AnyTableRoute on_link6_entry(const OnLinkRoute6 &route) {
    AnyTableRoute e;
    e.table = kTunnelTable;
    e.destination = route.destination;
    e.gateway.family = kRuleIpv6;
    e.type = RTN_UNICAST;
    e.ifindex = route.ifindex;
    // link_route sets no metric, and the kernel then lists an IPv6 route with its default one.
    // Without this line the entry would not describe the route as it is read back.
    e.metric = kIpv6DefaultMetric;
    return e;
}

// Any other error leaves open whether the route or rule still stands, so the sweeps below report
// it as kept.
bool route_gone(int err) {
    return err == 0 || err == -NLE_OBJ_NOTFOUND || err == -NLE_NODEV;
}

bool link_local(const Ipv4Prefix &prefix) {
    return inside(prefix, kLinkLocalBlock);
}

bool link_local6(const OnLinkRoute6 &r) {
    // The ten fixed bits are the whole first byte and the top two bits of the second. A second
    // byte from 0x80 to 0xbf passes the mask, while 0xc0 does not. A length below 10 would reach
    // beyond the block whatever its address.
    return r.destination.length >= 10 && r.destination.address[0] == 0xfe &&
           (r.destination.address[1] & 0xc0) == 0x80;
}

bool inside_a_claim(const Ipv4Prefix &prefix, const std::vector<Ipv4Prefix> &claims) {
    // Without claims the answer is false.
    return std::any_of(claims.begin(), claims.end(),
                       [&](const Ipv4Prefix &claim) { return inside(prefix, claim); });
}

std::vector<int> container_bridges(const std::vector<HostLink> &links,
                                   const std::vector<int> &uplinks) {
    // A container's veth has its peer in the container's namespace; a veth
    // whose peer is one of this namespace's links joins whatever that link
    // reaches.
    const auto stays_on_the_machine = [](const HostLink &port) {
        return port.kind == "tun" || (port.kind == "veth" && port.link_elsewhere);
    };
    std::vector<int> out;
    for (const HostLink &bridge : links) {
        // An uplink is passed over before its ports are looked at, so even one with nothing but
        // container ports is left out.
        if (bridge.kind != "bridge" || bridge.ifindex <= 0 ||
            std::find(uplinks.begin(), uplinks.end(), bridge.ifindex) != uplinks.end()) {
            continue;
        }
        // Looks through all links for the ports of this bridge, so the order of links does not
        // matter. One port of another sort is enough to leave the bridge out, and a bridge without
        // ports passes.
        if (std::all_of(links.begin(), links.end(), [&](const HostLink &port) {
                return port.master != bridge.ifindex || stays_on_the_machine(port);
            })) {
            out.push_back(bridge.ifindex);
        }
    }
    return out;
}

std::vector<KeptRoute> routes_kept_outside(const std::vector<HostRoute> &host,
                                           const std::vector<int> &bridges,
                                           const std::vector<Ipv4Prefix> &into_tunnel,
                                           const std::vector<Ipv4Prefix> &claims) {
    // Inside, not equal: a prefix the tunnel routes as it stands is the
    // company's, and one table holds one route of a prefix.
    const auto routed_wider = [&](const Ipv4Prefix &p) {
        return std::any_of(into_tunnel.begin(), into_tunnel.end(), [&](const Ipv4Prefix &t) {
            return t.prefix_length < p.prefix_length && inside(p, t);
        });
    };
    std::vector<KeptRoute> out;
    for (const HostRoute &r : host) {
        if (!r.unicast || r.gateway != 0 || r.ifindex <= 0 || !routed_wider(r.destination) ||
            std::any_of(out.begin(), out.end(),
                        [&](const KeptRoute &o) { return o.route.destination == r.destination; })) {
            continue;
        }
        if (std::find(bridges.begin(), bridges.end(), r.ifindex) != bridges.end()) {
            out.push_back({r, KeptFor::kBridge});
        } else if (link_local(r.destination) && !inside_a_claim(r.destination, claims)) {
            out.push_back({r, KeptFor::kLinkLocal});
        }
    }
    return out;
}

// Unlike the IPv4 choice above, this one asks for a live route. Duplicates are compared with their
// link, so fe80::/64 on two links gives two entries.
std::vector<OnLinkRoute6> lan_routes6_kept_outside(const std::vector<HostRoute6> &host,
                                                   int tun_ifindex) {
    std::vector<OnLinkRoute6> out;
    for (const HostRoute6 &r : host) {
        // Link-local prefixes of every link stand side by side: the
        // address's scope names the link.
        if (r.unicast && r.live && !r.has_gateway && r.route.ifindex > 0 &&
            r.route.ifindex != tun_ifindex && link_local6(r.route) &&
            std::find(out.begin(), out.end(), r.route) == out.end()) {
            out.push_back(r.route);
        }
    }
    return out;
}

TableDecides table_decides(const Ipv4Prefix &destination,
                           const std::vector<Ipv4Prefix> &into_tunnel,
                           const std::vector<Ipv4Prefix> &outside,
                           const std::vector<Ipv4Prefix> &refused) {
    TableDecides decides = TableDecides::kMainTable;
    // Starts below 0 so that a prefix of length 0 can still decide.
    int longest = -1;
    const auto look = [&](const std::vector<Ipv4Prefix> &prefixes, TableDecides what) {
        for (const Ipv4Prefix &p : prefixes) {
            if (p.prefix_length > longest && inside(destination, p)) {
                longest = p.prefix_length;
                decides = what;
            }
        }
    };
    look(into_tunnel, TableDecides::kTunnel);
    look(outside, TableDecides::kOutside);
    look(refused, TableDecides::kRefused);
    return decides;
}

std::string prefix_text(const Ipv4Prefix &p) {
    return format_ipv4(p.address) + "/" + std::to_string(p.prefix_length);
}

std::string prefix6_text(const OnLinkRoute6 &r) {
    return any_prefix_text(r.destination);
}

AnyPrefix any_prefix(const Ipv4Prefix &p) {
    return ipv4_prefix(p.address, p.prefix_length);
}

namespace {

// Takes out the routes of the tunnel's table among routes that `pick`
// picks, each exactly as it stands (never a twin of it).
void take_out_table_routes(nl_sock *sock, const std::vector<AnyTableRoute> &routes,
                           const std::function<bool(const AnyTableRoute &)> &pick,
                           SweptNumbers &swept) {
    for (const AnyTableRoute &r : routes) {
        if (r.table != kTunnelTable || !pick(r)) {
            continue;
        }
        // Sends back the message the route was read from, so attributes that TableRoute has no
        // field for are named too. A route that has vanished since the reading goes into neither
        // list.
        const int removed = remove_route_as_dumped(sock, r.message);
        if (removed == 0) {
            swept.removed.push_back(table_route_text(r));
        } else if (!route_gone(removed)) {
            swept.kept.push_back(table_route_text(r) + ": " + nl_geterror(removed));
        }
    }
}

}  // namespace

std::optional<SweptNumbers> sweep_tunnel_numbers(nl_sock *sock, std::string *why) {
    // Rules are handled before routes, so that lookups stop being led into the table before it is
    // emptied. Removals are not undone: a nullopt from the route reading further down can follow
    // rules that are already gone.
    const std::optional<std::vector<HostRule>> rules = read_host_rules(sock, why);
    if (!rules) {
        return std::nullopt;
    }
    SweptNumbers swept;
    auto told = [&](int err, const std::string &what) {
        if (err == 0) {
            swept.removed.push_back(what);
        } else if (!route_gone(err)) {
            swept.kept.push_back(what + ": " + nl_geterror(err));
        }
    };
    for (const HostRule &r : *rules) {
        // Either number is enough: a rule at 20555 to some other table goes, and so does one at
        // priority 100 that looks up table 20555.
        if (r.priority != kTunnelRulePriority &&
            !(r.action == FR_ACT_TO_TBL && r.table == kTunnelTable)) {
            continue;
        }
        // The kernel removes the first rule that matches what the request
        // names: priority, table and action pick this one or one of its
        // twins, and each is removed once.
        RtRule rule(rtnl_rule_alloc());
        // A rule that cannot be built is reported as kept and the sweep goes on, as it does after
        // a failed removal.
        if (!rule) {
            swept.kept.push_back("rule " + r.text + ": out of memory");
            continue;
        }
        rtnl_rule_set_family(rule.get(), r.family == kRuleIpv6 ? AF_INET6 : AF_INET);
        rtnl_rule_set_prio(rule.get(), r.priority);
        rtnl_rule_set_action(rule.get(), r.action);
        // Only a lookup rule has a table to name; one with another action, such as a blackhole, is
        // picked by family, priority and action.
        if (r.action == FR_ACT_TO_TBL) {
            rtnl_rule_set_table(rule.get(), r.table);
        }
        told(rtnl_rule_delete(sock, rule.get(), 0), "rule " + r.text);
    }
    for (const unsigned family : {kRuleIpv4, kRuleIpv6}) {
        const std::optional<std::vector<AnyTableRoute>> routes = read_all_routes(sock, family, why);
        if (!routes) {
            *why = "the tunnel's table could not be read: " + *why;
            return std::nullopt;
        }
        // Accepts every route it is shown; the table check inside the helper is what spares the
        // main table.
        take_out_table_routes(
            sock, *routes, [](const AnyTableRoute &) { return true; }, swept);
    }
    return swept;
}

SweptNumbers take_out_foreign_routes(nl_sock *sock, const std::vector<AnyTableRoute> &routes,
                                     const std::function<bool(const AnyTableRoute &)> &ours) {
    SweptNumbers swept;
    // The table is checked before the predicate runs, so ours is asked only about routes of
    // kTunnelTable. Works from the caller's list without reading again, so a route added since
    // then is not seen.
    take_out_table_routes(
        sock, routes, [&](const AnyTableRoute &r) { return !ours(r); }, swept);
    return swept;
}

}  // namespace pelk::ios::ne
