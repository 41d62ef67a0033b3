// Everything L2TP sends: control messages numbered into the tunnel's send
// window, kept until acknowledged and retransmitted on a timer (RFC 2661
// section 5.8); zero-length body acknowledgements; session data with a 6- or
// 10-byte data header. All of it ends in L2TP2Service.
#pragma once

#include <cstdint>

#include "sdk/ipsc_base/mbuf/mbuf.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_types.h"

// Takes the packet in every case: 0 sent and stored, 1 refused.
uint32_t L2TP_SendCtrlMsg(L2TP_Tunnel *tunnel, MBUF *packet);
// The retransmission timer's callback.
void L2TP_CtrlAckTimeout(uint64_t local_tunnel_id);
uint32_t L2TP_SendZLBMsg(uint64_t tunnel_id, uint64_t session_id, uint64_t ns, uint64_t nr,
                         const void *address, uint64_t control);
uint32_t L2TP_DataOutput(uint64_t call_id, MBUF *packet);
uint32_t L2TP_PutL2tpUdpIpHead(L2TP_Call *call, MBUF *packet);
uint32_t L2TP_SendPackedData(L2TP_Call *call, MBUF *packet);

// Arms the tunnel's retransmission timer for one interval.
uint32_t L2TP_StartRetransTimer(L2TP_Tunnel *tunnel);
// The retransmission timer's platform callback: its argument carries the
// local tunnel id and the generation of the timer; a callback of a timer
// replaced meanwhile does nothing.
void L2TP_RetransTimerFired(void *arg);
void *L2TP_RetransTimerArg(const L2TP_Tunnel *tunnel);
// Sends the current Nr, a fresh head and a copy of each of count stored
// messages from send-low on: 0, or 1 when the service refused one.
uint32_t L2TP_ResendWindow(L2TP_Tunnel *tunnel, uint64_t count, uint64_t *resent);
// Sends refused by a full window since the process started.
uint64_t L2TP_RefusedSends();
void L2TP_ResetRefusedSendsForTest();
