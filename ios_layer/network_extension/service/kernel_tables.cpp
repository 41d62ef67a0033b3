/*
 * Reads the host's policy routing rules and table routes from the kernel over rtnetlink, and
 * deletes one by sending its own message back. Both readers send a dump request, and a shared
 * template hands each answer to a decoder and collects what decodes. A decoder first parses the
 * attributes against a policy table, and its later fixed-size reads rely on the lengths checked
 * there. Decoded values keep the raw message, which is what a removal needs. Addresses of both
 * families share one prefix form in network byte order, so one bitwise comparison serves both.
 * Apart from the two policy tables, each filled once, nothing changeable is kept between calls.
 */
#include "ios_layer/network_extension/service/kernel_tables.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/attr.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ios_layer/network_extension/service/nl_handles.h"

namespace pelk::ios::ne {

const char *const kRuleFamilyText[kRuleFamilies] = {"inet", "inet6"};

AnyPrefix ipv4_prefix(uint32_t address, int length) {
    AnyPrefix a;
    a.family = kRuleIpv4;
    const uint32_t be = htonl(address);
    std::memcpy(a.address.data(), &be, sizeof be);
    a.length = length;
    return a;
}

AnyPrefix ipv6_prefix(const std::array<uint8_t, 16> &address, int length) {
    AnyPrefix a;
    a.family = kRuleIpv6;
    a.address = address;
    a.length = length;
    return a;
}

namespace {

// True when a and b agree in their first bits bits.
bool same_leading_bits(const AnyPrefix &a, const AnyPrefix &b, int bits) {
    // Whole bytes are compared first, then the rest under a partial mask. For 20 bits, bytes 0 and
    // 1 use 0xff and byte 2 uses 0xf0, as bits runs 20, 12, 4, -4. With 0 bits the loop never runs
    // and the two agree. More than 128 bits would read past the 16 address bytes, so callers pass
    // checked lengths.
    for (int i = 0; bits > 0; ++i, bits -= 8) {
        const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
        if (((a.address[static_cast<size_t>(i)] ^ b.address[static_cast<size_t>(i)]) & mask) != 0) {
            return false;
        }
    }
    return true;
}

int family_bits(unsigned family) {
    return family == kRuleIpv6 ? 128 : 32;
}

}  // namespace

bool prefixes_overlap(const AnyPrefix &a, const AnyPrefix &b) {
    return a.family == b.family && same_leading_bits(a, b, std::min(a.length, b.length));
}

bool prefix_inside(const AnyPrefix &inner, const AnyPrefix &outer) {
    return inner.family == outer.family && inner.length >= outer.length &&
           same_leading_bits(inner, outer, outer.length);
}

std::string any_prefix_text(const AnyPrefix &p) {
    // Sized for the longest IPv6 text, which leaves room for any IPv4 one.
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(p.family == kRuleIpv6 ? AF_INET6 : AF_INET, p.address.data(), text, sizeof text);
    return std::string(text) + "/" + std::to_string(p.length);
}

namespace {

// What the kernel reports for a rule without suppress_prefixlength.
constexpr uint32_t kNoSuppress = 0xffffffffu;

const nla_policy *rule_policy() {
    static nla_policy policy[FRA_MAX + 1] = {};
    // The initializer of a function-local static runs once, even with several threads calling, so
    // the table is complete before anyone gets the pointer.
    static const bool filled = [] {
        for (const int u32 : {FRA_PRIORITY, FRA_TABLE, FRA_GOTO, FRA_FWMARK, FRA_FWMASK,
                              FRA_SUPPRESS_PREFIXLEN, FRA_SUPPRESS_IFGROUP}) {
            // The type makes parsing fail on an attribute shorter than four bytes, which is what
            // lets the decoder call nla_get_u32 without a check of its own.
            policy[u32].type = NLA_U32;
        }
        for (const int name : {FRA_IIFNAME, FRA_OIFNAME}) {
            // libnl refuses a string attribute that does not end in a zero byte, so the names can
            // later be read as C strings.
            policy[name].type = NLA_STRING;
            policy[name].maxlen = IFNAMSIZ;
        }
        policy[FRA_IP_PROTO].type = NLA_U8;
        policy[FRA_L3MDEV].type = NLA_U8;
        // These minimum lengths cover the fixed-size memcpy calls that read the ranges. FRA_SRC
        // and FRA_DST have no entry because their size depends on the family; rule_address checks
        // it.
        policy[FRA_UID_RANGE].minlen = sizeof(fib_rule_uid_range);
        policy[FRA_SPORT_RANGE].minlen = sizeof(fib_rule_port_range);
        policy[FRA_DPORT_RANGE].minlen = sizeof(fib_rule_port_range);
        return true;
    }();
    (void)filled;
    return policy;
}

std::string table_name(uint32_t table) {
    switch (table) {
        case RT_TABLE_MAIN:
            return "main";
        case RT_TABLE_DEFAULT:
            return "default";
        case RT_TABLE_LOCAL:
            return "local";
        default:
            return std::to_string(table);
    }
}

// The address of attribute a of family as a prefix of length; nullopt when
// its size is not the family's.
std::optional<AnyPrefix> rule_address(const nlattr *a, unsigned family, int length) {
    const int size = family == kRuleIpv6 ? 16 : 4;
    // The length comes from the message header, apart from the address bytes, so it is checked
    // too: an IPv4 length of 33 is refused, which keeps later comparisons within the family's
    // bits.
    if (nla_len(a) != size || length > family_bits(family)) {
        return std::nullopt;
    }
    AnyPrefix p;
    p.family = family;
    std::memcpy(p.address.data(), nla_data(a), static_cast<size_t>(size));
    p.length = length;
    return p;
}

std::vector<uint8_t> message_bytes(const nlmsghdr *h) {
    // Copies nlmsg_len bytes, header included; send_as skips the header again when the message
    // goes back.
    const auto *bytes = reinterpret_cast<const uint8_t *>(h);
    return std::vector<uint8_t>(bytes, bytes + h->nlmsg_len);
}

std::string range_text(const nlattr *a) {
    fib_rule_port_range r{};
    std::memcpy(&r, nla_data(a), sizeof r);
    // A single port is written once: 80 to 80 gives "80", while 1000 to 2000 gives "1000-2000".
    return r.start == r.end ? std::to_string(r.start)
                            : std::to_string(r.start) + "-" + std::to_string(r.end);
}

}  // namespace

// Builds the fields used for decisions and the one-line text side by side. A message of another
// type or family, or one with a malformed attribute or address, gives nullopt, and the dump then
// leaves it out of the list.
std::optional<HostRule> decode_host_rule(const nlmsghdr *message) {
    auto *h = const_cast<nlmsghdr *>(message);
    if (h->nlmsg_type != RTM_NEWRULE || !nlmsg_valid_hdr(h, sizeof(fib_rule_hdr))) {
        return std::nullopt;
    }
    nlattr *tb[FRA_MAX + 1] = {};
    if (nlmsg_parse(h, sizeof(fib_rule_hdr), tb, FRA_MAX, const_cast<nla_policy *>(rule_policy())) <
        0) {
        return std::nullopt;
    }
    fib_rule_hdr frh{};
    std::memcpy(&frh, nlmsg_data(h), sizeof frh);
    HostRule r;
    if (frh.family == AF_INET) {
        r.family = kRuleIpv4;
    } else if (frh.family == AF_INET6) {
        r.family = kRuleIpv6;
    } else {
        return std::nullopt;
    }
    r.destination.family = r.family;
    r.action = frh.action;
    r.inverted = (frh.flags & FIB_RULE_INVERT) != 0;
    // The kernel leaves the attribute out for priority 0, so a missing one means 0.
    r.priority = tb[FRA_PRIORITY] != nullptr ? nla_get_u32(tb[FRA_PRIORITY]) : 0;
    // The header's table field has only 8 bits, so a table number above 255 is found only in the
    // attribute, which therefore goes first.
    r.table = tb[FRA_TABLE] != nullptr ? nla_get_u32(tb[FRA_TABLE]) : frh.table;
    r.goto_priority = tb[FRA_GOTO] != nullptr ? nla_get_u32(tb[FRA_GOTO]) : 0;
    if (tb[FRA_SUPPRESS_PREFIXLEN] != nullptr) {
        const uint32_t s = nla_get_u32(tb[FRA_SUPPRESS_PREFIXLEN]);
        // taken_by skips routes whose prefix length is at most this value: -1 skips none, while 0
        // skips just the default routes. Values above 128 are no prefix length and count as unset.
        r.suppress_prefixlength = s == kNoSuppress || s > 128 ? -1 : static_cast<int>(s);
    }
    // HostTells remembers what it has told under this text, so changing the wording or dropping a
    // selector changes which rules count as the same there.
    std::string text = std::to_string(r.priority) + ": " + (r.inverted ? "not " : "") + "from ";
    if (tb[FRA_SRC] != nullptr) {
        const std::optional<AnyPrefix> src = rule_address(tb[FRA_SRC], r.family, frh.src_len);
        if (!src) {
            return std::nullopt;
        }
        text += any_prefix_text(*src);
    } else {
        text += "all";
    }
    if (tb[FRA_DST] != nullptr) {
        const std::optional<AnyPrefix> dst = rule_address(tb[FRA_DST], r.family, frh.dst_len);
        if (!dst) {
            return std::nullopt;
        }
        // Without FRA_DST the destination keeps only its family, the same form taken_by builds for
        // a rule that may take any destination.
        r.destination = *dst;
        text += " to " + any_prefix_text(*dst);
    }
    if (frh.tos != 0) {
        text += " tos " + std::to_string(frh.tos);
    }
    if (tb[FRA_FWMARK] != nullptr || tb[FRA_FWMASK] != nullptr) {
        // The longest text takes 29 characters and the ending zero, so 32 bytes hold it. A mark
        // without a mask is shown with the full mask.
        char mark[32];
        std::snprintf(mark, sizeof mark, " fwmark 0x%x/0x%x",
                      tb[FRA_FWMARK] != nullptr ? nla_get_u32(tb[FRA_FWMARK]) : 0u,
                      tb[FRA_FWMASK] != nullptr ? nla_get_u32(tb[FRA_FWMASK]) : 0xffffffffu);
        text += mark;
    }
    if (tb[FRA_IIFNAME] != nullptr) {
        text += std::string(" iif ") + nla_get_string(tb[FRA_IIFNAME]);
    }
    if (tb[FRA_OIFNAME] != nullptr) {
        text += std::string(" oif ") + nla_get_string(tb[FRA_OIFNAME]);
    }
    if (tb[FRA_UID_RANGE] != nullptr) {
        fib_rule_uid_range u{};
        std::memcpy(&u, nla_data(tb[FRA_UID_RANGE]), sizeof u);
        // The kernel reports the whole range for a rule that names none.
        if (u.start != 0 || u.end != 0xffffffffu) {
            text += " uidrange " + std::to_string(u.start) + "-" + std::to_string(u.end);
        }
    }
    if (tb[FRA_IP_PROTO] != nullptr) {
        text += " ipproto " + std::to_string(nla_get_u8(tb[FRA_IP_PROTO]));
    }
    if (tb[FRA_SPORT_RANGE] != nullptr) {
        text += " sport " + range_text(tb[FRA_SPORT_RANGE]);
    }
    if (tb[FRA_DPORT_RANGE] != nullptr) {
        text += " dport " + range_text(tb[FRA_DPORT_RANGE]);
    }
    if (tb[FRA_L3MDEV] != nullptr && nla_get_u8(tb[FRA_L3MDEV]) != 0) {
        text += " l3mdev";
    }
    switch (r.action) {
        case FR_ACT_TO_TBL:
            text += " lookup " + table_name(r.table);
            break;
        case FR_ACT_GOTO:
            text += " goto " + std::to_string(r.goto_priority);
            break;
        case FR_ACT_NOP:
            text += " nop";
            break;
        case FR_ACT_BLACKHOLE:
            text += " blackhole";
            break;
        case FR_ACT_UNREACHABLE:
            text += " unreachable";
            break;
        case FR_ACT_PROHIBIT:
            text += " prohibit";
            break;
        default:
            // An action this code has no word for is still shown, by number, so the rule stays in
            // the list.
            text += " action " + std::to_string(r.action);
            break;
    }
    if (r.suppress_prefixlength >= 0) {
        text += " suppress_prefixlength " + std::to_string(r.suppress_prefixlength);
    }
    r.text = std::move(text);
    // Kept whole so that remove_rule_as_dumped can name exactly this rule to the kernel, including
    // attributes not decoded above.
    r.message = message_bytes(h);
    return r;
}

namespace {

using NlCb = std::unique_ptr<nl_cb, NlFree<nl_cb, nl_cb_put>>;

// Sends the dump request of type with header request and hands each
// message to decode, whose results land in *out; 0 or a libnl error.
template <typename T, typename Request>
int dump(nl_sock *sock, int type, const Request &request,
         std::optional<T> (*decode)(const nlmsghdr *), std::vector<T> *out) {
    // libnl's callback carries one untyped pointer; this struct passes the decoder and the output
    // list through it.
    struct Take {
        std::optional<T> (*decode)(const nlmsghdr *);
        std::vector<T> *out;
        static int take(nl_msg *msg, void *arg) {
            const auto *self = static_cast<const Take *>(arg);
            // A message that does not decode is skipped and NL_OK goes on to the next, so one odd
            // entry does not end the dump.
            if (std::optional<T> t = self->decode(nlmsg_hdr(msg))) {
                self->out->push_back(std::move(*t));
            }
            return NL_OK;
        }
    };
    Take take{decode, out};
    // The socket's own callbacks stay as they are; the dump gets a copy
    // (nl_socket_get_cb takes a reference of its own).
    const NlCb own(nl_socket_get_cb(sock));
    NlCb cb(own ? nl_cb_clone(own.get()) : nullptr);
    int err =
        cb ? nl_send_simple(sock, type, NLM_F_DUMP, const_cast<Request *>(&request), sizeof request)
           : -NLE_NOMEM;
    if (err >= 0) {
        // The callback points at take on this stack frame, which is sound because nl_recvmsgs
        // returns only when it is done calling it.
        nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, &Take::take, &take);
        err = nl_recvmsgs(sock, cb.get());
    }
    // libnl's calls may return positive counts on success; callers are promised 0.
    return err < 0 ? err : 0;
}

// Sends message (as dumped) again as a request of type and waits for the
// kernel's answer.
int send_as(nl_sock *sock, const std::vector<uint8_t> &message, int type) {
    if (sock == nullptr) {
        return -NLE_BAD_SOCK;
    }
    // The subtraction below is unsigned and would wrap to a huge length for a message shorter than
    // its header. An empty message ends here too.
    if (message.size() < NLMSG_HDRLEN) {
        return -NLE_INVAL;
    }
    // Only the payload is reused. The dumped header carries the old type, flags and sequence
    // number, so a fresh one is made: of a 60-byte message, the 44 bytes after the 16-byte header
    // are appended.
    nl_msg *msg = nlmsg_alloc_simple(type, 0);
    if (msg == nullptr) {
        return -NLE_NOMEM;
    }
    if (nlmsg_append(msg, const_cast<uint8_t *>(message.data()) + NLMSG_HDRLEN,
                     message.size() - NLMSG_HDRLEN, NLMSG_ALIGNTO) < 0) {
        // Freed by hand on this path only, since nl_send_sync takes the message over once it is
        // called.
        nlmsg_free(msg);
        return -NLE_NOMEM;
    }
    // Sent, acknowledged and freed.
    return nl_send_sync(sock, msg);
}

}  // namespace

std::optional<std::vector<HostRule>> read_host_rules(nl_sock *sock, std::string *why) {
    if (sock == nullptr) {
        *why = "no rtnetlink socket";
        return std::nullopt;
    }
    fib_rule_hdr request{};
    // AF_UNSPEC asks for the rules of all families in one dump; the decoder keeps IPv4 and IPv6.
    request.family = AF_UNSPEC;
    std::vector<HostRule> rules;
    if (const int err = dump(sock, RTM_GETRULE, request, decode_host_rule, &rules); err < 0) {
        *why = std::string("the host's rules could not be read: ") + nl_geterror(err);
        // Rules collected before the error are dropped, so a caller never takes a partial list for
        // the whole.
        return std::nullopt;
    }
    return rules;
}

namespace {

const nla_policy *route_policy() {
    static nla_policy policy[RTA_MAX + 1] = {};
    static const bool filled = [] {
        for (const int u32 : {RTA_TABLE, RTA_PRIORITY, RTA_OIF}) {
            policy[u32].type = NLA_U32;
        }
        // Guarantees room for one next hop header; first_next_hop checks the rest. RTA_DST and
        // RTA_GATEWAY are left to route_address, as their size depends on the family.
        policy[RTA_MULTIPATH].minlen = sizeof(rtnexthop);
        return true;
    }();
    (void)filled;
    return policy;
}

// The address of attribute a (RTA_DST, RTA_GATEWAY) of family, with
// length; nullopt when its size is not the family's.
std::optional<AnyPrefix> route_address(const nlattr *a, unsigned family, int length) {
    const int size = family == kRuleIpv6 ? 16 : 4;
    // Only the byte count is checked here. The caller answers for length: decode_table_route
    // bounds the destination's, and gateways are given the family's full width.
    if (nla_len(a) != size) {
        return std::nullopt;
    }
    AnyPrefix p;
    p.family = family;
    std::memcpy(p.address.data(), nla_data(a), static_cast<size_t>(size));
    p.length = length;
    return p;
}

// The first next hop of a multipath attribute into r, and the count of
// its hops; false when it does not hold together.
bool first_next_hop(const nlattr *multipath, AnyTableRoute &r) {
    const int room = nla_len(multipath);
    rtnexthop hop{};
    if (room < static_cast<int>(sizeof hop)) {
        return false;
    }
    std::memcpy(&hop, nla_data(multipath), sizeof hop);
    // rtnh_len covers the hop's header and its attributes, so it can be neither shorter than the
    // header nor longer than what is left.
    if (hop.rtnh_len < sizeof hop || hop.rtnh_len > room) {
        return false;
    }
    r.ifindex = hop.rtnh_ifindex;
    r.next_hops = 1;
    // Later hops are checked and counted, but their links and gateways are not kept. With two
    // 16-byte hops room is 32: at 16 the second is read and counted, at 32 no header fits and
    // next_hops ends at 2. The length check inside also ensures that at moves forward each round.
    for (int at = RTNH_ALIGN(hop.rtnh_len); at + static_cast<int>(sizeof hop) <= room;
         ++r.next_hops) {
        rtnexthop next{};
        std::memcpy(&next, static_cast<const char *>(nla_data(multipath)) + at, sizeof next);
        if (next.rtnh_len < sizeof next || next.rtnh_len > room - at) {
            return false;
        }
        at += RTNH_ALIGN(next.rtnh_len);
    }
    // A 16-byte hop has 8 bytes of attributes after its 8-byte header, enough for an IPv4 gateway.
    // With none left the hop has no gateway, which is valid for a route on the link.
    const int inner = hop.rtnh_len - static_cast<int>(RTNH_LENGTH(0));
    if (inner <= 0) {
        return true;
    }
    nlattr *tb[RTA_MAX + 1] = {};
    auto *attrs =
        reinterpret_cast<nlattr *>(static_cast<char *>(nla_data(multipath)) + RTNH_LENGTH(0));
    if (nla_parse(tb, RTA_MAX, attrs, inner, nullptr) < 0) {
        return false;
    }
    if (tb[RTA_GATEWAY] != nullptr) {
        // Relies on the caller having set the destination's family before this call, as
        // decode_table_route does.
        const unsigned bits = r.destination.family == kRuleIpv6 ? 128 : 32;
        const std::optional<AnyPrefix> gw =
            route_address(tb[RTA_GATEWAY], r.destination.family, static_cast<int>(bits));
        if (!gw) {
            return false;
        }
        r.gateway = *gw;
    }
    return true;
}

}  // namespace

std::optional<AnyTableRoute> decode_table_route(const nlmsghdr *message) {
    auto *h = const_cast<nlmsghdr *>(message);
    if (h->nlmsg_type != RTM_NEWROUTE || !nlmsg_valid_hdr(h, sizeof(rtmsg))) {
        return std::nullopt;
    }
    nlattr *tb[RTA_MAX + 1] = {};
    if (nlmsg_parse(h, sizeof(rtmsg), tb, RTA_MAX, const_cast<nla_policy *>(route_policy())) < 0) {
        return std::nullopt;
    }
    rtmsg rtm{};
    std::memcpy(&rtm, nlmsg_data(h), sizeof rtm);
    AnyTableRoute r;
    if (rtm.rtm_family == AF_INET) {
        r.destination.family = kRuleIpv4;
    } else if (rtm.rtm_family == AF_INET6) {
        r.destination.family = kRuleIpv6;
    } else {
        return std::nullopt;
    }
    const unsigned family = r.destination.family;
    const int bits = family == kRuleIpv6 ? 128 : 32;
    // Checked before the length is stored, because prefix comparisons later index address bytes by
    // it.
    if (rtm.rtm_dst_len > bits) {
        return std::nullopt;
    }
    r.gateway.family = family;
    r.table = tb[RTA_TABLE] != nullptr ? nla_get_u32(tb[RTA_TABLE]) : rtm.rtm_table;
    r.type = rtm.rtm_type;
    r.tos = rtm.rtm_tos;
    r.metric = tb[RTA_PRIORITY] != nullptr ? nla_get_u32(tb[RTA_PRIORITY]) : 0;
    if (tb[RTA_DST] != nullptr) {
        const std::optional<AnyPrefix> dst = route_address(tb[RTA_DST], family, rtm.rtm_dst_len);
        if (!dst) {
            return std::nullopt;
        }
        // A default route comes without RTA_DST and with length 0. A nonzero length without an
        // address is contradictory and refused.
        r.destination = *dst;
    } else if (rtm.rtm_dst_len != 0) {
        return std::nullopt;
    }
    if (tb[RTA_OIF] != nullptr) {
        r.ifindex = static_cast<int>(nla_get_u32(tb[RTA_OIF]));
    }
    if (tb[RTA_GATEWAY] != nullptr) {
        // The gateway gets the full length, 32 or 128, and table_route_text takes a nonzero length
        // as the sign that there is one.
        const std::optional<AnyPrefix> gw = route_address(tb[RTA_GATEWAY], family, bits);
        if (!gw) {
            return std::nullopt;
        }
        r.gateway = *gw;
    } else if (tb[RTA_MULTIPATH] != nullptr && !first_next_hop(tb[RTA_MULTIPATH], r)) {
        return std::nullopt;
    }
    r.message = message_bytes(h);
    return r;
}

std::optional<std::vector<AnyTableRoute>> read_all_routes(nl_sock *sock, unsigned family,
                                                          std::string *why) {
    if (sock == nullptr) {
        *why = "no rtnetlink socket";
        return std::nullopt;
    }
    rtmsg request{};
    request.rtm_family = family == kRuleIpv6 ? AF_INET6 : AF_INET;
    std::vector<AnyTableRoute> routes;
    const int err = dump(sock, RTM_GETROUTE, request, decode_table_route, &routes);
    // The empty list differs from nullopt on purpose: to HostTells nullopt means the routes were
    // not read, and it then passes over rules that look up a table.
    if (err == -NLE_AF_NOSUPPORT) {
        // A host without IPv6 has no route of it.
        return routes;
    }
    if (err < 0) {
        *why = std::string("the host's routes could not be read: ") + nl_geterror(err);
        return std::nullopt;
    }
    return routes;
}

// Compares the decoded fields, not the raw messages. The link and next hops matter only for
// unicast routes; for other types the table, destination, type, tos and metric decide. Of several
// next hops, the first and the count are compared.
bool same_table_route(const AnyTableRoute &a, const AnyTableRoute &b) {
    if (a.table != b.table || a.destination != b.destination || a.type != b.type ||
        a.tos != b.tos || a.metric != b.metric) {
        return false;
    }
    return a.type != RTN_UNICAST ||
           (a.ifindex == b.ifindex && a.gateway == b.gateway && a.next_hops == b.next_hops);
}

// Takes the message stored by decode_table_route, so the kernel gets every attribute it reported,
// not just the prefix, and can tell the route from others to the same destination. Returns a
// negative libnl error on failure.
int remove_route_as_dumped(nl_sock *sock, const std::vector<uint8_t> &message) {
    return send_as(sock, message, RTM_DELROUTE);
}

int remove_rule_as_dumped(nl_sock *sock, const std::vector<uint8_t> &message) {
    return send_as(sock, message, RTM_DELRULE);
}

std::string table_route_text(const AnyTableRoute &r) {
    const char *type = r.type == RTN_UNICAST       ? ""
                       : r.type == RTN_UNREACHABLE ? "unreachable "
                       : r.type == RTN_BLACKHOLE   ? "blackhole "
                       : r.type == RTN_PROHIBIT    ? "prohibit "
                       : r.type == RTN_THROW       ? "throw "
                                                   : "other ";
    // What tells it from a twin of its prefix, in brackets after it.
    std::vector<std::string> parts;
    if (r.ifindex > 0) {
        parts.push_back("link " + std::to_string(r.ifindex));
    }
    if (r.gateway.length != 0) {
        const std::string gateway = any_prefix_text(r.gateway);
        parts.push_back("via " + gateway.substr(0, gateway.find('/')));
    }
    if (r.next_hops > 1) {
        parts.push_back(std::to_string(r.next_hops - 1) + " more next hops");
    }
    if (r.tos != 0) {
        parts.push_back("tos " + std::to_string(r.tos));
    }
    if (r.metric != 0) {
        parts.push_back("metric " + std::to_string(r.metric));
    }
    std::string text = std::string("route ") + type + any_prefix_text(r.destination);
    for (size_t i = 0; i < parts.size(); ++i) {
        text += (i == 0 ? " (" : ", ") + parts[i];
    }
    return text + (parts.empty() ? "" : ")") + " table " + std::to_string(r.table);
}

}  // namespace pelk::ios::ne
