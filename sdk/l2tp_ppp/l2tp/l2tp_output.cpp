/*
 * Sends L2TP control messages reliably and data frames without resending. A control message goes
 * to the service as a copy while the original waits in the tunnel's send ring; ulSendLow marks the
 * oldest one outstanding and ulNs the next number to use. One retransmission timer per tunnel
 * covers the ring, and its expiry resends what is outstanding or, after too many rounds, tears the
 * tunnel down. Data frames get their heads in place, then go straight to the service and are not
 * kept. The entry points take the L2TP lock, which guards the tunnel, the call and the refusal
 * counter.
 */
#include "sdk/l2tp_ppp/l2tp/l2tp_output.h"

#include <cstring>

#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_avp.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_lock.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_log.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_module.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_tunnel.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_wire.h"

namespace {

// Sends refused by a full window, over all tunnels; under the L2TP lock.
uint64_t g_ulRefusedSends = 0;

// Accepts null, so error paths and empty ring slots need no check of their own.
void Release(MBUF *packet) {
    if (packet != nullptr) {
        (void)MBUF_Destroy(packet);
    }
}

// The flag word sits inside a byte array, so it is read and written with memcpy, which needs no
// alignment. Bits already set are kept.
void SetPacketFlag(MBUF *packet, uint32_t bit) {
    uint32_t flags = 0;
    std::memcpy(&flags, packet->aucPacketInfo + L2TP_PKTINFO_FLAG_OFFSET, sizeof flags);
    flags |= bit;
    std::memcpy(packet->aucPacketInfo + L2TP_PKTINFO_FLAG_OFFSET, &flags, sizeof flags);
}

uint32_t PacketFlags(const MBUF *packet) {
    uint32_t flags = 0;
    std::memcpy(&flags, packet->aucPacketInfo + L2TP_PKTINFO_FLAG_OFFSET, sizeof flags);
    return flags;
}

// In these states L2TP_SendCtrlMsg refuses new messages and a timer expiry resends nothing.
bool Closing(const L2TP_Tunnel *tunnel) {
    return tunnel->uiState == L2TP_TUNNEL_CLEARING_CALLS ||
           tunnel->uiState == L2TP_TUNNEL_STOP_SENT || tunnel->uiState == L2TP_TUNNEL_CLEANED;
}

// A zero handle means no timer is armed. Clearing it after the delete makes a second call do
// nothing.
void DeleteTimer(kzqs_timer_id *timer) {
    if (*timer != 0) {
        (void)IPSC_Timer_Delete(*timer);
        *timer = 0;
    }
}

// Puts the tunnel's current Nr and a fresh head on a stored message and
// hands a copy to the service: 0, or 1 when the copy or the service failed.
uint32_t SendStoredCopy(L2TP_Tunnel *tunnel, MBUF *stored) {
    const uint64_t total = stored->ulTotalDataLength;
    if (stored->stDataBlockDescriptor.ulDataLength < total) {
        return 1;  // stored messages are always built in one block
    }
    // Nr may have moved on since the message was first sent, so a resend acknowledges what has
    // arrived by now. The high byte goes first: an Nr of 0x0102 is stored as 01, 02. Ns is left
    // alone because the peer must see the same number again.
    uint8_t *nr = stored->stDataBlockDescriptor.pucData + L2TP_CTRL_NR_OFFSET;
    nr[0] = static_cast<uint8_t>(tunnel->ulNr >> 8);
    nr[1] = static_cast<uint8_t>(tunnel->ulNr);
    L2TP_PutIPUDPHead(tunnel, total, stored);
    // The service gets a copy, so the stored message stays in the ring for a further round.
    MBUF *copy = MBUF_RawCopy(stored, 0, total, L2TP_COPY_HEADROOM, L2TP_MID);
    if (copy == nullptr) {
        return 1;
    }
    return L2TP2Service(copy);
}

}  // namespace

uint64_t L2TP_RefusedSends() {
    const L2TP_LockGuard guard(L2TP_Lock());
    return g_ulRefusedSends;
}

// A count of zero also restarts the resend rhythm in L2TP_SendCtrlMsg: the next refused send
// resends the full window.
void L2TP_ResetRefusedSendsForTest() {
    const L2TP_LockGuard guard(L2TP_Lock());
    g_ulRefusedSends = 0;
}

// Packs the tunnel ID into the low 16 bits and the timer generation above them, so the argument is
// a value and no pointer that could dangle. Generation 3 with tunnel 5 gives 0x30005.
void *L2TP_RetransTimerArg(const L2TP_Tunnel *tunnel) {
    const uintptr_t arg = (uintptr_t{tunnel->usRetransGeneration} << 16) | tunnel->usLocalTunnelID;
    return reinterpret_cast<void *>(arg);
}

// Filters out stale expiries by comparing the whole argument, generation included, with the
// tunnel's current one. With no tunnel or another ID it still goes on to L2TP_CtrlAckTimeout,
// which repeats the ID check under its own lock.
void L2TP_RetransTimerFired(void *arg) {
    const auto value = reinterpret_cast<uintptr_t>(arg);
    const uint64_t id = value & 0xFFFF;
    {
        const L2TP_LockGuard guard(L2TP_Lock());
        const L2TP_Tunnel *tunnel = g_pstTunnel;
        // The platform may deliver an expiry whose timer was deleted while
        // the delivery waited for the lock: only the current timer counts.
        if (tunnel != nullptr && tunnel->usLocalTunnelID == id &&
            L2TP_RetransTimerArg(tunnel) != arg) {
            return;
        }
    }
    L2TP_CtrlAckTimeout(id);
}

// Replaces any running timer. The caller holds the L2TP lock, as the handle and the generation
// change here.
uint32_t L2TP_StartRetransTimer(L2TP_Tunnel *tunnel) {
    DeleteTimer(&tunnel->ulRetransTimer);
    // Must precede the creation, because the new timer's argument contains the generation. An
    // expiry of the old timer then no longer matches.
    ++tunnel->usRetransGeneration;
    const uint32_t rc = IPSC_Timer_Create(static_cast<uint32_t>(tunnel->ulRetransInterval),
                                          &L2TP_RetransTimerFired, L2TP_RetransTimerArg(tunnel),
                                          &tunnel->ulRetransTimer, IPSC_TIMER_PERIODIC);
    if (rc != 0) {
        tunnel->ulRetransTimer = 0;
        DDM_LOG(kL2tp, kError, "[%lu][Start retransmission timer failed][reason:error %u]", rc);
        return 1;
    }
    return 0;
}

// Resends up to count messages in order, starting with the oldest. It stops at the first failure,
// and resent, which may be null, then tells how many went out before it. The send window must not
// be zero, since it is the divisor for the slot.
uint32_t L2TP_ResendWindow(L2TP_Tunnel *tunnel, uint64_t count, uint64_t *resent) {
    uint64_t sent = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // With a window of 4 and ulSendLow at 6, the first two messages come from slots 2 and 3.
        MBUF *stored = tunnel->apstSendRing[(tunnel->ulSendLow + i) % tunnel->usSendWindow];
        if (stored == nullptr) {
            continue;
        }
        if (SendStoredCopy(tunnel, stored) != 0) {
            if (resent != nullptr) {
                *resent = sent;
            }
            return 1;
        }
        ++sent;
    }
    if (resent != nullptr) {
        *resent = sent;
    }
    return 0;
}

// Takes over the packet whatever the outcome: it ends up in the send ring on success and is
// destroyed on failure. Neither Ns nor Nr is written here, so the message must arrive already
// built with the tunnel's current numbers.
uint32_t L2TP_SendCtrlMsg(L2TP_Tunnel *tunnel, MBUF *packet) {
    const L2TP_LockGuard guard(L2TP_Lock());
    if (tunnel == nullptr || packet == nullptr || Closing(tunnel) || tunnel->usSendWindow == 0) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Send control message failed][reason:invalid parameter][line:%d]", __LINE__);
        Release(packet);
        return 1;
    }
    // The distance from ulSendLow to ulNs is the number of unacknowledged messages. With a window
    // of 4 and ulSendLow at 10, a message with Ns 13 still passes and one with Ns 14 is refused.
    if (L2TP_Compare(tunnel->ulNs, tunnel->ulSendLow) >= tunnel->usSendWindow) {
        DDM_LOG(kL2tp, kError, "[%lu][Send control message failed][reason:compare error]");
        // A full window is resent now and then to provoke acknowledgements.
        if (g_ulRefusedSends % L2TP_FULL_WINDOW_RESEND_EVERY == 0) {
            DeleteTimer(&tunnel->ulRetransTimer);
            if (L2TP_ResendWindow(tunnel, tunnel->usSendWindow, nullptr) != 0) {
                DDM_LOG(kL2tp, kError,
                        "[%lu][Send control message failed][reason:send to service error]");
                (void)MBUF_Destroy(packet);
                return 1;
            }
            (void)L2TP_StartRetransTimer(tunnel);
        }
        // Counted after the test above, so the very first refusal, at count 0, already triggers a
        // resend. The count is shared by all tunnels.
        ++g_ulRefusedSends;
        (void)MBUF_Destroy(packet);
        return 1;
    }
    // This message carries the current Nr: no lone acknowledgement is due.
    DeleteTimer(&tunnel->ulDelayAckTimer);
    DDM_LOG(kL2tp, kDebug,
            "[%lu][Send control message][tunnel %d send control (sendUp & receiveLow) Ns(%d) "
            "Nr(%d)]",
            tunnel->usLocalTunnelID, static_cast<int>(tunnel->ulNs),
            static_cast<int>(tunnel->ulNr));
    SetPacketFlag(packet, L2TP_PKTINFO_FLAG_PRIORITY);
    // The original is kept for retransmission, so only a copy leaves.
    MBUF *copy = MBUF_RawCopy(packet, 0, packet->ulTotalDataLength, L2TP_COPY_HEADROOM, L2TP_MID);
    if (copy == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Send control message failed][reason:mbuf get total data length error]");
        (void)MBUF_Destroy(packet);
        return 1;
    }
    // Sending comes before storing: if it fails, ulNs has not moved and the ring is unchanged, so
    // the next message can use the same number.
    if (L2TP2Service(copy) != 0) {
        DDM_LOG(kL2tp, kError, "[%lu][Send control message failed][reason:send to service error]");
        (void)MBUF_Destroy(copy);
        (void)MBUF_Destroy(packet);
        return 1;
    }
    // Equal numbers mean nothing was outstanding, so this message starts the timer and a new count
    // of rounds. Later messages share the timer already running.
    if (tunnel->ulNs == tunnel->ulSendLow) {
        (void)L2TP_StartRetransTimer(tunnel);
        tunnel->usRetransRounds = 0;
        DDM_LOG(kL2tp, kDebug,
                "[%lu][Send control message][Tunnel %d first ctrl in send window, start ack "
                "timer]",
                tunnel->usLocalTunnelID);
    }
    // The slot may still hold an earlier message, which is freed before its place is taken. From
    // here the ring owns the packet.
    MBUF **slot = &tunnel->apstSendRing[tunnel->ulNs % tunnel->usSendWindow];
    Release(*slot);
    *slot = packet;
    // Sequence numbers are 16 bits wide, so 65535 is followed by 0.
    tunnel->ulNs = (tunnel->ulNs + 1) & 0xFFFF;
    return 0;
}

// Decides what an expiry means: nothing outstanding ends the cycle, a closing tunnel is left
// alone, too many rounds tear it down, and otherwise the outstanding messages go out again and the
// timer is rearmed.
void L2TP_CtrlAckTimeout(uint64_t local_tunnel_id) {
    if (local_tunnel_id == 0 || local_tunnel_id > L2TP_MAX_LOCAL_ID) {
        return;
    }
    const L2TP_LockGuard guard(L2TP_Lock());
    L2TP_Tunnel *tunnel = g_pstTunnel;
    // The timer may have fired for a tunnel freed meanwhile: only the tunnel
    // it was armed for is served.
    if (tunnel == nullptr || tunnel->usLocalTunnelID != local_tunnel_id) {
        return;
    }
    DDM_LOG(kL2tp, kDebug,
            "[%lu][Control Ack timeout][Tunnel %d proc ctrl ack timer expired, SendUp %d, "
            "SendLow %d]",
            static_cast<int>(local_tunnel_id), static_cast<int>(tunnel->ulNs),
            static_cast<int>(tunnel->ulSendLow));
    // The timer is periodic, so it is removed first and started again only if another round is to
    // follow.
    DeleteTimer(&tunnel->ulRetransTimer);
    if (tunnel->ulNs == tunnel->ulSendLow) {
        tunnel->usRetransRounds = 0;
        return;
    }
    if (Closing(tunnel)) {
        DDM_LOG(kL2tp, kWarn, "[%lu][Control Ack timeout][the tunnel state is abnormal]");
        return;
    }
    // Rounds are counted after each resend. With a limit of 3, expiries one to three resend and
    // the fourth gives up. The counter is reset before the teardown, and the tunnel is not touched
    // after the cleanup call.
    if (tunnel->usRetransRounds >= L2TP_RETRANS_MAX_ROUNDS) {
        tunnel->usRetransRounds = 0;
        (void)L2TP_SendStopCCN(tunnel, L2TP_RESULT_CLEAR);
        (void)L2TP_ClearAllCallsOnTunnel(tunnel, 1);
        (void)L2TP_CleanupTunnel(tunnel, 1);
        L2TP_Send_ErrorCodeNofity(L2TP_NOTIFY_RESEND_MAX,
                                  "L2TP Resend control message more than max times");
        return;
    }
    const int64_t outstanding = L2TP_Compare(tunnel->ulNs, tunnel->ulSendLow);
    uint64_t resent = 0;
    // A negative distance would become a huge count in the cast to unsigned, so only a positive
    // one is used. With ulNs at 14 and ulSendLow at 12, two messages are resent.
    if (outstanding > 0 &&
        L2TP_ResendWindow(tunnel, static_cast<uint64_t>(outstanding), &resent) != 0) {
        return;
    }
    DDM_LOG(kL2tp, kWarn,
            "[%lu][Control Ack timeout][tunnel %d resend the ctrl message:Ns(%d) %d times, Num "
            "%d]",
            static_cast<int>(local_tunnel_id), static_cast<int>(tunnel->ulSendLow),
            tunnel->usRetransRounds, static_cast<int>(resent));
    ++tunnel->usRetransRounds;
    (void)L2TP_StartRetransTimer(tunnel);
}

// Sends a bare control head with the given ns and nr. The IDs come from the current tunnel and
// call, not from the unnamed parameters. The message is neither put in the send ring nor counted
// in ulNs, so it is not retransmitted.
uint32_t L2TP_SendZLBMsg(uint64_t /*tunnel_id*/, uint64_t /*session_id*/, uint64_t ns, uint64_t nr,
                         const void * /*address*/, uint64_t /*control*/) {
    const L2TP_LockGuard guard(L2TP_Lock());
    L2TP_Tunnel *tunnel = g_pstTunnel;
    if (tunnel == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Send ZLB message failed][reason:tunnel is null]");
        return 1;
    }
    // Without a call the session ID in the head is 0.
    const uint16_t peer_call = g_pstCall != nullptr ? g_pstCall->usPeerCallID : 0;
    MBUF *packet =
        MBUF_CreateForControlPacket(L2TP_HEADROOM, L2TP_CTRL_AVP_OFFSET, MBUF_TYPE_DATA, L2TP_MID);
    if (packet == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Send ZLB message failed][reason:can't create mbuf, clear call %d]",
                peer_call);
        return 1;
    }
    uint8_t *h = packet->stDataBlockDescriptor.pucData + L2TP_IPUDP_HEAD_LEN;
    L2TP_CtrlHead head{};
    // T, L and S mark a control message that carries its length and sequence numbers.
    head.ulT = head.ulL = head.ulS = 1;
    head.ulVersion = L2TP_VERSION;
    head.ulLength = L2TP_ZLB_LEN;
    head.ulTunnelID = tunnel->usPeerTunnelID;
    head.ulSessionID = peer_call;
    head.ulNs = ns;
    head.ulNr = nr;
    (void)L2TP_PutCtrlMsgHead(h, &head);
    L2TP_PutIPUDPHead(tunnel, L2TP_CTRL_AVP_OFFSET, packet);
    SetPacketFlag(packet, L2TP_PKTINFO_FLAG_PRIORITY);
    if (L2TP2Service(packet) != 0) {
        DDM_LOG(kL2tp, kError, "[%lu][Send ZLB message failed][reason:send to service error]");
        (void)MBUF_Destroy(packet);
        return 1;
    }
    return 0;
}

// The caller gives up the packet in every case: each failing path destroys it, here or in the
// helper that failed. For that reason the two helper failures below only log and return.
uint32_t L2TP_DataOutput(uint64_t call_id, MBUF *packet) {
    const L2TP_LockGuard guard(L2TP_Lock());
    L2TP_Call *call = g_pstCall;
    if (g_pstTunnel == nullptr || call == nullptr) {
        Release(packet);
        return 1;
    }
    if (packet == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Data output failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    // The frame travels on the current call; call_id is only tested for zero and used in the logs.
    if (call_id == 0 || call->uiState != L2TP_CALL_ESTABLISHED) {
        (void)MBUF_Destroy(packet);
        DDM_LOG(kL2tp, kError,
                "[%lu][Data output failed][reason:call %d NOT established when data output]",
                static_cast<int>(call_id));
        return 1;
    }
    if (L2TP_PutL2tpUdpIpHead(call, packet) != 0) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Data output failed][reason:call %d fail to put l2tp & udp ip head in data "
                "output]",
                static_cast<int>(call_id));
        return 1;
    }
    if (L2TP_SendPackedData(call, packet) != 0) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Data output failed][reason:call %d fail to send packed data in data "
                "output]",
                static_cast<int>(call_id));
        return 1;
    }
    return 0;
}

// Makes room in front of the frame for the L2TP payload head and the IP/UDP head, then fills both.
// On failure the packet is already destroyed.
uint32_t L2TP_PutL2tpUdpIpHead(L2TP_Call *call, MBUF *packet) {
    if (call == nullptr || packet == nullptr || call->pstTunnel == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Put l2tp IP head failed][reason:invalid parameter][line:%d]",
                __LINE__);
        (void)MBUF_Destroy(packet);
        return 1;
    }
    L2TP_PayloadHead head{};
    // The S bit makes the head longer, so it must be set before the length is computed.
    // L2TP_SendPackedData tests the same ulDataSeq to decide whether to fill in Ns and Nr.
    head.ulS = call->ulDataSeq != 0 ? 1 : 0;
    head.ulP = (PacketFlags(packet) & L2TP_PKTINFO_FLAG_PRIORITY) != 0 ? 1 : 0;
    head.ulVersion = L2TP_VERSION;
    head.ulTunnelID = call->pstTunnel->usPeerTunnelID;
    head.ulSessionID = call->usPeerCallID;
    const uint64_t frame_length = packet->ulTotalDataLength;
    const uint64_t need = L2TP_GetPayloadHeadLenFromHead(&head) + L2TP_IPUDP_HEAD_LEN;
    // The IP total length field has 16 bits, so frame and heads together may not exceed 65535. If
    // need is 38, the longest frame that passes has 65497 bytes.
    if (frame_length + need > 0xFFFF) {
        DDM_LOG(kL2tp, kError, "[%lu][Put l2tp IP head failed][reason:call %d frame of %lu bytes]",
                call->usLocalCallID, static_cast<unsigned long>(frame_length));
        (void)MBUF_Destroy(packet);
        return 1;
    }
    MBUF_DataBlockDescriptor *first = &packet->stDataBlockDescriptor;
    const auto headroom = static_cast<uint64_t>(first->pucData - first->pucDataBlock);
    // Moving the start back into the headroom avoids an allocation, but is allowed only on an
    // unshared block, as the heads would otherwise overwrite bytes another holder may use. Both
    // the block length and the total must grow with it.
    if (!MBUF_IsSharedBlock(first) && headroom >= need) {
        first->pucData -= need;
        first->ulDataLength += need;
        packet->ulTotalDataLength += need;
    } else if (MBUF_PrependDataBlock(packet, need, L2TP_MID) != 0) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Put l2tp IP head failed][reason:call %d prepend mbuf memory space error "
                "length %d]",
                call->usLocalCallID, static_cast<int>(frame_length));
        (void)MBUF_Destroy(packet);
        return 1;
    }
    // The heads are written through one pointer, so they must lie in the first block without a
    // gap.
    if (packet->stDataBlockDescriptor.ulDataLength < need &&
        MBUF_PullUp(packet, need, L2TP_MID) != 0) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Put l2tp IP head failed][reason:call %d make mbuf memory continuous error "
                "length %d]",
                call->usLocalCallID, static_cast<int>(frame_length));
        (void)MBUF_Destroy(packet);
        return 1;
    }
    // Fetched only now, because prepending or pulling up can change the first block.
    uint8_t *data = packet->stDataBlockDescriptor.pucData;
    (void)L2TP_PutPayloadHead(data + L2TP_IPUDP_HEAD_LEN, need - L2TP_IPUDP_HEAD_LEN, &head);
    // Comes last, since the total length must already include both heads.
    L2TP_PutNoCksIPHead(call->pstTunnel, packet->ulTotalDataLength, packet);
    return 0;
}

// Hands a frame with finished heads to the service and destroys it on failure. It checks the call
// state itself, so it does not depend on the check in L2TP_DataOutput.
uint32_t L2TP_SendPackedData(L2TP_Call *call, MBUF *packet) {
    if (call == nullptr || packet == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Send packet data failed][reason:invalid parameter][line:%d]",
                __LINE__);
        Release(packet);
        return 1;
    }
    if (call->uiState != L2TP_CALL_ESTABLISHED) {
        (void)MBUF_Destroy(packet);
        return 1;
    }
    if (call->ulDataSeq != 0) {
        DDM_LOG(kL2tp, kDebug,
                "[%lu][Send packet data][O call %d send payload use sequence Ns(%d) Nr(%d) to "
                "peer]",
                call->usLocalCallID, static_cast<int>(call->ulDataNs),
                static_cast<int>(call->ulDataNr));
        (void)L2TP_PutNsNr(call->ulDataNs, call->ulDataNr, packet);
        if (L2TP2Service(packet) != 0) {
            DDM_LOG(kL2tp, kError,
                    "[%lu][Send packet data][reason:send to service by use sequence error]");
            (void)MBUF_Destroy(packet);
            return 1;
        }
        // Advances only after a successful send, so a failed frame leaves no gap in the numbers.
        // It wraps from 65535 to 0.
        call->ulDataNs = (call->ulDataNs + 1) & 0xFFFF;
        return 0;
    }
    if (L2TP2Service(packet) != 0) {
        DDM_LOG(kL2tp, kError, "[%lu][Send packet data][reason:send to service error]");
        (void)MBUF_Destroy(packet);
        return 1;
    }
    return 0;
}
