// The SA table on the manual clock: bucket order and lookups, the 2000-SA
// bound, names and replacement, reference counts, protocol records and their
// SPIs going through the DOI's delete slot, soft and hard expiry with the
// one-second retry, INITIAL-CONTACT deletion and crypto maps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/ike/base/ike_cfg.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_doi.h"
#include "sdk/ike/exchange/ike_establish.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"

namespace {

using namespace ike;

std::vector<message *> g_sent;
std::vector<std::pair<int, int>> g_deleted_spis;  // (spi byte, index)
std::vector<sa *> g_delete_notified;

int Step(message *msg) {
    uint8_t *b = message_buffer_alloc(8);
    (void)message_add_payload(msg, ISAKMP_PAYLOAD_SA, b, 8, true);
    return 0;
}

int DeleteSpi(sa *, proto *p, int incoming) {
    g_deleted_spis.emplace_back(p->spi[incoming][0], incoming);
    return 0;
}

void ProtoInit(proto *p, const char *) {
    static_cast<uint8_t *>(p->data)[0] = 0xaa;
}

doi g_doi = [] {
    doi d{};
    d.id = 1;
    d.sa_size = 16;
    d.proto_size = 8;
    d.initiator = Step;
    d.responder = Step;
    d.delete_spi = DeleteSpi;
    d.proto_init = ProtoInit;
    return d;
}();

void Sent(message *msg) {
    g_sent.push_back(msg);
}

int DeleteNotify(sa *s) {
    g_delete_notified.push_back(s);
    return 0;
}

class IkeSaTable : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartMemoryForTest();
        free_before_ = pelk::ipsc::EngineMemoryFree();
        g_sent.clear();
        g_deleted_spis.clear();
        g_delete_notified.clear();
        timer_init();
        exchange_init();
        sa_init();
        doi_init();
        doi_register(&g_doi);
        exchange_establish_init();
        exchange_send_hook = Sent;
        sa_delete_notify_hook = DeleteNotify;
        ike_peer_S.ulExchangeType = 2;
        g_bConnStatus = 0;
        g_dst = ike_sockaddr_in{16, 2, {0, 0}, {198, 18, 0, 1}, {}};
        g_src = ike_sockaddr_in{16, 2, {0, 0}, {198, 18, 0, 2}, {}};
    }
    void TearDown() override {
        for (message *m : g_sent) {
            if ((m->flags & MSG_KEEP) == 0) {
                message_free(m);
            }
        }
        exchange_establish_quiesce();
        exchange_tab_free();
        sa_tab_free();
        timer_events_free();
        clock_.Advance(5000);  // any retry left runs and drops its reference
        sa_delete_notify_hook = nullptr;
        g_bConnStatus = 0;
        g_bIsPhase2Renegotiating = 0;
        g_bIsPhase1Renegotiating = 0;
        EXPECT_EQ(sa_count(), 0u);
        EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_) << "memory leaked";
    }
    // An SA left in the table by a freed exchange.
    sa *Make(int phase, uint8_t fill, uint8_t msgid, const char *name, uint64_t flags) {
        exchange *ex = exchange_create(phase, 1, 1, phase == 1 ? 2 : 32);
        std::memset(ex->cookies, fill, 16);
        ex->message_id[3] = msgid;
        EXPECT_EQ(sa_create(ex), 0);
        sa *s = ex->sa_list.front();
        exchange_free(ex);
        s->name = name != nullptr ? string_dup(name) : nullptr;
        s->flags = flags;
        return s;
    }
    void Seconds(int n) {
        for (int i = 0; i < n; i++) {
            clock_.Advance(1000);
            timer_handle_expirations();
        }
    }
    pelk::ipsc::ManualClock clock_;
    pelk::ipsc::ScopedClock use_{&clock_};
    pelk::ipsc::LogRecorder log_;
    uint64_t free_before_ = 0;
};

TEST_F(IkeSaTable, WordOrderSharesABucketAndPhaseTwoNeedsItsMessageId) {
    uint8_t a[16];
    uint8_t b[16];
    for (int i = 0; i < 16; i++) {
        a[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    // b holds a's 16-bit words in reverse order: the same XOR, the same bucket.
    for (int w = 0; w < 8; w++) {
        std::memcpy(b + 2 * w, a + 2 * (7 - w), 2);
    }
    sa *sa_a = Make(1, 0, 0, "a", SA_FLAG_READY);
    std::memcpy(sa_a->cookies, a, 16);
    sa *sa_b = Make(1, 0, 0, "b", SA_FLAG_READY);
    std::memcpy(sa_b->cookies, b, 16);
    // Re-file both under their new cookies; our reference becomes the
    // table's again.
    for (sa *s : {sa_a, sa_b}) {
        sa_reference(s);
        sa_free_aux(s);
        ASSERT_EQ(sa_enter(s), 0);
        s->table_ref = true;
    }
    EXPECT_EQ(sa_lookup(a, nullptr), sa_a);
    EXPECT_EQ(sa_lookup(b, nullptr), sa_b);
    // The bucket is shared: sa_find walks it head first (b filed last).
    EXPECT_EQ(sa_find([](sa *s, void *) { return static_cast<int>(s->phase == 1); }, nullptr),
              sa_b);

    sa *p2 = Make(2, 0x33, 9, "c,IpsecPolicy-1", SA_FLAG_READY);
    uint8_t cookies[16];
    std::memset(cookies, 0x33, 16);
    uint8_t msgid[4] = {0, 0, 0, 9};
    EXPECT_EQ(sa_lookup(cookies, nullptr), nullptr);
    EXPECT_EQ(sa_lookup(cookies, msgid), p2);
    EXPECT_EQ(sa_lookup_ipsec_sa(), p2);
    EXPECT_EQ(sa_count(), 3u);
}

TEST_F(IkeSaTable, TheTwoThousandAndFirstSaIsRefused) {
    std::vector<sa *> made;
    for (uint32_t i = 0; i < SA_MAX_ENTERED; i++) {
        auto *s = new sa{};
        s->refcnt = 1;
        s->table_ref = true;
        std::memcpy(s->cookies, &i, sizeof(i));
        ASSERT_EQ(sa_enter(s), 0);
        made.push_back(s);
    }
    sa extra{};
    EXPECT_EQ(sa_enter(&extra), -1);
    EXPECT_EQ(sa_count(), SA_MAX_ENTERED);
    EXPECT_FALSE(extra.in_table);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "[Enter sa failed][reason:too many sa to maintain]"));
    // An exchange's SA is refused the same way and leaves nothing behind.
    exchange *ex = exchange_create(2, 1, 1, 32);
    std::memset(ex->cookies, 0xee, 16);
    EXPECT_EQ(sa_create(ex), -1);
    EXPECT_TRUE(ex->sa_list.empty());
    EXPECT_EQ(sa_count(), SA_MAX_ENTERED);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "to IKE sa database error]"));
    exchange_free(ex);
    for (sa *s : made) {
        sa_free(s);  // frees the record at reference zero
    }
    EXPECT_EQ(sa_count(), 0u);
}

TEST_F(IkeSaTable, NamesIgnoreCaseAndReplacedSasAreNeverFound) {
    sa *old = Make(1, 0x10, 0, "198.18.0.1", SA_FLAG_READY);
    EXPECT_EQ(sa_lookup_by_name("198.18.0.1", 1), old);
    EXPECT_EQ(sa_lookup_by_name("198.18.0.1", 2), nullptr);
    sa *p2 = Make(2, 0x11, 1, "198.18.0.1,IpsecPolicy-1", SA_FLAG_READY);
    EXPECT_EQ(sa_lookup_by_name("198.18.0.1,IPSECPOLICY-1", 2), p2);
    EXPECT_EQ(sa_lookup_by_name(nullptr, 1), nullptr);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "[Lookup by name failed][reason:invalid name]"));

    old->flags |= SA_FLAG_FADING;
    sa_mark_replaced(old);
    EXPECT_EQ(old->flags & (SA_FLAG_REPLACED | SA_FLAG_FADING), SA_FLAG_REPLACED);
    EXPECT_EQ(sa_lookup_by_name("198.18.0.1", 1), nullptr);
    EXPECT_EQ(sa_lookup_isakmp_sa(), nullptr);
    sa *fresh = Make(1, 0x12, 0, "198.18.0.1", SA_FLAG_READY);
    EXPECT_EQ(sa_lookup_by_name("198.18.0.1", 1), fresh);

    // A replaced phase-2 SA goes 10 s later through sa_replace_expire_2.
    sa_mark_replaced(p2);
    ASSERT_NE(p2->death, nullptr);
    EXPECT_STREQ(p2->death->name, "sa_replace_expire_2");
    Seconds(9);
    EXPECT_EQ(sa_count(), 3u);
    Seconds(2);
    EXPECT_EQ(sa_count(), 2u);
    EXPECT_TRUE(g_delete_notified.empty());  // no DELETE for an expiry
}

TEST_F(IkeSaTable, ReleaseWithTwoReferencesFreesNothing) {
    sa *s = Make(1, 0x20, 0, "x", 0);
    sa_reference(s);
    EXPECT_EQ(s->refcnt, 2);
    sa_free(s);  // the table's reference goes; ours keeps the record
    EXPECT_EQ(sa_count(), 0u);
    EXPECT_EQ(s->refcnt, 1);
    EXPECT_STREQ(s->name, "x");
    sa_release(s);
}

TEST_F(IkeSaTable, TransformsFillOfferedProtocolsAndSpisLeaveThroughTheDoi) {
    sa *s = Make(2, 0x40, 1, "p", SA_FLAG_READY);
    // The reply: proposal 1 (ESP, 4-byte SPI 0x51...) with one transform.
    uint8_t prop[8 + 4] = {0, 0, 0, 12, 1, 3, 4, 1, 0x51, 0x52, 0x53, 0x54};
    uint8_t xf[8] = {0, 0, 0, 8, 1, 12, 0, 0};
    payload pp{prop, nullptr, 0};
    payload xp{xf, &pp, 0};
    proto *out = nullptr;
    // As initiator, nothing was offered: refused.
    EXPECT_EQ(sa_add_transform(s, &xp, 1, &out), -1);
    // As responder a record is made and initialised by the DOI.
    ASSERT_EQ(sa_add_transform(s, &xp, 0, &out), 0);
    EXPECT_EQ(s->proto_head, out);
    EXPECT_EQ(out->no, 1);
    EXPECT_EQ(out->proto, 3);
    EXPECT_EQ(out->id, 12);
    EXPECT_EQ(out->spi_sz[0], 4);
    EXPECT_EQ(std::memcmp(out->spi[0], prop + 8, 4), 0);
    EXPECT_EQ(static_cast<uint8_t *>(out->data)[0], 0xaa);
    // Our own SPI for it, then the initiator path finds the same record.
    out->spi[1] = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, 8));
    std::memset(out->spi[1], 0x61, 8);
    out->spi_sz[1] = 8;
    proto *again = nullptr;
    ASSERT_EQ(sa_add_transform(s, &xp, 1, &again), 0);
    EXPECT_EQ(again, out);
    // A proposal whose SPI runs past its length is refused.
    uint8_t short_prop[8] = {0, 0, 0, 8, 1, 3, 4, 1};
    payload sp{short_prop, nullptr, 0};
    payload sx{xf, &sp, 0};
    EXPECT_EQ(sa_add_transform(s, &sx, 0, &again), -1);
    proto_free(out);
    EXPECT_EQ(s->proto_head, nullptr);
    ASSERT_EQ(g_deleted_spis.size(), 2u);
    EXPECT_EQ(g_deleted_spis[0], std::make_pair(0x51, 0));
    EXPECT_EQ(g_deleted_spis[1], std::make_pair(0x61, 1));
}

TEST_F(IkeSaTable, SoftExpiry) {
    struct Case {
        const char *what;
        uint64_t flags;
        uint32_t conn;
        uint32_t p2_reneg;
        bool started;
        uint64_t flags_after;
        const char *line;
    };
    const Case cases[] = {
        {"no stay alive: only fading", SA_FLAG_READY, 1, 0, false, SA_FLAG_READY | SA_FLAG_FADING,
         nullptr},
        {"replaced: nothing", SA_FLAG_READY | SA_FLAG_STAYALIVE | SA_FLAG_REPLACED, 1, 0, false,
         SA_FLAG_READY | SA_FLAG_STAYALIVE | SA_FLAG_REPLACED, nullptr},
        {"connection down", SA_FLAG_READY | SA_FLAG_STAYALIVE, 0, 0, false,
         SA_FLAG_READY | SA_FLAG_STAYALIVE | SA_FLAG_FADING,
         "[Soft expire failed][reason:invalid Phase1 renegotiate]"},
        {"renegotiates", SA_FLAG_READY | SA_FLAG_STAYALIVE, 1, 0, true,
         SA_FLAG_READY | SA_FLAG_STAYALIVE | SA_FLAG_FADING, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sa *s = Make(1, 0x50, 0, "198.18.0.1", c.flags);
        s->peer = &ike_peer_S;
        g_bConnStatus = c.conn;
        g_bIsPhase2Renegotiating = c.p2_reneg;
        g_bIsPhase1Renegotiating = 0;
        sa_soft_expire(s);
        EXPECT_EQ(s->flags, c.flags_after);
        EXPECT_EQ(exchange_lookup_by_name("198.18.0.1", 1) != nullptr, c.started);
        EXPECT_EQ(g_bIsPhase1Renegotiating, c.started ? 1u : 0u);
        if (c.line != nullptr) {
            EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, c.line));
        }
        exchange_tab_free();
        sa_tab_free();
    }
}

TEST_F(IkeSaTable, TheOneSecondRetryHoldsItsSa) {
    g_bConnStatus = 1;
    g_bIsPhase2Renegotiating = 1;
    sa *s = Make(1, 0x60, 0, "198.18.0.1", SA_FLAG_READY | SA_FLAG_STAYALIVE);
    s->peer = &ike_peer_S;
    sa_soft_expire(s);
    EXPECT_EQ(s->refcnt, 2);  // the table and the retry
    EXPECT_EQ(exchange_lookup_by_name("198.18.0.1", 1), nullptr);
    clock_.Advance(1000);  // still renegotiating phase 2: the retry waits again
    EXPECT_EQ(s->refcnt, 2);
    g_bIsPhase2Renegotiating = 0;
    clock_.Advance(1000);
    EXPECT_EQ(s->refcnt, 1);
    EXPECT_NE(exchange_lookup_by_name("198.18.0.1", 1), nullptr);
    exchange_tab_free();

    // An SA deleted before its retry fires is never touched by it: the
    // retry's reference keeps the record until it has run.
    g_bIsPhase2Renegotiating = 1;
    sa_soft_expire(s);
    (void)sa_delete(s, 0);
    EXPECT_FALSE(s->in_table);
    EXPECT_EQ(s->refcnt, 1);
    g_bIsPhase2Renegotiating = 0;
    clock_.Advance(1000);  // runs, sees the SA gone, releases it (ASan checks)
    EXPECT_EQ(exchange_lookup_by_name("198.18.0.1", 1), nullptr);
}

TEST_F(IkeSaTable, HardExpiry) {
    // A stay-alive SA while the connection is down stays, without an event.
    sa *s = Make(1, 0x70, 0, "198.18.0.1", SA_FLAG_READY | SA_FLAG_STAYALIVE);
    ke_timeval when{};
    (void)ke_gettimeofday(&when);
    when.tv_sec += 5;
    s->death = timer_add_event("sa_hard_expire", sa_hard_expire, s, &when);
    Seconds(6);
    EXPECT_EQ(sa_count(), 1u);
    EXPECT_EQ(s->death, nullptr);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "[Soft expire failed][reason:invalid renegotiate]"));
    // Without stay alive it is deleted, without a DELETE.
    s->flags = SA_FLAG_READY;
    sa_hard_expire(s);
    EXPECT_EQ(sa_count(), 0u);
    EXPECT_TRUE(g_delete_notified.empty());

    // With the connection up a stay-alive SA starts its successor, then goes.
    g_bConnStatus = 1;
    sa *up = Make(1, 0x71, 0, "198.18.0.1", SA_FLAG_READY | SA_FLAG_STAYALIVE);
    up->peer = &ike_peer_S;
    sa_hard_expire(up);
    EXPECT_NE(exchange_lookup_by_name("198.18.0.1", 1), nullptr);
    EXPECT_EQ(sa_lookup_by_name("198.18.0.1", 1), nullptr);  // the new one is not ready
    EXPECT_EQ(sa_count(), 1u);                               // only the new one
    ASSERT_EQ(g_sent.size(), 1u);
}

TEST_F(IkeSaTable, InitialContactDeletesEveryReadySaButTheNewOne) {
    sa *keep = Make(1, 0x80, 0, "k", SA_FLAG_READY);
    (void)Make(1, 0x81, 0, "old", SA_FLAG_READY);
    (void)Make(2, 0x82, 1, "old,p-1", SA_FLAG_READY);
    sa *unready = Make(1, 0x83, 0, "u", 0);
    ike_sockaddr_in other = g_dst;
    other.sin_addr[3] = 9;
    sa_lookup_by_peer_deletesa(&other, sizeof(other), keep);
    EXPECT_EQ(sa_count(), 4u);
    sa_lookup_by_peer_deletesa(&g_dst, sizeof(g_dst), keep);
    EXPECT_EQ(sa_count(), 2u);
    EXPECT_EQ(sa_lookup_isakmp_sa(), keep);
    EXPECT_EQ(sa_lookup_from_icookie(unready->cookies), unready);
    EXPECT_TRUE(g_delete_notified.empty());
    EXPECT_EQ(sa_isakmp_lookup_by_peer(&g_dst, sizeof(g_dst)), keep);
    EXPECT_EQ(sa_isakmp_lookup_by_peer(&other, sizeof(other)), nullptr);
    // sa_delete with notification sends the DELETE only for a ready SA.
    EXPECT_EQ(sa_delete(unready, 1), 0);
    EXPECT_TRUE(g_delete_notified.empty());
    EXPECT_EQ(sa_delete(keep, 1), 0);
    ASSERT_EQ(g_delete_notified.size(), 1u);
}

TEST_F(IkeSaTable, MapDupMovesTheProposals) {
    auto *src = new IKE_MAP_S{};
    map_init(src);
    src->name = string_dup("IpsecPolicy");
    src->number = 1;
    src->ucLocalIdType = 1;
    src->ucRemoteIdType = 1;
    src->stRemote.usPort = 0xa506;
    uint8_t head[IKE_MAP_PROP_HEAD_LEN] = {0, 0, 0, 0, 1};
    uint8_t xf[IKE_MAP_XFORM_LEN] = {12};
    IKE_MAP_PROP_S *p1 = map_add_proposal(src, head);
    head[4] = 2;
    IKE_MAP_PROP_S *p2 = map_add_proposal(src, head);
    ASSERT_EQ(map_push_transform(p1, xf), 0);
    xf[0] = 3;
    ASSERT_EQ(map_push_transform(p1, xf), 0);
    IKE_MAP_S *dup = map_dup(src);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(src->prop_head, nullptr);
    EXPECT_EQ(src->prop_tail, nullptr);
    EXPECT_EQ(src->name, nullptr);
    EXPECT_EQ(src->stRemote.usPort, 0xa506);  // selectors stay
    EXPECT_STREQ(dup->name, "IpsecPolicy");
    EXPECT_EQ(dup->prop_head, p1);
    EXPECT_EQ(dup->prop_tail, p2);
    EXPECT_EQ(p1->xforms->xform[0], 3);  // pushed to the front
    EXPECT_EQ(p1->xforms->next->xform[0], 12);
    IKE_MAP_S copy{};
    map_copy_id(&copy, dup);
    EXPECT_EQ(copy.ucRemoteIdType, 1);
    EXPECT_EQ(copy.stRemote.usPort, 0xa506);
    map_release(src);
    map_release(dup);
}

}  // namespace
