// The transitions of the option-negotiation automaton (RFC 1661 section
// 4.1), with this client's amendments: the restart counter starts at 5 for
// requests and terminations alike, this-layer-down runs after the replies,
// an Open in starting resets the options again, and the restart timer is
// periodic (a running one is left alone when a request goes out for
// another reason). Rows not named keep the state and do nothing.
#include "sdk/l2tp_ppp/ppp/ppp_fsm.h"

namespace {

constexpr uint16_t ILL = PPP_ACT_ILLEGAL;
constexpr uint16_t RESETCI = PPP_ACT_RESETCI;
constexpr uint16_t NAK0 = PPP_ACT_NAK0;
constexpr uint16_t IRC = PPP_ACT_IRC;
constexpr uint16_t ZRC = PPP_ACT_ZRC;
constexpr uint16_t SCR = PPP_ACT_SCR;
constexpr uint16_t STR = PPP_ACT_STR;
constexpr uint16_t STA = PPP_ACT_STA;
constexpr uint16_t SCJ = PPP_ACT_SCJ;
constexpr uint16_t REPLY = PPP_ACT_REPLY;
constexpr uint16_t UPCHECK = PPP_ACT_UPCHECK;
constexpr uint16_t STOP = PPP_ACT_STOPTIMER;
constexpr uint16_t START = PPP_ACT_STARTTIMER;
constexpr uint16_t TLU = PPP_ACT_TLU;
constexpr uint16_t TLD = PPP_ACT_TLD;
constexpr uint16_t TLS = PPP_ACT_TLS;

constexpr uint8_t S = PPP_STAY;
constexpr uint8_t INITIAL = PPP_STATE_INITIAL;
constexpr uint8_t STARTING = PPP_STATE_STARTING;
constexpr uint8_t CLOSED = PPP_STATE_CLOSED;
constexpr uint8_t STOPPED = PPP_STATE_STOPPED;
constexpr uint8_t CLOSING = PPP_STATE_CLOSING;
constexpr uint8_t STOPPING = PPP_STATE_STOPPING;
constexpr uint8_t REQSENT = PPP_STATE_REQSENT;
constexpr uint8_t ACKRCVD = PPP_STATE_ACKRCVD;
constexpr uint8_t ACKSENT = PPP_STATE_ACKSENT;
constexpr uint8_t OPENED = PPP_STATE_OPENED;

constexpr PPP_FsmTransition T(uint8_t next, uint16_t actions, bool finished = false) {
    return PPP_FsmTransition{next, actions, finished};
}
constexpr PPP_FsmTransition X = T(S, ILL);                       // illegal event in this state
constexpr PPP_FsmTransition N = T(S, 0);                         // nothing
constexpr PPP_FsmTransition F(uint8_t next, uint16_t actions) {  // ... then this-layer-finished
    return T(next, actions, true);
}

}  // namespace

// clang-format off
const PPP_FsmTransition g_astPppFsmTable[PPP_EVENT_RXR][PPP_STATE_COUNT] = {
    //            initial                          starting                    closed                                  stopped                                        closing                 stopping                reqsent                           ackrcvd                           acksent                           opened
    /* Up   */ {T(CLOSED, STOP),                   T(REQSENT, IRC | SCR),      X,                                      X,                                             X,                      X,                      X,                                X,                                X,                                X},
    /* Down */ {X,                                 X,                          T(INITIAL, STOP),                       T(STARTING, STOP | TLS),                       T(INITIAL, STOP),       T(STARTING, STOP),      T(STARTING, STOP),                T(STARTING, STOP),                T(STARTING, STOP),                T(STARTING, STOP | TLD)},
    /* Open */ {T(STARTING, STOP | RESETCI | NAK0 | TLS), T(S, RESETCI | NAK0), T(REQSENT, RESETCI | NAK0 | IRC | SCR), N,                                           T(STOPPING, 0),         N,                      N,                                N,                                N,                                N},
    /* Close*/ {N,                                 F(INITIAL, STOP),           N,                                      T(CLOSED, STOP),                               N,                      T(CLOSING, 0),          T(CLOSING, IRC | STR),            T(CLOSING, IRC | STR),            T(CLOSING, IRC | STR),            T(CLOSING, IRC | STR | TLD)},
    /* TO+  */ {X,                                 X,                          X,                                      X,                                             T(S, STR),              T(S, STR),              T(REQSENT, SCR),                  T(REQSENT, SCR),                  T(S, SCR),                        X},
    /* TO-  */ {X,                                 X,                          X,                                      X,                                             F(CLOSED, STOP),        F(STOPPED, STOP),       F(STOPPED, STOP),                 F(STOPPED, STOP),                 F(STOPPED, STOP),                 X},
    /* RCR+ */ {X,                                 X,                          T(S, STA),                              T(ACKSENT, RESETCI | NAK0 | IRC | SCR | REPLY), N,                   N,                      T(ACKSENT, REPLY),                T(OPENED, REPLY | UPCHECK | STOP | TLU), T(ACKSENT, REPLY),         T(ACKSENT, SCR | REPLY | TLD)},
    /* RCR- */ {X,                                 X,                          T(S, STA),                              T(REQSENT, RESETCI | NAK0 | IRC | SCR | REPLY), N,                   N,                      T(REQSENT, REPLY),                T(S, REPLY),                      T(REQSENT, REPLY),                T(REQSENT, SCR | REPLY | TLD)},
    /* RCA  */ {X,                                 X,                          T(S, STA),                              T(S, STA),                                     N,                      N,                      T(ACKRCVD, IRC),                  T(REQSENT, SCR),                  T(OPENED, IRC | UPCHECK | STOP | TLU), T(REQSENT, SCR | TLD)},
    /* RCN  */ {X,                                 X,                          T(S, STA),                              T(S, STA),                                     N,                      N,                      T(S, IRC | SCR),                  T(REQSENT, SCR),                  T(S, IRC | SCR),                  T(REQSENT, SCR | TLD)},
    /* RTR  */ {X,                                 X,                          T(S, STA),                              T(S, STA),                                     T(S, STA),              T(S, STA),              T(S, STA),                        T(REQSENT, STA | START),          T(REQSENT, STA | START),          T(STOPPING, ZRC | STA | START | TLD)},
    /* RTA  */ {X,                                 X,                          N,                                      N,                                             F(CLOSED, STOP),        F(STOPPED, STOP),       N,                                T(REQSENT, 0),                    N,                                T(REQSENT, SCR | TLD)},
    /* RUC  */ {X,                                 X,                          T(S, SCJ),                              T(S, SCJ),                                     T(S, SCJ),              T(S, SCJ),              T(S, SCJ),                        T(S, SCJ),                        T(S, SCJ),                        T(S, SCJ)},
    /* RXJ+ */ {X,                                 X,                          N,                                      N,                                             N,                      N,                      N,                                T(REQSENT, 0),                    N,                                N},
    /* RXJ- */ {X,                                 X,                          F(CLOSED, STOP),                        F(STOPPED, STOP),                              F(CLOSED, STOP),        F(STOPPED, STOP),       F(STOPPED, STOP),                 F(STOPPED, STOP),                 F(STOPPED, STOP),                 T(STOPPING, IRC | STR | TLD)},
};
// clang-format on
