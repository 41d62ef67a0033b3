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

const char *const kRuleFamilyText[kRuleFamilies] = {"inet", "inet6"};
const char *const kIpv6HalfText[kIpv6Halves] = {"::/1", "8000::/1"};

namespace {

using RtRule = std::unique_ptr<rtnl_rule, NlFree<rtnl_rule, rtnl_rule_put>>;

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
    RtRoute route(dst != nullptr ? rtnl_route_alloc() : nullptr);
    rtnl_nexthop *nh = route ? rtnl_route_nh_alloc() : nullptr;
    if (nh == nullptr) {
        return nullptr;
    }
    rtnl_route_set_family(route.get(), static_cast<uint8_t>(nl_addr_get_family(dst)));
    rtnl_route_set_table(route.get(), table);
    rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
    rtnl_route_set_type(route.get(), RTN_UNICAST);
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
    rtnl_route_add_nexthop(route.get(), nh);
    return route;
}

RtRoute build_route(const TableRoute &r) {
    NlAddr dst = ipv4_addr(r.destination.address, r.destination.prefix_length);
    if (r.ifindex == kRefused) {
        return unreachable_route(dst.get(), r.table);
    }
    NlAddr gw = r.gateway != 0 ? ipv4_addr(r.gateway, 32) : nullptr;
    if (r.gateway != 0 && !gw) {
        return nullptr;
    }
    return link_route(dst.get(), gw.get(), r.ifindex, r.table);
}

RtRoute build_ipv6_unreachable(int half, uint32_t table) {
    std::array<uint8_t, 16> bytes{};
    bytes[0] = half == 0 ? 0x00 : 0x80;
    NlAddr dst = make_addr6(bytes, 1);
    return unreachable_route(dst.get(), table);
}

RtRoute build_on_link6(const OnLinkRoute6 &r) {
    NlAddr dst = make_addr6(r.address, r.prefix_length);
    return link_route(dst.get(), nullptr, r.ifindex, kTunnelTable);
}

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

int add(nl_sock *sock, const RtRoute &route, int nl_flags) {
    return sock == nullptr ? -NLE_BAD_SOCK
           : !route        ? -NLE_NOMEM
                           : rtnl_route_add(sock, route.get(), nl_flags);
}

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

int tunnel_rules_in_place(nl_sock *sock) {
    nl_cache *raw = nullptr;
    if (sock == nullptr || rtnl_rule_alloc_cache(sock, AF_UNSPEC, &raw) < 0) {
        return -1;
    }
    NlCache rules(raw);
    int found = 0;
    for (nl_object *o = nl_cache_get_first(rules.get()); o != nullptr; o = nl_cache_get_next(o)) {
        auto *rule = reinterpret_cast<rtnl_rule *>(o);
        if (rtnl_rule_get_prio(rule) != kTunnelRulePriority ||
            rtnl_rule_get_table(rule) != kTunnelTable ||
            rtnl_rule_get_action(rule) != FR_ACT_TO_TBL) {
            continue;
        }
        found |= static_cast<int>(rtnl_rule_get_family(rule) == AF_INET6 ? kRuleIpv6 : kRuleIpv4);
    }
    return found;
}

bool route_gone(int err) {
    return err == 0 || err == -NLE_OBJ_NOTFOUND || err == -NLE_NODEV;
}

bool link_local(const Ipv4Prefix &prefix) {
    return inside(prefix, kLinkLocalBlock);
}

bool link_local6(const OnLinkRoute6 &r) {
    return r.prefix_length >= 10 && r.address[0] == 0xfe && (r.address[1] & 0xc0) == 0x80;
}

bool inside_a_claim(const Ipv4Prefix &prefix, const std::vector<Ipv4Prefix> &claims) {
    return std::any_of(claims.begin(), claims.end(),
                       [&](const Ipv4Prefix &claim) { return inside(prefix, claim); });
}

std::vector<int> container_bridges(const std::vector<HostLink> &links) {
    // A container's veth has its peer in the container's namespace; a veth
    // whose peer is one of this namespace's links joins whatever that link
    // reaches.
    const auto stays_on_the_machine = [](const HostLink &port) {
        return port.kind == "tun" || (port.kind == "veth" && port.link_elsewhere);
    };
    std::vector<int> out;
    for (const HostLink &bridge : links) {
        if (bridge.kind != "bridge" || bridge.ifindex <= 0) {
            continue;
        }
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
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, r.address.data(), text, sizeof text);
    return std::string(text) + "/" + std::to_string(r.prefix_length);
}

AnyPrefix any_prefix(const Ipv4Prefix &p) {
    AnyPrefix a;
    a.family = kRuleIpv4;
    const uint32_t be = htonl(p.address);
    std::memcpy(a.address.data(), &be, sizeof be);
    a.length = p.prefix_length;
    return a;
}

AnyPrefix any_prefix(const OnLinkRoute6 &r) {
    AnyPrefix a;
    a.family = kRuleIpv6;
    a.address = r.address;
    a.length = r.prefix_length;
    return a;
}

namespace {

// True when a and b agree in their first bits bits.
bool same_leading_bits(const AnyPrefix &a, const AnyPrefix &b, int bits) {
    for (int i = 0; bits > 0; ++i, bits -= 8) {
        const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
        if (((a.address[static_cast<size_t>(i)] ^ b.address[static_cast<size_t>(i)]) & mask) != 0) {
            return false;
        }
    }
    return true;
}

int family_bits(unsigned family) {
    return family == kRuleIpv6 ? 128 : 32;
}

}  // namespace

bool prefixes_overlap(const AnyPrefix &a, const AnyPrefix &b) {
    return a.family == b.family && same_leading_bits(a, b, std::min(a.length, b.length));
}

bool prefix_inside(const AnyPrefix &inner, const AnyPrefix &outer) {
    return inner.family == outer.family && inner.length >= outer.length &&
           same_leading_bits(inner, outer, outer.length);
}

std::string any_prefix_text(const AnyPrefix &p) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(p.family == kRuleIpv6 ? AF_INET6 : AF_INET, p.address.data(), text, sizeof text);
    return std::string(text) + "/" + std::to_string(p.length);
}

namespace {

// What the kernel reports for a rule without suppress_prefixlength.
constexpr uint32_t kNoSuppress = 0xffffffffu;

const nla_policy *rule_policy() {
    static nla_policy policy[FRA_MAX + 1] = {};
    static const bool filled = [] {
        for (const int u32 : {FRA_PRIORITY, FRA_TABLE, FRA_GOTO, FRA_FWMARK, FRA_FWMASK,
                              FRA_SUPPRESS_PREFIXLEN, FRA_SUPPRESS_IFGROUP}) {
            policy[u32].type = NLA_U32;
        }
        for (const int name : {FRA_IIFNAME, FRA_OIFNAME}) {
            policy[name].type = NLA_STRING;
            policy[name].maxlen = IFNAMSIZ;
        }
        policy[FRA_IP_PROTO].type = NLA_U8;
        policy[FRA_L3MDEV].type = NLA_U8;
        policy[FRA_UID_RANGE].minlen = sizeof(fib_rule_uid_range);
        policy[FRA_SPORT_RANGE].minlen = sizeof(fib_rule_port_range);
        policy[FRA_DPORT_RANGE].minlen = sizeof(fib_rule_port_range);
        return true;
    }();
    (void)filled;
    return policy;
}

std::string table_name(uint32_t table) {
    switch (table) {
        case RT_TABLE_MAIN:
            return "main";
        case RT_TABLE_DEFAULT:
            return "default";
        case RT_TABLE_LOCAL:
            return "local";
        default:
            return std::to_string(table);
    }
}

// The address of attribute a of family as a prefix of length; nullopt when
// its size is not the family's.
std::optional<AnyPrefix> rule_address(const nlattr *a, unsigned family, int length) {
    const int size = family == kRuleIpv6 ? 16 : 4;
    if (nla_len(a) != size || length > family_bits(family)) {
        return std::nullopt;
    }
    AnyPrefix p;
    p.family = family;
    std::memcpy(p.address.data(), nla_data(a), static_cast<size_t>(size));
    p.length = length;
    return p;
}

std::string range_text(const nlattr *a) {
    fib_rule_port_range r{};
    std::memcpy(&r, nla_data(a), sizeof r);
    return r.start == r.end ? std::to_string(r.start)
                            : std::to_string(r.start) + "-" + std::to_string(r.end);
}

}  // namespace

std::optional<HostRule> decode_host_rule(const nlmsghdr *message) {
    auto *h = const_cast<nlmsghdr *>(message);
    if (h->nlmsg_type != RTM_NEWRULE || !nlmsg_valid_hdr(h, sizeof(fib_rule_hdr))) {
        return std::nullopt;
    }
    nlattr *tb[FRA_MAX + 1] = {};
    if (nlmsg_parse(h, sizeof(fib_rule_hdr), tb, FRA_MAX, const_cast<nla_policy *>(rule_policy())) <
        0) {
        return std::nullopt;
    }
    fib_rule_hdr frh{};
    std::memcpy(&frh, nlmsg_data(h), sizeof frh);
    HostRule r;
    if (frh.family == AF_INET) {
        r.family = kRuleIpv4;
    } else if (frh.family == AF_INET6) {
        r.family = kRuleIpv6;
    } else {
        return std::nullopt;
    }
    r.destination.family = r.family;
    r.action = frh.action;
    r.inverted = (frh.flags & FIB_RULE_INVERT) != 0;
    r.priority = tb[FRA_PRIORITY] != nullptr ? nla_get_u32(tb[FRA_PRIORITY]) : 0;
    r.table = tb[FRA_TABLE] != nullptr ? nla_get_u32(tb[FRA_TABLE]) : frh.table;
    r.goto_priority = tb[FRA_GOTO] != nullptr ? nla_get_u32(tb[FRA_GOTO]) : 0;
    if (tb[FRA_SUPPRESS_PREFIXLEN] != nullptr) {
        const uint32_t s = nla_get_u32(tb[FRA_SUPPRESS_PREFIXLEN]);
        r.suppress_prefixlength = s == kNoSuppress || s > 128 ? -1 : static_cast<int>(s);
    }
    std::string text = std::to_string(r.priority) + ": " + (r.inverted ? "not " : "") + "from ";
    if (tb[FRA_SRC] != nullptr) {
        const std::optional<AnyPrefix> src = rule_address(tb[FRA_SRC], r.family, frh.src_len);
        if (!src) {
            return std::nullopt;
        }
        text += any_prefix_text(*src);
    } else {
        text += "all";
    }
    if (tb[FRA_DST] != nullptr) {
        const std::optional<AnyPrefix> dst = rule_address(tb[FRA_DST], r.family, frh.dst_len);
        if (!dst) {
            return std::nullopt;
        }
        r.destination = *dst;
        text += " to " + any_prefix_text(*dst);
    }
    if (frh.tos != 0) {
        text += " tos " + std::to_string(frh.tos);
    }
    if (tb[FRA_FWMARK] != nullptr || tb[FRA_FWMASK] != nullptr) {
        char mark[32];
        std::snprintf(mark, sizeof mark, " fwmark 0x%x/0x%x",
                      tb[FRA_FWMARK] != nullptr ? nla_get_u32(tb[FRA_FWMARK]) : 0u,
                      tb[FRA_FWMASK] != nullptr ? nla_get_u32(tb[FRA_FWMASK]) : 0xffffffffu);
        text += mark;
    }
    if (tb[FRA_IIFNAME] != nullptr) {
        text += std::string(" iif ") + nla_get_string(tb[FRA_IIFNAME]);
    }
    if (tb[FRA_OIFNAME] != nullptr) {
        text += std::string(" oif ") + nla_get_string(tb[FRA_OIFNAME]);
    }
    if (tb[FRA_UID_RANGE] != nullptr) {
        fib_rule_uid_range u{};
        std::memcpy(&u, nla_data(tb[FRA_UID_RANGE]), sizeof u);
        // The kernel reports the whole range for a rule that names none.
        if (u.start != 0 || u.end != 0xffffffffu) {
            text += " uidrange " + std::to_string(u.start) + "-" + std::to_string(u.end);
        }
    }
    if (tb[FRA_IP_PROTO] != nullptr) {
        text += " ipproto " + std::to_string(nla_get_u8(tb[FRA_IP_PROTO]));
    }
    if (tb[FRA_SPORT_RANGE] != nullptr) {
        text += " sport " + range_text(tb[FRA_SPORT_RANGE]);
    }
    if (tb[FRA_DPORT_RANGE] != nullptr) {
        text += " dport " + range_text(tb[FRA_DPORT_RANGE]);
    }
    if (tb[FRA_L3MDEV] != nullptr && nla_get_u8(tb[FRA_L3MDEV]) != 0) {
        text += " l3mdev";
    }
    switch (r.action) {
        case FR_ACT_TO_TBL:
            text += " lookup " + table_name(r.table);
            break;
        case FR_ACT_GOTO:
            text += " goto " + std::to_string(r.goto_priority);
            break;
        case FR_ACT_NOP:
            text += " nop";
            break;
        case FR_ACT_BLACKHOLE:
            text += " blackhole";
            break;
        case FR_ACT_UNREACHABLE:
            text += " unreachable";
            break;
        case FR_ACT_PROHIBIT:
            text += " prohibit";
            break;
        default:
            text += " action " + std::to_string(r.action);
            break;
    }
    if (r.suppress_prefixlength >= 0) {
        text += " suppress_prefixlength " + std::to_string(r.suppress_prefixlength);
    }
    r.text = std::move(text);
    return r;
}

namespace {

using NlCb = std::unique_ptr<nl_cb, NlFree<nl_cb, nl_cb_put>>;

int take_rule(nl_msg *msg, void *arg) {
    if (std::optional<HostRule> r = decode_host_rule(nlmsg_hdr(msg))) {
        static_cast<std::vector<HostRule> *>(arg)->push_back(std::move(*r));
    }
    return NL_OK;
}

}  // namespace

std::optional<std::vector<HostRule>> read_host_rules(nl_sock *sock, std::string *why) {
    if (sock == nullptr) {
        *why = "no rtnetlink socket";
        return std::nullopt;
    }
    fib_rule_hdr request{};
    request.family = AF_UNSPEC;
    std::vector<HostRule> rules;
    // The socket's own callbacks stay as they are; the dump gets a copy
    // (nl_socket_get_cb takes a reference of its own).
    const NlCb own(nl_socket_get_cb(sock));
    NlCb cb(own ? nl_cb_clone(own.get()) : nullptr);
    int err =
        cb ? nl_send_simple(sock, RTM_GETRULE, NLM_F_DUMP, &request, sizeof request) : -NLE_NOMEM;
    if (err >= 0) {
        nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, take_rule, &rules);
        err = nl_recvmsgs(sock, cb.get());
    }
    if (err < 0) {
        *why = std::string("the host's rules could not be read: ") + nl_geterror(err);
        return std::nullopt;
    }
    return rules;
}

std::optional<std::vector<AnyTableRoute>> read_all_routes(nl_sock *sock, unsigned family,
                                                          std::string *why) {
    nl_cache *raw = nullptr;
    const int err = sock == nullptr ? -NLE_BAD_SOCK
                                    : rtnl_route_alloc_cache(
                                          sock, family == kRuleIpv6 ? AF_INET6 : AF_INET, 0, &raw);
    NlCache routes(raw);
    if (err < 0) {
        *why = std::string("the host's routes could not be read: ") + nl_geterror(err);
        return std::nullopt;
    }
    std::vector<AnyTableRoute> out;
    for (nl_object *o = nl_cache_get_first(routes.get()); o != nullptr; o = nl_cache_get_next(o)) {
        auto *route = reinterpret_cast<rtnl_route *>(o);
        nl_addr *dst = rtnl_route_get_dst(route);
        const unsigned size = family == kRuleIpv6 ? 16 : 4;
        AnyTableRoute r;
        r.table = rtnl_route_get_table(route);
        r.type = rtnl_route_get_type(route);
        r.destination.family = family;
        if (dst != nullptr && nl_addr_get_len(dst) == size) {
            std::memcpy(r.destination.address.data(), nl_addr_get_binary_addr(dst), size);
            r.destination.length = static_cast<int>(nl_addr_get_prefixlen(dst));
        } else if (dst != nullptr && nl_addr_get_len(dst) != 0) {
            continue;
        }
        if (rtnl_route_get_nnexthops(route) > 0) {
            r.ifindex = rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(route, 0));
        }
        out.push_back(r);
    }
    return out;
}

namespace {

std::string table_route_text(const AnyTableRoute &r) {
    const char *type = r.type == RTN_UNICAST       ? ""
                       : r.type == RTN_UNREACHABLE ? "unreachable "
                       : r.type == RTN_BLACKHOLE   ? "blackhole "
                       : r.type == RTN_PROHIBIT    ? "prohibit "
                       : r.type == RTN_THROW       ? "throw "
                                                   : "other ";
    return std::string("route ") + type + any_prefix_text(r.destination) +
           (r.ifindex > 0 ? " (link " + std::to_string(r.ifindex) + ")" : std::string()) +
           " table " + std::to_string(r.table);
}

// Takes out the routes of the tunnel's table, of both families, that
// `pick` picks; false (the reason in *why) when the table cannot be read.
bool take_out_table_routes(nl_sock *sock, const std::function<bool(const AnyTableRoute &)> &pick,
                           SweptNumbers &swept, std::string *why) {
    for (const unsigned family : {kRuleIpv4, kRuleIpv6}) {
        nl_cache *raw = nullptr;
        const int err =
            rtnl_route_alloc_cache(sock, family == kRuleIpv6 ? AF_INET6 : AF_INET, 0, &raw);
        NlCache routes(raw);
        if (err == -NLE_AF_NOSUPPORT) {
            continue;
        }
        if (err < 0) {
            *why = std::string("the tunnel's table could not be read: ") + nl_geterror(err);
            return false;
        }
        for (nl_object *o = nl_cache_get_first(routes.get()); o != nullptr;
             o = nl_cache_get_next(o)) {
            auto *route = reinterpret_cast<rtnl_route *>(o);
            if (rtnl_route_get_table(route) != kTunnelTable) {
                continue;
            }
            AnyTableRoute r;
            r.table = kTunnelTable;
            r.type = rtnl_route_get_type(route);
            r.destination.family = family;
            if (nl_addr *dst = rtnl_route_get_dst(route);
                dst != nullptr && nl_addr_get_len(dst) == (family == kRuleIpv6 ? 16u : 4u)) {
                std::memcpy(r.destination.address.data(), nl_addr_get_binary_addr(dst),
                            nl_addr_get_len(dst));
                r.destination.length = static_cast<int>(nl_addr_get_prefixlen(dst));
            }
            if (rtnl_route_get_nnexthops(route) > 0) {
                r.ifindex = rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(route, 0));
            }
            if (!pick(r)) {
                continue;
            }
            const int removed = rtnl_route_delete(sock, route, 0);
            if (removed == 0) {
                swept.removed.push_back(table_route_text(r));
            } else if (!route_gone(removed)) {
                swept.kept.push_back(table_route_text(r) + ": " + nl_geterror(removed));
            }
        }
    }
    return true;
}

}  // namespace

std::optional<SweptNumbers> sweep_tunnel_numbers(nl_sock *sock, std::string *why) {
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
        if (r.priority != kTunnelRulePriority &&
            !(r.action == FR_ACT_TO_TBL && r.table == kTunnelTable)) {
            continue;
        }
        // The kernel removes the first rule that matches what the request
        // names: priority, table and action pick this one or one of its
        // twins, and each is removed once.
        RtRule rule(rtnl_rule_alloc());
        if (!rule) {
            swept.kept.push_back("rule " + r.text + ": out of memory");
            continue;
        }
        rtnl_rule_set_family(rule.get(), r.family == kRuleIpv6 ? AF_INET6 : AF_INET);
        rtnl_rule_set_prio(rule.get(), r.priority);
        rtnl_rule_set_action(rule.get(), r.action);
        if (r.action == FR_ACT_TO_TBL) {
            rtnl_rule_set_table(rule.get(), r.table);
        }
        told(rtnl_rule_delete(sock, rule.get(), 0), "rule " + r.text);
    }
    if (!take_out_table_routes(
            sock, [](const AnyTableRoute &) { return true; }, swept, why)) {
        return std::nullopt;
    }
    return swept;
}

std::optional<SweptNumbers> take_out_foreign_routes(
    nl_sock *sock, const std::function<bool(const AnyTableRoute &)> &ours, std::string *why) {
    SweptNumbers swept;
    if (!take_out_table_routes(
            sock, [&](const AnyTableRoute &r) { return !ours(r); }, swept, why)) {
        return std::nullopt;
    }
    return swept;
}

}  // namespace pelk::ios::ne
