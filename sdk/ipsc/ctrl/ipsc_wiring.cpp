/*
 * Connects the layers by filling their operation tables with small adapters that fit one layer's
 * signature to another's. Outbound, PPP frames enter L2TP, and its packets go through the task
 * operations to the IPsec data plane and on to the socket layer, or out of L2TP's own socket.
 * Inbound, the socket layer hands data to the IPsec, IKE and L2TP entries, and L2TP passes its
 * payload up to PPP. IPSC_WireLayers installs all of this and IPSC_UnwireLayers clears the seams
 * again. The adapters share g_ipsecTask, which may be empty.
 */
#include "sdk/ipsc/ctrl/ipsc_wiring.h"

#include <arpa/inet.h>

#include <cstring>

#include "sdk/core/cswm/cswm_channel.h"
#include "sdk/ike/cert/ike_cert.h"
#include "sdk/ike/exchange/ike_establish.h"
#include "sdk/ike/module/ike_module.h"
#include "sdk/ike/quick/ike_pfkey.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsec/io/ipsec_module.h"
#include "sdk/ipsc/ctrl/ipsc_route.h"
#include "sdk/ipsc/sockets/ipsc_ike_sock.h"
#include "sdk/ipsc/sockets/ipsc_sock.h"
#include "sdk/ipsc/task/ipsec_task.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_module.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_service.h"
#include "sdk/l2tp_ppp/ppp/ppp_module.h"
#include "sdk/l2tp_ppp/ppp/ppp_shell.h"

namespace {

// Read by the adapters at the time of each call, so the task operations can be set before or after
// the layer table is handed out.
IPSC_IPSEC_TASK_OPS_S g_ipsecTask{};
// One datagram and a byte more, so that a longer one shows and is dropped.
constexpr uint32_t kL2tpRecvMax = 2048;

// --- Receive dispatch ---------------------------------------------------------------------

uint32_t IpsecDataUp(MBUF *packet, uint32_t ip_header_len) {
    // The packet is handed over with the call. With no data plane to take it, it has to be
    // destroyed here or it would leak.
    if (g_ipsecTask.pfDataUp == nullptr) {
        (void)MBUF_Destroy(packet);
        return 1;
    }
    return g_ipsecTask.pfDataUp(packet, ip_header_len);
}

uint32_t IkeDataUp(uint8_t *data, uint32_t len) {
    return ike::IKE_ProcessDataUp(data, len);
}

uint32_t L2tpDataUp(MBUF *packet, uint32_t len) {
    return L2TP_ProcessDataUp(packet, len);
}

uint32_t SockRecvInterfaceInit() {
    // The initialisers are positional: IPsec, IKE, then L2TP.
    IPSC_COMM_SOCK_INTERFACE_S table{&IpsecDataUp, &IkeDataUp, &L2tpDataUp};
    return IPSC_COMM_SockRecvInterfaceInit(&table);
}

uint32_t Resolve(const char *text, uint32_t *host_order) {
    const IPSC_NETC_OPS_S &ops = IPSC_COMM_GetNetcOps();
    uint64_t address = 0;
    // The lookup yields 64 bits. Zero and anything that does not fit 32 bits count as failures,
    // and the output is left untouched then, so callers must test the result before using it.
    if (ops.pfGetIpAddressByName == nullptr || ops.pfGetIpAddressByName(text, &address) != 0 ||
        address == 0 || address > UINT32_MAX) {
        return 1;
    }
    *host_order = static_cast<uint32_t>(address);
    return 0;
}

uint32_t LocalIp(uint32_t peer, uint32_t *local) {
    uint64_t address = 0;
    // An address that does not fit 32 bits is refused instead of being cut to a wrong one; on
    // failure the output is not written.
    if (IPSC_COMM_GetLocalIPbyRoute(peer, &address) != 0 || address > UINT32_MAX) {
        return 1;
    }
    *local = static_cast<uint32_t>(address);
    return 0;
}

// --- IPsec task and IKE ---------------------------------------------------------------

uint32_t IpsecReadConfig(IPSC_CONFIG_S *config) {
    // A missing entry reports failure, not success, so a start over IPsec stops at this step
    // instead of going on without a data plane. The next two adapters do the same.
    return g_ipsecTask.pfReadConfig != nullptr ? g_ipsecTask.pfReadConfig(config) : 1;
}
uint32_t IpsecTaskRunInit() {
    return g_ipsecTask.pfTaskRunInit != nullptr ? g_ipsecTask.pfTaskRunInit() : 1;
}
uint32_t IpsecInit() {
    return g_ipsecTask.pfInit != nullptr ? g_ipsecTask.pfInit() : 1;
}
void IpsecTaskRunUnInit() {
    // Stopping has no result to report, so a missing entry is simply skipped and a stop works even
    // if nothing was registered.
    if (g_ipsecTask.pfTaskRunUnInit != nullptr) {
        g_ipsecTask.pfTaskRunUnInit();
    }
}

void IkeReadConfig(IPSC_CONFIG_S *config) {
    ike::IKE_ReadConfig(config);
}
uint32_t IkeInit() {
    return ike::IKE_Init(&ike::g_stIKECfg);
}
uint16_t IkeLocalPort() {
    // The port comes back as the message's return value and is cut to 16 bits. L2tpInit replaces a
    // zero with L2TP's own port.
    ike::IKE_PROCESS_MSG_S msg{ike::IKE_MSG_GET_L2TP_PORT, 0};
    return static_cast<uint16_t>(ike::IKE_ProcessMsg(&msg));
}
void IkeDeleteAllSa() {
    ike::IKE_DeleteAllSA_Proc();
}
void IkeModeCfgClear() {
    // Both marks are cleared together, so a new connection starts with neither the disable setting
    // nor the finished exchange of the one before.
    ike::g_uiDISEnableModeCfg = 0;
    ike::g_bISTransaction = 0;
}
void IkeSetDisableModeCfg(uint32_t value) {
    ike::g_uiDISEnableModeCfg = value;
}
uint32_t IkeModeCfgRoutes(const uint32_t **pairs, uint32_t *count) {
    // The transaction exchange's split routes are not kept by this IKE yet:
    // without them the default route goes through the interface.
    *pairs = nullptr;
    *count = 0;
    return ike::g_bISTransaction;
}

// --- L2TP ---------------------------------------------------------------------------------

uint32_t L2tpInit(uint16_t local_port) {
    // In L2TP-only mode the IKE chose no port: the socket's own port 1701
    // goes into the head.
    g_stL2TPCfg.usLocalPort = local_port != 0 ? local_port : IPSC_L2TP_PORT;
    return L2TP_Init(&g_stL2TPCfg);
}

uint64_t VpnType() {
    return g_ulVpnType;
}

uint32_t L2tpIpsecDown(MBUF *packet, uint32_t reserved) {
    // As on the way up, the packet is used up whatever the result: either the data plane takes it
    // or it is destroyed here.
    if (g_ipsecTask.pfDataDown == nullptr) {
        (void)MBUF_Destroy(packet);
        return 1;
    }
    return g_ipsecTask.pfDataDown(packet, reserved);
}

int32_t L2tpSockRecv(uint32_t chid, uint32_t /*events*/, void * /*user*/) {
    uint8_t buffer[kL2tpRecvMax + 1];
    // The buffer holds 2049 bytes: a datagram of 2048 is passed on, while a result of 2049 shows
    // that it was longer and possibly cut, so it is dropped.
    const int32_t n = g_pfIPSCChannelRecv(chid, buffer, sizeof buffer);
    if (n > static_cast<int32_t>(kL2tpRecvMax)) {
        DDM_LOG(kL2tp, kWarn, "[%lu][L2TP socket receive][datagram over %u bytes dropped]",
                kL2tpRecvMax);
        return 0;
    }
    // Errors and empty reads (n of 0 or less) are handed on too; only oversized datagrams are
    // dealt with here.
    L2TP_Sock_Receive(buffer, n, &g_stL2TPSockinfo);
    return 0;
}

// Opens the socket, sets its options and binds its read event, in that order, since the channel
// belongs to the open socket. Each failure closes the socket, so nothing half open is left behind.
// The record is filled only at the end, with the addresses as stored and the ports in network
// order.
uint32_t L2tpSockOpen(L2TP_SockRecord *record) {
    if (IPSC_COMM_InitUDP(&g_stIPSCL2TPSockinfo, IPSC_SOCK_L2TP) != 0 ||
        IPSC_COMM_ConnSetopt(IPSC_SOCK_L2TP) != 0) {
        IPSC_COMM_CloseSock(&g_stIPSCL2TPSockinfo);
        return 1;
    }
    const IPSC_NETC_OPS_S &ops = IPSC_COMM_GetNetcOps();
    cswm_channel *channel =
        ops.pfChannel != nullptr ? ops.pfChannel(g_stIPSCL2TPSockinfo.pstSock) : nullptr;
    // The null test comes first, so the bind is never tried without a channel.
    if (channel == nullptr ||
        g_pfIPSCChannelBind(channel, CSWM_EV_READ, CSWM_DELIVER_LOOP, &L2tpSockRecv, nullptr) < 0) {
        DDM_LOG(kL2tp, kError, "[%lu][L2TP socket open failed][reason:channel bind error]");
        IPSC_COMM_CloseSock(&g_stIPSCL2TPSockinfo);
        return 1;
    }
    *record =
        L2TP_SockRecord{static_cast<uint32_t>(g_pstSocketCfg->ulPeerAddr), htons(IPSC_L2TP_PORT),
                        static_cast<uint32_t>(g_pstSocketCfg->ulLocalAddr), htons(IPSC_L2TP_PORT)};
    return 0;
}

int64_t L2tpSockSend(const uint8_t *data, uint64_t length) {
    const IPSC_NETC_OPS_S &ops = IPSC_COMM_GetNetcOps();
    // The length check keeps the cast below honest: 0x100000005 would otherwise go out as 5 bytes
    // and look like a successful send.
    if (g_stIPSCL2TPSockinfo.pstSock == nullptr || ops.pfSend == nullptr || length > UINT32_MAX) {
        return -1;
    }
    return ops.pfSend(g_stIPSCL2TPSockinfo.pstSock, data, static_cast<uint32_t>(length));
}

void L2tpSockClose() {
    IPSC_COMM_CloseSock(&g_stIPSCL2TPSockinfo);
}

uint32_t L2tpLocalIp(uint32_t peer, uint32_t *local) {
    return LocalIp(peer, local);
}

// Two shapes of the same report: L2TP's seam passes a 64-bit code and wants no result, the hook
// behind NotifyErr32 passes 32 bits and expects one. Here only the low half of the code is kept.
void NotifyErr64(uint64_t code, const char *text) {
    IPSC_COMM_NotifyErrCode(static_cast<uint32_t>(code), text);
}

uint32_t NotifyErr32(uint32_t code, const char *text) {
    IPSC_COMM_NotifyErrCode(code, text);
    return 0;
}

// --- IPsec task adapter and data plane --------------------------------------------------

uint32_t TaskReadConfig(IPSC_CONFIG_S *config) {
    return IPSec_ReadConfig(config);
}
uint32_t TaskInit() {
    return IPSEC_Init(&g_stIPSecCfg);
}
uint32_t TaskDataUp(MBUF *packet, uint32_t ip_header_len) {
    return IPSEC_ProcessDataUp(packet, ip_header_len);
}
uint32_t TaskDataDown(MBUF *packet, uint32_t reserved) {
    return IPSEC_ProcessDataDown(packet, reserved);
}

// The IKE's PF_KEY requests go to the data plane.
uint32_t IkePfkeyToDataPlane(void *msg) {
    // The IKE's hook carries an untyped pointer, so this cast holds only as long as the IKE passes
    // an IKE_PFKEY_MSG_S.
    return IPSEC_ProcessPFK(static_cast<IKE_PFKEY_MSG_S *>(msg));
}

// The data plane's sends (ESP in UDP on the IKE's NAT-T socket, or the ESP
// socket) go out through the socket layer.
uint32_t DataPlaneSend(IPSEC_SEND_MSG_S *msg, uint64_t /*unused*/) {
    // The record lives on the stack and points at the message's own bytes, so the data must stay
    // valid for the whole call. The socket flag goes through unchanged.
    ike::IPSC_SendMsg record{msg->pucData, msg->ulLength, msg->ulSockFlag, 0};
    return IPSC_SendPacket(&record, nullptr);
}

// --- PPP ----------------------------------------------------------------------------------

uint32_t PppInit() {
    return PPP_Init(&g_stPPPCfg);
}

}  // namespace

IPSC_IPSEC_TASK_OPS_S IPSC_DefaultIpsecTaskOps() {
    IPSC_IPSEC_TASK_OPS_S ops{};
    // Entries whose signature already fits are used directly; the Task functions exist where a
    // configuration argument has to be supplied or a call passed on.
    ops.pfReadConfig = &TaskReadConfig;
    ops.pfTaskRunInit = &IPSEC_TaskRun_Init;
    ops.pfInit = &TaskInit;
    ops.pfTaskRunUnInit = &IPSEC_TaskRun_UnInit;
    ops.pfDataUp = &TaskDataUp;
    ops.pfDataDown = &TaskDataDown;
    return ops;
}

void IPSC_WireIpsec() {
    const IPSC_IPSEC_TASK_OPS_S task = IPSC_DefaultIpsecTaskOps();
    IPSC_SetIpsecTaskOps(&task);
    IPSEC_SetStepPost(&IPSC_PostStep);
    IPSC_COMM_RegisterIke();
    // These two calls are the two halves of one link. The first gives the IKE its way out to the
    // sockets and its PF_KEY requests to the data plane; the second gives the data plane its own
    // sends and the way back to the IKE. With only one of them set, traffic would run in one
    // direction.
    ike::IKE_SetOuterEntries(&IPSC_SendPacket, &IkePfkeyToDataPlane);
    IPSEC_BindOuter(&DataPlaneSend, &ike::IKE_ProcessPFK);
    ike::g_stIKEEngineHooks.pfStartNegotiation = &ike::pf_key_v2_acquire;
    ike::g_stIKEEngineHooks.pfAcquire = &ike::pf_key_v2_notice_acquire;
    ike::g_stIKEEngineHooks.pfExpire = &ike::pf_key_v2_notice_expire;
}

void IPSC_SetCertFolder(const char *folder) {
    // Null becomes an empty string, so the IKE's certificate code is never given a null pointer.
    ike::ike_cert_set_dir(folder != nullptr ? folder : "");
}

void IPSC_SetIpsecTaskOps(const IPSC_IPSEC_TASK_OPS_S *ops) {
    // The table is copied, so a local one will do. Null empties it, after which the adapters above
    // return 1 and destroy the packets they are given.
    g_ipsecTask = ops != nullptr ? *ops : IPSC_IPSEC_TASK_OPS_S{};
}

// Returned by value and not installed, so a caller can replace single entries before passing the
// table to IPSC_SetLayerOps.
IPSC_LAYER_OPS_S IPSC_DefaultLayers() {
    IPSC_LAYER_OPS_S ops{};
    ops.pfSockRecvInterfaceInit = &SockRecvInterfaceInit;
    ops.pfResolve = &Resolve;
    ops.pfGetLocalIP = &LocalIp;
    ops.pfIpsecReadConfig = &IpsecReadConfig;
    ops.pfIpsecTaskRunInit = &IpsecTaskRunInit;
    ops.pfIpsecInit = &IpsecInit;
    ops.pfIpsecTaskRunUnInit = &IpsecTaskRunUnInit;
    ops.pfIkeReadConfig = &IkeReadConfig;
    ops.pfIkeTaskRunInit = &IKE_TaskRun_Init;
    ops.pfIkeInit = &IkeInit;
    ops.pfIkeLocalPort = &IkeLocalPort;
    ops.pfIkeDeleteAllSa = &IkeDeleteAllSa;
    ops.pfIkeTaskRunUnInit = &IKE_TaskRun_UnInit;
    ops.pfIkeModeCfgClear = &IkeModeCfgClear;
    ops.pfIkeSetDisableModeCfg = &IkeSetDisableModeCfg;
    ops.pfIkeModeCfgRoutes = &IkeModeCfgRoutes;
    ops.pfL2tpReadConfig = &L2TP_ReadConfig;
    ops.pfL2tpTaskRunInit = &L2TP_TaskRun_Init;
    ops.pfL2tpInit = &L2tpInit;
    ops.pfL2tpTaskRunUnInit = &L2TP_TaskRun_UnInit;
    ops.pfPppReadConfig = &PPP_ReadConfigure;
    ops.pfPppTaskRunInit = &PPP_TaskRun_Init;
    ops.pfPppInit = &PppInit;
    ops.pfPppGetNegoResult = &IOInner_PPPGetNegoResult;
    ops.pfPppTaskRunUnInit = &PPP_TaskRun_UnInit;
    ops.pfIOInnerFree = &IOInner_free;
    return ops;
}

void IPSC_WireLayers() {
    L2TP_ControllerOps l2tp{};
    l2tp.pfGetVpnType = &VpnType;
    l2tp.pfIpsecDataDown = &L2tpIpsecDown;
    l2tp.pfSockOpen = &L2tpSockOpen;
    l2tp.pfSockSend = &L2tpSockSend;
    l2tp.pfSockClose = &L2tpSockClose;
    l2tp.pfPostStep = &IPSC_PostStep;
    l2tp.pfGetLocalIPbyRoute = &L2tpLocalIp;
    l2tp.pfNotifyErrCode = &NotifyErr64;
    l2tp.pfVnicState = &IPSC_VnicState;
    L2TP_SetControllerOps(&l2tp);

    PPP_ShellOps ppp{};
    // PPP's two exits: frames for the peer go down into L2TP, received IP packets go up to the
    // inner interface. The L2TP_SetPppDataUp call below closes the loop for frames L2TP receives.
    ppp.pfFrameDown = &L2TP_ProcessDataDown;
    ppp.pfIpUp = &IOINNER_ProcessDataUp;
    PPP_SetShellOps(&ppp);
    PPP_SetPostStep(&IPSC_PostStep);
    L2TP_SetPppDataUp(&PPP_ProcessDataUp);

    ike::IKE_SetNotifyPost(&IPSC_IKE_SendNotify);
    IPSC_WireIpsec();
    g_pfIPSCNotifyErrCode = &NotifyErr32;

    // Installed last: the controller drives the layers through this table, so their seams are in
    // place before it can start one.
    const IPSC_LAYER_OPS_S layers = IPSC_DefaultLayers();
    IPSC_SetLayerOps(&layers);
}

void IPSC_UnwireLayers() {
    L2TP_SetControllerOps(nullptr);
    L2TP_SetPppDataUp(nullptr);
    PPP_SetShellOps(nullptr);
    PPP_SetPostStep(nullptr);
    ike::IKE_SetNotifyPost(nullptr);
    // Empties g_ipsecTask, so a packet that still reaches IpsecDataUp or L2tpIpsecDown afterwards
    // is destroyed there.
    IPSC_SetIpsecTaskOps(nullptr);
    IPSEC_SetStepPost(nullptr);
    ike::IKE_SetOuterEntries(nullptr, nullptr);
    IPSEC_BindOuter(nullptr, nullptr);
    ike::g_stIKEEngineHooks.pfStartNegotiation = nullptr;
    ike::g_stIKEEngineHooks.pfAcquire = nullptr;
    ike::g_stIKEEngineHooks.pfExpire = nullptr;
    g_pfIPSCNotifyErrCode = nullptr;
    IPSC_SetLayerOps(nullptr);
}
