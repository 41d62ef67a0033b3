// The inner I/O set-up and the routes of the L2TP/IPsec path: once PPP has
// negotiated the inner addresses, the virtual interface "ipsec_vnic" gets
// them, the list of networks to tunnel is built and installed, and the
// interface's read channel is bound to PPP. Stop restores both.
//
// The host network layer (filter, virtual interface, routing table) is not
// part of the path: the engine's wiring registers its operations here.
#pragma once

#include <cstdint>

#include "sdk/core/cswm/cswm_channel.h"
#include "sdk/ipsc_base/base/ipsc_config.h"

inline constexpr char IPSC_VNIC_NAME[] = "ipsec_vnic";
inline constexpr uint32_t IPSC_NETF_TYPE_VNIC = 2;
inline constexpr uint32_t IPSC_NETF_OPT_INIT = 10;
inline constexpr uint32_t IPSC_ROUTE_MODEL_MANUAL = 1;
inline constexpr uint32_t IPSC_CHANNEL_READ = 8;

// Option 10's interface settings, network byte order.
struct IPSC_VNIC_SETTINGS_S {
    uint32_t uiAddr;
    uint32_t uiMask;
    uint32_t auiDns[3];
    uint32_t uiGateway;
    uint32_t auiWins[2];
};

// The record handed to the route layer: model 1, the PPP peer, the exit
// destination (network order), the route list and the interface record
// (both in g_stInnerCfg).
struct PPP_RouteList;
struct PPP_IfRecord;
struct IPSC_ROUTE_MODEL_S {
    uint32_t uiModel;
    uint64_t ulPppPeer;
    uint64_t ulExitDest;
    PPP_RouteList *pstRoutes;
    PPP_IfRecord *pstIf;
};
extern IPSC_ROUTE_MODEL_S g_stIPSCRouteModel;

// The host network layer's operations, which the SSL tunnel's host network
// layer provides.
struct IPSC_HOSTNET_OPS_S {
    void *(*pfFilterOpen)(uint32_t type, const char *name);
    uint32_t (*pfFilterSetopt)(void *filter, uint32_t option, void *data);
    int32_t (*pfFilterSend)(void *filter, const uint8_t *frame, uint32_t length);
    uint32_t (*pfFilterClose)(void *filter);
    uint32_t (*pfFilterExit)(void *filter);
    // The filter's event-loop channel and its name (32 bytes).
    cswm_channel *(*pfFilterChannel)(void *filter);
    const char *(*pfFilterName)(void *filter);
    // VNIC_Start_Vnic of a record carrying the name; VNIC_Get_State.
    uint32_t (*pfVnicStart)(const char *name);
    uint32_t (*pfVnicState)(const char *name);
    // ROUTE_Set_IPsec_Route(model, mode); ROUTE_Restore_RouteTable.
    uint32_t (*pfRouteSet)(const IPSC_ROUTE_MODEL_S *model, uint32_t mode);
    void (*pfRouteRestore)();
    // cswm_channel_bind and cswm_channel_unbind.
    int32_t (*pfChannelBind)(cswm_channel *channel, uint32_t interest, uint32_t mode,
                             cswm_channel_cb callback, void *user_data);
    int32_t (*pfChannelUnbind)(uint32_t chid);
    int32_t (*pfChannelRecv)(uint32_t chid, void *buffer, uint32_t size);
};
void IPSC_SetHostnetOps(const IPSC_HOSTNET_OPS_S *ops);
const IPSC_HOSTNET_OPS_S &IPSC_GetHostnetOps();

// The inner-I/O settings from the configuration.
struct IPSC_IOINNER_CFG_S {
    uint64_t ulDisableModeCfg;
    uint64_t ulRouteNum;
    const IPSC_CFG_ROUTE_S *pstRoutes;  // host order
};
extern IPSC_IOINNER_CFG_S g_stIOInnerCfg;
extern void *g_pstNetf;
extern int32_t g_iPPPnetfChid;

uint32_t IPSC_IOInner_Start();
uint32_t IPSC_Route_Set();
uint32_t IPSC_Get_RouteInfo(PPP_RouteList *record);
void IPSC_NetfRoute_Restore();
// The virtual interface's state for L2TP's hello check: 2 up, 3 down, 0
// absent, -1 while the inner I/O does not run.
int64_t IPSC_VnicState();

// Entry checks: 0 usable or valid, 1 not.
uint32_t IPSC_Check_NetWork_IsValid(uint32_t address, uint32_t mask);  // network order
uint32_t IPSC_Check_IP_IsValid(uint32_t address);                      // host order
uint32_t IPSC_Check_Mask_IsValid(uint32_t mask);
uint32_t IPSC_Check_IPAndMask_IsValid(uint32_t address, uint32_t mask);
