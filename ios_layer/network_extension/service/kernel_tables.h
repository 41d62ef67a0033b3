// The host's policy rules and the routes of every table, as the kernel
// reports them in its dumps (rtnetlink), read whole: each message is
// decoded once, every route of a dump kept on its own (two routes of one
// prefix in one table, twins of another TOS or metric, stay two), and each
// keeps the message it came in, so that exactly that rule or route can be
// removed again and never a twin the kernel would take for it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct nl_sock;
struct nlmsghdr;

namespace pelk::ios::ne {

// The families of rules and routes, as bits.
inline constexpr unsigned kRuleIpv4 = 1u << 0;
inline constexpr unsigned kRuleIpv6 = 1u << 1;
inline constexpr int kRuleFamilies = 2;
extern const char *const kRuleFamilyText[kRuleFamilies];  // "inet", "inet6"

// The metric the kernel gives an IPv6 route added without one
// (IP6_RT_PRIO_USER).
inline constexpr uint32_t kIpv6DefaultMetric = 1024;

// A prefix of either family: address bytes (4 used for IPv4) and length.
struct AnyPrefix {
    unsigned family = kRuleIpv4;  // kRuleIpv4 or kRuleIpv6
    std::array<uint8_t, 16> address{};
    int length = 0;

    friend bool operator==(const AnyPrefix &, const AnyPrefix &) = default;
};
// An IPv4 address (host order) with its prefix length.
AnyPrefix ipv4_prefix(uint32_t address, int length);
// An IPv6 address (network order) with its prefix length.
AnyPrefix ipv6_prefix(const std::array<uint8_t, 16> &address, int length);
// True when the two prefixes (of one family) share an address.
bool prefixes_overlap(const AnyPrefix &a, const AnyPrefix &b);
// True when inner lies wholly inside outer (of one family).
bool prefix_inside(const AnyPrefix &inner, const AnyPrefix &outer);
std::string any_prefix_text(const AnyPrefix &prefix);

// A policy rule of the host, as far as the tunnel looks at it.
struct HostRule {
    unsigned family = kRuleIpv4;
    uint32_t priority = 0;
    uint8_t action = 0;  // FR_ACT_*
    uint32_t table = 0;
    uint32_t goto_priority = 0;
    // The destinations it names; length 0: every one.
    AnyPrefix destination;
    // Routes of its table this long or shorter are passed over; -1: none.
    int suppress_prefixlength = -1;
    // It takes the packets its selectors do not match ("not").
    bool inverted = false;
    // As "ip rule" shows it.
    std::string text;
    // The message it came in.
    std::vector<uint8_t> message;
};

// The host's rules of both families, in the kernel's order (which decides
// among rules of one priority); nullopt (the reason in *why) when they
// cannot be read.
std::optional<std::vector<HostRule>> read_host_rules(nl_sock *sock, std::string *why);
// One rule of a dump (RTM_NEWRULE); nullopt for a message that is not one
// or does not hold together.
std::optional<HostRule> decode_host_rule(const nlmsghdr *message);

// One route of any table, whole: what decides which packets it takes
// (prefix, TOS, metric, type) and where it sends them (its first next
// hop).
struct AnyTableRoute {
    uint32_t table = 0;
    AnyPrefix destination;
    uint8_t type = 0;  // RTN_*
    uint8_t tos = 0;
    uint32_t metric = 0;
    int ifindex = 0;  // of its first next hop; 0: none
    // The first next hop's gateway; length 0: none.
    AnyPrefix gateway;
    // How many next hops it spreads its traffic over.
    int next_hops = 1;
    // The message it came in.
    std::vector<uint8_t> message;
};
// True when a and b are the same route of a table: table, prefix, type,
// TOS and metric, and for a route that carries traffic its next hops (a
// refusing route has none to compare).
bool same_table_route(const AnyTableRoute &a, const AnyTableRoute &b);
// One route of a dump (RTM_NEWROUTE, IPv4 or IPv6); nullopt for a message
// that is not one or does not hold together.
std::optional<AnyTableRoute> decode_table_route(const nlmsghdr *message);
// The routes of every table of family (kRuleIpv4, kRuleIpv6), each on its
// own; nullopt (the reason in *why) when they cannot be read.
std::optional<std::vector<AnyTableRoute>> read_all_routes(nl_sock *sock, unsigned family,
                                                          std::string *why);

// Removes the route or rule that message (as dumped) names, and no other:
// every selector and next hop it names must match. 0 or a libnl error.
int remove_route_as_dumped(nl_sock *sock, const std::vector<uint8_t> &message);
int remove_rule_as_dumped(nl_sock *sock, const std::vector<uint8_t> &message);

// As "ip route" names a route: its type unless unicast, prefix, TOS,
// gateway, link, metric and table.
std::string table_route_text(const AnyTableRoute &route);

}  // namespace pelk::ios::ne
