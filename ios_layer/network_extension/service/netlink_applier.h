// Tunnel settings put into the host through rtnetlink (libnl-route-3): the
// TUN link's MTU and state, its addresses, and the tunnel's own routing
// table with the rules that put it ahead of the host's (tunnel_table.h):
// the routes into the tunnel, its network and DNS servers, a route to the
// gateway along the path it took before the tunnel (so that the tunnel's
// own packets never enter the tunnel), routes for excluded destinations
// along their earlier paths, the networks of the host's container and
// virtual machine bridges inside what it routes, and, while the tunnel
// takes the default route, the router of the gateway's path, the links'
// link-local networks and the IPv6 block. Then the DNS servers.
// Everything put in place is recorded and taken out again; what outlives
// the tunnel's link is written down first (routes_record.h).
//
// While settings are in place, every change of the host's links, addresses,
// routes or rules is followed: a route outside the tunnel whose link went
// is pinned again on the path the host takes now (one replace, so that the
// gateway's route never leads into the tunnel meanwhile); another
// program's route in the tunnel's table and rule at its priority go; a
// route, rule or block of the tunnel's that someone took out is put back;
// what is kept outside follows the host's bridges, their ports, the host's
// way out and the LAN; and each host route the tunnel's table overrides is
// logged once a session. A pinned route also moves,
// in one replace, when the host comes to prefer another path through a
// router while the old one still works (a better uplink back), and the
// connections to the gateway left on the old local address are ended so
// that the engine reconnects on the new path (gateway_connections.h). A
// rule ahead of the tunnel's that decides what it claims cannot be
// outranked (see tunnel_table.h); it is logged once while it stands.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ios_layer/network_extension/service/dns_backend.h"
#include "ios_layer/network_extension/service/host_routes.h"
#include "ios_layer/network_extension/service/host_tells.h"
#include "ios_layer/network_extension/service/routes_record.h"
#include "ios_layer/network_extension/service/service_platform.h"
#include "ios_layer/network_extension/service/tunnel_table.h"

namespace pelk::ios::ne {

// The prefixes routed into the tunnel for included: the default route
// becomes its two halves; duplicates go.
std::vector<Ipv4Prefix> tunnel_route_prefixes(const std::vector<Ipv4Prefix> &included);

// True when one of included holds address: then address needs a route of
// its own outside the tunnel.
bool routed_into_tunnel(const std::vector<Ipv4Prefix> &included, uint32_t address);

// What the tunnel claims besides its routes, for settings s: the networks
// of its addresses and the DNS servers no claim holds yet (as host
// routes). A LAN route inside one of these or of the pushed nets never
// leaves the tunnel.
std::vector<Ipv4Prefix> tunnel_claims(const ValidatedSettings &s);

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
    void on_host_change() override;
    int resolver_watch_fd() const override { return dns_->watch_fd(); }
    void on_resolver_change() override { dns_->watch_ready(); }

private:
    struct Netlink;
    using Route = TableRoute;
    using Path = OuterPath;

    std::optional<std::string> apply_network(const TunDevice &tun, const ValidatedSettings &s);
    std::optional<Path> path_to(uint32_t address, int tun_ifindex, std::string *why);
    // Keeps IPv6 from leaving by the host's links while the tunnel takes
    // the default route.
    std::optional<std::string> block_ipv6();
    std::optional<std::string> add_rules();
    // Reads the host's tables and follows them (see the file's comment);
    // false when they cannot be read.
    bool follow_host();
    void follow_outer_paths(const std::vector<HostRoute> &host, const std::vector<HostRoute> &ours);
    // Puts back the routes into the tunnel and the refusing ones that are
    // not in_place (the tunnel's own routes of its table, whole).
    void keep_tunnel_routes(const std::vector<AnyTableRoute> &in_place);
    void keep_ipv6(const std::vector<HostRoute6> &host6, const std::vector<HostRoute6> &ours6);
    // Takes out the rules of other programs at the tunnel's priority and
    // puts the tunnel's back, of rules (as read this turn).
    void keep_rules(const std::vector<HostRule> &rules);
    // Every route this applier holds in the tunnel's table (or an earlier
    // run left, recorded), whole: a route of the table is the tunnel's only
    // when it is one of these in every part.
    std::vector<AnyTableRoute> applied() const;
    // Takes out what another program added to the tunnel's table, of
    // routes (as read this turn, IPv4 and IPv6); what stays, the tunnel's
    // own routes of its table.
    std::vector<AnyTableRoute> take_out_foreign(
        const std::optional<std::vector<AnyTableRoute>> (&routes)[kRuleFamilies]);
    // What the tunnel's table decides now, for the tellers.
    TableView view() const;
    // Host routes into the tunnel for addresses (the LAN's DNS servers the
    // resolver named, dns_backend.h): the tunnel's own routes from then on.
    // Those the tunnel's table sends into it already, and the gateway's own,
    // are passed over.
    void claim_addresses(const std::vector<uint32_t> &addresses);
    // After the path to the gateway moved to another local address, ends
    // the connections to it left on the old one (gateway_connections.h).
    void follow_gateway_source();
    // The local address the host sends from to address now; 0 for none.
    uint32_t source_toward(uint32_t address);
    // Moves pinned route r to path in one replace; false (r stays) when
    // that fails.
    bool move_pinned(Route &r, const Path &path);
    void follow_lan(const std::vector<HostRoute> &host, const std::vector<HostRoute> &ours);
    // Pins r on path; without one (or when that fails) refuses its
    // destination meanwhile. True when r is pinned.
    bool pin_again(const Route &r, const std::optional<Path> &path);
    // Puts r into the tunnel's table, written down first unless it is on
    // the tunnel's link; nl_flags as add_table_route's.
    std::optional<std::string> add_route(const Route &r, int nl_flags);
    // Removes a route outside the tunnel; one that stays is left over.
    void take_out(const Route &r);
    // Writes down what is in place outside the tunnel's link, what is left
    // over, and pending; only when that differs from what was written last.
    bool record_outside(const RoutesRecord &pending = {});
    // Removes what an earlier clear (or run) could not; keeps what it
    // cannot either.
    void remove_left_over();
    std::optional<std::string> add_address(int ifindex, const Ipv4Prefix &address);
    std::optional<std::string> set_link(int ifindex, int mtu, bool up);

    std::unique_ptr<Netlink> nl_;
    std::unique_ptr<DnsBackend> dns_;
    const PrivateDir *record_;
    HostChangeMonitor monitor_;
    int ifindex_ = 0;
    // The settings take the default route (a full tunnel).
    bool full_ = false;
    // The prefixes routed into the tunnel's link.
    std::vector<Ipv4Prefix> into_tunnel_;
    // What a LAN route must not lie inside: the pushed nets but the
    // default route's halves, the tunnel's networks and DNS servers.
    std::vector<Ipv4Prefix> claims_;
    // Routes outside the tunnel pinned on a path (the exit route, excluded
    // destinations).
    std::vector<Route> pinned_;
    // Pinned routes whose path went and that wait for a new one; not in
    // place, so not recorded. Their destinations are refused meanwhile by
    // unreachable routes (refused_, recorded).
    std::vector<Route> unpinned_;
    std::vector<Ipv4Prefix> refused_;
    // The host's networks kept outside the tunnel: container bridges', and
    // in a full tunnel link-local ones and the gateway path's router.
    std::vector<Route> lan_;
    std::vector<OnLinkRoute6> lan6_;
    // The unreachable IPv6 halves and the rules this applier put in place
    // (bits as in RoutesRecord).
    unsigned ipv6_blocks_ = 0;
    unsigned rules_ = 0;
    // What an earlier clear (or run) could not take out, still recorded.
    RoutesRecord left_over_;
    // The record as last written; nullopt before the first write.
    std::optional<RoutesRecord> written_;
    // What is told of the host's routes and rules beside the tunnel's.
    HostTells tells_;
    std::string boot_;
    std::vector<Ipv4Prefix> addresses_;
    // The gateway, and the local address the host last sent from to it.
    uint32_t remote_ = 0;
    uint32_t remote_source_ = 0;
};

}  // namespace pelk::ios::ne
