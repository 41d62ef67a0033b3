// The heartbeat and NAT keepalive timers on the manual clock: when
// heartbeats go out, when a silent peer's SAs are torn down (and that no
// DELETE goes to it), which SAs the NAT keepalive serves.
#include <gtest/gtest.h>

#include <cstring>

#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/info/ike_info.h"
#include "sdk/ike/info/ike_keepalive.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/tests/info/ike_info_kit.h"
#include "sdk/ike/timer/ike_timer.h"

namespace ike_info_test {
namespace {

namespace world = ike::info_world;

class Keepalive : public InfoTest {
protected:
    void TearDown() override {
        ike::ike_keepalive_interval = 0;
        ike::ike_keepalive_timeout = 0;
        InfoTest::TearDown();
    }
    // Datagrams sent so far of the exchange type (their header is clear).
    size_t SentOfType(uint8_t type) const {
        size_t n = 0;
        for (const Bytes &d : world::Sent()) {
            n += d.size() >= 28 && d[18] == type ? 1 : 0;
        }
        return n;
    }
    size_t NatKeepalives() const {
        size_t n = 0;
        for (const Bytes &d : world::Sent()) {
            n += d.size() == ike::NAT_KEEPALIVE_LEN ? 1 : 0;
        }
        return n;
    }
    // A valid heartbeat of the peer with the number seq.
    void PeerHeartbeat(uint32_t seq) {
        Bytes msg = world::Message(
            ike::EXCH_HEARTBEAT, 0x7a000000 + seq,
            {{ike::ISAKMP_PAYLOAD_SEQNO, world::SeqnoBody(seq)},
             {ike::ISAKMP_PAYLOAD_HASH, world::HashBody()},
             {ike::ISAKMP_PAYLOAD_NOTIFY, world::NotifyBody(1, 1, 34793, {}, Be32(seq))}});
        ASSERT_TRUE(world::Sign(msg));
        ASSERT_EQ(Feed(msg), 0);
        ASSERT_EQ(world::IsakmpSa()->hb_peer_seq, seq);
    }
};

TEST_F(Keepalive, PeriodsOfZeroSendNoHeartbeatAndTearNothingDown) {
    ike::ike_nat_keepalive_init();
    ike::ike_heartbeat_handler(0);
    ike::ike_keepalive_timeout_handler(0);
    world::EspSa()->nat_t_flags = 1;
    world::EspSa()->nat_t = 1;
    Tick(100);
    EXPECT_EQ(SentOfType(ike::EXCH_HEARTBEAT), 0u);
    EXPECT_EQ(ike::sa_count(), 2u);
    EXPECT_EQ(NatKeepalives(), 5u) << "the NAT keepalive still runs";
}

TEST_F(Keepalive, SilentPeerLosesItsSasAtTheSecondCheckWithoutDelete) {
    ike::ike_heartbeat_handler(10);
    ike::ike_keepalive_timeout_handler(30);  // the first check runs now: flags only
    EXPECT_NE(world::IsakmpSa()->flags & ike::SA_FLAG_HB_AWAIT, 0u);
    Tick(29);
    EXPECT_EQ(SentOfType(ike::EXCH_HEARTBEAT), 2u);  // at 10 and 20 s
    EXPECT_EQ(ike::sa_count(), 2u);
    Tick(1);  // 30 s: the second check
    EXPECT_EQ(ike::sa_count(), 0u);
    EXPECT_TRUE(Logged(3, "[Heartbeat timeout failed][reason:ike keepalive timeout]"))
        << log_.Dump();
    EXPECT_EQ(SentOfType(ike::EXCH_INFO), 0u) << "no DELETE to a silent peer";
    size_t heartbeats = SentOfType(ike::EXCH_HEARTBEAT);
    Tick(30);
    EXPECT_EQ(SentOfType(ike::EXCH_HEARTBEAT), heartbeats) << "no SA left to send on";
}

TEST_F(Keepalive, PeerHeartbeatBetweenChecksKeepsTheSas) {
    ike::ike_heartbeat_handler(10);
    ike::ike_keepalive_timeout_handler(30);
    for (uint32_t round = 1; round <= 3; round++) {
        Tick(25);
        PeerHeartbeat(round);
        Tick(5);
        EXPECT_EQ(ike::sa_count(), 2u) << "round " << round;
    }
    Tick(60);  // silence from here on: gone at the second check
    EXPECT_EQ(ike::sa_count(), 0u);
}

TEST_F(Keepalive, ReplacedIsakmpSaGetsNoHeartbeatButTimesOut) {
    world::IsakmpSa()->flags |= ike::SA_FLAG_REPLACED;
    ike::ike_heartbeat_handler(10);
    ike::ike_keepalive_timeout_handler(30);
    Tick(29);
    EXPECT_EQ(SentOfType(ike::EXCH_HEARTBEAT), 0u);
    EXPECT_NE(world::IsakmpSa(), nullptr);
    Tick(1);
    EXPECT_EQ(ike::sa_count(), 0u);
}

TEST_F(Keepalive, NatKeepaliveServesEncapsulatedSasBehindANatEveryTwentySeconds) {
    struct Case {
        const char *what;
        uint64_t flags;
        uint64_t encap;
        bool second;  // a second ESP SA like the first
        size_t per_tick;
    };
    const Case cases[] = {
        {"behind a NAT, encapsulated", 1, 1, false, 1},
        {"two such SAs", 1, 3, true, 2},
        {"NAT flagged, mode 0", 1, 0, false, 0},
        {"the peer behind a NAT only", 2, 1, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        world::Stop();
        world::Start(true);
        ike::ike_nat_keepalive_init();
        world::EspSa()->nat_t_flags = c.flags;
        world::EspSa()->nat_t = c.encap;
        if (c.second) {
            ike::exchange *ex = ike::exchange_create(2, 1, 1, 32);
            ASSERT_NE(ex, nullptr);
            std::memcpy(ex->cookies, world::kICookie, 8);
            std::memcpy(ex->cookies + 8, world::kRCookie, 8);
            ex->message_id[0] = 0x99;
            ike::exchange_enter(ex);
            ASSERT_EQ(ike::sa_create(ex), 0);
            ike::sa *s = ex->sa_list.front();
            ike::exchange_free(ex);
            s->flags |= ike::SA_FLAG_READY;
            s->nat_t_flags = c.flags;
            s->nat_t = c.encap;
        }
        Tick(19);
        EXPECT_EQ(NatKeepalives(), 0u);
        Tick(1);
        EXPECT_EQ(NatKeepalives(), c.per_tick);
        Tick(20);
        EXPECT_EQ(NatKeepalives(), 2 * c.per_tick);
        for (uint64_t flag : world::SentFlags()) {
            EXPECT_EQ(flag, ike::IKE_NAT_SOCK_FLAG);
        }
    }
}

TEST_F(Keepalive, EachEventIsPendingOnceAndANewStartResetsTheNatPeriod) {
    ike::ike_nat_keepalive_interval = 0;  // what a failed re-arm left behind
    uint32_t before = ike::timer_event_count();
    ike::ike_nat_keepalive_init();
    ike::ike_heartbeat_handler(10);
    ike::ike_keepalive_timeout_handler(1000);  // no check within the test
    EXPECT_EQ(ike::ike_nat_keepalive_interval, ike::IKE_NAT_KEEPALIVE_SECONDS);
    EXPECT_EQ(ike::timer_event_count(), before + 3);
    // One pending heartbeat event: one heartbeat per period, never two.
    Tick(95);
    EXPECT_EQ(SentOfType(ike::EXCH_HEARTBEAT), 9u);
}

}  // namespace
}  // namespace ike_info_test
