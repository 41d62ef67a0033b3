#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/tests/compat/kzq_test_util.h"
#include "platform/tests/compat/start_test_util.h"
#include "platform/clock/vos_clock.h"
#include "platform/compat/vos_kzq.h"
#include "platform/compat/vos_kzq_timer.h"

// The timers on the running clock after a whole platform start. Bounds are
// generous: only the order of magnitude is checked.
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr vos_task_id kAnyTask = 1234567;

struct Shot {
    std::atomic<bool> fired{false};
    std::atomic<uint32_t> task{0};
    Clock::time_point at;
};

void RecordShot(void *arg) {
    auto *shot = static_cast<Shot *>(arg);
    vos_task_id self = 0;
    (void)VOS_T_GetSelfID(&self);
    shot->task.store(self);
    shot->at = Clock::now();
    shot->fired.store(true, std::memory_order_release);
}

long ElapsedMs(Clock::time_point from, Clock::time_point to) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(to - from).count());
}

TEST(KzqTimerRunTest, CallbackRunsOnTickAfterItsPeriod) {
    start_test::StartPlatform();
    Shot shot;
    Shot later;
    ASSERT_EQ(VOS_Timer_Create(kAnyTask, 0, 25, RecordShot, &shot, nullptr, 0), 0u);
    ASSERT_EQ(VOS_Timer_Create(kAnyTask, 0, 60000, RecordShot, &later, nullptr, 0), 0u);
    ASSERT_TRUE(kzq_test::Eventually([&] { return shot.fired.load(); }));
    EXPECT_EQ(shot.task.load(), g_TickISRTaskID);
    // When a tick comes depends on how busy the machine is; the order does
    // not: a timer started with it but due a minute later is still waiting.
    EXPECT_FALSE(later.fired.load());
}

TEST(KzqTimerRunTest, PausedOneShotFiresWithWhatWasLeft) {
    start_test::StartPlatform();
    Shot shot;
    kzqs_timer_id id = 0;
    // Due long after the pause, however slowly the machine gets there.
    ASSERT_EQ(VOS_Timer_Create(kAnyTask, 0, 6000, RecordShot, &shot, &id, 0), 0u);
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_EQ(VOS_Timer_Pause(id), 0u);
    std::this_thread::sleep_for(milliseconds(1500));
    ASSERT_FALSE(shot.fired.load()) << "fired while paused";
    const Clock::time_point resumed = Clock::now();
    ASSERT_EQ(VOS_Timer_Resume(id), 0u);
    ASSERT_TRUE(kzq_test::Eventually([&] { return shot.fired.load(); }));
    // About 5700 ms were left; a clock catching up after a delay may count
    // a few ticks at once, but never the seconds of the pause.
    EXPECT_GE(ElapsedMs(resumed, shot.at), 3000);
}

// A task that waits for its timer event, reads the expiry message and runs
// the callback from it with its argument, as queued timers' owners do.
std::atomic<vos_que_id> g_timer_queue{0};
void TimerOwner(uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t got = 0;
    if (tskEventRead(TSK_TaskCbGet(VOS_TASK_SELF), VOS_EVENT_TIMER, 0, 0, &got) != 0) {
        return;
    }
    vos_que_msg raw{};
    if (VOS_Que_Read(g_timer_queue.load(), &raw, 0, 0) != 0) {
        return;
    }
    kzqs_timer_msg msg{};
    std::memcpy(&msg, raw.data, sizeof msg);
    msg.callback(msg.arg);
}

TEST(KzqTimerRunTest, QueuedExpiryReachesTheOwnerTask) {
    start_test::StartPlatform();
    vos_que_id queue = 0;
    ASSERT_EQ(VOS_Que_Create("OWNQ", 16, 10, &queue), 0u);
    g_timer_queue.store(queue);
    vos_task_id owner = 0;
    ASSERT_EQ(VOS_T_Create("OWNR", 180, 0, 0, nullptr, TimerOwner, &owner), 0u);
    Shot shot;
    ASSERT_EQ(VOS_Timer_Create(owner, queue, 25, RecordShot, &shot, nullptr, 0), 0u);
    ASSERT_TRUE(kzq_test::Eventually([&] { return shot.fired.load(); }));
    EXPECT_EQ(shot.task.load(), owner);
}

// A task answering each message of its queue through a semaphore.
std::atomic<vos_sm_id> g_answer_sm{0};
std::atomic<uint64_t> g_answer{0};
void Answerer(uint64_t queue, uint64_t, uint64_t, uint64_t) {
    for (;;) {
        vos_que_msg msg{};
        if (VOS_Que_Read(static_cast<vos_que_id>(queue), &msg, VOS_KZQ_FLAG_WAIT, 0) != 0) {
            return;
        }
        uint64_t value = 0;
        std::memcpy(&value, msg.data, sizeof value);
        g_answer.store(value * 2);
        (void)VOS_Sm_V(g_answer_sm.load());
    }
}

TEST(KzqTimerRunTest, TaskAnswersQueueMessagesThroughASemaphore) {
    start_test::StartPlatform();
    vos_sm_id sm = 0;
    ASSERT_EQ(VOS_Sm_Create("ANSW", 0, 0, &sm), 0u);
    g_answer_sm.store(sm);
    vos_que_id queue = 0;
    ASSERT_EQ(VOS_Que_Create("ASKQ", 16, 10, &queue), 0u);
    const uint64_t args[4] = {queue, 0, 0, 0};
    vos_task_id task = 0;
    ASSERT_EQ(VOS_T_Create("ANSW", 180, 0, 0, args, Answerer, &task), 0u);
    for (uint64_t question = 1; question <= 5; ++question) {
        vos_que_msg msg{};
        std::memcpy(msg.data, &question, sizeof question);
        ASSERT_EQ(VOS_Que_Write(queue, &msg, VOS_KZQ_FLAG_WAIT, 1000), 0u);
        ASSERT_EQ(VOS_Sm_P(sm, VOS_KZQ_FLAG_WAIT, 10000), 0u) << question;
        EXPECT_EQ(g_answer.load(), question * 2);
    }
}

std::atomic<int> g_stress_fires{0};
void CountFire(void *) {
    g_stress_fires.fetch_add(1);
}

TEST(KzqTimerRunTest, ThreadsWorkOnTimersWhileTheyFire) {
    start_test::StartPlatform();
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < kRounds; ++i) {
                kzqs_timer_id id = 0;
                const uint32_t flags = (i % 2 == 0) ? KZQS_TIMER_PERIODIC : 0;
                if (VOS_Timer_Create(kAnyTask, 0, 10 + 10 * (i % 3), CountFire, nullptr, &id,
                                     flags) != 0) {
                    failures.fetch_add(1);
                    continue;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds((i + t) % 3));
                // A one-shot timer may have fired and been freed meanwhile:
                // these calls then give 22, which is what the test expects.
                (void)VOS_Timer_Pause(id);
                (void)VOS_Timer_Resize(id, 10);
                (void)VOS_Timer_Resume(id);
                const uint32_t rc = VOS_Timer_Delete(id);
                if (rc != 0 && rc != 22 && rc != VOS_ERRNO_KZQS_TIMER_DELETED) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Every timer is gone: after a while nothing fires any more.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int settled = g_stress_fires.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(g_stress_fires.load(), settled);
}

}  // namespace
