// Records of the PPP client: the control block, the configuration copy, the
// option-negotiation automaton and the LCP, PAP, CHAP and IPCP records. One
// link exists at a time; every record is reached from g_stPppInfo and only
// touched under the PPP lock (ppp_shell.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/compat/vos_kzq_timer.h"
#include "sdk/l2tp_ppp/ppp/ppp_const.h"

// --- Automaton (RFC 1661 section 4) -------------------------------------------
enum PPP_FsmState : uint8_t {
    PPP_STATE_INITIAL = 0,
    PPP_STATE_STARTING = 1,
    PPP_STATE_CLOSED = 2,
    PPP_STATE_STOPPED = 3,
    PPP_STATE_CLOSING = 4,
    PPP_STATE_STOPPING = 5,
    PPP_STATE_REQSENT = 6,
    PPP_STATE_ACKRCVD = 7,
    PPP_STATE_ACKSENT = 8,
    PPP_STATE_OPENED = 9,
};
inline constexpr uint8_t PPP_STATE_COUNT = 10;

enum PPP_FsmEventId : uint8_t {
    PPP_EVENT_UP = 0,
    PPP_EVENT_DOWN = 1,
    PPP_EVENT_OPEN = 2,
    PPP_EVENT_CLOSE = 3,
    PPP_EVENT_TO_PLUS = 4,
    PPP_EVENT_TO_MINUS = 5,
    PPP_EVENT_RCR_PLUS = 6,
    PPP_EVENT_RCR_MINUS = 7,
    PPP_EVENT_RCA = 8,
    PPP_EVENT_RCN = 9,
    PPP_EVENT_RTR = 10,
    PPP_EVENT_RTA = 11,
    PPP_EVENT_RUC = 12,
    PPP_EVENT_RXJ_PLUS = 13,
    PPP_EVENT_RXJ_MINUS = 14,
    PPP_EVENT_RXR = 15,
};
inline constexpr uint8_t PPP_EVENT_COUNT = 16;

struct PPP_Fsm;

// Option callbacks of one protocol; an empty slot is skipped.
struct PPP_FsmCallbacks {
    void (*resetci)(PPP_Fsm *fsm);
    uint32_t (*cilen)(PPP_Fsm *fsm);
    // Writes cilen bytes at out.
    void (*addci)(PPP_Fsm *fsm, uint8_t *out);
    uint32_t (*ackci)(PPP_Fsm *fsm, const uint8_t *data, uint32_t length);
    uint32_t (*nakci)(PPP_Fsm *fsm, const uint8_t *data, uint32_t length);
    uint32_t (*rejci)(PPP_Fsm *fsm, const uint8_t *data, uint32_t length);
    // Judges a request and rewrites data (room: PPP_NEGO_DATA_ROOM bytes)
    // into the reply's options: PPP_CONFACK, PPP_CONFNAK or PPP_CONFREJ.
    uint8_t (*reqci)(PPP_Fsm *fsm, uint8_t *data, uint32_t *length);
    // Codes outside 1..8: 0 handled (the buffer was sent or freed), 1 the
    // automaton rejects the code (the buffer is still the caller's).
    uint32_t (*extcode)(PPP_Fsm *fsm, uint8_t code, uint8_t identifier, uint8_t *buffer,
                        uint8_t *data, uint32_t length);
    void (*up)(PPP_Fsm *fsm);
    uint32_t (*upcheck)(PPP_Fsm *fsm);
    void (*down)(PPP_Fsm *fsm);
    void (*finished)(PPP_Fsm *fsm);
    void (*starting)(PPP_Fsm *fsm);
    char szName[8];
};

struct PPP_Info;

struct PPP_Fsm {
    void *pProtocolInfo;
    PPP_Info *pstPppInfo;
    uint64_t ulTimeOutTime;  // restart interval, ms
    kzqs_timer_id ulTimeOutID;
    uint64_t ulEchoInterval;  // seconds (LCP)
    kzqs_timer_id ulEchoID;
    uint64_t ulReserved;
    const PPP_FsmCallbacks *pstCallbacks;
    uint16_t usProtocol;
    int16_t sRetransmits;  // restart counter; in LCP's opened state the echo retries
    uint16_t usNakLoops;
    uint8_t ucState;
    uint8_t ucPktId;   // identifier of the next request
    uint8_t ucEchoId;  // identifier of the last Echo-Request
};

// --- LCP ------------------------------------------------------------------------
inline constexpr uint16_t LCP_NEG_MRU = 1u << 0;
inline constexpr uint16_t LCP_NEG_ASYNCMAP = 1u << 1;
inline constexpr uint16_t LCP_NEG_UPAP = 1u << 2;
inline constexpr uint16_t LCP_NEG_CHAP = 1u << 3;
inline constexpr uint16_t LCP_NEG_MAGIC = 1u << 4;
inline constexpr uint16_t LCP_NEG_PCOMP = 1u << 5;
inline constexpr uint16_t LCP_NEG_ACCOMP = 1u << 6;
inline constexpr uint16_t LCP_NEG_LQR = 1u << 7;
inline constexpr uint16_t LCP_NEG_MRRU = 1u << 8;
inline constexpr uint16_t LCP_NEG_SSNHF = 1u << 9;
inline constexpr uint16_t LCP_NEG_ENDPOINT = 1u << 10;
inline constexpr uint16_t LCP_NEG_CBCP = 1u << 11;

inline constexpr size_t LCP_DISCR_MAX = 20;

struct PPP_LcpOptions {
    uint16_t usNeg;
    uint16_t usMru;
    uint16_t usMrru;
    uint32_t ulAsyncMap;  // the number its big-endian wire field gives
    uint32_t ulMagic;
    uint32_t ulLoopCount;
    uint8_t ucChapMdType;
    uint32_t ulLqrPeriod;
    uint8_t ucDiscrLen;
    uint8_t ucDiscrClass;
    uint8_t ucCallbackOp;
    uint8_t aucDiscrAddr[LCP_DISCR_MAX];
    uint8_t aucCallbackMsg[LCP_DISCR_MAX];
    uint8_t ucCallbackLen;
};

struct PPP_LcpInfo {
    PPP_Info *pstPppInfo;
    PPP_Fsm stFsm;
    PPP_LcpOptions stGotOptions;   // accepted own
    PPP_LcpOptions stHisOptions;   // accepted peer
    PPP_LcpOptions stWantOptions;  // wanted
    PPP_LcpOptions stAllowOptions;
};

// --- IPCP -------------------------------------------------------------------------
inline constexpr uint32_t IPCP_NEG_ADDR = 1u << 0;
inline constexpr uint32_t IPCP_OLD_ADDRS = 1u << 1;
inline constexpr uint32_t IPCP_REQ_ADDR = 1u << 2;
inline constexpr uint32_t IPCP_NEG_VJ = 1u << 3;
inline constexpr uint32_t IPCP_NEG_DNS1 = 1u << 4;
inline constexpr uint32_t IPCP_NEG_NBNS1 = 1u << 6;
inline constexpr uint32_t IPCP_NEG_DNS2 = 1u << 8;
inline constexpr uint32_t IPCP_NEG_NBNS2 = 1u << 10;
inline constexpr uint32_t IPCP_TAKE_DNS1 = 1u << 12;
inline constexpr uint32_t IPCP_TAKE_DNS2 = 1u << 13;
inline constexpr uint32_t IPCP_TAKE_NBNS1 = 1u << 14;
inline constexpr uint32_t IPCP_NEG_IPHC = 1u << 15;
inline constexpr uint32_t IPCP_TAKE_NBNS2 = 1u << 16;

struct PPP_IpcpOptions {
    uint32_t ulNeg;
    uint16_t usVjProtocol;
    uint8_t ucMaxSlotIndex;
    uint8_t ucCFlag;
    // Addresses as the numbers of their big-endian wire fields.
    uint32_t ulOurAddr;
    uint32_t ulHisAddr;
    uint32_t ulDnsAddr0;  // primary DNS
    uint32_t ulNbnsAddr0;
    uint32_t ulDnsAddr1;  // secondary DNS
    uint32_t ulNbnsAddr1;
    uint16_t usIphcProtocol;
    uint16_t usTcpSpace;
    uint16_t usNonTcpSpace;
    uint16_t usMaxPeriod;
    uint16_t usMaxTime;
    uint16_t usMaxHeader;
};

struct PPP_IpcpInfo {
    PPP_Info *pstPppInfo;
    PPP_Fsm stFsm;
    PPP_IpcpOptions stGotOptions;
    PPP_IpcpOptions stHisOptions;
    PPP_IpcpOptions stWantOptions;
    PPP_IpcpOptions stAllowOptions;
};

// --- PAP ----------------------------------------------------------------------------
enum PPP_PapClientState : uint8_t {
    PAP_CLIENT_INITIAL = 0,
    PAP_CLIENT_SENDREQUEST = 1,
    PAP_CLIENT_SUCCESS = 2,
    PAP_CLIENT_FAILED = 3,
};

struct PPP_PapInfo {
    PPP_Info *pstPppInfo;
    uint8_t ucServerState;
    kzqs_timer_id ulServerReqTimer;
    uint16_t usReserved;
    uint64_t ulWaitReqTime;
    kzqs_timer_id ulAaaTimer;
    uint64_t ulWaitAaaTime;
    uint8_t ucReserved;
    uint8_t ucClientState;
    kzqs_timer_id ulSendReqTimer;
    uint16_t usNakCount;
    uint64_t ulSendReqTimeout;
    uint8_t ucTransmits;
    uint64_t ulMaxTransmits;
    uint8_t ucId;
    char szUserName[PPP_NAME_LEN];
    char szPassword[PPP_SECRET_LEN];
};

// --- CHAP ---------------------------------------------------------------------------
enum PPP_ChapClientState : uint8_t {
    CHAP_CLIENT_INITIAL = 0,
    CHAP_CLIENT_LISTEN = 1,
    CHAP_CLIENT_RESPONSE = 2,
    CHAP_CLIENT_SUCCESS = 3,
    CHAP_CLIENT_FAILED = 4,
};
inline constexpr size_t CHAP_DIGEST_LEN = 16;

struct PPP_ChapInfo {
    PPP_Info *pstPppInfo;
    uint8_t ucClientState;
    uint8_t aucResponse[CHAP_DIGEST_LEN + 2];
    uint8_t ucRespLen;
    uint8_t ucRespId;
    uint8_t ucClientAlg;
    uint64_t ulRespTransmits;
    kzqs_timer_id ulRespTimer;
    uint16_t usFailures;
    uint8_t ucServerState;
    uint8_t ucServerAlg;
    uint64_t ulChalTransmits;
    kzqs_timer_id ulChalTimer;
    kzqs_timer_id ulAaaTimer;
    uint64_t ulWaitAaaTime;
    uint64_t ulRespTimeout;
    uint64_t ulMaxTransmits;
    char szUserName[PPP_NAME_LEN];
};

// --- Configuration and control block --------------------------------------------------
inline constexpr uint32_t PPP_CFG_CHAP = 1u << 3;
inline constexpr uint32_t PPP_CFG_PAP = 1u << 4;
inline constexpr uint32_t PPP_CFG_PCOMP = 1u << 5;
inline constexpr uint32_t PPP_CFG_ACCOMP = 1u << 6;
inline constexpr uint32_t PPP_CFG_DNS1 = 1u << 11;
inline constexpr uint32_t PPP_CFG_DNS2 = 1u << 13;
inline constexpr uint32_t PPP_CFG_IPHC = 1u << 15;

struct PPP_ConfigInfo {
    uint32_t ulSwitch;
    uint8_t aucReserved[12];
    uint32_t ulNegTimeOut;  // ms
    char szChapUserName[PPP_NAME_LEN];
    char szChapPassword[PPP_SECRET_LEN];
    char szPapUserName[PPP_NAME_LEN];
    char szPapPassword[PPP_SECRET_LEN];
    uint16_t usTcpSpace;
    uint16_t usNonTcpSpace;
    uint32_t ulCompMode;
    uint32_t ulCompParam;
};

enum PPP_Phase : int32_t {
    PPP_PHASE_DEAD = 0,
    PPP_PHASE_ESTABLISH = 1,
    PPP_PHASE_AUTHENTICATE = 2,
    PPP_PHASE_NETWORK = 4,
    PPP_PHASE_TERMINATE = 5,
};

inline constexpr uint32_t PPP_STATUS_BIT0 = 1u << 0;
inline constexpr uint32_t PPP_STATUS_LOOPBACK = 1u << 1;
inline constexpr uint32_t PPP_STATUS_STARTED = 1u << 2;

struct PPP_IphcContext;
struct PPP_VjState;

struct PPP_Info {
    uint32_t ulStatus;
    uint32_t ulRemoteAccm;
    uint32_t ulLocalAccm;
    int32_t lPhase;
    uint32_t ulReserved;
    PPP_ConfigInfo *pstConfig;
    PPP_LcpInfo *pstLcpInfo;
    PPP_PapInfo *pstPapInfo;
    PPP_ChapInfo *pstChapInfo;
    PPP_IpcpInfo *pstIpcpInfo;
    uint32_t ulInOctets;
    uint32_t ulInOctetsHigh;
    uint32_t ulOutOctets;
    uint32_t ulOutOctetsHigh;
    uint32_t ulInPackets;
    uint32_t ulOutPackets;
    uint32_t ulReservedCounters[2];
    uint32_t ulBadAddressCount;
    uint16_t usMtu;
    PPP_IphcContext *pstIphcContext;
    int32_t lIphcMode;
    PPP_VjState *pstVjState;
    uint8_t bAuthServer;  // this side asked the peer to authenticate
    uint8_t bAuthClient;  // the peer asked this side to authenticate
    char szReserved1[PPP_NAME_LEN];
    char szReserved2[197];
    uint32_t ulReservedAllOnes;
};

// The module configuration the shell fills (user name, password, mode).
inline constexpr uint32_t PPP_AUTH_PAP = 0;
inline constexpr uint32_t PPP_AUTH_CHAP = 1;
struct PPP_ModuleCfg {
    char szUserName[PPP_NAME_LEN];
    char szPassword[PPP_SECRET_LEN];
    uint32_t ulAuthMode;
};

// The negotiated values handed to the inner I/O, host order in the low 32 bits.
struct PPP_NegoResult {
    uint64_t ulOwnAddr;
    uint64_t ulPeerAddr;
    uint64_t ulMask;
    uint64_t ulDns1;
    uint64_t ulDns2;
    uint64_t ulNbns1;
    uint64_t ulNbns2;
};

// Core events the protocols report.
enum PPP_CoreEvent : uint32_t {
    PPP_CORE_LCP_UP = 0,
    PPP_CORE_LCP_DOWN = 1,
    PPP_CORE_LCP_FINISHED = 2,
    PPP_CORE_LCP_STARTING = 3,
    PPP_CORE_IPCP_UP = 4,
    PPP_CORE_IPCP_DOWN = 5,
    PPP_CORE_IPCP_FINISHED = 6,
    PPP_CORE_IPCP_STARTING = 7,
    PPP_CORE_PAP_SUCCESS = 16,
    PPP_CORE_PAP_FAILURE = 17,
    PPP_CORE_CHAP_SUCCESS = 18,
    PPP_CORE_CHAP_FAILURE = 19,
};

extern PPP_Info g_stPppInfo;
extern int64_t g_lPppAvailable;
extern uint64_t ulKZQTID_PPP;
extern uint64_t qid_PPP_TIMER;
