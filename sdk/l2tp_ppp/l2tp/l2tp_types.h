// The records of the L2TP layer: its configuration, the VPDN group the
// tunnel is built from, the one tunnel and the one call, and the module's
// globals. One tunnel and one incoming call exist at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/compat/vos_kzq_timer.h"
#include "sdk/ipsec/mbuf/mbuf.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_const.h"

struct L2TP_Config {
    uint64_t ulHideAvp;     // 1: proxy-authentication AVPs of the ICCN go hidden
    uint64_t ulTunnelAuth;  // 1: tunnel authentication
    uint64_t ulHelloInterval;
    uint64_t aulLnsAddr[L2TP_MAX_LNS];  // network order in the low 32 bits
    uint16_t usLnsNum;
    uint16_t usLocalPort;  // host order
    uint64_t ulLocalAddr;  // network order in the low 32 bits
    char szHostName[L2TP_NAME_LEN];
    char szPassword[L2TP_NAME_LEN];
};

struct L2TP_VpdnGroup {
    uint64_t ulHideAvp;
    uint64_t ulTunnelAuth;
    uint64_t ulDataSeq;
    uint64_t ulHelloInterval;
    uint64_t aulLnsAddr[L2TP_MAX_LNS];
    uint64_t ulRefCount;
    uint16_t usLnsNum;
    uint64_t ulLocalAddr;
    char szHostName[L2TP_NAME_LEN];
    char szPassword[L2TP_NAME_LEN];
    uint32_t uiRole;  // 2: access concentrator
};

// A challenge this side sent (and the response it expects), or one the LNS
// sent (and the response this side computes).
struct L2TP_Challenge {
    uint16_t usInUse;
    char szSecret[L2TP_NAME_LEN];
    uint8_t ucMsgType;  // 2 for the SCCRP check, 3 for the SCCCN answer
    uint64_t ulLength;  // at most L2TP_CHALLENGE_MAX
    uint8_t aucChallenge[L2TP_CHALLENGE_MAX];
    uint8_t aucResponse[16];
};

// An IPv4 socket address as the L2TP layer keeps it: both network order.
struct L2TP_SockAddrIn {
    uint32_t uiAddr;
    uint16_t usPort;
};

struct L2TP_Tunnel {
    uint64_t ulRetransInterval;  // ms between retransmission rounds
    uint64_t ulNs;               // next Ns to send
    uint64_t ulSendLow;          // oldest unacknowledged Ns
    uint64_t ulRecvNext;         // Ns expected from the LNS
    uint64_t ulNr;               // Nr this side sends
    uint64_t ulDelayAck;         // ms before a lone acknowledgement
    uint64_t ulHelloInterval;    // s
    uint16_t usRecvWindow;
    uint16_t usSendWindow;  // also the number of send-ring slots in use
    uint16_t usLocalPort;   // host order
    uint16_t usLocalTunnelID;
    uint16_t usPeerTunnelID;
    uint16_t usPeerFirmware;
    uint16_t usPeerProtoVersion;
    uint16_t usRetransRounds;
    uint16_t usCleanupAttempts;
    uint16_t usTunnelAuth;
    kzqs_timer_id ulHelloTimer;
    kzqs_timer_id ulClearTimer;
    kzqs_timer_id ulRetransTimer;
    kzqs_timer_id ulDelayAckTimer;
    // Counts retransmission timers armed; a callback of an earlier one that
    // was already under way when its timer was replaced finds a newer count.
    uint16_t usRetransGeneration;
    char szSecret[L2TP_NAME_LEN];
    char szPeerHostName[L2TP_NAME_LEN];
    char szPeerVendorName[L2TP_NAME_LEN];
    char szLocalHostName[L2TP_NAME_LEN];
    L2TP_Challenge stLocalChallenge;
    L2TP_Challenge stPeerChallenge;
    MBUF *apstSendRing[L2TP_SEND_RING];
    uint64_t ulPeerFraming;
    uint64_t ulPeerBearer;
    uint32_t uiState;
    L2TP_VpdnGroup *pstGroup;
    uint16_t usLnsNext;
    uint16_t usLnsNum;
    L2TP_SockAddrIn astLns[5];
    L2TP_SockAddrIn stPeerAddr;  // the LNS: address and port 1701
};

// The session fields the output needs; the call set-up fills the rest.
struct L2TP_Call {
    uint32_t uiState;  // 9: established
    uint64_t ulDataSeq;
    uint16_t usLocalCallID;
    uint16_t usPeerCallID;
    uint64_t ulDataNs;
    uint64_t ulDataNr;
    L2TP_Tunnel *pstTunnel;
    void *pstCallRequest;  // the call set-up's copy of the request
};

// --- Module globals -----------------------------------------------------------
extern L2TP_Config g_stL2TPCfg;
extern L2TP_VpdnGroup g_stVpdnGroup;
extern L2TP_Tunnel *g_pstTunnel;
extern L2TP_Call *g_pstCall;
extern uint64_t g_ulTunnelID;
extern uint16_t g_usCallID;
extern uint16_t g_usTunnelID;
extern uint16_t g_usLocalCallID;
extern uint64_t g_ulLocalAddr;
extern uint16_t g_usLocalPort;
extern uint16_t g_usIPHeadID;
extern uint64_t g_ulKZQTID_L2TP;
extern uint64_t g_ulL2tpTimerQueID;
