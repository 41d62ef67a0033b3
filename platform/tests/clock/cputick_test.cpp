/*
 * Checks the CPU tick counter and its calibration, which finds how many CPU ticks make up one
 * clock tick. A scripted source replaces the real counter and plays back chosen readings, so the
 * calibrated base can be predicted and the number of reads counted. Simpler tests write the base
 * directly and avoid the one-second calibration. The source must be registered before start-up,
 * and the fixture resets the counter state around each test.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock/vos_clock_math.h"
#include "platform/clock/vos_cputick.h"

namespace {

std::vector<uint64_t> g_readings;
size_t g_next_reading = 0;
// Plays back g_readings in order and repeats the last one when they run out, so the list must not
// be empty when this is called. The index keeps growing past the end, which lets tests use it as a
// count of calls.
uint32_t ScriptedCpuTick(uint32_t *low, uint32_t *high) {
    const uint64_t value =
        g_next_reading < g_readings.size() ? g_readings[g_next_reading] : g_readings.back();
    ++g_next_reading;
    *low = static_cast<uint32_t>(value);
    *high = static_cast<uint32_t>(value >> 32);
    return 0;
}

class CpuTickTest : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::clock::testing::ResetCpuTick();
        // Calibration divides by the ticks per second, so the rate has to be the usual 100 for the
        // expected bases to hold.
        vosOSTimeInit();
        g_readings.clear();
        g_next_reading = 0;
    }
    void TearDown() override { pelk::clock::testing::ResetCpuTick(); }
};

TEST_F(CpuTickTest, BaseQueries) {
    uint32_t base = 77;
    EXPECT_EQ(VOS_CpuTickBaseGet(nullptr), 22u);
    EXPECT_EQ(VOS_CpuTickBaseGet(&base), 22u) << "uncalibrated";
    EXPECT_EQ(CTK_CalTimeBase(), 22u);
    // Set by hand to reach the zero check without running a calibration.
    m_stCpuTickBase.base = 0;
    EXPECT_EQ(VOS_CpuTickBaseGet(&base), 22u) << "base 0";
    m_stCpuTickBase.base = 1000;
    EXPECT_EQ(VOS_CpuTickBaseGet(&base), 0u);
    EXPECT_EQ(base, 1000u);
    EXPECT_EQ(CTK_CalTimeBase(), 0u);
}

TEST_F(CpuTickTest, CpuTick2ClkTick) {
    struct Case {
        std::string name;
        uint32_t base;
        uint64_t count;
        uint32_t rc;
        uint32_t ticks;
        uint32_t remainder;
    };
    // A base of 1000 turns 12345 into 12 ticks with 345 left over. With base 1 the full quotient
    // would be 0x100000005, but the 32-bit result keeps only 5.
    const std::vector<Case> cases = {
        {"simple", 1000, 12345, 0, 12, 345},
        {"64-bit count keeps low 32 bits", 1, 0x100000005ull, 0, 5, 0},
        {"base 0", 0, 100, 22, 0, 0},
    };
    for (const auto &c : cases) {
        m_stCpuTickBase.base = c.base;
        uint32_t ticks = 0;
        uint32_t remainder = 0;
        EXPECT_EQ(VOS_CpuTick2ClkTick(static_cast<uint32_t>(c.count),
                                      static_cast<uint32_t>(c.count >> 32), &ticks, &remainder),
                  c.rc)
            << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(ticks, c.ticks) << c.name;
            EXPECT_EQ(remainder, c.remainder) << c.name;
        }
    }
    m_stCpuTickBase.base = 1000;
    EXPECT_EQ(VOS_CpuTick2ClkTick(1, 0, nullptr, nullptr), 22u);
    uint32_t ticks = 0;
    EXPECT_EQ(VOS_CpuTick2ClkTick(5000, 0, &ticks, nullptr), 0u) << "remainder is optional";
    EXPECT_EQ(ticks, 5u);
}

TEST_F(CpuTickTest, GetCpuTickNeedsBothReferences) {
    g_readings = {0x1234567800000042ull};
    vosGetCpuTick_SetCallBack(ScriptedCpuTick);
    uint32_t low = 0;
    uint32_t high = 0;
    VOS_GetCpuTick(&low, nullptr);
    VOS_GetCpuTick(nullptr, &high);
    // With either reference missing the source is not even asked, so no reading is used up.
    EXPECT_EQ(g_next_reading, 0u);
    VOS_GetCpuTick(&low, &high);
    EXPECT_EQ(low, 0x42u);
    EXPECT_EQ(high, 0x12345678u);
}

TEST_F(CpuTickTest, MonotonicSourceGrows) {
    uint32_t low1 = 0, high1 = 0, low2 = 0, high2 = 0;
    vosMonotonicCpuTick(&low1, &high1);
    vosMonotonicCpuTick(&low2, &high2);
    // Two readings taken close together may be equal, so only a step backwards is a failure.
    EXPECT_LE(pelk::clock::Join64(high1, low1), pelk::clock::Join64(high2, low2));
}

TEST_F(CpuTickTest, InitWithoutSourceRefusesToStart) {
    errno = 0;
    // The fixture's reset leaves no source registered; the refusal shows both in the return value
    // and in errno.
    EXPECT_EQ(VOS_CpuTickInit(), 22u);
    EXPECT_EQ(errno, 22);
    uint32_t base = 0;
    EXPECT_EQ(VOS_CpuTickBaseGet(&base), 22u);
}

// The calibration spins on a one-second alarm, so each case below is its own
// test: one calibration per process.
TEST_F(CpuTickTest, CalibrationBaseZeroFails) {
    g_readings = {500, 500, 500};  // start-up read, begin, end: nothing elapsed
    vosGetCpuTick_SetCallBack(ScriptedCpuTick);
    errno = 0;
    EXPECT_EQ(VOS_CpuTickInit(), 22u);
    EXPECT_EQ(errno, 22);
    // A failed calibration leaves the all-ones marker instead of 0, and the base query below
    // refuses it.
    EXPECT_EQ(m_stCpuTickBase.base.load(), 0xFFFFFFFFu);
    uint32_t base = 0;
    EXPECT_EQ(VOS_CpuTickBaseGet(&base), 22u);
}

TEST_F(CpuTickTest, CalibrationRoundsHalfUpAndRunsOnce) {
    // 100,050 CPU ticks in one second at 100 ticks per second: 1000.5 -> 1001.
    g_readings = {7, 0xFFFFFFF0ull, 0xFFFFFFF0ull + 100050};
    vosGetCpuTick_SetCallBack(ScriptedCpuTick);
    // The scripted interval starts at 0xFFFFFFF0 and crosses the 32-bit boundary, so the elapsed
    // count is right only if the high halves are used too.
    EXPECT_EQ(VOS_CpuTickInit(), 0u);
    uint32_t base = 0;
    EXPECT_EQ(VOS_CpuTickBaseGet(&base), 0u);
    EXPECT_EQ(base, 1001u);
    // The first reading is kept as the system start and takes no part in the measured interval.
    EXPECT_EQ(g_stCputickSystemStart.low, 7u);

    // A second start-up neither spins again nor reads a new interval.
    const auto start = std::chrono::steady_clock::now();
    const size_t reads = g_next_reading;
    EXPECT_EQ(VOS_CpuTickInit(), 0u);
    EXPECT_EQ(g_next_reading, reads + 1) << "only the start-up read";
    // Calibrating again would take a full second, so finishing within 900 ms shows it was skipped.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(VOS_CpuTickBaseGet(&base), 0u);
    EXPECT_EQ(base, 1001u);
}

TEST_F(CpuTickTest, CalibrationAgainstTheMonotonicClock) {
    vosGetCpuTick_SetCallBack(vosMonotonicCpuTick);
    ASSERT_EQ(VOS_CpuTickInit(), 0u);
    uint32_t base = 0;
    ASSERT_EQ(VOS_CpuTickBaseGet(&base), 0u);
    // 10 ms in nanoseconds; generous bounds for a loaded machine.
    EXPECT_GT(base, 5000000u);
    // The expected value is 10,000,000, so the bounds allow from half to twice that.
    EXPECT_LT(base, 20000000u);
}

}  // namespace
