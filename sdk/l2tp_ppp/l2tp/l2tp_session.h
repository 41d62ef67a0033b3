// The incoming call (RFC 2661 section 5.2, ICRQ -> ICRP -> ICCN; clearing
// by CDN) that carries the PPP link: created with the tunnel by the
// call-up, started once the tunnel is established, complete (0x2000 to the
// controller) once the ICCN is sent.
#pragma once

#include <cstdint>

#include "sdk/ipsc_base/mbuf/mbuf.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_types.h"

// Creates the call and the tunnel and sends the SCCRQ: 0, or 1 with
// nothing left behind (0x8001F reported).
uint32_t L2TP_ProcCallUp(const L2TP_CallRequest *request);
uint32_t L2TP_StartSession(L2TP_Call *call, const char *dialed_number);
uint32_t L2TP_SendICRQ(L2TP_Call *call, const char *dialed_number);
uint32_t L2TP_RcvICRP(const MBUF *packet);
// 0 when the ICRP passes; 1 with *reason 1 when the call must end.
uint32_t L2TP_CheckICRP(const MBUF *packet, L2TP_Call *call, uint32_t *reason);
uint32_t L2TP_SendICCN(L2TP_Call *call);
uint32_t L2TP_SendCDN(L2TP_Call *call, uint16_t result);
uint32_t L2TP_RcvCDN(const MBUF *packet);
uint32_t L2TP_CheckCDN(const MBUF *packet, L2TP_Call *call, uint32_t *reason);
// Frees the call (and clears g_pstCall); the tunnel stays.
uint32_t L2TP_CleanupCall(L2TP_Call *call);
