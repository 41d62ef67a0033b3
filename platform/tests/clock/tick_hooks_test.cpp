/*
 * Drives the clock's tick entry points by hand and checks which hooks run, in what order and with
 * what numbers. The hooks append short strings to g_calls, and a scripted CPU source hands out
 * g_readings one by one. Hooks are plain function pointers that cannot carry a test's state, so
 * both lists are globals, emptied in SetUp. The tests go from single calls through the full VCLK
 * and TICK chain to reader threads racing the rolling counter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/vos_clock_math.h"
#include "platform/clock/vos_cputick.h"
#include "platform/clock/vos_tick.h"

namespace {

using pelk::clock::Join64;

// Scripted CPU-tick source: each read returns the next reading.
std::vector<uint64_t> g_readings;
size_t g_next_reading = 0;
uint32_t ScriptedCpuTick(uint32_t *low, uint32_t *high) {
    // Throws once the script has run out, so a pass that reads the CPU more often than planned
    // fails its test.
    const uint64_t value = g_readings.at(g_next_reading++);
    *low = static_cast<uint32_t>(value);
    *high = static_cast<uint32_t>(value >> 32);
    return 0;
}

// Calls seen by the recording hooks, in order.
std::vector<std::string> g_calls;
// N makes each instantiation a separate function with its own address, so a recorded "h2:6" tells
// that hook 2 ran with 6 ticks.
template <int N>
void RecordTicks(uint32_t ticks) {
    g_calls.push_back("h" + std::to_string(N) + ":" + std::to_string(ticks));
}
template <int N>
void RecordMs(uint32_t ms) {
    g_calls.push_back("g" + std::to_string(N) + ":" + std::to_string(ms));
}

class TickHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Slots and calls are counted exactly below, so a test must not start with hooks or a CPU
        // source left by an earlier one.
        pelk::clock::testing::ResetCpuTick();
        pelk::clock::testing::ResetTicks();
        vosOSTimeInit();
        g_calls.clear();
        g_readings.clear();
        g_next_reading = 0;
    }
    void TearDown() override {
        pelk::clock::testing::ResetTicks();
        pelk::clock::testing::ResetCpuTick();
    }
    static uint64_t Rolling() {
        uint32_t high = 0;
        uint32_t low = 0;
        // The high half goes first here, whereas the scripted source takes the low half first.
        // EXPECT is used because ASSERT does not compile in a function that returns a value.
        EXPECT_EQ(VOS_TickGet(&high, &low), 0u);
        return Join64(high, low);
    }
};

TEST_F(TickHooksTest, BadArgumentsAreRefused) {
    struct Case {
        std::string name;
        vos_errcode rc;
    };
    uint32_t word = 0;
    const std::vector<Case> cases = {
        {"tick-gen hook null", VOS_TickGenRegHook(nullptr)},
        {"tick hook null", VOS_TickHookReg(nullptr)},
        {"timer hook null", VOS_TimerRegHook(nullptr, 1)},
        {"timer hook interval 0", VOS_TimerRegHook(RecordTicks<1>, 0)},
        {"tick get null high", VOS_TickGet(nullptr, &word)},
        {"tick get null low", VOS_TickGet(&word, nullptr)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.rc, 22u) << c.name;
    }
}

TEST_F(TickHooksTest, TenTickHookSlots) {
    // One function registered ten times takes ten slots: duplicates are not merged.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(VOS_TickHookReg(RecordTicks<1>), 0u) << "slot " << i;
    }
    // The eleventh registration reports two different codes, 12 as its result and 22 in errno;
    // clearing errno first shows that this call set it.
    errno = 0;
    EXPECT_EQ(VOS_TickHookReg(RecordTicks<2>), 12u);
    EXPECT_EQ(errno, 22);
    vosTickISR(30);
    ASSERT_EQ(g_calls.size(), 10u);
    for (const auto &call : g_calls) {
        EXPECT_EQ(call, "h1:3");
    }
}

TEST_F(TickHooksTest, TimerHooksPerTickThenInterval) {
    struct Delivery {
        uint32_t ticks;
        std::vector<std::string> calls;
    };
    ASSERT_EQ(VOS_TimerRegHook(RecordTicks<1>, 1), 0u);
    ASSERT_EQ(VOS_TimerRegHook(RecordTicks<2>, 5), 0u);
    ASSERT_EQ(VOS_TimerRegHook(RecordTicks<3>, 1), 0u);
    ASSERT_EQ(VOS_TimerRegHook(RecordTicks<4>, 3), 0u);
    // Hooks with interval 1 run first, in order of registration, with the raw ticks. The others
    // add up ticks until their interval is reached, get the whole sum and start again from 0. Hook
    // 4 (interval 3) gets 2+2=4 and later 2+7=9; carrying over the 1 above its interval would give
    // 10.
    const std::vector<Delivery> deliveries = {
        {2, {"h1:2", "h3:2"}},
        {2, {"h1:2", "h3:2", "h4:4"}},
        {2, {"h1:2", "h3:2", "h2:6"}},
        {7, {"h1:7", "h3:7", "h2:7", "h4:9"}},
    };
    int index = 0;
    for (const auto &d : deliveries) {
        g_calls.clear();
        vos_timer_callback(d.ticks);
        EXPECT_EQ(g_calls, d.calls) << "delivery " << index++;
    }
}

TEST_F(TickHooksTest, TickGenHooksNewestFirst) {
    ASSERT_EQ(VOS_TickGenRegHook(RecordMs<1>), 0u);
    ASSERT_EQ(VOS_TickGenRegHook(RecordMs<2>), 0u);
    ASSERT_EQ(VOS_TickGenRegHook(RecordMs<3>), 0u);
    vosTickGenISR(40);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"g3:40", "g2:40", "g1:40"}));
}

TEST_F(TickHooksTest, StartupIsIdempotent) {
    EXPECT_EQ(VOS_TickInit(), 0u);
    EXPECT_EQ(VOS_TickInit(), 0u);
    EXPECT_EQ(VOS_TimerInit(), 0u);
    EXPECT_EQ(VOS_TimerInit(), 0u);
    ASSERT_EQ(VOS_TimerRegHook(RecordTicks<1>, 1), 0u);
    // 20 ms reach the timer hook as 2 ticks; had a repeated init registered its link of the chain
    // again, "h1:2" would be there twice.
    vosTickGenISR(20);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"h1:2"})) << "timer hook seen once";
}

// VCLK and TICK passes over a scripted CPU counter, through the whole chain:
// tick-generator list -> tick slots -> timer hooks, and the rolling counter.
TEST_F(TickHooksTest, ClockChainWithScriptedSource) {
    struct Step {
        std::string name;
        uint64_t reading;                // next CPU reading (base 1000)
        bool tick_pass;                  // run TICK after this VCLK pass
        bool woken;                      // VCLK wakes TICK
        uint64_t rolling;                // rolling counter after the pass
        std::vector<std::string> calls;  // timer hook calls of the TICK pass
    };
    m_stCpuTickBase.base = 1000;
    vosGetCpuTick_SetCallBack(ScriptedCpuTick);
    ASSERT_EQ(VOS_TickInit(), 0u);
    ASSERT_EQ(VOS_TimerInit(), 0u);
    ASSERT_EQ(VOS_TimerRegHook(RecordTicks<1>, 1), 0u);
    // The rolling counter moves in the VCLK pass, so it reads 4 while TICK is still late. From
    // 104000 to 106500 is 2 ticks and 500 left over. Readings of 50000 and 106000 lie below 106500
    // and change nothing; 107000 then adds 500 to the 500 left, which makes one tick.
    const std::vector<Step> steps = {
        {"first pass records only", 100000, true, true, 0, {}},
        {"one tick", 101000, true, true, 1, {"h1:1"}},
        {"three ticks, TICK late", 104000, false, true, 4, {}},
        {"two more, TICK takes all five", 106500, true, true, 6, {"h1:5"}},
        {"counter back: TICK not woken", 50000, false, false, 6, {}},
        {"below old reading still paused", 106000, false, false, 6, {}},
        {"resumes from the old reading", 107000, true, true, 7, {"h1:1"}},
        {"zero ticks still wakes TICK", 107400, true, true, 7, {}},
    };
    for (const auto &s : steps) {
        // Only one reading is available per step, so the VCLK pass must read the CPU just once.
        g_readings.push_back(s.reading);
        g_calls.clear();
        EXPECT_EQ(vosVclkPass(), s.woken) << s.name;
        if (s.tick_pass) {
            vosTickPass();
        }
        EXPECT_EQ(Rolling(), s.rolling) << s.name;
        EXPECT_EQ(g_calls, s.calls) << s.name;
    }
    // Left over from the last step: 107400 - 107000 is too little for a tick.
    EXPECT_EQ(g_ulCpuTickPass, 400u);
}

TEST_F(TickHooksTest, TickPassWithoutVclkDoesNothing) {
    ASSERT_EQ(VOS_TickGenRegHook(RecordMs<1>), 0u);
    // RecordMs would record a call with 0 ms too, so an empty list proves that the hook was not
    // called at all.
    vosTickPass();
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(TickHooksTest, RollingCounterCarriesIntoHighHalf) {
    // 0xFFFFFFF0 ms are 429496728 ticks; eleven of them pass 2^32.
    for (int i = 0; i < 11; ++i) {
        vosRollingTickISR(0xFFFFFFF0);
    }
    // The sum is 4724464008, that is 1 in the high half and 429496712 in the low half.
    EXPECT_EQ(Rolling(), 11ull * 429496728ull);
}

TEST_F(TickHooksTest, RollingCounterReadersNeverSeeATornValue) {
    // Each update adds 2^28 ticks, so the low half wraps every 16 updates: a
    // reader that mixed halves from two updates would see the value go back.
    constexpr uint32_t kStepTicks = 0x10000000;
    constexpr int kUpdates = 20000;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            uint64_t last = 0;
            while (!done.load()) {
                uint32_t high = 0;
                uint32_t low = 0;
                VOS_TickGet(&high, &low);
                const uint64_t value = Join64(high, low);
                // Going from 0x0F0000000 to 0x100000000, the old high half with the new low half
                // reads 0 and goes back at once. The new high half with the old low half reads
                // 0x1F0000000, and the next good value is then smaller.
                if (value < last || value % kStepTicks != 0 ||
                    value > static_cast<uint64_t>(kStepTicks) * kUpdates) {
                    failures.fetch_add(1);
                }
                last = value;
            }
        });
    }
    for (int i = 0; i < kUpdates; ++i) {
        // 2^28 ticks are 2684354560 ms, which still fits the 32-bit argument.
        vosRollingTickISR(kStepTicks * 10u);
    }
    done = true;
    for (auto &t : readers) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Rolling(), static_cast<uint64_t>(kStepTicks) * kUpdates);
}

}  // namespace
