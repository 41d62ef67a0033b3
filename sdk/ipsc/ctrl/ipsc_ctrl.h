// The connection controller IPSC (module 4, task type 2): the only driver of
// the L2TP/IPsec path. The client's start and stop requests (ioctls 2 and 3)
// post step messages to the controller's task; each step starts one layer
// (IPsec data plane, IKE, L2TP, PPP, inner I/O) and either posts the next
// step or waits for that layer's up-call, which posts it. Progress and the
// first failure of a connection reach the client as result codes.
//
// Every neighbour is reached through a table that the engine's wiring fills
// (IPSC_DefaultLayers for the layers, the SDK core for the client side):
// tests register recording tables instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/ike/exchange/ike_establish.h"
#include "sdk/ipsc_base/base/ipsc_config.h"

// Step numbers of IPSC_BizCtrlMsg.
enum IPSC_BizCtrlStep : uint32_t {
    IPSC_STEP_L2TP_TASK = 1,
    IPSC_STEP_L2TP_START = 2,
    IPSC_STEP_L2TP_UP = 5,
    IPSC_STEP_L2TP_FAIL = 6,
    IPSC_STEP_PPP_TASK = 7,
    IPSC_STEP_PPP_START = 8,
    IPSC_STEP_PPP_UP = 9,
    IPSC_STEP_PPP_FAIL = 10,
    IPSC_STEP_IOINNER = 11,
    IPSC_STEP_CONNECTED = 12,
    IPSC_STEP_IPSEC_TASK = 13,
    IPSC_STEP_IPSEC_START = 14,
    IPSC_STEP_IPSEC_NOTICE = 15,
    IPSC_STEP_IPSEC_READY = 16,
    IPSC_STEP_SEND = 17,
    IPSC_STEP_IKE_TASK = 18,
    IPSC_STEP_IKE_START = 19,
    IPSC_STEP_IKE_FAIL = 20,
    IPSC_STEP_START = 23,
    IPSC_STEP_STOP = 24,
};

inline constexpr uint32_t IPSC_MODULE_ID = 4;
inline constexpr uint32_t IPSC_TASK_TYPE = 2;
inline constexpr uint32_t IPSC_MSG_KIND_IOCTL = 1;
inline constexpr uint32_t IPSC_MSG_KIND_STEP = 6;
inline constexpr uint32_t IPSC_IOCTL_START = 2;
inline constexpr uint32_t IPSC_IOCTL_STOP = 3;
inline constexpr uint32_t IPSC_MODULE_STATE_MASK = 13;  // Init 1, Biz 4, Logout 8
inline constexpr uint32_t IPSC_START_STATE_MASK = 4;
inline constexpr uint32_t IPSC_STOP_STATE_MASK = 12;
inline constexpr uint32_t IPSC_MSGTYPE_CONNECTING = 8;
inline constexpr uint32_t IPSC_MSGTYPE_CONNECTED = 9;
inline constexpr uint32_t IPSC_MSGTYPE_EXIT = 10;
inline constexpr uint32_t IPSC_EXIT_MODULE = 3;
inline constexpr uint64_t IPSC_PPP_UP_CODE = 0x4000;
inline constexpr size_t IPSC_STEP_TEXT_MAX = 512;  // longest report text kept

// The step message, an asynchronous task message of kind 6 to task type 2.
// A failure step's text (6, 10, 15, 20) is a copy the message owns
// (VOS_Malloc); the step frees it. Step 17 carries a send record.
struct IPSC_BizCtrlMsg {
    uint32_t uiKind;
    uint32_t uiModule;
    uint32_t uiClientId;
    uint32_t uiStep;
    uint64_t ulCode;
    void *pData;
};
static_assert(sizeof(IPSC_BizCtrlMsg) == 32);

// The ioctl request as the SDK core passes it (sched_rpc_msg).
struct IPSC_IoctlMsg {
    uint32_t uiKind;
    uint32_t uiModule;
    uint32_t uiClientId;
    uint32_t uiIoctl;
    void *pData;
};

// The client side of the SDK core, as the controller uses it.
struct IPSC_CLIENT_OPS_S {
    // The client record of an id (opaque), or null.
    void *(*pfLookup)(uint32_t client_id);
    uint32_t (*pfClientId)(void *client);
    // Copies client option 1 (the 784-byte proxy record); 0 or -1.
    int32_t (*pfGetProxy)(void *client, void *proxy, uint32_t length);
    void (*pfSetStatus)(void *client, uint32_t status);
    // cadm_bizmsg_callback.
    int32_t (*pfBizMsg)(uint32_t client_id, uint32_t module, uint32_t type, uint32_t code);
    // tskm_task_asyncsend(2, message, 32).
    int32_t (*pfPost)(const IPSC_BizCtrlMsg *message);
    // sched_ioctl_register.
    int32_t (*pfIoctlRegister)(uint32_t module, uint32_t ioctl, uint32_t mask);
    // The task's handlers (sched_ioctl_syncresp as handler 1 and
    // sched_bizctl_dispatch for kind 6).
    void (*pfTaskHandlers)();
};

// The layers' entries the controller calls. A missing entry fails the step
// that needs it (and is skipped by stop).
struct IPSC_LAYER_OPS_S {
    // The receive dispatch table of the sockets (IPSC_COMM_SockRecvInterfaceInit).
    uint32_t (*pfSockRecvInterfaceInit)();
    // NETC_GetIpAddressByName: text to a host-order address; 0 or non-zero.
    uint32_t (*pfResolve)(const char *text, uint32_t *host_order);
    // IPSC_COMM_GetLocalIPbyRoute: the local address towards peer (both
    // network order); 0, or 1 when there is none (reported by the caller).
    uint32_t (*pfGetLocalIP)(uint32_t peer, uint32_t *local);
    // IPsec data plane (the IPsec task adapter).
    uint32_t (*pfIpsecReadConfig)(IPSC_CONFIG_S *config);
    uint32_t (*pfIpsecTaskRunInit)();
    uint32_t (*pfIpsecInit)();
    void (*pfIpsecTaskRunUnInit)();
    // IKE.
    void (*pfIkeReadConfig)(IPSC_CONFIG_S *config);
    uint32_t (*pfIkeTaskRunInit)();
    uint32_t (*pfIkeInit)();
    // IKE_ProcessMsg type 3: g_usLocalPort (network order).
    uint16_t (*pfIkeLocalPort)();
    void (*pfIkeDeleteAllSa)();
    void (*pfIkeTaskRunUnInit)();
    // Clears the IKE's mode-configuration state (routes, switches).
    void (*pfIkeModeCfgClear)();
    void (*pfIkeSetDisableModeCfg)(uint32_t value);
    // The mode-configuration split routes ({network, mask} network order)
    // and whether the transaction exchange took place.
    uint32_t (*pfIkeModeCfgRoutes)(const uint32_t **pairs, uint32_t *count);
    // L2TP.
    uint32_t (*pfL2tpReadConfig)(IPSC_CONFIG_S *config);
    uint32_t (*pfL2tpTaskRunInit)();
    // L2TP_Init(g_stL2TPCfg) with the local port (host order) stored first.
    uint32_t (*pfL2tpInit)(uint16_t local_port);
    void (*pfL2tpTaskRunUnInit)();
    // PPP.
    void (*pfPppReadConfig)(const IPSC_CONFIG_S *config);
    uint32_t (*pfPppTaskRunInit)();
    uint32_t (*pfPppInit)();
    uint32_t (*pfPppGetNegoResult)();
    void (*pfPppTaskRunUnInit)();
    void (*pfIOInnerFree)();
};

void IPSC_SetClientOps(const IPSC_CLIENT_OPS_S *ops);
void IPSC_SetLayerOps(const IPSC_LAYER_OPS_S *ops);
// The SDK core's functions (sdk/core) for the client side.
IPSC_CLIENT_OPS_S IPSC_DefaultClientOps();

// --- Globals ------------------------------------------------------------------------
extern uint32_t g_ulIPSClientId;
extern uint32_t g_bMsgCallback;
extern uint32_t g_bIsEnableVnic;
// The connection state the IKE reads is the IKE's own: the connection is
// up (it gates every renegotiation, so a rekey needs it), the renegotiation
// flags and counters, and the phase 2 lifetime ceiling.
using ike::g_bConnStatus;
using ike::g_bIsPhase1Renegotiating;
using ike::g_bIsPhase2Renegotiating;
using ike::g_iPh1RenegoNum;
using ike::g_iPh2RenegoNum;
using ike::g_uiSALifetimeSeconds;
extern uint64_t g_ulVpnType;
// g_uiIKETimer, the IKE tick, belongs to the task adapter (sdk/ipsc/task).

// The layers started for the running connection, so that stop tears down
// every one of them and nothing else.
struct IPSC_STARTED_S {
    bool bIpsec;
    bool bIke;
    bool bL2tp;
    bool bPpp;
};
extern IPSC_STARTED_S g_stIPSCStarted;

// --- Registration -------------------------------------------------------------------
// Installs IPSC's module and task entries in the SDK core's registries;
// call before the environment starts with a module mask that holds bit 16.
void IPSC_InstallEntries();
int32_t IPSC_Module_Register(const void *row);
int32_t IPSC_Module_Proc(void *message);
int32_t IPSC_Task_Init(uint32_t task_id, uint32_t queue_id);
void IPSC_Task_UnInit(uint32_t task_id);

// --- Messages -----------------------------------------------------------------------
void IPSC_Proc_Entry(void *message);
uint32_t IPSC_Proc_IoCtl(const IPSC_IoctlMsg *request);
// Sends a step message built from the record's step, code and data.
uint32_t IPSC_BizCtrlMsg_Send(const IPSC_BizCtrlMsg *record);
// Posts a step from a layer's up-call: the text is copied into the message.
uint32_t IPSC_PostStep(uint32_t step, uint64_t code, const char *text);

// --- Start and stop -----------------------------------------------------------------
uint32_t IPSC_Start();
void IPSC_Stop();
uint32_t IPSC_Proc_ReadConfigure(IPSC_CONFIG_S *config);
uint32_t IPSC_DomainToIP(IPSC_CONFIG_S *config);
uint32_t IPSC_Socket_ReadConfig(IPSC_CONFIG_S *config);
void IPSC_IOInner_ReadConfig(IPSC_CONFIG_S *config);

// --- Reports ------------------------------------------------------------------------
void IPSC_COMM_NotifyErrCode(uint32_t code, const char *text);
void IPSC_COMM_NotifyMsgCode(uint32_t client_id, uint32_t module, uint32_t code, const char *text);

// --- Up-call targets (each only posts its step) -------------------------------------
uint32_t IPSC_L2TP_SendComplete(uint64_t code);
uint32_t IPSC_L2TP_SendNotify(uint64_t code, const char *text);
// The IPsec data plane's completion (step 16) and notice (step 15), and the
// IKE's failure (step 20); a null text is refused for 15 and 20.
uint32_t IPSC_IPSEC_SendCompleteNotify();
uint32_t IPSC_IPSEC_SendNotify(uint64_t code, const char *text);
uint32_t IPSC_IKE_SendNotify(uint64_t code, const char *text);
