// The data plane's shared state: its call slots towards the socket layer, the
// IKE and the controller (g_Interface), the module configuration and the
// crypto map built from it, the active SA pair (TdbEntry), and the PF_KEY
// notices it sends to the IKE.
#pragma once

#include <cstdint>

#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/ipsc_base/base/pfkey_records.h"
#include "sdk/ipsc_base/mbuf/mbuf.h"
#include "sdk/ipsec/sadb/ipsec_sadb.h"

// The send record handed to the send slot: a heap buffer (VOS_Malloc) that
// the send takes over and frees, its length and the socket flag (1 IKE on
// UDP 500, 2 NAT traversal on UDP 4500). The same layout as the controller
// sockets' record; each send gets a record of its own.
struct IPSEC_SEND_MSG_S {
    uint8_t *pucData;
    uint64_t ulLength;
    uint64_t ulSockFlag;
    uint64_t ulReserved;
};
inline constexpr uint64_t IPSEC_SOCK_FLAG_IKE = 1;
inline constexpr uint64_t IPSEC_SOCK_FLAG_NATT = 2;

using IPSEC_SEND_FN = uint32_t (*)(IPSEC_SEND_MSG_S *msg, uint64_t unused);
using IPSEC_RECV_FN = uint32_t (*)(MBUF *m, uint64_t length);
using IPSEC_PFKEY_NOTICE_FN = uint32_t (*)(IPSEC_PFKEY_NOTIFY_S *notice);
using IPSEC_COMPLETE_FN = uint32_t (*)(uint32_t code);
using IPSEC_NOTIFY_FN = uint32_t (*)(uint32_t code, const char *text);

// The five call slots, in this order.
struct IPSEC_INTERFACE_S {
    IPSEC_SEND_FN pfSend;
    IPSEC_RECV_FN pfRecvData;
    IPSEC_PFKEY_NOTICE_FN pfPfkeyNotice;
    IPSEC_COMPLETE_FN pfComplete;
    IPSEC_NOTIFY_FN pfNotify;
};
extern IPSEC_INTERFACE_S g_Interface;

// The completion code: both halves of the SA pair are valid.
inline constexpr uint32_t IPSEC_COMPLETE_CODE = 0x800;

// The configured proposal, copied as four 32-bit words.
struct CryptoMapProposal {
    uint32_t uiAhWord;
    uint32_t uiEspWord;
    uint16_t usDesIvLen;
    uint16_t usKind;
    uint8_t ucEncapMode;  // 0 tunnel, 1 transport
};
static_assert(sizeof(CryptoMapProposal) == 16);

// The module configuration the controller fills before IPSEC_Init.
struct IPSEC_CFG_S {
    uint64_t ulLifeKBytes;
    uint64_t ulLifeSeconds;
    uint64_t ulLocalAddr;
    uint64_t ulPeerAddr;
    uint8_t ucPfsGroup;
    CryptoMapProposal stProposal;
};
extern IPSEC_CFG_S g_stIPSecCfg;

struct CryptoMap {
    uint8_t ucPfsGroup;
    uint64_t ulLifeKBytes;
    uint64_t ulLifeSeconds;
    CryptoMapProposal *pstProposal;  // owned, freed at close
};
extern CryptoMap g_stCryptoMap;

// States of a half of the active pair.
inline constexpr uint8_t TDB_ENTRY_IDLE = 0;
inline constexpr uint8_t TDB_ENTRY_ACQUIRING = 1;
inline constexpr uint8_t TDB_ENTRY_VALID = 2;

struct TdbHalf {
    uint64_t ulDst;  // network order in the low 32 bits
    uint64_t ulSpi;  // network order in the low 32 bits
    uint8_t ucProto;
};

// The active SA pair: which SA protects outbound traffic and which inbound SA
// is accepted. Halves name SAs by key, never by pointer.
struct TdbEntry {
    uint8_t ucOutState;
    uint8_t ucInState;
    TdbHalf stIn;
    TdbHalf stOut;
};
extern TdbEntry g_stTdbEntry;

// 1 after a successful IPSEC_Init.
extern uint32_t g_bIsInitial;
// The periodic random-pool timer and the one-shot acquire time-out.
extern kzqs_timer_id ulUpdateRandomPoolID;
extern kzqs_timer_id ulTimerID;

inline constexpr bool IPSEC_INBOUND = true;
inline constexpr bool IPSEC_OUTBOUND = false;

// Zeroes the pair, the expiry list head and the buckets (nothing is freed).
void IPSEC_TdbEntryInit();
void IPSEC_SetTdbEntryOutTdb(TdbEntry *entry, const tdb *sa);
void IPSEC_SetTdbEntryInTdb(TdbEntry *entry, const tdb *sa);
// The SA of a valid half, or null; a half whose SA is gone drops to idle.
tdb *IPSEC_GetTdbFromTdbEntry(TdbEntry *entry, bool inbound);
tdb *IPSEC_GetTdbFromTernaryOperator(uint32_t spi, uint32_t addr, uint8_t proto);
// The pair when the SA is one of its halves (by address, SPI and protocol
// class: 51 for AH, 50 for everything else), else null.
TdbEntry *IPSEC_GetTdbEntryByTdb(const tdb *sa);

// Notices to the IKE through the notice slot. They are queued while the
// data-plane lock is held and sent after its release; the results are not
// looked at.
void pfkeyv2_acquire();
// EXPIRE of kind HARD (3) or SOFT (4); an SA of another protocol than 4, 50
// and 51 sends nothing.
void pfkeyv2_expire(const tdb *sa, uint64_t kind);
// The notice an SA gives (for tests and the queue).
bool IPSEC_BuildExpireNotice(const tdb *sa, uint64_t kind, IPSEC_PFKEY_NOTIFY_S *out);
