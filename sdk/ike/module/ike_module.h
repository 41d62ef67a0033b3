// The IKE module as one layer of the L2TP/IPsec path: the entries the
// connection controller calls, in its order: IKE_ReadConfig while it reads
// its configuration, IKE_TaskRun_Init (the sockets, beside the controller's
// socket layer), IKE_Init, then per datagram IKE_ProcessDataUp, once a
// second IKE_ProcessTimer, per data-plane notice IKE_ProcessPFK; at stop
// IKE_DeleteAllSA_Proc and IKE_TaskRun_UnInit, which ends in IKE_Release.
// Every entry that enters the engine does so inside one VOS_SplImp section,
// so a datagram, a tick, a request and a notice never interleave.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/ike/base/ike_cfg.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ipsc_base/base/ipsc_config.h"
#include "sdk/ipsc_base/base/pfkey_records.h"

namespace ike {

// IKE_Init results.
enum : uint32_t {
    IKE_INIT_OK = 0,
    IKE_INIT_OPEN_FAILED = 200,
    IKE_INIT_NO_CONFIG = 201,
    IKE_INIT_LOCK_FAILED = 203,
    IKE_INIT_CA_LOAD_FAILED = 204,
    IKE_INIT_NO_CA = 205,
    IKE_INIT_CA_DUPLICATE = 206,
};

// IKE_ProcessMsg: a refused record or kind.
inline constexpr uint32_t IKE_PROCESS_MSG_INVALID = 201;
// IKE_ProcessDataUp: the message handler failed.
inline constexpr uint32_t IKE_DATA_UP_FAILED = 202;

// IKE_ProcessMsg kinds.
enum : uint64_t {
    IKE_MSG_REG_NOTIFY = 0,
    IKE_MSG_GET_L2TP_PORT = 3,
};

struct IKE_PROCESS_MSG_S {
    uint64_t ulKind;
    uint64_t ulValue;
};

// A data-plane notice: the record the data plane sends (EXPIRE 8 with
// lifetime kind 3 HARD or 4 SOFT, ACQUIRE 6).
using IKE_PFKEY_NOTIFY_S = IPSEC_PFKEY_NOTIFY_S;
inline constexpr uint32_t IKE_PFKEY_ACQUIRE = 6;
inline constexpr uint32_t IKE_PFKEY_EXPIRE = 8;

using ike_send_packet_fn = uint32_t (*)(IPSC_SendMsg *msg, void *unused);
using ike_process_pfk_fn = uint32_t (*)(void *pfkey_msg);
using ike_notify_post_fn = uint32_t (*)(uint64_t code, const char *text);

// The outward entries the controller's side registers before IKE_Init
// (the IKE includes nothing above the path's bottom tier): the socket
// layer's IPSC_SendPacket and the data plane's IPSEC_ProcessPFK.
void IKE_SetOuterEntries(ike_send_packet_fn send_packet, ike_process_pfk_fn process_pfk);
// Where IKE_SendNotify posts the controller's step 20 (IPSC_BizCtrlMsg_Send).
void IKE_SetNotifyPost(ike_notify_post_fn post);

// The parts of the engine later layers bring: starting the first
// negotiation (the PF_KEY glue's acquire), handling data-plane notices, and
// loading the CA store for RSA signatures (0 none found, -2 duplicate
// subjects, other negative: the file failed). The wiring sets the first
// three to the PF_KEY glue (sdk/ike/quick: pf_key_v2_acquire,
// pf_key_v2_notice_acquire, pf_key_v2_notice_expire).
struct IKE_ENGINE_HOOKS_S {
    int (*pfStartNegotiation)();
    int (*pfAcquire)(const IKE_PFKEY_NOTIFY_S *notice);
    int (*pfExpire)(const IKE_PFKEY_NOTIFY_S *notice);
    int (*pfCertInit)();
    void (*pfCertDestroy)();
    void (*pfDoiInit)();  // the IPsec DOI's registration
};
extern IKE_ENGINE_HOOKS_S g_stIKEEngineHooks;

// The L2TP local port chosen for the phase-2 selector, network order.
extern uint16_t g_usLocalPort;

// The NAT-T vendor IDs (RFC 3947 and the drafts 00 and 02), each followed
// by a zero byte.
inline constexpr size_t IKE_VID_LEN = 16;
extern uint8_t VID_NAT_TRAVERSAL0[IKE_VID_LEN + 1];
extern uint8_t VID_NAT_TRAVERSAL1[IKE_VID_LEN + 1];
extern uint8_t VID_NAT_TRAVERSAL2[IKE_VID_LEN + 1];

void IKE_ReadConfig(IPSC_CONFIG_S *config);
uint32_t IKE_Init(IKE_CFG_S *config);
uint32_t IKE_Open(IKE_CFG_S *config);
void IKE_Close();
uint32_t IKE_Release();
uint32_t IKE_ProcessDataUp(uint8_t *data, uint32_t len);
void IKE_ProcessTimer();
uint32_t IKE_ProcessMsg(IKE_PROCESS_MSG_S *msg);
uint32_t IKE_ProcessPFK(IKE_PFKEY_NOTIFY_S *notice);
uint32_t IKE_AddrInterfaceInit();
uint32_t IKE_SendNotify(uint64_t code, const char *text);
void IKE_DeleteAllSA_Proc();

void vid_init();
void Sockaddr_Init();
void ike_init();
void ike_destroy();

}  // namespace ike
