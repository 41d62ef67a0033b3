/*
 * Builds, winds down and frees the control connection. A message starts in L2TP_NewCtrlPacket,
 * gains its AVPs from the sender through a running position and length, and is completed and
 * handed on by L2TP_FinishCtrlPacket. Acknowledgements come back through L2TP_HandleCtrlAck, which
 * empties the ring slots from ulSendLow up to ulNs. Teardown clears the call first;
 * L2TP_CleanupTunnel then frees the tunnel or waits for outstanding messages. The paths share
 * g_pstTunnel and g_pstCall; StopCCN, cleanup, delayed clear and acknowledgement take L2TP_Lock
 * themselves, the other functions here do not.
 */
#include "sdk/l2tp_ppp/l2tp/l2tp_tunnel.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_avp.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_lock.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_log.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_module.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_output.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_session.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_wire.h"

namespace {

constexpr const char *kVendorName = "TalVex";
// Both framing bits of RFC 2661 together: 1 for synchronous plus 2 for asynchronous.
constexpr uint8_t kFramingSyncAsync = 3;

// An id of 0 means that no timer is armed. The field is reset after the deletion, so a second call
// does nothing and L2TP_CleanupTunnel can read the same 0 as "not running".
void DeleteTimer(kzqs_timer_id *timer) {
    if (*timer != 0) {
        (void)IPSC_Timer_Delete(*timer);
        *timer = 0;
    }
}

void ReleaseRing(L2TP_Tunnel *tunnel) {
    // Walks the whole array, not just the usSendWindow slots in use, so no stored message is left
    // behind whatever the window is.
    for (MBUF *&slot : tunnel->apstSendRing) {
        if (slot != nullptr) {
            (void)MBUF_Destroy(slot);
            slot = nullptr;
        }
    }
}

}  // namespace

// The timers go first, then the stored messages, then the call. The wipe has to be last because it
// also destroys the timer ids and ring pointers used above it. pstGroup is only borrowed and stays
// alive. The caller's pointer is dead on return.
void L2TP_FreeTunnel(L2TP_Tunnel *tunnel) {
    if (tunnel == nullptr) {
        return;
    }
    DeleteTimer(&tunnel->ulHelloTimer);
    DeleteTimer(&tunnel->ulClearTimer);
    DeleteTimer(&tunnel->ulRetransTimer);
    DeleteTimer(&tunnel->ulDelayAckTimer);
    ReleaseRing(tunnel);
    // A call never outlives its tunnel: it would point at freed memory.
    if (g_pstCall != nullptr && g_pstCall->pstTunnel == tunnel) {
        L2TP_FreeCall(g_pstCall);
        g_pstCall = nullptr;
    }
    // A record that was never published as g_pstTunnel can be freed here too, without disturbing
    // the global.
    if (g_pstTunnel == tunnel) {
        g_pstTunnel = nullptr;
    }
    // Secrets and challenge responses never outlive the record.
    OPENSSL_cleanse(tunnel, sizeof *tunnel);
    delete tunnel;
}

// Does not touch g_pstCall, so a caller that frees the global call must clear the pointer itself.
// The call owns its reorder list and its request copy, but neither its tunnel nor its group.
void L2TP_FreeCall(L2TP_Call *call) {
    if (call == nullptr) {
        return;
    }
    L2TP_ReorderNode *node = call->pstReorder;
    while (node != nullptr) {
        // The link is read before the node that holds it is deleted.
        L2TP_ReorderNode *next = node->pstNext;
        (void)MBUF_Destroy(node->pstPacket);
        delete node;
        node = next;
    }
    if (call->pstCallRequest != nullptr) {
        // The request copy carries the password, so it is wiped before its memory goes back to the
        // heap.
        OPENSSL_cleanse(call->pstCallRequest, sizeof *call->pstCallRequest);
        delete call->pstCallRequest;
    }
    OPENSSL_cleanse(call, sizeof *call);
    delete call;
}

void L2TP_ParaInit() {
    // A start without a stop before it would otherwise leak the records and
    // leave their timers armed.
    L2TP_FreeTunnel(g_pstTunnel);
    // A call tied to the tunnel is already gone and g_pstCall null at this point; this catches a
    // call without that tunnel. The order matters: freeing the call first would leave g_pstCall
    // dangling while L2TP_FreeTunnel reads its pstTunnel.
    L2TP_FreeCall(g_pstCall);
    g_pstTunnel = nullptr;
    g_pstCall = nullptr;
    g_usIPHeadID = L2TP_IP_ID_START;
}

// Returns a record owned by the caller and not yet stored in g_pstTunnel, or null when the group
// names no LNS or memory is short.
L2TP_Tunnel *L2TP_NewTunnel(L2TP_VpdnGroup *group) {
    if (group == nullptr || group->usLnsNum == 0) {
        DDM_LOG(kL2tp, kError, "[%lu][New tunnel failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return nullptr;
    }
    // The empty braces zero the record, so the sequence numbers start at 0, the ring is empty and
    // the four timer ids read as not armed.
    auto *tunnel = new (std::nothrow) L2TP_Tunnel{};
    if (tunnel == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][New tunnel failed][reason:malloc failed]");
        return nullptr;
    }
    tunnel->ulRetransInterval = L2TP_RETRANS_INTERVAL_MS;
    tunnel->ulDelayAck = L2TP_DELAYED_ACK_MS;
    tunnel->ulHelloInterval = group->ulHelloInterval;
    tunnel->usRecvWindow = L2TP_RECV_WINDOW;
    tunnel->usSendWindow = L2TP_SEND_RING;
    tunnel->usLocalPort = g_usLocalPort;
    tunnel->usLocalTunnelID = static_cast<uint16_t>(g_ulTunnelID);
    // Only the low byte counts: 0x101 gives 1, but 0x100 gives 0 and turns authentication off.
    tunnel->usTunnelAuth = static_cast<uint16_t>(group->ulTunnelAuth & 0xFF);
    std::memcpy(tunnel->szSecret, group->szPassword, L2TP_NAME_LEN);
    // Terminated by force, since a name that fills the whole source array would bring no
    // terminator with it.
    tunnel->szSecret[L2TP_NAME_LEN - 1] = '\0';
    std::memcpy(tunnel->szLocalHostName, group->szHostName, L2TP_NAME_LEN);
    tunnel->szLocalHostName[L2TP_NAME_LEN - 1] = '\0';
    tunnel->uiState = L2TP_TUNNEL_IDLE;
    // Kept as a pointer, not a copy: the IPv4 source address is read from the group for each
    // packet head, so the group must outlive the tunnel.
    tunnel->pstGroup = group;
    tunnel->usLnsNum = group->usLnsNum;
    for (size_t i = 0; i < group->usLnsNum && i < L2TP_MAX_LNS; ++i) {
        tunnel->astLns[i].uiAddr = static_cast<uint32_t>(group->aulLnsAddr[i]);
        // Stored in network order because the head writer copies the port bytes as they are; the
        // address comes from the group in network order already.
        tunnel->astLns[i].usPort = htons(L2TP_LNS_PORT);
    }
    // usLnsNext is still 0 here, so the first LNS becomes the peer and the index moves on to 1.
    tunnel->stPeerAddr = tunnel->astLns[tunnel->usLnsNext];
    ++tunnel->usLnsNext;
    return tunnel;
}

// Hands out a zeroed packet of full size. The running length starts at the AVP offset, not at 0,
// so it already counts the IPv4, UDP and L2TP headers that are filled in later.
MBUF *L2TP_NewCtrlPacket(uint8_t **position, uint64_t *length) {
    MBUF *packet =
        MBUF_CreateForControlPacket(L2TP_HEADROOM, L2TP_CTRL_PACKET_LEN, MBUF_TYPE_DATA, L2TP_MID);
    if (packet == nullptr) {
        return nullptr;
    }
    std::memset(packet->stDataBlockDescriptor.pucData, 0, L2TP_CTRL_PACKET_LEN);
    *position = packet->stDataBlockDescriptor.pucData + L2TP_CTRL_AVP_OFFSET;
    *length = L2TP_CTRL_AVP_OFFSET;
    return packet;
}

// Returns 2 when the cut fails, so that callers can tell it from a failed send. The packet must
// not be used after the call, whatever the result. The order is fixed: L2TP_PutNsNr looks at the
// flag bits written by the header step, and the UDP checksum needs the final numbers and length.
uint32_t L2TP_FinishCtrlPacket(L2TP_Tunnel *tunnel, MBUF *packet, uint64_t length,
                               uint16_t tunnel_id) {
    uint8_t *data = packet->stDataBlockDescriptor.pucData;
    (void)L2TP_MakeCtrlMsgPacket(data + L2TP_IPUDP_HEAD_LEN, length, tunnel_id, 0);
    (void)L2TP_PutNsNr(tunnel->ulNs, tunnel->ulNr, packet);
    // Drops the unused rest of the full-size packet; with 400 bytes present and a length of 120,
    // 280 are cut.
    if (MBUF_CutTail(packet, packet->ulTotalDataLength - length) != 0) {
        (void)MBUF_Destroy(packet);
        return 2;
    }
    L2TP_PutIPUDPHead(tunnel, length, packet);
    return L2TP_SendCtrlMsg(tunnel, packet);
}

uint32_t L2TP_SendSCCRQ(L2TP_Tunnel *tunnel) {
    if (tunnel == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Send SCCRQ failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    DDM_LOG(kL2tp, kInfo, "[%lu][Send SCCRQ][start]");
    uint8_t *position = nullptr;
    uint64_t length = 0;
    MBUF *packet = L2TP_NewCtrlPacket(&position, &length);
    if (packet == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Send SCCRQ failed][reason:can't create mbuf]");
        return 1;
    }
    uint32_t bad = 0;
    // The message type must be the first AVP; L2TP_CheckCtrlMsg demands the same of received
    // messages. The results are ORed together so that one test after the last AVP covers them all.
    bad |= L2TP_AvpMessageType(&position, &length, L2TP_MSG_SCCRQ);
    bad |= L2TP_AvpProtocolVersion(&position, &length);
    bad |= L2TP_AvpHostName(&position, &length, tunnel->szLocalHostName);
    bad |= L2TP_AvpVendorName(&position, &length, kVendorName);
    bad |= L2TP_AvpFramingCapability(&position, &length, kFramingSyncAsync);
    bad |= L2TP_AvpTunnelID(&position, &length, tunnel->usLocalTunnelID);
    bad |= L2TP_AvpRecvWinSize(&position, &length, tunnel->usSendWindow);
    // The response expected from the LNS is worked out now and kept in stLocalChallenge for the
    // check of the SCCRP. The message type is that of the reply, not of this SCCRQ, because RFC
    // 2661 puts the replying message's type into the digest.
    if (tunnel->usTunnelAuth != 0) {
        bad |= L2TP_AvpTunnelChallenge(&position, &length, tunnel);
        L2TP_Challenge *local = &tunnel->stLocalChallenge;
        local->ulLength = L2TP_CHALLENGE_LEN;
        local->ucMsgType = L2TP_MSG_SCCRP;
        std::memcpy(local->szSecret, tunnel->szSecret, L2TP_NAME_LEN);
        (void)L2TP_GetChallengeRes(local);
    }
    if (bad != 0) {
        DDM_LOG(kL2tp, kError, "[%lu][Send SCCRQ failed][reason:put avp error]");
        (void)MBUF_Destroy(packet);
        return 1;
    }
    // The peer's tunnel id is still 0 in a fresh record, which is what RFC 2661 requires in an
    // SCCRQ header.
    const uint32_t rc = L2TP_FinishCtrlPacket(tunnel, packet, length, tunnel->usPeerTunnelID);
    if (rc == 2) {
        DDM_LOG(kL2tp, kError, "[%lu][Send SCCRQ failed][reason:mbuf cut tail error]");
        return 1;
    }
    if (rc != 0) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Send SCCRQ failed][reason:send ctrl message fail in start tunnel]");
        return 1;
    }
    (void)L2TP_ResetTunnelHelloTimer(tunnel);
    return 0;
}

uint32_t L2TP_SendStopCCN(L2TP_Tunnel *tunnel, uint16_t result) {
    if (tunnel == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Send StopCCN failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    const L2TP_LockGuard guard(L2TP_Lock());
    DDM_LOG(kL2tp, kDebug, "[%lu][Send StopCCN][O tunnel %d send StopCCN to tunnel %d]",
            tunnel->usLocalTunnelID, tunnel->usPeerTunnelID);
    uint8_t *position = nullptr;
    uint64_t length = 0;
    MBUF *packet = L2TP_NewCtrlPacket(&position, &length);
    if (packet == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Send StopCCN failed][reason:can't create mbuf]");
        return 1;
    }
    (void)L2TP_AvpMessageType(&position, &length, L2TP_MSG_STOPCCN);
    (void)L2TP_AvpTunnelID(&position, &length, tunnel->usLocalTunnelID);
    (void)L2TP_AvpResultCode(&position, &length, result);
    const uint32_t rc = L2TP_FinishCtrlPacket(tunnel, packet, length, g_usTunnelID);
    if (rc == 2) {
        DDM_LOG(kL2tp, kError, "[%lu][Send StopCCN failed][reason:mbuf cut tail failed]");
        return 1;
    }
    // Set even when the send below is reported as failed, but not when the packet could not be
    // built or cut; in those cases the old state stays.
    tunnel->uiState = L2TP_TUNNEL_STOP_SENT;
    if (rc != 0) {
        DDM_LOG(kL2tp, kError, "[%lu][Send StopCCN failed][reason:send ctrl msg error]");
        return 1;
    }
    return 0;
}

uint32_t L2TP_ClearAllCallsOnTunnel(L2TP_Tunnel *tunnel, uint64_t /*reason*/) {
    if (tunnel == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Clear all calls on tunnel failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    // These two states mean that clearing has already run, so a repeated request succeeds without
    // touching the call again.
    if (tunnel->uiState == L2TP_TUNNEL_CLEARING_CALLS || tunnel->uiState == L2TP_TUNNEL_CLEANED) {
        return 0;
    }
    tunnel->uiState = L2TP_TUNNEL_CLEARING_CALLS;
    if (g_pstCall != nullptr) {
        (void)L2TP_CleanupCall(g_pstCall);
    }
    return 0;
}

uint32_t L2TP_ClearCallsOnTunnel(L2TP_Tunnel *tunnel, uint64_t reason) {
    if (tunnel == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Clear calls on tunnel failed][reason:invalid parameter][line:%d]", __LINE__);
        return 1;
    }
    DDM_LOG(kL2tp, kDebug, "[%lu][Clear calls on tunnel ][clear calls on tunnel ID %d Reason %d]",
            tunnel->usLocalTunnelID, static_cast<int>(reason));
    if (tunnel->uiState == L2TP_TUNNEL_CLEARING_CALLS || tunnel->uiState == L2TP_TUNNEL_CLEANED) {
        return 0;
    }
    // The CDN has to go out before the cleanup, which frees the call and with it the ids the
    // message needs. With reason 0, or before the tunnel is established, the call is dropped
    // silently.
    if (tunnel->uiState == L2TP_TUNNEL_ESTABLISHED && reason != 0 && g_pstCall != nullptr &&
        g_pstCall->pstTunnel == tunnel) {
        (void)L2TP_SendCDN(g_pstCall, static_cast<uint16_t>(reason));
    }
    tunnel->uiState = L2TP_TUNNEL_CLEARING_CALLS;
    if (g_pstCall != nullptr) {
        (void)L2TP_CleanupCall(g_pstCall);
    }
    return 0;
}

// The tunnel may be freed although the result is 0, so the caller must not use its pointer
// afterwards.
uint32_t L2TP_CleanupTunnel(L2TP_Tunnel *tunnel, uint64_t mode) {
    if (tunnel == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Cleanup tunnel failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    const L2TP_LockGuard guard(L2TP_Lock());
    tunnel->uiState = L2TP_TUNNEL_CLEANED;
    // Stopping an earlier delayed clear here keeps at most one armed, since a new one may be
    // created below.
    DeleteTimer(&tunnel->ulClearTimer);
    DeleteTimer(&tunnel->ulHelloTimer);
    ++tunnel->usCleanupAttempts;
    // Idle means that each message sent has been acknowledged and that neither a retransmission
    // nor an acknowledgement is pending.
    const bool idle = tunnel->ulNs == tunnel->ulSendLow && tunnel->ulRetransTimer == 0 &&
                      tunnel->ulDelayAckTimer == 0;
    if (idle) {
        DDM_LOG(kL2tp, kDebug, "[%lu][Cleanup tunnel][tunnel remoteID %d, localID %d]",
                tunnel->usPeerTunnelID, tunnel->usLocalTunnelID);
        L2TP_FreeTunnel(tunnel);
        return 0;
    }
    // Patience runs out on the third call: the counter reads 1 and 2 for the attempts that may
    // wait, and 3 forces the release.
    if (mode == 1 || tunnel->usCleanupAttempts > 2) {
        DDM_LOG(kL2tp, kDebug, "[%lu][Cleanup tunnel][clear tunnel remoteID %d, localID %d]",
                tunnel->usPeerTunnelID, tunnel->usLocalTunnelID);
        L2TP_FreeTunnel(tunnel);
        return 0;
    }
    // The retransmission and the delayed acknowledgement may still finish
    // (the acknowledgement of the peer's StopCCN above all).
    void *arg = reinterpret_cast<void *>(uintptr_t{tunnel->usLocalTunnelID});
    if (IPSC_Timer_Create(L2TP_DELAYED_CLEAR_MS, &L2TP_DelayTunnelClear, arg, &tunnel->ulClearTimer,
                          IPSC_TIMER_PERIODIC) != 0) {
        tunnel->ulClearTimer = 0;
        DDM_LOG(kL2tp, kError, "[%lu][Cleanup tunnel failed][reason:create clear timer error]");
        // Without a timer nothing would come back to finish the job, so the tunnel is released at
        // once.
        L2TP_FreeTunnel(tunnel);
    }
    return 0;
}

void L2TP_DelayTunnelClear(void *arg) {
    // The argument is an id and not a pointer: the tunnel may be freed or replaced before this
    // callback gets the lock, and the id is then compared with the current record.
    // L2TP_CleanupTunnel locks again, so the lock must be re-enterable by its holder. Mode 1 frees
    // the tunnel, which also ends this periodic timer after one firing.
    const auto id = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(arg));
    const L2TP_LockGuard guard(L2TP_Lock());
    L2TP_Tunnel *tunnel = g_pstTunnel;
    if (tunnel == nullptr || tunnel->usLocalTunnelID != id) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Delay tunnel clear failed][reason:invalid parameter][line:%d]", __LINE__);
        return;
    }
    DDM_LOG(kL2tp, kDebug, "[%lu][Delay tunnel clear][tunnel %d delayed clear]", id);
    (void)L2TP_CleanupTunnel(tunnel, 1);
}

uint32_t L2TP_HandleCtrlAck(uint64_t nr, L2TP_Tunnel *tunnel) {
    if (tunnel == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Handle control Ack failed][reason:invalid parameter][line:%d]", __LINE__);
        return 1;
    }
    const L2TP_LockGuard guard(L2TP_Lock());
    DDM_LOG(kL2tp, kDebug,
            "[%lu][Handle control Ack][Tunnel %d (SendLow %d, SendUp %d) process ack Nr %d from "
            "peer]",
            tunnel->usLocalTunnelID, static_cast<int>(tunnel->ulSendLow),
            static_cast<int>(tunnel->ulNs), static_cast<int>(nr));
    const uint64_t send_low = tunnel->ulSendLow;
    const uint64_t send_up = tunnel->ulNs;
    // Accepts an Nr above ulSendLow and up to ulNs. With ulSendLow 5, ulNs 8 and Nr 7, slots 5 and
    // 6 are released and ulSendLow becomes 7. An Nr beyond ulNs acknowledges something never sent
    // and is ignored.
    if (L2TP_Compare(nr, send_low) > 0 && L2TP_Compare(send_up, nr) >= 0) {
        while (L2TP_Compare(nr, tunnel->ulSendLow) > 0) {
            MBUF **slot = &tunnel->apstSendRing[tunnel->ulSendLow % tunnel->usSendWindow];
            if (*slot != nullptr) {
                (void)MBUF_Destroy(*slot);
                *slot = nullptr;
            }
            // Wraps at 16 bits like the numbers on the wire: 65535 is followed by 0.
            tunnel->ulSendLow = (tunnel->ulSendLow + 1) & 0xFFFF;
        }
        if (L2TP_Compare(tunnel->ulNs, tunnel->ulSendLow) != 0) {
            DDM_LOG(kL2tp, kDebug,
                    "[%lu][Handle control Ack][Tunnel %d send window not empty, reset ack timer]",
                    tunnel->usLocalTunnelID);
            (void)L2TP_StartRetransTimer(tunnel);
        } else {
            DDM_LOG(kL2tp, kDebug,
                    "[%lu][Handle control Ack][Tunnel %d send window empty, turn off the ack "
                    "timer]",
                    tunnel->usLocalTunnelID);
            DeleteTimer(&tunnel->ulRetransTimer);
            // Wakes the threads waiting for the last outstanding message to be acknowledged.
            L2TP_SendWindowEmptied().notify_all();
        }
        // Progress by the peer starts the count of retransmission rounds afresh.
        tunnel->usRetransRounds = 0;
        return 0;
    }
    if (nr == send_low) {
        // The peer keeps asking for the same message while many are
        // outstanding: it lost the oldest one.
        if (L2TP_Compare(send_up, send_low) >= L2TP_RESEND_ON_REPEAT) {
            DDM_LOG(kL2tp, kDebug,
                    "[%lu][Handle control Ack][Tunnel %d resend Ns(%d) Nr(%d) by peer request]",
                    tunnel->usLocalTunnelID, static_cast<int>(send_low),
                    static_cast<int>(tunnel->ulNr));
            if (tunnel->apstSendRing[send_low % tunnel->usSendWindow] == nullptr) {
                DDM_LOG(kL2tp, kError,
                        "[%lu][Handle control Ack failed][reason:the packet maybe discard]");
            } else if (L2TP_ResendWindow(tunnel, 1, nullptr) != 0) {
                DDM_LOG(kL2tp, kError,
                        "[%lu][Handle control Ack failed][reason:send packet to service error]");
            }
        }
        return 0;
    }
    // An acknowledgement far behind what the peer already acknowledged: the
    // peer lost track of this side's Ns. A HELLO numbered with the peer's
    // own Nr brings it back in step; it is neither stored nor counted.
    if (L2TP_Compare(send_low, nr) > L2TP_RECOVERY_GAP) {
        DDM_LOG(kL2tp, kDebug,
                "[%lu][Handle control Ack][Tunnel %d send hello Ns(%d) Nr(%d) replace old one]",
                tunnel->usLocalTunnelID, static_cast<int>(nr), static_cast<int>(tunnel->ulNr));
        uint8_t *position = nullptr;
        uint64_t length = 0;
        MBUF *packet = L2TP_NewCtrlPacket(&position, &length);
        if (packet == nullptr) {
            DDM_LOG(kL2tp, kError, "[%lu][Handle control Ack failed][reason:can't create mbuf]");
            return 1;
        }
        (void)L2TP_AvpMessageType(&position, &length, L2TP_MSG_HELLO);
        uint8_t *data = packet->stDataBlockDescriptor.pucData;
        (void)L2TP_MakeCtrlMsgPacket(data + L2TP_IPUDP_HEAD_LEN, length, g_usTunnelID, 0);
        (void)L2TP_PutNsNr(nr, tunnel->ulNr, packet);
        if (MBUF_CutTail(packet, packet->ulTotalDataLength - length) != 0) {
            (void)MBUF_Destroy(packet);
            return 1;
        }
        L2TP_PutIPUDPHead(tunnel, length, packet);
        uint32_t flags = 0;
        // The flag word is copied out and back, because the packet info is a byte array without
        // guaranteed alignment; the other flags in it are kept.
        std::memcpy(&flags, packet->aucPacketInfo + L2TP_PKTINFO_FLAG_OFFSET, sizeof flags);
        flags |= L2TP_PKTINFO_FLAG_PRIORITY;
        std::memcpy(packet->aucPacketInfo + L2TP_PKTINFO_FLAG_OFFSET, &flags, sizeof flags);
        // Goes straight to the output, so ulNs does not advance and no ring slot is taken. A
        // refused packet still belongs to this function and is destroyed here.
        if (L2TP2Service(packet) != 0) {
            DDM_LOG(kL2tp, kError,
                    "[%lu][Handle control Ack failed][reason:send hello packet to service error]");
            (void)MBUF_Destroy(packet);
            return 1;
        }
    }
    return 0;
}
