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

// The routes of the host's tables and its links, read in one go.
struct Tables {
    NlCache links;
    NlCache routes;
};

std::optional<Tables> read_tables(nl_sock *sock, int family, std::string *why) {
    nl_cache *raw_links = nullptr;
    nl_cache *raw_routes = nullptr;
    int err = rtnl_link_alloc_cache(sock, AF_UNSPEC, &raw_links);
    Tables t{NlCache(raw_links), nullptr};
    if (err >= 0) {
        err = rtnl_route_alloc_cache(sock, family, 0, &raw_routes);
    }
    t.routes.reset(raw_routes);
    if (err < 0) {
        *why = std::string("the host's routes could not be read: ") + nl_geterror(err);
        return std::nullopt;
    }
    return t;
}

bool refusing(rtnl_route *route) {
    const uint8_t type = rtnl_route_get_type(route);
    return type == RTN_UNREACHABLE || type == RTN_PROHIBIT || type == RTN_BLACKHOLE;
}

}  // namespace

std::optional<std::vector<HostRoute>> table_routes(nl_sock *sock, uint32_t table, int skip_ifindex,
                                                   std::string *why) {
    std::optional<Tables> t = read_tables(sock, AF_INET, why);
    if (!t) {
        return std::nullopt;
    }
    std::vector<HostRoute> out;
    for (nl_object *o = nl_cache_get_first(t->routes.get()); o != nullptr;
         o = nl_cache_get_next(o)) {
        auto *route = reinterpret_cast<rtnl_route *>(o);
        if (rtnl_route_get_table(route) != table) {
            continue;
        }
        std::optional<HostRoute> r;
        if (rtnl_route_get_type(route) == RTN_UNICAST) {
            r = unicast_route(route, t->links.get(), skip_ifindex);
        } else if (refusing(route)) {
            r = HostRoute{};
            r->unicast = false;
        }
        if (!r) {
            continue;
        }
        nl_addr *dst = rtnl_route_get_dst(route);
        r->destination = {ipv4_of(dst),
                          dst != nullptr ? static_cast<int>(nl_addr_get_prefixlen(dst)) : 0};
        r->metric = rtnl_route_get_priority(route);
        out.push_back(*r);
    }
    return out;
}

std::optional<std::vector<HostRoute6>> table_routes6(nl_sock *sock, uint32_t table,
                                                     std::string *why) {
    std::optional<Tables> t = read_tables(sock, AF_INET6, why);
    if (!t) {
        return std::nullopt;
    }
    std::vector<HostRoute6> out;
    for (nl_object *o = nl_cache_get_first(t->routes.get()); o != nullptr;
         o = nl_cache_get_next(o)) {
        auto *route = reinterpret_cast<rtnl_route *>(o);
        nl_addr *dst = rtnl_route_get_dst(route);
        if (rtnl_route_get_table(route) != table || dst == nullptr ||
            nl_addr_get_family(dst) != AF_INET6 || nl_addr_get_len(dst) != 16) {
            continue;
        }
        HostRoute6 r;
        std::memcpy(r.route.address.data(), nl_addr_get_binary_addr(dst), 16);
        r.route.prefix_length = static_cast<int>(nl_addr_get_prefixlen(dst));
        if (refusing(route)) {
            r.unicast = false;
        } else if (rtnl_route_get_type(route) != RTN_UNICAST ||
                   rtnl_route_get_nnexthops(route) < 1) {
            continue;
        } else {
            rtnl_nexthop *nh = rtnl_route_nexthop_n(route, 0);
            r.route.ifindex = rtnl_route_nh_get_ifindex(nh);
            r.has_gateway = rtnl_route_nh_get_gateway(nh) != nullptr;
            r.live = r.route.ifindex > 0 && (rtnl_route_nh_get_flags(nh) & kDeadNextHop) == 0 &&
                     link_up(t->links.get(), r.route.ifindex);
        }
        out.push_back(r);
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
