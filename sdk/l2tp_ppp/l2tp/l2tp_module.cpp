/*
 * Keeps the shared state of the L2TP layer, starts and stops the protocol, and passes packets
 * between the controller, PPP and the service below. L2TP_ReadConfig fills g_stL2TPCfg; L2TP_Init
 * copies a configuration into g_stVpdnGroup, draws the local ids and starts the call; L2TP_Release
 * sends the StopCCN and frees the records. Calls out of the layer go through function pointers, so
 * the controller table and the PPP entry must be set before L2TP_Init, and L2TP_TaskRun_Init must
 * have registered the send path before packets can leave.
 */
#include "sdk/l2tp_ppp/l2tp/l2tp_module.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "platform/compat/vos_sock.h"
#include "sdk/ipsc_base/base/ipsc_random.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_input.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_lock.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_log.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_output.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_tunnel.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_wire.h"

L2TP_Config g_stL2TPCfg{};
L2TP_VpdnGroup g_stVpdnGroup{};
// The layer has one tunnel and one call at a time. Both are looked up again after any step that
// may free them, such as a wait that gives up the lock.
L2TP_Tunnel *g_pstTunnel = nullptr;
L2TP_Call *g_pstCall = nullptr;
// L2TP_GetLocalID gives this and g_usCallID the same number. Received data must carry this one as
// its tunnel id.
uint64_t g_ulTunnelID = 0;
uint16_t g_usCallID = 0;
uint16_t g_usTunnelID = 0;
uint16_t g_usLocalCallID = 0;
uint64_t g_ulLocalAddr = 0;
uint16_t g_usLocalPort = 0;
uint64_t g_ulKZQTID_L2TP = 0;
uint64_t g_ulL2tpTimerQueID = 0;

// Stays null until L2TP_LoadDll copies the registered entry into it, so a frame that comes up
// before L2TP_Init is destroyed in L2TP2PPP.
L2TP_PppDataUpFn g_L2TP2PPP = nullptr;
L2TP_ServiceFn g_L2TP2Service = nullptr;
L2TP_CompleteFn g_L2TPComplete = nullptr;
L2TP_NotifyFn g_L2TPNotify = nullptr;
char g_acNotifyMsg[L2TP_NOTIFY_TEXT_LEN] = {};
L2TP_SockRecord g_stL2TPSockinfo{};

namespace {

L2TP_ControllerOps g_stControllerOps{};
L2TP_PppDataUpFn g_pfPppDataUp = nullptr;

// Takes the array by reference, so the size is the real one and a plain pointer does not compile.
// OPENSSL_cleanse is used because the compiler may not drop it the way it can drop a memset on
// memory that is not read again.
template <size_t N>
void Wipe(char (&text)[N]) {
    OPENSSL_cleanse(text, N);
}

// Copies at most N - 1 bytes of a text and terminates it.
template <size_t N, size_t M>
void CopyText(char (&to)[N], const char (&from)[M]) {
    // The source array is at least as large as the target, so strnlen with N - 1 stays inside it
    // even when the text has no terminator. A longer text is cut: a target of 8 takes 7 characters
    // and the zero.
    static_assert(N <= M);
    const size_t n = strnlen(from, N - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

}  // namespace

std::recursive_mutex &L2TP_Lock() {
    static std::recursive_mutex lock;
    return lock;
}

// The _any variant is needed because std::condition_variable works only with std::mutex, and the
// L2TP lock is recursive.
std::condition_variable_any &L2TP_SendWindowEmptied() {
    static std::condition_variable_any emptied;
    return emptied;
}

// The table is copied, so the caller's one may go away afterwards. Null empties all entries, which
// is why users test an entry before calling it.
void L2TP_SetControllerOps(const L2TP_ControllerOps *ops) {
    const L2TP_LockGuard guard(L2TP_Lock());
    g_stControllerOps = ops != nullptr ? *ops : L2TP_ControllerOps{};
}

const L2TP_ControllerOps &L2TP_GetControllerOps() {
    return g_stControllerOps;
}

void L2TP_SetPppDataUp(L2TP_PppDataUpFn entry) {
    const L2TP_LockGuard guard(L2TP_Lock());
    g_pfPppDataUp = entry;
}

// --- Configuration ---------------------------------------------------------------------

uint32_t L2TP_ReadConfig(IPSC_CONFIG_S *configuration) {
    // Checks the connection record and fills g_stL2TPCfg from it. The global is reset first and
    // filled step by step, so after a 1 it holds only part of a configuration and must not be used
    // for a start.
    if (configuration == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Read configure failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    const L2TP_LockGuard guard(L2TP_Lock());
    // The tunnel password leaves the connection record on every path.
    struct WipeOnExit {
        IPSC_CONFIG_S *c;
        // Runs before the lock is given up, because the guard was declared earlier and is
        // destroyed later. On success the password has been copied by then.
        ~WipeOnExit() { Wipe(c->szTunnelPassword); }
    } wipe{configuration};

    Wipe(g_stL2TPCfg.szPassword);
    g_stL2TPCfg = L2TP_Config{};
    g_stL2TPCfg.ulHideAvp = 0;
    g_stL2TPCfg.usLnsNum = 1;
    char lns_text[IPSC_CFG_TEXT_LEN];
    CopyText(lns_text, configuration->szLnsAddr);
    const uint32_t lns = VOS_inet_addr(lns_text);
    if (lns == 0 || lns == 0xFFFFFFFFU) {
        DDM_LOG(kL2tp, kError, "[%lu][Read configure failed][reason:invalid lns address]");
        return 1;
    }
    g_stL2TPCfg.aulLnsAddr[0] = lns;
    uint32_t local = 0;
    const auto &ops = g_stControllerOps;
    // The local address is the one the route to the LNS would use, so the LNS address has to be
    // known first. A missing table entry counts as a failed lookup.
    if (ops.pfGetLocalIPbyRoute == nullptr || ops.pfGetLocalIPbyRoute(lns, &local) != 0) {
        if (ops.pfNotifyErrCode != nullptr) {
            ops.pfNotifyErrCode(L2TP_NOTIFY_ROUTE, "get local IP by route table error");
        }
        DDM_LOG(kL2tp, kError, "[%lu][Read configure failed][reason:get local ip error]");
        return 1;
    }
    g_stL2TPCfg.ulLocalAddr = local;
    g_stL2TPCfg.ulHelloInterval = L2TP_HELLO_INTERVAL_S;
    // The SCCRQ carries the host name in a 50-byte field: a longer name is
    // refused here rather than sent as an empty Host Name.
    const size_t host_length = strnlen(configuration->szHostName, IPSC_CFG_TEXT_LEN);
    if (host_length >= L2TP_AVP_NAME_BOUND) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Read configure failed][reason:host name of %zu characters, at most %zu]",
                host_length, L2TP_AVP_NAME_BOUND - 1);
        return 1;
    }
    CopyText(g_stL2TPCfg.szHostName, configuration->szHostName);
    g_stL2TPCfg.ulTunnelAuth = configuration->uiTunnelAuthSwitch;
    // The password is taken over only when the switch is exactly 1; otherwise the copy in
    // g_stL2TPCfg stays empty.
    if (configuration->uiTunnelAuthSwitch == 1) {
        CopyText(g_stL2TPCfg.szPassword, configuration->szTunnelPassword);
    }
    return 0;
}

// --- Task side ---------------------------------------------------------------------------

uint32_t L2TP_ProcessMsg(const L2TP_MsgReg *registration) {
    // Stores one callback according to its type. The generic pointer is cast back to the signature
    // that belongs to ulType, so the type given must match the function registered: calling
    // through the wrong signature is undefined.
    if (registration == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][L2TP Process message failed][reason:invalid parameter][line:%d]", __LINE__);
        return 1;
    }
    const L2TP_LockGuard guard(L2TP_Lock());
    switch (registration->ulType) {
        case L2TP_REG_SERVICE:
            g_L2TP2Service = reinterpret_cast<L2TP_ServiceFn>(registration->pfCallback);
            return 0;
        case L2TP_REG_COMPLETE:
            g_L2TPComplete = reinterpret_cast<L2TP_CompleteFn>(registration->pfCallback);
            return 0;
        case L2TP_REG_NOTIFY:
            g_L2TPNotify = reinterpret_cast<L2TP_NotifyFn>(registration->pfCallback);
            return 0;
        default:
            return 1;
    }
}

// Connects the three outward pointers to this layer's own functions: packets go to
// L2TP_SendPacket, completion and notification to the functions that post a step to the
// controller.
uint32_t L2TP_AddrInterfaceInit() {
    L2TP_MsgReg reg{L2TP_REG_SERVICE, reinterpret_cast<L2TP_Callback>(&L2TP_SendPacket)};
    if (L2TP_ProcessMsg(&reg) != 0) {
        DDM_LOG(kL2tp, kError, "[%lu][Address interface Init  failed][reason:send packet error]");
        return 1;
    }
    reg = {L2TP_REG_COMPLETE, reinterpret_cast<L2TP_Callback>(&L2TP_SendComplete)};
    if (L2TP_ProcessMsg(&reg) != 0) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Address interface init  failed][reason:send complete notify error]");
        return 1;
    }
    reg = {L2TP_REG_NOTIFY, reinterpret_cast<L2TP_Callback>(&L2TP_SendNotify)};
    if (L2TP_ProcessMsg(&reg) != 0) {
        DDM_LOG(kL2tp, kError, "[%lu][Address interface init failed][reason:send notify error]");
        return 1;
    }
    return 0;
}

uint32_t L2TP_TaskRun_Init() {
    if (L2TP_AddrInterfaceInit() != 0) {
        DDM_LOG(kL2tp, kError, "[%lu][Init L2TP task failed][reason:init interface address error]");
        return 1;
    }
    const auto &ops = g_stControllerOps;
    // Over IPsec the datagrams travel through the data plane; the L2TP
    // socket exists only in L2TP-only mode.
    if (ops.pfGetVpnType != nullptr && ops.pfGetVpnType() == L2TP_VPN_OVER_IPSEC) {
        return 0;
    }
    // Also reached when the controller has no pfGetVpnType: an unknown type counts as L2TP-only,
    // the same choice L2TP_SendPacket makes.
    if (ops.pfSockOpen == nullptr || ops.pfSockOpen(&g_stL2TPSockinfo) != 0) {
        DDM_LOG(kL2tp, kError, "[%lu][Init L2TP task failed][reason:init l2tp UDP error]");
        return 1;
    }
    return 0;
}

// The order matters: the tunnel is stopped while the socket is still open, so the StopCCN can
// leave; then the socket is closed; then the records and passwords are cleared under the lock.
void L2TP_TaskRun_UnInit() {
    DDM_LOG(kIpsc, kInfo, "[%lu][Uninit L2TP task][start]");
    (void)L2TP_Release();
    // Closed outside the L2TP lock: closing may wait for a receive callback
    // of the socket's channel, which itself waits for the lock.
    if (g_stControllerOps.pfSockClose != nullptr) {
        g_stControllerOps.pfSockClose();
    }
    const L2TP_LockGuard guard(L2TP_Lock());
    g_stL2TPSockinfo = L2TP_SockRecord{};
    Wipe(g_stVpdnGroup.szPassword);
    Wipe(g_stL2TPCfg.szPassword);
    g_stL2TPCfg = L2TP_Config{};
}

// --- Protocol start and stop -------------------------------------------------------------

uint32_t L2TP_LoadDll() {
    // No library is loaded; the entry stored by L2TP_SetPppDataUp becomes the active one. A later
    // change of that entry takes effect at the next L2TP_Init.
    g_L2TP2PPP = g_pfPppDataUp;
    return 0;
}

void L2TP_GetLocalID() {
    uint8_t byte = 0;
    if (IPSC_RandBytes(&byte, 1) != 0) {
        DDM_LOG(kL2tp, kWarn, "[%lu][L2TP Get local ID][get rand error]");
        g_usCallID = 1;
        g_ulTunnelID = 1;
        return;
    }
    // v lies between 0 and L2TP_MAX_LOCAL_ID - 1, so v + 1 still fits the range 1 to
    // L2TP_MAX_LOCAL_ID that L2TP_RecvPeerData demands. A draw of 5 right after 5 gives 6, and a
    // draw of 0 gives 1, since 0 is not a valid id.
    const auto v = static_cast<uint16_t>(byte % L2TP_MAX_LOCAL_ID);
    const uint16_t id = (v != 0 && v != g_usCallID) ? v : static_cast<uint16_t>(v + 1);
    g_usCallID = id;
    g_ulTunnelID = id;
}

// Copies the configuration into g_stVpdnGroup, from which L2TP_Up builds its request. Past the
// null check the password in the configuration is wiped on both outcomes, so the same record
// cannot serve a second authenticated start without being filled again.
uint32_t L2TP_Open(L2TP_Config *configuration) {
    if (configuration == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][L2TP Open failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    L2TP_ParaInit();
    g_ulLocalAddr = configuration->ulLocalAddr;
    L2TP_GetLocalID();
    g_usLocalPort = configuration->usLocalPort;
    Wipe(g_stVpdnGroup.szPassword);
    g_stVpdnGroup = L2TP_VpdnGroup{};
    g_stVpdnGroup.ulHideAvp = configuration->ulHideAvp;
    g_stVpdnGroup.ulTunnelAuth = configuration->ulTunnelAuth;
    g_stVpdnGroup.ulHelloInterval = configuration->ulHelloInterval;
    g_stVpdnGroup.ulDataSeq = 0;
    // Tested before the loop because the count is the only bound of the copy into aulLnsAddr. The
    // group keeps a count of 0 when this fails.
    if (configuration->usLnsNum > L2TP_MAX_LNS) {
        DDM_LOG(kL2tp, kError, "[%lu][L2TP Open failed][reason:lns ip address number max]");
        Wipe(configuration->szPassword);
        return 1;
    }
    for (size_t i = 0; i < configuration->usLnsNum; ++i) {
        g_stVpdnGroup.aulLnsAddr[i] = configuration->aulLnsAddr[i];
    }
    g_stVpdnGroup.usLnsNum = configuration->usLnsNum;
    g_stVpdnGroup.ulLocalAddr = configuration->ulLocalAddr;
    CopyText(g_stVpdnGroup.szHostName, configuration->szHostName);
    CopyText(g_stVpdnGroup.szPassword, configuration->szPassword);
    Wipe(configuration->szPassword);
    // L2TP_ProcInputPeerData compares the role with this value before it lets the peer switch
    // sequencing on or off.
    g_stVpdnGroup.uiRole = 2;
    g_ulKZQTID_L2TP = L2TP_TIMER_TASK_ID;
    return 0;
}

uint32_t L2TP_Start() {
    const uint32_t result = L2TP_Up();
    if (result != 0) {
        L2TP_Send_ErrorCodeNofity(L2TP_NOTIFY_START, " L2TP Negotiate Start Failed!");
    }
    return result;
}

uint32_t L2TP_Init(L2TP_Config *configuration) {
    if (configuration == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][L2TP Init failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    const L2TP_LockGuard guard(L2TP_Lock());
    (void)L2TP_LoadDll();
    // Opening comes first because the start reads the group and the ids it sets. The short circuit
    // keeps a failed opening from starting a call with half a configuration. The lock is held
    // across both.
    if (L2TP_Open(configuration) != 0 || L2TP_Start() != 0) {
        DDM_LOG(kL2tp, kError, "[%lu][L2TP Init failed][reason:start error]");
        return 1;
    }
    return 0;
}

namespace {

using L2TP_UniqueLock = std::unique_lock<std::recursive_mutex>;

// Over IPsec the controller deletes the SAs as soon as this layer has
// stopped: the LNS's acknowledgement of the StopCCN (and whatever it sends
// with it) must still find them, or it leaves the LNS in clear with the
// tunnel's ids readable. Waits, bounded, until the send window is empty;
// the wait gives the lock up, so the receive path can take the
// acknowledgement meanwhile. The caller holds the lock exactly once.
void AwaitStopCcnAck(L2TP_UniqueLock &lock) {
    const auto &ops = g_stControllerOps;
    if (ops.pfGetVpnType == nullptr || ops.pfGetVpnType() != L2TP_VPN_OVER_IPSEC) {
        return;
    }
    // The predicate is checked under the lock, before the wait and after each wake-up. Equal ulNs
    // and ulSendLow mean nothing sent is still unacknowledged. On a timeout wait_for returns the
    // predicate's last value, so an acknowledgement that arrives at the very end still counts.
    const bool acknowledged = L2TP_SendWindowEmptied().wait_for(
        lock, std::chrono::milliseconds(L2TP_STOPCCN_ACK_WAIT_MS), [] {
            const L2TP_Tunnel *tunnel = g_pstTunnel;
            return tunnel == nullptr || L2TP_Compare(tunnel->ulNs, tunnel->ulSendLow) == 0;
        });
    if (acknowledged) {
        DDM_LOG(kL2tp, kInfo, "[%lu][L2TP Stop][stopCCN acknowledged]");
    } else {
        DDM_LOG(kL2tp, kWarn, "[%lu][L2TP Stop][no acknowledgement of the stopCCN within %u ms]",
                L2TP_STOPCCN_ACK_WAIT_MS);
    }
}

// L2TP_Stop, with the wait for the StopCCN's acknowledgement when a lock
// is given.
uint32_t StopTunnel(L2TP_UniqueLock *lock) {
    // A null lock means "do not wait": the wait can give up one level of the lock only, so a
    // caller that may hold it more than once must not ask for it. Without a tunnel there is
    // nothing to do, and a repeated stop returns 0.
    L2TP_Tunnel *tunnel = g_pstTunnel;
    if (tunnel == nullptr) {
        return 0;
    }
    uint32_t result = 0;
    if (L2TP_SendStopCCN(tunnel, L2TP_RESULT_GENERAL_ERROR) != 0) {
        DDM_LOG(kL2tp, kWarn, "[%lu][L2TP Stop][send stopCCN failed]");
        // Only remembered: the clean-up below still runs. A 1 therefore says the peer was not
        // told, not that the tunnel still exists.
        result = 1;
    } else if (lock != nullptr) {
        AwaitStopCcnAck(*lock);
        // Nothing frees a tunnel that has sent its StopCCN; it is looked up
        // again all the same, since the lock was given up.
        tunnel = g_pstTunnel;
    }
    // The records go even when the StopCCN could not leave (a full window,
    // a tunnel already closing): kept, they would hold the secret and their
    // timers past the end of the connection.
    if (tunnel != nullptr) {
        if (L2TP_ClearAllCallsOnTunnel(tunnel, 1) != 0) {
            DDM_LOG(kL2tp, kWarn, "[%lu][L2TP Stop][clear all calls on tunnel error]");
        }
        if (L2TP_CleanupTunnel(tunnel, 1) != 0) {
            DDM_LOG(kL2tp, kWarn, "[%lu][L2TP Stop][clear tunnel error]");
        }
    }
    // The globals are tested, not the local pointer, so what is freed here is what the clean-up
    // above has left in place.
    if (g_pstTunnel != nullptr) {
        L2TP_FreeTunnel(g_pstTunnel);
        g_pstTunnel = nullptr;
    }
    if (g_pstCall != nullptr) {
        L2TP_FreeCall(g_pstCall);
        g_pstCall = nullptr;
    }
    g_usLocalCallID = 0;
    g_usTunnelID = 0;
    DDM_LOG(kL2tp, kInfo, "[%lu][L2TP Stop][success]");
    return result;
}

}  // namespace

// Takes no lock of its own and does not wait for the acknowledgement, so it can be used from
// inside the layer by code that already holds the lock.
uint32_t L2TP_Stop() {
    return StopTunnel(nullptr);
}

// Must be entered without the lock: a level held by the caller would survive the wait, the receive
// path could not get in, and the wait would run to its timeout.
uint32_t L2TP_Release() {
    L2TP_UniqueLock lock(L2TP_Lock());
    if (StopTunnel(&lock) != 0) {
        DDM_LOG(kL2tp, kError, "[%lu][L2TP Release failed][reason:stop error]");
        return 1;
    }
    return 0;
}

// --- Data entries ----------------------------------------------------------------------------

uint32_t L2TP_ProcessDataUp(MBUF *packet, uint64_t length) {
    if (packet == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][L2TP Process data up failed][reason:invalid parameter][line:%d]", __LINE__);
        return 1;
    }
    return L2TP_RecvDataFromSock(packet, length) != 0 ? 1 : 0;
}

// The unused length is the packet's own. On failure the packet is not released here, because
// L2TP_DataOutput has taken it over, just as in L2TP_HandleDataMsg.
uint32_t L2TP_ProcessDataDown(MBUF *packet, uint64_t /*length*/) {
    if (packet == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][L2TP Process data down failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    const L2TP_LockGuard guard(L2TP_Lock());
    if (L2TP_DataOutput(g_usLocalCallID, packet) != 0) {
        DDM_LOG(kL2tp, kError,
                "[%lu][L2TP Process data down failed][reason:lac receive packet error]");
        return 1;
    }
    return 0;
}

// --- Up-calls and their wrappers -----------------------------------------------------------------

uint32_t L2TP_SendComplete(uint64_t /*code*/) {
    // Without a post entry the step cannot reach the controller and 1 is returned. The code passed
    // in is not forwarded.
    const auto post = g_stControllerOps.pfPostStep;
    return post != nullptr ? post(L2TP_STEP_COMPLETE, 0, nullptr) : 1;
}

uint32_t L2TP_SendNotify(uint64_t code, const char *text) {
    const auto post = g_stControllerOps.pfPostStep;
    return post != nullptr ? post(L2TP_STEP_NOTIFY, code, text) : 1;
}

uint32_t L2TP2PPP(MBUF *packet, uint64_t length) {
    if (packet == nullptr || g_L2TP2PPP == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Send to ppp failed][reason:invalid parameter][line:%d]",
                __LINE__);
        // The frame is owned from the call on: without PPP it ends here.
        if (packet != nullptr) {
            (void)MBUF_Destroy(packet);
        }
        return 1;
    }
    return g_L2TP2PPP(packet, length);
}

// A 1 means no service was registered and the packet was not touched, so it is still the caller's.
// Once the service has been called the result is 0 even if sending failed.
uint32_t L2TP2Service(MBUF *packet) {
    if (packet == nullptr || g_L2TP2Service == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Send to service failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    (void)g_L2TP2Service(packet);
    return 0;
}

uint32_t L2TPComplete(uint64_t code) {
    if (g_L2TPComplete == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Send to Complete failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    (void)g_L2TPComplete(code);
    return 0;
}

void L2TP_Send_ErrorCodeNofity(uint64_t code, const char *text) {
    const L2TP_LockGuard guard(L2TP_Lock());
    if (text == nullptr || g_L2TPNotify == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Send notify  failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    // The buffer is shared by all notifications and overwritten by the next one; the lock keeps
    // two threads from mixing their texts. Clearing it and copying at most size - 1 bytes leaves
    // the text terminated, cut if it was too long.
    std::memset(g_acNotifyMsg, 0, sizeof g_acNotifyMsg);
    const size_t n = strnlen(text, sizeof g_acNotifyMsg - 1);
    std::memcpy(g_acNotifyMsg, text, n);
    (void)g_L2TPNotify(code, g_acNotifyMsg);
}

// --- The service below: IPsec data plane or the L2TP-only socket -------------------------------

uint32_t L2TP_SendPacket(MBUF *packet) {
    // Chooses the way out by VPN type and hands the packet over with its 28-byte head still on. If
    // the IPsec entry is missing the packet is destroyed here, so a non-null packet is consumed on
    // that path too.
    if (packet == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Send packet failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    const auto &ops = g_stControllerOps;
    if (ops.pfGetVpnType != nullptr && ops.pfGetVpnType() == L2TP_VPN_OVER_IPSEC) {
        if (ops.pfIpsecDataDown == nullptr) {
            DDM_LOG(kL2tp, kError, "[%lu][Send packet failed][reason:no ipsec data plane]");
            (void)MBUF_Destroy(packet);
            return 1;
        }
        return ops.pfIpsecDataDown(packet, 0);
    }
    return L2TP_Sock_Send(packet);
}

// Sends the UDP payload through the controller's socket and destroys the packet whatever the
// result.
uint32_t L2TP_Sock_Send(MBUF *packet) {
    if (packet == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Sock send failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    const uint64_t total = packet->ulTotalDataLength;
    if (total < L2TP_IPUDP_HEAD_LEN) {
        DDM_LOG(kL2tp, kError, "[%lu][Sock send failed][reason:packet of %lu bytes has no head]",
                static_cast<unsigned long>(total));
        (void)MBUF_Destroy(packet);
        return 1;
    }
    // The send entry takes one pointer and one length, so the packet has to lie in one block
    // first.
    if (packet->stDataBlockDescriptor.ulDataLength < total &&
        MBUF_PullUp(packet, total, L2TP_MID) != 0) {
        DDM_LOG(kL2tp, kError, "[%lu][Sock send failed][reason:make mbuf memory continuous error]");
        (void)MBUF_Destroy(packet);
        return 1;
    }
    const auto send = g_stControllerOps.pfSockSend;
    int64_t sent = -1;
    if (send != nullptr) {
        // The prepared IP and UDP head is skipped because the socket's own stack adds one: a
        // packet of 128 bytes hands over 100.
        sent = send(packet->stDataBlockDescriptor.pucData + L2TP_IPUDP_HEAD_LEN,
                    total - L2TP_IPUDP_HEAD_LEN);
    }
    (void)MBUF_Destroy(packet);
    return sent == -1 ? 1 : 0;
}

// Turns a socket payload into the form the IPsec path delivers, with 28 bytes in front for a head.
// A negative count is a failed receive and is ignored without a log line.
void L2TP_Sock_Receive(const uint8_t *payload, int64_t received, const L2TP_SockRecord *record) {
    if (record == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Receive L2TP CB failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    constexpr int64_t kMaxPayload = L2TP_SOCK_RECV_BUF - L2TP_IPUDP_HEAD_LEN;
    if (received < 0) {
        return;
    }
    // Checked before the cast to size_t and the allocation. A null payload is allowed only with a
    // count of 0, and the copy below is then skipped.
    if (received > kMaxPayload || (payload == nullptr && received != 0)) {
        DDM_LOG(kL2tp, kError, "[%lu][Receive L2TP CB failed][reason:datagram of %ld bytes]",
                static_cast<long>(received));
        return;
    }
    std::vector<uint8_t> buffer(L2TP_IPUDP_HEAD_LEN + static_cast<size_t>(received));
    if (received != 0) {
        std::memcpy(buffer.data() + L2TP_IPUDP_HEAD_LEN, payload, static_cast<size_t>(received));
    }
    if (L2TP_Sock_Handler(buffer.data(), buffer.size(), record) != 0) {
        DDM_LOG(kL2tp, kError, "[%lu][Receive L2TP CB failed][reason:sock handler error]");
    }
}

// Copies the datagram into a packet, writes its head and passes it on. The data are copied, so the
// caller may drop its buffer on return. A 0 means the packet was dispatched; whether L2TP accepted
// it is not reported.
uint32_t L2TP_Sock_Handler(const uint8_t *data, uint64_t length, const L2TP_SockRecord *record) {
    if (data == nullptr || record == nullptr || length < L2TP_IPUDP_HEAD_LEN) {
        DDM_LOG(kL2tp, kError, "[%lu][Handler failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    MBUF *packet =
        MBUF_CreateByCopyBuffer(L2TP_SOCK_HEADROOM, length, data, MBUF_TYPE_DATA, L2TP_MID);
    if (packet == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Handler failed][reason:create mbuf error]");
        return 1;
    }
    if (L2TP_Sock_AddIPUDPHeader(record, packet) != 0) {
        (void)MBUF_Destroy(packet);
        return 1;
    }
    // The controller may put its own dispatch in between; without one the packet goes straight up
    // on this thread. Either way it is no longer owned here.
    const auto dispatch = g_stControllerOps.pfRecvDispatch;
    (void)(dispatch != nullptr ? dispatch(packet, length) : L2TP_ProcessDataUp(packet, length));
    return 0;
}

// Writes an IPv4 and UDP head over the first 28 bytes, which must already be there and in one
// block. The total is limited to 0xFFFF because the length field has 16 bits.
uint32_t L2TP_Sock_AddIPUDPHeader(const L2TP_SockRecord *record, MBUF *packet) {
    if (record == nullptr || packet == nullptr ||
        packet->stDataBlockDescriptor.ulDataLength < L2TP_IPUDP_HEAD_LEN ||
        packet->ulTotalDataLength > 0xFFFF) {
        DDM_LOG(kL2tp, kError, "[%lu][Add UDP header failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    const uint64_t total = packet->ulTotalDataLength;
    uint8_t *h = packet->stDataBlockDescriptor.pucData;
    // Clears the fields not set below, the two checksums among them, so they stay zero.
    std::memset(h, 0, L2TP_IPUDP_HEAD_LEN);
    h[0] = L2TP_IP_VHL;
    h[2] = static_cast<uint8_t>(total >> 8);
    h[3] = static_cast<uint8_t>(total);
    h[8] = L2TP_SOCK_IP_TTL;
    h[9] = L2TP_IPPROTO_UDP;
    // The peer is the source and this side the destination, since the datagram is an incoming one.
    // Addresses and ports are copied as bytes, so the record must hold them in network order.
    std::memcpy(h + 12, &record->uiPeerAddr, 4);
    std::memcpy(h + 16, &record->uiLocalAddr, 4);
    std::memcpy(h + 20, &record->usPeerPort, 2);
    std::memcpy(h + 22, &record->usLocalPort, 2);
    // The UDP length counts its 8-byte header but not the IP header: a packet of 128 bytes gives
    // 108, written high byte first.
    const uint64_t udp = total - L2TP_IP_HEAD_LEN;
    h[24] = static_cast<uint8_t>(udp >> 8);
    h[25] = static_cast<uint8_t>(udp);
    return 0;
}
