// Owners of libnl's objects, each released by its own put or free function.
#pragma once

#include <arpa/inet.h>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>

#include <memory>

namespace pelk::ios::ne {

template <typename T, void (*Free)(T *)>
struct NlFree {
    void operator()(T *p) const {
        if (p != nullptr) {
            Free(p);
        }
    }
};
using NlAddr = std::unique_ptr<nl_addr, NlFree<nl_addr, nl_addr_put>>;
using NlCache = std::unique_ptr<nl_cache, NlFree<nl_cache, nl_cache_free>>;
using NlSock = std::unique_ptr<nl_sock, NlFree<nl_sock, nl_socket_free>>;
using RtRoute = std::unique_ptr<rtnl_route, NlFree<rtnl_route, rtnl_route_put>>;
using RtAddr = std::unique_ptr<rtnl_addr, NlFree<rtnl_addr, rtnl_addr_put>>;
using RtLink = std::unique_ptr<rtnl_link, NlFree<rtnl_link, rtnl_link_put>>;

// An IPv4 address (host order) with its prefix length; null when out of
// memory.
inline NlAddr ipv4_addr(uint32_t address, int prefix_length) {
    const uint32_t be = htonl(address);
    NlAddr a(nl_addr_build(AF_INET, &be, sizeof be));
    if (a) {
        nl_addr_set_prefixlen(a.get(), prefix_length);
    }
    return a;
}

// An unreachable route of the service's (static) in table for dst, of
// dst's family; null when out of memory.
inline RtRoute unreachable_route(nl_addr *dst, uint32_t table) {
    RtRoute route(dst != nullptr ? rtnl_route_alloc() : nullptr);
    if (route) {
        rtnl_route_set_family(route.get(), static_cast<uint8_t>(nl_addr_get_family(dst)));
        rtnl_route_set_table(route.get(), table);
        rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
        rtnl_route_set_type(route.get(), RTN_UNREACHABLE);
        rtnl_route_set_scope(route.get(), RT_SCOPE_UNIVERSE);
        rtnl_route_set_dst(route.get(), dst);
    }
    return route;
}

}  // namespace pelk::ios::ne
