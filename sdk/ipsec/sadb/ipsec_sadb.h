// SA database of the IPsec data plane: one `tdb` per SA in a 257-bucket hash
// keyed by SPI, destination and protocol, bundles through the output-next and
// input-next links, a time-ordered expiry list drained by a one-shot timer,
// the 32-packet anti-replay window (RFC 2406 section 3.4.3) and the random
// pool.
//
// Every function here expects the data-plane lock (ipsec_lock.h) to be held
// by the caller, except the replay window and random pool helpers, which
// touch only their arguments or take the lock themselves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/ipsc_base/base/pfkey_records.h"
#include "sdk/ipsc_base/mbuf/mbuf.h"

// IP protocols of SAs.
inline constexpr uint8_t IPSEC_PROTO_IPIP = 4;
inline constexpr uint8_t IPSEC_PROTO_ESP = 50;
inline constexpr uint8_t IPSEC_PROTO_AH = 51;

// Flags of a tdb.
inline constexpr uint64_t TDBF_TIMER = 0x2;
inline constexpr uint64_t TDBF_BYTES = 0x4;
inline constexpr uint64_t TDBF_INVALID = 0x10;
inline constexpr uint64_t TDBF_FIRSTUSE = 0x20;
inline constexpr uint64_t TDBF_SOFT_TIMER = 0x80;
inline constexpr uint64_t TDBF_SOFT_BYTES = 0x100;
inline constexpr uint64_t TDBF_SOFT_FIRSTUSE = 0x400;
inline constexpr uint64_t TDBF_PFS = 0x800;
inline constexpr uint64_t TDBF_TUNNELING = 0x1000;
inline constexpr uint64_t TDBF_TRANSPORT = 0x2000;
inline constexpr uint64_t TDBF_UDPENCAP_TUNNEL = 0x4000;
inline constexpr uint64_t TDBF_UDPENCAP_TRANSPORT = 0x8000;

// Transform types of the transform table.
inline constexpr uint16_t XF_IP4 = 1;
inline constexpr uint16_t XF_OLD_AH = 2;
inline constexpr uint16_t XF_OLD_ESP = 3;
inline constexpr uint16_t XF_NEW_AH = 4;
inline constexpr uint16_t XF_NEW_ESP = 5;

inline constexpr size_t TDB_HASHMOD = 257;
inline constexpr uint8_t TDB_REPLAY_WINDOW = 32;
inline constexpr size_t TDB_KEY_MAX = 32;
inline constexpr size_t TDB_IV_MAX = 16;
inline constexpr size_t IPSEC_RANDOM_POOL_SIZE = 64;
// Result of tdb_init and the transform inits for a refused SA (EINVAL).
inline constexpr int32_t IPSEC_EINVAL = -22;
// Result of the transform inits when memory runs out (ENOMEM).
inline constexpr int32_t IPSEC_ENOMEM = 12;

// The IPv4 socket address an SA keeps: length 16, family 2, port 0.
using ipsec_addr = IKE_PFKEY_ADDR_S;

struct tdb;

// What a PF_KEY add hands to tdb_init: the key pointers point into the
// request; the transforms copy what they keep.
struct ipsec_init_info {
    const uint8_t *pucEncKey;
    const uint8_t *pucAuthKey;
    uint16_t usEncKeyLen;
    uint16_t usAuthKeyLen;
    uint8_t ucEncAlg;
    uint8_t ucAuthAlg;
};

// One row of the transform table (stXFormSwitch).
struct xformsw {
    uint16_t usType;
    uint16_t usFlags;  // 0x0001 authenticates, 0x0100 encrypts
    const char *pcName;
    int32_t (*pfInit)(tdb *sa, const xformsw *row, const ipsec_init_info *info);
    int32_t (*pfZeroize)(tdb *sa);
    // The packet with the transform removed, or null with the packet freed.
    MBUF *(*pfInput)(MBUF *m, tdb *sa);
    // 0 with *out = the packet, else an error with the packet freed.
    int32_t (*pfOutput)(MBUF *m, tdb *sa, MBUF **out);
};

struct enc_xform;  // a row of the ESP cipher table
struct auth_hash;  // a row of an integrity table

struct tdb {
    tdb *pstHashNext;
    tdb *pstOutNext;  // applied after this one on output
    tdb *pstInNext;   // applied after this one on input
    const xformsw *pstXform;
    const enc_xform *pstEncXform;
    const auth_hash *pstAuthHash;
    uint64_t ulFlags;
    uint64_t ulHardBytes;
    uint64_t ulSoftBytes;
    uint64_t ulCurBytes;
    uint64_t ulHardTime;
    uint64_t ulSoftTime;
    uint64_t ulEstablished;
    uint64_t ulFirstUse;
    uint64_t ulSoftFirstUse;
    uint64_t ulHardFirstUse;
    uint32_t uiSpi;  // network order
    uint16_t usEncKeyLen;
    uint16_t usIvLen;
    uint8_t ucProto;
    uint8_t ucReplayWindow;
    ipsec_addr stDst;
    ipsec_addr stSrc;
    uint16_t ausEncapPort[2];  // network order
    uint8_t aucEncKey[TDB_KEY_MAX];
    void *pInnerCtx;  // the transform's HMAC inner state
    void *pOuterCtx;  // the transform's HMAC outer state
    uint8_t aucIv[TDB_IV_MAX];
    uint64_t ulSequence;  // outbound: next to send; inbound: highest accepted
    uint64_t ulBitmap;
    uint32_t uiCipherLen;
    uint8_t aucCipherIv[TDB_IV_MAX];
};

// The bucket heads and the number of SAs.
extern tdb *g_pTdbHash[TDB_HASHMOD];
extern uint64_t g_ulIpsecSaCout;

// An IPv4 socket address for addr (network order).
ipsec_addr IPSEC_UlongAddrToUnionAddr(uint32_t addr);
// Byte-wise comparison of n bytes: the difference of the first unequal pair.
int32_t IPSec_memcmp(const uint8_t *a, const uint8_t *b, size_t n);
// The bucket of a key; the same for insertion, lookup and deletion.
size_t tdb_hash(uint32_t spi, const ipsec_addr *dst, uint8_t proto);

tdb *gettdb(uint32_t spi, const ipsec_addr *dst, uint8_t proto);
void puttdb(tdb *sa);
// Deletes one SA, and with chain non-zero its bundle partners. 0, or 1 for null.
uint32_t tdb_delete(tdb *sa, uint32_t chain);
// Frees every SA and expiry entry (module close).
void tdb_delete_all();

// Expiry list: entries name their SA by key.
struct ipsec_expiration {
    uint64_t ulSecond;
    ipsec_addr stDst;
    uint32_t uiSpi;
    uint8_t ucProto;
    ipsec_expiration *pstNext;
    ipsec_expiration *pstPrev;
};
extern ipsec_expiration *g_pstExpireList;
extern kzqs_timer_id g_ulExpireTimerID;

ipsec_expiration *get_expiration();
void put_expiration(ipsec_expiration *entry);
void cleanup_expirations(const ipsec_addr *dst, uint32_t spi, uint8_t proto);
// The expiry timer's callback.
void IPSEC_HandleExpirations(void *arg);
// Frees every expiry entry and stops the timer.
void IPSEC_FreeExpirations();
// Entries on the list, for tests and checks.
size_t IPSEC_ExpirationCount();

// Anti-replay window. Results: 0 accepted, 1 the sequence equals initial,
// 2 behind the window, 3 seen before.
inline constexpr uint32_t IPSEC_REPLAY_OK = 0;
inline constexpr uint32_t IPSEC_REPLAY_WRAPPED = 1;
inline constexpr uint32_t IPSEC_REPLAY_OLD = 2;
inline constexpr uint32_t IPSEC_REPLAY_SEEN = 3;
uint32_t IPSec_CheckReplayWindow32(uint32_t seq, uint32_t initial, const uint64_t *highest,
                                   uint32_t window, const uint64_t *bitmap);
uint32_t IPSec_UpdateReplayWindow32(uint32_t seq, uint32_t initial, uint64_t *highest,
                                    uint32_t window, uint64_t *bitmap);

// The random pool: refreshed from the crypto library's generator (the path's
// random seam) and mixed with MD5.
void IPSec_UpdateRandomPool(const uint8_t *data, size_t length);
// count bytes into buffer; 0, or 1 when the generator failed (buffer cleared).
uint32_t IPSec_GetRandomBytes(uint8_t *buffer, uint32_t count);
// The periodic refresh: four fresh bytes mixed into the pool.
void IPSEC_UpdateRandomEvent(void *arg);
// A copy of the pool, for tests.
void IPSEC_RandomPoolSnapshot(uint8_t out[IPSEC_RANDOM_POOL_SIZE]);
