// Decrypted inner packets on their way to L2TP: what goes on, what is
// destroyed, fragments through reassembly, and the ESP socket's hostile-input
// entry over its good inputs, their truncations and bit flips.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>

#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsec/defrag/ipsec_defrag.h"
#include "sdk/ipsec/fuzz/io/ipsec_io_fuzz_entry.h"
#include "sdk/ipsc/fuzz/task/ipsec_task_fuzz_entry.h"
#include "sdk/ipsc_base/mbuf/in_cksum.h"
#include "sdk/ipsc/task/ipsec_task.h"
#include "sdk/ipsc/tests/task/inner_udp_driver.h"
#include "sdk/ipsc/tests/task/task_fixture.h"
#include "platform/tests/support/mutation.h"

namespace pelk::ipsec::task_fuzz {
// A seed shows as its name in test names and failures, not as its bytes.
void PrintTo(const Seed &seed, std::ostream *os) {
    *os << seed.name;
}
}  // namespace pelk::ipsec::task_fuzz

namespace {

using namespace pelk::ipsec::task_test;
namespace tf = pelk::ipsec::task_fuzz;
namespace io = pelk::ipsec::testing;

constexpr uint32_t kModIpsec = IPSC_LOG_MOD_IPSEC;

class RecvTest : public TaskTest {
protected:
    void SetUp() override {
        TaskTest::SetUp();
        driver_ = std::make_unique<InnerUdpDriver>(LocalAddr(), PeerAddr());
        ASSERT_EQ(IPSEC_TaskRun_Init(), 0u);
    }
    // Hands an inner packet up as the data plane does; the MBUF starts
    // with headroom and splits over blocks of at most block bytes.
    static uint32_t Up(const Bytes &packet) { return RecvFromIPSec(io::ToMbuf(packet), 0); }
    std::unique_ptr<InnerUdpDriver> driver_;
};

Bytes WithHeader(Bytes p, size_t at, uint8_t value) {
    p[at] = value;
    p[10] = 0;
    p[11] = 0;
    const uint16_t sum = IN_CksumBuffer(p.data(), static_cast<uint64_t>(p[0] & 0x0F) * 4);
    std::memcpy(&p[10], &sum, 2);
    return p;
}

// p with its total length set to its size.
Bytes WithTotal(Bytes p) {
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    return WithHeader(p, 3, static_cast<uint8_t>(p.size()));
}

Bytes Tcp() {
    return WithHeader(tf::InnerUdp(3, 40), 9, 6);
}

TEST_F(RecvTest, OnlyWholeUdpDatagramsReachL2tp) {
    const Bytes udp = tf::InnerUdp(1, 300);
    Bytes with_tail = udp;
    with_tail.insert(with_tail.end(), {0xEE, 0xEE, 0xEE});
    Bytes cut = udp;
    cut.resize(udp.size() - 1);
    Bytes ihl4 = udp;
    ihl4[0] = 0x44;
    Bytes v6 = udp;
    v6[0] = 0x65;
    struct Case {
        const char *name;
        Bytes packet;
        bool delivered;
        uint32_t level;    // for a drop, its log line's level
        const char *line;  // and part of its text
    };
    const std::vector<Case> cases = {
        {"udp", udp, true, 0, nullptr},
        {"udp with bytes behind it", with_tail, true, 0, nullptr},
        {"udp with don't fragment", WithHeader(udp, 6, 0x40), true, 0, nullptr},
        {"tcp", Tcp(), false, 0, "[Recv from IPSec][protocol 6 dropped, only UDP goes on]"},
        {"icmp", WithHeader(udp, 9, 1), false, 0, "[protocol 1 dropped"},
        {"reserved bit", WithHeader(udp, 6, 0x80), false, 3, "[reason:reserved fragment bit set]"},
        {"more fragments with don't fragment", WithHeader(udp, 6, 0x60), false, 3,
         "[reason:fragment with don't fragment set]"},
        {"offset with don't fragment", WithHeader(WithHeader(udp, 6, 0x40), 7, 0x10), false, 3,
         "[reason:fragment with don't fragment set]"},
        {"shorter than its total", cut, false, 3, "[reason:bad total length"},
        {"ihl 4", ihl4, false, 3, "[reason:bad header length"},
        {"version 6", v6, false, 3, "[reason:not IPv4"},
        {"udp without its header", Bytes(udp.begin(), udp.begin() + 20), false, 3,
         "[reason:bad total length"},
        {"udp header cut", WithTotal(Bytes(udp.begin(), udp.begin() + 27)), false, 3,
         "[reason:shorter than a UDP header]"},
        {"19 bytes", Bytes(udp.begin(), udp.begin() + 19), false, 3,
         "[reason:shorter than an IPv4 header"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        (void)Up(c.packet);
        const std::vector<InnerDatagram> got = driver_->Take();
        if (c.delivered) {
            ASSERT_EQ(got.size(), 1u) << log_.Dump();
            // Exactly the datagram, and L2TP is told its length.
            EXPECT_EQ(got[0].packet, Bytes(c.packet.begin(), c.packet.begin() + udp.size()));
            EXPECT_EQ(got[0].told_len, udp.size());
            EXPECT_EQ(got[0].payload.size(), 300u);
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE(log_.Has(kModIpsec, c.level, c.line)) << log_.Dump();
        }
    }
    EXPECT_EQ(driver_->Malformed(), 0u);
    EXPECT_EQ(RecvFromIPSec(nullptr, 0), 1u);
    EXPECT_TRUE(log_.Has(kModIpsec, 3, "[Recv from IPSec failed][reason:invalid parameter]"));
}

TEST_F(RecvTest, TwoFragmentsReachL2tpOnceAfterTheSecond) {
    const Bytes datagram = tf::InnerUdp(0x77, 1200);
    const Bytes first = tf::InnerFragment(datagram, 0, 600, true);
    const Bytes second = tf::InnerFragment(datagram, 600, 608, false);
    struct Order {
        const char *name;
        std::vector<Bytes> pieces;
        std::vector<size_t> delivered_after;  // deliveries counted after each piece
    };
    const std::vector<Order> orders = {
        {"in order", {first, second}, {0, 1}},
        {"last first", {second, first}, {0, 1}},
        {"duplicate first", {first, first, second}, {0, 0, 1}},
        {"again after completion", {first, second, second}, {0, 1, 1}},
    };
    for (const Order &o : orders) {
        SCOPED_TRACE(o.name);
        size_t total = 0;
        for (size_t i = 0; i < o.pieces.size(); ++i) {
            (void)Up(o.pieces[i]);
            const std::vector<InnerDatagram> got = driver_->Take();
            total += got.size();
            EXPECT_EQ(total, o.delivered_after[i]) << "after piece " << i;
            for (const InnerDatagram &d : got) {
                EXPECT_EQ(d.packet, datagram);
                EXPECT_EQ(d.told_len, datagram.size());
            }
        }
        // A session the order left open is dropped with the task's stop;
        // start again for the next order.
        IPSEC_TaskRun_UnInit();
        DeleteTick();
        ASSERT_EQ(IPSEC_TaskRun_Init(), 0u);
    }
    EXPECT_EQ(driver_->Malformed(), 0u);
}

TEST_F(RecvTest, FragmentsOfOtherProtocolsAndBadFragmentsNeverStartASession) {
    const Bytes datagram = tf::InnerUdp(0x78, 200);
    const Bytes tcp_piece = WithHeader(tf::InnerFragment(datagram, 0, 96, true), 9, 6);
    const Bytes df_piece = WithHeader(tf::InnerFragment(datagram, 0, 96, true), 6, 0x60);
    (void)Up(tcp_piece);
    (void)Up(df_piece);
    EXPECT_EQ(Defrag_SessionsInUse(), 0u);
    EXPECT_TRUE(driver_->Take().empty());
}

TEST_F(RecvTest, WithoutL2tpEntryDatagramsAreFreed) {
    g_stIPSCCOMMSockInterface.pfL2tpDataUp = nullptr;
    const Bytes datagram = tf::InnerUdp(0x79, 200);
    EXPECT_EQ(Up(datagram), 1u);
    (void)Up(tf::InnerFragment(datagram, 0, 104, true));
    EXPECT_EQ(Up(tf::InnerFragment(datagram, 104, 104, false)), 1u);
    EXPECT_EQ(log_.Count(kModIpsec, 3, "[Recv from IPSec failed][reason:no L2TP receive entry]"),
              2u)
        << log_.Dump();
}

// The ESP socket's entry: ESP or AH datagrams through the data plane and
// reassembly, for each of the entry's SAs.
TEST(TaskEntry, GoodInputsDeliverTheirDatagrams) {
    for (const tf::Seed &seed : tf::good_inputs()) {
        SCOPED_TRACE(seed.name);
        const size_t want = seed.name.rfind("last-first", 0) == 0 ? 2 : 1;
        EXPECT_EQ(tf::esp_datagrams(seed.bytes), want);
    }
}

// One case per good input: every mutation starts the receive side afresh,
// so each seed's share is a test of its own, bounded on its own.
class TaskEntryMutation : public ::testing::TestWithParam<tf::Seed> {};

TEST_P(TaskEntryMutation, TruncationsAndBitFlipsOfGoodInputsAreHandled) {
    const tf::Seed &seed = GetParam();
    for (size_t n = 0; n < seed.bytes.size(); n += 7) {
        (void)tf::esp_datagrams({seed.bytes.data(), n});
    }
    for (size_t bit = 0; bit < seed.bytes.size() * 8; bit += 13) {
        std::vector<uint8_t> flipped = seed.bytes;
        flipped[bit / 8] ^= static_cast<uint8_t>(1U << (bit % 8));
        (void)tf::esp_datagrams(flipped);
    }
}

INSTANTIATE_TEST_SUITE_P(TaskEntry, TaskEntryMutation, ::testing::ValuesIn(tf::good_inputs()),
                         [](const ::testing::TestParamInfo<tf::Seed> &info) {
                             return pelk_test::CaseName(info.param.name);
                         });

}  // namespace
