// Sending: CBC protection of a message body, the datagram with and without
// the NAT-T marker, the retransmission schedule on the manual clock, giving
// up (and quick mode after an unanswered transaction exchange), refusal of
// oversize messages, and the received-datagram entry.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/tests/transport/ike_transport_kit.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"

namespace {

using namespace ike;
using namespace ike_test;

class IkeTx : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartMemoryForTest();
        free_before_ = pelk::ipsc::EngineMemoryFree();
        StartEngine();
        base_events_ = timer_event_count();  // the cookie secret's renewal
    }
    void TearDown() override {
        StopEngine();
        EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_) << "memory leaked";
    }
    // One second on the clock and one tick of the IKE's event list.
    void Seconds(int n) {
        for (int i = 0; i < n; i++) {
            clock_.Advance(1000);
            timer_handle_expirations();
        }
    }
    message *Message(exchange *ex, uint32_t body) {
        message *m = message_alloc(nullptr, ISAKMP_HDR_SZ);
        m->exchange = ex;
        (void)message_setup_header(m, ex->type, 0, ex->message_id);
        uint8_t *b = message_buffer_alloc(body);
        EXPECT_EQ(message_add_payload(m, ISAKMP_PAYLOAD_NONCE, b, body, true), 0);
        return m;
    }

    pelk::ipsc::ManualClock clock_;
    pelk::ipsc::ScopedClock use_{&clock_};
    pelk::ipsc::LogRecorder log_;
    uint64_t free_before_ = 0;
    uint32_t base_events_ = 0;
};

TEST_F(IkeTx, ThirtySevenBodyBytesBecomeFortyEncrypted) {
    exchange *ex = Phase1(2, 2);
    ex->flags |= EXCHANGE_FLAG_ENCRYPT;
    message *m = Message(ex, 37);
    m->flags |= MSG_LAST;
    message_send(m);
    ASSERT_EQ(g_seen.sent.size(), 1u);
    const Bytes &d = g_seen.sent[0];
    ASSERT_EQ(d.size(), 68u);
    EXPECT_EQ(field_get_num(&isakmp_hdr_fld[HDR_LENGTH], d.data()), 68u);
    EXPECT_EQ(d[19] & ISAKMP_FLAGS_ENC, ISAKMP_FLAGS_ENC);
    EXPECT_EQ(g_seen.sent_flags[0], IKE_SOCK_FLAG);
    // The peer's key state with the same IV decrypts it back: the body,
    // then zero padding.
    keystate *ks = TestKeystate();
    Bytes body(d.begin() + 28, d.end());
    ASSERT_EQ(crypto_decrypt(ks, body.data(), 40), 0);
    crypto_free_keystate(ks);
    EXPECT_EQ(body[3], 37);  // generic header LENGTH low byte
    EXPECT_EQ(Bytes(body.begin() + 37, body.end()), Bytes(3, 0));
}

TEST_F(IkeTx, HeaderOnlyMessageGoesOutInTheClear) {
    exchange *ex = Phase1(2, 2);
    ex->flags |= EXCHANGE_FLAG_ENCRYPT;
    message *m = message_alloc(nullptr, ISAKMP_HDR_SZ);
    m->exchange = ex;
    (void)message_setup_header(m, 2, 0, ex->message_id);
    m->flags |= MSG_LAST;
    message_send(m);
    ASSERT_EQ(g_seen.sent.size(), 1u);
    EXPECT_EQ(g_seen.sent[0].size(), 28u);
    EXPECT_EQ(g_seen.sent[0][19] & ISAKMP_FLAGS_ENC, 0);
}

TEST_F(IkeTx, NatTraversalDatagramsStartWithTheMarker) {
    for (uint32_t flags : {EXCHANGE_NAT_T_BEHIND_US, EXCHANGE_NAT_T_BEHIND_PEER}) {
        exchange *ex = Phase1(2, 2);
        ex->nat_t_flags = flags;
        message *m = Message(ex, 12);
        m->flags |= MSG_LAST;
        message_send(m);
        ASSERT_FALSE(g_seen.sent.empty());
        const Bytes &d = g_seen.sent.back();
        ASSERT_EQ(d.size(), 4u + 40u);
        EXPECT_EQ(Bytes(d.begin(), d.begin() + 4), Bytes(4, 0));
        EXPECT_EQ(field_get_num(&isakmp_hdr_fld[HDR_LENGTH], d.data() + 4), 40u);
        EXPECT_EQ(g_seen.sent_flags.back(), IKE_NAT_SOCK_FLAG);
        exchange_free_with_sas(ex);
    }
}

TEST_F(IkeTx, RetransmissionScheduleUntilTheExchangeDies) {
    exchange *ex = Phase1(2, 0);
    (void)ex;
    message *m = Message(ex, 8);
    ke_timeval start{};
    (void)ke_gettimeofday(&start);
    message_send(m);
    Seconds(61);
    std::vector<uint32_t> at;
    for (uint32_t s : g_seen.sent_at) {
        at.push_back(s - start.tv_sec);
    }
    EXPECT_EQ(at, (std::vector<uint32_t>{0, 7, 16, 27, 40, 55}));
    // The death event at 60 s freed the exchange with its pending copy.
    EXPECT_EQ(timer_event_count(), base_events_);
    const uint8_t hdr[28] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(exchange_lookup(hdr, 0), nullptr);
}

TEST_F(IkeTx, GivingUpAfterTheSeventhCopy) {
    exchange *ex = Phase1(2, 0);
    // Keep the exchange alive past its death so the give-up shows.
    timer_remove_event(ex->death);
    ex->death = nullptr;
    message_send(Message(ex, 8));
    Seconds(7 + 9 + 11 + 13 + 15 + 17);
    EXPECT_EQ(g_seen.sent.size(), 7u);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "giving up on message"));
    EXPECT_EQ(timer_event_count(), base_events_);
}

TEST_F(IkeTx, UnansweredTransactionStartsQuickModeAfterAboutFourSeconds) {
    exchange *ex = exchange_create(15, 1, 1, 6);
    std::memcpy(ex->cookies, kICookie, 8);
    std::memcpy(ex->cookies + 8, kRCookie, 8);
    ex->message_id[3] = 9;
    exchange_enter(ex);
    message *m = Message(ex, 8);
    message_send(m);
    Seconds(3);
    EXPECT_EQ(g_seen.giveups, 0);
    Seconds(1);
    EXPECT_EQ(g_seen.sent.size(), 3u);
    EXPECT_EQ(g_seen.giveups, 1);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 2, "giving up transaction exchange"));
}

TEST_F(IkeTx, OversizeMessagesAreRefusedWhole) {
    struct C {
        uint32_t nat;
        uint32_t body;
        bool sent;
    };
    for (C c : {C{0, 2048 - 28, true}, C{0, 2048 - 27, false}, C{1, 2044 - 28, true},
                C{1, 2044 - 27, false}}) {
        SCOPED_TRACE(c.body);
        StopEngine();  // a fresh engine for each case
        StartEngine();
        exchange *ex = Phase1(2, 2);
        ex->nat_t_flags = c.nat;
        message *m = Message(ex, c.body);
        m->flags |= MSG_LAST;
        message_send(m);
        EXPECT_EQ(g_seen.sent.size(), c.sent ? 1u : 0u);
        if (!c.sent) {
            EXPECT_TRUE(
                log_.Has(DDM_MOD_IKE, 3, "[Send messages failed][reason:invalid parameter]"));
        }
    }
}

TEST_F(IkeTx, RetransmissionStopsOnlyWhenAStepTakesTheReply) {
    Phase1(2, 0);
    message *first = message_alloc(nullptr, ISAKMP_HDR_SZ);
    exchange *ex = exchange_lookup(Datagram{}.Build().data(), 0);
    first->exchange = ex;
    exchange_run(first);
    ASSERT_EQ(g_seen.sent.size(), 1u);
    ASSERT_NE(ex->last_sent, nullptr);
    // A reply the step refuses: the copy stays scheduled.
    g_seen.step_fail = 1;
    Datagram d{};
    d.payloads = {{ISAKMP_PAYLOAD_SA, SaBody({Proposal(1, 0, {Transform(1, 0)})})}};
    EXPECT_EQ(Handle(d.Build()), 0);
    EXPECT_NE(ex->last_sent, nullptr);
    Seconds(7);
    EXPECT_EQ(g_seen.sent.size(), 2u);
    // The same reply taken: the retransmission ends.
    g_seen.step_fail = 0;
    Datagram d2 = d;
    d2.payloads.push_back({ISAKMP_PAYLOAD_NONCE, Bytes(8, 1)});
    EXPECT_EQ(Handle(d2.Build()), 0);
    size_t after = g_seen.sent.size();  // the step's answer went out
    EXPECT_EQ(after, 3u);
    EXPECT_NE(ex->last_sent, nullptr);  // now the answer's copy is pending
    Seconds(6);
    EXPECT_EQ(g_seen.sent.size(), after);
}

TEST_F(IkeTx, ReceivedDatagrams) {
    auto dgram = [](Bytes b) {
        auto *buf = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, b.size()));
        std::memcpy(buf, b.data(), b.size());
        return ike_datagram{buf, static_cast<uint32_t>(b.size())};
    };
    ike_datagram keepalive = dgram({0xff});
    EXPECT_EQ(ike_handle_messages(&keepalive), 0);
    EXPECT_TRUE(g_seen.notifications.empty());
    ike_datagram five = dgram({1, 2, 3, 4, 5});
    EXPECT_EQ(ike_handle_messages(&five), 1);
    EXPECT_EQ(g_seen.notifications, std::vector<uint16_t>{30});
    EXPECT_EQ(ike_handle_messages(nullptr), 1);
    ike_datagram empty{nullptr, 0};
    EXPECT_EQ(ike_handle_messages(&empty), 1);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "[Handle messages failed][reason:invalid parameter]"));
}

}  // namespace
