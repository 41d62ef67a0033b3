/*
 * Feeds VclkCount scripted 64-bit CPU readings, split into halves, and checks the ticks it counts
 * and the remainder it keeps. The state carries the previous reading and the remainder from call
 * to call, so the passes of one case must run in order on one state, and the first of them only
 * records. A table covers wraps, steps back and odd bases; a second test compares long runs with a
 * plain 64-bit division.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock/vos_cputick.h"

namespace {

using pelk::clock::VclkCount;
using pelk::clock::VclkCountState;

// The first field is the input; went_back and ticks are compared with the returned result,
// remainder with the state kept for the next pass.
struct Pass {
    uint64_t reading;  // CPU tick (high:low)
    bool went_back;
    uint32_t ticks;
    uint32_t remainder;  // after the pass
};

struct Case {
    std::string name;
    uint32_t base;
    std::vector<Pass> passes;
};

TEST(VclkCountTest, ScriptedTickSource) {
    // From 0x5FFFFFF00 to 0x600000100 is 512 CPU ticks: 4 ticks at base 0x80, but none at base
    // 1000, where all 512 stay as remainder. Where the counter goes back, 11000 is still below the
    // kept 11500; 12000 then adds 500 to the remainder of 500 and gives one tick.
    const std::vector<Case> cases = {
        {"first pass only records", 1000, {{5000, false, 0, 0}, {6000, false, 1, 0}}},
        {"remainder of 250 carries: 1,1,1,2,1,1,1,2",
         1000,
         {{0, false, 0, 0},
          {1250, false, 1, 250},
          {2500, false, 1, 500},
          {3750, false, 1, 750},
          {5000, false, 2, 0},
          {6250, false, 1, 250},
          {7500, false, 1, 500},
          {8750, false, 1, 750},
          {10000, false, 2, 0}}},
        {"low half wraps: 0x200 CPU ticks",
         0x80,
         {{0x5FFFFFF00ull, false, 0, 0}, {0x600000100ull, false, 4, 0}}},
        {"low half wraps with a remainder",
         1000,
         {{0x5FFFFFF00ull, false, 0, 0}, {0x600000100ull, false, 0, 512}}},
        {"equal low halves count a full 2^32",
         1000,
         {{0x500000010ull, false, 0, 0}, {0x600000010ull, false, 4294967, 296}}},
        {"several high units",
         0x100,
         {{0x100000000ull, false, 0, 0}, {0x400000105ull, false, 0x3000001, 5}}},
        {"counter goes back: nothing counted, previous reading kept",
         1000,
         {{10000, false, 0, 0},
          {11500, false, 1, 500},
          {9000, true, 0, 500},
          {11000, true, 0, 500},
          {12000, false, 1, 0}}},
        {"high half goes back",
         1000,
         {{0x200000000ull, false, 0, 0}, {0x1FFFFFFFFull, true, 0, 0}}},
        {"same reading counts nothing", 1000, {{7777, false, 0, 0}, {7777, false, 0, 0}}},
        {"step below the base accumulates",
         1000,
         {{0, false, 0, 0}, {999, false, 0, 999}, {1000, false, 1, 0}}},
        {"zero base counts nothing", 0, {{0, false, 0, 0}, {123456, false, 0, 0}}},
    };
    for (const auto &c : cases) {
        // A fresh state for each case makes its first pass a recording one again.
        VclkCountState state;
        int index = 0;
        for (const auto &pass : c.passes) {
            const auto result = VclkCount(state, c.base, static_cast<uint32_t>(pass.reading),
                                          static_cast<uint32_t>(pass.reading >> 32));
            EXPECT_EQ(result.went_back, pass.went_back) << c.name << " pass " << index;
            EXPECT_EQ(result.ticks, pass.ticks) << c.name << " pass " << index;
            EXPECT_EQ(state.remainder, pass.remainder) << c.name << " pass " << index;
            ++index;
        }
    }
}

TEST(VclkCountTest, MatchesExactDivisionOverManyPasses) {
    // Whatever the step, the ticks counted plus the remainder must account for
    // every CPU tick since the first reading.
    const std::vector<uint32_t> steps = {1, 999, 1000, 1001, 123457, 0x7FFFFFFF, 0xFFFFFFFF};
    const uint32_t base = 1000;
    for (const uint32_t step : steps) {
        VclkCountState state;
        uint64_t reading = 0xFFFFF000ull;  // crosses the low-half wrap early
        // The result is dropped because the first call only sets the starting point.
        VclkCount(state, base, static_cast<uint32_t>(reading),
                  static_cast<uint32_t>(reading >> 32));
        uint64_t total = 0;
        for (int i = 0; i < 1000; ++i) {
            reading += step;
            const auto result = VclkCount(state, base, static_cast<uint32_t>(reading),
                                          static_cast<uint32_t>(reading >> 32));
            total += result.ticks;
        }
        // Widened before multiplying: 0xFFFFFFFF times 1000 does not fit in 32 bits.
        const uint64_t elapsed = static_cast<uint64_t>(step) * 1000;
        EXPECT_EQ(total, elapsed / base) << "step " << step;
        EXPECT_EQ(state.remainder, elapsed % base) << "step " << step;
    }
}

}  // namespace
