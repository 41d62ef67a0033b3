// The control connection this side originates: creation from the VPDN group,
// the SCCRQ, the StopCCN, clearing and cleanup; and the acknowledgement
// processing of received control messages that empties the send window.
#pragma once

#include <cstdint>

#include "sdk/ipsec/mbuf/mbuf.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_types.h"

// Forgets (and frees) any earlier tunnel and call, sets the IPv4
// identification to its start value.
void L2TP_ParaInit();
// Creates the tunnel from g_stVpdnGroup and sends the SCCRQ: 0, or 1 with
// nothing left behind.
uint32_t L2TP_Up();
L2TP_Tunnel *L2TP_NewTunnel(L2TP_VpdnGroup *group);
void L2TP_FreeTunnel(L2TP_Tunnel *tunnel);
void L2TP_FreeCall(L2TP_Call *call);

// A control packet with its first AVP position: the caller writes AVPs from
// *position on with the running *length.
MBUF *L2TP_NewCtrlPacket(uint8_t **position, uint64_t *length);
// Header, Ns/Nr, head and cut to length, then L2TP_SendCtrlMsg. Takes the packet.
uint32_t L2TP_FinishCtrlPacket(L2TP_Tunnel *tunnel, MBUF *packet, uint64_t length,
                               uint16_t tunnel_id);

uint32_t L2TP_SendSCCRQ(L2TP_Tunnel *tunnel);
uint32_t L2TP_SendStopCCN(L2TP_Tunnel *tunnel, uint16_t result);
uint32_t L2TP_ClearAllCallsOnTunnel(L2TP_Tunnel *tunnel, uint64_t reason);
uint32_t L2TP_CleanupTunnel(L2TP_Tunnel *tunnel, uint64_t mode);

// Acknowledgement of the peer's Nr: frees the acknowledged ring slots and
// restarts or stops the retransmission timer.
uint32_t L2TP_HandleCtrlAck(uint64_t nr, L2TP_Tunnel *tunnel);
// Received datagrams (packet data start at the IPv4 head).
uint32_t L2TP_RecvDataFromSock(MBUF *packet, uint64_t length);
