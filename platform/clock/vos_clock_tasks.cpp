#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/clock/vos_clock.h"
#include "platform/clock/vos_clock_math.h"
#include "platform/clock/vos_cputick.h"
#include "platform/clock/vos_tick.h"

uint32_t g_uiVclkPriority = 0;
uint32_t g_uiTickPriority = 0;
uint32_t g_uiVclkStackSize = 0;
uint32_t g_uiTickStackSize = 0;
uint32_t g_bFifoTask = 0;
uint32_t g_bTickFifoTask = 0;
uint32_t g_uiBindCoreNum = 0;

vos_task_id g_TimerISRTaskID = 0xFFFFFFFF;
vos_task_id g_TickISRTaskID = 0xFFFFFFFF;
vos_sema_cb *g_semTmDrv = nullptr;

namespace {

std::mutex g_sml_lock;
bool g_sml_started = false;

// The clock tasks never end, but at process exit they must stop touching
// process-wide objects before those are destroyed: an exit handler asks them
// to park, and each parks in a system call that touches no memory.
std::atomic<bool> g_clock_parking{false};
std::atomic<int> g_clock_parked{0};
constexpr auto kParkWait = std::chrono::seconds(2);

[[noreturn]] void Park() {
    g_clock_parked.fetch_add(1, std::memory_order_acq_rel);
    for (;;) {
        pause();
    }
}

void ParkClockTasks() {
    g_clock_parking.store(true, std::memory_order_release);
    VOS_SemaV(g_semTmDrv);
    const auto until = std::chrono::steady_clock::now() + kParkWait;
    while (g_clock_parked.load(std::memory_order_acquire) < 2 &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// One clock period on the host's descriptor-free select.
void WaitOneTick() {
    struct timeval wait {};
    wait.tv_sec = 0;
    wait.tv_usec = static_cast<suseconds_t>(g_ulMillsecondPerTick.load()) * 1000;
    select(0, nullptr, nullptr, nullptr, &wait);
}

}  // namespace

void vosSmlConfig() {
    g_uiVclkPriority = VOS_CLOCK_TASK_PRIORITY;
    g_uiTickPriority = VOS_CLOCK_TASK_PRIORITY;
    g_uiVclkStackSize = VOS_CLOCK_TASK_STACK;
    g_uiTickStackSize = VOS_CLOCK_TASK_STACK;
    g_bFifoTask = 0;
    g_bTickFifoTask = 0;
    g_uiBindCoreNum = 0xFFFFFFFF;
}

void VOS_TickGenTaskEntry(uint64_t, uint64_t, uint64_t, uint64_t) {
    for (;;) {
        WaitOneTick();
        if (g_clock_parking.load(std::memory_order_acquire)) {
            Park();
        }
        if (vosVclkPass()) {
            VOS_SemaV(g_semTmDrv);
        }
    }
}

void vosTickISRTaskEntry(uint64_t, uint64_t, uint64_t, uint64_t) {
    for (;;) {
        const vos_errcode rc = VOS_SemaP(g_semTmDrv, 0);
        if (g_clock_parking.load(std::memory_order_acquire)) {
            Park();
        }
        if (rc != VOS_OK) {
            continue;
        }
        vosTickPass();
    }
}

vos_errcode vosSmlInit() {
    std::lock_guard<std::mutex> guard(g_sml_lock);
    if (g_sml_started) {
        return VOS_OK;
    }
    vosSmlConfig();
    vos_errcode rc = CTK_CalTimeBase();
    if (rc != VOS_OK) {
        return rc;
    }
    rc = VOS_SemaBCreate("SEM_TM_ISR", 0, 0, &g_semTmDrv);
    if (rc != VOS_OK) {
        return rc;
    }
    // Registered before the tasks exist, after every process-wide object they
    // use: exit handlers run in reverse order, before those destructors.
    std::atexit(ParkClockTasks);
    const uint64_t args[4] = {0, 0, 0, 0};
    // Both tasks are created even when the first fails; the results are OR-ed.
    rc = VOS_TaskCreate("VCLK", &g_TimerISRTaskID, VOS_TickGenTaskEntry, g_uiVclkPriority,
                        g_uiVclkStackSize, 0, args);
    rc |= VOS_TaskCreate("TICK", &g_TickISRTaskID, vosTickISRTaskEntry, g_uiTickPriority,
                         g_uiTickStackSize, 0, args);
    if (rc != VOS_OK) {
        return rc;
    }
    g_sml_started = true;
    return VOS_OK;
}
