// The network-configuration reply (payload of the gateway's CMDType 3) and
// the settings record built from it for the extension shell.
//
// Two steps, both pure: CNEM_ParseVip reads a reply into a CnemNetCfg (what
// the tunnel context keeps of it); CNEM_BuildNemInfo turns a CnemNetCfg and
// the gateway address text into the cnemInfo record and its route array that
// the settings callback receives. Every address in both records is the
// numeric IPv4 value in host order (first octet in the most significant byte).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sdk/tunnel/codec/cnem_frame_const.h"

// One route row of the reply, converted to host order.
struct CnemRouteRow {
    uint32_t ulDestIP;
    uint32_t ulMask;
    uint32_t ulReserved;  // not used by the client
};

struct CnemNetCfg {
    uint32_t ulVirtualIP;     // word 0 when the DHCP flag is 2, else 0
    uint32_t ulDhcpServerIP;  // word 0 when the DHCP flag is not 2, else 0
    uint32_t ulMask;          // word 1
    uint32_t ulDhcpFlag;      // word 2: 2 static, 1 DHCP
    uint32_t ulDhcpXid;       // word 3: DHCP transaction id
    uint32_t ulRelayIP;       // word 4: relay address of the DHCP exchange
    uint32_t ulRouteType;     // word 5: handed on as the route mode
    uint32_t ulRouteNum;      // word 46, at most 64
    // Rows kept: all ulRouteNum rows when the route type is 1, else none.
    uint32_t ulRouteRowNum;
    std::array<CnemRouteRow, CNEM_ROUTE_MAX> astRouteRows;
    uint32_t ulDNSNum;  // the non-zero DNS words, in order
    std::array<uint32_t, CNEM_DNS_MAX> aulDNSServerIP;
};

// Parses one reply: `reply` is the frame's payload as it arrived (the bytes
// after the NemMsgHead). The reply must hold its fixed part (188 bytes, up to
// and including the route count) and every route row the count names; bytes
// past them are ignored. 0 and `out` filled, or 1 with a log line and `out`
// untouched: a short reply, a route count above 64, or, with DHCP flag 2, a
// virtual address of 0 or 255.255.255.255.
uint32_t CNEM_ParseVip(std::span<const uint8_t> reply, CnemNetCfg &out);

// True when the address comes by DHCP (any DHCP flag other than 2).
bool CNEM_DHCP_IsEnable(const CnemNetCfg &cfg);

// One route as the shell receives it: the host-order IPv4 value in the low 32
// bits, 0 in the high 32 bits; the destination is already cut to its network
// (row address AND mask).
struct CnemRoute {
    uint64_t ullDest;
    uint64_t ullMask;
};

// The tunnel network settings handed to the settings callback. pstRoute
// points into the caller's route array and is null when ulRouteNum is 0.
struct cnemInfo {
    uint32_t ulVirtualIP;
    uint32_t ulMask;
    uint32_t ulDNSNum;                      // 0 to 3
    uint32_t aulDNSServerIP[CNEM_DNS_MAX];  // the first ulDNSNum are valid, the rest 0
    uint32_t ulGatewayIP;
    uint32_t ulRouteNum;
    CnemRoute *pstRoute;
    uint32_t ulRouteMode;  // the reply's route type, unchanged
};

// Builds the settings from a parsed reply. `gateway_text` is the gateway
// address text of the tunnel ("address" or "address:port"); its host part
// must be a dotted IPv4 address other than 0.0.0.0. `routes` receives the
// route array that info.pstRoute points into: keep it alive while `info` is
// used. 0, or 1 with a log line (route type 1 without rows, a gateway text
// that is not an address); `info` and `routes` are filled only on success.
uint32_t CNEM_BuildNemInfo(const CnemNetCfg &cfg, std::string_view gateway_text,
                           std::vector<CnemRoute> &routes, cnemInfo &info);

// The host part of a gateway address text (everything before the first
// colon) as a host-order IPv4 value. 0, or 1 when it is not a dotted IPv4
// address or is 0.0.0.0. No log line: each caller logs its own reason.
uint32_t CNEM_GatewayHostAddr(std::string_view gateway_text, uint32_t &addr);
