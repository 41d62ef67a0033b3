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

// The groups whose notices may change a path: links coming and going (and
// going down), addresses (a link's subnet makes its gateway reachable), and
// the IPv4 routes themselves.
constexpr uint32_t kChangeGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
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
// else the first one, not live; nullopt for a route on the tunnel's link or
// of no next hop.
std::optional<HostRoute> unicast_route(rtnl_route *route, nl_cache *links, int tun_ifindex) {
    std::optional<HostRoute> first;
    const int hops = rtnl_route_get_nnexthops(route);
    for (int i = 0; i < hops; ++i) {
        rtnl_nexthop *nh = rtnl_route_nexthop_n(route, i);
        const int ifindex = rtnl_route_nh_get_ifindex(nh);
        if (ifindex == tun_ifindex) {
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

std::optional<std::vector<HostRoute>> main_routes(nl_sock *sock, int tun_ifindex,
                                                  std::string *why) {
    nl_cache *raw_links = nullptr;
    nl_cache *raw_routes = nullptr;
    int err = rtnl_link_alloc_cache(sock, AF_UNSPEC, &raw_links);
    NlCache links(raw_links);
    if (err >= 0) {
        err = rtnl_route_alloc_cache(sock, AF_INET, 0, &raw_routes);
    }
    NlCache routes(raw_routes);
    if (err < 0) {
        *why = std::string("the host's routes could not be read: ") + nl_geterror(err);
        return std::nullopt;
    }
    std::vector<HostRoute> table;
    for (nl_object *o = nl_cache_get_first(routes.get()); o != nullptr; o = nl_cache_get_next(o)) {
        auto *route = reinterpret_cast<rtnl_route *>(o);
        if (rtnl_route_get_table(route) != RT_TABLE_MAIN) {
            continue;
        }
        std::optional<HostRoute> r;
        switch (rtnl_route_get_type(route)) {
            case RTN_UNICAST:
                r = unicast_route(route, links.get(), tun_ifindex);
                break;
            case RTN_UNREACHABLE:
            case RTN_PROHIBIT:
            case RTN_BLACKHOLE:
                r = HostRoute{};
                r->unicast = false;
                break;
            default:
                break;
        }
        if (!r) {
            continue;
        }
        nl_addr *dst = rtnl_route_get_dst(route);
        r->destination = {ipv4_of(dst),
                          dst != nullptr ? static_cast<int>(nl_addr_get_prefixlen(dst)) : 0};
        r->metric = rtnl_route_get_priority(route);
        table.push_back(*r);
    }
    return table;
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

const char *const kIpv6HalfText[kIpv6Halves] = {"::/1", "8000::/1"};

namespace {

RtRoute build_ipv6_unreachable(int half) {
    std::array<uint8_t, 16> bytes{};
    bytes[0] = half == 0 ? 0x00 : 0x80;
    NlAddr dst(nl_addr_build(AF_INET6, bytes.data(), bytes.size()));
    if (dst) {
        nl_addr_set_prefixlen(dst.get(), 1);
    }
    return unreachable_route(dst.get());
}

}  // namespace

int add_ipv6_unreachable(nl_sock *sock, int half) {
    RtRoute route = build_ipv6_unreachable(half);
    return sock == nullptr ? -NLE_BAD_SOCK
           : !route        ? -NLE_NOMEM
                           : rtnl_route_add(sock, route.get(), NLM_F_EXCL);
}

int delete_ipv6_unreachable(nl_sock *sock, int half) {
    RtRoute route = build_ipv6_unreachable(half);
    return sock == nullptr ? -NLE_BAD_SOCK
           : !route        ? -NLE_NOMEM
                           : rtnl_route_delete(sock, route.get(), 0);
}

}  // namespace pelk::ios::ne
