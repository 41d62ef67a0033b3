// IPCP (RFC 1332, protocol 0x8021) with the DNS and NBNS options of
// RFC 1877, and the header-compression contexts it would set up when both
// sides agreed on compression (never, as this side rejects it).
#pragma once

#include <cstdint>

#include "sdk/l2tp_ppp/ppp/ppp_types.h"

extern const PPP_FsmCallbacks g_stIpcpCallbacks;

void PPP_IPCP_Init(PPP_Info *cb, uint32_t own_address, uint32_t peer_address);
void PPP_IPCP_ReceiveEventFromCore(PPP_IpcpInfo *ipcp, uint32_t event);
void PPP_IPCP_ReceivePacket(PPP_IpcpInfo *ipcp, uint8_t *buffer, uint8_t *data, uint32_t length);

void PPP_IPCP_resetci(PPP_Fsm *fsm);
uint32_t PPP_IPCP_cilen(PPP_Fsm *fsm);
void PPP_IPCP_addci(PPP_Fsm *fsm, uint8_t *out);
uint32_t PPP_IPCP_ackci(PPP_Fsm *fsm, const uint8_t *data, uint32_t length);
uint32_t PPP_IPCP_nakci(PPP_Fsm *fsm, const uint8_t *data, uint32_t length);
uint32_t PPP_IPCP_rejci(PPP_Fsm *fsm, const uint8_t *data, uint32_t length);
uint8_t PPP_IPCP_reqci(PPP_Fsm *fsm, uint8_t *data, uint32_t *length);
void PPP_IPCP_up(PPP_Fsm *fsm);
uint32_t PPP_IPCP_upcheck(PPP_Fsm *fsm);
void PPP_IPCP_down(PPP_Fsm *fsm);
void PPP_IPCP_finished(PPP_Fsm *fsm);
void PPP_IPCP_starting(PPP_Fsm *fsm);
uint32_t PPP_IPCP_UpResetCi(PPP_Info *cb);

// --- Header-compression contexts (RFC 2507, RFC 1144) ----------------------------------
PPP_IphcContext *IPHC_Iniciate(uint16_t tcp_space, uint16_t non_tcp_space, int32_t mode,
                               uint32_t parameter);
void IPHC_TimerCall(PPP_IphcContext *context);
void IPHC_Release(PPP_IphcContext *context);
uint32_t IPHC_ContextTicks(const PPP_IphcContext *context);
PPP_VjState *PPP_VJComp_Alloc();
void PPP_VJComp_Init(PPP_VjState *state);
void PPP_VJComp_Free(PPP_VjState *state);
