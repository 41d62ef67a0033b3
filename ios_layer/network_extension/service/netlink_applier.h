// Tunnel settings put into the host through rtnetlink (libnl-route-3): the
// TUN link's MTU and state, its addresses, the routes into the tunnel, a
// route to the gateway along the path it took before the tunnel (so that
// the tunnel's own packets never enter the tunnel), routes for excluded
// destinations along their earlier paths, and the DNS servers. Everything
// put in place is recorded and taken out again in reverse order. The routes
// outside the tunnel outlive the tunnel's link, so they are also written
// down in the service's folder, beside the resolver file's copy, before
// they are added: a service that died leaves the record, and the next start
// takes them out. A route whose removal failed stays in the record and is
// tried again. The record names the boot it was written in: after a reboot
// its routes are gone, and a route with the same terms may by then be the
// host's own, so a record of another boot (or of none named) is dropped
// unused. While settings are in place, a route outside the tunnel whose
// link went is pinned again on the path the host takes now; and a tunnel
// that takes the default route keeps IPv6 off the host's links with two
// unreachable routes, recorded beside the routes (host_routes.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ios_layer/network_extension/service/dns_backend.h"
#include "ios_layer/network_extension/service/host_routes.h"
#include "ios_layer/network_extension/service/service_platform.h"

namespace pelk::ios::ne {

// The prefixes routed into the tunnel for included: the default route
// becomes its two halves, which win over the host's own default route
// without replacing it; duplicates go.
std::vector<Ipv4Prefix> tunnel_route_prefixes(const std::vector<Ipv4Prefix> &included);

// True when one of included holds address: then address needs a route of
// its own outside the tunnel.
bool routed_into_tunnel(const std::vector<Ipv4Prefix> &included, uint32_t address);

// A route outside the tunnel as the record holds it.
struct OutsideRoute {
    Ipv4Prefix destination;
    uint32_t gateway = 0;  // 0: on the link
    int ifindex = 0;       // 0: an unreachable route (no gateway)

    friend bool operator==(const OutsideRoute &, const OutsideRoute &) = default;
};

struct RoutesRecord {
    // The boot the record was written in (kernel boot id); empty: none named.
    std::string boot;
    std::vector<OutsideRoute> routes;
    // The unreachable IPv6 halves in place (bit 0: ::/1, bit 1: 8000::/1).
    unsigned ipv6_blocks = 0;
    // Entries that are not a route (skipped).
    size_t skipped = 0;
};

// The record's text for routes and IPv6 blocks written in boot (empty: none
// named), and the record of a text: nullopt (the reason in *why) for text
// that is not a record.
std::string routes_record_text(std::string_view boot, const std::vector<OutsideRoute> &routes,
                               unsigned ipv6_blocks = 0);
std::optional<RoutesRecord> parse_routes_record(std::string_view text, std::string *why);

// True for the form of a kernel boot id (a UUID in lower-case hex).
bool is_boot_id(std::string_view text);
// This boot's id (/proc/sys/kernel/random/boot_id); empty when unreadable.
std::string current_boot_id();

// Removes the routes outside the tunnel that a service which ended without
// clearing them recorded in dir during this boot; the routes it cannot
// remove stay recorded for the next start.
void recover_routes(const PrivateDir &dir);

class LinuxNetworkApplier final : public NetworkApplier {
public:
    // record: the folder the routes outside the tunnel are recorded in
    // (nullptr: none).
    LinuxNetworkApplier(std::unique_ptr<DnsBackend> dns, const PrivateDir *record);
    ~LinuxNetworkApplier() override;

    std::optional<std::string> apply(const TunDevice &tun,
                                     const ValidatedSettings &settings) override;
    void clear() override;
    int host_change_fd() const override { return monitor_.fd(); }
    // Pins each route outside the tunnel whose path went again on the path
    // the host takes now (host_routes.h).
    void on_host_change() override;
    int resolver_watch_fd() const override { return dns_->watch_fd(); }
    void on_resolver_change() override { dns_->watch_ready(); }

private:
    struct Netlink;
    struct Route {
        Ipv4Prefix destination;
        uint32_t gateway;  // 0: on the link
        int ifindex;
    };
    using Path = OuterPath;

    std::optional<std::string> apply_network(const TunDevice &tun, const ValidatedSettings &s);
    std::optional<Path> path_to(uint32_t address, int tun_ifindex, std::string *why);
    // Keeps IPv6 from leaving by the host's links while the tunnel takes
    // the default route.
    std::optional<std::string> block_ipv6();
    // Moves the routes outside the tunnel whose link or next hop went to
    // unpinned_, and pins those again that have a path now.
    void follow_outer_paths();
    // Pins r on path; without one (or when that fails) refuses its
    // destination meanwhile. True when r is pinned.
    bool pin_again(const Route &r, const std::optional<Path> &path);
    // Removes a route outside the tunnel; one that stays is left over.
    void take_out(const OutsideRoute &r);
    std::optional<std::string> add_route(const Route &route);
    // Writes down the routes outside the tunnel now in place, those left
    // over, and pending (routes and IPv6 halves).
    bool record_outside(const Route *pending, unsigned pending_ipv6 = 0);
    // Removes the routes outside the tunnel that an earlier clear (or run)
    // could not; keeps those it cannot either.
    void remove_left_over();
    std::optional<std::string> add_address(int ifindex, const Ipv4Prefix &address);
    std::optional<std::string> set_link(int ifindex, int mtu, bool up);

    std::unique_ptr<Netlink> nl_;
    std::unique_ptr<DnsBackend> dns_;
    const PrivateDir *record_;
    HostChangeMonitor monitor_;
    int ifindex_ = 0;
    std::vector<Route> routes_;
    // Routes outside the tunnel whose path went and that wait for a new
    // one; not in place, so not recorded. Their destinations are refused
    // meanwhile by unreachable routes (refused_, recorded).
    std::vector<Route> unpinned_;
    std::vector<Ipv4Prefix> refused_;
    // Routes outside the tunnel whose removal failed, still recorded.
    std::vector<OutsideRoute> left_over_;
    // The unreachable IPv6 halves this applier put in place, and those an
    // earlier clear (or run) could not take out (bits as in RoutesRecord).
    unsigned ipv6_blocks_ = 0;
    unsigned ipv6_left_over_ = 0;
    std::string boot_;
    std::vector<Ipv4Prefix> addresses_;
};

}  // namespace pelk::ios::ne
