// LCP (RFC 1661, protocol 0xC021): the option callbacks of its automaton,
// loop-back detection by magic number and the echo watch.
#pragma once

#include <cstdint>

#include "sdk/l2tp_ppp/ppp/ppp_types.h"

extern const PPP_FsmCallbacks g_stLcpCallbacks;

void PPP_LCP_Init(PPP_Info *cb);
void PPP_LCP_ReceiveEventFromCore(PPP_LcpInfo *lcp, uint32_t event);
void PPP_LCP_ReceivePacket(PPP_LcpInfo *lcp, uint8_t *buffer, uint8_t *data, uint32_t length);

void PPP_LCP_resetci(PPP_Fsm *fsm);
uint32_t PPP_LCP_cilen(PPP_Fsm *fsm);
void PPP_LCP_addci(PPP_Fsm *fsm, uint8_t *out);
uint32_t PPP_LCP_ackci(PPP_Fsm *fsm, const uint8_t *data, uint32_t length);
uint32_t PPP_LCP_nakci(PPP_Fsm *fsm, const uint8_t *data, uint32_t length);
uint32_t PPP_LCP_rejci(PPP_Fsm *fsm, const uint8_t *data, uint32_t length);
uint8_t PPP_LCP_reqci(PPP_Fsm *fsm, uint8_t *data, uint32_t *length);
uint32_t PPP_LCP_extcode(PPP_Fsm *fsm, uint8_t code, uint8_t identifier, uint8_t *buffer,
                         uint8_t *data, uint32_t length);
void PPP_LCP_up(PPP_Fsm *fsm);
uint32_t PPP_LCP_upcheck(PPP_Fsm *fsm);
void PPP_LCP_down(PPP_Fsm *fsm);
void PPP_LCP_finished(PPP_Fsm *fsm);
void PPP_LCP_starting(PPP_Fsm *fsm);

uint32_t PPP_LCP_UpResetCi(PPP_Info *cb);
void PPP_LCP_SendEchoRequest(PPP_Fsm *fsm);
void PPP_LCP_ReceiveEchoReply(PPP_Fsm *fsm, uint8_t identifier, const uint8_t *data,
                              uint32_t length);
void PPP_LCP_EchoTimeOut(PPP_Fsm *fsm);
