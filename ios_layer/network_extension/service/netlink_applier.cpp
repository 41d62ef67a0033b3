#include "ios_layer/network_extension/service/netlink_applier.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/network_extension/ipv4_text.h"
#include "ios_layer/network_extension/service/gateway_connections.h"
#include "ios_layer/network_extension/service/netlink_applier_nl.h"
#include "ios_layer/network_extension/service/nl_handles.h"

namespace pelk::ios::ne {
namespace {

bool takes_default_route(const ValidatedSettings &s) {
    return std::any_of(s.included_routes.begin(), s.included_routes.end(),
                       [](const Ipv4Prefix &p) { return p.prefix_length == 0; });
}

bool same_route(const HostRoute &h, const TableRoute &r) {
    return h.destination == r.destination &&
           (r.ifindex == kRefused ? !h.unicast
                                  : h.unicast && h.gateway == r.gateway && h.ifindex == r.ifindex);
}

bool holds(const std::vector<HostRoute> &table, const TableRoute &r) {
    return std::any_of(table.begin(), table.end(),
                       [&](const HostRoute &h) { return same_route(h, r); });
}

// The line that tells a host route kept outside the tunnel, on the link
// named link_name.
std::string kept_text(const KeptRoute &k, const std::string &link_name) {
    const std::string where = prefix_text(k.route.destination);
    const std::string link = " (link " + std::to_string(k.route.ifindex) + ")";
    return k.why == KeptFor::kBridge
               ? "network " + where + " of bridge " + link_name + link +
                     " kept outside the tunnel: this host's own containers or virtual machines"
               : "link-local network " + where + link + " kept outside the tunnel";
}

}  // namespace

std::vector<Ipv4Prefix> tunnel_route_prefixes(const std::vector<Ipv4Prefix> &included) {
    std::vector<Ipv4Prefix> out;
    for (const Ipv4Prefix &p : included) {
        if (p.prefix_length == 0) {
            out.push_back({0x00000000u, 1});
            out.push_back({0x80000000u, 1});
        } else {
            out.push_back(p);
        }
    }
    std::vector<Ipv4Prefix> unique;
    for (const Ipv4Prefix &p : out) {
        if (std::find(unique.begin(), unique.end(), p) == unique.end()) {
            unique.push_back(p);
        }
    }
    return unique;
}

bool routed_into_tunnel(const std::vector<Ipv4Prefix> &included, uint32_t address) {
    return std::any_of(included.begin(), included.end(),
                       [&](const Ipv4Prefix &p) { return prefix_contains(p, address); });
}

std::vector<Ipv4Prefix> tunnel_claims(const ValidatedSettings &s) {
    std::vector<Ipv4Prefix> claims;
    for (const Ipv4Prefix &p : s.included_routes) {
        if (p.prefix_length > 0) {
            claims.push_back(p);
        }
    }
    for (const Ipv4Prefix &a : s.addresses) {
        // A host address of its own is the local table's; a network is the
        // tunnel's to route.
        const Ipv4Prefix network{a.address & prefix_mask(a.prefix_length), a.prefix_length};
        if (a.prefix_length < 32 && !inside_a_claim(network, claims)) {
            claims.push_back(network);
        }
    }
    for (const uint32_t server : s.dns_servers) {
        if (!routed_into_tunnel(claims, server)) {
            claims.push_back({server, 32});
        }
    }
    return claims;
}

LinuxNetworkApplier::LinuxNetworkApplier(std::unique_ptr<DnsBackend> dns, const PrivateDir *record)
    : nl_(std::make_unique<Netlink>()),
      dns_(std::move(dns)),
      record_(record),
      boot_(current_boot_id()) {
    // What the start could not take out stays in the record: kept there
    // whenever this applier rewrites it, and tried again at each clear.
    if (record_ != nullptr) {
        left_over_ = recorded_in_boot(*record_, boot_);
        left_over_.boot = boot_;
        written_ = left_over_;
    }
    dns_->on_lan_servers([this](const std::vector<uint32_t> &a) { claim_addresses(a); });
}

LinuxNetworkApplier::~LinuxNetworkApplier() {
    clear();
}

std::optional<std::string> LinuxNetworkApplier::set_link(int ifindex, int mtu, bool up) {
    rtnl_link *raw = nullptr;
    int err = rtnl_link_get_kernel(nl_->sock, ifindex, nullptr, &raw);
    RtLink link(raw);
    if (err < 0) {
        return "link " + std::to_string(ifindex) + ": " + nl_error(err);
    }
    RtLink change(rtnl_link_alloc());
    if (!change) {
        return std::string("out of memory");
    }
    if (mtu > 0) {
        rtnl_link_set_mtu(change.get(), static_cast<unsigned>(mtu));
    }
    if (up) {
        rtnl_link_set_flags(change.get(), IFF_UP);
    } else {
        rtnl_link_unset_flags(change.get(), IFF_UP);
    }
    err = rtnl_link_change(nl_->sock, link.get(), change.get(), 0);
    if (err < 0) {
        return "link " + std::to_string(ifindex) + " not changed: " + nl_error(err);
    }
    return std::nullopt;
}

std::optional<std::string> LinuxNetworkApplier::add_address(int ifindex, const Ipv4Prefix &a) {
    RtAddr addr(rtnl_addr_alloc());
    NlAddr local = ipv4_addr(a.address, a.prefix_length);
    if (!addr || !local) {
        return std::string("out of memory");
    }
    rtnl_addr_set_ifindex(addr.get(), ifindex);
    rtnl_addr_set_family(addr.get(), AF_INET);
    rtnl_addr_set_local(addr.get(), local.get());
    rtnl_addr_set_prefixlen(addr.get(), a.prefix_length);
    const int err = rtnl_addr_add(nl_->sock, addr.get(), 0);
    if (err < 0) {
        return "address " + prefix_text(a) + ": " + nl_error(err);
    }
    addresses_.push_back(a);
    return std::nullopt;
}

bool LinuxNetworkApplier::record_outside(const RoutesRecord &pending) {
    if (record_ == nullptr) {
        return true;
    }
    RoutesRecord r = left_over_;
    r.boot = boot_;
    r.routes.insert(r.routes.end(), pinned_.begin(), pinned_.end());
    for (const Ipv4Prefix &d : refused_) {
        r.routes.push_back({d, 0, kRefused, kTunnelTable});
    }
    r.routes.insert(r.routes.end(), lan_.begin(), lan_.end());
    r.routes.insert(r.routes.end(), pending.routes.begin(), pending.routes.end());
    r.routes6.insert(r.routes6.end(), lan6_.begin(), lan6_.end());
    r.routes6.insert(r.routes6.end(), pending.routes6.begin(), pending.routes6.end());
    const unsigned ours6 = ipv6_blocks_ | pending.ipv6_blocks;
    r.ipv6_blocks |= ours6;
    if (ours6 != 0) {
        r.ipv6_table = kTunnelTable;
    }
    r.rules |= rules_ | pending.rules;
    r.skipped = 0;
    if (written_ && *written_ == r) {
        return true;
    }
    if (!write_routes_record(*record_, r)) {
        return false;
    }
    written_ = std::move(r);
    return true;
}

std::optional<std::string> LinuxNetworkApplier::add_route(const Route &r, int nl_flags) {
    // A route outside the tunnel's link is written down before it exists: a
    // crash between the two steps leaves a record of a route that is not
    // there, which the next start finds gone.
    const bool outside = r.ifindex != ifindex_;
    RoutesRecord pending;
    pending.routes = {r};
    if (outside && !record_outside(pending)) {
        return "route " + prefix_text(r.destination) + " not recorded: " + std::strerror(errno);
    }
    const int err = add_table_route(nl_->sock, r, nl_flags);
    if (err < 0) {
        if (outside) {
            record_outside();
        }
        return "route " + prefix_text(r.destination) + ": " + nl_error(err);
    }
    return std::nullopt;
}

std::optional<LinuxNetworkApplier::Path> LinuxNetworkApplier::path_to(uint32_t address,
                                                                      int tun_ifindex,
                                                                      std::string *why) {
    NlAddr dst = ipv4_addr(address, 32);
    rtnl_route *raw = nullptr;
    const int err = dst ? rtnl_route_lookup(nl_->sock, dst.get(), &raw) : -NLE_NOMEM;
    RtRoute result(raw);
    if (err < 0 || !result) {
        *why = "no route to " + format_ipv4(address) + ": " + nl_error(err);
        return std::nullopt;
    }
    if (rtnl_route_get_type(result.get()) != RTN_UNICAST ||
        rtnl_route_get_nnexthops(result.get()) < 1) {
        *why = format_ipv4(address) + " is not reached through a gateway or link";
        return std::nullopt;
    }
    rtnl_nexthop *nh = rtnl_route_nexthop_n(result.get(), 0);
    Path path{0, rtnl_route_nh_get_ifindex(nh)};
    if (path.ifindex == tun_ifindex || path.ifindex <= 0) {
        *why = format_ipv4(address) + " is reached only through the tunnel";
        return std::nullopt;
    }
    if (nl_addr *gw = rtnl_route_nh_get_gateway(nh);
        gw != nullptr && nl_addr_get_family(gw) == AF_INET && nl_addr_get_len(gw) == 4) {
        uint32_t be;
        std::memcpy(&be, nl_addr_get_binary_addr(gw), sizeof be);
        path.gateway = ntohl(be);
    }
    return path;
}

std::optional<std::string> LinuxNetworkApplier::apply_network(const TunDevice &tun,
                                                              const ValidatedSettings &s) {
    if (nl_->sock == nullptr) {
        return std::string("no rtnetlink socket");
    }
    // The tunnel's table and rule priority are its own. Whatever stands
    // there now is another program's or what an earlier run left without a
    // record: a rule of the same priority added before the tunnel's is
    // asked first, and a route of that table beside the tunnel's would
    // carry what the tunnel claims. The session holds the host claim, so
    // none of it is a live tunnel of another service.
    if (std::string why; !clear_tunnel_numbers(nl_->sock, &why)) {
        return why;
    }
    remove_left_over();
    full_ = takes_default_route(s);
    claims_ = tunnel_claims(s);
    into_tunnel_ = tunnel_route_prefixes(s.included_routes);
    for (const Ipv4Prefix &c : claims_) {
        if (!inside_a_claim(c, into_tunnel_)) {
            into_tunnel_.push_back(c);
        }
    }
    // The paths outside the tunnel are looked up before the tunnel's rules
    // exist, so they are the paths the host used until now.
    std::vector<Route> outside;
    if (routed_into_tunnel(into_tunnel_, s.remote_address)) {
        std::string why;
        std::optional<Path> p = path_to(s.remote_address, tun.ifindex, &why);
        if (!p) {
            return "no path to the gateway outside the tunnel: " + why;
        }
        outside.push_back({{s.remote_address, 32}, p->gateway, p->ifindex, kTunnelTable});
    }
    for (const Ipv4Prefix &excluded : s.excluded_routes) {
        std::string why;
        std::optional<Path> p = path_to(excluded.address, tun.ifindex, &why);
        if (!p) {
            foundation_log(LogLevel::kWarning, "pelkvpnd: excluded route %s left out: %s",
                           prefix_text(excluded).c_str(), why.c_str());
            continue;
        }
        outside.push_back({excluded, p->gateway, p->ifindex, kTunnelTable});
    }
    ifindex_ = tun.ifindex;
    if (auto e = set_link(tun.ifindex, s.mtu, true)) {
        return e;
    }
    for (const Ipv4Prefix &a : s.addresses) {
        if (auto e = add_address(tun.ifindex, a)) {
            return e;
        }
    }
    // The table is the service's own: a route of the same prefix left in it
    // by anyone is replaced.
    for (const Route &r : outside) {
        if (auto e = add_route(r, NLM_F_REPLACE)) {
            return e;
        }
        pinned_.push_back(r);
    }
    if (full_) {
        if (auto e = block_ipv6()) {
            return e;
        }
    }
    for (const Ipv4Prefix &p : into_tunnel_) {
        if (auto e = add_route({p, 0, tun.ifindex, kTunnelTable}, NLM_F_REPLACE)) {
            return e;
        }
    }
    // The LAN's own networks go in before the rules make the table count.
    if (!follow_host()) {
        return std::string("the host's routes could not be read");
    }
    if (auto e = add_rules()) {
        return e;
    }
    remote_ = s.remote_address;
    remote_source_ = source_toward(remote_);
    return std::nullopt;
}

std::optional<std::string> LinuxNetworkApplier::block_ipv6() {
    for (int half = 0; half < kIpv6Halves; ++half) {
        const unsigned bit = 1u << half;
        // Written down first, as the routes outside the tunnel are.
        RoutesRecord pending;
        pending.ipv6_blocks = bit;
        if (!record_outside(pending)) {
            return std::string("IPv6 block not recorded: ") + std::strerror(errno);
        }
        const int err = add_ipv6_unreachable(nl_->sock, half, kTunnelTable);
        if (err == 0 || err == -NLE_EXIST) {
            // The table is the service's: one found there is its own.
            ipv6_blocks_ |= bit;
            continue;
        }
        record_outside();
        if (err == -NLE_AF_NOSUPPORT) {
            // A host without IPv6 has none that could leave.
            foundation_log(LogLevel::kNotice, "pelkvpnd: no IPv6 on this host: none to block");
            return std::nullopt;
        }
        return std::string("IPv6 not blocked (") + kIpv6HalfText[half] + "): " + nl_error(err);
    }
    return std::nullopt;
}

std::optional<std::string> LinuxNetworkApplier::add_rules() {
    for (const unsigned family : {kRuleIpv4, kRuleIpv6}) {
        if (family == kRuleIpv6 && ipv6_blocks_ == 0) {
            continue;
        }
        RoutesRecord pending;
        pending.rules = family;
        if (!record_outside(pending)) {
            return std::string("rule not recorded: ") + std::strerror(errno);
        }
        const int err = add_tunnel_rule(nl_->sock, family);
        if (err != 0 && err != -NLE_EXIST) {
            record_outside();
            return std::string("rule to the tunnel's table not added: ") + nl_error(err);
        }
        rules_ |= family;
    }
    return std::nullopt;
}

void LinuxNetworkApplier::on_host_change() {
    monitor_.drain();
    if (ifindex_ != 0 && nl_->sock != nullptr) {
        follow_host();
    }
}

bool LinuxNetworkApplier::follow_host() {
    std::string why;
    // Every table's routes, each whole, read once at the turn's start: every
    // route of the tunnel's table is one of the applier's lists, or another
    // program's, which goes first, so that nothing put back below meets a
    // twin of it; the rules ahead look up the other tables.
    std::optional<std::vector<AnyTableRoute>> routes[kRuleFamilies];
    for (const unsigned family : {kRuleIpv4, kRuleIpv6}) {
        auto &read = routes[family == kRuleIpv6 ? 1 : 0];
        read = read_all_routes(nl_->sock, family, &why);
        if (!read) {
            foundation_log(LogLevel::kError, "pelkvpnd: %s", why.c_str());
        }
    }
    const std::vector<AnyTableRoute> in_place = take_out_foreign(routes);
    const std::optional<TwoTables<HostRoute>> v4 =
        read_tables(nl_->sock, ifindex_, kTunnelTable, &why);
    if (!v4) {
        foundation_log(LogLevel::kError, "pelkvpnd: %s", why.c_str());
        return false;
    }
    // What someone took out goes back before the paths are followed, which
    // may add (refusing) routes of their own that the table read does not
    // show yet.
    if (routes[0]) {
        keep_tunnel_routes(in_place);
    }
    follow_outer_paths(v4->main, v4->ours);
    std::vector<HostRoute6> host6;
    follow_lan(v4->main, v4->ours);
    // A host without IPv6 has no block, and nothing of IPv6 to follow.
    if (ipv6_blocks_ != 0) {
        if (const std::optional<TwoTables<HostRoute6>> v6 =
                read_tables6(nl_->sock, ifindex_, kTunnelTable, &why)) {
            host6 = v6->main;
            keep_ipv6(v6->main, v6->ours);
        } else {
            foundation_log(LogLevel::kError, "pelkvpnd: %s", why.c_str());
        }
    }
    if (const std::optional<std::vector<HostRule>> rules = read_host_rules(nl_->sock, &why);
        !rules) {
        foundation_log(LogLevel::kError, "pelkvpnd: %s", why.c_str());
    } else {
        keep_rules(*rules);
        if (routes[0] && routes[1]) {
            tells_.tell_rules_ahead(*rules, routes, view());
        }
    }
    follow_gateway_source();
    tells_.tell_overridden(v4->main, host6, view());
    if (!record_outside()) {
        foundation_log(LogLevel::kError, "pelkvpnd: record of the routes outside the tunnel: %s",
                       std::strerror(errno));
    }
    return true;
}

void LinuxNetworkApplier::follow_outer_paths(const std::vector<HostRoute> &host,
                                             const std::vector<HostRoute> &ours) {
    // Each pinned route follows the path the host prefers now, also while
    // the one it has still leads somewhere: a better uplink back (Wi-Fi
    // after a tethered phone), a dock with a lower metric. Such a move goes
    // only to a path through a router: an on-link route that comes to hold
    // the destination is a netmask the LAN's DHCP server chose, and one
    // that reaches as far as the gateway would hand the tunnel's own
    // packets to whoever answers on the LAN. A route whose link went is
    // gone with it and waits for a path; so does one that someone took out.
    // One that the kernel still holds but that leads nowhere now (its link
    // down, its next hop dead) makes way for a live path, and stays while
    // there is none: its packets are lost rather than sent into the tunnel.
    for (auto r = pinned_.begin(); r != pinned_.end();) {
        const auto held = std::find_if(ours.begin(), ours.end(),
                                       [&](const HostRoute &h) { return same_route(h, *r); });
        const bool gone = held == ours.end();
        const std::optional<Path> best = best_outer_path(host, r->destination.address);
        if (!gone && held->live && best && best->gateway != 0 &&
            *best != Path{r->gateway, r->ifindex}) {
            move_pinned(*r, *best);
            ++r;
            continue;
        }
        if ((!gone && held->live) || (!gone && !best)) {
            ++r;
            continue;
        }
        foundation_log(LogLevel::kWarning, "pelkvpnd: route %s lost its path (link %d)",
                       prefix_text(r->destination).c_str(), r->ifindex);
        unpinned_.push_back(*r);
        r = pinned_.erase(r);
    }
    std::vector<Route> waiting;
    for (const Route &r : unpinned_) {
        if (!pin_again(r, best_outer_path(host, r.destination.address))) {
            waiting.push_back(r);
        }
    }
    unpinned_ = std::move(waiting);
}

bool LinuxNetworkApplier::move_pinned(Route &r, const Path &path) {
    // One replace: the old path carries the destination until the new one
    // does, and its packets never find the tunnel's routes meanwhile.
    const Route moved{r.destination, path.gateway, path.ifindex, kTunnelTable};
    if (auto e = add_route(moved, NLM_F_REPLACE)) {
        foundation_log(LogLevel::kError, "pelkvpnd: %s", e->c_str());
        return false;
    }
    foundation_log(LogLevel::kNotice,
                   "pelkvpnd: route %s follows the host's preferred path: via %s, link %d "
                   "(was via %s, link %d)",
                   prefix_text(r.destination).c_str(), format_ipv4(path.gateway).c_str(),
                   path.ifindex, format_ipv4(r.gateway).c_str(), r.ifindex);
    r = moved;
    return true;
}

uint32_t LinuxNetworkApplier::source_toward(uint32_t address) {
    NlAddr dst = ipv4_addr(address, 32);
    rtnl_route *raw = nullptr;
    if (!dst || rtnl_route_lookup(nl_->sock, dst.get(), &raw) < 0) {
        return 0;
    }
    RtRoute result(raw);
    if (!result || rtnl_route_get_type(result.get()) != RTN_UNICAST ||
        rtnl_route_get_nnexthops(result.get()) < 1 ||
        rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(result.get(), 0)) == ifindex_) {
        return 0;
    }
    nl_addr *src = rtnl_route_get_pref_src(result.get());
    if (src == nullptr || nl_addr_get_family(src) != AF_INET || nl_addr_get_len(src) != 4) {
        return 0;
    }
    uint32_t be;
    std::memcpy(&be, nl_addr_get_binary_addr(src), sizeof be);
    return ntohl(be);
}

void LinuxNetworkApplier::follow_gateway_source() {
    // Without a path to the gateway there is nothing to move to yet: the
    // connections wait for one.
    const uint32_t source = remote_ != 0 ? source_toward(remote_) : 0;
    if (source == 0 || source == remote_source_) {
        return;
    }
    const uint32_t before = remote_source_;
    remote_source_ = source;
    std::string why;
    const int ended = end_connections_left_behind(remote_, source, &why);
    if (ended < 0) {
        foundation_log(LogLevel::kError, "pelkvpnd: connections to the gateway %s: %s",
                       format_ipv4(remote_).c_str(), why.c_str());
    } else if (ended > 0) {
        foundation_log(LogLevel::kNotice,
                       "pelkvpnd: the path to the gateway %s now leaves from %s (was %s): %d "
                       "connections from elsewhere ended, to connect again on it",
                       format_ipv4(remote_).c_str(), format_ipv4(source).c_str(),
                       format_ipv4(before).c_str(), ended);
    }
}

bool LinuxNetworkApplier::pin_again(const Route &r, const std::optional<Path> &path) {
    const auto refused = std::find(refused_.begin(), refused_.end(), r.destination);
    if (path) {
        // One replace: whatever stands for the destination now (the route
        // that lost its path, the refusing one) gives way in the same step,
        // so its packets never find the tunnel's routes meanwhile.
        const Route moved{r.destination, path->gateway, path->ifindex, kTunnelTable};
        if (auto e = add_route(moved, NLM_F_REPLACE)) {
            foundation_log(LogLevel::kError, "pelkvpnd: %s", e->c_str());
        } else {
            if (refused != refused_.end()) {
                refused_.erase(refused);
            }
            pinned_.push_back(moved);
            foundation_log(LogLevel::kNotice, "pelkvpnd: route %s pinned again: via %s, link %d",
                           prefix_text(r.destination).c_str(), format_ipv4(path->gateway).c_str(),
                           path->ifindex);
            return true;
        }
    }
    // Without a path outside, the tunnel's own connections would follow
    // its routes into it: they are refused at once instead, so that each
    // attempt fails fast and the next finds the path when it comes.
    if (refused == refused_.end()) {
        if (auto e = add_route({r.destination, 0, kRefused, kTunnelTable}, NLM_F_REPLACE)) {
            foundation_log(LogLevel::kError, "pelkvpnd: %s", e->c_str());
        } else {
            refused_.push_back(r.destination);
        }
    }
    return false;
}

void LinuxNetworkApplier::claim_addresses(const std::vector<uint32_t> &addresses) {
    if (ifindex_ == 0 || nl_->sock == nullptr) {
        return;
    }
    std::vector<Ipv4Prefix> outside;
    for (const std::vector<Route> *routes : {&pinned_, &unpinned_, &lan_}) {
        for (const Route &r : *routes) {
            outside.push_back(r.destination);
        }
    }
    bool added = false;
    for (const uint32_t a : addresses) {
        const Ipv4Prefix host{a, 32};
        // The gateway's own address, also where no exit route is pinned (a
        // split tunnel that does not route it): a resolver file naming it
        // would otherwise send the tunnel's own connection into itself.
        const bool gateways = a == remote_ ||
                              std::any_of(pinned_.begin(), pinned_.end(),
                                          [&](const Route &r) { return r.destination == host; }) ||
                              std::any_of(unpinned_.begin(), unpinned_.end(),
                                          [&](const Route &r) { return r.destination == host; });
        // What the tunnel claims stays its own. The rest of a full tunnel's
        // halves does not: a router of a later path, a link-local network
        // or a bridge may come to be kept outside around the address.
        if (gateways || table_decides(host, claims_, outside, refused_) == TableDecides::kTunnel) {
            continue;
        }
        // In place of whatever the table held for it (the router kept
        // outside, which follow_lan lets go once it lies in a claim).
        if (auto e = add_route({host, 0, ifindex_, kTunnelTable}, NLM_F_REPLACE)) {
            foundation_log(LogLevel::kError, "pelkvpnd: %s", e->c_str());
            continue;
        }
        into_tunnel_.push_back(host);
        claims_.push_back(host);
        added = true;
        foundation_log(LogLevel::kNotice,
                       "pelkvpnd: DNS server %s of the resolver file kept inside the tunnel",
                       format_ipv4(a).c_str());
    }
    if (added) {
        follow_host();
    }
}

void LinuxNetworkApplier::follow_lan(const std::vector<HostRoute> &host,
                                     const std::vector<HostRoute> &ours) {
    std::string why;
    const std::optional<std::vector<HostLink>> links = read_links(nl_->sock, &why);
    if (!links) {
        // A dump that links changing cut short: the change that did it
        // brings another round.
        foundation_log(LogLevel::kError, "pelkvpnd: %s", why.c_str());
        return;
    }
    const auto name_of = [&](int ifindex) {
        const auto l = std::find_if(links->begin(), links->end(),
                                    [&](const HostLink &h) { return h.ifindex == ifindex; });
        return l != links->end() ? l->name : std::string("?");
    };
    // A destination the service routes already keeps that route.
    struct Wanted {
        Route route;
        std::string told;
    };
    std::vector<Wanted> wanted;
    auto want = [&](const Route &w, std::string told) {
        const auto same = [&](const Route &r) { return r.destination == w.destination; };
        if (std::none_of(pinned_.begin(), pinned_.end(), same) &&
            std::none_of(wanted.begin(), wanted.end(),
                         [&](const Wanted &o) { return same(o.route); }) &&
            std::find(refused_.begin(), refused_.end(), w.destination) == refused_.end() &&
            std::find(into_tunnel_.begin(), into_tunnel_.end(), w.destination) ==
                into_tunnel_.end()) {
            wanted.push_back({w, std::move(told)});
        }
    };
    // A bridge the host's way out goes through is a LAN, whatever its
    // ports: the links of the default routes, of the pinned paths, and of
    // the on-link networks that hold a pinned destination (the gateway), so
    // that a bridge which has its address but not yet its routes (a DHCP
    // client sets them in that order) is a LAN already.
    std::vector<int> uplinks;
    const auto holds_a_pinned = [&](const Ipv4Prefix &network) {
        for (const std::vector<Route> *list : {&pinned_, &unpinned_}) {
            for (const Route &r : *list) {
                if (prefix_contains(network, r.destination.address)) {
                    return true;
                }
            }
        }
        return false;
    };
    for (const HostRoute &h : host) {
        if (h.unicast && h.ifindex > 0 &&
            (h.destination.prefix_length == 0 ||
             (h.gateway == 0 && holds_a_pinned(h.destination)))) {
            uplinks.push_back(h.ifindex);
        }
    }
    for (const std::vector<Route> *list : {&pinned_, &unpinned_}) {
        for (const Route &r : *list) {
            uplinks.push_back(r.ifindex);
        }
    }
    for (const KeptRoute &k :
         routes_kept_outside(host, container_bridges(*links, uplinks), into_tunnel_, claims_)) {
        want({k.route.destination, 0, k.route.ifindex, kTunnelTable},
             kept_text(k, name_of(k.route.ifindex)));
    }
    // The router the gateway's path goes through stays reachable itself,
    // whatever the LAN's network.
    for (const Route &p : pinned_) {
        const Ipv4Prefix router{p.gateway, 32};
        if (full_ && p.gateway != 0 && !inside_a_claim(router, claims_)) {
            want({router, 0, p.ifindex, kTunnelTable},
                 "router " + format_ipv4(p.gateway) + " of the gateway's path (link " +
                     std::to_string(p.ifindex) + ") kept outside the tunnel");
        }
    }
    const auto is_wanted = [&](const Route &r) {
        return std::any_of(wanted.begin(), wanted.end(),
                           [&](const Wanted &w) { return w.route == r; });
    };
    std::vector<Route> kept;
    for (const Route &r : lan_) {
        if (is_wanted(r)) {
            kept.push_back(r);
            continue;
        }
        take_out(r);
        if (std::any_of(host.begin(), host.end(), [&](const HostRoute &h) {
                return h.destination == r.destination && h.ifindex == r.ifindex && h.gateway == 0;
            })) {
            // A bridge that got a port beyond the machine, say.
            foundation_log(LogLevel::kNotice,
                           "pelkvpnd: network %s (link %d) no longer kept outside the tunnel",
                           prefix_text(r.destination).c_str(), r.ifindex);
        }
    }
    lan_ = kept;
    for (const Wanted &w : wanted) {
        if (holds(ours, w.route)) {
            if (std::find(lan_.begin(), lan_.end(), w.route) == lan_.end()) {
                lan_.push_back(w.route);
            }
            continue;
        }
        if (auto e = add_route(w.route, NLM_F_REPLACE)) {
            foundation_log(LogLevel::kError, "pelkvpnd: %s", e->c_str());
            continue;
        }
        if (std::find(lan_.begin(), lan_.end(), w.route) == lan_.end()) {
            lan_.push_back(w.route);
        }
        foundation_log(LogLevel::kNotice, "pelkvpnd: %s", w.told.c_str());
    }
}

void LinuxNetworkApplier::take_out(const Route &r) {
    if (const int err = delete_table_route(nl_->sock, r); !route_gone(err)) {
        foundation_log(LogLevel::kError, "pelkvpnd: route %s not removed: %s",
                       prefix_text(r.destination).c_str(), nl_error(err).c_str());
        left_over_.routes.push_back(r);
    }
}

std::optional<std::string> LinuxNetworkApplier::apply(const TunDevice &tun,
                                                      const ValidatedSettings &s) {
    clear();
    if (auto e = apply_network(tun, s)) {
        clear();
        return e;
    }
    if (auto e = dns_->apply(tun.name, s, full_)) {
        clear();
        return e;
    }
    foundation_log(LogLevel::kNotice,
                   "pelkvpnd: %s: %zu addresses, %zu routes, %zu DNS servers, MTU %d applied",
                   tun.name.c_str(), addresses_.size(), into_tunnel_.size() + pinned_.size(),
                   s.dns_servers.size(), s.mtu);
    return std::nullopt;
}

void LinuxNetworkApplier::remove_left_over() {
    left_over_ = remove_recorded(nl_->sock, left_over_, "left over");
}

void LinuxNetworkApplier::clear() {
    dns_->restore();
    if (nl_->sock == nullptr) {
        return;
    }
    // Only settings in place mean the session holds the host claim: without
    // it, what the record names at the tunnel's numbers may be a live
    // tunnel of another service by now, and left-overs wait for the next
    // settings or start.
    const bool claimed = ifindex_ != 0;
    // The rules first: the table's routes then carry nothing while they go.
    // Whatever stays is kept in the record and tried again.
    RoutesRecord mine;
    mine.boot = boot_;
    mine.rules = rules_;
    mine.routes = pinned_;
    for (const Ipv4Prefix &d : refused_) {
        mine.routes.push_back({d, 0, kRefused, kTunnelTable});
    }
    mine.routes.insert(mine.routes.end(), lan_.begin(), lan_.end());
    mine.routes6 = lan6_;
    mine.ipv6_blocks = ipv6_blocks_;
    mine.ipv6_table = kTunnelTable;
    const RoutesRecord kept = remove_recorded(nl_->sock, mine, nullptr);
    // Routes on the tunnel's link go with the link's addresses and state;
    // they are taken out all the same, so that the table is empty.
    for (const Ipv4Prefix &p : into_tunnel_) {
        delete_table_route(nl_->sock, {p, 0, ifindex_, kTunnelTable});
    }
    rules_ = 0;
    pinned_.clear();
    unpinned_.clear();
    refused_.clear();
    lan_.clear();
    lan6_.clear();
    ipv6_blocks_ = 0;
    into_tunnel_.clear();
    claims_.clear();
    tells_.reset();
    remote_ = 0;
    remote_source_ = 0;
    full_ = false;
    if (claimed) {
        remove_left_over();
    }
    left_over_.routes.insert(left_over_.routes.end(), kept.routes.begin(), kept.routes.end());
    left_over_.routes6.insert(left_over_.routes6.end(), kept.routes6.begin(), kept.routes6.end());
    left_over_.rules |= kept.rules;
    if (kept.ipv6_blocks != 0) {
        left_over_.ipv6_blocks |= kept.ipv6_blocks;
        left_over_.ipv6_table = kTunnelTable;
    }
    if (!record_outside()) {
        foundation_log(LogLevel::kError, "pelkvpnd: record of the routes outside the tunnel: %s",
                       std::strerror(errno));
    }
    for (const Ipv4Prefix &a : addresses_) {
        RtAddr addr(rtnl_addr_alloc());
        NlAddr local = ipv4_addr(a.address, a.prefix_length);
        if (addr && local) {
            rtnl_addr_set_ifindex(addr.get(), ifindex_);
            rtnl_addr_set_family(addr.get(), AF_INET);
            rtnl_addr_set_local(addr.get(), local.get());
            rtnl_addr_set_prefixlen(addr.get(), a.prefix_length);
            rtnl_addr_delete(nl_->sock, addr.get(), 0);
        }
    }
    addresses_.clear();
    if (ifindex_ != 0) {
        // Down, so that a device kept alive by a stray descriptor carries
        // nothing.
        set_link(ifindex_, 0, false);
        ifindex_ = 0;
    }
}

}  // namespace pelk::ios::ne
