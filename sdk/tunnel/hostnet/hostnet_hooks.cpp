#include "sdk/tunnel/hostnet/hostnet_hooks.h"

#include "platform/compat/vos_sock.h"
#include "sdk/core/log/ddm_log.h"

CPAC_PROXY_CFG_S g_stProxyCfg = {};

uint32_t g_uiRtSwitch = 0;
int32_t g_rtmSock = 0;
pthread_t g_rtmThread = {};
uint32_t g_uiRtMonitorOn = 0;
std::mutex *g_pstMonitorLock = nullptr;

uint32_t CPAC_Restore_BrowserProxy_Fast(CPAC_PROXY_CFG_S * /*proxy*/) {
    return 0;
}

uint32_t VNIC_Start_Vnic(VNIC_INFO_S * /*vnic*/) {
    return 0;
}

uint32_t VNIC_Check_Close() {
    return VNIC_STATE_CLOSED;
}

uint32_t VOS_StopRouteMonitor() {
    g_uiRtSwitch = 0;
    if (g_rtmSock != 0) {
        (void)VOS_CloseSocket(g_rtmSock);
    }
    g_rtmSock = 0;
    g_rtmThread = {};
    return 0;
}

uint32_t ROUTE_StopRouteMonitor() {
    (void)VOS_StopRouteMonitor();
    DDM_LOG(kRoute, kInfo, "[%lu][stop route monitor]");
    return 0;
}

void ROUTE_MarkMonitorOn() {
    if (g_pstMonitorLock == nullptr) {
        return;
    }
    const std::lock_guard lock(*g_pstMonitorLock);
    g_uiRtMonitorOn = 1;
}

uint32_t ROUTE_SSLReconnet_Add() {
    return 0;
}

uint32_t ROUTE_Status_Judge() {
    return 1;
}
