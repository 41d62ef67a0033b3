#include "sdk/l2tp_ppp/ppp/ppp_fsm.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/l2tp_ppp/ppp/ppp_core.h"
#include "sdk/l2tp_ppp/ppp/ppp_log.h"
#include "sdk/l2tp_ppp/ppp/ppp_shell.h"
#include "sdk/l2tp_ppp/ppp/ppp_timer.h"

namespace {

// What the actions of one transition may need of the packet in hand.
struct Context {
    uint8_t identifier = 0;
    uint8_t *buffer = nullptr;  // the received buffer, until a reply takes it
    uint8_t *data = nullptr;
    uint32_t length = 0;  // of the prepared reply's options
    uint8_t reply_code = 0;
    const uint8_t *packet = nullptr;  // the received packet from its Code on
    uint32_t packet_length = 0;
};

// Actions that run before a Configure-Request is judged.
constexpr uint16_t kBeforeJudging =
    PPP_ACT_RESETCI | PPP_ACT_NAK0 | PPP_ACT_IRC | PPP_ACT_ZRC | PPP_ACT_SCR;
constexpr uint16_t kAll = 0xFFFF;

bool InNegotiation(uint8_t state) {
    return state == PPP_STATE_REQSENT || state == PPP_STATE_ACKRCVD || state == PPP_STATE_ACKSENT;
}

PPP_TimerKind RestartKind(const PPP_Fsm *fsm) {
    return fsm->usProtocol == PPP_LCP ? PPP_TimerKind::kLcpRestart : PPP_TimerKind::kIpcpRestart;
}

void StartTimerIfNone(PPP_Fsm *fsm) {
    if (fsm->ulTimeOutID == 0) {
        (void)PPP_TimerStart(RestartKind(fsm), static_cast<uint32_t>(fsm->ulTimeOutTime),
                             &fsm->ulTimeOutID);
    }
}

void Scr(PPP_Fsm *fsm) {
    PPP_FSM_SendConfigReq(fsm);
    ++fsm->ucPktId;
    StartTimerIfNone(fsm);
}

void Str(PPP_Fsm *fsm) {
    PPP_FSM_SendPacketByCode(fsm, PPP_TERMREQ, fsm->ucPktId);
    ++fsm->ucPktId;
    StartTimerIfNone(fsm);
}

// Code-Reject carrying the rejected packet from its Code on, cut to the
// room of a negotiation buffer (RFC 1661 5.6: truncated to the peer's MRU).
void Scj(PPP_Fsm *fsm, const Context &ctx) {
    uint8_t *buffer = PPP_NegoBufferAlloc();
    if (buffer == nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][FSM send packet by code failed][reason:malloc failed][line:%d]", __LINE__);
        return;
    }
    const uint32_t n = std::min<uint32_t>(ctx.packet_length, PPP_NEGO_DATA_ROOM);
    if (n != 0) {
        std::memcpy(buffer + PPP_NEGO_DATA_OFFSET, ctx.packet, n);
    }
    (void)PPP_FSM_SendPacket(fsm, PPP_CODEREJ, fsm->ucPktId, buffer, buffer + PPP_NEGO_DATA_OFFSET,
                             n);
}

// Runs the transition of event in the current state, the actions in mask only.
void Run(PPP_Fsm *fsm, uint8_t event, Context &ctx, uint16_t mask) {
    if (fsm->ucState >= PPP_STATE_COUNT || event >= PPP_EVENT_RXR) {
        return;
    }
    const PPP_FsmTransition &t = g_astPppFsmTable[event][fsm->ucState];
    if ((t.usActions & PPP_ACT_ILLEGAL) != 0) {
        DDM_LOG(kPpp, kWarn, "[%lu][Fsm Illegal Event][event %d]", static_cast<int>(event));
        return;
    }
    const uint16_t a = t.usActions & mask;
    const PPP_FsmCallbacks *cbs = fsm->pstCallbacks;
    if ((a & PPP_ACT_RESETCI) != 0 && cbs->resetci != nullptr) {
        cbs->resetci(fsm);
    }
    if ((a & PPP_ACT_NAK0) != 0) {
        fsm->usNakLoops = 0;
    }
    if ((a & PPP_ACT_IRC) != 0) {
        fsm->sRetransmits = PPP_MAX_RESTART;
    }
    if ((a & PPP_ACT_ZRC) != 0) {
        fsm->sRetransmits = 0;
    }
    if ((a & PPP_ACT_SCR) != 0) {
        Scr(fsm);
    }
    if ((a & PPP_ACT_STR) != 0) {
        Str(fsm);
    }
    if ((a & PPP_ACT_STA) != 0) {
        PPP_FSM_SendPacketByCode(fsm, PPP_TERMACK, ctx.identifier);
    }
    if ((a & PPP_ACT_SCJ) != 0) {
        Scj(fsm, ctx);
    }
    if ((a & PPP_ACT_REPLY) != 0 && ctx.buffer != nullptr) {
        uint8_t *buffer = ctx.buffer;
        ctx.buffer = nullptr;
        (void)PPP_FSM_SendPacket(fsm, ctx.reply_code, ctx.identifier, buffer, ctx.data, ctx.length);
    }
    if ((a & PPP_ACT_UPCHECK) != 0 && cbs->upcheck != nullptr) {
        const uint8_t state = fsm->ucState;
        if (cbs->upcheck(fsm) != 0) {
            PPP_Send_ErrorCodeNofity(PPP_ERR_UPCHECK, state == PPP_STATE_ACKRCVD
                                                          ? "PPP upcheck ACKRCVD failed."
                                                          : "PPP upcheck ACKSENT failed.");
            return;
        }
    }
    if ((a & PPP_ACT_STOPTIMER) != 0) {
        PPP_FSM_StopTimer(fsm);
    }
    if ((a & PPP_ACT_STARTTIMER) != 0) {
        StartTimerIfNone(fsm);
    }
    if ((mask & PPP_ACT_TLU) == 0) {
        return;  // the judging half of a Configure-Request: no state change yet
    }
    if (t.ucNext != PPP_STAY) {
        PPP_Debug_FsmStateChange(fsm, t.ucNext);
        fsm->ucState = t.ucNext;
    }
    if ((a & PPP_ACT_TLU) != 0 && cbs->up != nullptr) {
        cbs->up(fsm);
    }
    if ((a & PPP_ACT_TLD) != 0 && cbs->down != nullptr) {
        cbs->down(fsm);
    }
    if ((a & PPP_ACT_TLS) != 0 && cbs->starting != nullptr) {
        cbs->starting(fsm);
    }
    if (t.bFinished && cbs->finished != nullptr) {
        cbs->finished(fsm);
    }
}

void Event(PPP_Fsm *fsm, uint8_t event, Context &ctx) {
    PPP_Debug_FsmEvent(fsm, event);
    Run(fsm, event, ctx, kAll);
}

void Event(PPP_Fsm *fsm, uint8_t event) {
    Context ctx;
    Event(fsm, event, ctx);
}

bool IsLastRequest(const PPP_Fsm *fsm, uint8_t identifier) {
    return identifier == static_cast<uint8_t>(fsm->ucPktId - 1);
}

void ReceiveConfReq(PPP_Fsm *fsm, uint8_t identifier, uint8_t *buffer, uint8_t *data,
                    uint32_t length) {
    if (!InNegotiation(fsm->ucState)) {
        fsm->usNakLoops = 0;
    }
    Context ctx;
    ctx.identifier = identifier;
    const uint8_t state = fsm->ucState;
    if (state != PPP_STATE_STOPPED && !InNegotiation(state) && state != PPP_STATE_OPENED) {
        // Not judged: dropped, answered with a Terminate-Ack, or illegal.
        Event(fsm, PPP_EVENT_RCR_PLUS, ctx);
        PPP_NegoBufferFree(buffer);
        return;
    }
    Run(fsm, PPP_EVENT_RCR_PLUS, ctx, kBeforeJudging);
    uint32_t reply_length = length;
    uint8_t code = 0;
    if (fsm->pstCallbacks->reqci != nullptr) {
        code = fsm->pstCallbacks->reqci(fsm, data, &reply_length);
    } else {
        code = length == 0 ? PPP_CONFACK : PPP_CONFREJ;
    }
    if (code == PPP_CONFNAK) {
        // Max-Failure (RFC 1661 4.6): a peer that keeps asking for what this
        // side keeps naking gets the options rejected instead.
        if (++fsm->usNakLoops > PPP_MAX_NAK_LOOPS) {
            code = PPP_CONFREJ;
        }
    } else {
        fsm->usNakLoops = 0;
    }
    ctx.buffer = buffer;
    ctx.data = data;
    ctx.length = std::min<uint32_t>(reply_length, PPP_NEGO_DATA_ROOM);
    ctx.reply_code = code;
    const uint8_t event = code == PPP_CONFACK ? PPP_EVENT_RCR_PLUS : PPP_EVENT_RCR_MINUS;
    PPP_Debug_FsmEvent(fsm, event);
    Run(fsm, event, ctx, static_cast<uint16_t>(kAll & ~kBeforeJudging));
    PPP_NegoBufferFree(ctx.buffer);
}

void ReceiveConfAck(PPP_Fsm *fsm, uint8_t identifier, const uint8_t *data, uint32_t length) {
    if (!IsLastRequest(fsm, identifier)) {
        DDM_LOG(kPpp, kError,
                "[%lu][FSM receive conf ACK failed][reason:wrong id, packet discarded]");
        return;
    }
    PPP_Debug_FsmEvent(fsm, PPP_EVENT_RCA);
    if (fsm->pstCallbacks->ackci != nullptr) {
        if (fsm->pstCallbacks->ackci(fsm, data, length) != 0) {
            return;
        }
    } else if (length != 0) {
        return;
    }
    Context ctx;
    ctx.identifier = identifier;
    Run(fsm, PPP_EVENT_RCA, ctx, kAll);
}

void ReceiveConfNakRej(PPP_Fsm *fsm, uint8_t code, uint8_t identifier, const uint8_t *data,
                       uint32_t length) {
    if (!IsLastRequest(fsm, identifier)) {
        DDM_LOG(kPpp, kError,
                "[%lu][FSM receive conf NAK Reject failed][reason:wrong id, packet discarded]");
        return;
    }
    PPP_Debug_FsmEvent(fsm, PPP_EVENT_RCN);
    auto judge = code == PPP_CONFNAK ? fsm->pstCallbacks->nakci : fsm->pstCallbacks->rejci;
    if (judge == nullptr || judge(fsm, data, length) != 0) {
        return;
    }
    Context ctx;
    ctx.identifier = identifier;
    Run(fsm, PPP_EVENT_RCN, ctx, kAll);
}

void ReceiveCodeRej(PPP_Fsm *fsm, const uint8_t *data, uint32_t length) {
    pelk::ByteReader r(data, length);
    uint8_t code = 0;
    uint8_t identifier = 0;
    if (r.read_u8(code) && r.read_u8(identifier) && code != PPP_CONFREQ &&
        IsLastRequest(fsm, identifier)) {
        PPP_FSM_RXJ_Plus(fsm);
        return;
    }
    PPP_FSM_RXJ_Sub(fsm);
    PPP_Send_ErrorCodeNofity(PPP_ERR_REJECT, "PPP Reject- Happend");
}

void ReceiveProtocolRej(PPP_Fsm *fsm, const uint8_t *data, uint32_t length) {
    pelk::ByteReader r(data, length);
    uint16_t protocol = 0;
    if (!r.read_u16be(protocol) || protocol == PPP_LCP) {
        PPP_FSM_RXJ_Plus(fsm);
        return;
    }
    PPP_Fsm *other = PPP_Core_GetFsmByProtocol(fsm->pstPppInfo, protocol);
    if (other != nullptr) {
        PPP_FSM_RXJ_Sub(other);
        PPP_Send_ErrorCodeNofity(PPP_ERR_REJECT, "PPP Reject- Happend");
        return;
    }
    PPP_Core_RejectProtocol(fsm->pstPppInfo, protocol);
    PPP_Send_ErrorCodeNofity(PPP_ERR_REJECT, "PPP Reject PAP/CHAP Protocol");
}

}  // namespace

void PPP_FSM_Init(PPP_Fsm *fsm) {
    fsm->ucPktId = 0;
    fsm->sRetransmits = 0;
    const PPP_ConfigInfo *cfg = fsm->pstPppInfo != nullptr ? fsm->pstPppInfo->pstConfig : nullptr;
    fsm->ulTimeOutTime = cfg != nullptr ? cfg->ulNegTimeOut : PPP_RESTART_INTERVAL_MS;
    fsm->ulTimeOutID = 0;
    fsm->ulReserved = 0;
    fsm->usNakLoops = 0;
    fsm->ucState = PPP_STATE_INITIAL;
}

void PPP_FSM_StopTimer(PPP_Fsm *fsm) {
    PPP_TimerStop(&fsm->ulTimeOutID);
}

void PPP_FSM_Transition(PPP_Fsm *fsm, uint8_t event) {
    Event(fsm, event);
}

void PPP_FSM_ReceiveEvent(PPP_Fsm *fsm, uint32_t event) {
    switch (event) {
        case PPP_EVENT_UP:
            PPP_FSM_LowerUp(fsm);
            break;
        case PPP_EVENT_DOWN:
            PPP_FSM_LowerDown(fsm);
            break;
        case PPP_EVENT_OPEN:
            PPP_FSM_Open(fsm);
            break;
        case PPP_EVENT_CLOSE:
            PPP_FSM_Close(fsm);
            break;
        default:
            DDM_LOG(kPpp, kError, "[%lu][FSM receive event failed][reason:unknown event %u]",
                    event);
            break;
    }
}

void PPP_FSM_LowerUp(PPP_Fsm *fsm) {
    if (fsm == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][FSM lower up failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    Event(fsm, PPP_EVENT_UP);
}

void PPP_FSM_LowerDown(PPP_Fsm *fsm) {
    if (fsm != nullptr) {
        Event(fsm, PPP_EVENT_DOWN);
    }
}

void PPP_FSM_Open(PPP_Fsm *fsm) {
    if (fsm == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][FSM open failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    Event(fsm, PPP_EVENT_OPEN);
}

void PPP_FSM_Close(PPP_Fsm *fsm) {
    if (fsm != nullptr) {
        Event(fsm, PPP_EVENT_CLOSE);
    }
}

void PPP_FSM_RXJ_Plus(PPP_Fsm *fsm) {
    Event(fsm, PPP_EVENT_RXJ_PLUS);
}

void PPP_FSM_RXJ_Sub(PPP_Fsm *fsm) {
    Event(fsm, PPP_EVENT_RXJ_MINUS);
}

void PPP_FSM_TimeOut(PPP_Fsm *fsm) {
    --fsm->sRetransmits;
    if (fsm->sRetransmits < 1) {
        PPP_FSM_StopTimer(fsm);
        Event(fsm, PPP_EVENT_TO_MINUS);
        PPP_Send_ErrorCodeNofity(PPP_ERR_TIMEOUT, "PPP packet send time out.");
        return;
    }
    Event(fsm, PPP_EVENT_TO_PLUS);
}

void PPP_FSM_SendConfigReq(PPP_Fsm *fsm) {
    if (!InNegotiation(fsm->ucState)) {
        fsm->usNakLoops = 0;
    }
    uint8_t *buffer = PPP_NegoBufferAlloc();
    if (buffer == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][Send configure request failed][reason:malloc failed][line:%d]",
                __LINE__);
        return;
    }
    uint8_t *data = buffer + PPP_NEGO_DATA_OFFSET;
    uint32_t length = 0;
    const PPP_FsmCallbacks *cbs = fsm->pstCallbacks;
    if (cbs->cilen != nullptr && cbs->addci != nullptr) {
        length = cbs->cilen(fsm);
        if (length > PPP_NEGO_DATA_ROOM) {
            DDM_LOG(kPpp, kError,
                    "[%lu][Send configure request failed][reason:options too long %u]", length);
            PPP_NegoBufferFree(buffer);
            return;
        }
        cbs->addci(fsm, data);
    }
    (void)PPP_FSM_SendPacket(fsm, PPP_CONFREQ, fsm->ucPktId, buffer, data, length);
}

void PPP_FSM_SendPacketByCode(PPP_Fsm *fsm, uint8_t code, uint8_t identifier) {
    uint8_t *buffer = PPP_NegoBufferAlloc();
    if (buffer == nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][FSM send packet by code failed][reason:malloc failed][line:%d]", __LINE__);
        return;
    }
    (void)PPP_FSM_SendPacket(fsm, code, identifier, buffer, buffer + PPP_NEGO_DATA_OFFSET, 0);
}

uint32_t PPP_FSM_SendPacket(PPP_Fsm *fsm, uint8_t code, uint8_t identifier, uint8_t *buffer,
                            uint8_t *data, uint32_t length) {
    uint8_t *packet = data - PPP_PACKET_HEAD_LEN;
    const uint32_t total = length + PPP_PACKET_HEAD_LEN;
    packet[0] = code;
    packet[1] = identifier;
    packet[2] = static_cast<uint8_t>(total >> 8);
    packet[3] = static_cast<uint8_t>(total);
    if (PPP_Shell_GetPacketFromCore(fsm->pstPppInfo, buffer, packet, total, fsm->usProtocol) != 0) {
        DDM_LOG(kPpp, kError,
                "[%lu][FSM receive conf NAK Reject failed][reason:get packet from core error]");
        return 1;
    }
    return 0;
}

void PPP_FSM_ReceivePacket(PPP_Fsm *fsm, uint8_t *buffer, uint8_t *packet, uint32_t length) {
    pelk::ByteReader r(packet, length);
    uint8_t code = 0;
    uint8_t identifier = 0;
    uint16_t declared = 0;
    if (!r.read_u8(code) || !r.read_u8(identifier) || !r.read_u16be(declared)) {
        DDM_LOG(kPpp, kError,
                "[%lu][FSM receive packet failed][reason:invalid recive packet length]");
        PPP_NegoBufferFree(buffer);
        return;
    }
    if (declared > length) {
        DDM_LOG(kPpp, kError,
                "[%lu][FSM receive packet failed][reason:the length of effective packet is not "
                "equal with the actual]");
        PPP_NegoBufferFree(buffer);
        return;
    }
    if (declared < PPP_PACKET_HEAD_LEN) {
        DDM_LOG(kPpp, kError, "[%lu][FSM receive packet failed][reason:invalid packet length]");
        PPP_NegoBufferFree(buffer);
        return;
    }
    if (fsm->ucState >= PPP_STATE_COUNT) {
        PPP_NegoBufferFree(buffer);
        return;
    }
    uint8_t *data = packet + PPP_PACKET_HEAD_LEN;
    const uint32_t data_length = declared - PPP_PACKET_HEAD_LEN;
    switch (code) {
        case PPP_CONFREQ:
            ReceiveConfReq(fsm, identifier, buffer, data, data_length);
            return;
        case PPP_CONFACK:
            ReceiveConfAck(fsm, identifier, data, data_length);
            break;
        case PPP_CONFNAK:
        case PPP_CONFREJ:
            ReceiveConfNakRej(fsm, code, identifier, data, data_length);
            break;
        case PPP_TERMREQ: {
            Context ctx;
            ctx.identifier = identifier;
            Event(fsm, PPP_EVENT_RTR, ctx);
            PPP_Send_ErrorCodeNofity(PPP_ERR_TERMREQ, "PPP Receive Term-Request.");
            break;
        }
        case PPP_TERMACK:
            Event(fsm, PPP_EVENT_RTA);
            break;
        case PPP_CODEREJ:
            ReceiveCodeRej(fsm, data, data_length);
            break;
        case PPP_PROTREJ:
            ReceiveProtocolRej(fsm, data, data_length);
            break;
        default:
            if (fsm->pstCallbacks->extcode != nullptr &&
                fsm->pstCallbacks->extcode(fsm, code, identifier, buffer, data, data_length) == 0) {
                return;  // the extension sent or freed the buffer
            }
            {
                Context ctx;
                ctx.packet = packet;
                ctx.packet_length = declared;
                Event(fsm, PPP_EVENT_RUC, ctx);
            }
            break;
    }
    PPP_NegoBufferFree(buffer);
}
