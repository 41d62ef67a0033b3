// The tunnel context CnemCtx, one per client in the client's slot 5, and the
// status message by which the module drives its own state machine.
//
// The context is plain engine memory: the client layer frees it with the
// client. It holds what the tunnel knows of the gateway and the protocol;
// the sockets and packet buffers, which three threads use, live with the
// module's one tunnel (cnem_tunnel.h) under its lock.
#pragma once

#include <cstdint>

#include "sdk/core/cswm/cswm_channel.h"
#include "sdk/tunnel/codec/cnem_netcfg.h"

struct wsdk_client;

inline constexpr uint32_t CNEM_URL_SIZE = 256;

struct CnemCtx {
    uint32_t ulStatus;  // CnemStatus; read and written through CNEM_Get/Set_Status
    wsdk_client *pstClient;
    uint32_t ulErrReason;  // CnemErrReason, set before the error handling runs
    // From the network-configuration reply.
    uint32_t ulDhcpFlag;
    uint32_t ulDhcpXid;
    uint32_t ulRelayIP;
    uint32_t ulRouteType;
    uint32_t ulRouteNum;
    CnemNetCfg stNetCfg;               // the last reply as parsed, route rows included
    char szGatewayUrl[CNEM_URL_SIZE];  // "address:port" of the TLS connection
    uint32_t ulGatewayIP;              // network byte order
    uint32_t ulVirtualIP;
    uint32_t ulOldVirtualIP;  // kept while a reconnect re-checks the address
    uint32_t ulDhcpServerIP;
    uint32_t ulMask;
    uint32_t ulTransMode;       // 0 TLS frames, 3 UDP tunnel
    uint32_t ulUdpDetectState;  // 0 none, 1 probe sent, 2 available, 3 failed
    uint32_t ulSessionId;       // the login's user id
    uint32_t ulDNSNum;
    uint32_t aulDNSServerIP[CNEM_DNS_MAX];
    uint32_t ulTunnelmode;  // client option 17 as read at init
    // Timer ids of the keepalive (or reconnect) tick and the DHCP lease; 0
    // when none.
    uint32_t ulDetecTimer;
    uint32_t ulT1Timer;
    uint32_t ulT2Timer;
    uint32_t ulLeaseExitTimer;
    uint16_t usRefusedProxyType;  // 16 or 17 when an HTTP proxy ruled out UDP
    uint32_t ulReconnectFailures;
    uint32_t ulDhcpNakCount;
};

// Four host-order words: kind 5, biztype 5, client id, status message.
struct CnemStatusMsg {
    uint32_t ulKind;
    uint32_t ulBizType;
    uint32_t ulClientId;
    uint32_t ulMsg;
};
static_assert(sizeof(CnemStatusMsg) == 16);
