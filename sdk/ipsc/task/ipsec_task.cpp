// Configuration, start and stop of the IPsec task, its up-calls and the ESP
// socket.
#include "sdk/ipsc/task/ipsec_task.h"

#include <cstring>

#include "platform/compat/vos_sock.h"
#include "sdk/core/tskm/tskm.h"
#include "sdk/ike/module/ike_module.h"
#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsec/defrag/ipsec_defrag.h"
#include "sdk/ipsec/io/ipsec_module.h"
#include "sdk/ipsec/sadb/ipsec_state.h"
#include "sdk/ipsc/sockets/ipsc_sock.h"
#include "sdk/ipsc/task/ipsec_task_ipv4.h"

kzqs_timer_id g_uiIKETimer = 0;

namespace {

// Starts null and is read by both posting up-calls, which then return 1 and post nothing. Stop
// does not clear it, so a registered function stays in use over later starts.
ipsec_step_post_fn g_step_post = nullptr;

// Fits IKE_ProcessTimer to the timer's callback type; the argument is registered as null and is
// not used.
void IkeTick(void * /*arg*/) {
    ike::IKE_ProcessTimer();
}

// The order matters: the receive binding needs the socket held in g_stESPSockinfo, so it comes
// last, after the options are set. A failure returns without closing anything; the record keeps
// what it holds until IPSEC_TaskRun_UnInit closes it.
uint32_t OpenEspSocket() {
    if (IPSC_COMM_InitUDP(&g_stESPSockinfo, IPSC_SOCK_ESP) != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Init IPSec task failed][reason:init ESP raw error]");
        return 1;
    }
    if (IPSC_COMM_ConnSetopt(IPSC_SOCK_ESP) != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Init IPSec task failed][reason:ESP connect set opt error]");
        return 1;
    }
    if (IPSEC_Sock_RecvCbESPInit() != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Init IPSec task failed][reason:init receive ESP Cb error]");
        return 1;
    }
    return 0;
}

}  // namespace

void IPSEC_SetStepPost(ipsec_step_post_fn post) {
    g_step_post = post;
}

// Rebuilds the whole configuration on each call, so nothing from an earlier connection survives.
// Both addresses come from g_pstSocketCfg, which has to be filled before this runs. A null
// configuration returns before the old values are touched.
uint32_t IPSec_ReadConfig(const IPSC_CONFIG_S *configuration) {
    if (configuration == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Read configure failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    g_stIPSecCfg = IPSEC_CFG_S{};
    g_stIPSecCfg.ulLifeKBytes = IPSEC_TASK_LIFE_KBYTES;
    g_stIPSecCfg.ulLifeSeconds = configuration->uiIpsecSaLifetime;
    g_stIPSecCfg.ulLocalAddr = g_pstSocketCfg->ulLocalAddr;
    g_stIPSecCfg.ulPeerAddr = g_pstSocketCfg->ulPeerAddr;
    // The group counts only while the switch is exactly 1: switch 1 with group 2 stores 2, switch
    // 0 with group 2 stores 0. The field holds eight bits.
    g_stIPSecCfg.ucPfsGroup =
        configuration->uiPfsSwitch == 1 ? static_cast<uint8_t>(configuration->uiPfsGroup) : 0;
    CryptoMapProposal &p = g_stIPSecCfg.stProposal;
    p.uiAhWord = IPSEC_TASK_AH_WORD;
    // Joins both algorithm flags into one word and forces the lowest bit on: flags 0x100 and
    // 0x2000 give 0x2101, and two zero flags still give 1.
    p.uiEspWord = configuration->uiEspAlgFlag1 | configuration->uiEspAlgFlag2 | 1U;
    p.usDesIvLen = 0;
    p.usKind = IPSEC_TASK_PROPOSAL_KIND;
    p.ucEncapMode = static_cast<uint8_t>(configuration->uiEncapMode);
    return 0;
}

uint32_t IPSEC_SendCompleteNotify(uint32_t /*code*/) {
    return g_step_post != nullptr ? g_step_post(IPSEC_STEP_COMPLETE, 0, nullptr) : 1;
}

uint32_t IPSEC_SendNotify(uint32_t code, const char *text) {
    if (text == nullptr) {
        DDM_LOG(kIpsec, kError,
                "[%lu][IPSEC Send notify failed][reason:invalid parameter][line:%d]", __LINE__);
        return 1;
    }
    return g_step_post != nullptr ? g_step_post(IPSEC_STEP_NOTIFY, code, text) : 1;
}

// Registers one function per message, reusing the same record, and stops at the first refusal;
// earlier registrations are not taken back. The pointers travel as void *, so the compiler will
// not notice if an up-call's signature stops matching what the data plane calls.
uint32_t IPSEC_AddrInterfaceInit() {
    IPSEC_MSG_REG_S reg{IPSEC_REG_COMPLETE, reinterpret_cast<void *>(&IPSEC_SendCompleteNotify)};
    if (IPSEC_ProcessMsg(&reg) != 0) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Init interface address failed][reason:send complete notify error]");
        return 1;
    }
    reg = {IPSEC_REG_NOTIFY, reinterpret_cast<void *>(&IPSEC_SendNotify)};
    if (IPSEC_ProcessMsg(&reg) != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Init interface address failed][reason:send notify error]");
        return 1;
    }
    reg = {IPSEC_REG_RECV_DATA, reinterpret_cast<void *>(&RecvFromIPSec)};
    if (IPSEC_ProcessMsg(&reg) != 0) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Init interface address failed][reason:receive data from ipsec error]");
        return 1;
    }
    return 0;
}

// Up-calls and reassembly are set up before the ESP socket is opened, because a packet arriving
// there can come back through RecvFromIPSec and need both. A failed step returns 1 and leaves the
// earlier ones standing for the stop to undo.
uint32_t IPSEC_TaskRun_Init() {
    if (IPSEC_AddrInterfaceInit() != 0) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Init IPSec task failed][reason:init interface address error]");
        return 1;
    }
    // Reassembly lives from task start to stop: the fragments of one
    // datagram may arrive under different SAs of the same connection.
    if (Defrag_Init() != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Init IPSec task failed][reason:init defrag error]");
        return 1;
    }
    // A tick left by a start that the controller did not stop would run
    // twice as often from here on.
    if (g_uiIKETimer != 0 && IPSC_Timer_IsValid(g_uiIKETimer) == 0) {
        (void)IPSC_Timer_Delete(g_uiIKETimer);
    }
    g_uiIKETimer = 0;
    if (IPSC_Timer_Create(IPSEC_TASK_IKE_TICK_MS, IkeTick, nullptr, &g_uiIKETimer,
                          IPSC_TIMER_PERIODIC) != 0) {
        // Keeps the id at 0 after a failed create, so that the next start does not take it for a
        // running timer.
        g_uiIKETimer = 0;
        DDM_LOG(kIpsec, kError,
                "[%lu][Init IPSec task failed][reason:Create IKE process timer error");
        return 1;
    }
    // With any switch value other than 1 the start succeeds without an ESP socket.
    if (g_pstSocketCfg->uiEspSwitch != 1) {
        return 0;
    }
    return OpenEspSocket();
}

// Releases the data plane first, then the sockets, then reassembly, and clears the configuration
// last. The IKE tick is not stopped here; g_uiIKETimer keeps its id.
void IPSEC_TaskRun_UnInit() {
    DDM_LOG(kIpsec, kInfo, "[%lu][Uninit IPSec task][start]");
    (void)IPSEC_Release();
    // Whatever a socket record holds is closed, whether or not its switch
    // is still set: a start that failed half-way leaves its socket there too.
    IPSC_COMM_CloseSock(&g_stESPSockinfo);
    IPSC_COMM_CloseSock(&g_stAHSockinfo);
    Defrag_Release();
    g_stIPSecCfg = IPSEC_CFG_S{};
}

uint32_t IPSEC_Sock_RecvCbESPInit() {
    const IPSC_NETC_OPS_S &ops = IPSC_COMM_GetNetcOps();
    int32_t fd = -1;
    int32_t err = 0;
    bool bound = false;
    if (g_stESPSockinfo.pstSock != nullptr && ops.pfChannel != nullptr && ops.pfGetFd != nullptr) {
        fd = ops.pfGetFd(g_stESPSockinfo.pstSock);
        // The callback gets the address of the global record, which stays valid however long the
        // channel lives. A negative result means the bind failed.
        bound = g_pfIPSCChannelBind(ops.pfChannel(g_stESPSockinfo.pstSock), CSWM_EV_READ,
                                    CSWM_DELIVER_LOOP, IPSEC_Sock_RecvCB, &g_stESPSockinfo) >= 0;
        // Read straight after the bind, before another call can change the socket error. If the
        // socket or an operation is missing, no bind is tried and the log shows channel -1 and
        // error 0.
        err = bound ? 0 : VOS_GetSocketError();
    }
    if (!bound) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Init receive ESP Cb failed][reason: task %u, channel(%d) bind error %d]",
                static_cast<unsigned>(SADP_Task_Self()), static_cast<int>(fd),
                static_cast<int>(err));
        return 1;
    }
    return 0;
}

// Returns 0 on every path, so a bad datagram is logged and dropped without the event loop seeing a
// failure.
int32_t IPSEC_Sock_RecvCB(uint32_t chid, uint32_t /*events*/, void *record) {
    if (record == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Receive IPSec CB failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 0;
    }
    uint8_t buf[IPSEC_TASK_RECV_MAX + 1];
    // A datagram of 2049 bytes or more fills the buffer, and the handler refuses it for being over
    // 2048.
    const int32_t n = g_pfIPSCChannelRecv(chid, buf, sizeof(buf));
    if (n < 0) {
        return 0;
    }
    if (IPSEC_SOCK_Handler(buf, n, record) != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Receive IPSec CB failed][reason:sock handler error]");
    }
    return 0;
}

uint32_t IPSEC_SOCK_Handler(const uint8_t *data, int32_t len, void *record) {
    using namespace pelk::ipsec::task;
    if (data == nullptr || record == nullptr || len < 0) {
        DDM_LOG(kIpsec, kError, "[%lu][IPSec Handler failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    const auto size = static_cast<size_t>(len);
    if (size > IPSEC_TASK_RECV_MAX) {
        DDM_LOG(kIpsec, kError, "[%lu][IPSec Handler failed][reason:datagram over %u bytes]",
                IPSEC_TASK_RECV_MAX);
        return 1;
    }
    // The data plane reads the outer header as it stands: nothing reaches it
    // that is not one whole IPv4 packet of ESP or AH.
    Ipv4Head head;
    const Ipv4Fault fault = ReadIpv4Head(data, size, size, &head);
    // Stricter than the inner receive path, which cuts trailing bytes: a 1400-byte datagram whose
    // header says 1380 passes ReadIpv4Head but is dropped here.
    if (fault != Ipv4Fault::kNone || head.total != size) {
        DDM_LOG(kIpsec, kError, "[%lu][IPSec Handler failed][reason:%s, %zu bytes]",
                fault != Ipv4Fault::kNone ? Ipv4FaultText(fault) : "total length not the datagram",
                size);
        return 1;
    }
    if (head.proto != kProtoEsp && head.proto != kProtoAh) {
        DDM_LOG(kIpsec, kError, "[%lu][IPSec Handler failed][reason:protocol %u not ESP or AH]",
                static_cast<unsigned>(head.proto));
        return 1;
    }
    MBUF *m = MBUF_CreateByCopyBuffer(IPSEC_TASK_MBUF_HEADROOM, size, data, MBUF_TYPE_DATA,
                                      IPSEC_TASK_MBUF_MID);
    if (m == nullptr) {
        DDM_LOG(kIpsec, kError,
                "[%lu][IPSec Handler failed][reason:mbuf create by copy buffer error]");
        return 1;
    }
    // The packet already exists at this point, so this exit has to destroy it. Once handed to the
    // entry it is not touched again, and the entry's result does not change the return value.
    if (g_stIPSCCOMMSockInterface.pfIpsecDataUp == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][IPSec Handler failed][reason:no IPsec data plane]");
        (void)MBUF_Destroy(m);
        return 1;
    }
    (void)g_stIPSCCOMMSockInterface.pfIpsecDataUp(m, static_cast<uint32_t>(head.header_len));
    return 0;
}
