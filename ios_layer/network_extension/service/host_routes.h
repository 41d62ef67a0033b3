// The host's own routes around a tunnel, read and watched through
// rtnetlink.
//
// The tunnel's routes live in a table of their own that a rule puts ahead
// of the main table (tunnel_table.h), so the main table holds only the
// host's routes: whatever a LAN brings there, the tunnel's table is asked
// first. A route pinned outside the tunnel (the exit route to the gateway,
// an excluded destination) is only as good as the link it names: when that
// link goes down the kernel drops the route with it, and the tunnel's own
// connections would then follow the tunnel's routes into it. The service
// therefore listens to link, address, route and rule changes and pins such
// a route again on the path the host now takes. That path is looked up here
// in the main table: routes on the tunnel's link do not count, nor does a
// route whose link is down or whose next hop the kernel marks dead or
// link-down. Longest prefix wins, then the lowest metric, as in the
// kernel's own lookup of the main table.
#pragma once

#include <linux/rtnetlink.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ios_layer/network_extension/service/kernel_tables.h"
#include "ios_layer/network_extension/settings_validator.h"
#include "platform/base/unique_fd.h"

struct nl_sock;

namespace pelk::ios::ne {

inline constexpr uint32_t kMainTable = RT_TABLE_MAIN;

// One IPv4 route of a table that carries traffic, or that refuses it
// (unreachable, prohibit, blackhole: unicast false). A route is not live
// while its link is down or the kernel marks its next hop dead or
// link-down: it leads nowhere now.
struct HostRoute {
    Ipv4Prefix destination;
    uint32_t gateway = 0;  // 0: on the link
    int ifindex = 0;
    uint32_t metric = 0;
    bool unicast = true;
    bool live = true;

    friend bool operator==(const HostRoute &, const HostRoute &) = default;
};

// An IPv6 route on a link of the host, without a gateway.
struct OnLinkRoute6 {
    AnyPrefix destination = ipv6_prefix({}, 0);
    int ifindex = 0;

    friend bool operator==(const OnLinkRoute6 &, const OnLinkRoute6 &) = default;
};

// One IPv6 route of a table, as far as the service looks at it.
struct HostRoute6 {
    OnLinkRoute6 route;  // the destination, and the link (0: none)
    bool has_gateway = false;
    bool unicast = true;
    bool live = true;
};

// Where a packet to an address leaves the host.
struct OuterPath {
    uint32_t gateway = 0;  // 0: on the link
    int ifindex = 0;

    friend bool operator==(const OuterPath &, const OuterPath &) = default;
};

// The path of table to address: of the live routes, the one of the longest
// prefix holding it, of those the one of the lowest metric; nullopt when
// none holds it or the one that wins refuses traffic.
std::optional<OuterPath> best_outer_path(const std::vector<HostRoute> &table, uint32_t address);

// The unicast and refusing routes of the main table, without those on the
// link tun_ifindex (the host's own), and of table `ours` (all of them), of
// one family, from one dump.
template <typename Route>
struct TwoTables {
    std::vector<Route> main;
    std::vector<Route> ours;
};
// nullopt (the reason in *why) when the routes or the links cannot be read.
std::optional<TwoTables<HostRoute>> read_tables(nl_sock *sock, int tun_ifindex, uint32_t ours,
                                                std::string *why);
std::optional<TwoTables<HostRoute6>> read_tables6(nl_sock *sock, int tun_ifindex, uint32_t ours,
                                                  std::string *why);

// A link of the host as far as the tunnel's routes look at it: its kind as
// the kernel names it (IFLA_INFO_KIND: "bridge", "veth", "tun" for a tun or
// tap device, ...; empty for a physical device such as an Ethernet or
// Wi-Fi link), the bridge it is a port of (IFLA_MASTER), and the link it
// stands on (IFLA_LINK: a veth's peer), which may lie in another network
// namespace.
struct HostLink {
    int ifindex = 0;
    std::string name;
    std::string kind;
    int master = 0;               // 0: a port of nothing
    int link = 0;                 // 0: none
    bool link_elsewhere = false;  // link lies in another namespace

    friend bool operator==(const HostLink &, const HostLink &) = default;
};

// The host's links, from one dump; nullopt (the reason in *why) when they
// cannot be read.
std::optional<std::vector<HostLink>> read_links(nl_sock *sock, std::string *why);

// A socket that becomes readable when a link, an address, a route or a
// rule of the host changes. Only the fact of a change is used, never what
// the messages say: the tables are read afresh after each.
class HostChangeMonitor {
public:
    HostChangeMonitor();
    // -1 when rtnetlink could not be opened.
    int fd() const { return fd_.get(); }
    // Takes every notice that waits, so that the socket is quiet again.
    void drain();

private:
    UniqueFd fd_;
};

}  // namespace pelk::ios::ne
