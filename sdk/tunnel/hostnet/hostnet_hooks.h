// Entry points of the host network layer that the tunnel module calls when
// it starts, tears down and reconnects a tunnel. On this system none of them
// changes the host: the browser-proxy restore, the virtual-interface start
// and the reconnect route report success, the close check reports the
// interface closed, and the route monitor can only be returned to its reset
// state, because nothing opens a routing socket or starts a monitor thread.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>

#include "sdk/tunnel/hostnet/vnic_info.h"

// The browser-proxy settings the tunnel would restore on teardown.
inline constexpr size_t CPAC_PROXY_CFG_SIZE = 2248;
struct CPAC_PROXY_CFG_S {
    uint8_t aucData[CPAC_PROXY_CFG_SIZE];
};
static_assert(sizeof(CPAC_PROXY_CFG_S) == CPAC_PROXY_CFG_SIZE);

// The tunnel's proxy block; the tunnel teardown zeroes it after the restore.
extern CPAC_PROXY_CFG_S g_stProxyCfg;

// State of the interface after VNIC_Check_Close: 3 = closed.
inline constexpr uint32_t VNIC_STATE_CLOSED = 3;

// Route monitor state, shared with the route table. A descriptor of 0 means
// "no routing socket". The monitor lock does not exist until the route layer
// creates it; the flag is written under it when it does.
extern uint32_t g_uiRtSwitch;
extern int32_t g_rtmSock;
extern pthread_t g_rtmThread;
extern uint32_t g_uiRtMonitorOn;
extern std::mutex *g_pstMonitorLock;

// 0; does not read the block.
uint32_t CPAC_Restore_BrowserProxy_Fast(CPAC_PROXY_CFG_S *proxy);
// 0; creates no interface.
uint32_t VNIC_Start_Vnic(VNIC_INFO_S *vnic);
// VNIC_STATE_CLOSED at once.
uint32_t VNIC_Check_Close();
// Resets the monitor (VOS_StopRouteMonitor) and logs the stop; 0.
uint32_t ROUTE_StopRouteMonitor();
// Clears the switch, closes the routing socket if one is open, clears the
// descriptor and the thread handle; 0.
uint32_t VOS_StopRouteMonitor();
// Marks the monitor active when its lock exists (route adds and deletes).
void ROUTE_MarkMonitorOn();
// 0; adds no route.
uint32_t ROUTE_SSLReconnet_Add();
// 1.
uint32_t ROUTE_Status_Judge();
