// pelk-platform-demo: starts the runtime platform the way the extension does
// (tick source and log sink first), then shows a task answering a queue
// message through a semaphore and a 25 ms timer firing on the clock task.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "sdk/core/log/ddm_log.h"
#include "platform/clock/vos_clock.h"
#include "platform/clock/vos_cputick.h"
#include "platform/compat/vos_kzq.h"
#include "platform/compat/vos_kzq_timer.h"
#include "platform/compat/vos_start.h"
#include "platform/kernel/vos_task_v1.h"

namespace {

using Clock = std::chrono::steady_clock;

// The timer period handed to VOS_Timer_Create, and the figure printed beside the measured delay.
constexpr uint32_t kTimerMs = 25;
constexpr uint32_t kAnswerWaitMs = 5000;
constexpr uint64_t kQuestion = 21;

int32_t PrintLogLine(uint32_t module, uint32_t level, const char *text) {
    std::printf("log: module %u level %u: %s\n", module, level, text);
    return 0;
}

// Shared with the answering task: the answer and the semaphore it raises.
std::atomic<uint64_t> g_answer{0};
// AskTheTask stores the semaphore id here before it creates the task, so AnswerTask never reads
// the initial 0.
std::atomic<vos_sm_id> g_answered{0};

// Reads one message, doubles the number in it and raises the semaphore: 21 comes back as 42. The
// queue id arrives as the first task argument. If the read fails the task ends without raising
// anything, and AskTheTask runs into its timeout.
void AnswerTask(uint64_t queue, uint64_t, uint64_t, uint64_t) {
    vos_que_msg msg{};
    if (VOS_Que_Read(static_cast<vos_que_id>(queue), &msg, VOS_KZQ_FLAG_WAIT, 0) != 0) {
        return;
    }
    uint64_t question = 0;
    std::memcpy(&question, msg.data, sizeof question);
    // The answer has to be stored before the semaphore is raised, since the waiter reads it as
    // soon as it wakes.
    g_answer.store(question * 2);
    (void)VOS_Sm_V(g_answered.load());
}

// Filled in by the timer callback and read by FireTimer. task and at are plain fields, so they may
// be read only after fired has been seen as true.
struct TimerSeen {
    std::atomic<bool> fired{false};
    vos_task_id task = 0;
    Clock::time_point at;
};

void OnTimer(void *arg) {
    auto *seen = static_cast<TimerSeen *>(arg);
    (void)VOS_T_GetSelfID(&seen->task);
    seen->at = Clock::now();
    // Written last, with release order, so that a reader whose acquire load sees true also sees
    // task and at.
    seen->fired.store(true, std::memory_order_release);
}

// Fractions are cut off, not rounded: 25.9 ms is reported as 25.
long MsSince(Clock::time_point from, Clock::time_point to) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Sends kQuestion to a new task through the queue and waits on the semaphore for the reply. True
// means that the answer came in time and is exactly twice the question.
bool AskTheTask() {
    vos_sm_id sm = 0;
    vos_que_id queue = 0;
    if (VOS_Sm_Create("ANSW", 0, 0, &sm) != 0 || VOS_Que_Create("ASKQ", 4, 10, &queue) != 0) {
        std::printf("could not create the semaphore or the queue\n");
        return false;
    }
    g_answered.store(sm);
    const uint64_t args[4] = {queue, 0, 0, 0};
    vos_task_id task = 0;
    if (VOS_T_Create("ECHO", 180, 0, 0, args, AnswerTask, &task) != 0) {
        std::printf("could not create the task ECHO\n");
        return false;
    }
    vos_que_msg msg{};
    // Copies the raw bytes of the number; AnswerTask copies the same count back out, so both sides
    // must agree on the type.
    std::memcpy(msg.data, &kQuestion, sizeof kQuestion);
    const Clock::time_point asked = Clock::now();
    // The write and the semaphore wait each get their own kAnswerWaitMs limit.
    if (VOS_Que_Write(queue, &msg, VOS_KZQ_FLAG_WAIT, kAnswerWaitMs) != 0 ||
        VOS_Sm_P(sm, VOS_KZQ_FLAG_WAIT, kAnswerWaitMs) != 0) {
        std::printf("task ECHO (id %u) did not answer\n", task);
        return false;
    }
    std::printf("task ECHO (id %u) answered %" PRIu64 " with %" PRIu64 " after %ld ms\n", task,
                kQuestion, g_answer.load(), MsSince(asked, Clock::now()));
    return g_answer.load() == kQuestion * 2;
}

// Arms a timer and polls until its callback has run or five seconds have passed. Firing is not
// enough for success: the callback must also have run on the task g_TickISRTaskID.
bool FireTimer() {
    // Static, so a callback that comes after the wait has given up still writes to valid memory.
    static TimerSeen seen;
    kzqs_timer_id id = 0;
    // Taken before the timer is created, so the printed delay includes the cost of creating it.
    const Clock::time_point armed = Clock::now();
    // The main thread is no platform task: name a placeholder owner, as
    // callback timers of the engine do.
    if (VOS_Timer_Create(1234567, 0, kTimerMs, OnTimer, &seen, &id, 0) != 0) {
        std::printf("could not create the timer\n");
        return false;
    }
    const Clock::time_point limit = armed + std::chrono::seconds(5);
    while (!seen.fired.load(std::memory_order_acquire) && Clock::now() < limit) {
        (void)VOS_T_Delay(5);
    }
    if (!seen.fired.load(std::memory_order_acquire)) {
        std::printf("timer 0x%08X of %u ms did not fire\n", id, kTimerMs);
        return false;
    }
    const char *where = seen.task == g_TickISRTaskID ? "TICK" : "another task";
    std::printf("timer 0x%08X of %u ms fired on %s (task %u) after %ld ms\n", id, kTimerMs, where,
                seen.task, MsSince(armed, seen.at));
    return seen.task == g_TickISRTaskID;
}

}  // namespace

int main() {
    // Both callbacks are installed before VOS_Start, so the tick source is in place for the
    // calibration and startup messages reach PrintLogLine.
    vosGetCpuTick_SetCallBack(vosMonotonicCpuTick);
    ddm_log_SetCallBack(PrintLogLine);
    std::printf("starting the platform (the CPU tick calibration takes a second)\n");
    const uint32_t rc = VOS_Start();
    std::printf("VOS_Start returned %u, task dispatching %s\n", rc,
                VOS_TaskIsDispatching() != 0 ? "on" : "off");
    if (rc != 0) {
        return 1;
    }
    std::printf("clock tasks: VCLK id %u, TICK id %u\n", g_TimerISRTaskID, g_TickISRTaskID);
    // The results are kept apart so that the timer check runs even when the task check has failed.
    const bool answered = AskTheTask();
    const bool fired = FireTimer();
    std::printf("%s\n", answered && fired ? "demo finished" : "demo failed");
    std::fflush(stdout);
    return answered && fired ? 0 : 1;
}
