#include "sdk/l2tp_ppp/ppp/ppp_core.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "platform/bytes/byte_io.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/ipsc_base/base/ipsc_random.h"
#include "sdk/l2tp_ppp/ppp/ppp_auth.h"
#include "sdk/l2tp_ppp/ppp/ppp_fsm.h"
#include "sdk/l2tp_ppp/ppp/ppp_ipcp.h"
#include "sdk/l2tp_ppp/ppp/ppp_lcp.h"
#include "sdk/l2tp_ppp/ppp/ppp_log.h"
#include "sdk/l2tp_ppp/ppp/ppp_shell.h"
#include "sdk/l2tp_ppp/ppp/ppp_timer.h"

PPP_Info g_stPppInfo{};
int64_t g_lPppAvailable = 0;
uint64_t ulKZQTID_PPP = 0;
uint64_t qid_PPP_TIMER = 0;

namespace {

struct ProtocolName {
    uint16_t protocol;
    const char *name;
};

const ProtocolName g_cPPP_Debug_Protocol_Name[] = {
    {0x0021, "IP"},
    {0xC021, "LCP"},
    {0xC023, "PAP"},
    {0xC223, "CHAP"},
    {0x8021, "IPCP"},
    {0x802B, "IPXCP"},
    {0x003D, "MP"},
    {0x8031, "BCP"},
    {0x0031, "BRIDGE"},
    {0x002D, "VJComp"},
    {0x002F, "VJUnComp"},
    {0x002B, "IPX"},
    {0x80FD, "CCP"},
    {0x80FB, "MCCP"},
    {0x00FD, "SCP"},
    {0x00FB, "MCP"},
    {0x8281, "MPLSCP"},
    {0x0281, "MPLS-UNICAST"},
    {0x0283, "MPLS-MULTICAST"},
    {0x8023, "OSICP"},
    {0x0023, "OSI-NPDU"},
    {0xC029, "CBCP"},
    {0xC025, "LQM"},
};

const char *const g_cPPP_Debug_state[] = {"initial", "starting", "closed",  "stopped",
                                          "closing", "stopping", "reqsent", "ackrcvd",
                                          "acksent", "opened",   "initial"};

const char *const g_cPPP_Debug_event[] = {
    "Lower Up ",
    "Lower Down ",
    "Open ",
    "Close ",
    "TO+(Timeout with counter > 0) ",
    "TO-(Timeout with counter expired) ",
    "RCR+(Receive Config Good Request) ",
    "RCR-(Receive Config Bad Request) ",
    "RCA(Receive Config Ack) ",
    "RCN(Receive Config Nak/Reject) ",
    "RTR(Receive Terminate Request) ",
    "RTA(Receive Terminate Ack) ",
    "RUC(Receive Unknown Code ",
    "RXJ+(Receive permitted Code/Protocol Reject ) ",
    "RXJ-(Receive catastrophic Code/Protocol Reject ) ",
    "RXR(Receive EchoRequest/EchoReply/DiscardRequest) ",
};

template <size_t N>
void CopyText(char (&to)[N], const char *from, size_t limit) {
    const size_t n = strnlen(from, limit);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

void ResetReserved(PPP_Info *cb) {
    cb->szReserved1[0] = '\0';
    cb->szReserved2[0] = '\0';
    cb->ulReservedAllOnes = 0xFFFFFFFF;
}

void ClearCounters(PPP_Info *cb) {
    cb->ulInOctets = cb->ulInOctetsHigh = cb->ulOutOctets = cb->ulOutOctetsHigh = 0;
    cb->ulInPackets = cb->ulOutPackets = 0;
}

PPP_LcpInfo *NewLcp(PPP_Info *cb) {
    auto *lcp = static_cast<PPP_LcpInfo *>(PPP_RecordAlloc(sizeof(PPP_LcpInfo)));
    if (lcp != nullptr) {
        cb->pstLcpInfo = lcp;
        PPP_LCP_Init(cb);
    }
    return lcp;
}

void FreeLcp(PPP_Info *cb) {
    PPP_LcpInfo *lcp = cb->pstLcpInfo;
    if (lcp == nullptr) {
        return;
    }
    PPP_TimerStop(&lcp->stFsm.ulTimeOutID);
    PPP_TimerStop(&lcp->stFsm.ulEchoID);
    cb->pstLcpInfo = nullptr;
    PPP_RecordFree(lcp, sizeof *lcp);
}

void FreeConfig(PPP_Info *cb) {
    if (cb->pstConfig != nullptr) {
        PPP_RecordFree(cb->pstConfig, sizeof *cb->pstConfig);
        cb->pstConfig = nullptr;
    }
}

void Start(PPP_Info *cb) {
    cb->ulStatus |= PPP_STATUS_STARTED;
    cb->ulStatus &= ~PPP_STATUS_BIT0;
    if (cb->pstLcpInfo == nullptr && NewLcp(cb) == nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][Receive event from shell failed][reason:malloc failed][line:%d]", __LINE__);
        return;
    }
    const uint8_t state = cb->pstLcpInfo->stFsm.ucState;
    if (state == PPP_STATE_INITIAL || state == PPP_STATE_STARTING) {
        cb->ulReservedCounters[0] = cb->ulReservedCounters[1] = 0;
        cb->ulBadAddressCount = 0;
        PPP_Core_EstablishPhase(cb);
    }
}

void Stop(PPP_Info *cb) {
    cb->ulStatus &= ~(PPP_STATUS_LOOPBACK | PPP_STATUS_STARTED);
    if (cb->pstLcpInfo != nullptr) {
        PPP_FSM_Close(&cb->pstLcpInfo->stFsm);
        PPP_FSM_LowerDown(&cb->pstLcpInfo->stFsm);
    }
    if (cb->pstPapInfo != nullptr) {
        PPP_PAP_ReceiveEventFromCore(cb, PPP_AUTH_LOWER_DOWN);
    }
    if (cb->pstChapInfo != nullptr) {
        PPP_CHAP_ReceiveEventFromCore(cb, PPP_AUTH_LOWER_DOWN);
    }
}

void AuthFailure(PPP_Info *cb, bool pap) {
    if (pap && cb->pstPapInfo != nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][Receive event from protocol failed][reason:user name or password error]");
        PPP_FreePap(cb);
    } else if (!pap && cb->pstChapInfo != nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][Receive event from protocol failed][reason:host name or password error]");
        PPP_FreeChap(cb);
    }
    if (cb->pstLcpInfo != nullptr) {
        PPP_FSM_Close(&cb->pstLcpInfo->stFsm);
    }
    PPP_Send_ErrorCodeNofity(PPP_ERR_AUTH, pap ? "PPP PAP Failed." : "PPP CHAP Failed.");
}

}  // namespace

// --- Records ---------------------------------------------------------------------------

void *PPP_RecordAlloc(size_t size) {
    void *record = VOS_Malloc(PPP_MID_RECORD, size);
    if (record != nullptr) {
        std::memset(record, 0, size);
    }
    return record;
}

void PPP_RecordFree(void *record, size_t size) {
    if (record != nullptr) {
        OPENSSL_cleanse(record, size);
        (void)VOS_Free(record);
    }
}

void PPP_FreePap(PPP_Info *cb) {
    if (cb->pstPapInfo != nullptr) {
        PPP_PapInfo *pap = cb->pstPapInfo;
        PPP_TimerStop(&pap->ulSendReqTimer);
        cb->pstPapInfo = nullptr;
        PPP_RecordFree(pap, sizeof *pap);
    }
}

void PPP_FreeChap(PPP_Info *cb) {
    if (cb->pstChapInfo != nullptr) {
        PPP_ChapInfo *chap = cb->pstChapInfo;
        PPP_TimerStop(&chap->ulRespTimer);
        cb->pstChapInfo = nullptr;
        PPP_RecordFree(chap, sizeof *chap);
    }
}

void PPP_FreeIpcp(PPP_Info *cb) {
    if (cb->pstIpcpInfo != nullptr) {
        PPP_IpcpInfo *ipcp = cb->pstIpcpInfo;
        PPP_TimerStop(&ipcp->stFsm.ulTimeOutID);
        cb->pstIpcpInfo = nullptr;
        PPP_RecordFree(ipcp, sizeof *ipcp);
    }
}

// --- Lifecycle ---------------------------------------------------------------------------

uint32_t PPP_Open(PPP_ModuleCfg *cfg) {
    if (cfg == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][PPP Open failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    const PPP_EntryGuard guard;
    if (PPP_InitCB(cfg) != 0) {
        return 1;
    }
    ulKZQTID_PPP = PPP_TIMER_TASK_ID;
    return 0;
}

uint32_t PPP_InitCB(PPP_ModuleCfg *cfg) {
    // A second open without a close would leak the records and leave timers armed.
    PPP_ClearCB();
    PPP_Info *cb = &g_stPppInfo;
    if (PPP_InitConfigInfo(cb, cfg) != 0) {
        DDM_LOG(kPpp, kError, "[%lu][Init CB failed][reason:init configure info error]");
        return 1;
    }
    if (NewLcp(cb) == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][Init CB failed][reason:malloc failed][line:%d]", __LINE__);
        FreeConfig(cb);
        return 1;
    }
    cb->pstIpcpInfo = nullptr;
    cb->lPhase = PPP_PHASE_DEAD;
    cb->bAuthServer = 0;
    cb->bAuthClient = 0;
    cb->ulStatus &= ~(PPP_STATUS_BIT0 | PPP_STATUS_STARTED);
    cb->ulRemoteAccm = 0xFFFFFFFF;
    cb->ulLocalAccm = 0xFFFFFFFF;
    cb->pstIphcContext = nullptr;
    cb->pstVjState = nullptr;
    ResetReserved(cb);
    return 0;
}

uint32_t PPP_InitConfigInfo(PPP_Info *cb, PPP_ModuleCfg *cfg) {
    if (cfg->ulAuthMode != PPP_AUTH_PAP && cfg->ulAuthMode != PPP_AUTH_CHAP) {
        DDM_LOG(kPpp, kError, "[%lu][Init configure info failed][reason:invalid auth mode]");
        return 1;
    }
    const size_t name = strnlen(cfg->szUserName, PPP_NAME_LEN - 1);
    const size_t secret = strnlen(cfg->szPassword, PPP_SECRET_LEN - 1);
    // The requests have one-byte length fields and 200 bytes of room.
    const bool fits = cfg->ulAuthMode == PPP_AUTH_CHAP
                          ? name <= PPP_CHAP_NAME_MAX
                          : name <= PPP_PAP_FIELD_MAX && secret <= PPP_PAP_FIELD_MAX &&
                                name + secret <= PPP_PAP_CREDENTIALS_MAX;
    if (!fits) {
        DDM_LOG(kPpp, kError,
                "[%lu][Init configure info failed][reason:credentials too long for %s, name %zu "
                "password %zu]",
                cfg->ulAuthMode == PPP_AUTH_CHAP ? "CHAP" : "PAP", name, secret);
        OPENSSL_cleanse(cfg->szUserName, sizeof cfg->szUserName);
        OPENSSL_cleanse(cfg->szPassword, sizeof cfg->szPassword);
        return 1;
    }
    auto *info = static_cast<PPP_ConfigInfo *>(PPP_RecordAlloc(sizeof(PPP_ConfigInfo)));
    if (info == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][Init configure info failed][reason:malloc failed][line:%d]",
                __LINE__);
        return 1;
    }
    info->ulSwitch = 0;
    info->ulNegTimeOut = PPP_RESTART_INTERVAL_MS;
    if (cfg->ulAuthMode == PPP_AUTH_CHAP) {
        CopyText(info->szChapUserName, cfg->szUserName, PPP_NAME_LEN - 1);
        CopyText(info->szChapPassword, cfg->szPassword, PPP_SECRET_LEN - 1);
    } else {
        CopyText(info->szPapUserName, cfg->szUserName, PPP_NAME_LEN - 1);
        CopyText(info->szPapPassword, cfg->szPassword, PPP_SECRET_LEN - 1);
    }
    OPENSSL_cleanse(cfg->szUserName, sizeof cfg->szUserName);
    OPENSSL_cleanse(cfg->szPassword, sizeof cfg->szPassword);
    cb->pstConfig = info;
    return 0;
}

uint32_t PPP_Start() {
    const PPP_EntryGuard guard;
    g_lPppAvailable = 1;
    PPP_Core_ReceiveEventFromShell(&g_stPppInfo, 0);
    return 0;
}

uint32_t PPP_Close() {
    const PPP_EntryGuard guard;
    PPP_ClearCB();
    return 0;
}

void PPP_ClearCB() {
    PPP_Info *cb = &g_stPppInfo;
    FreeConfig(cb);
    FreeLcp(cb);
    // The stop event has freed these already; a close without it must not
    // leave them, nor their timers, behind.
    PPP_FreePap(cb);
    PPP_FreeChap(cb);
    PPP_FreeIpcp(cb);
    if (cb->pstIphcContext != nullptr) {
        IPHC_Release(cb->pstIphcContext);
    }
    if (cb->pstVjState != nullptr) {
        PPP_VJComp_Free(cb->pstVjState);
    }
    std::memset(cb, 0, sizeof *cb);
}

uint32_t PPP_GetNegoResult(PPP_NegoResult *result) {
    const PPP_EntryGuard guard;
    const PPP_IpcpInfo *ipcp = g_stPppInfo.pstIpcpInfo;
    if (result == nullptr || ipcp == nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][Get negotiation result failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    const PPP_IpcpOptions &got = ipcp->stGotOptions;
    // The records keep addresses as the numbers the wire's big-endian
    // fields give: already in host order.
    result->ulOwnAddr = got.ulOurAddr;
    result->ulPeerAddr = got.ulHisAddr;
    result->ulMask = 0;
    result->ulDns1 = got.ulDnsAddr0;
    result->ulDns2 = got.ulDnsAddr1;
    result->ulNbns1 = got.ulNbnsAddr0;
    result->ulNbns2 = got.ulNbnsAddr1;
    return 0;
}

// --- Data path -----------------------------------------------------------------------------

void PPP_Input(MBUF *frame) {
    PPP_Info *cb = &g_stPppInfo;
    if (cb->pstLcpInfo == nullptr || frame == nullptr) {
        DDM_LOG(kPpp, kWarn, "[%lu][PPP input][input packet to ppp error]");
        if (frame != nullptr) {
            (void)MBUF_Destroy(frame);
        }
        return;
    }
    const uint64_t pull =
        frame->ulTotalDataLength < PPP_PULLUP_LEN ? frame->ulTotalDataLength : PPP_PULLUP_LEN;
    if (pull != 0 && MBUF_PullUp(frame, pull, PPP_MID_MBUF) != 0) {
        DDM_LOG(kPpp, kError, "[%lu][PPP input failed][reason:make mbuf memory continuous error]");
        (void)MBUF_Destroy(frame);
        return;
    }
    if (frame->ulTotalDataLength <= 3) {
        (void)MBUF_Destroy(frame);
        return;
    }
    uint16_t protocol = 0;
    const MBUF_DataBlockDescriptor &first = frame->stDataBlockDescriptor;
    if (PPP_Core_GetProtocol(cb, first.pucData, static_cast<uint32_t>(first.ulDataLength),
                             &protocol) == 0) {
        DDM_LOG(kPpp, kError, "[%lu][PPP input failed][reason:get protocol error]");
        (void)MBUF_Destroy(frame);
        return;
    }
    if (protocol == PPP_IP) {
        if (cb->pstIpcpInfo == nullptr) {
            DDM_LOG(kPpp, kError, "[%lu][PPP input failed][reason:IPCP is not exist]");
            (void)MBUF_Destroy(frame);
            return;
        }
        PPP_Shell_DealDataInputPacket(cb, frame);
        return;
    }
    PPP_Shell_DealNegoInputPacket(cb, frame);
}

void PPP_Output(MBUF *packet) {
    if (packet == nullptr) {
        return;
    }
    if (g_stPppInfo.pstIpcpInfo == nullptr || g_lPppAvailable == 0) {
        (void)MBUF_Destroy(packet);
        return;
    }
    PPP_Shell_NiOutput(packet);
}

// --- Core entries -----------------------------------------------------------------------------

void PPP_Core_ReceiveEventFromShell(PPP_Info *cb, uint32_t event) {
    if (event == 0) {
        Start(cb);
    } else if (event == 1) {
        Stop(cb);
    }
}

uint32_t PPP_Core_GetProtocol(PPP_Info *cb, const uint8_t *data, uint32_t length,
                              uint16_t *protocol) {
    pelk::ByteReader r(data, length);
    uint8_t first = 0;
    uint32_t head = 0;
    if (!r.read_u8(first)) {
        return 0;
    }
    if (first == PPP_ALLSTATIONS) {
        uint8_t control = 0;
        if (!r.read_u8(control)) {
            return 0;
        }
        if (control != PPP_UI) {
            ++cb->ulBadAddressCount;
            return 0;
        }
        head = 2;
        if (!r.read_u8(first)) {
            return 0;
        }
    }
    // RFC 1661 6.5: an odd first byte is a compressed (one-byte) protocol.
    if ((first & 1) != 0) {
        *protocol = first;
        return head + 1;
    }
    uint8_t second = 0;
    if (!r.read_u8(second)) {
        return 0;
    }
    *protocol = static_cast<uint16_t>((first << 8) | second);
    return head + 2;
}

void PPP_Core_ReceivePacketFromShell(PPP_Info *cb, uint8_t *buffer, uint8_t *data,
                                     uint32_t length) {
    uint16_t protocol = 0;
    const uint32_t head = PPP_Core_GetProtocol(cb, data, length, &protocol);
    if (head == 0 || head > length) {
        DDM_LOG(kPpp, kError, "[%lu][Receive packet from shell failed][reason:get protocol error]");
        PPP_NegoBufferFree(buffer);
        return;
    }
    // The packet moves to its place at byte 36 (data at 40): every reply is
    // then written in place with the full 200 bytes of room behind it.
    const uint32_t packet_length = length - head;
    uint8_t *packet = buffer + PPP_NEGO_PACKET_OFFSET;
    std::memmove(packet, data + head, packet_length);
    std::memset(packet + packet_length, 0,
                PPP_NEGO_BUF_LEN - PPP_NEGO_PACKET_OFFSET - packet_length);

    switch (protocol) {
        case PPP_IPCP:
            if (cb->pstIpcpInfo == nullptr) {
                break;
            }
            if (cb->lPhase != PPP_PHASE_NETWORK) {
                DDM_LOG(kPpp, kError,
                        "[%lu][Receive packet from shell failed][reason:the phase is not network]");
                PPP_NegoBufferFree(buffer);
                return;
            }
            PPP_IPCP_ReceivePacket(cb->pstIpcpInfo, buffer, packet, packet_length);
            return;
        case PPP_LCP:
            if (cb->pstLcpInfo == nullptr) {
                break;
            }
            PPP_LCP_ReceivePacket(cb->pstLcpInfo, buffer, packet, packet_length);
            return;
        case PPP_PAP:
        case PPP_CHAP: {
            const bool have =
                protocol == PPP_PAP ? cb->pstPapInfo != nullptr : cb->pstChapInfo != nullptr;
            if (have) {
                if (protocol == PPP_PAP) {
                    PPP_PAP_ReceivePacket(cb, buffer, packet, packet_length);
                } else {
                    PPP_CHAP_ReceivePacket(cb, buffer, packet, packet_length);
                }
                return;
            }
            if (cb->lPhase != PPP_PHASE_AUTHENTICATE) {
                PPP_NegoBufferFree(buffer);
                return;
            }
            break;
        }
        default:
            break;
    }
    PPP_Core_ReceiveUnknownProtocol(cb, buffer, packet, packet_length, protocol);
}

void PPP_Core_ReceiveUnknownProtocol(PPP_Info *cb, uint8_t *buffer, uint8_t * /*data*/,
                                     uint32_t /*length*/, uint16_t protocol) {
    PPP_LcpInfo *lcp = cb->pstLcpInfo;
    if (lcp == nullptr || lcp->stFsm.ucState != PPP_STATE_OPENED) {
        PPP_NegoBufferFree(buffer);
        return;
    }
    // RFC 1661 5.7, with an empty Rejected-Information field.
    uint8_t *data = buffer + PPP_NEGO_DATA_OFFSET;
    data[0] = static_cast<uint8_t>(protocol >> 8);
    data[1] = static_cast<uint8_t>(protocol);
    const uint8_t identifier = lcp->stFsm.ucPktId++;
    (void)PPP_FSM_SendPacket(&lcp->stFsm, PPP_PROTREJ, identifier, buffer, data, 2);
}

void PPP_Core_RejectProtocol(PPP_Info *cb, uint16_t protocol) {
    if (protocol == PPP_PAP && cb->pstPapInfo != nullptr) {
        PPP_PAP_ReceiveEventFromCore(cb, PPP_AUTH_LOWER_DOWN);
        PPP_FreePap(cb);
    } else if (protocol == PPP_CHAP && cb->pstChapInfo != nullptr) {
        PPP_CHAP_ReceiveEventFromCore(cb, PPP_AUTH_LOWER_DOWN);
        PPP_FreeChap(cb);
    }
}

PPP_Fsm *PPP_Core_GetFsmByProtocol(PPP_Info *cb, uint16_t protocol) {
    if (protocol == PPP_IPCP && cb->pstIpcpInfo != nullptr) {
        return &cb->pstIpcpInfo->stFsm;
    }
    return nullptr;
}

bool PPP_Core_NCPExist(uint16_t protocol) {
    return protocol == PPP_IPCP && g_stPppInfo.pstIpcpInfo == nullptr;
}

void PPP_Core_ReceiveEventFromProtocol(PPP_Info *cb, uint32_t event) {
    switch (event) {
        case PPP_CORE_LCP_UP:
        case PPP_CORE_PAP_SUCCESS:
        case PPP_CORE_CHAP_SUCCESS:
            PPP_Core_AuthUp(cb);
            break;
        case PPP_CORE_LCP_DOWN:
            PPP_Core_TerminatePhase(cb);
            break;
        case PPP_CORE_LCP_FINISHED:
            if (cb->pstPapInfo != nullptr) {
                PPP_PAP_ReceiveEventFromCore(cb, PPP_AUTH_LOWER_DOWN);
            }
            if (cb->pstChapInfo != nullptr) {
                PPP_CHAP_ReceiveEventFromCore(cb, PPP_AUTH_LOWER_DOWN);
            }
            PPP_Core_DeadPhase(cb);
            break;
        case PPP_CORE_IPCP_UP:
            PPP_Shell_ReceiveEventFromCore(cb, 1);
            break;
        case PPP_CORE_IPCP_DOWN:
            PPP_Shell_ReceiveEventFromCore(cb, 2);
            break;
        case PPP_CORE_PAP_FAILURE:
            AuthFailure(cb, true);
            break;
        case PPP_CORE_CHAP_FAILURE:
            AuthFailure(cb, false);
            break;
        default:
            break;
    }
}

// --- Phases
// ---------------------------------------------------------------------------------------

void PPP_Core_EstablishPhase(PPP_Info *cb) {
    PPP_Core_NotifyUperLcpDown(cb);
    PPP_FSM_Open(&cb->pstLcpInfo->stFsm);
    PPP_FSM_LowerUp(&cb->pstLcpInfo->stFsm);
    cb->lPhase = PPP_PHASE_ESTABLISH;
}

void PPP_Core_AuthUp(PPP_Info *cb) {
    if (cb->bAuthServer == 0 && cb->bAuthClient == 0) {
        PPP_Core_NetworkPhase(cb);
    } else if (cb->lPhase != PPP_PHASE_AUTHENTICATE) {
        PPP_Core_AuthenticatePhase(cb);
    }
}

void PPP_Core_AuthenticatePhase(PPP_Info *cb) {
    if (cb->pstLcpInfo == nullptr) {
        return;
    }
    const PPP_LcpOptions &got = cb->pstLcpInfo->stGotOptions;
    const PPP_LcpOptions &his = cb->pstLcpInfo->stHisOptions;
    if (((got.usNeg | his.usNeg) & LCP_NEG_UPAP) != 0) {
        if (cb->pstPapInfo == nullptr) {
            cb->pstPapInfo = static_cast<PPP_PapInfo *>(PPP_RecordAlloc(sizeof(PPP_PapInfo)));
        }
        if (cb->pstPapInfo == nullptr) {
            DDM_LOG(kPpp, kError, "[%lu][Authenticate phase failed][reason:malloc failed][line:%d]",
                    __LINE__);
            PPP_Core_ReceiveEventFromProtocol(cb, PPP_CORE_PAP_FAILURE);
            return;
        }
        PPP_PapInfo *pap = cb->pstPapInfo;
        PPP_TimerStop(&pap->ulSendReqTimer);
        OPENSSL_cleanse(pap, sizeof *pap);
        PPP_PAP_Init(cb);
        cb->lPhase = PPP_PHASE_AUTHENTICATE;
        if ((his.usNeg & LCP_NEG_UPAP) != 0) {
            PPP_PAP_ReceiveEventFromCore(cb, PPP_AUTH_LOWER_UP);
        }
    }
    if (cb->pstLcpInfo == nullptr) {
        return;
    }
    if (((got.usNeg | his.usNeg) & LCP_NEG_CHAP) != 0) {
        if (cb->pstChapInfo == nullptr) {
            cb->pstChapInfo = static_cast<PPP_ChapInfo *>(PPP_RecordAlloc(sizeof(PPP_ChapInfo)));
        }
        if (cb->pstChapInfo == nullptr) {
            DDM_LOG(kPpp, kError, "[%lu][Authenticate phase failed][reason:malloc failed][line:%d]",
                    __LINE__);
            PPP_Core_ReceiveEventFromProtocol(cb, PPP_CORE_CHAP_FAILURE);
            return;
        }
        PPP_TimerStop(&cb->pstChapInfo->ulRespTimer);
        PPP_CHAP_Init(cb);
        cb->lPhase = PPP_PHASE_AUTHENTICATE;
        if ((his.usNeg & LCP_NEG_CHAP) != 0) {
            PPP_CHAP_ReceiveEventFromCore(cb, PPP_AUTH_LOWER_UP);
        }
    }
}

void PPP_Core_NetworkPhase(PPP_Info *cb) {
    ClearCounters(cb);
    PPP_Shell_ReceiveEventFromCore(cb, 3);
    if (cb->pstIpcpInfo == nullptr) {
        cb->pstIpcpInfo = static_cast<PPP_IpcpInfo *>(PPP_RecordAlloc(sizeof(PPP_IpcpInfo)));
        if (cb->pstIpcpInfo == nullptr) {
            DDM_LOG(kPpp, kError, "[%lu][Network phase failed][reason:malloc failed][line:%d]",
                    __LINE__);
            return;
        }
    }
    PPP_Shell_ReceiveEventFromCore(cb, 4);
    PPP_IPCP_Init(cb, 0, 0);
    PPP_FSM_Open(&cb->pstIpcpInfo->stFsm);
    PPP_FSM_LowerUp(&cb->pstIpcpInfo->stFsm);
    cb->lPhase = PPP_PHASE_NETWORK;
}

void PPP_Core_TerminatePhase(PPP_Info *cb) {
    PPP_Core_NotifyUperLcpDown(cb);
    cb->lPhase = PPP_PHASE_TERMINATE;
    cb->bAuthServer = 0;
    cb->bAuthClient = 0;
    ResetReserved(cb);
    ClearCounters(cb);
}

void PPP_Core_DeadPhase(PPP_Info *cb) {
    cb->lPhase = PPP_PHASE_DEAD;
}

void PPP_Core_NotifyUperLcpDown(PPP_Info *cb) {
    if (cb->pstPapInfo != nullptr) {
        PPP_PAP_ReceiveEventFromCore(cb, PPP_AUTH_LOWER_DOWN);
        PPP_FreePap(cb);
    }
    if (cb->pstChapInfo != nullptr) {
        PPP_CHAP_ReceiveEventFromCore(cb, PPP_AUTH_LOWER_DOWN);
        PPP_FreeChap(cb);
    }
    PPP_Core_NotifyNcpDown(cb);
}

void PPP_Core_NotifyNcpDown(PPP_Info *cb) {
    if (cb->pstIpcpInfo == nullptr) {
        return;
    }
    PPP_FSM_StopTimer(&cb->pstIpcpInfo->stFsm);
    PPP_FSM_LowerDown(&cb->pstIpcpInfo->stFsm);
    if (cb->pstIpcpInfo == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][Notify NCP down failed][reason:NCP is not exist]");
        return;
    }
    PPP_FSM_Close(&cb->pstIpcpInfo->stFsm);
    PPP_Shell_ReceiveEventFromCore(cb, 5);
    PPP_FreeIpcp(cb);
}

// --- Magic number
// ----------------------------------------------------------------------------------

uint32_t PPP_GetMagicNumber() {
    uint32_t magic = 0;
    do {
        uint32_t high = 0;
        uint32_t low = 0;
        (void)IPSC_Tm_Now(&high, &low);
        uint32_t r = 0;
        (void)IPSC_RandBytes(reinterpret_cast<uint8_t *>(&r), sizeof r);
        magic = r + low;
    } while (magic == 0);
    return magic;
}

// --- Debug
// -----------------------------------------------------------------------------------------

const char *PPP_Debug_GetProtocolName(uint16_t protocol) {
    for (const ProtocolName &p : g_cPPP_Debug_Protocol_Name) {
        if (p.protocol == protocol) {
            return p.name;
        }
    }
    return "UNKNOWN";
}

const char *PPP_Debug_GetInterfaceName(PPP_Info * /*cb*/) {
    return "";
}

const char *PPP_Debug_StateName(uint32_t state) {
    return state < PPP_STATE_COUNT ? g_cPPP_Debug_state[state] : "Error-State";
}

const char *PPP_Debug_EventName(uint32_t event) {
    return event < PPP_EVENT_COUNT ? g_cPPP_Debug_event[event] : "Error-Event";
}

void PPP_Debug_FsmEvent(PPP_Fsm *fsm, uint32_t event) {
    if (event == PPP_EVENT_RXR) {
        return;
    }
    char text[1000];
    int n = std::snprintf(text, sizeof text, "Event :%s,state:%s,", PPP_Debug_EventName(event),
                          PPP_Debug_StateName(fsm->ucState));
    if (event == PPP_EVENT_TO_PLUS && n > 0 && static_cast<size_t>(n) < sizeof text) {
        (void)std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "Retransmit %d,",
                            static_cast<int>(fsm->sRetransmits));
    }
    DDM_LOG(kPpp, kDebug, "[%lu][Fsm Event][%s]", text);
}

void PPP_Debug_FsmStateChange(PPP_Fsm *fsm, uint8_t new_state) {
    if (new_state == fsm->ucState) {
        return;
    }
    char text[1000];
    (void)std::snprintf(text, sizeof text, "[IPSC:PPP]-->State Change: %s %s : %s --> %s ",
                        PPP_Debug_GetInterfaceName(fsm->pstPppInfo),
                        PPP_Debug_GetProtocolName(fsm->usProtocol),
                        PPP_Debug_StateName(fsm->ucState), PPP_Debug_StateName(new_state));
    DDM_LOG(kPpp, kDebug, "[%lu]%s", text);
}
