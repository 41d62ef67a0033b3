// SA database: the replay window, buckets for SPIs near 2^32, bundle
// deletion, the expiry list and its timer, notices, the random pool and the
// data-plane lock.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_random.h"
#include "sdk/ipsec/sadb/ipsec_lock.h"
#include "sdk/ipsec/sadb/ipsec_sadb.h"
#include "sdk/ipsec/sadb/ipsec_state.h"

namespace {

constexpr uint32_t kDst = 0x020012C6;  // 198.18.0.2 in network order on this host

std::vector<IPSEC_PFKEY_NOTIFY_S> g_notices;
uint32_t Notice(IPSEC_PFKEY_NOTIFY_S *n) {
    g_notices.push_back(*n);
    return 0;
}

const xformsw kEspRow = {XF_NEW_ESP, 0x0101, "esp", nullptr, nullptr, nullptr, nullptr};

tdb *NewSa(uint32_t spi, uint8_t proto, uint32_t dst = kDst) {
    auto *sa = static_cast<tdb *>(VOS_Malloc(0x2010000, sizeof(tdb)));
    std::memset(sa, 0, sizeof *sa);
    sa->uiSpi = spi;
    sa->ucProto = proto;
    sa->stDst = IPSEC_UlongAddrToUnionAddr(dst);
    sa->pstXform = &kEspRow;
    return sa;
}

class Sadb : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartMemoryForTest();
        IPSEC_TdbEntryInit();
        g_notices.clear();
        g_Interface.pfPfkeyNotice = Notice;
    }
    void TearDown() override {
        tdb_delete_all();
        EXPECT_EQ(g_ulIpsecSaCout, 0u);
        EXPECT_EQ(clock_.LiveTimers(), 0u);
        g_Interface.pfPfkeyNotice = nullptr;
    }
    void Expire(const tdb *sa, uint64_t second) {
        ipsec_expiration *e = get_expiration();
        ASSERT_NE(e, nullptr);
        e->ulSecond = second;
        e->stDst = sa->stDst;
        e->uiSpi = sa->uiSpi;
        e->ucProto = sa->ucProto;
        const pelk::ipsec::DataPlaneLock lock;
        put_expiration(e);
    }
    uint64_t Now() const {
        uint32_t s = 0;
        uint32_t us = 0;
        (void)IPSC_Tm_BootInSec(&s, &us);
        return s;
    }

    pelk::ipsc::ManualClock clock_;
    pelk::ipsc::ScopedClock use_{&clock_};
    pelk::ipsc::LogRecorder log_;
};

TEST(ReplayWindow, HighestHundredAndItsNeighbours) {
    struct Step {
        uint32_t seq;
        uint32_t result;
        uint64_t highest;
        uint64_t bitmap;
    };
    uint64_t highest = 100;
    uint64_t bitmap = 1;  // 100 seen
    const Step steps[] = {
        {68, IPSEC_REPLAY_OLD, 100, 1},                   // d = 32
        {69, IPSEC_REPLAY_OK, 100, 1 | (1ULL << 31)},     // d = 31
        {69, IPSEC_REPLAY_SEEN, 100, 1 | (1ULL << 31)},   // seen once
        {100, IPSEC_REPLAY_SEEN, 100, 1 | (1ULL << 31)},  // the highest itself
        {101, IPSEC_REPLAY_OK, 101, 3 | (1ULL << 32)},    // shifts by one
        {140, IPSEC_REPLAY_OK, 140, 1},                   // 39 ahead: a fresh bitmap
        {0, IPSEC_REPLAY_WRAPPED, 140, 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.seq);
        const uint32_t checked = IPSec_CheckReplayWindow32(s.seq, 0, &highest, 32, &bitmap);
        EXPECT_EQ(IPSec_UpdateReplayWindow32(s.seq, 0, &highest, 32, &bitmap), s.result);
        EXPECT_EQ(checked, s.result);
        EXPECT_EQ(highest, s.highest);
        EXPECT_EQ(bitmap, s.bitmap);
    }
    // A new SA (highest 1, bitmap 0) takes sequence 1 once.
    highest = 1;
    bitmap = 0;
    EXPECT_EQ(IPSec_UpdateReplayWindow32(1, 0, &highest, 32, &bitmap), IPSEC_REPLAY_OK);
    EXPECT_EQ(IPSec_UpdateReplayWindow32(1, 0, &highest, 32, &bitmap), IPSEC_REPLAY_SEEN);
}

TEST_F(Sadb, SpisNearTheTopLandInOneBucketEveryTime) {
    const pelk::ipsec::DataPlaneLock lock;
    const std::vector<uint32_t> spis = {0xFFFFFFFF, 0xFFFFFFF0, 0xFFFFF000, 0x00000100};
    for (uint32_t spi : spis) {
        puttdb(NewSa(spi, IPSEC_PROTO_ESP));
        puttdb(NewSa(spi, IPSEC_PROTO_AH));  // same SPI and destination, other protocol
    }
    EXPECT_EQ(g_ulIpsecSaCout, 8u);
    for (uint32_t spi : spis) {
        SCOPED_TRACE(spi);
        const ipsec_addr dst = IPSEC_UlongAddrToUnionAddr(kDst);
        tdb *esp = gettdb(spi, &dst, IPSEC_PROTO_ESP);
        tdb *ah = gettdb(spi, &dst, IPSEC_PROTO_AH);
        ASSERT_NE(esp, nullptr);
        ASSERT_NE(ah, nullptr);
        EXPECT_NE(esp, ah);
        EXPECT_LT(tdb_hash(spi, &dst, IPSEC_PROTO_ESP), TDB_HASHMOD);
        EXPECT_EQ(tdb_delete(esp, 0), 0u);
        EXPECT_EQ(gettdb(spi, &dst, IPSEC_PROTO_ESP), nullptr);
        EXPECT_EQ(gettdb(spi, &dst, IPSEC_PROTO_AH), ah);
    }
    EXPECT_EQ(g_ulIpsecSaCout, 4u);
    const ipsec_addr other = IPSEC_UlongAddrToUnionAddr(kDst + 1);
    EXPECT_EQ(gettdb(0xFFFFFFFF, &other, IPSEC_PROTO_AH), nullptr);
    EXPECT_EQ(tdb_delete(nullptr, 0), 1u);
}

TEST_F(Sadb, ChainedDeletionTakesTheBundlePartner) {
    const pelk::ipsec::DataPlaneLock lock;
    tdb *a = NewSa(1, IPSEC_PROTO_ESP);
    tdb *b = NewSa(2, IPSEC_PROTO_ESP);
    tdb *c = NewSa(3, IPSEC_PROTO_ESP);
    a->pstInNext = b;
    b->pstOutNext = a;
    puttdb(a);
    puttdb(b);
    puttdb(c);
    EXPECT_EQ(tdb_delete(a, 1), 0u);
    EXPECT_EQ(g_ulIpsecSaCout, 1u);
    const ipsec_addr dst = IPSEC_UlongAddrToUnionAddr(kDst);
    EXPECT_EQ(gettdb(3, &dst, IPSEC_PROTO_ESP), c);
}

TEST_F(Sadb, ExpiryListKeepsOrderAndArmsOneTimer) {
    tdb *a = NewSa(1, IPSEC_PROTO_ESP);
    {
        const pelk::ipsec::DataPlaneLock lock;
        puttdb(a);
    }
    const uint64_t now = Now();
    Expire(a, now + 100);
    const kzqs_timer_id first = g_ulExpireTimerID;
    EXPECT_NE(first, 0u);
    Expire(a, now + 100);  // same second: behind the head, timer untouched
    EXPECT_EQ(g_ulExpireTimerID, first);
    EXPECT_TRUE(log_.Has(9, 1, "[Put expiration][start, flag 0]"));
    Expire(a, now + 50);  // earlier: a new head, the timer re-armed
    EXPECT_NE(g_ulExpireTimerID, first);
    EXPECT_EQ(IPSEC_ExpirationCount(), 3u);
    EXPECT_EQ(clock_.LiveTimers(), 1u);
    EXPECT_EQ(g_pstExpireList->ulSecond, now + 50);
    EXPECT_EQ(g_pstExpireList->pstNext->ulSecond, now + 100);
    {
        const pelk::ipsec::DataPlaneLock lock;
        (void)tdb_delete(a, 0);  // its entries go with it, and the timer
    }
    EXPECT_EQ(IPSEC_ExpirationCount(), 0u);
    EXPECT_EQ(g_ulExpireTimerID, 0u);
    EXPECT_EQ(clock_.LiveTimers(), 0u);
}

TEST_F(Sadb, HardExpiryIsReportedOnlyWithARenewedPairInstalled) {
    tdb *old_out = NewSa(1, IPSEC_PROTO_ESP);
    tdb *old_in = NewSa(2, IPSEC_PROTO_ESP);
    const uint64_t now = Now();
    for (tdb *sa : {old_out, old_in}) {
        sa->ulFlags |= TDBF_TIMER | TDBF_SOFT_TIMER;
        sa->ulSoftTime = now + 90;
        sa->ulHardTime = now + 100;
        const pelk::ipsec::DataPlaneLock lock;
        puttdb(sa);
    }
    Expire(old_out, now + 90);
    Expire(old_out, now + 100);
    clock_.Advance(90 * 1000);
    ASSERT_EQ(g_notices.size(), 1u);
    EXPECT_EQ(g_notices[0].ulMsgType, IPSEC_PFKEY_EXPIRE);
    EXPECT_EQ(g_notices[0].ulKind, IPSEC_PFKEY_SOFT);
    EXPECT_EQ(g_notices[0].ulSpi, 1u);
    EXPECT_EQ(g_notices[0].ulDst, kDst);
    EXPECT_EQ(g_notices[0].ulSaType, IPSEC_SATYPE_ESP);
    EXPECT_EQ(old_out->ulFlags & TDBF_SOFT_TIMER, 0u);
    clock_.Advance(10 * 1000);
    EXPECT_EQ(g_notices.size(), 1u);  // two SAs only: no HARD
    EXPECT_TRUE(log_.Has(9, 1, "Handle HARD-TIMER, Notify IKE, SPI is 1, SA count 2"));

    // With the renewed pair in place the old pair's hard expiry is reported.
    {
        const pelk::ipsec::DataPlaneLock lock;
        puttdb(NewSa(3, IPSEC_PROTO_ESP));
        puttdb(NewSa(4, IPSEC_PROTO_ESP));
        old_in->ulHardTime = Now() + 5;
    }
    Expire(old_in, Now() + 5);
    clock_.Advance(5 * 1000);
    ASSERT_EQ(g_notices.size(), 2u);
    EXPECT_EQ(g_notices[1].ulKind, IPSEC_PFKEY_HARD);
    EXPECT_EQ(g_notices[1].ulSpi, 2u);
    EXPECT_EQ(IPSEC_ExpirationCount(), 0u);
}

// The IKE's handler comes back with a request: notices run outside the lock.
uint32_t DeletingNotice(IPSEC_PFKEY_NOTIFY_S *n) {
    EXPECT_FALSE(IPSec_IsLockedByMe());
    const pelk::ipsec::DataPlaneLock lock;
    const ipsec_addr dst = IPSEC_UlongAddrToUnionAddr(static_cast<uint32_t>(n->ulDst));
    (void)tdb_delete(gettdb(static_cast<uint32_t>(n->ulSpi), &dst, IPSEC_PROTO_ESP), 0);
    return 0;
}

TEST_F(Sadb, NoticeHandlerMayDeleteTheSaItIsToldAbout) {
    g_Interface.pfPfkeyNotice = DeletingNotice;
    tdb *sa = NewSa(7, IPSEC_PROTO_ESP);
    sa->ulFlags |= TDBF_SOFT_TIMER;
    sa->ulSoftTime = Now() + 1;
    {
        const pelk::ipsec::DataPlaneLock lock;
        puttdb(sa);
    }
    Expire(sa, Now() + 1);
    Expire(sa, Now() + 1);  // a second entry of the same SA, handled after it is gone
    clock_.Advance(1000);
    EXPECT_EQ(g_ulIpsecSaCout, 0u);
    EXPECT_EQ(IPSEC_ExpirationCount(), 0u);
}

TEST_F(Sadb, ExpireNoticeCarriesTheSaType) {
    struct Case {
        uint8_t proto;
        uint16_t xform;
        uint64_t satype;
    };
    const xformsw old_esp = {XF_OLD_ESP, 0, "", nullptr, nullptr, nullptr, nullptr};
    const xformsw old_ah = {XF_OLD_AH, 0, "", nullptr, nullptr, nullptr, nullptr};
    const xformsw new_ah = {XF_NEW_AH, 0, "", nullptr, nullptr, nullptr, nullptr};
    const std::pair<const xformsw *, Case> cases[] = {
        {&kEspRow, {IPSEC_PROTO_ESP, 0, IPSEC_SATYPE_ESP}},
        {&old_esp, {IPSEC_PROTO_ESP, 0, IPSEC_SATYPE_ESP_OLD}},
        {&new_ah, {IPSEC_PROTO_AH, 0, IPSEC_SATYPE_AH}},
        {&old_ah, {IPSEC_PROTO_AH, 0, IPSEC_SATYPE_AH_OLD}},
        {&kEspRow, {IPSEC_PROTO_IPIP, 0, IPSEC_SATYPE_IPIP}},
    };
    for (const auto &[row, c] : cases) {
        tdb sa{};
        sa.pstXform = row;
        sa.ucProto = c.proto;
        IPSEC_PFKEY_NOTIFY_S n{};
        ASSERT_TRUE(IPSEC_BuildExpireNotice(&sa, IPSEC_PFKEY_HARD, &n));
        EXPECT_EQ(n.ulSaType, c.satype);
    }
    tdb other{};
    other.ucProto = 17;
    IPSEC_PFKEY_NOTIFY_S n{};
    EXPECT_FALSE(IPSEC_BuildExpireNotice(&other, IPSEC_PFKEY_HARD, &n));
}

TEST_F(Sadb, PairHalvesNameSasByKeyAndProtocolClass) {
    tdb *esp = NewSa(0x11, IPSEC_PROTO_ESP);
    tdb *ipip = NewSa(0x11, IPSEC_PROTO_IPIP);
    tdb *ah = NewSa(0x11, IPSEC_PROTO_AH);
    {
        const pelk::ipsec::DataPlaneLock lock;
        puttdb(esp);
        puttdb(ah);
        IPSEC_SetTdbEntryOutTdb(&g_stTdbEntry, esp);
        IPSEC_SetTdbEntryInTdb(nullptr, esp);  // ignored
    }
    EXPECT_EQ(g_stTdbEntry.ucOutState, TDB_ENTRY_VALID);
    EXPECT_EQ(g_stTdbEntry.ucInState, TDB_ENTRY_IDLE);
    // An IP-in-IP SA counts as class 50 against a half; AH does not.
    EXPECT_EQ(IPSEC_GetTdbEntryByTdb(ipip), &g_stTdbEntry);
    EXPECT_EQ(IPSEC_GetTdbEntryByTdb(ah), nullptr);
    const pelk::ipsec::DataPlaneLock lock;
    EXPECT_EQ(IPSEC_GetTdbFromTdbEntry(&g_stTdbEntry, IPSEC_OUTBOUND), esp);
    EXPECT_EQ(IPSEC_GetTdbFromTdbEntry(&g_stTdbEntry, IPSEC_INBOUND), nullptr);
    (void)tdb_delete(esp, 0);
    // A half whose SA went away drops to idle on the next lookup.
    EXPECT_EQ(IPSEC_GetTdbFromTdbEntry(&g_stTdbEntry, IPSEC_OUTBOUND), nullptr);
    EXPECT_EQ(g_stTdbEntry.ucOutState, TDB_ENTRY_IDLE);
    (void)VOS_Free(ipip);
}

TEST_F(Sadb, RandomPoolRefreshesEvenForZeroBytes) {
    pelk::ipsc::SeededRandom seeded(99);
    const pelk::ipsc::ScopedRandom use(&seeded);
    uint8_t before[IPSEC_RANDOM_POOL_SIZE];
    uint8_t after[IPSEC_RANDOM_POOL_SIZE];
    IPSEC_RandomPoolSnapshot(before);
    uint8_t none = 0;
    EXPECT_EQ(IPSec_GetRandomBytes(&none, 0), 0u);
    IPSEC_RandomPoolSnapshot(after);
    EXPECT_NE(std::memcmp(before, after, sizeof before), 0);

    std::vector<uint8_t> a(300);
    std::vector<uint8_t> b(300);
    EXPECT_EQ(IPSec_GetRandomBytes(a.data(), 300), 0u);
    EXPECT_EQ(IPSec_GetRandomBytes(b.data(), 300), 0u);
    EXPECT_NE(a, b);

    seeded.set_fail(true);
    std::vector<uint8_t> c(16, 0xAB);
    EXPECT_EQ(IPSec_GetRandomBytes(c.data(), 16), 1u);
    EXPECT_EQ(c, std::vector<uint8_t>(16, 0));  // never half random
    EXPECT_EQ(IPSec_GetRandomBytes(nullptr, 4), 1u);
}

TEST(DataPlaneLock, NestsForItsHolderAndRunsDeferredWorkAfterTheOutermostRelease) {
    std::vector<int> order;
    IPSec_lock();
    IPSec_lock();
    IPSEC_Defer([&] { order.push_back(1); });
    IPSec_unlock();
    EXPECT_TRUE(order.empty());
    EXPECT_TRUE(IPSec_IsLockedByMe());
    std::atomic<bool> other_got_it{false};
    std::thread other([&] {
        const pelk::ipsec::DataPlaneLock lock;
        other_got_it = true;
    });
    IPSEC_Defer([&] { order.push_back(2); });
    EXPECT_FALSE(other_got_it.load());
    IPSec_unlock();
    other.join();
    EXPECT_TRUE(other_got_it.load());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    IPSEC_Defer([&] { order.push_back(3); });  // no holder: at once
    EXPECT_EQ(order.size(), 3u);
}

}  // namespace
