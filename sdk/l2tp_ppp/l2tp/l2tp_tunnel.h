// The control connection this side originates: creation from the VPDN group,
// the SCCRQ, the StopCCN, clearing and cleanup; and the acknowledgement
// processing of received control messages that empties the send window.
#pragma once

#include <cstdint>

#include "sdk/ipsc_base/mbuf/mbuf.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_types.h"

// Forgets (and frees) any earlier tunnel and call, sets the IPv4
// identification to its start value.
void L2TP_ParaInit();
L2TP_Tunnel *L2TP_NewTunnel(L2TP_VpdnGroup *group);
// Frees the record, its timers and stored messages; a call still pointing
// at it goes with it.
void L2TP_FreeTunnel(L2TP_Tunnel *tunnel);
// Frees the call with its request copy and its reorder list.
void L2TP_FreeCall(L2TP_Call *call);

// A control packet with its first AVP position: the caller writes AVPs from
// *position on with the running *length.
MBUF *L2TP_NewCtrlPacket(uint8_t **position, uint64_t *length);
// Header, Ns/Nr, head and cut to length, then L2TP_SendCtrlMsg. Takes the packet.
uint32_t L2TP_FinishCtrlPacket(L2TP_Tunnel *tunnel, MBUF *packet, uint64_t length,
                               uint16_t tunnel_id);

uint32_t L2TP_SendSCCRQ(L2TP_Tunnel *tunnel);
uint32_t L2TP_SendStopCCN(L2TP_Tunnel *tunnel, uint16_t result);
// Clears the call: with reason not 0 on an established tunnel a CDN with
// that result code goes first.
uint32_t L2TP_ClearCallsOnTunnel(L2TP_Tunnel *tunnel, uint64_t reason);
uint32_t L2TP_ClearAllCallsOnTunnel(L2TP_Tunnel *tunnel, uint64_t reason);
// State 7; frees the tunnel now when nothing is outstanding, with mode 1 or
// after two earlier attempts, else arms the 3 s delayed clear.
uint32_t L2TP_CleanupTunnel(L2TP_Tunnel *tunnel, uint64_t mode);
// The delayed clear's callback (argument: the local tunnel id).
void L2TP_DelayTunnelClear(void *arg);

// --- The control connection (RFC 2661 section 5.1) ------------------------------
// Handlers of the peer's messages; data start at the L2TP header. The
// dispatcher releases the packet.
uint32_t L2TP_RcvSCCRP(MBUF *packet);
// 0 when the SCCRP passes; 1 with *stop set when it must close the tunnel.
uint32_t L2TP_CheckSCCRP(const MBUF *packet, L2TP_Tunnel *tunnel, uint32_t *stop);
uint32_t L2TP_SendSCCCN(L2TP_Tunnel *tunnel);
uint32_t L2TP_StartWaitingSessions(L2TP_Tunnel *tunnel);
uint32_t L2TP_RcvStopCCN(MBUF *packet);
uint32_t L2TP_CheckStopCCN(const MBUF *packet, L2TP_Tunnel **tunnel, uint32_t *stop);
uint32_t L2TP_RcvHello(const MBUF *packet);
// (Re)starts the periodic hello timer for a full interval: the group's,
// bounded to 60..100000 seconds.
uint32_t L2TP_ResetTunnelHelloTimer(L2TP_Tunnel *tunnel);
// The hello timer's callback (argument: the local tunnel id).
void L2TP_HelloTimerCallback(void *arg);

// Acknowledgement of the peer's Nr: frees the acknowledged ring slots and
// restarts or stops the retransmission timer; a repeated Nr with 40 or more
// outstanding resends the oldest; an Nr more than 10 behind send-low makes
// a HELLO that resynchronises the peer.
uint32_t L2TP_HandleCtrlAck(uint64_t nr, L2TP_Tunnel *tunnel);
