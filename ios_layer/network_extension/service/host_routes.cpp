#include "ios_layer/network_extension/service/host_routes.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "ios_layer/network_extension/service/nl_handles.h"

namespace pelk::ios::ne {
namespace {

// The groups whose notices may change a path or what the tunnel's table
// must hold: links coming and going (and going down), addresses (a link's
// subnet makes its gateway reachable), the routes of either family, and
// the rules (someone may take the tunnel's out).
constexpr uint32_t kChangeGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE |
                                   RTMGRP_IPV4_RULE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE |
                                   (1u << (RTNLGRP_IPV6_RULE - 1));
// One drain reads at most this many datagrams; a host that changes faster
// leaves the socket readable, and the loop comes back to it.
constexpr int kMaxDrainReads = 256;
constexpr size_t kNoticeBufferSize = 16 * 1024;
// A next hop the kernel will not use.
constexpr unsigned kDeadNextHop = RTNH_F_DEAD | RTNH_F_LINKDOWN;

uint32_t ipv4_of(nl_addr *a) {
    if (a == nullptr || nl_addr_get_family(a) != AF_INET || nl_addr_get_len(a) != 4) {
        return 0;
    }
    uint32_t be;
    std::memcpy(&be, nl_addr_get_binary_addr(a), sizeof be);
    return ntohl(be);
}

bool link_up(nl_cache *links, int ifindex) {
    RtLink link(rtnl_link_get(links, ifindex));
    return link && (rtnl_link_get_flags(link.get()) & IFF_UP) != 0;
}

// The first next hop of route that the kernel would use, as a host route;
// else the first one, not live; nullopt for a route on the link
// skip_ifindex or of no next hop.
std::optional<HostRoute> unicast_route(rtnl_route *route, nl_cache *links, int skip_ifindex) {
    std::optional<HostRoute> first;
    const int hops = rtnl_route_get_nnexthops(route);
    for (int i = 0; i < hops; ++i) {
        rtnl_nexthop *nh = rtnl_route_nexthop_n(route, i);
        const int ifindex = rtnl_route_nh_get_ifindex(nh);
        if (skip_ifindex != 0 && ifindex == skip_ifindex) {
            return std::nullopt;
        }
        HostRoute r;
        r.gateway = ipv4_of(rtnl_route_nh_get_gateway(nh));
        r.ifindex = ifindex;
        r.live = ifindex > 0 && (rtnl_route_nh_get_flags(nh) & kDeadNextHop) == 0 &&
                 link_up(links, ifindex);
        if (r.live) {
            return r;
        }
        if (!first) {
            first = r;
        }
    }
    return first;
}

}  // namespace

std::optional<OuterPath> best_outer_path(const std::vector<HostRoute> &table, uint32_t address) {
    const HostRoute *best = nullptr;
    for (const HostRoute &r : table) {
        if (!r.live || !prefix_contains(r.destination, address)) {
            continue;
        }
        if (best == nullptr || r.destination.prefix_length > best->destination.prefix_length ||
            (r.destination.prefix_length == best->destination.prefix_length &&
             r.metric < best->metric)) {
            best = &r;
        }
    }
    if (best == nullptr || !best->unicast) {
        return std::nullopt;
    }
    return OuterPath{best->gateway, best->ifindex};
}

namespace {

// The routes of the host's tables of one family and its links, read in one
// go.
struct Dump {
    NlCache links;
    NlCache routes;
};

std::optional<Dump> dump(nl_sock *sock, int family, std::string *why) {
    nl_cache *raw_links = nullptr;
    nl_cache *raw_routes = nullptr;
    int err = rtnl_link_alloc_cache(sock, AF_UNSPEC, &raw_links);
    Dump d{NlCache(raw_links), nullptr};
    if (err >= 0) {
        err = rtnl_route_alloc_cache(sock, family, 0, &raw_routes);
    }
    d.routes.reset(raw_routes);
    if (err < 0) {
        *why = std::string("the host's routes could not be read: ") + nl_geterror(err);
        return std::nullopt;
    }
    return d;
}

bool refusing(rtnl_route *route) {
    const uint8_t type = rtnl_route_get_type(route);
    return type == RTN_UNREACHABLE || type == RTN_PROHIBIT || type == RTN_BLACKHOLE;
}

// The list of tables a route of table goes to; nullptr for a table not
// read.
template <typename Route>
std::vector<Route> *list_of(TwoTables<Route> &t, uint32_t table, uint32_t ours) {
    return table == kMainTable ? &t.main : table == ours ? &t.ours : nullptr;
}

std::optional<HostRoute> route4(rtnl_route *route, nl_cache *links, int skip_ifindex) {
    std::optional<HostRoute> r;
    if (rtnl_route_get_type(route) == RTN_UNICAST) {
        r = unicast_route(route, links, skip_ifindex);
    } else if (refusing(route)) {
        r = HostRoute{};
        r->unicast = false;
    }
    if (r) {
        nl_addr *dst = rtnl_route_get_dst(route);
        r->destination = {ipv4_of(dst),
                          dst != nullptr ? static_cast<int>(nl_addr_get_prefixlen(dst)) : 0};
        r->metric = rtnl_route_get_priority(route);
    }
    return r;
}

std::optional<HostRoute6> route6(rtnl_route *route, nl_cache *links, int skip_ifindex) {
    nl_addr *dst = rtnl_route_get_dst(route);
    if (dst == nullptr || nl_addr_get_family(dst) != AF_INET6 || nl_addr_get_len(dst) != 16) {
        return std::nullopt;
    }
    HostRoute6 r;
    std::array<uint8_t, 16> address;
    std::memcpy(address.data(), nl_addr_get_binary_addr(dst), address.size());
    r.route.destination = ipv6_prefix(address, static_cast<int>(nl_addr_get_prefixlen(dst)));
    if (refusing(route)) {
        r.unicast = false;
        return r;
    }
    if (rtnl_route_get_type(route) != RTN_UNICAST || rtnl_route_get_nnexthops(route) < 1) {
        return std::nullopt;
    }
    rtnl_nexthop *nh = rtnl_route_nexthop_n(route, 0);
    r.route.ifindex = rtnl_route_nh_get_ifindex(nh);
    if (skip_ifindex != 0 && r.route.ifindex == skip_ifindex) {
        return std::nullopt;
    }
    r.has_gateway = rtnl_route_nh_get_gateway(nh) != nullptr;
    r.live = r.route.ifindex > 0 && (rtnl_route_nh_get_flags(nh) & kDeadNextHop) == 0 &&
             link_up(links, r.route.ifindex);
    return r;
}

template <typename Route, typename Read>
std::optional<TwoTables<Route>> read_two(nl_sock *sock, int family, int tun_ifindex, uint32_t ours,
                                         std::string *why, Read read) {
    std::optional<Dump> d = dump(sock, family, why);
    if (!d) {
        return std::nullopt;
    }
    TwoTables<Route> t;
    for (nl_object *o = nl_cache_get_first(d->routes.get()); o != nullptr;
         o = nl_cache_get_next(o)) {
        auto *route = reinterpret_cast<rtnl_route *>(o);
        const uint32_t table = rtnl_route_get_table(route);
        std::vector<Route> *list = list_of(t, table, ours);
        if (list == nullptr) {
            continue;
        }
        // The tunnel's link counts in its own table, not in the host's.
        if (std::optional<Route> r =
                read(route, d->links.get(), table == kMainTable ? tun_ifindex : 0)) {
            list->push_back(*r);
        }
    }
    return t;
}

}  // namespace

std::optional<TwoTables<HostRoute>> read_tables(nl_sock *sock, int tun_ifindex, uint32_t ours,
                                                std::string *why) {
    return read_two<HostRoute>(sock, AF_INET, tun_ifindex, ours, why, route4);
}

std::optional<TwoTables<HostRoute6>> read_tables6(nl_sock *sock, int tun_ifindex, uint32_t ours,
                                                  std::string *why) {
    return read_two<HostRoute6>(sock, AF_INET6, tun_ifindex, ours, why, route6);
}

std::optional<std::vector<HostLink>> read_links(nl_sock *sock, std::string *why) {
    nl_cache *raw = nullptr;
    if (const int err = rtnl_link_alloc_cache(sock, AF_UNSPEC, &raw); err < 0) {
        *why = std::string("the host's links could not be read: ") + nl_geterror(err);
        return std::nullopt;
    }
    NlCache links(raw);
    std::vector<HostLink> out;
    for (nl_object *o = nl_cache_get_first(links.get()); o != nullptr; o = nl_cache_get_next(o)) {
        auto *link = reinterpret_cast<rtnl_link *>(o);
        HostLink l;
        l.ifindex = rtnl_link_get_ifindex(link);
        if (const char *name = rtnl_link_get_name(link)) {
            l.name = name;
        }
        if (const char *kind = rtnl_link_get_type(link)) {
            l.kind = kind;
        }
        l.master = rtnl_link_get_master(link);
        l.link = rtnl_link_get_link(link);
        int32_t netnsid = 0;
        l.link_elsewhere = rtnl_link_get_link_netnsid(link, &netnsid) == 0;
        out.push_back(std::move(l));
    }
    return out;
}

HostChangeMonitor::HostChangeMonitor()
    : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE)) {
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = kChangeGroups;
    if (fd_ && ::bind(fd_.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        fd_.reset();
    }
}

void HostChangeMonitor::drain() {
    // The notices are not read: an overrun (ENOBUFS) lost some, which does
    // not matter, as the whole table is read afresh.
    std::array<char, kNoticeBufferSize> buf;
    for (int i = 0; i < kMaxDrainReads && fd_; ++i) {
        const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && errno != ENOBUFS && errno != EINTR) {
            return;
        }
    }
}

}  // namespace pelk::ios::ne
