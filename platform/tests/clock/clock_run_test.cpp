#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/clock/vos_clock.h"
#include "platform/clock/vos_clock_math.h"
#include "platform/clock/vos_cputick.h"
#include "platform/core/vos_handle.h"
#include "platform/clock/vos_queue.h"
#include "platform/clock/vos_reltmr.h"
#include "platform/kernel/vos_rescb.h"
#include "platform/clock/vos_tick.h"

// The clock running on its own tasks against the host's monotonic counter.
// Every test runs in its own process; the calibration takes one second.
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<uint64_t> g_hook_ticks{0};
void CountTicks(uint32_t ticks) {
    g_hook_ticks.fetch_add(ticks);
}

struct TestTimer {
    RelTimerRecord record;
    std::atomic<bool> fired{false};
};
void MarkFired(RelTimerRecord *record) {
    reinterpret_cast<TestTimer *>(record)->fired.store(true);
}

uint64_t RollingTicks() {
    uint32_t high = 0;
    uint32_t low = 0;
    EXPECT_EQ(VOS_TickGet(&high, &low), 0u);
    return pelk::clock::Join64(high, low);
}

void StartKernel() {
    ASSERT_EQ(vosHandleInit(nullptr), 0u);
    ASSERT_EQ(vosRescbinit(), 0u);
    ASSERT_EQ(vosSemaInit(), 0u);
    ASSERT_EQ(VOS_TaskInit(), 0u);
}

void StartClock() {
    StartKernel();
    vosOSTimeInit();
    vosGetCpuTick_SetCallBack(vosMonotonicCpuTick);
    ASSERT_EQ(VOS_CpuTickInit(), 0u);
    ASSERT_EQ(vosSmlInit(), 0u);
    ASSERT_EQ(VOS_TickInit(), 0u);
    ASSERT_EQ(VOS_TimerInit(), 0u);
}

TEST(ClockRunTest, ClockNeedsACalibratedBase) {
    StartKernel();
    EXPECT_EQ(vosSmlInit(), 22u);
    EXPECT_EQ(VOS_TaskIdGet("VCLK"), 0xFFFFFFFFu);
}

TEST(ClockRunTest, TicksFlowFromVclkToTheHooks) {
    StartClock();
    EXPECT_EQ(vosSmlInit(), 0u) << "second start-up";
    EXPECT_EQ(VOS_TaskIdGet("VCLK"), g_TimerISRTaskID);
    EXPECT_EQ(VOS_TaskIdGet("TICK"), g_TickISRTaskID);
    EXPECT_EQ(g_uiVclkPriority, 250u);
    EXPECT_EQ(g_uiTickStackSize, 0x8000u);
    ASSERT_EQ(VOS_TimerRegHook(CountTicks, 1), 0u);

    const uint64_t rolling_before = RollingTicks();
    const uint64_t hook_before = g_hook_ticks.load();
    // Ticks keep coming and reach the hook. How many come in a given time
    // depends on how busy the machine is, so the test waits (generously)
    // for a few dozen instead of counting them in a fixed time.
    const auto start = Clock::now();
    while ((RollingTicks() - rolling_before < 20 || g_hook_ticks.load() - hook_before < 10) &&
           Clock::now() - start < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(RollingTicks() - rolling_before, 20u);
    EXPECT_GE(g_hook_ticks.load() - hook_before, 10u);
}

TEST(ClockRunTest, RelativeTimerExpiresOnTick) {
    StartClock();
    ASSERT_EQ(vosRelTmKnlInit(), 0u);
    m_pfnKzqTimerTrig = MarkFired;
    // Ticks TICK took just before the wheel registered are subtracted from a
    // backlog that never held them; let that start-up window pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TestTimer timer;
    timer.record = RelTimerRecord{};
    timer.record.kind = VOS_RELTMR_KIND_KZQ;
    timer.record.period = 20;  // 200 ms
    const auto start = Clock::now();
    {
        std::lock_guard<std::mutex> guard(m_ReltmrResLock);
        vosRelTmAddToHash(&timer.record);
    }
    while (!timer.fired.load() && Clock::now() - start < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(timer.fired.load());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
}

TEST(ClockRunTest, QueueTimeOutWithTheClockRunning) {
    StartClock();
    ASSERT_EQ(vosQueueInit(), 0u);
    vos_que_id id = 0;
    ASSERT_EQ(QUE_CommonCreate("TIMED", 1, &id, VOS_QUE_SYNC, 8), 0u);
    char buffer[8];
    uint32_t length = 0;
    const auto start = Clock::now();
    EXPECT_EQ(QUE_CommonRead(id, 200, buffer, sizeof(buffer), VOS_QUE_WAIT, &length),
              VOS_ERRNO_QUEUE_READ_TIMEOUT);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(VOS_QueueDelete(id), 0u);
}

}  // namespace
