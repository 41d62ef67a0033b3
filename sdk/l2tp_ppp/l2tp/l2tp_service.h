// What the L2TP layer needs of the connection controller, which it cannot
// include: the controller registers these calls before it starts the layer
// (tests register recording doubles). Every call is optional; a missing one
// makes the entry that needs it fail with a log line, never crash.
#pragma once

#include <cstdint>

#include "sdk/ipsc_base/mbuf/mbuf.h"

// The L2TP-only socket as the controller's socket record keeps it: the peer
// (the LNS) and the local end, addresses and ports in network order.
struct L2TP_SockRecord {
    uint32_t uiPeerAddr;
    uint16_t usPeerPort;
    uint32_t uiLocalAddr;
    uint16_t usLocalPort;
};

struct L2TP_ControllerOps {
    // 1 L2TP only, 3 L2TP over IPsec (the controller's VPN type).
    uint64_t (*pfGetVpnType)();
    // The IPsec data plane's downward entry: protects and sends the whole
    // IPv4 packet and owns it from the call on.
    uint32_t (*pfIpsecDataDown)(MBUF *packet, uint32_t reserved);
    // Opens the L2TP UDP socket (socket flag 0), connects it to the LNS and
    // binds its receive channel, which calls L2TP_Sock_Receive; fills record.
    uint32_t (*pfSockOpen)(L2TP_SockRecord *record);
    // Sends one datagram on the L2TP socket: bytes sent, or -1.
    int64_t (*pfSockSend)(const uint8_t *data, uint64_t length);
    void (*pfSockClose)();
    // Posts a step message to the controller's task (step 5 or 6).
    uint32_t (*pfPostStep)(uint32_t step, uint64_t code, const char *text);
    // The local IPv4 address that routes to peer (both network order): 0/1.
    uint32_t (*pfGetLocalIPbyRoute)(uint32_t peer, uint32_t *local);
    // Reports a failure to the client, once per connection.
    void (*pfNotifyErrCode)(uint64_t code, const char *text);
    // The virtual interface's state while it runs (2 up, 3 down, 0 absent),
    // or a negative value while it does not run; null: never running.
    int64_t (*pfVnicState)();
    // The receive dispatch entry for L2TP datagrams; null: L2TP_ProcessDataUp.
    uint32_t (*pfRecvDispatch)(MBUF *packet, uint64_t length);
};

// Copies ops (null clears them).
void L2TP_SetControllerOps(const L2TP_ControllerOps *ops);
const L2TP_ControllerOps &L2TP_GetControllerOps();

// PPP's upward data entry, set by L2TP_LoadDll once PPP registers it.
using L2TP_PppDataUpFn = uint32_t (*)(MBUF *packet, uint64_t length);
void L2TP_SetPppDataUp(L2TP_PppDataUpFn entry);
