#include "platform/clock/vos_cputick.h"

#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "platform/clock/vos_clock_math.h"
#include "platform/base/vos_errno.h"

using pelk::clock::High32;
using pelk::clock::Join64;
using pelk::clock::Low32;

VosCpuTickBase m_stCpuTickBase{VOS_CPUTICK_BASE_MAGIC, VOS_CPUTICK_BASE_INVALID};
VosCpuTick g_stCputickSystemStart{0, 0, 0};
std::atomic<uint32_t> g_ulIdleEventFlag{0};

static_assert(std::atomic<uint32_t>::is_always_lock_free,
              "the alarm handler writes g_ulIdleEventFlag and needs a lock-free word");

namespace {

std::atomic<VosCpuTickCallback> g_vosGetCpuTick_callback{nullptr};

// Calibration runs once per process: a second one would find the alarm flag
// already set and measure nothing.
std::mutex g_calibration_mutex;
bool g_calibrated = false;
vos_errcode g_calibration_result = VOS_OK;
uint32_t g_calibrated_base = 0;

constexpr uint32_t kCalibrationSeconds = 1;

vos_errcode Calibrate(uint32_t *base) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = vosAlarmHandler;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGALRM, &action, &previous) != 0) {
        return 1;
    }
    uint32_t begin_low = 0;
    uint32_t begin_high = 0;
    uint32_t end_low = 0;
    uint32_t end_high = 0;
    vosGetCpuTick(&begin_low, &begin_high);
    alarm(kCalibrationSeconds);
    // Spin rather than sleep: the measured interval must be the alarm's second.
    // Each turn yields, so that on a busy machine the spin takes only the
    // time no other thread wants; the tick counter counts elapsed time, not
    // this thread's, so the second measures the same.
    while (g_ulIdleEventFlag.load(std::memory_order_acquire) == 0) {
        sched_yield();
    }
    vosGetCpuTick(&end_low, &end_high);
    sigaction(SIGALRM, &previous, nullptr);

    uint32_t elapsed_low = end_low;
    uint32_t elapsed_high = end_high;
    sub64(&elapsed_low, &elapsed_high, begin_low, begin_high);
    uint32_t quotient_high = 0;
    uint32_t quotient_low = 0;
    const vos_errcode rc = VOS_64Div32RoundUp(elapsed_high, elapsed_low, g_ulTicksPerSec.load(),
                                              &quotient_high, &quotient_low);
    if (rc != VOS_OK) {
        return rc;
    }
    *base = quotient_low;
    return VOS_OK;
}

}  // namespace

void vosGetCpuTick_SetCallBack(VosCpuTickCallback callback) {
    g_vosGetCpuTick_callback.store(callback, std::memory_order_release);
}

bool vosCpuTickSourceSet() {
    return g_vosGetCpuTick_callback.load(std::memory_order_acquire) != nullptr;
}

void vosGetCpuTick(uint32_t *low, uint32_t *high) {
    const VosCpuTickCallback callback = g_vosGetCpuTick_callback.load(std::memory_order_acquire);
    if (callback != nullptr) {
        (void)callback(low, high);
    }
}

void VOS_GetCpuTick(uint32_t *low, uint32_t *high) {
    if (low != nullptr && high != nullptr) {
        vosGetCpuTick(low, high);
    }
}

uint32_t vosMonotonicCpuTick(uint32_t *low, uint32_t *high) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ns =
        static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
    *low = Low32(ns);
    *high = High32(ns);
    return 0;
}

vos_errcode VOS_CpuTickBaseGet(uint32_t *base) {
    if (base == nullptr) {
        return VOS_ERRNO_INVAL;
    }
    const uint32_t value = m_stCpuTickBase.base.load(std::memory_order_acquire);
    if (value == VOS_CPUTICK_BASE_INVALID || value == 0) {
        return VOS_ERRNO_INVAL;
    }
    *base = value;
    return VOS_OK;
}

vos_errcode CTK_CalTimeBase() {
    uint32_t base = 0;
    return VOS_CpuTickBaseGet(&base);
}

vos_errcode VOS_CpuTick2ClkTick(uint32_t low, uint32_t high, uint32_t *clock_ticks,
                                uint32_t *remainder) {
    const uint32_t base = m_stCpuTickBase.base.load(std::memory_order_acquire);
    if (clock_ticks == nullptr || base == 0) {
        return VOS_ERRNO_INVAL;
    }
    uint32_t quotient_high = 0;
    uint32_t quotient_low = 0;
    const vos_errcode rc = VOS_64Div32(high, low, base, &quotient_high, &quotient_low, remainder);
    if (rc == VOS_OK) {
        *clock_ticks = quotient_low;
    }
    return rc;
}

vos_errcode OSAL_CpuTickInit() {
    // The host mutex of this step guards nothing on this platform; a
    // std::mutex cannot fail to initialise.
    return VOS_OK;
}

void vosAlarmHandler(int /*signal_number*/) {
    g_ulIdleEventFlag.store(0xFFFFFFFFu, std::memory_order_release);
}

vos_errcode OSAL_GetCpuTickBaseByCal(uint32_t *base) {
    if (base == nullptr) {
        return VOS_ERRNO_INVAL;
    }
    std::lock_guard<std::mutex> guard(g_calibration_mutex);
    if (!g_calibrated) {
        g_calibration_result = Calibrate(&g_calibrated_base);
        g_calibrated = true;
    }
    if (g_calibration_result == VOS_OK) {
        *base = g_calibrated_base;
    }
    return g_calibration_result;
}

vos_errcode OSAL_GetCpuTickBase(uint32_t *base) {
    return OSAL_GetCpuTickBaseByCal(base);
}

vos_errcode VOS_CpuTickInit() {
    const vos_errcode init_rc = OSAL_CpuTickInit();
    if (init_rc != VOS_OK) {
        VOS_LogWrite(VOS_LOG_LEVEL_ERROR, vos_errcode_code(init_rc), 0, __FILE__, __LINE__,
                     "[BRENVO-%s]:Create mutex lock failed", __func__);
        VOS_ErrorNoSet(init_rc);
        return init_rc;
    }
    // Without a source there is nothing to calibrate against: refuse to start.
    if (!vosCpuTickSourceSet()) {
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        return VOS_ERRNO_INVAL;
    }
    g_stCputickSystemStart.magic = VOS_CPUTICK_PREV_MAGIC;
    vosGetCpuTick(&g_stCputickSystemStart.low, &g_stCputickSystemStart.high);

    uint32_t base = 0;
    const vos_errcode rc = OSAL_GetCpuTickBaseByCal(&base);
    if (rc != VOS_OK) {
        m_stCpuTickBase.base.store(0, std::memory_order_release);
        return rc;
    }
    if (base == 0) {
        m_stCpuTickBase.base.store(VOS_CPUTICK_BASE_INVALID, std::memory_order_release);
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        return VOS_ERRNO_INVAL;
    }
    m_stCpuTickBase.base.store(base, std::memory_order_release);
    return VOS_OK;
}

namespace pelk::clock {

VclkCountResult VclkCount(VclkCountState &state, uint32_t base, uint32_t low, uint32_t high) {
    const uint64_t current = Join64(high, low);
    const uint64_t previous = Join64(state.prev_high, state.prev_low);
    if (previous > current) {
        return {true, 0};
    }
    state.prev_low = low;
    state.prev_high = high;
    if (state.first_pass) {
        state.first_pass = false;
        return {false, 0};
    }
    if (base == 0) {
        return {false, 0};
    }
    // The full 64-bit difference: a borrow from the high half happens only when
    // the low half went down, so equal low halves lose nothing. Counting whole
    // multiples of 2^32 as one division rather than one step per unit of the
    // high half keeps a large jump of the counter from stalling the pass.
    const uint64_t elapsed = current - previous;
    const uint64_t carry = static_cast<uint64_t>(state.remainder) + elapsed % base;
    const uint64_t ticks = elapsed / base + carry / base;
    state.remainder = static_cast<uint32_t>(carry % base);
    return {false, static_cast<uint32_t>(ticks)};
}

namespace testing {

void ResetCpuTick() {
    std::lock_guard<std::mutex> guard(g_calibration_mutex);
    g_calibrated = false;
    g_calibration_result = VOS_OK;
    g_calibrated_base = 0;
    g_ulIdleEventFlag.store(0);
    g_vosGetCpuTick_callback.store(nullptr);
    m_stCpuTickBase.base.store(VOS_CPUTICK_BASE_INVALID);
}

}  // namespace testing

}  // namespace pelk::clock
