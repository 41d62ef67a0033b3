// The option-negotiation automaton of RFC 1661 section 4, shared by LCP and
// IPCP. Its transitions are one table of data (ppp_fsm_table.cpp): for each
// event and state the next state and the actions, run in a fixed order.
#pragma once

#include <cstdint>

#include "sdk/l2tp_ppp/ppp/ppp_types.h"

void PPP_FSM_Init(PPP_Fsm *fsm);
void PPP_FSM_ReceiveEvent(PPP_Fsm *fsm, uint32_t event);
void PPP_FSM_LowerUp(PPP_Fsm *fsm);
void PPP_FSM_LowerDown(PPP_Fsm *fsm);
void PPP_FSM_Open(PPP_Fsm *fsm);
void PPP_FSM_Close(PPP_Fsm *fsm);
// One received packet (from its Code on); the automaton owns buffer.
void PPP_FSM_ReceivePacket(PPP_Fsm *fsm, uint8_t *buffer, uint8_t *packet, uint32_t length);
void PPP_FSM_RXJ_Plus(PPP_Fsm *fsm);
void PPP_FSM_RXJ_Sub(PPP_Fsm *fsm);
void PPP_FSM_TimeOut(PPP_Fsm *fsm);
void PPP_FSM_SendConfigReq(PPP_Fsm *fsm);
void PPP_FSM_SendPacketByCode(PPP_Fsm *fsm, uint8_t code, uint8_t identifier);
// Writes the packet head in front of data and sends; takes buffer.
uint32_t PPP_FSM_SendPacket(PPP_Fsm *fsm, uint8_t code, uint8_t identifier, uint8_t *buffer,
                            uint8_t *data, uint32_t length);
// Runs the transition of event in the current state (the RUC event with
// the packet to reject). Exposed for the table's tests.
void PPP_FSM_Transition(PPP_Fsm *fsm, uint8_t event);
void PPP_FSM_StopTimer(PPP_Fsm *fsm);

// --- The transition table -------------------------------------------------------------
enum PPP_FsmAction : uint16_t {
    PPP_ACT_NONE = 0,
    PPP_ACT_ILLEGAL = 1u << 0,
    PPP_ACT_RESETCI = 1u << 1,
    PPP_ACT_NAK0 = 1u << 2,
    PPP_ACT_IRC = 1u << 3,
    PPP_ACT_ZRC = 1u << 4,
    PPP_ACT_SCR = 1u << 5,
    PPP_ACT_STR = 1u << 6,
    PPP_ACT_STA = 1u << 7,
    PPP_ACT_SCJ = 1u << 8,
    PPP_ACT_REPLY = 1u << 9,     // the reply reqci prepared (sca / scn)
    PPP_ACT_UPCHECK = 1u << 10,  // refused: notice, no change
    PPP_ACT_STOPTIMER = 1u << 11,
    PPP_ACT_STARTTIMER = 1u << 12,  // restart timer if none runs
    PPP_ACT_TLU = 1u << 13,
    PPP_ACT_TLD = 1u << 14,
    PPP_ACT_TLS = 1u << 15,
};
// The next state when it does not change.
inline constexpr uint8_t PPP_STAY = 0xFF;
// Actions of the tlf callback live in their own field (the mask is full).
struct PPP_FsmTransition {
    uint8_t ucNext;
    uint16_t usActions;
    bool bFinished;
};
extern const PPP_FsmTransition g_astPppFsmTable[PPP_EVENT_RXR][PPP_STATE_COUNT];
