// The records of the L2TP layer: its configuration, the VPDN group the
// tunnel is built from, the one tunnel and the one call, and the module's
// globals. One tunnel and one incoming call exist at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/compat/vos_kzq_timer.h"
#include "sdk/ipsc_base/mbuf/mbuf.h"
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

// One data packet held back by the reordering of a sequenced call.
struct L2TP_ReorderNode {
    uint64_t ulNs;
    uint64_t ulNr;
    MBUF *pstPacket;
    L2TP_ReorderNode *pstNext;
};

// What the call-up asks for: the group part the tunnel is built from and
// the values the ICRQ and ICCN carry. The proxy-authentication and LCP parts
// of RFC 2661 are never filled by this side and are not kept.
struct L2TP_CallRequest {
    uint64_t ulPrivateGroupID;
    char szHostName[L2TP_NAME_LEN];
    char szPassword[L2TP_NAME_LEN];
    uint8_t ucTunnelAuth;
    uint16_t usLnsIndex;
    uint16_t usLnsNum;
    L2TP_SockAddrIn astLns[L2TP_MAX_LNS];
    uint64_t ulRxSpeed;
    uint64_t ulTxSpeed;
    uint64_t ulPhyChannel;
};

// Call states.
inline constexpr uint32_t L2TP_CALL_INIT = 1;
inline constexpr uint32_t L2TP_CALL_WAIT_TUNNEL = 3;
inline constexpr uint32_t L2TP_CALL_WAIT_REPLY = 4;

// The one incoming call this side places towards the LNS.
struct L2TP_Call {
    uint32_t uiState;    // 1 init, 3 waiting for the tunnel, 4 ICRQ sent, 9 established
    uint64_t ulDataSeq;  // 1: data messages carry Ns and Nr
    uint16_t usLocalCallID;
    uint16_t usPeerCallID;
    uint64_t ulDataNs;  // Ns of the next sequenced data message sent
    uint64_t ulDataNr;  // the data Ns expected next from the LNS (sent as Nr)
    L2TP_Tunnel *pstTunnel;
    L2TP_CallRequest *pstCallRequest;  // freed once the ICCN is sent
    uint64_t ulSerial;
    uint16_t usReorderLimit;  // 4 with data sequencing configured, else 0
    uint16_t usDynamicSeq;    // 1: the peer's S bit may switch sequencing
    L2TP_ReorderNode *pstReorder;
    L2TP_VpdnGroup *pstGroup;
    uint8_t ucCleaned;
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
