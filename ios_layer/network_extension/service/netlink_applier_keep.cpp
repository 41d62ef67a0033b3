// The part of the applier that keeps the tunnel's numbers its own while a
// session runs: every route of its table is one the applier put there,
// judged whole (a twin of one of its own, of another next hop, TOS or
// metric, is another program's and goes), and what someone took out of it
// is put back once those are gone; the tunnel's rule is the first at its
// priority; IPv6 stays blocked but for the links' link-local prefixes.
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstring>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/network_extension/service/netlink_applier.h"
#include "ios_layer/network_extension/service/netlink_applier_nl.h"

namespace pelk::ios::ne {

// Only entries that match in every part count as present, so a route to the same prefix with
// another link or metric does not stop the tunnel's from being put back. in_place has to be what
// take_out_foreign returned this turn, after other programs' routes were removed. into_tunnel_ and
// refused_ are only read here, so a route that could not be added is tried again on the next call.
void LinuxNetworkApplier::keep_tunnel_routes(const std::vector<AnyTableRoute> &in_place) {
    auto put_back = [&](const Route &r, const char *what) {
        const AnyTableRoute whole = table_entry(r);
        if (std::any_of(in_place.begin(), in_place.end(),
                        [&](const AnyTableRoute &t) { return same_table_route(t, whole); })) {
            return;
        }
        foundation_log(LogLevel::kWarning, "pelkvpnd: %s %s was taken out: put back", what,
                       prefix_text(r.destination).c_str());
        // With NLM_F_REPLACE the kernel swaps a route already at this prefix, TOS and metric in
        // one step instead of failing because it exists.
        if (auto e = add_route(r, NLM_F_REPLACE)) {
            foundation_log(LogLevel::kError, "pelkvpnd: %s", e->c_str());
        }
    };
    for (const Ipv4Prefix &p : into_tunnel_) {
        put_back({p, 0, ifindex_, kTunnelTable}, "route into the tunnel");
    }
    // A refusing route has no link; kRefused stands where the link's index would, so that
    // table_entry and add_route take both kinds in the same form.
    for (const Ipv4Prefix &d : refused_) {
        put_back({d, 0, kRefused, kTunnelTable}, "refusing route");
    }
}

// First puts back missing halves of the block, then brings lan6_ in line with the prefixes the
// host's links have now. ours6 is what was read before the call, so nothing added here shows up in
// it.
void LinuxNetworkApplier::keep_ipv6(const std::vector<HostRoute6> &host6,
                                    const std::vector<HostRoute6> &ours6) {
    // A unicast route must match in prefix and link, since several links can carry the same
    // prefix, as with fe80::/64. An unreachable route is matched by its prefix alone.
    auto in_ours = [&](const OnLinkRoute6 &r, bool unicast) {
        return std::any_of(ours6.begin(), ours6.end(), [&](const HostRoute6 &h) {
            return h.unicast == unicast && h.route.destination == r.destination &&
                   (!unicast || h.route.ifindex == r.ifindex);
        });
    };
    for (int half = 0; half < kIpv6Halves; ++half) {
        OnLinkRoute6 block;
        block.destination = ipv6_unreachable_entry(half, kTunnelTable).destination;
        // Only halves this applier put in place are restored. With ipv6_blocks_ at 2, half 0 gives
        // 2 & 1 = 0 and is passed over, while half 1 gives 2 & 2 and is looked up in ours6.
        if ((ipv6_blocks_ & (1u << half)) == 0 || in_ours(block, false)) {
            continue;
        }
        foundation_log(LogLevel::kWarning, "pelkvpnd: IPv6 route %s was taken out: put back",
                       kIpv6HalfText[half]);
        // A route that exists already is the state wanted, so that answer is no error.
        if (const int err = add_ipv6_unreachable(nl_->sock, half, kTunnelTable);
            err != 0 && err != -NLE_EXIST) {
            foundation_log(LogLevel::kError, "pelkvpnd: IPv6 route %s: %s", kIpv6HalfText[half],
                           nl_error(err).c_str());
        }
    }
    // The links' own link-local and unique local prefixes stay reachable,
    // as they follow the links.
    const std::vector<OnLinkRoute6> wanted = lan_routes6_kept_outside(host6, ifindex_);
    // Becomes the new lan6_: routes held before and still wanted, then those found in place or
    // added below.
    std::vector<OnLinkRoute6> kept;
    for (const OnLinkRoute6 &r : lan6_) {
        if (std::find(wanted.begin(), wanted.end(), r) != wanted.end()) {
            kept.push_back(r);
        } else if (const int err = delete_on_link6(nl_->sock, r); !route_gone(err)) {
            // A route that cannot be deleted moves to left_over_, so applied() still counts it as
            // the tunnel's own and remove_left_over() can try it again.
            left_over_.routes6.push_back(r);
        }
    }
    for (const OnLinkRoute6 &r : wanted) {
        // A wanted route already in the table is taken into the list without another add. The
        // search in kept avoids a second entry for one carried over by the loop above.
        if (in_ours(r, true)) {
            if (std::find(kept.begin(), kept.end(), r) == kept.end()) {
                kept.push_back(r);
            }
            continue;
        }
        RoutesRecord pending;
        pending.routes6 = {r};
        // The record comes before the route: such a route is on a host link and would outlive the
        // tunnel's, so without a record it is not added at all.
        if (!record_outside(pending)) {
            continue;
        }
        if (const int err = add_on_link6(nl_->sock, r); err == 0 || err == -NLE_EXIST) {
            if (std::find(kept.begin(), kept.end(), r) == kept.end()) {
                kept.push_back(r);
            }
        } else {
            foundation_log(LogLevel::kError, "pelkvpnd: IPv6 route %s (link %d): %s",
                           prefix6_text(r).c_str(), r.ifindex, nl_error(err).c_str());
        }
    }
    lan6_ = std::move(kept);
}

// Also lists what is not in place for certain, such as unpinned_ and left_over_, so that one still
// found in the table is not taken for another program's. An entry here therefore does not prove
// that the route exists.
std::vector<AnyTableRoute> LinuxNetworkApplier::applied() const {
    std::vector<AnyTableRoute> out;
    for (const Ipv4Prefix &p : into_tunnel_) {
        out.push_back(table_entry({p, 0, ifindex_, kTunnelTable}));
    }
    for (const Ipv4Prefix &d : refused_) {
        out.push_back(table_entry({d, 0, kRefused, kTunnelTable}));
    }
    for (const std::vector<Route> *list : {&pinned_, &unpinned_, &lan_, &left_over_.routes}) {
        for (const Route &r : *list) {
            out.push_back(table_entry(r));
        }
    }
    for (int half = 0; half < kIpv6Halves; ++half) {
        // Both masks count: ipv6_blocks_ 1 with left_over_.ipv6_blocks 2 makes 3, and both halves
        // are listed.
        if (((ipv6_blocks_ | left_over_.ipv6_blocks) & (1u << half)) != 0) {
            out.push_back(ipv6_unreachable_entry(half, kTunnelTable));
        }
    }
    for (const std::vector<OnLinkRoute6> *list : {&lan6_, &left_over_.routes6}) {
        for (const OnLinkRoute6 &r : *list) {
            out.push_back(on_link6_entry(r));
        }
    }
    return out;
}

// Ownership is settled once, from applied(), before anything is removed. The result holds only
// routes that were read and are owned, which keep_tunnel_routes then compares against.
std::vector<AnyTableRoute> LinuxNetworkApplier::take_out_foreign(
    const std::optional<std::vector<AnyTableRoute>> (&routes)[kRuleFamilies]) {
    const std::vector<AnyTableRoute> ours = applied();
    const auto owned = [&](const AnyTableRoute &r) {
        return std::any_of(ours.begin(), ours.end(),
                           [&](const AnyTableRoute &o) { return same_table_route(o, r); });
    };
    std::vector<AnyTableRoute> in_place;
    for (const auto &read : routes) {
        // A family that could not be read is passed over: nothing of it is removed, and nothing of
        // it is reported as in place.
        if (!read) {
            continue;
        }
        for (const AnyTableRoute &r : *read) {
            if (r.table == kTunnelTable && owned(r)) {
                in_place.push_back(r);
            }
        }
        const SweptNumbers swept = take_out_foreign_routes(nl_->sock, *read, owned);
        for (const std::string &removed : swept.removed) {
            foundation_log(LogLevel::kWarning,
                           "pelkvpnd: %s was added to the tunnel's table by another program: "
                           "removed, the table is the tunnel's own",
                           removed.c_str());
        }
        for (const std::string &kept : swept.kept) {
            foundation_log(LogLevel::kError,
                           "pelkvpnd: %s was added to the tunnel's table by another program and "
                           "could not be removed",
                           kept.c_str());
        }
    }
    return in_place;
}

// Routes in unpinned_ are left out, since they wait for a path and their destinations are covered
// by refused_ meanwhile. One blocked half is enough to set ipv6_blocked.
TableView LinuxNetworkApplier::view() const {
    TableView v;
    v.tun_ifindex = ifindex_;
    v.ipv6_blocked = ipv6_blocks_ != 0;
    v.into_tunnel = into_tunnel_;
    v.refused = refused_;
    for (const std::vector<Route> *list : {&pinned_, &lan_}) {
        for (const Route &r : *list) {
            v.outside.push_back(r.destination);
        }
    }
    v.claims = claims_;
    v.outside6 = lan6_;
    return v;
}

void LinuxNetworkApplier::keep_rules(const std::vector<HostRule> &rules) {
    // The tunnel's rule is the first of its priority: a rule another
    // program puts there goes when it comes, so that the tunnel's, also
    // when put back (after the rules of its priority), stands first.
    unsigned in_place = 0;
    // This pass ends before any rule is added, as a rule put back stands behind those still at its
    // priority.
    for (const HostRule &r : rules) {
        if (r.priority != kTunnelRulePriority) {
            continue;
        }
        if (tunnel_rule(r)) {
            in_place |= r.family;
            continue;
        }
        // The rule is deleted by the message it was read with, so its selectors need not be
        // rebuilt here.
        if (const int err = remove_rule_as_dumped(nl_->sock, r.message); route_gone(err)) {
            foundation_log(LogLevel::kWarning,
                           "pelkvpnd: rule \"%s\" was added at the tunnel's priority by another "
                           "program: removed, the priority is the tunnel's own",
                           r.text.c_str());
        } else {
            foundation_log(LogLevel::kError,
                           "pelkvpnd: rule \"%s\" was added at the tunnel's priority by another "
                           "program and could not be removed: %s",
                           r.text.c_str(), nl_error(err).c_str());
        }
    }
    for (const unsigned family : {kRuleIpv4, kRuleIpv6}) {
        // With both families in rules_ and only the IPv4 rule found, just the IPv6 one is added. A
        // family whose bit is not in rules_ was never put in place and stays without a rule.
        if ((rules_ & family) == 0 || (in_place & family) != 0) {
            continue;
        }
        foundation_log(LogLevel::kWarning,
                       "pelkvpnd: rule (%s) to the tunnel's table was taken out: put back",
                       kRuleFamilyText[family == kRuleIpv4 ? 0 : 1]);
        if (const int err = add_tunnel_rule(nl_->sock, family); err != 0 && err != -NLE_EXIST) {
            foundation_log(LogLevel::kError, "pelkvpnd: rule to the tunnel's table: %s",
                           nl_error(err).c_str());
        }
    }
}

}  // namespace pelk::ios::ne
