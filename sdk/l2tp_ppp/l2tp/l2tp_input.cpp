/*
 * Sorts received datagrams into control and data messages and carries them to a handler or up to
 * PPP. L2TP_RecvDataFromSock checks the datagram, cuts the 28-byte head and calls a dispatcher.
 * Control messages then pass L2TP_ProcFlowCtrlInfo before their handler; data messages pass the
 * call checks and, with sequencing on, the reorder list before L2TP_RecvPeerData. The steps share
 * one tunnel, one call and their counters, and rely on the L2TP_Lock that the dispatchers and the
 * timer callback take. Ownership of the packet moves along with it, so each failure path has to
 * know whether the packet is still its own.
 */
#include "sdk/l2tp_ppp/l2tp/l2tp_input.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_lock.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_log.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_module.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_output.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_session.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_tunnel.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_wire.h"

namespace {

// Flags of a control message: T, L and S set, O and P clear, version 2.
constexpr uint16_t kCtrlMask = 0xCB0F;
// 0xC802 is T (0x8000) + L (0x4000) + S (0x0800) + version 2. The mask also covers O (0x0200) and
// P (0x0100), so a control message with either bit set fails this test; it fails the data test
// too, because T is set, and is discarded as invalid.
constexpr uint16_t kCtrlValue = 0xC802;
// Flags of a data message: T clear, version 2.
constexpr uint16_t kDataMask = 0x800F;
// L, S, O and P are left out of the mask, because a data message may carry them or not: 0x4802 and
// 0x0002 both match, while 0x0003 fails on the version.
constexpr uint16_t kDataValue = 0x0002;
// The head and the longest data header are pulled up on entry.
constexpr uint64_t kEntryPullUp = 48;
// Offset of the Message Type value in a control message.
constexpr size_t kMsgTypeOffset = 18;
// 12 bytes of control header, 6 of AVP header and the 2-byte value: 18 + 2 = 20. A 12-byte
// acknowledgement therefore has no type to read.
constexpr uint64_t kShortestWithType = 20;

// Null is accepted because a message record need not carry a packet: the call-up request travels
// with a null pstPacket.
void Release(MBUF *packet) {
    if (packet != nullptr) {
        (void)MBUF_Destroy(packet);
    }
}

// Removes the 28-byte head whatever the block layout.
void CutHead(MBUF *packet) {
    MBUF_DataBlockDescriptor *first = &packet->stDataBlockDescriptor;
    // L2TP_RecvDataFromSock has already pulled up min(total, 48) bytes, so its packets take this
    // branch, which moves the pointer and copies nothing. The block length and the total length
    // must shrink together: later steps compare the two to see whether the packet is contiguous.
    if (first->ulDataLength >= L2TP_IPUDP_HEAD_LEN) {
        first->pucData += L2TP_IPUDP_HEAD_LEN;
        first->ulDataLength -= L2TP_IPUDP_HEAD_LEN;
        packet->ulTotalDataLength -= L2TP_IPUDP_HEAD_LEN;
    } else {
        MBUF_CutHeadInMultiDataBlock(packet, L2TP_IPUDP_HEAD_LEN);
    }
}

// Looks at the first block only, so the control message must be contiguous before the call. A
// block of fewer than 20 bytes gives L2TP_MSG_NONE, not an error.
uint16_t ReadType(const MBUF *packet) {
    size_t length = 0;
    const uint8_t *data = L2TP_FirstBlock(packet, &length);
    pelk::ByteReader r(data, length);
    uint16_t type = L2TP_MSG_NONE;
    if (!r.skip(kMsgTypeOffset) || !r.read_u16be(type)) {
        return L2TP_MSG_NONE;
    }
    return type;
}

bool Established(const L2TP_Call *call) {
    return call->uiState == L2TP_CALL_ESTABLISHED;
}

// For a non-null call, a negative result of L2TP_RecvPeerData means the packet is still the
// caller's, while 0 and 1 mean it is already gone. The test must stay "< 0": releasing on 1 would
// free the packet twice.
void DeliverOrRelease(L2TP_Call *call, MBUF *packet) {
    if (L2TP_RecvPeerData(call, packet) < 0) {
        Release(packet);
    }
}

void ReleaseReorderList(L2TP_Call *call) {
    L2TP_ReorderNode *node = call->pstReorder;
    while (node != nullptr) {
        // The link is read before the node is deleted. The buffered frames are dropped, not
        // delivered.
        L2TP_ReorderNode *next = node->pstNext;
        Release(node->pstPacket);
        delete node;
        node = next;
    }
    call->pstReorder = nullptr;
}

}  // namespace

uint32_t L2TP_RecvDataFromSock(MBUF *packet, uint64_t /*length*/) {
    if (packet == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Receive peer data form sock failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    // Held for the whole path, so the tunnel and call looked up below cannot change before the
    // handler has finished. The dispatchers take the lock again on the same thread, which the
    // recursive mutex allows.
    const L2TP_LockGuard guard(L2TP_Lock());
    const uint64_t total = packet->ulTotalDataLength;
    // The message length comes from the buffer itself: the length the caller
    // passes is only ever the same number.
    if (total < L2TP_IPUDP_HEAD_LEN + L2TP_MSG_MIN_LEN ||
        total > L2TP_IPUDP_HEAD_LEN + L2TP_MSG_MAX_LEN) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Receive peer data form sock failed][reason:received message length too "
                "long or too short, discard]");
        Release(packet);
        return 1;
    }
    const uint64_t message_length = total - L2TP_IPUDP_HEAD_LEN;
    // The pull-up length is capped by the packet itself: a 40-byte datagram asks for 40 bytes, a
    // 1000-byte one for 48. After this step the head and the message's first fields can be read
    // through one pointer.
    if (packet->stDataBlockDescriptor.ulDataLength < kEntryPullUp &&
        MBUF_PullUp(packet, total < kEntryPullUp ? total : kEntryPullUp, L2TP_MID) != 0) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Receive peer data form sock failed][reason:make mbuf memory continuous "
                "error]");
        Release(packet);
        return 1;
    }
    const uint8_t *data = packet->stDataBlockDescriptor.pucData;
    uint16_t source_port = 0;
    uint16_t destination_port = 0;
    // Copied as bytes, so the address needs no alignment and both ports stay in network byte
    // order. They travel on in ulExtra, source port in the upper 16 bits.
    std::memcpy(&source_port, data + L2TP_IP_HEAD_LEN, 2);
    std::memcpy(&destination_port, data + L2TP_IP_HEAD_LEN + 2, 2);
    pelk::ByteReader r(data + L2TP_IPUDP_HEAD_LEN,
                       packet->stDataBlockDescriptor.ulDataLength - L2TP_IPUDP_HEAD_LEN);
    uint16_t flags = 0;
    uint16_t length_field = 0;
    if (!r.read_u16be(flags) || !r.read_u16be(length_field)) {
        Release(packet);
        return 1;
    }
    // The second word is a length only when L is set; otherwise it belongs to another field and
    // must not be compared. The match has to be exact, so a datagram with trailing bytes is
    // dropped as well as a truncated one.
    if ((flags & L2TP_FLAG_L) != 0 && length_field != message_length) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Receive peer data form sock failed][reason:length filed isn't conform "
                "with the received length ,discard]");
        Release(packet);
        return 1;
    }
    if ((flags & kCtrlMask) == kCtrlValue) {
        CutHead(packet);
        // Parsers walk plain memory: the whole message (at most 2047 bytes)
        // goes into one block whatever its size.
        if (packet->stDataBlockDescriptor.ulDataLength < packet->ulTotalDataLength &&
            MBUF_PullUp(packet, packet->ulTotalDataLength, L2TP_MID) != 0) {
            DDM_LOG(kL2tp, kError,
                    "[%lu][Receive peer data form sock failed][reason:make control message "
                    "flags mbuf memory continuous error]");
            Release(packet);
            return 1;
        }
        L2TP_Tunnel *tunnel = nullptr;
        (void)L2TP_GetPTunnelFromCtrl(packet, &tunnel);
        const uint16_t type =
            message_length >= kShortestWithType ? ReadType(packet) : uint16_t{L2TP_MSG_NONE};
        // Without a tunnel only SCCRQ and StopCCN may go on, the same two types
        // L2TP_ProcFlowCtrlInfo lets through in that state. The length test uses <=, so a message
        // that ends right after its Message Type (20 bytes) is refused here, whatever its type.
        if (tunnel == nullptr) {
            if (message_length <= kShortestWithType) {
                DDM_LOG(kL2tp, kWarn,
                        "[%lu][Receive peer data form sock][receive control message too short, "
                        "discard it]");
                Release(packet);
                return 1;
            }
            if (type != L2TP_MSG_SCCRQ && type != L2TP_MSG_STOPCCN) {
                DDM_LOG(kL2tp, kWarn,
                        "[%lu][Receive peer data form sock][can not get control descriptor for "
                        "this message, discard it]");
                Release(packet);
                return 1;
            }
            DDM_LOG(kL2tp, kDebug,
                    "[%lu][Receive peer data form sock][receive a type %d message pass to upper "
                    "layer]",
                    type);
        }
        DDM_LOG(kL2tp, kDebug,
                "[%lu][Receive peer data form sock][receive from SOCK , msgType %d, length %d]",
                type, static_cast<int>(message_length));
        L2TP_MsgInfo message{L2TP_MSG_KIND_CTRL, message_length, packet,
                             (uint64_t{source_port} << 16) | destination_port};
        // The packet belongs to the dispatcher from here on and has been released by
        // L2TP_ProcCtrlFromPeer whatever the result, so the failure branch must not release it
        // again.
        if (L2TP_HandleCtrlMsg(&message) != 0) {
            DDM_LOG(kL2tp, kDebug,
                    "[%lu][Receive peer data form sock][handle control message intr failed]");
            return 1;
        }
        return 0;
    }
    if ((flags & kDataMask) == kDataValue) {
        CutHead(packet);
        size_t first = 0;
        const uint8_t *header = L2TP_FirstBlock(packet, &first);
        uint16_t tunnel_id = 0;
        uint16_t session_id = 0;
        L2TP_Call *call = nullptr;
        // Both ids must match the local ones before the packet may touch the call. A header that
        // cannot be parsed leaves call null and takes the same discard path.
        if (L2TP_GetIDFromPayloadHead(header, first, &tunnel_id, &session_id) == 0 &&
            tunnel_id == g_ulTunnelID && session_id == g_usLocalCallID) {
            call = g_pstCall;
        }
        if (call == nullptr || call->uiState == 0) {
            DDM_LOG(kL2tp, kWarn,
                    "[%lu][Receive peer data form sock][receive sock data when tunnel or call "
                    "none]");
            Release(packet);
            return 1;
        }
        L2TP_MsgInfo message{L2TP_MSG_KIND_PEER_DATA, message_length, packet, 0};
        // L2TP_HandleDataMsg returns 0 for a non-null message even when the data path drops the
        // frame. A 0 from here thus means the data message was dispatched, not that PPP received
        // it.
        if (L2TP_HandleDataMsg(&message) != 0) {
            DDM_LOG(kL2tp, kError,
                    "[%lu][Receive peer data form sock failed][reason:handle data message "
                    "failed]");
            return 1;
        }
        return 0;
    }
    DDM_LOG(kL2tp, kError,
            "[%lu][Receive peer data form sock failed][reason:receive invalid message, discard "
            "it]");
    Release(packet);
    return 1;
}

// Runs one control-side request under the lock. The packet of a peer message is consumed on every
// path, including an unknown kind.
uint32_t L2TP_HandleCtrlMsg(L2TP_MsgInfo *message) {
    if (message == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Handle control message failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    const L2TP_LockGuard guard(L2TP_Lock());
    switch (message->ulKind) {
        case L2TP_MSG_KIND_CTRL:
            return L2TP_ProcCtrlFromPeer(message);
        case L2TP_MSG_KIND_CALL_UP:
            // ulExtra carries a pointer as an integer. L2TP_Up keeps ownership and deletes the
            // request as soon as this call returns, so no reference to it may outlive the call.
            return L2TP_ProcCallUp(reinterpret_cast<const L2TP_CallRequest *>(message->ulExtra));
        default:
            Release(message->pstPacket);
            return 1;
    }
}

// Kind 0 means something else here than in L2TP_HandleCtrlMsg: a frame coming down from PPP, with
// the call id in ulLength. The results of both directions are discarded, and 1 is returned only
// for a null message.
uint32_t L2TP_HandleDataMsg(L2TP_MsgInfo *message) {
    if (message == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Handle data message failed][reason:invalid parameter][line:%d]", __LINE__);
        return 1;
    }
    const L2TP_LockGuard guard(L2TP_Lock());
    switch (message->ulKind) {
        case L2TP_MSG_KIND_CTRL:
            (void)L2TP_DataOutput(message->ulLength, message->pstPacket);
            break;
        case L2TP_MSG_KIND_PEER_DATA:
            (void)L2TP_ProcDataFromPeer(message);
            break;
        default:
            Release(message->pstPacket);
            break;
    }
    return 0;
}

// Turns the group that L2TP_Open filled into a call-up request and runs it synchronously. The
// group is read before the dispatcher takes the lock, so the caller should hold it already, as
// L2TP_Init does.
uint32_t L2TP_Up() {
    auto *request = new (std::nothrow) L2TP_CallRequest{};
    if (request == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][L2TP Up failed][reason:malloc failed][line:%d]", __LINE__);
        return 1;
    }
    const L2TP_VpdnGroup &group = g_stVpdnGroup;
    std::memcpy(request->szHostName, group.szHostName, L2TP_NAME_LEN);
    std::memcpy(request->szPassword, group.szPassword, L2TP_NAME_LEN);
    request->ucTunnelAuth = static_cast<uint8_t>(group.ulTunnelAuth);
    request->usLnsNum = group.usLnsNum;
    // Bounded by the array size as well as by the count. The port is stored in network byte order;
    // the addresses are taken over as they stand in the group.
    for (size_t i = 0; i < group.usLnsNum && i < L2TP_MAX_LNS; ++i) {
        request->astLns[i].uiAddr = static_cast<uint32_t>(group.aulLnsAddr[i]);
        request->astLns[i].usPort = htons(L2TP_LNS_PORT);
    }
    L2TP_MsgInfo message{L2TP_MSG_KIND_CALL_UP, 0, nullptr, reinterpret_cast<uint64_t>(request)};
    const uint32_t result = L2TP_HandleCtrlMsg(&message);
    if (result != 0) {
        DDM_LOG(kL2tp, kError, "[%lu][L2TP Up failed][reason:handle control messge error]");
    }
    std::memset(request->szPassword, 0, sizeof request->szPassword);
    delete request;
    return result;
}

uint32_t L2TP_LAC_ReceivePacket(MBUF *packet) {
    if (packet == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][LAC receive packet failed][reason:invalid parameter][line:%d]", __LINE__);
        return 1;
    }
    L2TP_MsgInfo message{L2TP_MSG_KIND_CTRL, g_usCallID, packet, 0};
    if (L2TP_HandleDataMsg(&message) != 0) {
        DDM_LOG(kL2tp, kError,
                "[%lu][LAC receive packet failed][reason:handle data message error]");
        return 1;
    }
    return 0;
}

// Takes a control message from the first check to its handler and releases the packet at the end.
// The handlers only borrow it, so anything they want to keep must be copied.
uint32_t L2TP_ProcCtrlFromPeer(L2TP_MsgInfo *message) {
    if (message == nullptr || message->pstPacket == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Process control from peer failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    MBUF *packet = message->pstPacket;
    // A message that fails the first check (length, version, a first AVP
    // that is not the Message Type) is dropped before it counts: accepted,
    // it would advance the receive counter for a message never handled.
    if (L2TP_CheckCtrlMsg(packet) != 0) {
        DDM_LOG(kL2tp, kWarn, "[%lu][Process control from peer][receive message length invalid]");
        Release(packet);
        return 1;
    }
    const bool zlb = packet->ulTotalDataLength == L2TP_ZLB_LEN;
    // An acknowledgement without a body has no Message Type AVP, so it gets L2TP_MSG_NONE and is
    // not read past its header. It still goes through flow control for the sake of its Nr.
    const uint16_t type = zlb ? uint16_t{L2TP_MSG_NONE} : ReadType(packet);
    DDM_LOG(kL2tp, kDebug, "[%lu][Process control from peer][receive message %d length %d]", type,
            static_cast<int>(message->ulLength));
    if (L2TP_ProcFlowCtrlInfo(packet, type) != 0) {
        Release(packet);
        return 1;
    }
    uint32_t result = 1;
    switch (type) {
        case L2TP_MSG_SCCRP:
            result = L2TP_RcvSCCRP(packet);
            break;
        case L2TP_MSG_STOPCCN:
            result = L2TP_RcvStopCCN(packet);
            break;
        case L2TP_MSG_HELLO:
            result = L2TP_RcvHello(packet);
            break;
        case L2TP_MSG_ICRP:
            result = L2TP_RcvICRP(packet);
            break;
        case L2TP_MSG_CDN:
            result = L2TP_RcvCDN(packet);
            break;
        // By now the message has been counted in ulRecvNext and ulNr, so the peer gets its
        // acknowledgement and need not repeat it, although the caller sees 1. An SCCRQ ends here
        // as well.
        default:
            DDM_LOG(kL2tp, kWarn, "[%lu][Process control from peer][message type %d not handled]",
                    type);
            break;
    }
    Release(packet);
    return result;
}

// Applies Nr to the send side, then judges Ns for the receive side. With ulRecvNext = 5, Ns 5 is
// accepted and moves the counter to 6, Ns 4 is a repeat that is acknowledged at once, and Ns 6 is
// dropped without an answer until the missing 5 has come. The packet is not released here in any
// case.
uint32_t L2TP_ProcFlowCtrlInfo(const MBUF *packet, uint16_t message_type) {
    if (packet == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Process flow control info failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    L2TP_Tunnel *tunnel = nullptr;
    (void)L2TP_GetPTunnelFromCtrl(packet, &tunnel);
    if (tunnel == nullptr) {
        if (message_type == L2TP_MSG_SCCRQ || message_type == L2TP_MSG_STOPCCN) {
            return 0;
        }
        DDM_LOG(kL2tp, kError,
                "[%lu][Process flow control info failed][reason:invalid message type]");
        return 1;
    }
    size_t length = 0;
    const uint8_t *data = L2TP_FirstBlock(packet, &length);
    L2TP_CtrlHead head{};
    // Zero is the failure value of this parser, unlike L2TP_CheckCtrlMsg, where zero means
    // success.
    if (L2TP_GetCtrlMsgHead(data, length, &head) == 0) {
        return 1;
    }
    // Nr is handled before Ns is compared, so acknowledgements carried by repeats, early messages
    // and empty messages still count. Moving this below the Ns tests would lose them and cause
    // needless retransmission.
    const bool zlb = head.ulLength == L2TP_ZLB_LEN;
    (void)L2TP_HandleCtrlAck(head.ulNr, tunnel);
    // The receive window of this side is one message: only the Ns expected
    // next is taken. Ns is ranked with serial arithmetic, so a repeat just
    // before the 65535 -> 0 wrap still counts as received before.
    const int64_t d = L2TP_Mod_Compare(head.ulNs, tunnel->ulRecvNext);
    if (d < 0) {
        DDM_LOG(kL2tp, kDebug,
                "[%lu][Process flow control info][tunnel %d RecvWinUpperward(%d) > RecvMsg "
                "Ns(%d) Nr(%d) . The control has once receive]",
                tunnel->usLocalTunnelID, static_cast<int>(tunnel->ulRecvNext),
                static_cast<int>(head.ulNs), static_cast<int>(head.ulNr));
        // A repeat suggests that the earlier acknowledgement was lost, so it is sent again at
        // once. An empty message gets no answer: acknowledging acknowledgements could go on
        // without end.
        if (!zlb) {
            DDM_LOG(kL2tp, kDebug,
                    "[%lu][Process flow control info][tunnel %d receive a once rcved ctrl Ns < "
                    "Sr, send ZLB ACK(Ns %d,Nr %d) to peer]",
                    tunnel->usLocalTunnelID, static_cast<int>(tunnel->ulNs),
                    static_cast<int>(tunnel->ulNr));
            (void)L2TP_SendZLBMsg(tunnel->usLocalTunnelID, 0, tunnel->ulNs, tunnel->ulNr,
                                  &tunnel->stPeerAddr, 1);
        }
        return 1;
    }
    if (d > 0) {
        DDM_LOG(kL2tp, kDebug,
                "[%lu][Process flow control info][tunnel %d RecvWinUpperward(%d) < RecvMsg "
                "Ns(%d). Just discard it]",
                tunnel->usLocalTunnelID, static_cast<int>(tunnel->ulRecvNext),
                static_cast<int>(head.ulNs));
        return 1;
    }
    // An empty message with the expected Ns does not use that number up. The counters stay put,
    // and 1 tells the caller that nothing is left for a handler.
    if (zlb) {
        DDM_LOG(kL2tp, kDebug,
                "[%lu][Process flow control info][tunnel %d recv ctrl message is ZLB, discard it]",
                tunnel->usLocalTunnelID);
        return 1;
    }
    // Both counters move together and wrap at 16 bits: 65535 + 1 becomes 0. They advance before
    // the handler runs, so a reply it sends can already acknowledge this message.
    tunnel->ulRecvNext = (tunnel->ulRecvNext + 1) & 0xFFFF;
    tunnel->ulNr = (tunnel->ulNr + 1) & 0xFFFF;
    // A running timer is not restarted, so one acknowledgement covers the messages accepted while
    // it runs and the first of them does not wait longer than one delay.
    if (tunnel->ulDelayAckTimer == 0) {
        // The timer gets the tunnel id, not the pointer, so a callback that fires after the tunnel
        // has gone compares numbers and touches no freed record.
        void *arg = reinterpret_cast<void *>(uintptr_t{tunnel->usLocalTunnelID});
        if (IPSC_Timer_Create(static_cast<uint32_t>(tunnel->ulDelayAck), &L2TP_DelayAckPeerCtrl,
                              arg, &tunnel->ulDelayAckTimer, IPSC_TIMER_ONESHOT) != 0) {
            // The id goes back to 0 so that the next accepted message tries to start the timer
            // again. The present message is still handled.
            tunnel->ulDelayAckTimer = 0;
            DDM_LOG(kL2tp, kError,
                    "[%lu][Process flow control info failed][reason:create delay ack timer]");
        }
    }
    return 0;
}

void L2TP_DelayAckPeerCtrl(void *arg) {
    const auto id = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(arg));
    const L2TP_LockGuard guard(L2TP_Lock());
    L2TP_Tunnel *tunnel = g_pstTunnel;
    // The tunnel may have been freed or replaced while the callback waited for the lock; then
    // there is nothing to acknowledge.
    if (tunnel == nullptr || tunnel->usLocalTunnelID != id) {
        return;
    }
    // The one-shot timer has ended: its id is stale from now on.
    tunnel->ulDelayAckTimer = 0;
    (void)L2TP_SendZLBMsg(tunnel->usLocalTunnelID, 0, tunnel->ulNs, tunnel->ulNr,
                          &tunnel->stPeerAddr, 1);
    DDM_LOG(kL2tp, kDebug,
            "[%lu][Delay Ack peer control][Tunnel %d send ZLB ack Ns(%d) Nr(%d) when timer "
            "expired]",
            id, static_cast<int>(tunnel->ulNs), static_cast<int>(tunnel->ulNr));
}

uint32_t L2TP_ProcDataFromPeer(L2TP_MsgInfo *message) {
    if (message == nullptr || message->pstPacket == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Process data from peer failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    MBUF *packet = message->pstPacket;
    L2TP_Call *call = g_pstCall;
    if (g_pstTunnel == nullptr || call == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Process data from peer failed][reason:the tunnel is not exist]");
        Release(packet);
        return 1;
    }
    size_t first = 0;
    const uint8_t *header = L2TP_FirstBlock(packet, &first);
    uint16_t tunnel_id = 0;
    uint16_t session_id = 0;
    // Here the tunnel id is matched against the tunnel of the call, while the session id is only
    // tested for zero; its match with g_usLocalCallID was made in L2TP_RecvDataFromSock.
    if (L2TP_GetIDFromPayloadHead(header, first, &tunnel_id, &session_id) != 0 || session_id == 0 ||
        tunnel_id == 0 || call->pstTunnel == nullptr ||
        call->pstTunnel->usLocalTunnelID != tunnel_id) {
        DDM_LOG(kL2tp, kDebug,
                "[%lu][Process data from peer][receive payload, not able to get call "
                "struct,discard it]");
        Release(packet);
        return 1;
    }
    return L2TP_ProcInputPeerData(call, packet);
}

uint32_t L2TP_ProcInputPeerData(L2TP_Call *call, MBUF *packet) {
    if (call == nullptr || packet == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Process input peer data failed][reason:invalid parameter][line:%d]",
                __LINE__);
        Release(packet);
        return 1;
    }
    if (!Established(call)) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Process input peer data failed][reason:the call is not established]");
        Release(packet);
        return 1;
    }
    size_t first = 0;
    const uint8_t *header = L2TP_FirstBlock(packet, &first);
    uint64_t p = 0;
    uint64_t s = 0;
    uint64_t ns = 0;
    uint64_t nr = 0;
    if (L2TP_GetPayloadHeaderLenPF(header, first, &p, &s, &ns, &nr) == 0) {
        Release(packet);
        return 1;
    }
    // The packet's sequence bit disagrees with the mode of the call. The peer may switch the mode
    // only if the group has role 2 and the call allows dynamic sequencing; otherwise the packet is
    // dropped.
    if (s != call->ulDataSeq) {
        const bool concentrator = call->pstGroup != nullptr && call->pstGroup->uiRole == 2;
        if (!concentrator || call->usDynamicSeq == 0) {
            DDM_LOG(kL2tp, kDebug,
                    "[%lu][Process input peer data][call %d is not lac or not enable dynamical "
                    "sequence]",
                    call->usLocalCallID);
            DDM_LOG(kL2tp, kError,
                    "[%lu][Process input peer data failed][reason:the call connection doesn't "
                    "use sequence]");
            Release(packet);
            return 1;
        }
        DDM_LOG(kL2tp, kDebug,
                "[%lu][Process input peer data][call %d trigger use sequence function]",
                call->usLocalCallID);
        if (call->ulDataSeq == 0) {
            call->ulDataSeq = 1;
        } else {
            call->ulDataSeq = 0;
            // Without sequence numbers the gaps in the list can no longer be filled, so the
            // waiting frames are dropped.
            ReleaseReorderList(call);
        }
    }
    if (call->ulDataSeq != 0) {
        DDM_LOG(kL2tp, kDebug,
                "[%lu][Process input peer data][call %d receive payload sequence set Ns(%ld) "
                "Nr(%ld)]",
                call->usLocalCallID, static_cast<long>(ns), static_cast<long>(nr));
        return L2TP_ProcPeerDataFlowCtrl(call, packet);
    }
    if (L2TP_RecvPeerData(call, packet) < 0) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Process input peer data failed][reason:call %d fail to receive peer data]",
                call->usLocalCallID);
        Release(packet);
        return 1;
    }
    return 0;
}

// Orders sequenced data by distance from ulDataNr, the number expected next. With 5 expected,
// frame 7 is buffered; frame 5 is then delivered, the counter becomes 6 and 7 keeps waiting; frame
// 6 is delivered, the counter becomes 7, and the flush hands up 7 and leaves 8 expected.
uint32_t L2TP_ProcPeerDataFlowCtrl(L2TP_Call *call, MBUF *packet) {
    if (call == nullptr || packet == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Process peer data flow control failed][reason:invalid parameter][line:%d]",
                __LINE__);
        Release(packet);
        return 1;
    }
    if (!Established(call)) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Process peer data flow control failed][reason:the call is not "
                "established]");
        Release(packet);
        return 1;
    }
    size_t first = 0;
    const uint8_t *header = L2TP_FirstBlock(packet, &first);
    L2TP_PayloadHead head{};
    if (L2TP_GetPayloadHead(header, first, &head) == 0) {
        Release(packet);
        return 1;
    }
    const int64_t d = L2TP_Mod_Compare(head.ulNs, call->ulDataNr);
    if (d < 0) {
        // Late or repeated: PPP copes with what it already saw.
        if (L2TP_RecvPeerData(call, packet) < 0) {
            DDM_LOG(kL2tp, kError,
                    "[%lu][Process peer data flow control failed][reason:error in handle "
                    "incoming data]");
            Release(packet);
        }
        return 0;
    }
    if (d == 0) {
        if (L2TP_RecvPeerData(call, packet) < 0) {
            DDM_LOG(kL2tp, kError,
                    "[%lu][Process peer data flow control failed][reason:error in receive peer "
                    "data]");
            Release(packet);
        }
        call->ulDataNr = (call->ulDataNr + 1) & 0xFFFF;
        return L2TP_SendPeerFlowDataUp(call, 0, 0);
    }
    DDM_LOG(kL2tp, kDebug,
            "[%lu][Process peer data flow control][Call %d recv a OUT-OF-ORDER payload]",
            call->usLocalCallID);
    // The packet belongs to the reorder list from here on, or has been released if it was a
    // duplicate or no node could be allocated.
    if (L2TP_BufferPeerData(call, packet, head.ulNs, head.ulNr) != 0) {
        return 1;
    }
    // The gap is too wide to wait for. With a limit of 4 and 10 expected, frames 11 to 13 only
    // wait, while frame 14 (distance 4) gives up on 10 and forces the flush.
    if (d >= call->usReorderLimit) {
        return L2TP_SendPeerFlowDataUp(call, head.ulNs, 1);
    }
    return 0;
}

uint32_t L2TP_BufferPeerData(L2TP_Call *call, MBUF *packet, uint64_t ns, uint64_t nr) {
    if (call == nullptr || packet == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Buffer peer data failed][reason:invalid parameter][line:%d]",
                __LINE__);
        Release(packet);
        return 1;
    }
    if (!Established(call)) {
        Release(packet);
        return 1;
    }
    DDM_LOG(kL2tp, kDebug, "[%lu][Buffer peer data][Call %d buffer peer data Ns(%ld) Nr(%ld)]",
            call->usLocalCallID, static_cast<long>(ns), static_cast<long>(nr));
    auto *node = new (std::nothrow) L2TP_ReorderNode{ns, nr, packet, nullptr};
    if (node == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Buffer peer data failed][reason:malloc failed][line:%d]",
                __LINE__);
        Release(packet);
        return 1;
    }
    // Walks the links rather than the nodes, so inserting at the head, in the middle or at the end
    // is one operation. The list stays in ascending serial order without duplicates: 8 put into 7,
    // 9 passes 7, stops at 9 and is hooked into the link of 7.
    L2TP_ReorderNode **at = &call->pstReorder;
    while (*at != nullptr) {
        const int64_t d = L2TP_Mod_Compare(ns, (*at)->ulNs);
        if (d == 0) {
            DDM_LOG(kL2tp, kDebug,
                    "[%lu][Buffer peer data][call %d data has  Ns(%ld) has in the buffer, "
                    "discard]",
                    call->usLocalCallID, static_cast<long>(ns));
            Release(packet);
            delete node;
            return 0;
        }
        if (d < 0) {
            break;
        }
        at = &(*at)->pstNext;
    }
    node->pstNext = *at;
    *at = node;
    return 0;
}

// Hands up the buffered frames that are due, from the lowest number on. Without force it stops at
// the first gap; with force it first moves the expected number forward and also delivers what lies
// before it.
uint32_t L2TP_SendPeerFlowDataUp(L2TP_Call *call, uint64_t ns, uint32_t force) {
    if (call == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Send peer flow data up failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    if (!Established(call)) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Send peer flow data up failed][reason:the call is not established]");
        return 1;
    }
    if (force != 0) {
        // Keeps the window just under the limit: Ns 14 with limit 4 gives 11. The mask makes this
        // hold across the wrap too: Ns 2 with limit 4 gives -1, which becomes 65535.
        call->ulDataNr = (ns - call->usReorderLimit + 1) & 0xFFFF;
    }
    while (call->pstReorder != nullptr) {
        L2TP_ReorderNode *node = call->pstReorder;
        const int64_t d = L2TP_Mod_Compare(node->ulNs, call->ulDataNr);
        if (d > 0) {
            break;
        }
        // The node leaves the list and is deleted before delivery, so the list does not point at a
        // packet PPP has already taken.
        call->pstReorder = node->pstNext;
        MBUF *packet = node->pstPacket;
        delete node;
        if (d == 0) {
            DeliverOrRelease(call, packet);
            call->ulDataNr = (call->ulDataNr + 1) & 0xFFFF;
        } else if (force != 0) {
            DeliverOrRelease(call, packet);
        } else {
            // The counter has already passed this number and no gap was given up, so the frame is
            // dropped.
            Release(packet);
        }
        // PPP may have ended the call while it took the frame.
        if (g_pstCall != call) {
            return 0;
        }
    }
    return 0;
}

// Strips the L2TP header and passes the frame to PPP. For a non-null call, -1 leaves the packet
// with the caller, while 0 and 1 mean it has been consumed; the callers' "< 0" tests depend on
// this.
int32_t L2TP_RecvPeerData(L2TP_Call *call, MBUF *packet) {
    if (packet == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Receive peer data failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    if (call == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Receive peer data failed][reason:invalid parameter][line:%d]",
                __LINE__);
        Release(packet);
        return -1;
    }
    if (packet->stDataBlockDescriptor.ulDataLength < packet->ulTotalDataLength &&
        MBUF_PullUp(packet, packet->ulTotalDataLength, L2TP_MID) != 0) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Receive peer data failed][reason:make mbuf memory continuous error]");
        Release(packet);
        return 1;
    }
    size_t first = 0;
    const uint8_t *header = L2TP_FirstBlock(packet, &first);
    L2TP_PayloadHead head{};
    const uint64_t h = L2TP_GetPayloadHead(header, first, &head);
    // The local call id must lie between 1 and L2TP_MAX_LOCAL_ID, the range L2TP_GetLocalID draws
    // from. A header as long as the whole packet is accepted and leaves an empty frame.
    if (h == 0 || call->usLocalCallID == 0 || call->usLocalCallID > L2TP_MAX_LOCAL_ID ||
        !Established(call) || h > packet->ulTotalDataLength) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Receive peer data failed][reason:invalid call ID or call not "
                "established]");
        return -1;
    }
    // Cuts the h header bytes at offset 0, so PPP sees its own frame first. After this L2TP2PPP
    // owns the packet even when no PPP entry is set, which is why its result is not needed.
    if (MBUF_CutPart(packet, 0, h) != 0) {
        DDM_LOG(kL2tp, kError, "[%lu][Receive peer data failed][reason:cut mbuf part error]");
        return -1;
    }
    (void)L2TP2PPP(packet, 0);
    return 0;
}
