// The expiry list: one entry per soft and hard second of an SA, sorted by
// second, and a one-shot timer armed for the head entry.
#include <algorithm>
#include <cstring>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsec/sadb/ipsec_lock.h"
#include "sdk/ipsec/sadb/ipsec_sadb.h"
#include "sdk/ipsec/sadb/ipsec_state.h"

// Tells the IKE when SAs reach their soft or hard time limits. put_expiration places an entry from
// get_expiration into a doubly linked list, and one timer runs for the head. When it fires,
// IPSEC_HandleExpirations takes off the entries whose second has come, looks up their SAs, lets
// HandleSa decide on a notice and arms the timer for the new head. cleanup_expirations drops the
// entries of one SA. They share the list and the timer id; the handler takes DataPlaneLock itself,
// the other functions take no lock.
ipsec_expiration *g_pstExpireList = nullptr;
// 0 means that no timer is known; the id is reset on firing, deletion and failed creation.
kzqs_timer_id g_ulExpireTimerID = 0;

namespace {

// The module id expiry entries are charged to.
constexpr uint32_t kExpireMid = 0x2010000;
// An SA counts as due this many seconds before its second.
constexpr uint64_t kExpireSlackSeconds = 2;
// The platform's timers take 32-bit milliseconds: a later second is reached
// through intermediate wake-ups that re-arm for what is left.
constexpr uint64_t kMaxTimerMs = 0x7FFFFFFF;

// kCreate: the list was empty. kModify: the new entry became the head, so the running timer would
// fire too late. kNone: the head is unchanged.
enum class Rearm { kNone = 0, kCreate = 1, kModify = 2 };

bool NowSeconds(uint64_t *now, uint32_t *result) {
    uint32_t seconds = 0;
    uint32_t micro = 0;
    *result = IPSC_Tm_BootInSec(&seconds, &micro);
    *now = seconds;
    return *result == 0;
}

// A second already reached gives 1 ms, not 0. With now = 100, second 110 gives 10000 ms; a wait of
// 3000000 s would be 3000000000 ms and is cut to 2147483647, about 24.8 days.
uint32_t DelayMs(uint64_t second, uint64_t now) {
    const uint64_t ms = second > now ? (second - now) * 1000 : 1;
    return static_cast<uint32_t>(std::min(ms, kMaxTimerMs));
}

// Needs a non-empty list. It overwrites the timer id, so a running timer must be deleted first or
// it could no longer be cancelled through the id.
bool ArmTimer(uint64_t now) {
    return IPSC_Timer_Create(DelayMs(g_pstExpireList->ulSecond, now), IPSEC_HandleExpirations,
                             nullptr, &g_ulExpireTimerID, IPSC_TIMER_ONESHOT) == 0;
}

void Unlink(ipsec_expiration *e) {
    if (e->pstPrev != nullptr) {
        e->pstPrev->pstNext = e->pstNext;
    } else {
        g_pstExpireList = e->pstNext;
    }
    if (e->pstNext != nullptr) {
        e->pstNext->pstPrev = e->pstPrev;
    }
    e->pstNext = nullptr;
    e->pstPrev = nullptr;
}

// Inserts e in order; returns how the timer must be re-armed.
Rearm Insert(ipsec_expiration *e) {
    if (g_pstExpireList == nullptr) {
        g_pstExpireList = e;
        return Rearm::kCreate;
    }
    if (e->ulSecond < g_pstExpireList->ulSecond) {
        e->pstNext = g_pstExpireList;
        g_pstExpireList->pstPrev = e;
        g_pstExpireList = e;
        return Rearm::kModify;
    }
    // Behind every entry of the same second.
    ipsec_expiration *at = g_pstExpireList;
    // Into 10, 20, 20, 30 a new 20 goes after the second 20.
    while (at->pstNext != nullptr && at->pstNext->ulSecond <= e->ulSecond) {
        at = at->pstNext;
    }
    e->pstNext = at->pstNext;
    e->pstPrev = at;
    if (at->pstNext != nullptr) {
        at->pstNext->pstPrev = e;
    }
    at->pstNext = e;
    return Rearm::kNone;
}

// With now = 100 a limit of 102 is due, 103 is not.
bool Due(uint64_t limit_second, uint64_t now) {
    return limit_second <= now + kExpireSlackSeconds;
}

// Handles one due entry's SA; notices go out after the lock's release.
void HandleSa(tdb *sa, uint64_t now) {
    // At most one branch runs per entry, hard limits before soft, so an SA with both due gets no
    // soft notice here.
    if ((sa->ulFlags & TDBF_TIMER) != 0 && Due(sa->ulHardTime, now)) {
        DDM_LOG(kIpsec, kInfo,
                "[%lu][Handle expiration][Handle HARD-TIMER, Notify IKE, SPI is %u, SA count "
                "%u]",
                sa->uiSpi, static_cast<unsigned>(g_ulIpsecSaCout));
        // With only the live pair installed, the IKE has nothing to replace
        // it with yet: the soft notice has asked for renewal already.
        if (g_ulIpsecSaCout > 2) {
            pfkeyv2_expire(sa, IPSEC_PFKEY_HARD);
        }
    } else if ((sa->ulFlags & TDBF_FIRSTUSE) != 0 &&
               Due(sa->ulFirstUse + sa->ulHardFirstUse, now)) {
        pfkeyv2_expire(sa, IPSEC_PFKEY_HARD);
    } else if ((sa->ulFlags & TDBF_SOFT_TIMER) != 0 && Due(sa->ulSoftTime, now)) {
        DDM_LOG(kIpsec, kInfo, "[%lu][Handle expiration][Handle SOFT-TIMER, Notify IKE, SPI is %u]",
                sa->uiSpi);
        pfkeyv2_expire(sa, IPSEC_PFKEY_SOFT);
        // Clearing the flag keeps a later entry of the same SA from sending this soft notice
        // again.
        sa->ulFlags &= ~TDBF_SOFT_TIMER;
    } else if ((sa->ulFlags & TDBF_SOFT_FIRSTUSE) != 0 &&
               Due(sa->ulFirstUse + sa->ulSoftFirstUse, now)) {
        pfkeyv2_expire(sa, IPSEC_PFKEY_SOFT);
        sa->ulFlags &= ~TDBF_SOFT_FIRSTUSE;
    }
}

}  // namespace

ipsec_expiration *get_expiration() {
    auto *e = static_cast<ipsec_expiration *>(VOS_Malloc(kExpireMid, sizeof(ipsec_expiration)));
    if (e == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Get expiration failed][reason:malloc failed][line:%d]",
                __LINE__);
        return nullptr;
    }
    std::memset(e, 0, sizeof *e);
    return e;
}

// Takes ownership in every case: the entry is listed or, when the clock fails, freed, so the
// caller must not rely on it afterwards. ulSecond must be set before the call, since it decides
// the place in the list.
void put_expiration(ipsec_expiration *entry) {
    if (entry == nullptr) {
        return;
    }
    uint64_t now = 0;
    uint32_t result = 0;
    if (!NowSeconds(&now, &result)) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Put expiration failed][reason:get current time failed, result %d]",
                static_cast<int>(result));
        (void)VOS_Free(entry);  // never inserted: the caller gave it away
        return;
    }
    entry->pstNext = nullptr;
    entry->pstPrev = nullptr;
    const Rearm mode = Insert(entry);
    DDM_LOG(kIpsec, kInfo, "[%lu][Put expiration][start, flag %d]", static_cast<int>(mode));
    if (mode == Rearm::kCreate) {
        if (!ArmTimer(now)) {
            DDM_LOG(kIpsec, kError, "[%lu][Put expiration failed][reason:create timer error]");
            g_ulExpireTimerID = 0;
        }
    } else if (mode == Rearm::kModify) {
        if (g_ulExpireTimerID != 0) {
            (void)IPSC_Timer_Delete(g_ulExpireTimerID);
            g_ulExpireTimerID = 0;
        }
        if (!ArmTimer(now)) {
            DDM_LOG(kIpsec, kError, "[%lu][Put expiration failed][reason:modify timer error]");
            g_ulExpireTimerID = 0;
        }
    }
}

// One SA may have several entries, so the walk does not stop at the first match.
void cleanup_expirations(const ipsec_addr *dst, uint32_t spi, uint8_t proto) {
    const size_t len = std::min<size_t>(dst->ucLen, sizeof(ipsec_addr));
    ipsec_expiration *e = g_pstExpireList;
    while (e != nullptr) {
        ipsec_expiration *next = e->pstNext;
        if (e->uiSpi == spi && e->ucProto == proto &&
            IPSec_memcmp(reinterpret_cast<const uint8_t *>(&e->stDst),
                         reinterpret_cast<const uint8_t *>(dst), len) == 0) {
            DDM_LOG(kIpsec, kDebug, "[%lu][Cleanup expiration][SPI %u]", spi);
            Unlink(e);
            (void)VOS_Free(e);
        }
        e = next;
    }
    // While entries remain the timer is left alone, even if the head was removed: it then fires
    // early and the handler re-arms for the new head.
    if (g_pstExpireList == nullptr && g_ulExpireTimerID != 0) {
        DDM_LOG(kIpsec, kDebug,
                "[%lu][Cleanup expiration][expirationList empty,delete expireTimer %u]",
                static_cast<unsigned>(g_ulExpireTimerID));
        if (IPSC_Timer_IsValid(g_ulExpireTimerID) == 0) {
            (void)IPSC_Timer_Delete(g_ulExpireTimerID);
        }
        g_ulExpireTimerID = 0;
    }
}

void IPSEC_HandleExpirations(void * /*arg*/) {
    DDM_LOG(kIpsec, kInfo, "[%lu][Handle expiration][start]");
    const pelk::ipsec::DataPlaneLock lock;
    g_ulExpireTimerID = 0;  // the timer that fired is gone
    if (g_pstExpireList == nullptr) {
        return;
    }
    uint64_t now = 0;
    uint32_t result = 0;
    if (!NowSeconds(&now, &result)) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Handle expirations failed][reason:get current time failed, result %d]",
                static_cast<int>(result));
        return;
    }
    while (g_pstExpireList != nullptr) {
        ipsec_expiration *head = g_pstExpireList;
        // No slack here: an entry waits for its own second. An early wake-up, after a capped delay
        // or a removed head, ends here with a new timer.
        if (head->ulSecond > now) {
            if (!ArmTimer(now)) {
                g_ulExpireTimerID = 0;
            }
            return;
        }
        // Taken off before the SA is handled, so a cleanup_expirations call made during the
        // handling could not free head a second time.
        Unlink(head);
        // The entry holds the SA's key, not a pointer, so an entry that outlives its SA finds null
        // and is just dropped.
        tdb *sa = gettdb(head->uiSpi, &head->stDst, head->ucProto);
        if (sa != nullptr) {
            HandleSa(sa, now);
        }
        (void)VOS_Free(head);
    }
}

void IPSEC_FreeExpirations() {
    while (g_pstExpireList != nullptr) {
        ipsec_expiration *e = g_pstExpireList;
        Unlink(e);
        (void)VOS_Free(e);
    }
    if (g_ulExpireTimerID != 0) {
        if (IPSC_Timer_IsValid(g_ulExpireTimerID) == 0) {
            (void)IPSC_Timer_Delete(g_ulExpireTimerID);
        }
        g_ulExpireTimerID = 0;
    }
}

size_t IPSEC_ExpirationCount() {
    size_t n = 0;
    for (const ipsec_expiration *e = g_pstExpireList; e != nullptr; e = e->pstNext) {
        ++n;
    }
    return n;
}
