#include "sdk/ipsec/sadb/ipsec_sadb.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ipsc_base/base/ipsc_log.h"

tdb *g_pTdbHash[TDB_HASHMOD] = {};
uint64_t g_ulIpsecSaCout = 0;

namespace {

// An address's length byte never reaches past the record.
size_t AddrLen(const ipsec_addr *a) {
    return std::min<size_t>(a->ucLen, sizeof(ipsec_addr));
}

const uint8_t *AddrBytes(const ipsec_addr *a) {
    return reinterpret_cast<const uint8_t *>(a);
}

// Unlinks sa from its bucket; true when it was found there.
bool Unlink(tdb *sa, bool *was_head) {
    tdb **link = &g_pTdbHash[tdb_hash(sa->uiSpi, &sa->stDst, sa->ucProto)];
    *was_head = *link == sa;
    for (; *link != nullptr; link = &(*link)->pstHashNext) {
        if (*link == sa) {
            *link = sa->pstHashNext;
            sa->pstHashNext = nullptr;
            return true;
        }
    }
    return false;
}

void FreeSa(tdb *sa) {
    if (sa->pstXform != nullptr && sa->pstXform->pfZeroize != nullptr) {
        (void)sa->pstXform->pfZeroize(sa);
    }
    OPENSSL_cleanse(sa->aucEncKey, sizeof sa->aucEncKey);
    OPENSSL_cleanse(sa->aucIv, sizeof sa->aucIv);
    OPENSSL_cleanse(sa->aucCipherIv, sizeof sa->aucCipherIv);
    (void)VOS_Free(sa);
}

}  // namespace

ipsec_addr IPSEC_UlongAddrToUnionAddr(uint32_t addr) {
    ipsec_addr a{};
    a.ucLen = sizeof(ipsec_addr);
    a.ucFamily = 2;  // AF_INET as the BSD socket address carries it
    a.uiAddr = addr;
    return a;
}

int32_t IPSec_memcmp(const uint8_t *a, const uint8_t *b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return static_cast<int32_t>(a[i]) - static_cast<int32_t>(b[i]);
        }
    }
    return 0;
}

size_t tdb_hash(uint32_t spi, const ipsec_addr *dst, uint8_t proto) {
    // 64 bits never wrap: an SPI near 2^32 lands in one bucket every time.
    uint64_t sum = static_cast<uint64_t>(spi) + proto;
    const uint8_t *bytes = AddrBytes(dst);
    for (size_t i = 0; i < AddrLen(dst); ++i) {
        sum += bytes[i];
    }
    return static_cast<size_t>(sum % TDB_HASHMOD);
}

tdb *gettdb(uint32_t spi, const ipsec_addr *dst, uint8_t proto) {
    if (dst == nullptr) {
        return nullptr;
    }
    for (tdb *sa = g_pTdbHash[tdb_hash(spi, dst, proto)]; sa != nullptr; sa = sa->pstHashNext) {
        if (sa->uiSpi == spi && sa->ucProto == proto &&
            IPSec_memcmp(AddrBytes(&sa->stDst), AddrBytes(dst), AddrLen(dst)) == 0) {
            return sa;
        }
    }
    return nullptr;
}

void puttdb(tdb *sa) {
    if (sa == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Put tdb failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    tdb **bucket = &g_pTdbHash[tdb_hash(sa->uiSpi, &sa->stDst, sa->ucProto)];
    sa->pstHashNext = *bucket;
    *bucket = sa;
    ++g_ulIpsecSaCout;
    DDM_LOG(kIpsec, kDebug, "[%lu][Put tdb][sa count %u]", static_cast<unsigned>(g_ulIpsecSaCout));
}

uint32_t tdb_delete(tdb *sa, uint32_t chain) {
    if (sa == nullptr) {
        return 1;
    }
    sa->ulFlags |= TDBF_INVALID;
    bool was_head = false;
    if (Unlink(sa, &was_head) && g_ulIpsecSaCout != 0) {
        --g_ulIpsecSaCout;
        if (was_head) {
            DDM_LOG(kIpsec, kDebug, "[%lu][Delete tdb][sa count %u]",
                    static_cast<unsigned>(g_ulIpsecSaCout));
        } else {
            DDM_LOG(kIpsec, kDebug, "[%lu][Delete tdb][count sa number %u]",
                    static_cast<unsigned>(g_ulIpsecSaCout));
        }
    }
    tdb *partner = nullptr;
    if (sa->pstInNext != nullptr && sa->pstInNext->pstOutNext == sa) {
        sa->pstInNext->pstOutNext = nullptr;
        partner = sa->pstInNext;
    }
    if (sa->pstOutNext != nullptr && sa->pstOutNext->pstInNext == sa) {
        sa->pstOutNext->pstInNext = nullptr;
        partner = sa->pstOutNext;
    }
    // A partner whose back link does not point here keeps a forward link
    // only from this SA; it is not reachable from sa any more after the free.
    cleanup_expirations(&sa->stDst, sa->uiSpi, sa->ucProto);
    FreeSa(sa);
    if (chain != 0 && partner != nullptr) {
        return tdb_delete(partner, chain);
    }
    return 0;
}

void tdb_delete_all() {
    for (auto &bucket : g_pTdbHash) {
        while (bucket != nullptr) {
            tdb *sa = bucket;
            // Break every bundle link that points at sa before it goes, so
            // that no remaining SA keeps a pointer to freed memory.
            for (auto &other : g_pTdbHash) {
                for (tdb *o = other; o != nullptr; o = o->pstHashNext) {
                    if (o->pstInNext == sa) {
                        o->pstInNext = nullptr;
                    }
                    if (o->pstOutNext == sa) {
                        o->pstOutNext = nullptr;
                    }
                }
            }
            (void)tdb_delete(sa, 0);
        }
    }
    IPSEC_FreeExpirations();
}

// Anti-replay window (RFC 2406 section 3.4.3), all in unsigned 64 bits.
uint32_t IPSec_CheckReplayWindow32(uint32_t seq, uint32_t initial, const uint64_t *highest,
                                   uint32_t window, const uint64_t *bitmap) {
    const uint64_t s = static_cast<uint64_t>(seq) - initial;
    if (s == 0) {
        return IPSEC_REPLAY_WRAPPED;
    }
    const uint64_t top = *highest - initial;
    if (s > top) {
        return IPSEC_REPLAY_OK;
    }
    const uint64_t d = top - s;
    if (d >= window || d >= 64) {
        return IPSEC_REPLAY_OLD;
    }
    if ((*bitmap >> d) & 1U) {
        return IPSEC_REPLAY_SEEN;
    }
    return IPSEC_REPLAY_OK;
}

uint32_t IPSec_UpdateReplayWindow32(uint32_t seq, uint32_t initial, uint64_t *highest,
                                    uint32_t window, uint64_t *bitmap) {
    const uint32_t result = IPSec_CheckReplayWindow32(seq, initial, highest, window, bitmap);
    if (result != IPSEC_REPLAY_OK) {
        return result;
    }
    const uint64_t s = static_cast<uint64_t>(seq) - initial;
    const uint64_t top = *highest - initial;
    if (s > top) {
        const uint64_t d = s - top;
        *bitmap = (d < window && d < 64) ? ((*bitmap << d) | 1U) : 1U;
        *highest = seq;
    } else {
        *bitmap |= uint64_t{1} << (top - s);
    }
    return IPSEC_REPLAY_OK;
}
