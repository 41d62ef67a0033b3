// The PPP core: the control block, the link phases, the demultiplexing of
// received frames by protocol, Protocol-Reject, magic numbers and the
// hand-over of the negotiated addresses.
#pragma once

#include <cstdint>

#include "sdk/ipsc_base/mbuf/mbuf.h"
#include "sdk/l2tp_ppp/ppp/ppp_types.h"

// --- Lifecycle (each an entry: takes the PPP lock) -------------------------------
uint32_t PPP_Open(PPP_ModuleCfg *cfg);
uint32_t PPP_Start();
uint32_t PPP_Close();
uint32_t PPP_GetNegoResult(PPP_NegoResult *result);

// --- Inside (the PPP lock held) -----------------------------------------------------
uint32_t PPP_InitCB(PPP_ModuleCfg *cfg);
uint32_t PPP_InitConfigInfo(PPP_Info *cb, PPP_ModuleCfg *cfg);
void PPP_ClearCB();
void PPP_Input(MBUF *frame);
void PPP_Output(MBUF *packet);

void PPP_Core_ReceiveEventFromShell(PPP_Info *cb, uint32_t event);
void PPP_Core_ReceivePacketFromShell(PPP_Info *cb, uint8_t *buffer, uint8_t *data, uint32_t length);
// Length of the PPP head at data (1 to 4), 0 when refused.
uint32_t PPP_Core_GetProtocol(PPP_Info *cb, const uint8_t *data, uint32_t length,
                              uint16_t *protocol);
void PPP_Core_ReceiveEventFromProtocol(PPP_Info *cb, uint32_t event);
void PPP_Core_ReceiveUnknownProtocol(PPP_Info *cb, uint8_t *buffer, uint8_t *data, uint32_t length,
                                     uint16_t protocol);
void PPP_Core_RejectProtocol(PPP_Info *cb, uint16_t protocol);
PPP_Fsm *PPP_Core_GetFsmByProtocol(PPP_Info *cb, uint16_t protocol);
bool PPP_Core_NCPExist(uint16_t protocol);

void PPP_Core_EstablishPhase(PPP_Info *cb);
void PPP_Core_AuthUp(PPP_Info *cb);
void PPP_Core_AuthenticatePhase(PPP_Info *cb);
void PPP_Core_NetworkPhase(PPP_Info *cb);
void PPP_Core_TerminatePhase(PPP_Info *cb);
void PPP_Core_DeadPhase(PPP_Info *cb);
void PPP_Core_NotifyUperLcpDown(PPP_Info *cb);
void PPP_Core_NotifyNcpDown(PPP_Info *cb);

// A non-zero number drawn from the random seam plus the time of day.
uint32_t PPP_GetMagicNumber();

// Records of the protocols: zeroed memory, wiped before it is freed.
void *PPP_RecordAlloc(size_t size);
void PPP_RecordFree(void *record, size_t size);
void PPP_FreePap(PPP_Info *cb);
void PPP_FreeChap(PPP_Info *cb);
void PPP_FreeIpcp(PPP_Info *cb);

// --- Debug names ------------------------------------------------------------------------
const char *PPP_Debug_GetProtocolName(uint16_t protocol);
const char *PPP_Debug_GetInterfaceName(PPP_Info *cb);
const char *PPP_Debug_StateName(uint32_t state);
const char *PPP_Debug_EventName(uint32_t event);
void PPP_Debug_FsmStateChange(PPP_Fsm *fsm, uint8_t new_state);
void PPP_Debug_FsmEvent(PPP_Fsm *fsm, uint32_t event);
