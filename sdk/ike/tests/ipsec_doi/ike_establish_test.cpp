// Starting negotiations on the IPsec DOI with scripted step tables: the
// chain phase 1 -> transaction -> quick mode by finalize callbacks, with
// and without mode configuration, callbacks of several requests, names, and
// the once-only report of a first chain that dies, on the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/ike/base/ike_cfg.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/dh/ike_dh.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_doi.h"
#include "sdk/ike/exchange/ike_establish.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/ipsec_doi/ipsec_doi.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_random.h"

namespace {

using namespace ike;
using Fin = std::vector<std::pair<int, int>>;

struct Sent {
    uint8_t phase;
    uint8_t type;
    std::string name;
};
std::vector<Sent> g_sent;
std::vector<message *> g_msgs;
std::vector<std::pair<uint64_t, std::string>> g_errors;
std::vector<std::pair<int, int>> g_finalized;  // (tag, fail)
int g_fail_step = -1;

uint32_t Notify(uint64_t code, const char *text) {
    g_errors.emplace_back(code, text);
    return 0;
}

void Record(message *msg) {
    exchange *ex = msg->exchange;
    g_sent.push_back({ex->phase, ex->type, ex->name != nullptr ? ex->name : ""});
    g_msgs.push_back(msg);
    (void)message_post_send(msg);  // as after the first transmission
}

// Sending steps add what the exchange's script asks for; receiving steps
// take every payload.
int Step(message *msg) {
    exchange *ex = msg->exchange;
    if (ex->step == g_fail_step) {
        return -1;
    }
    if ((ex->step & 1) == ex->initiator) {
        for (auto &list : msg->payloads) {
            for (payload &p : list) {
                p.flags |= PL_MARK;
            }
        }
        return 0;
    }
    for (const int16_t *pc = ex->exch_pc; *pc >= -1; pc++) {
        uint8_t type = *pc == EXCHANGE_SCRIPT_AUTH ? static_cast<uint8_t>(ISAKMP_PAYLOAD_HASH)
                                                   : static_cast<uint8_t>(*pc);
        uint8_t *b = message_buffer_alloc(8);
        if (message_add_payload(msg, type, b, 8, true) != 0) {
            return -1;
        }
    }
    return 0;
}
const ipsec_step_fn kSteps[] = {Step, Step, Step, Step, Step, Step};

void Finalized(void *arg, int fail) {
    g_finalized.emplace_back(*static_cast<int *>(arg), fail);
}

class IkeEstablish : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartMemoryForTest();
        ASSERT_EQ(group_init(), 0);
        free_before_ = pelk::ipsc::EngineMemoryFree();
        g_sent.clear();
        g_msgs.clear();
        g_errors.clear();
        g_finalized.clear();
        g_fail_step = -1;
        timer_init();
        exchange_init();
        sa_init();
        doi_init();
        ASSERT_EQ(ipsec_doi_init(), 0);
        exchange_establish_init();
        ike_main_mode_initiator = ipsec_step_table{kSteps, 6};
        ike_aggressive_initiator = ipsec_step_table{kSteps, 3};
        ike_quick_mode_initiator = ipsec_step_table{kSteps, 3};
        ike_transaction_mode_initiator = ipsec_step_table{kSteps, 2};
        exchange_send_hook = Record;
        g_IKEOuterFunc.pfNotify = Notify;
        ike_peer_S.ulExchangeType = 2;
        g_bConnStatus = 0;
        g_uiDISEnableModeCfg = 0;
        g_dst = ike_sockaddr_in{16, 2, {0, 0}, {10, 1, 1, 1}, {}};
        g_src = ike_sockaddr_in{16, 2, {0, 0}, {198, 18, 0, 2}, {}};
        map_ = new IKE_MAP_S{};
        map_->name = string_dup("map");
        map_->number = 1;
    }
    void TearDown() override {
        map_release(map_);
        exchange_establish_quiesce();
        for (message *m : g_msgs) {
            if ((m->flags & MSG_KEEP) == 0) {
                message_free(m);
            }
        }
        exchange_tab_free();
        sa_tab_free();
        timer_events_free();
        g_IKEOuterFunc = IKE_OUTER_FUNC_S{};
        exchange_send_hook = nullptr;
        ike_main_mode_initiator = ipsec_step_table{};
        ike_aggressive_initiator = ipsec_step_table{};
        ike_quick_mode_initiator = ipsec_step_table{};
        ike_transaction_mode_initiator = ipsec_step_table{};
        g_bConnStatus = 0;
        g_uiDISEnableModeCfg = 0;
        EXPECT_EQ(sa_count(), 0u);
        EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_) << "memory leaked";
        modp_groups_free();
    }
    // The peer's answer to the exchange's last message.
    void Answer(exchange *ex, std::initializer_list<uint8_t> types) {
        ASSERT_NE(ex, nullptr);
        message *m = message_alloc(nullptr, ISAKMP_HDR_SZ);
        m->exchange = ex;
        m->isakmp_sa = ex->phase == 1 ? ex->sa_list.front() : sa_lookup_isakmp_sa();
        (void)message_setup_header(m, ex->type, 0, ex->message_id);
        for (uint8_t t : types) {
            uint8_t *b = message_buffer_alloc(8);
            ASSERT_EQ(message_add_payload(m, t, b, 8, true), 0);
        }
        exchange_run(m);
    }
    void MainMode(const char *peer) {
        exchange *p1 = exchange_lookup_by_name(peer, 1);
        ASSERT_NE(p1, nullptr);
        Answer(p1, {ISAKMP_PAYLOAD_SA});
        Answer(p1, {ISAKMP_PAYLOAD_KEY_EXCH, ISAKMP_PAYLOAD_NONCE});
        Answer(p1, {ISAKMP_PAYLOAD_ID, ISAKMP_PAYLOAD_HASH});
    }
    void Seconds(int n) {
        for (int i = 0; i < n; i++) {
            clock_.Advance(1000);
            timer_handle_expirations();
        }
    }
    IKE_MAP_S *map_ = nullptr;
    pelk::ipsc::ManualClock clock_;
    pelk::ipsc::ScopedClock use_{&clock_};
    pelk::ipsc::SeededRandom seeded_{7};
    pelk::ipsc::ScopedRandom use_random_{&seeded_};
    pelk::ipsc::LogRecorder log_;
    uint64_t free_before_ = 0;
};

std::vector<std::string> Trace() {
    std::vector<std::string> out;
    for (const Sent &s : g_sent) {
        out.push_back(std::to_string(s.phase) + "/" + std::to_string(s.type) + " " + s.name);
    }
    return out;
}

TEST_F(IkeEstablish, ModeConfigurationSitsBetweenPhaseOneAndQuickMode) {
    int tag = 1;
    exchange_establish(2, "10.1.1.1,map-1", map_, Finalized, &tag);
    EXPECT_EQ(sa_lookup_by_name("10.1.1.1", 1), nullptr);
    MainMode("10.1.1.1");
    sa *isakmp = sa_lookup_by_name("10.1.1.1", 1);
    ASSERT_NE(isakmp, nullptr);
    EXPECT_NE(isakmp->flags & SA_FLAG_READY, 0u);
    exchange *tx = exchange_lookup_by_name("10.1.1.1,map-1", 15);
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(std::memcmp(tx->cookies, isakmp->cookies, 16), 0);
    EXPECT_EQ(zero_test(tx->message_id, 4), 0);
    EXPECT_NE(tx->flags & EXCHANGE_FLAG_ENCRYPT, 0u);
    EXPECT_EQ(g_bISTransaction, 0u);
    Answer(tx, {ISAKMP_PAYLOAD_HASH, ISAKMP_PAYLOAD_ATTRIBUTE});
    EXPECT_EQ(g_bISTransaction, 1u);
    exchange *qm = exchange_lookup_by_name("10.1.1.1,map-1", 2);
    ASSERT_NE(qm, nullptr);
    EXPECT_TRUE(g_finalized.empty());
    Answer(qm, {ISAKMP_PAYLOAD_HASH, ISAKMP_PAYLOAD_SA, ISAKMP_PAYLOAD_NONCE});
    EXPECT_EQ(Trace(), std::vector<std::string>({"1/2 10.1.1.1", "1/2 10.1.1.1", "1/2 10.1.1.1",
                                                 "15/6 10.1.1.1,map-1", "2/32 10.1.1.1,map-1",
                                                 "2/32 10.1.1.1,map-1"}));
    EXPECT_EQ(g_finalized, Fin({{1, 0}}));
    sa *ipsec = sa_lookup_by_name("10.1.1.1,map-1", 2);
    ASSERT_NE(ipsec, nullptr);
    ASSERT_NE(ipsec->map, nullptr);
    EXPECT_STREQ(ipsec->map->name, "map");
    EXPECT_TRUE(g_errors.empty());
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 1, "[Mode config negotiate][start]"));
}

TEST_F(IkeEstablish, WithoutModeConfigurationQuickModeFollowsPhaseOne) {
    g_uiDISEnableModeCfg = 1;
    int tag = 2;
    exchange_establish(2, "10.1.1.1,map-1", map_, Finalized, &tag);
    MainMode("10.1.1.1");
    EXPECT_EQ(exchange_lookup_by_name("10.1.1.1,map-1", 15), nullptr);
    exchange *qm = exchange_lookup_by_name("10.1.1.1,map-1", 2);
    ASSERT_NE(qm, nullptr);
    Answer(qm, {ISAKMP_PAYLOAD_HASH, ISAKMP_PAYLOAD_SA, ISAKMP_PAYLOAD_NONCE});
    EXPECT_EQ(Trace(), std::vector<std::string>({"1/2 10.1.1.1", "1/2 10.1.1.1", "1/2 10.1.1.1",
                                                 "2/32 10.1.1.1,map-1", "2/32 10.1.1.1,map-1"}));
    EXPECT_EQ(g_finalized, Fin({{2, 0}}));
    EXPECT_EQ(g_bISTransaction, 0u);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 1, "[IKE Phase2 negotiate][start]"));

    // A renegotiated quick mode for the same policy replaces the old SA,
    // which goes 10 s later; a different policy replaces nothing.
    sa *old = sa_lookup_by_name("10.1.1.1,map-1", 2);
    ASSERT_NE(old, nullptr);
    exchange_establish(2, "10.1.1.1,map-1", map_, nullptr, nullptr);
    Answer(exchange_lookup_by_name("10.1.1.1,map-1", 2),
           {ISAKMP_PAYLOAD_HASH, ISAKMP_PAYLOAD_SA, ISAKMP_PAYLOAD_NONCE});
    sa *fresh = sa_lookup_by_name("10.1.1.1,map-1", 2);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    EXPECT_NE(old->flags & SA_FLAG_REPLACED, 0u);
    map_->stRemote.usPort = 1;
    exchange_establish(2, "10.1.1.1,map-1", map_, nullptr, nullptr);
    Answer(exchange_lookup_by_name("10.1.1.1,map-1", 2),
           {ISAKMP_PAYLOAD_HASH, ISAKMP_PAYLOAD_SA, ISAKMP_PAYLOAD_NONCE});
    EXPECT_EQ(fresh->flags & SA_FLAG_REPLACED, 0u);
    EXPECT_EQ(sa_count(), 4u);
    Seconds(11);
    EXPECT_EQ(sa_count(), 3u);
}

TEST_F(IkeEstablish, TwoRequestsUnderOneNameRunBothCallbacks) {
    g_uiDISEnableModeCfg = 1;
    int first = 1;
    int second = 2;
    int third = 3;
    // The second request meets the running phase 1 and waits for it.
    exchange_establish(2, "10.1.1.1,map-1", map_, Finalized, &first);
    exchange_establish(2, "10.1.1.1,map-1", map_, Finalized, &second);
    MainMode("10.1.1.1");
    // A third one with the ISAKMP SA in place joins the running quick mode.
    exchange_establish(2, "10.1.1.1,map-1", map_, Finalized, &third);
    exchange *qm = exchange_lookup_by_name("10.1.1.1,map-1", 2);
    ASSERT_NE(qm, nullptr);
    Answer(qm, {ISAKMP_PAYLOAD_HASH, ISAKMP_PAYLOAD_SA, ISAKMP_PAYLOAD_NONCE});
    auto got = g_finalized;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, Fin({{1, 0}, {2, 0}, {3, 0}}));
    // One phase 1 and one quick mode went out.
    EXPECT_EQ(g_sent.size(), 5u);
}

TEST_F(IkeEstablish, PhaseThreeStartsNothing) {
    int tag = 3;
    exchange_establish(3, "10.1.1.1,map-1", map_, Finalized, &tag);
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0],
              std::make_pair(uint64_t{0x80015}, std::string("peer does not have a correct phase")));
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(sa_count(), 0u);
    EXPECT_EQ(exchange_lookup_by_name("10.1.1.1", 1), nullptr);
}

TEST_F(IkeEstablish, AFirstChainThatDiesIsReportedOnce) {
    struct Case {
        const char *what;
        uint64_t exchange_type;
        uint32_t conn;
        int fail_step;
        int quick_mode;  // 1: phase 1 completes, quick mode dies
        std::vector<uint64_t> errors;
    };
    const Case cases[] = {
        {"main mode unanswered", 2, 0, -1, 0, {0x8000f}},
        {"aggressive mode unanswered", 4, 0, -1, 0, {0x80010}},
        {"connection up: renegotiation, no report", 2, 1, -1, 0, {}},
        {"a failing step reports, its death does not again", 2, 0, 0, 0, {0x8000f}},
        {"quick mode unanswered", 2, 0, -1, 1, {0x80011}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        exchange_establish_init();
        g_errors.clear();
        g_finalized.clear();
        ike_peer_S.ulExchangeType = c.exchange_type;
        g_bConnStatus = c.conn;
        g_uiDISEnableModeCfg = 1;
        g_fail_step = c.fail_step;
        int tag = 5;
        exchange_establish(2, "10.1.1.1,map-1", map_, Finalized, &tag);
        // A failing step reports at once, from the DOI's dispatch.
        EXPECT_EQ(g_errors.size(), c.fail_step == 0 ? 1u : 0u);
        if (c.quick_mode != 0) {
            MainMode("10.1.1.1");
            ASSERT_NE(exchange_lookup_by_name("10.1.1.1,map-1", 2), nullptr);
        }
        Seconds(61);
        std::vector<uint64_t> codes;
        for (auto &e : g_errors) {
            codes.push_back(e.first);
        }
        EXPECT_EQ(codes, c.errors);
        EXPECT_EQ(g_finalized, Fin({{5, 1}}));
        EXPECT_EQ(exchange_lookup_by_name("10.1.1.1", 1), nullptr);
        EXPECT_EQ(exchange_lookup_by_name("10.1.1.1,map-1", 2), nullptr);
        for (message *m : g_msgs) {
            if ((m->flags & MSG_KEEP) == 0) {
                message_free(m);
            }
        }
        g_msgs.clear();
        sa_tab_free();
    }
}

TEST_F(IkeEstablish, AnUnansweredTransactionStillGoesOnToQuickMode) {
    int tag = 6;
    exchange_establish(2, "10.1.1.1,map-1", map_, Finalized, &tag);
    MainMode("10.1.1.1");
    exchange *tx = exchange_lookup_by_name("10.1.1.1,map-1", 15);
    ASSERT_NE(tx, nullptr);
    // What the sending layer does after the last copy.
    exchange_establish_transaction_giveup(sa_lookup_isakmp_sa(), tx->name, nullptr);
    exchange_free_with_sas(tx);
    exchange *qm = exchange_lookup_by_name("10.1.1.1,map-1", 2);
    ASSERT_NE(qm, nullptr);
    EXPECT_TRUE(g_finalized.empty());
    EXPECT_TRUE(g_errors.empty());
    Answer(qm, {ISAKMP_PAYLOAD_HASH, ISAKMP_PAYLOAD_SA, ISAKMP_PAYLOAD_NONCE});
    EXPECT_EQ(g_finalized, Fin({{6, 0}}));
}

TEST_F(IkeEstablish, Names) {
    uint8_t a[4] = {10, 1, 1, 1};
    uint32_t addr = 0;
    std::memcpy(&addr, a, 4);
    char *name = exchange_build_name(addr, "IpsecPolicy", 1);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "10.1.1.1,IpsecPolicy-1");
    char *peer = GetISAKMPPeerName(name);
    EXPECT_STREQ(peer, "10.1.1.1");
    string_free(peer);
    string_free(name);
    EXPECT_EQ(exchange_build_name(addr, nullptr, 1), nullptr);
    peer = GetISAKMPPeerName("198.18.0.1");
    EXPECT_STREQ(peer, "198.18.0.1");
    string_free(peer);
    std::string long_name(IKE_PEER_NAME_MAX + 1, 'x');
    EXPECT_EQ(GetISAKMPPeerName(long_name.c_str()), nullptr);
    EXPECT_EQ(exchange_build_name(addr, long_name.c_str(), 1), nullptr);
}

}  // namespace
