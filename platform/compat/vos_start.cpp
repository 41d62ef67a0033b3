#include "platform/compat/vos_start.h"

#include <atomic>

#include "platform/base/vos_log_hook.h"
#include "platform/clock/vos_clock.h"
#include "platform/clock/vos_clock_math.h"
#include "platform/core/vos_compat_mem.h"
#include "platform/clock/vos_cputick.h"
#include "platform/core/vos_handle.h"
#include "platform/compat/vos_kzq.h"
#include "platform/compat/vos_kzq_timer.h"
#include "platform/core/vos_mempt.h"
#include "platform/clock/vos_queue.h"
#include "platform/clock/vos_reltmr.h"
#include "platform/core/vos_report.h"
#include "platform/kernel/vos_rescb.h"
#include "platform/kernel/vos_sema.h"
#include "platform/compat/vos_sock.h"
#include "platform/kernel/vos_task.h"
#include "platform/kernel/vos_task_v1.h"
#include "platform/clock/vos_tick.h"

namespace {

constexpr uint16_t kStartMid = 0x2000;

std::atomic<bool> g_vos_started{false};

uint32_t StepHandleInit() {
    return vosHandleInit(nullptr);
}
uint32_t StepMemPtInit() {
    return vosMemPtInit(nullptr);
}
uint32_t StepKzqMemInit() {
    return KZQ_MemInit(nullptr);
}
uint32_t StepKzqQueueInit() {
    return KZQ_QueueInit(nullptr);
}
uint32_t StepKzqTimerInit() {
    return KZQ_TimerInit(nullptr);
}
uint32_t StepSocketInit() {
    return static_cast<uint32_t>(VOS_SocketInit());
}
// The log facade above the platform installs its set-up here; a platform
// started without it has nothing to set up.
uint32_t StepLogInit() {
    vos_log_init_fn init = m_pfVosLogInitHook.load(std::memory_order_acquire);
    return init != nullptr ? init() : VOS_OK;
}

}  // namespace

const VosStartStep g_astVosStartSteps[VOS_START_STEP_NUM] = {
    {"vosOSTimeInit", vosOSTimeInit},
    {"VOS_SplIni", VOS_SplIni},
    {"vosHandleInit", StepHandleInit},
    {"vosMemPtInit", StepMemPtInit},
    {"VOS_CpuTickInit", VOS_CpuTickInit},
    {"vosRescbinit", vosRescbinit},
    {"vosSemaInit", vosSemaInit},
    {"VOS_TaskInit", VOS_TaskInit},
    {"KZQ_MemInit", StepKzqMemInit},
    {"vosSmlInit", vosSmlInit},
    {"TSK_TaskInit", TSK_TaskInit},
    {"VOS_TickInit", VOS_TickInit},
    {"Sema4Init", Sema4Init},
    {"VOS_TimerInit", VOS_TimerInit},
    {"vosQueueInit", vosQueueInit},
    {"vosRelTmKnlInit", vosRelTmKnlInit},
    {"KZQ_QueueInit", StepKzqQueueInit},
    {"KZQ_TaskInit", KZQ_TaskInit},
    {"KZQ_TimerInit", StepKzqTimerInit},
    {"VOS_SocketInit", StepSocketInit},
    {"DDM_Log_Init", StepLogInit},
};

uint32_t vosStartRun(const VosStartStep *steps, size_t count) {
    uint32_t sum = 0;
    uint32_t first_failure = VOS_OK;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t rc = steps[i].run();
        if (rc != VOS_OK && first_failure == VOS_OK) {
            first_failure = rc;
        }
        // Unsigned addition wraps; callers can only compare the sum with 0.
        sum += rc;
    }
    if (first_failure == VOS_OK) {
        VOS_TaskEnableDispatching();
        return VOS_OK;
    }
    // Failures whose codes add up to a multiple of 2^32 (0xFFFFFFFF and 1)
    // must not pass for a good start.
    return sum != 0 ? sum : first_failure;
}

uint32_t VOS_Start() {
    // The engine is started once per process: a second start would build a
    // second set of tables and clock tasks under the first one's users.
    if (g_vos_started.exchange(true)) {
        vos_report(kStartMid, VOS_ERRNO_START_AGAIN, "vos_start", __LINE__,
                   "[BRENVO-%s]:The platform has already been started.", "VOS_Start");
        return VOS_ERRNO_START_AGAIN;
    }
    return vosStartRun(g_astVosStartSteps, VOS_START_STEP_NUM);
}
