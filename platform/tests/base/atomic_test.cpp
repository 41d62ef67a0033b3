/*
 * Checks the 32-bit atomic calls, first on one thread with tables of start values, then under
 * contention. The table tests compare both the returned value and the word left in memory, since
 * an operation can get one right and the other wrong. The threaded test then shows that no update
 * is lost and that a compare-and-swap has a single winner.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/base/vos_atomic.h"

namespace {

struct RmwCase {
    const char *name;
    uint32_t start;
    uint32_t (*op)(uint32_t *);
    uint32_t want_result;
    uint32_t want_word;
};

TEST(VosAtomic, IncDecWrapAndReturnOldValue) {
    // Without captures these lambdas convert to the plain function pointer that RmwCase stores.
    auto inc = [](uint32_t *w) { return VOS_AtomicInc(w); };
    auto dec = [](uint32_t *w) { return VOS_AtomicDec(w); };
    const std::vector<RmwCase> cases = {
        {"inc 0", 0, inc, 0, 1},
        {"inc wraps", 0xFFFFFFFF, inc, 0xFFFFFFFF, 0},
        {"dec 5", 5, dec, 5, 4},
        {"dec wraps", 0, dec, 0, 0xFFFFFFFF},
    };
    for (const auto &c : cases) {
        uint32_t w = c.start;
        EXPECT_EQ(c.op(&w), c.want_result) << c.name;
        EXPECT_EQ(w, c.want_word) << c.name;
    }
}

struct CasCase {
    const char *name;
    uint32_t start, expected, desired;
    uint32_t want_result, want_word;
};

TEST(VosAtomic, SetGetCas) {
    uint32_t w = 7;
    EXPECT_EQ(VOS_AtomicGet(&w), 7u);
    EXPECT_EQ(VOS_AtomicSet(&w, 9), 7u);
    EXPECT_EQ(VOS_AtomicGet(w), 9u);

    // The result is a success flag, not the old word: the mismatch row starts at 2, returns 0 and
    // still holds 2.
    const std::vector<CasCase> cases = {
        {"match", 0, 0, 1, 1, 1},
        {"mismatch leaves word", 2, 0, 1, 0, 2},
        {"all ones", 0xFFFFFFFF, 0xFFFFFFFF, 0, 1, 0},
    };
    for (const auto &c : cases) {
        uint32_t word = c.start;
        EXPECT_EQ(VOS_AtomicCas(&word, c.expected, c.desired), c.want_result) << c.name;
        EXPECT_EQ(word, c.want_word) << c.name;
    }
}

TEST(VosAtomic, ConcurrentCountersAndOneWinner) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    uint32_t counter = 0;
    uint32_t flag = 0;
    uint32_t winners = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                VOS_AtomicInc(&counter);
                VOS_AtomicInc(&counter);
                // Two increments and one decrement add 1 per round, so 8 threads of 20000 rounds
                // must end at 160000.
                VOS_AtomicDec(&counter);
            }
            if (VOS_AtomicCas(&flag, 0, 1) == 1) {
                VOS_AtomicInc(&winners);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(VOS_AtomicGet(&counter), static_cast<uint32_t>(kThreads * kRounds));
    EXPECT_EQ(winners, 1u);
}

}  // namespace
