#include "ios_layer/network_extension/service/host_tells.h"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>

#include <algorithm>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/network_extension/ipv4_text.h"
#include "ios_layer/network_extension/service/tunnel_table.h"

namespace pelk::ios::ne {
namespace {

// How many of what a rule takes are named in its line.
constexpr size_t kNamed = 8;

std::string host_route_text(const HostRoute &h) {
    return prefix_text(h.destination) +
           (h.gateway != 0 ? " via " + format_ipv4(h.gateway) : std::string()) + " (link " +
           std::to_string(h.ifindex) + ")";
}

}  // namespace

bool rule_ahead(const HostRule &r) {
    // The local table holds the host's own addresses; a jump that lands
    // ahead of the tunnel's rule leads to a rule judged on its own.
    return r.priority < kTunnelRulePriority && r.action != FR_ACT_NOP &&
           !(r.action == FR_ACT_TO_TBL && (r.table == RT_TABLE_LOCAL || r.table == kTunnelTable)) &&
           !(r.action == FR_ACT_GOTO && r.goto_priority <= kTunnelRulePriority);
}

std::vector<std::string> taken_by(const HostRule &rule, const std::vector<AnyTableRoute> &routes,
                                  const TableView &view) {
    // What the tunnel's table decides, and what it leaves outside itself.
    std::vector<AnyPrefix> decided;
    std::vector<AnyPrefix> outside;
    if (rule.family == kRuleIpv4) {
        for (const std::vector<Ipv4Prefix> *list : {&view.into_tunnel, &view.refused}) {
            for (const Ipv4Prefix &p : *list) {
                decided.push_back(any_prefix(p));
            }
        }
        for (const Ipv4Prefix &p : view.outside) {
            outside.push_back(any_prefix(p));
        }
    } else {
        AnyPrefix everything;
        everything.family = kRuleIpv6;
        decided.push_back(everything);
        for (const OnLinkRoute6 &r : view.outside6) {
            outside.push_back(r.destination);
        }
    }
    auto claimed = [&](const AnyPrefix &p) {
        return std::any_of(decided.begin(), decided.end(),
                           [&](const AnyPrefix &d) { return prefixes_overlap(p, d); }) &&
               std::none_of(outside.begin(), outside.end(),
                            [&](const AnyPrefix &o) { return prefix_inside(p, o); });
    };
    // A rule that takes what its selectors do not match may take any
    // destination.
    AnyPrefix selected = rule.destination;
    if (rule.inverted) {
        selected = AnyPrefix{};
        selected.family = rule.family;
    }
    std::vector<std::string> taken;
    if (rule.action != FR_ACT_TO_TBL) {
        // It refuses what it selects, or jumps past the tunnel's rule.
        if (claimed(selected)) {
            taken.push_back(any_prefix_text(selected));
        }
        return taken;
    }
    for (const AnyTableRoute &t : routes) {
        const bool decides = t.type == RTN_UNICAST || t.type == RTN_UNREACHABLE ||
                             t.type == RTN_BLACKHOLE || t.type == RTN_PROHIBIT;
        if (t.table != rule.table || !decides ||
            t.destination.length <= rule.suppress_prefixlength ||
            (t.type == RTN_UNICAST && t.ifindex == view.tun_ifindex) ||
            !prefixes_overlap(t.destination, selected) || !claimed(t.destination)) {
            continue;
        }
        taken.push_back(any_prefix_text(t.destination) +
                        (t.type == RTN_UNICAST ? std::string() : " (refused)"));
    }
    return taken;
}

void HostTells::tell_rules_ahead(
    const std::vector<HostRule> &rules,
    const std::optional<std::vector<AnyTableRoute>> (&routes)[kRuleFamilies],
    const TableView &view) {
    std::map<std::string, std::set<std::string>> standing;
    for (const HostRule &r : rules) {
        // Without the block the tunnel decides no IPv6 destination.
        if (!rule_ahead(r) || (r.family == kRuleIpv6 && !view.ipv6_blocked)) {
            continue;
        }
        const std::optional<std::vector<AnyTableRoute>> &read =
            routes[r.family == kRuleIpv6 ? 1 : 0];
        if (r.action == FR_ACT_TO_TBL && !read) {
            continue;
        }
        const std::vector<std::string> taken =
            taken_by(r, read ? *read : std::vector<AnyTableRoute>(), view);
        if (taken.empty()) {
            continue;
        }
        std::set<std::string> &told = standing[r.text];
        told.insert(taken.begin(), taken.end());
        const auto before = rules_told_.find(r.text);
        if (before != rules_told_.end() &&
            std::includes(before->second.begin(), before->second.end(), told.begin(), told.end())) {
            told = before->second;
            continue;
        }
        std::string list;
        for (size_t i = 0; i < taken.size() && i < kNamed; ++i) {
            list += (i == 0 ? "" : ", ") + taken[i];
        }
        if (taken.size() > kNamed) {
            list += " and " + std::to_string(taken.size() - kNamed) + " more";
        }
        foundation_log(LogLevel::kWarning,
                       "pelkvpnd: rule ahead of the tunnel's decides what the tunnel claims: "
                       "\"%s\" takes %s",
                       r.text.c_str(), list.c_str());
    }
    rules_told_ = std::move(standing);
}

void HostTells::tell_overridden(const std::vector<HostRoute> &host,
                                const std::vector<HostRoute6> &host6, const TableView &view) {
    auto tell = [&](const std::string &route, const char *how) {
        // Once a session for each way it is decided (a rule ahead that comes
        // to take it tells it again, as that rule's): a route that comes and
        // goes, as a flapping link's does, costs one line.
        const std::string line = route + " " + how;
        if (told_.count(line) != 0 || bounded_) {
            return;
        }
        if (told_.size() == kToldRoutesBound) {
            bounded_ = true;
            foundation_log(LogLevel::kWarning,
                           "pelkvpnd: %zu host routes told this session: further ones are not",
                           kToldRoutesBound);
            return;
        }
        told_.insert(line);
        foundation_log(LogLevel::kWarning, "pelkvpnd: host route %s", line.c_str());
    };
    // What the rules ahead of the tunnel's take is theirs to decide.
    auto taken_ahead = [&](const Ipv4Prefix &destination) {
        const std::string text = prefix_text(destination);
        return std::any_of(rules_told_.begin(), rules_told_.end(),
                           [&](const auto &rule) { return rule.second.count(text) != 0; });
    };
    // What the tunnel's table keeps outside: a host route there (the
    // host's own to the gateway, a bridge's network) goes where it went.
    for (const HostRoute &h : host) {
        if (!h.unicast || h.destination.prefix_length == 0 ||
            table_decides(h.destination, view.into_tunnel, view.outside, view.refused) !=
                TableDecides::kTunnel) {
            continue;
        }
        if (taken_ahead(h.destination)) {
            tell(host_route_text(h),
                 "lies in what the tunnel claims, but a rule ahead of the tunnel's takes it "
                 "first");
        } else if (inside_a_claim(h.destination, view.claims)) {
            tell(host_route_text(h),
                 "lies in what the tunnel claims: its traffic goes through "
                 "the tunnel");
        } else {
            tell(host_route_text(h),
                 "is not kept outside the tunnel, which takes the default route: its traffic "
                 "goes through the tunnel");
        }
    }
    for (const HostRoute6 &h : host6) {
        if (h.unicast && h.route.destination.length > 0 &&
            std::find(view.outside6.begin(), view.outside6.end(), h.route) == view.outside6.end()) {
            tell(prefix6_text(h.route) + " (link " + std::to_string(h.route.ifindex) + ")",
                 "is refused while the tunnel takes the default route");
        }
    }
}

void HostTells::reset() {
    rules_told_.clear();
    told_.clear();
    bounded_ = false;
}

}  // namespace pelk::ios::ne
