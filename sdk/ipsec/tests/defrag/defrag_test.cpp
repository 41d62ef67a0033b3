// IPv4 reassembly: orders of arrival, duplicates and overlaps, gaps, the
// session pool's eviction, refused headers, and the hostile-input entry
// over mutated fragment sequences.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <ostream>

#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsec/defrag/ipsec_defrag.h"
#include "sdk/ipsec/fuzz/defrag/defrag_fuzz_entry.h"
#include "sdk/ipsc_base/mbuf/in_cksum.h"
#include "platform/tests/support/mutation.h"

namespace {

using namespace pelk::ipsec::defrag_fuzz;

// Feeds IPv4 fragments cut from generated datagrams to Defrag_IPDefrag and checks the rebuilt
// bytes, the session count and the log. Feed passes fragments on in the order given and hands a
// returned MBUF to Flat, which copies it out and destroys it, so that pointer is dead afterwards.
// Sessions persist between calls, so the order of fragments decides the outcome, and the fixture
// starts memory before Defrag_Init. The parameterized tests at the end run whole seed sequences
// through fragment_sequence: unchanged, cut short and with single bits flipped.
std::vector<uint8_t> Flat(MBUF *m) {
    std::vector<uint8_t> out(m->ulTotalDataLength);
    EXPECT_EQ(MBUF_CopyDataFromMBufToBuffer(m, 0, out.size(), out.data()), 0u);
    (void)MBUF_Destroy(m);
    return out;
}

class Defrag : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so no fragment is fed to a pool that
    // did not start.
    void SetUp() override {
        pelk::ipsc::StartMemoryForTest();
        ASSERT_EQ(Defrag_Init(), 0u);
    }
    void TearDown() override { Defrag_Release(); }

    // Feeds fragments; returns the datagrams rebuilt.
    std::vector<std::vector<uint8_t>> Feed(const std::vector<std::vector<uint8_t>> &fragments) {
        std::vector<std::vector<uint8_t>> out;
        for (const auto &f : fragments) {
            MBUF *m = Defrag_IPDefrag(f.data(), f.size());
            // Null stands both for a fragment kept for later and for one refused. Tests that must
            // tell the two apart look at the log or the session count.
            if (m != nullptr) {
                out.push_back(Flat(m));
            }
        }
        return out;
    }

    pelk::ipsc::LogRecorder log_;
};

TEST_F(Defrag, OrdersOfArrivalAndOverlaps) {
    const auto d = Datagram(7, 3000);
    // The three pieces tile the 3000 payload bytes: 1480 + 1480 + 40. Both non-zero offsets are
    // multiples of 8, as the header's offset field counts 8-byte units: 1480 / 8 = 185 and 2960 /
    // 8 = 370.
    const auto a = Fragment(d, 0, 1480, true);
    const auto b = Fragment(d, 1480, 1480, true);
    const auto c = Fragment(d, 2960, 40, false);
    struct Case {
        const char *name;
        std::vector<std::vector<uint8_t>> fragments;
        size_t rebuilt;
    };
    // The overlaps are off by one 8-byte unit. A piece at 1472 starts 8 bytes inside a, which ends
    // at 1480; one of 1488 bytes at 1480 ends at 2968, 8 bytes into c. In the final row a, b and c
    // all arrive and still nothing is rebuilt, because a last piece ending at 16 contradicts b,
    // already held up to 2960.
    const Case cases[] = {
        {"in order", {a, b, c}, 1},
        {"last first", {c, b, a}, 1},
        {"duplicate counted once", {a, a, c, b}, 1},
        {"a gap never completes", {a, c}, 0},
        {"inside its predecessor", {a, Fragment(d, 1472, 1488, true), c}, 0},
        {"into its successor", {c, Fragment(d, 1480, 1488, true), a}, 0},
        {"overlap dropped, real piece completes", {a, Fragment(d, 1472, 1488, true), b, c}, 1},
        {"a last piece short of kept data", {b, Fragment(d, 8, 8, false), a, c}, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // The rows share one datagram id, and a row that rebuilds nothing can leave pieces behind.
        // Starting over keeps them from completing the next row's datagram.
        ASSERT_EQ(Defrag_Init(), 0u);
        const auto out = Feed(tc.fragments);
        ASSERT_EQ(out.size(), tc.rebuilt) << log_.Dump();
        if (tc.rebuilt == 1) {
            std::vector<uint8_t> expected = d;
            EXPECT_EQ(out[0].size(), d.size());
            // Total length and a zero fragment field; the header checks out.
            EXPECT_EQ((out[0][2] << 8) | out[0][3], 3020);
            EXPECT_EQ(out[0][6] | out[0][7], 0);
            // A ones' complement sum taken over a header together with its own checksum field
            // comes to 0 when that field is right.
            EXPECT_EQ(IN_CksumBuffer(out[0].data(), 20), 0u);
            EXPECT_EQ(std::vector<uint8_t>(out[0].begin() + 20, out[0].end()),
                      std::vector<uint8_t>(d.begin() + 20, d.end()));
            EXPECT_EQ(Defrag_SessionsInUse(), 0u);
        }
    }
}

TEST_F(Defrag, DuplicateDoesNotCountTwice) {
    const auto d = Datagram(8, 100);
    const auto first = Fragment(d, 0, 48, true);
    EXPECT_TRUE(Feed({first, first}).empty());
    uint8_t flags = 0;
    uint32_t received = 0;
    uint32_t src = 0;
    uint32_t dst = 0;
    uint16_t id = 0;
    // Addresses and id are copied as raw bytes, so they keep the wire's byte order for the session
    // lookup.
    std::memcpy(&src, &d[12], 4);
    std::memcpy(&dst, &d[16], 4);
    std::memcpy(&id, &d[4], 2);
    ASSERT_TRUE(Defrag_SessionInfo(src, dst, 17, id, &flags, &received));
    // 48 rather than 96: the repeat added nothing to the count. Otherwise a datagram could reach
    // its length with a hole still in it.
    EXPECT_EQ(received, 48u);
    EXPECT_EQ(flags, DEFRAG_FIRST_SEEN);
    EXPECT_EQ(Feed({Fragment(d, 48, 52, false)}).size(), 1u);
}

TEST_F(Defrag, FullPoolEvictsTheOldestSession) {
    const auto oldest = Datagram(1000, 100);
    EXPECT_TRUE(Feed({Fragment(oldest, 0, 48, true)}).empty());
    // Ids 1 to DEFRAG_SESSIONS - 1 together with id 1000 fill the pool exactly. This needs
    // DEFRAG_SESSIONS to be at most 1000, or the loop would reuse the oldest datagram's id.
    for (uint16_t id = 1; id < DEFRAG_SESSIONS; ++id) {
        EXPECT_TRUE(Feed({Fragment(Datagram(id, 100), 0, 48, true)}).empty());
    }
    EXPECT_EQ(Defrag_SessionsInUse(), DEFRAG_SESSIONS);
    const auto newcomer = Datagram(2000, 100);
    EXPECT_TRUE(Feed({Fragment(newcomer, 0, 48, true)}).empty());
    EXPECT_EQ(Defrag_SessionsInUse(), DEFRAG_SESSIONS);
    EXPECT_TRUE(log_.Has(9, 2, "oldest datagram dropped"));
    // The evicted datagram can no longer complete; the others can.
    EXPECT_TRUE(Feed({Fragment(oldest, 48, 52, false)}).empty());
    EXPECT_EQ(Feed({Fragment(newcomer, 48, 52, false)}).size(), 1u);
}

TEST_F(Defrag, RefusedHeaders) {
    const auto d = Datagram(9, 100);
    auto reserved = Fragment(d, 0, 48, true);
    reserved[6] |= 0x80;
    auto df = Fragment(d, 0, 48, true);
    df[6] |= 0x40;
    auto lying = Fragment(d, 0, 48, true);
    // The total goes from 68 to 76 while the buffer still holds 68 bytes.
    lying[3] += 8;  // total length beyond the buffer
    auto short_total = Fragment(d, 0, 48, true);
    short_total[2] = 0;
    short_total[3] = 16;  // below the header
    auto ihl = Fragment(d, 0, 48, true);
    ihl[0] = 0x44;
    // 44 is refused because more fragments follow and the next offset could not be expressed in
    // units of 8. A last piece may have an odd size, like the 52 bytes used in the tests above.
    auto odd = Fragment(d, 0, 44, true);
    auto huge = Fragment(d, 0, 8, false);
    // 0x1FFF * 8 = 65528, and the 8 payload bytes end at 65536, one past the limit. The top three
    // bits stay clear, so this is still a last fragment.
    huge[6] = 0x1F;  // offset 65528: past the largest datagram
    huge[7] = 0xFF;
    const struct {
        const char *name;
        std::vector<uint8_t> fragment;
        const char *text;
    } cases[] = {
        {"reserved bit", reserved, "reserved fragment bit set"},
        {"DF", df, "fragment with DF set"},
        {"total beyond the buffer", lying, "bad header"},
        {"total below the header", short_total, "bad header"},
        {"IHL 4", ihl, "bad header"},
        {"not a multiple of 8", odd, "not a multiple of 8"},
        {"beyond 65535", huge, "datagram beyond 65535 bytes"},
        {"not a fragment", d, "not a fragment"},
        {"truncated header", std::vector<uint8_t>(d.begin(), d.begin() + 12), "fragment 12 < 20"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Several rows expect the same text, so a record left from an earlier row would satisfy
        // the check.
        log_.Clear();
        EXPECT_EQ(Defrag_IPDefrag(c.fragment.data(), c.fragment.size()), nullptr);
        EXPECT_TRUE(log_.Has(9, 3, c.text)) << log_.Dump();
        EXPECT_EQ(Defrag_SessionsInUse(), 0u);
    }
    EXPECT_EQ(Defrag_IPDefrag(nullptr, 20), nullptr);
    Defrag_Release();
    const auto f = Fragment(d, 0, 48, true);
    EXPECT_EQ(Defrag_IPDefrag(f.data(), f.size()), nullptr);  // not started
    EXPECT_TRUE(log_.Has(9, 3, "reassembly not started"));
}

// One case per good sequence: every mutation starts reassembly afresh, so
// each seed's share is a test of its own, bounded on its own.
struct EntryCase {
    Seed seed;
    size_t rebuilt;  // datagrams the unchanged sequence rebuilds
};

// A case shows as its seed's name in test names and failures.
void PrintTo(const EntryCase &c, std::ostream *os) {
    *os << c.seed.name;
}

std::vector<EntryCase> EntryCases() {
    const std::vector<Seed> seeds = good_sequences();
    const size_t expected[] = {1, 1, 1, 2};
    std::vector<EntryCase> cases;
    // Counts are paired with seeds by position, so reordering the seeds means reordering the
    // numbers. A fifth seed would get no case here; the size comparison in the next test then
    // fails with 5 against 4.
    for (size_t i = 0; i < seeds.size() && i < std::size(expected); ++i) {
        cases.push_back({seeds[i], expected[i]});
    }
    return cases;
}

TEST(DefragEntry, EveryGoodSequenceHasItsCase) {
    EXPECT_EQ(good_sequences().size(), EntryCases().size());
}

class DefragEntryMutation : public ::testing::TestWithParam<EntryCase> {};

TEST_P(DefragEntryMutation, GoodSequencesRebuildAndMutationsStaySafe) {
    pelk::ipsc::LogRecorder quiet;
    const Seed &seed = GetParam().seed;
    const size_t rebuilt = GetParam().rebuilt;
    EXPECT_EQ(fragment_sequence(seed.bytes), rebuilt);
    // The step grows with the length: each prefix up to 16 bytes is tried, then 18, 20 and so on
    // to 32, then 35. Short cuts are covered densely while long seeds stay affordable.
    for (size_t len = 0; len < seed.bytes.size(); len += 1 + len / 16) {
        EXPECT_LE(fragment_sequence({seed.bytes.data(), len}), rebuilt);
    }
    // The first 128 bits are flipped one by one, after which the stride widens. Bit 10, for
    // example, is mask 0x04 in byte 1.
    for (size_t bit = 0; bit < seed.bytes.size() * 8; bit += 1 + bit / 128) {
        std::vector<uint8_t> flipped = seed.bytes;
        flipped[bit / 8] ^= static_cast<uint8_t>(1U << (bit % 8));
        // A flipped bit may let one datagram more complete than the seed does, but not two.
        EXPECT_LE(fragment_sequence(flipped), rebuilt + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(DefragEntry, DefragEntryMutation, ::testing::ValuesIn(EntryCases()),
                         [](const ::testing::TestParamInfo<EntryCase> &info) {
                             // gtest accepts only letters, digits and underscores in this suffix,
                             // and it must be unique within the suite.
                             return pelk_test::CaseName(info.param.seed.name);
                         });

}  // namespace
