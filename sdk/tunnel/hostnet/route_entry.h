// The route record of the host network layer and the BSD routing values it
// carries. Addresses, masks and gateways are IPv4 addresses in network byte
// order (as stored: the bytes of the address in memory order), held in the
// low 32 bits of 64-bit fields.
//
// The flags are those of the BSD routing socket, because the record, the
// route models and the routing-dump decoder speak them; on Linux the route
// layer derives them from what rtnetlink reports (ROUTE_LINUX_S keeps the
// rest of a kernel route, so that a deleted route comes back as it was).
#pragma once

#include <cstddef>
#include <cstdint>

// BSD route flags (net/route.h of the dumping host).
inline constexpr uint32_t ROUTE_RTF_UP = 0x1;
inline constexpr uint32_t ROUTE_RTF_GATEWAY = 0x2;
inline constexpr uint32_t ROUTE_RTF_HOST = 0x4;
inline constexpr uint32_t ROUTE_RTF_CLONING = 0x100;
inline constexpr uint32_t ROUTE_RTF_PRCLONING = 0x10000;
inline constexpr uint32_t ROUTE_RTF_WASCLONED = 0x20000;
inline constexpr uint32_t ROUTE_RTF_IFSCOPE = 0x1000000;

// BSD address families and interface type in the dump's address records.
inline constexpr uint8_t ROUTE_BSD_AF_INET = 2;
inline constexpr uint8_t ROUTE_BSD_AF_LINK = 18;
inline constexpr uint8_t ROUTE_BSD_AF_INET6 = 30;
inline constexpr uint8_t ROUTE_BSD_IFT_ETHER = 6;

inline constexpr size_t ROUTE_IFNAME_SIZE = 32;
inline constexpr size_t ROUTE_LINKGW_SIZE = 24;
inline constexpr size_t ROUTE_METRICS_SIZE = 56;
// Linux route metrics kept for a restore: RTAX_MTU and its neighbours, 1..16.
inline constexpr size_t ROUTE_LINUX_METRIC_NUM = 16;

// 127.0.0.1 in network order: the gateway of a route that keeps packets on
// the host. On Linux such a route is a route through the loopback device.
inline constexpr uint32_t ROUTE_LOOPBACK_GW = 0x0100007Fu;

// What rtnetlink said about a route beyond the BSD fields. ucValid is 1 for
// a route read from the kernel; a route the layer builds has 0 here and gets
// the layer's own protocol and no metric.
struct ROUTE_LINUX_S {
    uint8_t ucValid;
    uint8_t ucProtocol;
    uint8_t ucScope;
    uint8_t ucTos;
    uint32_t ulPriority;     // the route's metric
    uint32_t ulPrefSrc;      // preferred source, network order; 0 for none
    uint32_t ulNhFlags;      // next-hop flags a re-add must carry (RTNH_F_ONLINK)
    uint32_t ulMetricsMask;  // bit i: aulMetrics[i] holds metric i + 1
    uint32_t aulMetrics[ROUTE_LINUX_METRIC_NUM];
    uint64_t ullSeq;  // order of the change in the undo journal
};

struct ROUTE_ENTRY_S {
    uint64_t ulDest;
    uint64_t ulMask;     // 0 for a host route and for a default route
    uint64_t ulGateway;  // an IPv4 gateway, else 0
    uint32_t ulFlags;    // ROUTE_RTF_*
    char szIfName[ROUTE_IFNAME_SIZE];
    uint32_t ulGwFlag;  // 1 when ulFlags has ROUTE_RTF_GATEWAY
    // The start of the kernel's link-level address record (length, family,
    // index, type, name length, address length, selector length, name and
    // address) when the gateway is an Ethernet link address; [0] == 0: none.
    uint8_t aucLinkGw[ROUTE_LINKGW_SIZE];
    uint64_t ulMetricsMask;
    uint8_t aucMetrics[ROUTE_METRICS_SIZE];
    ROUTE_LINUX_S stHost;
    ROUTE_ENTRY_S *pstNext;
};

// 32-bit value of a 64-bit address field.
inline uint32_t ROUTE_Addr(uint64_t field) {
    return static_cast<uint32_t>(field);
}
