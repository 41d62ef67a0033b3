// The SA core and the exchange engine's SA-dependent work: filing and
// lookups, the responder-cookie upgrade, the kept last phase-1 message,
// finalization (ready, stay alive, name, NAT-T state, peer, key state,
// replacement of the older ISAKMP SA), the death event taking the SAs with
// the exchange, responder phase-1 set-up, and the IV update after an
// encrypted message was taken.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/ike/base/ike_cfg.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/crypto/ike_crypto.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_doi.h"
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
std::vector<std::pair<uint64_t, std::string>> g_errors;

void Add(message *msg, std::initializer_list<uint8_t> types) {
    for (uint8_t t : types) {
        uint8_t *b = message_buffer_alloc(8);
        (void)message_add_payload(msg, t, b, 8, true);
    }
}

// The payloads each sending step of main mode (2) and aggressive mode (4)
// must carry (RFC 2409 5).
int Step(message *msg) {
    exchange *ex = msg->exchange;
    if ((ex->step & 1) != ex->initiator) {
        if (ex->type == 4) {
            if (ex->step == 0) {
                Add(msg, {ISAKMP_PAYLOAD_SA, ISAKMP_PAYLOAD_KEY_EXCH, ISAKMP_PAYLOAD_NONCE,
                          ISAKMP_PAYLOAD_ID});
            } else {
                Add(msg, {ISAKMP_PAYLOAD_HASH});
            }
        } else if (ex->step == 0) {
            Add(msg, {ISAKMP_PAYLOAD_SA});
        } else if (ex->step == 2) {
            Add(msg, {ISAKMP_PAYLOAD_KEY_EXCH, ISAKMP_PAYLOAD_NONCE});
        } else {
            Add(msg, {ISAKMP_PAYLOAD_ID, ISAKMP_PAYLOAD_HASH});
        }
        return 0;
    }
    for (auto &list : msg->payloads) {
        for (payload &p : list) {
            p.flags |= PL_MARK;
        }
    }
    return 0;
}

doi g_doi = [] {
    doi d{};
    d.id = 1;
    d.sa_size = 24;
    d.initiator = Step;
    d.responder = Step;
    return d;
}();

void Sent(message *msg) {
    g_sent.push_back(msg);
}

uint32_t Notify(uint64_t code, const char *text) {
    g_errors.emplace_back(code, text);
    return 0;
}

class IkeSa : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartMemoryForTest();
        free_before_ = pelk::ipsc::EngineMemoryFree();
        g_sent.clear();
        g_errors.clear();
        timer_init();
        exchange_init();
        sa_init();
        doi_init();
        doi_register(&g_doi);
        exchange_send_hook = Sent;
        g_IKEOuterFunc.pfNotify = Notify;
        g_dst = ike_sockaddr_in{16, 2, {0, 0}, {198, 18, 0, 1}, {}};
        g_src = ike_sockaddr_in{16, 2, {0, 0}, {198, 18, 0, 2}, {}};
    }
    void TearDown() override {
        for (message *m : g_sent) {
            if ((m->flags & MSG_KEEP) == 0) {
                message_free(m);
            }
        }
        exchange_tab_free();
        sa_tab_free();
        timer_events_free();
        g_IKEOuterFunc = IKE_OUTER_FUNC_S{};
        EXPECT_EQ(sa_count(), 0u);
        EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_) << "memory leaked";
    }
    exchange *Phase1(uint8_t type, uint8_t fill, const char *name) {
        exchange *ex = exchange_create(1, 1, 1, type);
        std::memset(ex->cookies, fill, 8);
        ex->name = string_dup(name);
        exchange_enter(ex);
        EXPECT_EQ(sa_create(ex), 0);
        return ex;
    }
    message *Answer(exchange *ex, uint8_t rfill, std::initializer_list<uint8_t> types) {
        uint8_t hdr[ISAKMP_HDR_SZ] = {};
        std::memcpy(hdr, ex->cookies, 8);
        std::memset(hdr + 8, rfill, 8);
        message *m = message_alloc(hdr, ISAKMP_HDR_SZ);
        m->exchange = ex;
        (void)message_setup_header(m, ex->type, 0, ex->message_id);
        std::memset(m->parts[0].buf + 8, rfill, 8);
        for (uint8_t t : types) {
            uint8_t *b = message_buffer_alloc(8);
            EXPECT_EQ(message_add_payload(m, t, b, 8, true), 0);
        }
        return m;
    }
    pelk::ipsc::ManualClock clock_;
    pelk::ipsc::ScopedClock use_{&clock_};
    pelk::ipsc::LogRecorder log_;
    uint64_t free_before_ = 0;
};

TEST_F(IkeSa, LookupsTellSwappedCookieWordsApartAndKeepPhaseTwoApart) {
    exchange *a = Phase1(2, 0x11, "a");
    exchange *b = exchange_create(1, 1, 1, 2);
    // The same 16-bit words in another order: the same bucket.
    std::memcpy(b->cookies, a->cookies + 2, 14);
    std::memcpy(b->cookies + 14, a->cookies, 2);
    exchange_enter(b);
    ASSERT_EQ(sa_create(b), 0);
    EXPECT_EQ(sa_lookup(a->cookies, nullptr), a->sa_list.front());
    EXPECT_EQ(sa_lookup(b->cookies, nullptr), b->sa_list.front());
    exchange *p2 = exchange_create(2, 1, 1, 32);
    std::memcpy(p2->cookies, a->cookies, 16);
    p2->message_id[0] = 7;
    exchange_enter(p2);
    ASSERT_EQ(sa_create(p2), 0);
    EXPECT_EQ(sa_lookup(a->cookies, nullptr), a->sa_list.front());
    EXPECT_EQ(sa_lookup(a->cookies, p2->message_id), p2->sa_list.front());
    EXPECT_EQ(sa_count(), 3u);
    EXPECT_EQ(sa_lookup_from_icookie(a->cookies), a->sa_list.front());
}

TEST_F(IkeSa, DeathTakesTheExchangesSasAlong) {
    exchange *ex = Phase1(2, 0x22, "peer");
    (void)ex;
    EXPECT_EQ(sa_count(), 1u);
    for (int i = 0; i < 61; i++) {
        clock_.Advance(1000);
        timer_handle_expirations();
    }
    EXPECT_EQ(sa_count(), 0u);
}

TEST_F(IkeSa, MainModeFinalizationReadiesTheSaAndHandsOverTheKeyState) {
    exchange *old = Phase1(2, 0x30, "PEER");
    sa *old_sa = old->sa_list.front();
    old_sa->name = string_dup("peer");
    old_sa->flags |= SA_FLAG_READY;
    exchange_free(old);  // the SA stays in the table

    exchange *ex = Phase1(2, 0x31, "peer");
    sa *s = ex->sa_list.front();
    ex->nat_t_flags = EXCHANGE_NAT_T_BEHIND_US;
    ex->nat_t_version = 3;
    ex->peer = &ike_peer_S;
    static const uint8_t key[16] = {1};
    cryptoerr err = EOKAY;
    ex->ks = crypto_init(crypto_get(IKE_CIPHER_AES_CBC), key, sizeof(key), &err);
    ASSERT_NE(ex->ks, nullptr);
    keystate *ks = ex->ks;
    message *first = message_alloc(nullptr, ISAKMP_HDR_SZ);
    first->exchange = ex;
    exchange_run(first);
    message *cookie = Answer(ex, 0x41, {});
    exchange_upgrade_p1(cookie);  // the responder cookie
    message_free(cookie);
    exchange_run(Answer(ex, 0x41, {ISAKMP_PAYLOAD_SA}));
    exchange_run(Answer(ex, 0x41, {ISAKMP_PAYLOAD_KEY_EXCH, ISAKMP_PAYLOAD_NONCE}));
    exchange_run(Answer(ex, 0x41, {ISAKMP_PAYLOAD_ID, ISAKMP_PAYLOAD_HASH}));
    // Finalized on receipt: the exchange is gone, its SA ready.
    EXPECT_EQ(sa_lookup(s->cookies, nullptr), s);
    EXPECT_EQ(s->cookies[8], 0x41);
    EXPECT_NE(s->flags & SA_FLAG_READY, 0u);
    EXPECT_NE(s->flags & SA_FLAG_STAYALIVE, 0u);
    EXPECT_STREQ(s->name, "peer");
    EXPECT_EQ(s->nat_t_flags, EXCHANGE_NAT_T_BEHIND_US);
    EXPECT_EQ(s->nat_t, 3u);
    EXPECT_EQ(s->peer, &ike_peer_S);
    EXPECT_EQ(s->exch_type, 2);
    EXPECT_EQ(s->ks, ks);
    EXPECT_NE(old_sa->flags & SA_FLAG_REPLACED, 0u);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 0, "marked as replaced") ||
                DDM_Log_IsEnable(DDM_MOD_IKE, DDM_LOG_DEBUG) == 0);
    EXPECT_EQ(sa_lookup_isakmp_sa(), s);
}

TEST_F(IkeSa, TheSaKeepsTheLastPhaseOneMessageAndReleasesTheOldOne) {
    exchange *ex = Phase1(4, 0x50, "peer");
    message *first = message_alloc(nullptr, ISAKMP_HDR_SZ);
    first->exchange = ex;
    exchange_run(first);
    exchange_run(Answer(ex, 0x51,
                        {ISAKMP_PAYLOAD_SA, ISAKMP_PAYLOAD_KEY_EXCH, ISAKMP_PAYLOAD_NONCE,
                         ISAKMP_PAYLOAD_ID, ISAKMP_PAYLOAD_HASH}));
    ASSERT_EQ(g_sent.size(), 2u);
    message *third = g_sent[1];
    sa *s = ex->sa_list.front();
    EXPECT_EQ(s->last_sent_in_setup, third);
    EXPECT_EQ(third->flags & (MSG_LAST | MSG_KEEP), MSG_LAST | MSG_KEEP);
    EXPECT_EQ(ex->references, 2u);
    // A second kept message (a renewed phase 1 under the same SA) replaces
    // it and releases the first one's reference.
    exchange *ex2 = exchange_create(1, 1, 1, 4);
    std::memset(ex2->cookies, 0x52, 8);
    exchange_enter(ex2);
    message *again = message_alloc(nullptr, ISAKMP_HDR_SZ);
    again->exchange = ex2;
    again->flags |= MSG_LAST;
    exchange_reference(ex2);
    sa_keep_message(s, again);
    EXPECT_EQ(s->last_sent_in_setup, again);
    EXPECT_EQ(ex->references, 1u);
    message_free(g_sent[0]);
    g_sent.clear();  // the SA owns the kept message now
}

TEST_F(IkeSa, ResponderPhaseOneSetUp) {
    uint8_t hdr[ISAKMP_HDR_SZ] = {};
    std::memset(hdr, 0x61, 8);
    hdr[17] = 0x10;
    struct C {
        uint8_t type;
        uint32_t doi;
        bool made;
        const char *error;
    };
    for (C c : {C{2, 1, true, nullptr}, C{5, 1, true, nullptr},
                C{2, 0, false, "exchange setup phase1: expected IPSEC DOI"},
                C{32, 1, false, "exchange setup phase1: unexpected exchange type"}}) {
        SCOPED_TRACE(c.type);
        g_errors.clear();
        hdr[18] = c.type;
        message *m = message_alloc(hdr, ISAKMP_HDR_SZ);
        exchange *ex = exchange_setup_p1(m, c.doi);
        EXPECT_EQ(ex != nullptr, c.made);
        if (ex != nullptr) {
            EXPECT_EQ(ex->phase, 1);
            EXPECT_EQ(ex->initiator, 0);
            EXPECT_EQ(ex->cookies[0], 0x61);
            EXPECT_EQ(zero_test(ex->cookies + 8, 8), 0);  // our cookie made
            EXPECT_EQ(ex->peer, c.type == 2 ? &ike_peer_S : nullptr);
            if (c.type == 5) {
                EXPECT_EQ(ex->name, nullptr);
            } else {
                EXPECT_STREQ(ex->name, "198.18.0.1");
            }
            exchange_free(ex);
        } else {
            ASSERT_EQ(g_errors.size(), 1u);
            EXPECT_EQ(g_errors[0].first, 0x80015u);
            EXPECT_EQ(g_errors[0].second, c.error);
        }
        message_free(m);
    }
    // A phase 1 with the gateway already past its second message: nothing.
    exchange *busy = Phase1(2, 0x70, "198.18.0.1");
    busy->step = 2;
    hdr[18] = 2;
    message *m = message_alloc(hdr, ISAKMP_HDR_SZ);
    EXPECT_EQ(exchange_setup_p1(m, 1), nullptr);
    message_free(m);
}

TEST_F(IkeSa, AnAcceptedEncryptedMessageMovesTheIv) {
    exchange *ex = Phase1(2, 0x80, "peer");
    static const uint8_t key[16] = {2};
    cryptoerr err = EOKAY;
    ex->ks = crypto_init(crypto_get(IKE_CIPHER_AES_CBC), key, sizeof(key), &err);
    ex->flags |= EXCHANGE_FLAG_ENCRYPT;
    message *first = message_alloc(nullptr, ISAKMP_HDR_SZ);
    first->exchange = ex;
    exchange_run(first);
    uint8_t *riv = ex->ks->riv;
    exchange_run(Answer(ex, 0x81, {ISAKMP_PAYLOAD_SA}));
    EXPECT_NE(ex->ks->riv, riv);  // the kept last cipher block became the IV
}

}  // namespace
