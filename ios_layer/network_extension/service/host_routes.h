// The host's own paths around a tunnel, read and watched through rtnetlink.
//
// A route pinned outside the tunnel (the exit route to the gateway, an
// excluded destination) is only as good as the link it names: when that
// link goes down the kernel drops the route with it, and in a full tunnel
// the tunnel's own connections would then follow 0.0.0.0/1 into the
// tunnel. The service therefore listens to link, address and IPv4 route
// changes and pins such a route again on the path the host now takes. That
// path is looked up here in the main table as the host has it without the
// tunnel: routes on the tunnel's link and the pinned routes themselves do
// not count, nor does a route whose link is down or whose next hop the
// kernel marks dead or link-down. Longest prefix wins, then the lowest
// metric, as in the kernel's own lookup of the main table.
//
// The tunnel carries IPv4 only. While it takes the default route, IPv6 is
// kept from leaving by the host's own links with two unreachable routes,
// ::/1 and 8000::/1, which win over any IPv6 default route without
// replacing it (as 0.0.0.0/1 and 128.0.0.0/1 do for IPv4) and leave the
// links' own prefixes and link-local addresses alone. Unreachable rather
// than a black hole: a program gets "Network is unreachable" at once and
// falls back to IPv4 instead of waiting for a time-out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ios_layer/network_extension/settings_validator.h"
#include "platform/base/unique_fd.h"

struct nl_sock;

namespace pelk::ios::ne {

// One route of the host's main IPv4 table that carries traffic, or that
// refuses it (unreachable, prohibit, blackhole: unicast false). A route is
// not live while its link is down or the kernel marks its next hop dead or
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

// The unicast and refusing routes of the main IPv4 table, without those on
// the link tun_ifindex; nullopt (the reason in *why) when the table or the
// links cannot be read.
std::optional<std::vector<HostRoute>> main_routes(nl_sock *sock, int tun_ifindex, std::string *why);

// A socket that becomes readable when a link, an IPv4 address or an IPv4
// route of the host changes. Only the fact of a change is used, never what
// the messages say: the table is read afresh after each.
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

// The two halves of the IPv6 address space, as the record names them.
inline constexpr int kIpv6Halves = 2;
extern const char *const kIpv6HalfText[kIpv6Halves];

// An unreachable route in the main table for half (0: ::/1, 1: 8000::/1):
// added (exclusively) or deleted; 0 or a libnl error.
int add_ipv6_unreachable(nl_sock *sock, int half);
int delete_ipv6_unreachable(nl_sock *sock, int half);

}  // namespace pelk::ios::ne
