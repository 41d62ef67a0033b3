/*
 * Drives one L2TP connection, with or without IPsec beneath it, as a chain of step messages posted
 * to the controller's own task. An ioctl enters through IPSC_Proc_Entry and becomes a start or
 * stop step; RunStep then runs one handler per message. With IPsec the steps go 23, 13, 14, 18,
 * 19, 16, 1, 2, 5, 7, 8, 9, 11, 12; without it, step 1 follows 23 directly. A handler posts the
 * next step itself, or leaves that to an up-call once a negotiation is done. The handlers share
 * the two operation tables, which have to be installed first, and the started flags that IPSC_Stop
 * uses to choose what to tear down.
 */
#include "sdk/ipsc/ctrl/ipsc_ctrl.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include "platform/bytes/secret_wipe.h"
#include "platform/compat/vos_sock.h"
#include "platform/core/vos_compat_mem.h"
#include "platform/safec/safec.h"
#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc/ctrl/ipsc_ctrl_internal.h"
#include "sdk/ipsc/ctrl/ipsc_route.h"
#include "sdk/ipsc/sockets/ipsc_sock.h"
#include "sdk/ipsc/task/ipsec_task.h"
#include "sdk/l2tp_ppp/ppp/ppp_shell.h"

uint32_t g_ulIPSClientId = 0;
// 1 once a failure of the current connection has been reported; StepStart and IPSC_Stop put it
// back to 0.
uint32_t g_bMsgCallback = 0;
// 1 from the successful start of inner I/O in StepIoInner until IPSC_Stop.
uint32_t g_bIsEnableVnic = 0;
// Set by IPSC_Proc_ReadConfigure: 3 with IPsec, 1 for L2TP alone.
uint64_t g_ulVpnType = 1;
IPSC_STARTED_S g_stIPSCStarted{};

namespace {

// Both tables are empty until they are set, so an entry is tested for null before it is called.
IPSC_CLIENT_OPS_S g_client{};
IPSC_LAYER_OPS_S g_layers{};
constexpr uint32_t kTextMid = 0;
constexpr uint32_t kClientNormal = 1;

// Flags that up-calls and timers read or set from other threads.
std::atomic_ref<uint32_t> MsgCallback() {
    return std::atomic_ref<uint32_t>(g_bMsgCallback);
}
std::atomic_ref<uint32_t> ConnStatus() {
    return std::atomic_ref<uint32_t>(g_bConnStatus);
}

// Only the value 1 selects IPsec; any other value means L2TP alone.
bool IpsecMode(const IPSC_CONFIG_S &config) {
    return config.uiIPsecSwitch == 1;
}

// A copy of a report text that the step message owns.
char *CopyText(const char *text) {
    // A null text is valid and gives null, so a caller that must notice a failed allocation has to
    // test its own text too, as IPSC_PostStep does.
    if (text == nullptr) {
        return nullptr;
    }
    // Longer texts are cut: one of 600 characters keeps 511, which with the terminator fills 512
    // bytes.
    const size_t n = strnlen(text, IPSC_STEP_TEXT_MAX - 1);
    auto *copy = static_cast<char *>(VOS_Malloc(kTextMid, n + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, n);
        copy[n] = '\0';
    }
    return copy;
}

// Names the steps whose pData FreeStepData may release as text. Step 17 stays out because its
// pData is a send record with its own way of being freed. A new step that carries text has to be
// added here, or its copy is never released.
bool StepOwnsText(uint32_t step) {
    return step == IPSC_STEP_L2TP_FAIL || step == IPSC_STEP_PPP_FAIL ||
           step == IPSC_STEP_IPSEC_NOTICE || step == IPSC_STEP_IKE_FAIL;
}

void FreeStepData(IPSC_BizCtrlMsg *msg) {
    if (StepOwnsText(msg->uiStep) && msg->pData != nullptr) {
        (void)VOS_Free(msg->pData);
    }
    // Cleared for every step, so a second call on the same message frees nothing.
    msg->pData = nullptr;
}

// For steps that need neither code nor text: both stay zero, so a failed post leaves nothing to
// free.
void Post(uint32_t step) {
    IPSC_BizCtrlMsg record{};
    record.uiStep = step;
    (void)IPSC_BizCtrlMsg_Send(&record);
}

void Progress(uint32_t code, const char *text) {
    IPSC_COMM_NotifyMsgCode(g_ulIPSClientId, IPSC_MODULE_ID, code, text);
}

// Replaces a host name in a configuration field by its address as text, so that later readers such
// as IPSC_Socket_ReadConfig can parse the field directly. The longest dotted form has 15
// characters and fits the 16-byte buffer with its terminator.
void ResolveToDotted(char *field, uint32_t host_order) {
    char dotted[16] = {};
    (void)VOS_IpAddrToStr(host_order, dotted);
    // Clearing the whole field first removes the tail of a longer host name and supplies the
    // terminator, which the copy below does not write.
    std::memset(field, 0, IPSC_CFG_TEXT_LEN);
    std::memcpy(field, dotted, strnlen(dotted, sizeof dotted - 1));
}

// Step 23.
void StepStart() {
    DDM_LOG(kIpsc, kInfo, "[%lu][IPSEC BIZCTL START][start]");
    // A new connection: its first failure is reported again, whether or not
    // a stop came in between.
    MsgCallback().store(0);
    // The proxy record is fetched at each start because IPSC_Stop wipes it.
    void *client = g_client.pfLookup != nullptr ? g_client.pfLookup(g_ulIPSClientId) : nullptr;
    if (client != nullptr && g_client.pfGetProxy != nullptr) {
        (void)g_client.pfGetProxy(client, &g_stProxyConf, sizeof g_stProxyConf);
    }
    // IPSC_Start has already reported its failure to the client, so a log line is enough here.
    if (IPSC_Start() != 0) {
        DDM_LOG(kIpsc, kError, "[%lu][Process Entry failed][reason:IPSEC start error]");
    }
}

void StepIpsecTask() {
    DDM_LOG(kIpsc, kInfo, "[%lu][IPSEC BIZCTL INIT][begin]");
    // Raised before the layer is initialized, so that a stop also tears down a layer whose
    // initialization failed half-way. The IKE, L2TP and PPP task steps do the same.
    g_stIPSCStarted.bIpsec = true;
    if (g_layers.pfIpsecTaskRunInit == nullptr || g_layers.pfIpsecTaskRunInit() != 0) {
        IPSC_COMM_NotifyErrCode(0x80007, "Step 3: IPSEC modules initialize failed.");
        return;
    }
    Post(IPSC_STEP_IPSEC_START);
}

// Goes straight on to IKE when it succeeds; the start steps of IKE, L2TP and PPP post nothing on
// success.
void StepIpsecStart() {
    DDM_LOG(kIpsc, kInfo, "[%lu][IPSEC BIZCTL CTRLMSG UP][begin]");
    if (g_layers.pfIpsecInit == nullptr || g_layers.pfIpsecInit() != 0) {
        IPSC_COMM_NotifyErrCode(0x8000A, "Step 3: IPSEC negotiation failed.");
        return;
    }
    Post(IPSC_STEP_IKE_TASK);
}

void StepIkeTask() {
    DDM_LOG(kIpsc, kInfo, "[%lu][IKE BIZCTL INIT][begin]");
    g_stIPSCStarted.bIke = true;
    if (g_layers.pfIkeTaskRunInit == nullptr || g_layers.pfIkeTaskRunInit() != 0) {
        IPSC_COMM_NotifyErrCode(0x80007, "Step 4: IKE modules initialize failed.");
        return;
    }
    Post(IPSC_STEP_IKE_START);
}

// On success the chain pauses here. It goes on when IPSC_IPSEC_SendCompleteNotify posts step 16,
// or the failure arrives as step 20 through IPSC_IKE_SendNotify.
void StepIkeStart() {
    DDM_LOG(kIpsc, kInfo, "[%lu][IKE BIZCTL CTRLMSG UP][begin]");
    if (g_layers.pfIkeInit == nullptr || g_layers.pfIkeInit() != 0) {
        IPSC_COMM_NotifyErrCode(0x80015, "Step 4: IKE negotiation failed.");
    }
}

void StepIpsecReady() {
    // A renegotiation, or an SA installed once the link is up, changes
    // nothing above IPsec.
    if (g_iPh1RenegoNum == 0 && g_iPh2RenegoNum == 0 && ConnStatus().load() == 0 &&
        !g_stIPSCStarted.bL2tp) {
        // Step 16 can come again while L2TP or PPP is still negotiating, when the connection
        // status is still 0. The bL2tp flag, raised by StepL2tpTask, keeps such a repeat from
        // starting L2TP a second time.
        Post(IPSC_STEP_L2TP_TASK);
    }
}

// Reached from StepIpsecReady when IPsec is on, and directly from IPSC_Start when it is off.
void StepL2tpTask() {
    DDM_LOG(kIpsc, kInfo, "[%lu][L2TP BIZCTL INIT][begin]");
    g_stIPSCStarted.bL2tp = true;
    if (g_layers.pfL2tpTaskRunInit == nullptr || g_layers.pfL2tpTaskRunInit() != 0) {
        IPSC_COMM_NotifyErrCode(0x80007, "Step 5: L2TP modules initialize failed.");
        return;
    }
    Post(IPSC_STEP_L2TP_START);
}

void StepL2tpStart() {
    DDM_LOG(kIpsc, kInfo, "[%lu][L2TP BIZCTL CTRLMSG UP][begin]");
    // The IKE gives its port in network order while pfL2tpInit takes host order. Port 4500 is
    // 0x1194; a little-endian machine reads the network form as 0x9411, and ntohs turns it back.
    // Without the entry the port passed on is 0.
    const uint16_t network_port =
        g_layers.pfIkeLocalPort != nullptr ? g_layers.pfIkeLocalPort() : 0;
    const uint16_t port = ntohs(network_port);
    if (g_layers.pfL2tpInit == nullptr || g_layers.pfL2tpInit(port) != 0) {
        IPSC_COMM_NotifyErrCode(0x80021, "Step 5: L2TP negotiation failed.");
    }
}

void StepL2tpUp() {
    DDM_LOG(kIpsc, kInfo, "[%lu][L2TP COMPELETE][begin]");
    Progress(0x80016, "Step 5: L2TP negotiation is completed.");
    Post(IPSC_STEP_PPP_TASK);
}

void StepPppTask() {
    DDM_LOG(kIpsc, kInfo, "[%lu][PPP BIZCTL INIT][begin]");
    g_stIPSCStarted.bPpp = true;
    if (g_layers.pfPppTaskRunInit == nullptr || g_layers.pfPppTaskRunInit() != 0) {
        IPSC_COMM_NotifyErrCode(0x80007, "Step 6: PPP modules initialize failed.");
        return;
    }
    Post(IPSC_STEP_PPP_START);
}

void StepPppStart() {
    DDM_LOG(kIpsc, kInfo, "[%lu][PPP BIZCTL CTRLMSG UP][begin]");
    if (g_layers.pfPppInit == nullptr || g_layers.pfPppInit() != 0) {
        IPSC_COMM_NotifyErrCode(0x80028, "Step 6: PPP negotiation failed.");
    }
}

// Only the code 0x4000 moves the connection on. Any other code is ignored and does not count as a
// failure.
void StepPppUp(uint64_t code) {
    DDM_LOG(kIpsc, kInfo, "[%lu][PPP COMPELETE][begin]");
    if (code != IPSC_PPP_UP_CODE) {
        return;
    }
    Progress(0x80022, "Step 6: PPP negotiation is completed.");
    if (g_layers.pfPppGetNegoResult == nullptr || g_layers.pfPppGetNegoResult() != 0) {
        DDM_LOG(kIpsc, kError,
                "[%lu][Process Entry failed][reason: Get PPP negotiate result error]");
        // Without the addresses the link cannot be used: the client hears of
        // it instead of waiting for ever.
        IPSC_COMM_NotifyErrCode(0x80028, "Step 6: PPP negotiation failed.");
        return;
    }
    Post(IPSC_STEP_IOINNER);
}

void StepIoInner() {
    DDM_LOG(kIpsc, kInfo, "[%lu][IOINNER START][begin]");
    g_stInnerCfg.stNego.ulMask = 0xFFFFFF00u;
    if (IPSC_IOInner_Start() != 0) {
        IPSC_COMM_NotifyErrCode(0x8002B, "Step 7: Start virtual NIC adapter failed!");
        return;
    }
    // Raised only after the start succeeded, so other threads do not see the adapter as enabled
    // too early.
    std::atomic_ref<uint32_t>(g_bIsEnableVnic).store(1);
    Post(IPSC_STEP_CONNECTED);
}

void StepConnected() {
    DDM_LOG(kIpsc, kInfo, "[%lu][IOINNER COMPELETE][begin]");
    Progress(0x80029, "Step 7: Start virtual NIC adapter is completed.");
    Progress(0x8002F, "Connect success.");
    // From here on IPSC_COMM_NotifyErrCode reports failures as type 9 (connected) instead of 8
    // (connecting), and StepIpsecReady ignores further SAs.
    ConnStatus().store(1);
}

// Shared by the L2TP, PPP and IKE failure steps. It only reports: the layers stay up until a stop
// step runs. The text still belongs to the message and is freed after the step, so it must not be
// kept.
void StepFailure(const IPSC_BizCtrlMsg &msg) {
    IPSC_COMM_NotifyErrCode(static_cast<uint32_t>(msg.ulCode),
                            static_cast<const char *>(msg.pData));
}

// The layers are torn down first, so the client returns to its normal status and hears of the exit
// only once they are down. If the client can no longer be found, the teardown has still been done
// and only the report is left out.
void StepStop() {
    DDM_LOG(kIpsc, kInfo, "[%lu][IPSEC BIZCTL STOP][start]");
    IPSC_Stop();
    void *client = g_client.pfLookup != nullptr ? g_client.pfLookup(g_ulIPSClientId) : nullptr;
    if (client == nullptr) {
        return;
    }
    if (g_client.pfSetStatus != nullptr) {
        g_client.pfSetStatus(client, kClientNormal);
    }
    const uint32_t id =
        g_client.pfClientId != nullptr ? g_client.pfClientId(client) : g_ulIPSClientId;
    // Passing the exit module (3) is what makes IPSC_COMM_NotifyMsgCode choose the exit message
    // type (10).
    IPSC_COMM_NotifyMsgCode(id, IPSC_EXIT_MODULE, 0xA0000, "IPSEC exit success");
}

// Takes the message as writable because the send step removes its record from it. Text is left in
// place for the caller to free.
void RunStep(IPSC_BizCtrlMsg *msg) {
    switch (msg->uiStep) {
        case IPSC_STEP_START:
            StepStart();
            break;
        case IPSC_STEP_IPSEC_TASK:
            StepIpsecTask();
            break;
        case IPSC_STEP_IPSEC_START:
            StepIpsecStart();
            break;
        case IPSC_STEP_IKE_TASK:
            StepIkeTask();
            break;
        case IPSC_STEP_IKE_START:
            StepIkeStart();
            break;
        case IPSC_STEP_IPSEC_READY:
            StepIpsecReady();
            break;
        // A notice is only logged and neither moves nor fails the connection; its text is freed
        // after the step.
        case IPSC_STEP_IPSEC_NOTICE:
            DDM_LOG(kIpsc, kInfo, "[%lu][IPSEC NOFITY][success]");
            break;
        case IPSC_STEP_L2TP_TASK:
            StepL2tpTask();
            break;
        case IPSC_STEP_L2TP_START:
            StepL2tpStart();
            break;
        case IPSC_STEP_L2TP_UP:
            StepL2tpUp();
            break;
        case IPSC_STEP_PPP_TASK:
            StepPppTask();
            break;
        case IPSC_STEP_PPP_START:
            StepPppStart();
            break;
        case IPSC_STEP_PPP_UP:
            StepPppUp(msg->ulCode);
            break;
        case IPSC_STEP_IOINNER:
            StepIoInner();
            break;
        case IPSC_STEP_CONNECTED:
            StepConnected();
            break;
        case IPSC_STEP_L2TP_FAIL:
        case IPSC_STEP_PPP_FAIL:
        case IPSC_STEP_IKE_FAIL:
            StepFailure(*msg);
            break;
        case IPSC_STEP_SEND: {
            DDM_LOG(kIpsc, kInfo, "[%lu][BIZCTL MBUF SEND][begin]");
            auto *record = static_cast<ike::IPSC_SendMsg *>(msg->pData);
            // The record is handed over to IPSC_COMM_SockSend, so the message must not refer to it
            // any longer.
            msg->pData = nullptr;
            (void)IPSC_COMM_SockSend(record);
            break;
        }
        case IPSC_STEP_STOP:
            StepStop();
            break;
        default:
            DDM_LOG(kIpsc, kDebug, "[%lu][Process Entry][step %u does nothing]", msg->uiStep);
            break;
    }
}

}  // namespace

// --- Tables ---------------------------------------------------------------------------

void IPSC_SetClientOps(const IPSC_CLIENT_OPS_S *ops) {
    // The table is copied, so the caller's may go away afterwards, though the functions it points
    // to must stay valid. Null restores the empty table. IPSC_SetLayerOps works the same way.
    g_client = ops != nullptr ? *ops : IPSC_CLIENT_OPS_S{};
}

void IPSC_SetLayerOps(const IPSC_LAYER_OPS_S *ops) {
    g_layers = ops != nullptr ? *ops : IPSC_LAYER_OPS_S{};
}

// The result tells whether the transaction exchange took place, apart from the routes: it can be
// non-zero while the count is 0.
uint32_t IPSC_ModeCfgRoutes(const uint32_t **pairs, uint32_t *count) {
    *pairs = nullptr;
    *count = 0;
    if (g_layers.pfIkeModeCfgRoutes == nullptr) {
        return 0;
    }
    const uint32_t transaction = g_layers.pfIkeModeCfgRoutes(pairs, count);
    // A count without an array is cut to 0, so a caller can loop over the count without testing
    // the pointer.
    if (*pairs == nullptr) {
        *count = 0;
    }
    return transaction;
}

// Returns 0 or 1 only: a missing argument, a missing resolver and any non-zero resolver result all
// become 1.
uint32_t IPSC_Resolve(const char *text, uint32_t *host_order) {
    if (text == nullptr || host_order == nullptr || g_layers.pfResolve == nullptr) {
        return 1;
    }
    return g_layers.pfResolve(text, host_order) == 0 ? 0 : 1;
}

// --- Registration -----------------------------------------------------------------------

int32_t IPSC_Module_Register(const void * /*row*/) {
    // The masks say in which states each ioctl is accepted: start has 4 (Biz), stop has 12, which
    // is 4 + 8 (Biz and Logout).
    if (g_client.pfIoctlRegister != nullptr) {
        (void)g_client.pfIoctlRegister(IPSC_MODULE_ID, IPSC_IOCTL_START, IPSC_START_STATE_MASK);
        (void)g_client.pfIoctlRegister(IPSC_MODULE_ID, IPSC_IOCTL_STOP, IPSC_STOP_STATE_MASK);
    }
    return 0;
}

// The result is 0 whatever becomes of the message, since IPSC_Proc_Entry returns nothing and logs
// its own failures.
int32_t IPSC_Module_Proc(void *message) {
    IPSC_Proc_Entry(message);
    return 0;
}

int32_t IPSC_Task_Init(uint32_t /*task_id*/, uint32_t /*queue_id*/) {
    if (g_client.pfTaskHandlers != nullptr) {
        g_client.pfTaskHandlers();
    }
    return 0;
}

void IPSC_Task_UnInit(uint32_t /*task_id*/) {
    DDM_LOG(kIpsc, kInfo, "[%lu][Task UnInit][success]");
}

// --- Messages -----------------------------------------------------------------------------

void IPSC_Proc_Entry(void *message) {
    if (message == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Process Entry failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    // The task queue's copy of a message is not aligned for its 64-bit
    // fields: every message is read through a copy of its own.
    uint32_t kind = 0;
    // The kind is the first field of both message types, so it can be read before the type, and
    // with it the size to copy, is known.
    std::memcpy(&kind, message, sizeof kind);
    if (kind == IPSC_MSG_KIND_IOCTL) {
        IPSC_IoctlMsg request{};
        std::memcpy(&request, message, sizeof request);
        if (IPSC_Proc_IoCtl(&request) != 0) {
            DDM_LOG(kIpsc, kError, "[%lu][Process Entry failed][reason:process IoCtl error]");
        }
        return;
    }
    // Other kinds are dropped without a log line.
    if (kind != IPSC_MSG_KIND_STEP) {
        return;
    }
    IPSC_BizCtrlMsg msg{};
    std::memcpy(&msg, message, sizeof msg);
    // A step is not run when its client is gone, but what it carries still has to be released. The
    // lookup uses the current client id, not the one stored in the message.
    if (g_client.pfLookup == nullptr || g_client.pfLookup(g_ulIPSClientId) == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Process Entry failed][reason:lookup env client error]");
        if (msg.uiStep == IPSC_STEP_SEND && msg.pData != nullptr) {
            // The send record and its data are freed by a send that fails.
            auto *record = static_cast<ike::IPSC_SendMsg *>(msg.pData);
            msg.pData = nullptr;
            record->ulFlag = UINT64_MAX;
            (void)IPSC_COMM_SockSend(record);
        }
        FreeStepData(&msg);
        return;
    }
    RunStep(&msg);
    // Freed only now because StepFailure still reads the text while the step runs.
    FreeStepData(&msg);
}

// Only posts a step, so a result of 0 does not mean that the connection has started or stopped. An
// ioctl that is not served is logged and also gives 0.
uint32_t IPSC_Proc_IoCtl(const IPSC_IoctlMsg *request) {
    if (request == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Process IoCtl failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    // Stored before the post, because IPSC_BizCtrlMsg_Send stamps this id into the message and the
    // step handlers look up their client by it. There is a single id, so a request from another
    // client also redirects later reports.
    g_ulIPSClientId = request->uiClientId;
    if (request->uiIoctl == IPSC_IOCTL_START) {
        Post(IPSC_STEP_START);
    } else if (request->uiIoctl == IPSC_IOCTL_STOP) {
        Post(IPSC_STEP_STOP);
    } else {
        DDM_LOG(kIpsc, kWarn, "[%lu][Process IoCtl][ioctl %u is not served]", request->uiIoctl);
    }
    return 0;
}

// Ownership of pData passes to the message only when the result is 0; after a failure it is still
// the caller's to free.
uint32_t IPSC_BizCtrlMsg_Send(const IPSC_BizCtrlMsg *record) {
    if (record == nullptr) {
        DDM_LOG(kIpsc, kError,
                "[%lu][Control messge send failed][reason:invalid parameter][line:%d]", __LINE__);
        return 1;
    }
    IPSC_BizCtrlMsg msg{};
    // Kind, module and client id are filled in here and whatever the record holds in them is
    // ignored. IPSC_Proc_Entry would drop a step message of another kind.
    msg.uiKind = IPSC_MSG_KIND_STEP;
    msg.uiModule = IPSC_MODULE_ID;
    msg.uiClientId = g_ulIPSClientId;
    msg.uiStep = record->uiStep;
    msg.ulCode = record->ulCode;
    msg.pData = record->pData;
    if (g_client.pfPost == nullptr || g_client.pfPost(&msg) != 0) {
        DDM_LOG(kIpsc, kError,
                "[%lu][Control messge send send failed][reason:task asynchronous send error]");
        return 1;
    }
    return 0;
}

// The text is copied because the step runs later on the controller's task, when the layer's own
// buffer may be gone.
uint32_t IPSC_PostStep(uint32_t step, uint64_t code, const char *text) {
    IPSC_BizCtrlMsg record{};
    record.uiStep = step;
    record.ulCode = code;
    record.pData = CopyText(text);
    // A null copy is a failure only if there was a text to copy; steps such as 5 and 16 are posted
    // without one.
    if (text != nullptr && record.pData == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Control messge send failed][reason:malloc failed][line:%d]",
                __LINE__);
        return 1;
    }
    // The message was not queued, so no step will free the copy and it has to be released here.
    if (IPSC_BizCtrlMsg_Send(&record) != 0) {
        if (record.pData != nullptr) {
            (void)VOS_Free(record.pData);
        }
        return 1;
    }
    return 0;
}

// --- Up-calls ---------------------------------------------------------------------------------

uint32_t IPSC_L2TP_SendComplete(uint64_t code) {
    return IPSC_PostStep(IPSC_STEP_L2TP_UP, code, nullptr);
}

uint32_t IPSC_L2TP_SendNotify(uint64_t code, const char *text) {
    return IPSC_PostStep(IPSC_STEP_L2TP_FAIL, code, text);
}

uint32_t IPSC_IPSEC_SendCompleteNotify() {
    // A renegotiation may end here as well; StepIpsecReady decides whether the completion starts
    // L2TP.
    return IPSC_PostStep(IPSC_STEP_IPSEC_READY, 0, nullptr);
}

uint32_t IPSC_IPSEC_SendNotify(uint64_t code, const char *text) {
    if (text == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][IPSEC send notify failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    // The client gets no result code for a notice, unlike the failure that IPSC_IKE_SendNotify
    // posts.
    return IPSC_PostStep(IPSC_STEP_IPSEC_NOTICE, code, text);
}

uint32_t IPSC_IKE_SendNotify(uint64_t code, const char *text) {
    if (text == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][IKE send notify failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    return IPSC_PostStep(IPSC_STEP_IKE_FAIL, code, text);
}

// --- Start --------------------------------------------------------------------------------

uint32_t IPSC_Start() {
    IPSC_CONFIG_S &config = g_stIPSECConfig;
    // Comes first because everything below works from the resolved configuration. If a reader has
    // already reported a more exact failure, such as 0x80002, the 0x80005 below is dropped by the
    // once-only rule of IPSC_COMM_NotifyErrCode.
    if (IPSC_Proc_ReadConfigure(&config) != 0) {
        IPSC_COMM_NotifyErrCode(0x80005, "Step 1: Failed to load the config file.");
        return 1;
    }
    g_uiSALifetimeSeconds = config.uiIpsecSaLifetime;
    Progress(0x80000, "Step 1: load the config file is completed.");
    if (g_layers.pfSockRecvInterfaceInit == nullptr || g_layers.pfSockRecvInterfaceInit() != 0) {
        DDM_LOG(kIpsc, kError, "[%lu][IPSEC start failed][reason:init receive interface error]");
        IPSC_COMM_NotifyErrCode(0x80007, "Step 1: receive interface initialize failed.");
        return 1;
    }
    const IPSC_HOSTNET_OPS_S &hostnet = IPSC_GetHostnetOps();
    // The filter is opened only when no handle is held, so one left from an earlier start is used
    // again. The test after it covers both a missing entry and an open that failed.
    if (g_pstNetf == nullptr && hostnet.pfFilterOpen != nullptr) {
        std::atomic_ref<void *>(g_pstNetf).store(
            hostnet.pfFilterOpen(IPSC_NETF_TYPE_VNIC, IPSC_VNIC_NAME));
    }
    if (g_pstNetf == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][IPSC start failed][reason:netf filter open error]");
        IPSC_COMM_NotifyErrCode(0x8002B, "Step 7: Start virtual NIC adapter failed!");
        return 1;
    }
    // The adapter is started before any layer, although a failure is reported with the code and
    // text of step 7.
    if (hostnet.pfVnicStart == nullptr || hostnet.pfVnicStart(IPSC_VNIC_NAME) != 0) {
        DDM_LOG(kCnem, kError, "[%lu][IPSec start failed][Reason:start VNIC failed]");
        IPSC_COMM_NotifyErrCode(0x8002B, "Step 7: Start virtual NIC adapter failed!");
        return 1;
    }
    // Reset before the first step is posted, so the new negotiation does not find flags left by an
    // earlier connection.
    g_bIsPhase1Renegotiating = 0;
    g_bIsPhase2Renegotiating = 0;
    // Without IPsec the chain skips steps 13 to 19, so the started flags of IPsec and IKE stay
    // false and a stop leaves those layers alone.
    Post(IpsecMode(config) ? IPSC_STEP_IPSEC_TASK : IPSC_STEP_L2TP_TASK);
    return 0;
}

uint32_t IPSC_Proc_ReadConfigure(IPSC_CONFIG_S *config) {
    if (config == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Read Configure failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    DDM_LOG(kIpsc, kDebug, "[%lu][Read Configure][begin]");
    // Names have to be resolved first, since IPSC_Socket_ReadConfig parses the address fields as
    // dotted text.
    if (IPSC_DomainToIP(config) != 0) {
        DDM_LOG(kIpsc, kError, "[%lu][IPSEC start failed][reason:get address by domain error]");
        return 1;
    }
    if (IPSC_Socket_ReadConfig(config) != 0) {
        return 1;
    }
    if (g_layers.pfL2tpReadConfig == nullptr || g_layers.pfL2tpReadConfig(config) != 0) {
        return 1;
    }
    // The PPP and IKE readers return nothing and may be missing; the L2TP reader, and with IPsec
    // the IPsec reader, are required and can fail the start.
    if (g_layers.pfPppReadConfig != nullptr) {
        g_layers.pfPppReadConfig(config);
    }
    if (IpsecMode(*config)) {
        if (g_layers.pfIpsecReadConfig == nullptr || g_layers.pfIpsecReadConfig(config) != 0) {
            return 1;
        }
        if (g_layers.pfIkeReadConfig != nullptr) {
            g_layers.pfIkeReadConfig(config);
        }
        g_ulVpnType = 3;
    } else {
        g_ulVpnType = 1;
    }
    IPSC_IOInner_ReadConfig(config);
    DDM_LOG(kIpsc, kInfo, "[%lu][Read Configure][success]");
    return 0;
}

// Turns host names in the gateway and LNS fields into dotted text in place. A field that already
// holds an address is left as it is, so a second pass over the same configuration does not resolve
// it again.
uint32_t IPSC_DomainToIP(IPSC_CONFIG_S *config) {
    if (config == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Domain into IP failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    // The last byte of each field is forced to zero, so the text calls below stop inside the field
    // even when it is full.
    config->szGatewayAddr[IPSC_CFG_TEXT_LEN - 1] = '\0';
    config->szLnsAddr[IPSC_CFG_TEXT_LEN - 1] = '\0';
    // The gateway has a name of its own only with IPsec and when it is not also the LNS. Otherwise
    // the LNS address is the peer and the gateway field is not read.
    if (IpsecMode(*config) && config->uiGatewayIsLns == 0 &&
        IPSC_COMM_CheckIsIP(config->szGatewayAddr) != 0) {
        uint32_t address = 0;
        if (IPSC_Resolve(config->szGatewayAddr, &address) != 0) {
            IPSC_COMM_NotifyErrCode(0x80002, "Failed to resolve the IPSec server address.");
            return 1;
        }
        ResolveToDotted(config->szGatewayAddr, address);
    }
    // The LNS is resolved in both modes, even when the gateway is the peer of the sockets.
    if (IPSC_COMM_CheckIsIP(config->szLnsAddr) != 0) {
        uint32_t address = 0;
        if (IPSC_Resolve(config->szLnsAddr, &address) != 0) {
            IPSC_COMM_NotifyErrCode(0x80003, "Failed to resolve the LNS server address.");
            return 1;
        }
        ResolveToDotted(config->szLnsAddr, address);
    }
    return 0;
}

uint32_t IPSC_Socket_ReadConfig(IPSC_CONFIG_S *config) {
    if (config == nullptr) {
        DDM_LOG(kIpsc, kError,
                "[%lu][Socket read configure failed][reason:invalid parameter][line:%d]", __LINE__);
        return 1;
    }
    IPSC_SOCKET_CFG_S &sock = *g_pstSocketCfg;
    // Starting from zero keeps the switches of an earlier connection in the other mode from
    // staying on.
    sock = IPSC_SOCKET_CFG_S{};
    // With IPsec the L2TP switch stays 0 and the ESP, IKE and IKE NAT switches are set; without it
    // only the L2TP switch is set.
    if (IpsecMode(*config)) {
        sock.uiEspSwitch = 1;
        sock.uiIkeSwitch = 1;
        sock.uiIkeNatSwitch = 1;
    } else {
        sock.uiL2tpSwitch = 1;
    }
    const char *peer_text = IpsecMode(*config) && config->uiGatewayIsLns == 0
                                ? config->szGatewayAddr
                                : config->szLnsAddr;
    const uint32_t peer = VOS_inet_addr(peer_text);
    sock.ulPeerAddr = peer;
    uint32_t local = 0;
    // The local address depends on the route to this peer, so the peer has to be known first.
    // Having no route fails the whole start.
    if (g_layers.pfGetLocalIP == nullptr || g_layers.pfGetLocalIP(peer, &local) != 0) {
        IPSC_COMM_NotifyErrCode(0x80001, "get local ip by route table error");
        return 1;
    }
    sock.ulLocalAddr = local;
    return 0;
}

void IPSC_IOInner_ReadConfig(IPSC_CONFIG_S *config) {
    if (config == nullptr) {
        DDM_LOG(kIpsc, kError,
                "[%lu][IOInner Read Config failed][reason:invalid parameter][line:%d]", __LINE__);
        return;
    }
    g_stIOInnerCfg = IPSC_IOINNER_CFG_S{};
    if (g_layers.pfIkeSetDisableModeCfg != nullptr) {
        g_layers.pfIkeSetDisableModeCfg(config->uiDisableModeCfg);
    }
    g_stIOInnerCfg.ulDisableModeCfg = config->uiDisableModeCfg;
    // Configured routes are taken only when mode configuration is disabled (value 1). Otherwise
    // the reset above leaves no configured routes here.
    if (config->uiDisableModeCfg == 1) {
        g_stIOInnerCfg.ulRouteNum = config->uiRouteNum;
        // Refers to the configuration's route table instead of copying the routes, so config must
        // outlive the use of g_stIOInnerCfg. IPSC_Start passes the global configuration.
        g_stIOInnerCfg.pstRoutes = config->astRoute;
    }
}

// --- Stop -----------------------------------------------------------------------------------

void IPSC_Stop() {
    // The IKE tick is removed before the layers go down. Its id is zeroed in any case, so a second
    // stop does not delete it again.
    if (g_uiIKETimer != 0 && IPSC_Timer_IsValid(g_uiIKETimer) == 0) {
        (void)IPSC_Timer_Delete(g_uiIKETimer);
    }
    g_uiIKETimer = 0;
    // Every layer that was started is stopped, whatever the configuration
    // says now: nothing of a connection outlives its stop.
    if (g_stIPSCStarted.bPpp && g_layers.pfPppTaskRunUnInit != nullptr) {
        g_layers.pfPppTaskRunUnInit();
    }
    // Layers go down in the reverse order of their start, PPP, L2TP, IKE, then IPsec, so each one
    // still has the layers beneath it while it shuts down.
    if (g_stIPSCStarted.bL2tp && g_layers.pfL2tpTaskRunUnInit != nullptr) {
        g_layers.pfL2tpTaskRunUnInit();
    }
    if (g_stIPSCStarted.bIke) {
        // The SAs are deleted while the IKE and IPsec tasks are still there, before either is
        // uninitialized.
        if (g_layers.pfIkeDeleteAllSa != nullptr) {
            g_layers.pfIkeDeleteAllSa();
        }
        if (g_layers.pfIkeTaskRunUnInit != nullptr) {
            g_layers.pfIkeTaskRunUnInit();
        }
    }
    if (g_stIPSCStarted.bIpsec && g_layers.pfIpsecTaskRunUnInit != nullptr) {
        g_layers.pfIpsecTaskRunUnInit();
    }
    // With the flags cleared, a repeated stop calls no layer teardown again.
    g_stIPSCStarted = IPSC_STARTED_S{};
    IPSC_NetfRoute_Restore();
    if (g_layers.pfIOInnerFree != nullptr) {
        g_layers.pfIOInnerFree();
    }
    ConnStatus().store(0);
    MsgCallback().store(0);
    std::atomic_ref<uint32_t>(g_bIsEnableVnic).store(0);
    // StepIpsecReady starts L2TP only while both counters are 0. A count of 1 left over would
    // leave the next IPsec connection waiting after its first SA.
    g_iPh1RenegoNum = 0;
    g_iPh2RenegoNum = 0;
    // The proxy record carries the proxy's password.
    pelk::wipe_secret(&g_stProxyConf, sizeof g_stProxyConf);
    if (g_layers.pfIkeModeCfgClear != nullptr) {
        g_layers.pfIkeModeCfgClear();
    }
    DDM_LOG(kIpsc, kInfo, "[%lu][IPSC STOP][success]");
}

// --- Reports ----------------------------------------------------------------------------------

void IPSC_COMM_NotifyErrCode(uint32_t code, const char *text) {
    // Returns before the flag is touched, so a call without text does not use up the connection's
    // single failure report.
    if (text == nullptr) {
        return;
    }
    const uint32_t type =
        ConnStatus().load() != 0 ? IPSC_MSGTYPE_CONNECTED : IPSC_MSGTYPE_CONNECTING;
    // Layers report from their own threads too: one of them wins.
    if (MsgCallback().exchange(1) != 0) {
        // The exchange returns the old value: the first caller gets 0 and goes on, later ones get
        // 1 and leave without a report or a log line, until StepStart or IPSC_Stop stores 0. When
        // the LNS name cannot be resolved, 0x80003 reaches the client and the 0x80005 that
        // IPSC_Start sends next is dropped.
        return;
    }
    if (g_client.pfBizMsg != nullptr) {
        (void)g_client.pfBizMsg(g_ulIPSClientId, IPSC_MODULE_ID, type, code);
    }
    DDM_LOG(kIpsc, kError, "[%lu][Running nofity info][ErrCode:0x%x][reason:%s]", code, text);
}

// Has no once-only rule, so each progress code is passed on, even after a failure was reported. A
// null text is allowed and logged as empty.
void IPSC_COMM_NotifyMsgCode(uint32_t client_id, uint32_t module, uint32_t code, const char *text) {
    const uint32_t type = module == IPSC_EXIT_MODULE ? IPSC_MSGTYPE_EXIT : IPSC_MSGTYPE_CONNECTING;
    if (g_client.pfBizMsg != nullptr) {
        (void)g_client.pfBizMsg(client_id, module, type, code);
    }
    DDM_LOG(kIpsc, kInfo, "[%lu][Running nofity info][MsgCode=0x%x, %s]", code,
            text != nullptr ? text : "");
}
