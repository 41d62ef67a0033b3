/*
 * Checks the tick conversions and the 64-bit arithmetic that works on separate 32-bit halves.
 * Tables give inputs as whole 64-bit values; High32 and Low32 split them for the call and Join64
 * puts the results back together, so native arithmetic can serve as the reference. The conversions
 * read the global tick length, which the tests overwrite and the fixture restores. Return code 22
 * marks a bad argument, and 0xFFFFFFFF an overflow.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock/vos_clock_math.h"

namespace {

using pelk::clock::High32;
using pelk::clock::Join64;
using pelk::clock::Low32;

class ClockMathTest : public ::testing::Test {
protected:
    // Restores 10 ms ticks before and after each test, because the tests change the global rate
    // and would otherwise affect one another.
    void SetUp() override { vosOSTimeInit(); }
    void TearDown() override { vosOSTimeInit(); }
};

TEST_F(ClockMathTest, TimeInitSetsTenMsTicks) {
    // Values that differ from the defaults, so the checks below pass only if the call really
    // overwrites them.
    g_ulMillsecondPerTick = 7;
    g_ulTicksPerSec = 3;
    EXPECT_EQ(vosOSTimeInit(), 0u);
    EXPECT_EQ(g_ulMillsecondPerTick.load(), 10u);
    EXPECT_EQ(g_ulTicksPerSec.load(), 100u);
}

TEST_F(ClockMathTest, Ms2Tick) {
    struct Case {
        std::string name;
        uint32_t ms_per_tick;
        uint32_t ms;
        uint32_t ticks;
    };
    // Part ticks are dropped: 25 / 10 gives 2 and 9 / 10 gives 0. A tick length of 0 yields 0
    // instead of a division fault.
    const std::vector<Case> cases = {
        {"25ms", 10, 25, 2},          {"zero", 10, 0, 0},
        {"below one tick", 10, 9, 0}, {"max", 10, 0xFFFFFFFF, 429496729},
        {"zero divisor", 0, 1000, 0}, {"60ms ticks", 60, 125, 2},
    };
    for (const auto &c : cases) {
        g_ulMillsecondPerTick = c.ms_per_tick;
        EXPECT_EQ(VOS_TickMs2Tick(c.ms), c.ticks) << c.name;
    }
}

TEST_F(ClockMathTest, Tick2Ms) {
    struct Case {
        std::string name;
        uint32_t ms_per_tick;
        uint64_t ticks;
        uint32_t rc;
        uint64_t ms;
    };
    // Each rate is tried at its limit and one above it. For 10 ms, 0x1999999999999999 * 10 is
    // 0xFFFFFFFFFFFFFFFA and still fits, while one more tick passes 64 bits. A rate of 0 is no
    // error and gives 0 ms.
    const std::vector<Case> cases = {
        {"zero", 10, 0, 0, 0},
        {"small", 10, 123, 0, 1230},
        {"largest for 10", 10, 0x1999999999999999ull, 0, 0xFFFFFFFFFFFFFFFAull},
        {"overflow for 10", 10, 0x199999999999999Aull, 0xFFFFFFFF, 0},
        {"largest for 60", 60, 0x0444444444444444ull, 0, 0x0444444444444444ull * 60},
        {"overflow for 60", 60, 0x0444444444444445ull, 0xFFFFFFFF, 0},
        {"largest for 7", 7, 0xFFFFFFFFFFFFFFFFull / 7, 0, (0xFFFFFFFFFFFFFFFFull / 7) * 7},
        {"overflow for 7", 7, 0xFFFFFFFFFFFFFFFFull / 7 + 1, 0xFFFFFFFF, 0},
        {"one ms ticks never overflow", 1, 0xFFFFFFFFFFFFFFFFull, 0, 0xFFFFFFFFFFFFFFFFull},
        {"zero rate has no check", 0, 0xFFFFFFFFFFFFFFFFull, 0, 0},
    };
    for (const auto &c : cases) {
        g_ulMillsecondPerTick = c.ms_per_tick;
        // Recognisable patterns that show whether a failed call touched its outputs.
        uint32_t high = 0xA5A5A5A5;
        uint32_t low = 0x5A5A5A5A;
        EXPECT_EQ(VOS_Tick2Ms(High32(c.ticks), Low32(c.ticks), &high, &low), c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(Join64(high, low), c.ms) << c.name;
        } else {
            EXPECT_EQ(high, 0xA5A5A5A5u) << c.name << ": output written on overflow";
            EXPECT_EQ(low, 0x5A5A5A5Au) << c.name << ": output written on overflow";
        }
    }
    uint32_t out = 0;
    EXPECT_EQ(VOS_Tick2Ms(0, 1, nullptr, &out), 22u);
    EXPECT_EQ(VOS_Tick2Ms(0, 1, &out, nullptr), 22u);
}

TEST_F(ClockMathTest, Sub64BorrowsAcrossHalves) {
    struct Case {
        std::string name;
        uint64_t a;
        uint64_t b;
    };
    // In the borrow row the low half 0x100 is smaller than 0xFFFFFF00, so the high half must give
    // up one: 6 - 5 - 1 = 0, and the result is 0x200. The last row wraps to all ones, as unsigned
    // subtraction does.
    const std::vector<Case> cases = {
        {"no borrow", 0x500000010ull, 0x100000001ull},
        {"borrow", 0x600000100ull, 0x5FFFFFF00ull},
        {"equal lows", 0x700000005ull, 0x300000005ull},
        {"wraps below zero", 1, 2},
    };
    for (const auto &c : cases) {
        uint32_t low = Low32(c.a);
        uint32_t high = High32(c.a);
        // The first operand is passed by reference and overwritten with the difference.
        sub64(&low, &high, Low32(c.b), High32(c.b));
        EXPECT_EQ(Join64(high, low), c.a - c.b) << c.name;
    }
}

TEST_F(ClockMathTest, Div64) {
    struct Case {
        std::string name;
        uint64_t dividend;
        uint64_t divisor;
        uint32_t rc;
    };
    const std::vector<Case> cases = {
        {"zero divisor", 100, 0, 22},
        {"dividend below divisor", 5, 9, 0},
        {"exact", 0x1000000000ull, 0x10, 0},
        {"64-bit divisor", 0xFFFFFFFFFFFFFFFFull, 0x100000001ull, 0},
        {"one", 0x123456789ABCDEFull, 1, 0},
    };
    for (const auto &c : cases) {
        // The remainders start at a nonzero value so that the exact divisions prove a 0 was
        // written.
        uint32_t qh = 0, ql = 0, rh = 0xEE, rl = 0xEE;
        EXPECT_EQ(VOS_64Div64(High32(c.dividend), Low32(c.dividend), High32(c.divisor),
                              Low32(c.divisor), &qh, &ql, &rh, &rl),
                  c.rc)
            << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(Join64(qh, ql), c.dividend / c.divisor) << c.name;
            EXPECT_EQ(Join64(rh, rl), c.dividend % c.divisor) << c.name;
        }
    }
    uint32_t q = 0, r = 0xEE;
    EXPECT_EQ(VOS_64Div64(0, 7, 0, 2, nullptr, &q, nullptr, nullptr), 22u);
    EXPECT_EQ(VOS_64Div64(0, 7, 0, 2, &q, nullptr, nullptr, nullptr), 22u);
    uint32_t qh = 0, ql = 0;
    // The quotient is still delivered, 7 / 2 = 3; the remainder needs both references or is
    // skipped.
    EXPECT_EQ(VOS_64Div64(0, 7, 0, 2, &qh, &ql, nullptr, &r), 0u);
    EXPECT_EQ(r, 0xEEu) << "remainder written with only one remainder reference";
    EXPECT_EQ(ql, 3u);
}

TEST_F(ClockMathTest, Div32AndRoundUp) {
    struct Case {
        std::string name;
        uint64_t dividend;
        uint32_t divisor;
        uint32_t rc;
        uint64_t quotient;
        uint32_t remainder;
        uint64_t rounded;
    };
    // The result goes up when the remainder reaches half the divisor, with that half itself
    // rounded down. For 4 / 3 the half is 1 and the remainder is 1, so 1 becomes 2. Divisor 1
    // needs care: its half is 0, which a remainder of 0 would already reach, yet 5 must stay 5. In
    // the carry row 0xFFFFFFFF goes up by one and must spill into the high half.
    const std::vector<Case> cases = {
        {"149 by 100", 149, 100, 0, 1, 49, 1},
        {"150 by 100", 150, 100, 0, 1, 50, 2},
        {"odd divisor rounds at half down", 4, 3, 0, 1, 1, 2},
        {"divisor one never rounds", 5, 1, 0, 5, 0, 5},
        {"carry into the high half", 0x1FFFFFFFFull, 2, 0, 0xFFFFFFFFull, 1, 0x100000000ull},
        {"zero divisor", 5, 0, 22, 0, 0, 0},
    };
    for (const auto &c : cases) {
        uint32_t qh = 0, ql = 0, rem = 0;
        EXPECT_EQ(VOS_64Div32(High32(c.dividend), Low32(c.dividend), c.divisor, &qh, &ql, &rem),
                  c.rc)
            << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(Join64(qh, ql), c.quotient) << c.name;
            EXPECT_EQ(rem, c.remainder) << c.name;
        }
        // Cleared so that the quotient from the plain division cannot pass for the rounded one.
        qh = ql = 0;
        EXPECT_EQ(VOS_64Div32RoundUp(High32(c.dividend), Low32(c.dividend), c.divisor, &qh, &ql),
                  c.rc)
            << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(Join64(qh, ql), c.rounded) << c.name;
        }
    }
    uint32_t q = 0;
    EXPECT_EQ(VOS_64Div32(0, 1, 1, nullptr, &q, nullptr), 22u);
    EXPECT_EQ(VOS_64Div32RoundUp(0, 1, 1, &q, nullptr), 22u);
}

}  // namespace
