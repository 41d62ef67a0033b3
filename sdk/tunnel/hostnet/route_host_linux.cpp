// The route layer's host on Linux: the main IPv4 routing table through
// rtnetlink (libnl-route-3), interface addresses through getifaddrs.
//
// BSD record <-> kernel route:
// - a /32 route is a host route (ROUTE_RTF_HOST, mask 0), a /0 route the
//   default route (destination and mask 0);
// - the loopback gateway 127.0.0.1 is a route through the loopback device
//   "lo", and a gateway-less route through "lo" reads back with it;
// - a link-level gateway has no kernel counterpart: the route goes through
//   its interface without a gateway;
// - cloning and interface scope have no kernel counterpart and are not sent.
// A route read from the kernel keeps its protocol, scope, metric, preferred
// source, next-hop "onlink" flag and metrics (stHost), so that it comes back
// exactly as it was when the restore adds it again.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "sdk/core/log/ddm_log.h"
#include "sdk/tunnel/hostnet/hostnet_rtnl.h"
#include "sdk/tunnel/hostnet/route_host.h"
#include "sdk/tunnel/hostnet/route_table.h"

namespace pelk::hostnet {
namespace {

// The protocol number of the routes this layer creates: they show as
// "proto static" beside the kernel's and the administrator's own.
constexpr uint8_t kOwnProtocol = RTPROT_STATIC;

// The deleters hold the matching libnl release call for each handle type. The put calls drop one
// reference and do not destroy outright, so an address also held by a route or next hop outlives
// its own holder. unique_ptr skips the deleter for a null pointer, so a failed allocation needs no
// special case.
struct SockFree {
    void operator()(nl_sock *s) const { nl_socket_free(s); }
};
struct CacheFree {
    void operator()(nl_cache *c) const { nl_cache_free(c); }
};
struct RouteFree {
    void operator()(rtnl_route *r) const { rtnl_route_put(r); }
};
struct AddrFree {
    void operator()(rtnl_addr *a) const { rtnl_addr_put(a); }
};
struct NlAddrFree {
    void operator()(nl_addr *a) const { nl_addr_put(a); }
};
using Sock = std::unique_ptr<nl_sock, SockFree>;
using Cache = std::unique_ptr<nl_cache, CacheFree>;
using Route = std::unique_ptr<rtnl_route, RouteFree>;
using Addr = std::unique_ptr<rtnl_addr, AddrFree>;
using NlAddr = std::unique_ptr<nl_addr, NlAddrFree>;

std::string nl_text(const char *what, int err) {
    return std::string(what) + ": " + nl_geterror(err);
}

// Opens a new NETLINK_ROUTE socket for the caller, which closes when the returned holder goes out
// of scope. On failure the result is null and `why` carries the reason.
Sock connect_route(std::string &why) {
    Sock sk(nl_socket_alloc());
    if (!sk) {
        why = "netlink socket: out of memory";
        return nullptr;
    }
    const int err = nl_connect(sk.get(), NETLINK_ROUTE);
    if (err < 0) {
        why = nl_text("netlink connect", err);
        return nullptr;
    }
    return sk;
}

// Takes the address in network byte order, because nl_addr_build copies the four bytes as they lie
// in memory. The result is null when the allocation fails, so callers test it before use.
NlAddr ipv4(uint32_t address, int prefix) {
    NlAddr a(nl_addr_build(AF_INET, &address, sizeof address));
    if (a) {
        nl_addr_set_prefixlen(a.get(), prefix);
    }
    return a;
}

// The reverse of ipv4(): the four bytes in network order. A null address, another family or a
// different length gives 0, which callers read as "none"; the empty destination of a default route
// comes out as 0 this way.
uint32_t addr_value(nl_addr *a) {
    uint32_t v = 0;
    if (a != nullptr && nl_addr_get_family(a) == AF_INET && nl_addr_get_len(a) == sizeof v) {
        std::memcpy(&v, nl_addr_get_binary_addr(a), sizeof v);
    }
    return v;
}

// Network-order mask for a prefix: for 24, 0xFFFFFFFF >> 24 is 0xFF and its complement 0xFFFFFF00.
// Values of 32 and above, and those below 0, are handled apart because shifting a 32-bit value by
// 32 or by a negative count is undefined in C++.
uint32_t mask_of(int prefix) {
    return prefix <= 0 ? 0 : htonl(prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix));
}

// Clears the whole field and copies at most its size less one, so the name stays terminated and no
// bytes of an earlier name remain behind it.
void set_name(ROUTE_ENTRY_S &e, const char *name) {
    std::memset(e.szIfName, 0, sizeof e.szIfName);
    std::memcpy(e.szIfName, name, strnlen(name, sizeof e.szIfName - 1));
}

// Fills a record from a kernel route; false means the route is left out of the table. A record has
// room for one gateway and one interface, so a multipath route could not be added back from it.
bool entry_of(rtnl_route *r, ROUTE_ENTRY_S &e) {
    if (rtnl_route_get_nnexthops(r) != 1) {
        char text[INET_ADDRSTRLEN] = {};
        const uint32_t dst = addr_value(rtnl_route_get_dst(r));
        (void)inet_ntop(AF_INET, &dst, text, sizeof text);
        DDM_LOG(kRoute, kWarn, "[%lu][Get CurRoute][route to %s has %d next hops, left alone]",
                text, rtnl_route_get_nnexthops(r));
        return false;
    }
    // The caller passes an uninitialised record, so it is cleared before the fields below are set
    // one by one or with |=.
    e = {};
    nl_addr *dst = rtnl_route_get_dst(r);
    const int prefix = dst != nullptr ? static_cast<int>(nl_addr_get_prefixlen(dst)) : 0;
    e.ulDest = addr_value(dst);
    e.ulFlags = ROUTE_RTF_UP;
    if (prefix == 32) {
        e.ulFlags |= ROUTE_RTF_HOST;
    } else {
        e.ulMask = mask_of(prefix);
    }
    rtnl_nexthop *nh = rtnl_route_nexthop_n(r, 0);
    const uint32_t gw = addr_value(rtnl_route_nh_get_gateway(nh));
    char name[IF_NAMESIZE] = {};
    const int index = rtnl_route_nh_get_ifindex(nh);
    // If the interface has gone since the dump, the name stays empty and the record is still
    // returned.
    if (index > 0 && if_indextoname(static_cast<unsigned>(index), name) != nullptr) {
        set_name(e, name);
    }
    // Depends on the name set just above: without a gateway, "lo" is what marks a loopback route.
    // Other gateway-less routes keep gateway 0.
    if (gw != 0) {
        e.ulGateway = gw;
        e.ulFlags |= ROUTE_RTF_GATEWAY;
        e.ulGwFlag = 1;
    } else if (std::strcmp(e.szIfName, "lo") == 0) {
        e.ulGateway = ROUTE_LOOPBACK_GW;
    }
    ROUTE_LINUX_S &h = e.stHost;
    // Marks the block as taken from the kernel. delete_route() then skips its lookup, and
    // route_of() sends the stored scope.
    h.ucValid = 1;
    h.ucProtocol = rtnl_route_get_protocol(r);
    h.ucScope = rtnl_route_get_scope(r);
    h.ucTos = rtnl_route_get_tos(r);
    h.ulPriority = rtnl_route_get_priority(r);
    h.ulPrefSrc = addr_value(rtnl_route_get_pref_src(r));
    // Only the onlink bit is a setting to give back. Other next-hop flags, such as RTNH_F_DEAD,
    // report the state the kernel found.
    h.ulNhFlags = rtnl_route_nh_get_flags(nh) & RTNH_F_ONLINK;
    // Kernel metrics are numbered from 1, so metric i + 1 goes to bit i and slot i: RTAX_MTU,
    // which is 2, uses bit 1 and aulMetrics[1]. The bit tells a metric that is set to 0 from one
    // that is not set.
    for (uint32_t i = 0; i < ROUTE_LINUX_METRIC_NUM && i < RTAX_MAX; ++i) {
        uint32_t value = 0;
        if (rtnl_route_get_metric(r, static_cast<int>(i + 1), &value) == 0) {
            h.ulMetricsMask |= 1u << i;
            h.aulMetrics[i] = value;
        }
    }
    return true;
}

// The prefix the kernel is given for an entry; -1 for a mask with holes.
int prefix_of(const ROUTE_ENTRY_S &e) {
    if ((e.ulFlags & ROUTE_RTF_HOST) != 0) {
        return 32;
    }
    // Without the host flag, mask 0 is ambiguous and the destination decides: 0 is the default
    // route with prefix 0, anything else is a single host with prefix 32.
    if (e.ulMask == 0) {
        return e.ulDest == 0 ? 0 : 32;
    }
    return ROUTE_Mask_PrefixLen(ROUTE_Addr(e.ulMask));
}

// The kernel route for an entry; nullptr with `why` when it has none.
Route route_of(const ROUTE_ENTRY_S &e, bool for_delete, std::string &why) {
    const int prefix = prefix_of(e);
    if (prefix < 0) {
        why = "mask is not contiguous";
        return nullptr;
    }
    Route r(rtnl_route_alloc());
    // The route does not own the next hop until rtnl_route_add_nexthop() below, so each early
    // return before that point has to free it.
    rtnl_nexthop *nh = rtnl_route_nh_alloc();
    if (!r || nh == nullptr) {
        rtnl_route_nh_free(nh);
        why = "out of memory";
        return nullptr;
    }
    (void)rtnl_route_set_family(r.get(), AF_INET);
    // Main table and unicast type are the same two conditions read_routes() filters on, so a route
    // added here can be found again by resolve().
    rtnl_route_set_table(r.get(), RT_TABLE_MAIN);
    (void)rtnl_route_set_type(r.get(), RTN_UNICAST);
    NlAddr dst = ipv4(ROUTE_Addr(e.ulDest) & mask_of(prefix), prefix);
    if (!dst || rtnl_route_set_dst(r.get(), dst.get()) < 0) {
        rtnl_route_nh_free(nh);
        why = "destination not accepted";
        return nullptr;
    }
    const bool loop = ROUTE_Addr(e.ulGateway) == ROUTE_LOOPBACK_GW;
    const char *ifname = loop ? "lo" : e.szIfName;
    // An empty name is allowed when there is a gateway: the index stays unset and the kernel picks
    // the interface that reaches the gateway.
    if (ifname[0] != '\0') {
        const unsigned index = if_nametoindex(ifname);
        if (index == 0) {
            rtnl_route_nh_free(nh);
            why = std::string("no interface ") + ifname;
            return nullptr;
        }
        rtnl_route_nh_set_ifindex(nh, static_cast<int>(index));
    }
    if (e.ulGateway != 0 && !loop) {
        NlAddr gw = ipv4(ROUTE_Addr(e.ulGateway), 32);
        if (!gw) {
            rtnl_route_nh_free(nh);
            why = "out of memory";
            return nullptr;
        }
        // The next hop takes its own reference to the address, so `gw` can release its one at the
        // end of the block.
        rtnl_route_nh_set_gateway(nh, gw.get());
    } else if (ifname[0] == '\0') {
        rtnl_route_nh_free(nh);
        why = "a route needs a gateway or an interface";
        return nullptr;
    }
    const ROUTE_LINUX_S &h = e.stHost;
    rtnl_route_nh_set_flags(nh, h.ulNhFlags & RTNH_F_ONLINK);
    // From here the route owns the next hop and frees it with itself; the later returns must not
    // free it.
    rtnl_route_add_nexthop(r.get(), nh);
    // The protocol is sent for deletes as well, and the kernel then matches on it. A record
    // without one is therefore looked for as a route of this layer.
    rtnl_route_set_protocol(r.get(), h.ucProtocol != 0 ? h.ucProtocol : kOwnProtocol);
    rtnl_route_set_tos(r.get(), h.ucTos);
    if (h.ulPriority != 0) {
        rtnl_route_set_priority(r.get(), h.ulPriority);
    }
    if (h.ulPrefSrc != 0) {
        NlAddr src = ipv4(h.ulPrefSrc, 32);
        if (src) {
            (void)rtnl_route_set_pref_src(r.get(), src.get());
        }
    }
    if (for_delete) {
        // Any scope: the route is found by destination, metric and next hop.
        rtnl_route_set_scope(r.get(), RT_SCOPE_NOWHERE);
        return r;
    }
    // The scope is sent only when it was read from the kernel. For a new record 0 would not mean
    // "unknown", since it is the universe scope, so the choice is left to libnl.
    if (h.ucValid != 0) {
        rtnl_route_set_scope(r.get(), h.ucScope);
    }
    // Mirror of the loop in entry_of(): bit i goes back as metric i + 1, and metrics that were not
    // set are not sent.
    for (uint32_t i = 0; i < ROUTE_LINUX_METRIC_NUM && i < RTAX_MAX; ++i) {
        if ((h.ulMetricsMask & (1u << i)) != 0) {
            (void)rtnl_route_set_metric(r.get(), static_cast<int>(i + 1), h.aulMetrics[i]);
        }
    }
    return r;
}

// Keeps no state between calls: each route operation opens its own socket, and what must be
// remembered about a route is written into the caller's record. When a route operation returns
// Failed, `why` holds the reason.
class LinuxRouteHost final : public RouteHost {
public:
    bool read_routes(std::vector<ROUTE_ENTRY_S> &out, std::string &why) override {
        // Cleared before anything can fail, so a false result leaves an empty list and not the
        // previous table.
        out.clear();
        Sock sk = connect_route(why);
        if (!sk) {
            return false;
        }
        nl_cache *raw = nullptr;
        const int err = rtnl_route_alloc_cache(sk.get(), AF_INET, 0, &raw);
        Cache cache(raw);
        if (err < 0) {
            why = nl_text("route dump", err);
            return false;
        }
        // The cache owns these objects and they end with it; entry_of() copies the values out, so
        // the records stay usable afterwards.
        for (nl_object *o = nl_cache_get_first(cache.get()); o != nullptr;
             o = nl_cache_get_next(o)) {
            auto *r = reinterpret_cast<rtnl_route *>(o);
            // The dump covers more than the main table. Local, broadcast and blackhole routes, and
            // those of other tables, have no form in the record and are passed over.
            if (rtnl_route_get_family(r) != AF_INET || rtnl_route_get_table(r) != RT_TABLE_MAIN ||
                rtnl_route_get_type(r) != RTN_UNICAST) {
                continue;
            }
            ROUTE_ENTRY_S e;
            if (entry_of(r, e)) {
                out.push_back(e);
            }
        }
        return true;
    }

    HostChange add_route(ROUTE_ENTRY_S &route, std::string &why) override {
        Route r = route_of(route, false, why);
        if (!r) {
            return HostChange::Failed;
        }
        Sock sk = connect_route(why);
        if (!sk) {
            return HostChange::Failed;
        }
        // NLM_F_EXCL makes the kernel refuse instead of adding beside an existing route.
        // Destination, TOS and metric decide this, so a route to the same net through another
        // gateway with the same metric also gives Exists.
        const int err = rtnl_route_add(sk.get(), r.get(), NLM_F_EXCL);
        if (err == -NLE_EXIST) {
            return HostChange::Exists;
        }
        if (err < 0) {
            why = nl_text("route add", err);
            return HostChange::Failed;
        }
        // Writes back the protocol that was really sent, so that a later resolve() matches this
        // route and not another one to the same destination.
        if (route.stHost.ucProtocol == 0) {
            route.stHost.ucProtocol = kOwnProtocol;
        }
        return HostChange::Done;
    }

    HostChange delete_route(ROUTE_ENTRY_S &route, std::string &why) override {
        // A record not read from the kernel is first completed with the metric, protocol and next
        // hop of the real route. An empty `why` tells "no such route" from a failed lookup, so the
        // caller must pass `why` in empty.
        if (route.stHost.ucValid == 0 && !resolve(route, why)) {
            return why.empty() ? HostChange::Absent : HostChange::Failed;
        }
        Route r = route_of(route, true, why);
        if (!r) {
            return HostChange::Failed;
        }
        Sock sk = connect_route(why);
        if (!sk) {
            return HostChange::Failed;
        }
        const int err = rtnl_route_delete(sk.get(), r.get(), 0);
        // The route can vanish between the lookup and this request; that counts as Absent, not as
        // an error.
        if (err == -NLE_OBJ_NOTFOUND) {
            return HostChange::Absent;
        }
        if (err < 0) {
            why = nl_text("route delete", err);
            return HostChange::Failed;
        }
        return HostChange::Done;
    }

    // The kernel's own record of the route an entry names; false with an
    // empty `why` when there is none.
    bool resolve(ROUTE_ENTRY_S &route, std::string &why) {
        std::vector<ROUTE_ENTRY_S> table;
        if (!read_routes(table, why)) {
            return false;
        }
        // Prefixes are compared, not masks, because a single host may be written with the host
        // flag or just with mask 0.
        const int prefix = prefix_of(route);
        if (prefix < 0) {
            why = "mask is not contiguous";
            return false;
        }
        const uint32_t mask = mask_of(prefix);
        const bool loop = ROUTE_Addr(route.ulGateway) == ROUTE_LOOPBACK_GW;
        const char *ifname = loop ? "lo" : route.szIfName;
        // The first match in dump order wins, and a gateway, interface or protocol left empty in
        // the entry matches anything. With two default routes of metric 100 and 200 and only the
        // destination given, the one listed first is taken.
        for (const ROUTE_ENTRY_S &k : table) {
            if (prefix_of(k) == prefix &&
                (ROUTE_Addr(k.ulDest) & mask) == (ROUTE_Addr(route.ulDest) & mask) &&
                (route.ulGateway == 0 || k.ulGateway == route.ulGateway) &&
                (ifname[0] == '\0' || std::strcmp(k.szIfName, ifname) == 0) &&
                (route.stHost.ucProtocol == 0 || k.stHost.ucProtocol == route.stHost.ucProtocol)) {
                // This also copies ucValid, so the record now counts as read from the kernel and
                // is not looked up again.
                route.stHost = k.stHost;
                // The missing parts of the next hop are filled in for route_of(). A loopback entry
                // can keep its empty name, since route_of() takes "lo" from the gateway.
                if (route.szIfName[0] == '\0' && !loop) {
                    set_name(route, k.szIfName);
                }
                if (route.ulGateway == 0) {
                    route.ulGateway = k.ulGateway;
                }
                return true;
            }
        }
        return false;
    }

    // Gives the first IPv4 address listed for the name, in network byte order. None means the list
    // was read but held no such address, Unreadable that there was no name or no list; in both
    // cases the outputs are left untouched.
    IfLookup interface_ipv4(const char *name, uint32_t &address, uint32_t &mask) override {
        ifaddrs *list = nullptr;
        if (name == nullptr || getifaddrs(&list) != 0) {
            return IfLookup::Unreadable;
        }
        IfLookup found = IfLookup::None;
        for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
            // getifaddrs() lists an interface once per address and family, and ifa_addr may be
            // null for one without an address, so it is tested before the family is read.
            if (i->ifa_name == nullptr || i->ifa_addr == nullptr ||
                i->ifa_addr->sa_family != AF_INET || std::strcmp(i->ifa_name, name) != 0) {
                continue;
            }
            address = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
            mask = i->ifa_netmask != nullptr
                       ? reinterpret_cast<const sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr
                       : 0;
            found = IfLookup::Found;
            break;
        }
        freeifaddrs(list);
        return found;
    }
};

// Null stands for the built-in Linux host, so route_host() works before anything has been set.
std::atomic<RouteHost *> g_host{nullptr};

}  // namespace

RouteHost &linux_route_host() {
    static LinuxRouteHost host;
    return host;
}

RouteHost &route_host() {
    RouteHost *h = g_host.load();
    return h != nullptr ? *h : linux_route_host();
}

// Keeps the pointer without owning it: the object must outlive its use through route_host().
// Passing null goes back to the Linux host. The atomic covers the pointer swap, not the lifetime
// of the object.
void set_route_host(RouteHost *host) {
    g_host.store(host);
}

// Makes `address` with `prefix` the single IPv4 address of the interface. Others are removed
// before the new one is added, so the interface may be without an address for a moment, and an
// error midway leaves the removals done.
bool set_ipv4_address(const char *ifname, uint32_t address, int prefix, std::string &why) {
    const unsigned index = ifname != nullptr ? if_nametoindex(ifname) : 0;
    if (index == 0) {
        why = "no such interface";
        return false;
    }
    Sock sk = connect_route(why);
    if (!sk) {
        return false;
    }
    nl_cache *raw = nullptr;
    int err = rtnl_addr_alloc_cache(sk.get(), &raw);
    Cache cache(raw);
    if (err < 0) {
        why = nl_text("address dump", err);
        return false;
    }
    bool have = false;
    for (nl_object *o = nl_cache_get_first(cache.get()); o != nullptr; o = nl_cache_get_next(o)) {
        auto *a = reinterpret_cast<rtnl_addr *>(o);
        if (rtnl_addr_get_ifindex(a) != static_cast<int>(index) ||
            rtnl_addr_get_family(a) != AF_INET) {
            continue;
        }
        // Both parts must match: the same address with prefix 24 is deleted when 32 is asked for.
        // The walk goes on after a match, because further addresses still have to go.
        if (addr_value(rtnl_addr_get_local(a)) == address && rtnl_addr_get_prefixlen(a) == prefix) {
            have = true;
            continue;
        }
        // The delete goes to the kernel and leaves the local cache as it is, so the walk can
        // continue from this object.
        err = rtnl_addr_delete(sk.get(), a, 0);
        if (err < 0) {
            why = nl_text("address delete", err);
            return false;
        }
    }
    if (have) {
        return true;
    }
    Addr a(rtnl_addr_alloc());
    NlAddr local = ipv4(address, prefix);
    if (!a || !local) {
        why = "out of memory";
        return false;
    }
    rtnl_addr_set_ifindex(a.get(), static_cast<int>(index));
    rtnl_addr_set_family(a.get(), AF_INET);
    err = rtnl_addr_set_local(a.get(), local.get());
    // The add is tried only when libnl took the local address; either error ends in the same
    // message below.
    if (err >= 0) {
        rtnl_addr_set_prefixlen(a.get(), prefix);
        err = rtnl_addr_add(sk.get(), a.get(), 0);
    }
    if (err < 0) {
        why = nl_text("address add", err);
        return false;
    }
    return true;
}

}  // namespace pelk::hostnet
