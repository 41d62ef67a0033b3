// The input of the access concentrator: every datagram that reaches L2TP
// (from the IPsec data plane or the L2TP-only socket, with its 28-byte head)
// is classified here as a control or a data message; control messages pass
// the reliable-delivery rules of RFC 2661 section 5.8 (Ns/Nr, delayed
// acknowledgement, immediate acknowledgement of repeats) before their
// handler; session data pass the optional sequencing and reordering and go
// up to PPP.
#pragma once

#include <cstdint>

#include "sdk/ipsc_base/mbuf/mbuf.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_types.h"

// What the dispatchers get: kind 0 a peer control message (control
// dispatcher) or a frame from PPP (data dispatcher, length = call id); 1 a
// peer data message; 3 the call-up request (extra = the request).
struct L2TP_MsgInfo {
    uint64_t ulKind;
    uint64_t ulLength;
    MBUF *pstPacket;
    uint64_t ulExtra;
};
inline constexpr uint64_t L2TP_MSG_KIND_CTRL = 0;
inline constexpr uint64_t L2TP_MSG_KIND_PEER_DATA = 1;
inline constexpr uint64_t L2TP_MSG_KIND_CALL_UP = 3;

// Received datagrams (data start at the IPv4 head; length counts the head).
// Owns the packet: 0 handled, 1 dropped or refused.
uint32_t L2TP_RecvDataFromSock(MBUF *packet, uint64_t length);
uint32_t L2TP_HandleCtrlMsg(L2TP_MsgInfo *message);
uint32_t L2TP_HandleDataMsg(L2TP_MsgInfo *message);
// Builds the call-up request from g_stVpdnGroup and runs it: the call and
// the tunnel are created and the SCCRQ leaves. 0, or 1 with nothing left.
uint32_t L2TP_Up();
uint32_t L2TP_LAC_ReceivePacket(MBUF *packet);
uint32_t L2TP_ProcCtrlFromPeer(L2TP_MsgInfo *message);
// 0: the message goes to its handler; 1: drop it (acknowledged or not as
// section 5.8 asks).
uint32_t L2TP_ProcFlowCtrlInfo(const MBUF *packet, uint16_t message_type);
// The delayed-acknowledgement timer's callback (argument: local tunnel id).
void L2TP_DelayAckPeerCtrl(void *arg);

uint32_t L2TP_ProcDataFromPeer(L2TP_MsgInfo *message);
uint32_t L2TP_ProcInputPeerData(L2TP_Call *call, MBUF *packet);
uint32_t L2TP_ProcPeerDataFlowCtrl(L2TP_Call *call, MBUF *packet);
uint32_t L2TP_BufferPeerData(L2TP_Call *call, MBUF *packet, uint64_t ns, uint64_t nr);
uint32_t L2TP_SendPeerFlowDataUp(L2TP_Call *call, uint64_t ns, uint32_t force);
// Takes the frame over whatever the result: 0 delivered to PPP; -1 refused,
// 1 the frame could not be made contiguous.
int32_t L2TP_RecvPeerData(L2TP_Call *call, MBUF *packet);
