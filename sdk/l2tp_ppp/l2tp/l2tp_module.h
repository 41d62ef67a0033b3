// The L2TP layer's entries towards the connection controller: configuration
// reading, task start and stop, protocol start and stop, up-call
// registration, the data entries, and the service below the layer (the IPsec
// data plane, or the UDP socket in L2TP-only mode, with the 28-byte head
// stripped on the way out and rebuilt on the way in).
#pragma once

#include <cstdint>

#include "sdk/ipsc_base/base/ipsc_config.h"
#include "sdk/ipsc_base/mbuf/mbuf.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_service.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_types.h"

// Up-call registration: type 0 service send, 1 completion, 2 failure.
using L2TP_Callback = void (*)();
struct L2TP_MsgReg {
    uint64_t ulType;
    L2TP_Callback pfCallback;
};
inline constexpr uint64_t L2TP_REG_SERVICE = 0;
inline constexpr uint64_t L2TP_REG_COMPLETE = 1;
inline constexpr uint64_t L2TP_REG_NOTIFY = 2;

using L2TP_ServiceFn = uint32_t (*)(MBUF *packet);
using L2TP_CompleteFn = uint32_t (*)(uint64_t code);
using L2TP_NotifyFn = uint32_t (*)(uint64_t code, const char *text);

extern L2TP_PppDataUpFn g_L2TP2PPP;
extern L2TP_ServiceFn g_L2TP2Service;
extern L2TP_CompleteFn g_L2TPComplete;
extern L2TP_NotifyFn g_L2TPNotify;
extern char g_acNotifyMsg[L2TP_NOTIFY_TEXT_LEN];
extern L2TP_SockRecord g_stL2TPSockinfo;

// --- The controller's entries -------------------------------------------------------
uint32_t L2TP_ReadConfig(IPSC_CONFIG_S *configuration);
uint32_t L2TP_TaskRun_Init();
uint32_t L2TP_Init(L2TP_Config *configuration);
uint32_t L2TP_Release();
void L2TP_TaskRun_UnInit();
uint32_t L2TP_ProcessMsg(const L2TP_MsgReg *registration);
uint32_t L2TP_AddrInterfaceInit();
uint32_t L2TP_ProcessDataUp(MBUF *packet, uint64_t length);
uint32_t L2TP_ProcessDataDown(MBUF *packet, uint64_t length);

// --- The up-calls this layer registers with itself ------------------------------------
uint32_t L2TP_SendPacket(MBUF *packet);
uint32_t L2TP_SendComplete(uint64_t code);
uint32_t L2TP_SendNotify(uint64_t code, const char *text);

// --- Wrappers the other L2TP parts call -------------------------------------------------
uint32_t L2TP2PPP(MBUF *packet, uint64_t length);
uint32_t L2TP2Service(MBUF *packet);
uint32_t L2TPComplete(uint64_t code);
void L2TP_Send_ErrorCodeNofity(uint64_t code, const char *text);

// --- Inside ---------------------------------------------------------------------------------
uint32_t L2TP_LoadDll();
uint32_t L2TP_Open(L2TP_Config *configuration);
uint32_t L2TP_Start();
uint32_t L2TP_Stop();
void L2TP_GetLocalID();
uint32_t L2TP_Sock_Send(MBUF *packet);
// The L2TP-only socket's receive path: the controller's channel callback
// calls it with what one receive returned (a negative count is a failed
// receive and produces nothing).
void L2TP_Sock_Receive(const uint8_t *payload, int64_t received, const L2TP_SockRecord *record);
// data holds length bytes, the first 28 reserved for the head.
uint32_t L2TP_Sock_Handler(const uint8_t *data, uint64_t length, const L2TP_SockRecord *record);
uint32_t L2TP_Sock_AddIPUDPHeader(const L2TP_SockRecord *record, MBUF *packet);
