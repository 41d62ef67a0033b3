// Whether the host has a default route, IPv4 and IPv6: what tells a device
// with no network at all (before a Wi-Fi has joined, in airplane mode) or
// with an IPv6-only network from a gateway that is down or misnamed.
//
// Linux lists the main routing table in /proc/net/route (IPv4) and
// /proc/net/ipv6_route, both as seen from the calling process's network
// namespace. Every field is hexadecimal text:
//   route:       Iface Destination Gateway Flags RefCnt Use Metric Mask MTU
//                Window IRTT, after one header line; Destination and Mask
//                are 8 digits of the address in network byte order.
//   ipv6_route:  destination (32 digits) and its prefix length (2), source
//                and its prefix length, next hop, metric, reference count,
//                use, flags, then the device; no header.
// A default route is destination 0 with a zero mask (prefix length 0),
// flagged up (RTF_UP 0x0001) and not a reject route (RTF_REJECT 0x0200:
// "unreachable", "prohibit", "blackhole", which the kernel lists on "lo"
// or "*").
//
// A default route says little about one destination: policy rules, other
// tables and reject routes decide where a packet to the gateway goes. So
// the route to the gateway itself is the kernel's own look-up, made by
// connecting a datagram socket (a connect of UDP only picks the route and
// the source address, and sends nothing): the look-up fails with
// ENETUNREACH where no route leads there, EHOSTUNREACH for an
// "unreachable" route, EACCES for "prohibit" and EINVAL for "blackhole".
// A neighbour that does not answer, or a router that rejects, is no
// concern of the look-up: that host has a route, and what came back was
// the far side's word.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct NetcDefaultRoutes {
    bool ipv4 = false;
    bool ipv6 = false;
};

// The two tables' texts read by the two readers below; a table that cannot
// be read counts as holding no default route.
NetcDefaultRoutes NETC_DefaultRoutes();

// Whether the kernel has a route to IPv4 `address` (network byte order),
// port `port` (host byte order), now and from the calling thread's network
// namespace; nothing when the look-up could not be made (no socket left).
std::optional<bool> NETC_HasRouteTo(uint32_t address, uint16_t port);

// Whether the text of /proc/net/route, or of /proc/net/ipv6_route, holds a
// default route that is up. Lines that do not have the table's shape (the
// header, addresses of other than the kernel's width) are skipped.
bool netc_ipv4_table_has_default(std::string_view table);
bool netc_ipv6_table_has_default(std::string_view table);
