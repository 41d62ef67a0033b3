/*
 * Brings a call up, keeps its state and takes it down, as the side that requests it.
 * L2TP_ProcCallUp creates the call and its tunnel and sends the SCCRQ; with the tunnel
 * established, L2TP_StartSession sends the ICRQ, and L2TP_RcvICRP answers the reply with an ICCN
 * and marks the call established. The states thus run from INIT over WAIT_TUNNEL and WAIT_REPLY to
 * ESTABLISHED. Outgoing call messages share FinishCallMessage, which takes over the packet;
 * received ones are checked by L2TP_WalkCtrlAvps with a visitor. L2TP_CleanupCall frees the call,
 * so a CDN has to go out before it.
 */
#include "sdk/l2tp_ppp/l2tp/l2tp_session.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstring>

#include "sdk/l2tp_ppp/l2tp/l2tp_avp.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_lock.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_log.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_module.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_output.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_parse.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_tunnel.h"

namespace {

// Both type bits set, 2 for analog and 1 for digital; the framing value below combines its two
// bits the same way.
constexpr uint32_t kBearerTypeAnalogDigital = 3;
constexpr uint32_t kFramingSyncAsync = 3;

// Reads the first two value bytes in network order: 0x12 0x34 gives 0x1234, which is 4660. The
// caller must have checked that length is at least 2.
uint16_t U16(const L2TP_ParsedAvp &avp) {
    return static_cast<uint16_t>((avp.value[0] << 8) | avp.value[1]);
}

// Header with the peer call id, Ns/Nr, head, cut and send, as every control
// message of the call: 0 sent, 2 cut failed, 1 send refused.
uint32_t FinishCallMessage(L2TP_Call *call, MBUF *packet, uint64_t length) {
    L2TP_Tunnel *tunnel = call->pstTunnel;
    // The packet begins with room for the IP and UDP heads, so the L2TP header goes in behind
    // them.
    uint8_t *data = packet->stDataBlockDescriptor.pucData;
    (void)L2TP_MakeCtrlMsgPacket(data + L2TP_IPUDP_HEAD_LEN, length, g_usTunnelID,
                                 call->usPeerCallID);
    (void)L2TP_PutNsNr(tunnel->ulNs, tunnel->ulNr, packet);
    // The packet was created longer than needed. With 1000 bytes in total and a length of 120, 880
    // are cut and 120 remain to be sent.
    if (MBUF_CutTail(packet, packet->ulTotalDataLength - length) != 0) {
        (void)MBUF_Destroy(packet);
        // The packet is gone here as well, and L2TP_SendCtrlMsg takes it in every case, so a
        // caller must not free it after this function, whatever the result. 2 cannot be mistaken
        // for a refused send, which is 1.
        return 2;
    }
    L2TP_PutIPUDPHead(tunnel, length, packet);
    return L2TP_SendCtrlMsg(tunnel, packet);
}

}  // namespace

// Returns 0 once the SCCRQ was sent, not once the call is up: the rest follows from the peer's
// replies. On failure the call and tunnel made here are freed and, except for a null request, the
// client is notified.
uint32_t L2TP_ProcCallUp(const L2TP_CallRequest *request) {
    if (request == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Process call up failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    // The guard lives until the return, so the error notification at the end also runs with the
    // lock held.
    const L2TP_LockGuard guard(L2TP_Lock());
    DDM_LOG(kL2tp, kDebug, "[%lu][Process call up][start]");
    uint32_t result = 1;
    auto *call = new (std::nothrow) L2TP_Call{};
    if (call == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Process call up failed][reason:malloc failed][line:%d]",
                __LINE__);
    } else {
        g_pstCall = call;
        call->uiState = L2TP_CALL_INIT;
        call->usLocalCallID = g_usCallID;
        call->ulSerial = g_usCallID;
        // Stays 1 unless L2TP_SendICCN demands sequence numbers and sets it to 0.
        call->usDynamicSeq = 1;
        g_usLocalCallID = g_usCallID;
        call->pstGroup = &g_stVpdnGroup;
        // A limit of 0 means no sequencing was configured; L2TP_SendICCN reads it later to decide
        // whether to ask the peer for sequence numbers.
        call->usReorderLimit = g_stVpdnGroup.ulDataSeq != 0 ? L2TP_REORDER_LIMIT : 0;
        // The call keeps a copy of its own because the request is needed long after this function
        // returned: L2TP_SendICCN takes the speeds and the group id from it and then deletes it.
        call->pstCallRequest = new (std::nothrow) L2TP_CallRequest(*request);
        L2TP_Tunnel *tunnel = nullptr;
        if (call->pstCallRequest == nullptr) {
            DDM_LOG(kL2tp, kError, "[%lu][Process call up failed][reason:malloc failed][line:%d]",
                    __LINE__);
        } else {
            // L2TP_StartSession accepts a call only in this state.
            call->uiState = L2TP_CALL_WAIT_TUNNEL;
            tunnel = L2TP_NewTunnel(call->pstGroup);
        }
        if (tunnel != nullptr) {
            ++call->pstGroup->ulRefCount;
            g_pstTunnel = tunnel;
            // The tunnel starts to wait for a reply only after its request was taken for sending;
            // a refused send frees the tunnel at once.
            if (L2TP_SendSCCRQ(tunnel) == 0) {
                tunnel->uiState = L2TP_TUNNEL_WAIT_CTL_REPLY;
                result = 0;
            } else {
                L2TP_FreeTunnel(tunnel);
            }
        }
        // Reached without a tunnel, or with one already freed above. Both globals are cleared so
        // that nothing finds the released objects through them.
        if (result != 0) {
            L2TP_FreeCall(call);
            g_pstCall = nullptr;
            g_pstTunnel = nullptr;
        }
    }
    if (result != 0) {
        L2TP_Send_ErrorCodeNofity(L2TP_NOTIFY_START, "L2TP call up failed!");
    }
    return result;
}

// Apart from the parameter check, each failure cleans the call up, so after a 1 the caller must
// not use the pointer again.
uint32_t L2TP_StartSession(L2TP_Call *call, const char *dialed_number) {
    if (call == nullptr || call->pstTunnel == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Start session failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    // Both sides have to be ready: the call still waiting and the tunnel established. A second
    // start of a call that already sent its ICRQ fails here and ends that call.
    if (call->uiState != L2TP_CALL_WAIT_TUNNEL ||
        call->pstTunnel->uiState != L2TP_TUNNEL_ESTABLISHED) {
        (void)L2TP_CleanupCall(call);
        DDM_LOG(kL2tp, kError,
                "[%lu][Start session failed][reason:wait tunnel when tunnel is null or not "
                "establised]");
        return 1;
    }
    if (L2TP_SendICRQ(call, dialed_number) != 0) {
        (void)L2TP_CleanupCall(call);
        return 1;
    }
    // Only in this state does L2TP_RcvICRP check a reply and answer it, so it is set once the ICRQ
    // was sent.
    call->uiState = L2TP_CALL_WAIT_REPLY;
    return 0;
}

// Builds and sends the ICRQ but leaves the call's state and its cleanup to the caller. The peer
// learns our call id from the AVP and returns its own in the ICRP.
uint32_t L2TP_SendICRQ(L2TP_Call *call, const char *dialed_number) {
    if (call == nullptr || dialed_number == nullptr || call->pstTunnel == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Send ICRQ failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    uint8_t *position = nullptr;
    uint64_t length = 0;
    MBUF *packet = L2TP_NewCtrlPacket(&position, &length);
    if (packet == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Send ICRQ failed][reason:can't create mbuf]");
        return 1;
    }
    const L2TP_CallRequest *request = call->pstCallRequest;
    // A call without a request still sends, with channel 0; L2TP_SendICCN is stricter and refuses
    // it.
    const uint32_t channel = request != nullptr ? static_cast<uint32_t>(request->ulPhyChannel) : 0;
    // The results are ORed together, so one test after the last AVP catches a failure of any of
    // them. Each call moves position and length on for the next.
    uint32_t bad = 0;
    bad |= L2TP_AvpMessageType(&position, &length, L2TP_MSG_ICRQ);
    bad |= L2TP_AvpCallID(&position, &length, call->usLocalCallID);
    bad |= L2TP_AvpCallSerialnum(&position, &length, static_cast<uint32_t>(call->ulSerial));
    bad |= L2TP_AvpBearerType(&position, &length, kBearerTypeAnalogDigital);
    bad |= L2TP_AvpPhyChannelnum(&position, &length, channel);
    bad |= L2TP_AvpDialedNum(&position, &length, dialed_number);
    // Until FinishCallMessage is called the packet belongs to this function, so it is destroyed
    // here.
    if (bad != 0) {
        (void)MBUF_Destroy(packet);
        DDM_LOG(kL2tp, kError, "[%lu][Send ICRQ failed][reason:put avp error]");
        return 1;
    }
    const uint32_t rc = FinishCallMessage(call, packet, length);
    if (rc == 2) {
        DDM_LOG(kL2tp, kError, "[%lu][Send ICRQ failed][reason:cut mbuf tail error]");
        return 1;
    }
    if (rc != 0) {
        DDM_LOG(kL2tp, kError, "[%lu][Send ICRQ failed][reason:send contol message error]");
        return 1;
    }
    DDM_LOG(kL2tp, kDebug, "[%lu][Send ICRQ][success]");
    return 0;
}

// Returns 0 when the message is accepted. On 1, reason tells the caller what to do: 1 ends the
// call, 0 only ignores the message. Values go into the call as the walk meets them, so a peer call
// id read before a refused AVP stays set and a following CDN carries it.
uint32_t L2TP_CheckICRP(const MBUF *packet, L2TP_Call *call, uint32_t *reason) {
    if (reason != nullptr) {
        *reason = 0;
    }
    if (packet == nullptr || call == nullptr || reason == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Check ICRP failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    // A 1 from the visitor becomes kStop when the AVP carries M and kDrop when it does not.
    const auto visit = [&](const L2TP_ParsedAvp &avp) -> uint32_t {
        const bool m = avp.head.ulM != 0;
        switch (avp.head.ulAttrType) {
            case L2TP_AVP_RECV_WIN_SIZE:
                if (avp.length < 2) {
                    return 1;
                }
                // The presence of the AVP turns data sequencing on; the window size itself is only
                // logged.
                call->ulDataSeq = 1;
                DDM_LOG(kL2tp, kDebug,
                        "[%lu][Check ICRP failed][parse AVP remote receive window size  %d]",
                        U16(avp));
                return 0;
            case L2TP_AVP_CALL_ID: {
                if (avp.length < 2) {
                    return 1;
                }
                const uint16_t id = U16(avp);
                DDM_LOG(kL2tp, kDebug, "[%lu][Check ICRP][parse AVP remote call ID %d]", id);
                if (id == 0xFFFF) {
                    DDM_LOG(kL2tp, kError, "[%lu][Check ICRP failed][reason:wrong remote call ID]");
                    if (m) {
                        return 1;
                    }
                }
                // From here on FinishCallMessage puts this id into the header of the call's
                // messages.
                call->usPeerCallID = id;
                return 0;
            }
            // The walk has already stored the vector; without this case the default would refuse
            // one that carries M.
            case L2TP_AVP_RANDOM_VECTOR:
                return 0;
            default:
                DDM_LOG(kL2tp, kError,
                        "[%lu][Check ICRP failed][reason:receive invalid AVP in ICRP]");
                // An unknown AVP fails the message only if the peer marked it mandatory.
                return m ? 1 : 0;
        }
    };
    L2TP_CtrlHead ctrl{};
    uint16_t type = 0;
    L2TP_WalkFault fault = L2TP_WalkFault::kNone;
    const uint32_t walked =
        L2TP_WalkCtrlAvps(call->pstTunnel, packet, g_stIcrpCheckTexts, &ctrl, &type, visit, &fault);
    // The header structure holds the Random Vector, which is wiped once the walk no longer needs
    // it.
    OPENSSL_cleanse(&ctrl, sizeof ctrl);
    if (walked != 0) {
        *reason = fault == L2TP_WalkFault::kStop ? 1 : 0;
        return 1;
    }
    DDM_LOG(kL2tp, kDebug, "[%lu][Check ICRP][msgtype %d]", type);
    return 0;
}

// Returns 1 only when no call with an established tunnel was found. A 0 means the message was
// dealt with, even if that ended the call, so it does not tell whether the call is up.
uint32_t L2TP_RcvICRP(const MBUF *packet) {
    L2TP_Call *call = nullptr;
    if (packet == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Receive ICRP failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    if (L2TP_GetPCallFromCtrl(packet, &call) != 0 || call == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Receive ICRP failed][reason:get peer call from control error]");
        return 1;
    }
    L2TP_Tunnel *tunnel = call->pstTunnel;
    if (tunnel == nullptr || tunnel->uiState != L2TP_TUNNEL_ESTABLISHED) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Receive ICRP failed][reason:tunnel is null or not established]");
        return 1;
    }
    DDM_LOG(kL2tp, kDebug, "[%lu][Receive ICRP][i call %d receive ICRP in state %d from call %d]",
            call->usLocalCallID, static_cast<int>(call->uiState), call->usPeerCallID);
    // After a branch that cleans up, call points to a freed object, so nothing behind the switch
    // may use it.
    switch (call->uiState) {
        case L2TP_CALL_INIT:
            (void)L2TP_CleanupCall(call);
            L2TP_Send_ErrorCodeNofity(L2TP_NOTIFY_CLEAN, "L2TP clean call!");
            break;
        case L2TP_CALL_WAIT_REPLY: {
            (void)L2TP_ResetTunnelHelloTimer(tunnel);
            uint32_t reason = 0;
            // Three ways out: accepted, the ICCN goes out; reason 1, a CDN is sent while the call
            // still exists, then it is cleaned up; reason 0, the call stays in WAIT_REPLY and a
            // later ICRP can still complete it.
            if (L2TP_CheckICRP(packet, call, &reason) == 0) {
                // The call counts as established, and L2TPComplete runs, only when the ICCN was
                // taken for sending.
                if (L2TP_SendICCN(call) == 0) {
                    call->uiState = L2TP_CALL_ESTABLISHED;
                    (void)L2TPComplete(L2TP_COMPLETE_CODE);
                } else {
                    L2TP_Send_ErrorCodeNofity(L2TP_NOTIFY_SEND_FAILED, "L2TP send ICCN failed!");
                }
            } else if (reason == 1) {
                (void)L2TP_SendCDN(call, L2TP_RESULT_ADMIN);
                (void)L2TP_CleanupCall(call);
                L2TP_Send_ErrorCodeNofity(L2TP_NOTIFY_CHECK_ICRP, "L2TP Check ICRP Failure!");
            }
            break;
        }
        // A further ICRP on a running call is answered with a general error and ends it. The CDN
        // comes first because it needs the call's ids and tunnel.
        case L2TP_CALL_ESTABLISHED:
            (void)L2TP_SendCDN(call, L2TP_RESULT_GENERAL_ERROR);
            (void)L2TP_CleanupCall(call);
            L2TP_Send_ErrorCodeNofity(L2TP_NOTIFY_CLEAN, "L2TP clean call active!");
            break;
        default:
            break;  // still waiting for the tunnel: ignored
    }
    return 0;
}

// Sends the last message of the call setup and uses up the stored request, so it can succeed only
// once per call. A failure keeps the request.
uint32_t L2TP_SendICCN(L2TP_Call *call) {
    if (call == nullptr || call->pstTunnel == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Send ICCN failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    uint8_t *position = nullptr;
    uint64_t length = 0;
    MBUF *packet = L2TP_NewCtrlPacket(&position, &length);
    if (packet == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Send ICCN failed][reason:can't create mbuf, clear call %d]",
                call->usLocalCallID);
        return 1;
    }
    const L2TP_CallRequest *request = call->pstCallRequest;
    // The packet exists by now, so this exit has to destroy it, unlike the parameter check above.
    if (request == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Send ICCN failed][reason:invalid parameter][line:%d]",
                __LINE__);
        (void)MBUF_Destroy(packet);
        return 1;
    }
    uint32_t bad = 0;
    bad |= L2TP_AvpMessageType(&position, &length, L2TP_MSG_ICCN);
    bad |= L2TP_AvpTxconnectSpeed(&position, &length, static_cast<uint32_t>(request->ulTxSpeed));
    bad |= L2TP_AvpFramingType(&position, &length, kFramingSyncAsync);
    // With a limit set, the ICCN announces it as our receive window and demands sequence numbers.
    // With a limit of 0 both AVPs are left out and the two sequence fields keep their values.
    if (call->usReorderLimit != 0) {
        call->ulDataSeq = 1;
        bad |= L2TP_AvpRecvWinSize(&position, &length, call->usReorderLimit);
        call->usDynamicSeq = 0;
        bad |= L2TP_AvpSeqnumRequired(&position, &length);
    }
    bad |= L2TP_AvpPrivateGroupID(&position, &length,
                                  static_cast<uint32_t>(request->ulPrivateGroupID));
    bad |= L2TP_AvpRxconnectSpeed(&position, &length, static_cast<uint32_t>(request->ulRxSpeed));
    if (bad != 0) {
        (void)MBUF_Destroy(packet);
        DDM_LOG(kL2tp, kError, "[%lu][Send ICCN failed][reason:put avp error]");
        return 1;
    }
    const uint32_t rc = FinishCallMessage(call, packet, length);
    if (rc == 2) {
        DDM_LOG(kL2tp, kError, "[%lu][Send ICCN failed][reason:cut mbuf tail error]");
        return 1;
    }
    if (rc != 0) {
        DDM_LOG(kL2tp, kError, "[%lu][Send ICCN failed][reason:send control message error]");
        return 1;
    }
    DDM_LOG(kL2tp, kDebug, "[%lu][O Call %d send ICCN to Remote Call %d]", call->usLocalCallID,
            call->usPeerCallID);
    // Wiped before it is freed so that its content does not stay on the heap. The null pointer
    // makes a second ICCN fail its check instead of reading freed memory.
    OPENSSL_cleanse(call->pstCallRequest, sizeof *call->pstCallRequest);
    delete call->pstCallRequest;
    call->pstCallRequest = nullptr;
    return 0;
}

// Only tells the peer that the call ends; state and memory stay as they are, and the caller cleans
// up afterwards.
uint32_t L2TP_SendCDN(L2TP_Call *call, uint16_t result) {
    if (call == nullptr || call->pstTunnel == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Send CDN failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    uint8_t *position = nullptr;
    uint64_t length = 0;
    MBUF *packet = L2TP_NewCtrlPacket(&position, &length);
    if (packet == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Send CDN failed][reason:can't create mbuf]");
        return 1;
    }
    (void)L2TP_AvpMessageType(&position, &length, L2TP_MSG_CDN);
    (void)L2TP_AvpResultCode(&position, &length, result);
    (void)L2TP_AvpCallID(&position, &length, call->usLocalCallID);
    // The header carries the peer's call id and the AVP above our own, so the message names the
    // call from both ends.
    const uint32_t rc = FinishCallMessage(call, packet, length);
    if (rc == 2) {
        DDM_LOG(kL2tp, kError, "[%lu][Send CDN failed][reason:cut mbuf tail error]");
        return 1;
    }
    if (rc != 0) {
        DDM_LOG(kL2tp, kError, "[%lu][Send CDN failed][reason:send control message error]");
        return 1;
    }
    DDM_LOG(kL2tp, kDebug, "[%lu][Send CDN][O call %d send call disconnect notify]",
            call->usLocalCallID);
    return 0;
}

// Judges the message without changing the call: the values are only logged. reason has the same
// meaning as in L2TP_CheckICRP.
uint32_t L2TP_CheckCDN(const MBUF *packet, L2TP_Call *call, uint32_t *reason) {
    if (reason != nullptr) {
        *reason = 0;
    }
    if (packet == nullptr || call == nullptr || reason == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Check CDN failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    const auto visit = [&](const L2TP_ParsedAvp &avp) -> uint32_t {
        switch (avp.head.ulAttrType) {
            case L2TP_AVP_RESULT_CODE:
                // A result code of one byte with M set makes the walk return kStop, so reason
                // becomes 1 and L2TP_RcvCDN cleans up although the check failed.
                if (avp.length < 2) {
                    return 1;
                }
                DDM_LOG(kL2tp, kDebug, "[%lu][parse AVP result code : %d]", U16(avp));
                return 0;
            case 12:  // Q.931 Cause Code
                if (avp.length < 2) {
                    return 1;
                }
                DDM_LOG(kL2tp, kDebug, "[%lu][parse AVP Q931 cause code: %d]", U16(avp));
                return 0;
            case L2TP_AVP_CALL_ID:
                if (avp.length < 2) {
                    return 1;
                }
                DDM_LOG(kL2tp, kDebug, "[%lu][parse AVP remote call ID: %d]", U16(avp));
                return 0;
            case L2TP_AVP_RANDOM_VECTOR:
                return 0;
            default:
                DDM_LOG(kL2tp, kError, "[%lu][receive invalid AVP in CDN]");
                return avp.head.ulM != 0 ? 1 : 0;
        }
    };
    L2TP_CtrlHead ctrl{};
    uint16_t type = 0;
    L2TP_WalkFault fault = L2TP_WalkFault::kNone;
    // The CDN texts have the M switch off, so a bad AVP length only drops the message here, even
    // with M set.
    const uint32_t walked =
        L2TP_WalkCtrlAvps(call->pstTunnel, packet, g_stCdnCheckTexts, &ctrl, &type, visit, &fault);
    OPENSSL_cleanse(&ctrl, sizeof ctrl);
    if (walked != 0) {
        *reason = fault == L2TP_WalkFault::kStop ? 1 : 0;
        return 1;
    }
    DDM_LOG(kL2tp, kDebug, "[%lu][Check CDN][message type:%d]", type);
    return 0;
}

// Ends the call at the peer's request. As in L2TP_RcvICRP, 0 means handled and 1 that no call with
// a tunnel was found.
uint32_t L2TP_RcvCDN(const MBUF *packet) {
    if (packet == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Rceive CDN failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    L2TP_Call *call = nullptr;
    if (L2TP_GetPCallFromCtrl(packet, &call) != 0 || call == nullptr ||
        call->pstTunnel == nullptr) {
        return 1;
    }
    DDM_LOG(kL2tp, kDebug, "[%lu][Rceive CDN][I Call %d recv CDN in state %d from remote call]",
            call->usLocalCallID, static_cast<int>(call->uiState));
    // A call still waiting for its tunnel has not sent an ICRQ, so the peer cannot mean it; the
    // message is ignored.
    if (call->uiState == L2TP_CALL_WAIT_TUNNEL) {
        return 0;
    }
    (void)L2TP_ResetTunnelHelloTimer(call->pstTunnel);
    uint32_t reason = 0;
    if (L2TP_CheckCDN(packet, call, &reason) == 0) {
        (void)L2TP_CleanupCall(call);
    } else {
        DDM_LOG(kL2tp, kError, "[%lu][Rceive CDN failed][reason:check CDN error]");
        // With reason 0 the message is dropped and the call goes on as if it had not come.
        if (reason == 1) {
            (void)L2TP_CleanupCall(call);
        }
    }
    return 0;
}

// Frees the call, so callers must drop their pointer afterwards. The tunnel is not touched here.
// Only a null call gives 1.
uint32_t L2TP_CleanupCall(L2TP_Call *call) {
    if (call == nullptr) {
        return 1;
    }
    if (call->ucCleaned != 0) {
        DDM_LOG(kL2tp, kDebug, "[%lu][Cleanup call][already clean call ID %d]",
                call->usLocalCallID);
        return 0;
    }
    // Set before the call is freed, so that a cleanup started again while this one is still
    // running returns early.
    call->ucCleaned = 1;
    DDM_LOG(kL2tp, kDebug, "[%lu][Cleanup call][call ID %d]", call->usLocalCallID);
    // The global is cleared before the release and only if it names this call, so that cleaning up
    // another one does not lose the current call.
    if (g_pstCall == call) {
        g_pstCall = nullptr;
    }
    L2TP_FreeCall(call);
    return 0;
}
