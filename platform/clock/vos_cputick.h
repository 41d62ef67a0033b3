// CPU tick: the host's high-resolution counter, its source callback, the
// one-time calibration of CPU ticks per clock tick, and the VCLK counting step
// that turns CPU ticks into whole clock ticks.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/base/vos_types.h"

// Source of the CPU tick: fills the low and the high 32 bits of a counter that
// only grows while the process lives; the result is ignored.
using VosCpuTickCallback = uint32_t (*)(uint32_t *low, uint32_t *high);

inline constexpr uint32_t VOS_CPUTICK_BASE_MAGIC = 0x56784321;
inline constexpr uint32_t VOS_CPUTICK_PREV_MAGIC = 0x11223344;
inline constexpr uint32_t VOS_CPUTICK_BASE_INVALID = 0xFFFFFFFF;

struct VosCpuTickBase {
    uint32_t magic;
    std::atomic<uint32_t> base;  // CPU ticks per clock tick
};

struct VosCpuTick {
    uint32_t magic;
    uint32_t low;
    uint32_t high;
};

extern VosCpuTickBase m_stCpuTickBase;
extern VosCpuTick g_stCputickSystemStart;
// Set by the SIGALRM handler of the calibration.
extern std::atomic<uint32_t> g_ulIdleEventFlag;

// Stores the CPU-tick source; registered before the platform starts.
void vosGetCpuTick_SetCallBack(VosCpuTickCallback callback);
// Calls the source when both references are non-null.
void VOS_GetCpuTick(uint32_t *low, uint32_t *high);
// Calls the source; with no source registered the outputs are left as they are.
void vosGetCpuTick(uint32_t *low, uint32_t *high);
// True once a source has been registered.
bool vosCpuTickSourceSet();

// The CPU-tick source of this host: CLOCK_MONOTONIC in nanoseconds.
uint32_t vosMonotonicCpuTick(uint32_t *low, uint32_t *high);

// 0 and the base; 22 for a null reference or a base that is 0 or uncalibrated.
vos_errcode VOS_CpuTickBaseGet(uint32_t *base);
// 0 when the base is available, else 22.
vos_errcode CTK_CalTimeBase();
// count / base: the low 32 bits of the quotient and the remainder (optional).
vos_errcode VOS_CpuTick2ClkTick(uint32_t low, uint32_t high, uint32_t *clock_ticks,
                                uint32_t *remainder);

vos_errcode OSAL_CpuTickInit();
// One-second SIGALRM calibration; 0, 1 when the handler cannot be installed,
// or the division's error. Runs once per process: later calls give the first
// call's result and base.
vos_errcode OSAL_GetCpuTickBaseByCal(uint32_t *base);
vos_errcode OSAL_GetCpuTickBase(uint32_t *base);
void vosAlarmHandler(int signal_number);
// Calibrates the base (start-up step); 22 when the base comes out as 0 or no
// CPU-tick source is registered.
vos_errcode VOS_CpuTickInit();

namespace pelk::clock {

// State of the VCLK counting step between passes.
struct VclkCountState {
    uint32_t prev_low = 0;  // previous CPU reading
    uint32_t prev_high = 0;
    bool first_pass = true;  // the first reading is only recorded
    uint32_t remainder = 0;  // CPU ticks left over, always below the base
};

struct VclkCountResult {
    bool went_back;  // the counter read lower than before: nothing counted
    uint32_t ticks;  // whole clock ticks since the previous reading
};

// One VCLK pass over the CPU reading (low, high) with the given base. A reading
// below the previous one counts nothing and keeps the previous reading, so
// counting resumes once the counter passes it again. A base of 0 counts nothing.
VclkCountResult VclkCount(VclkCountState &state, uint32_t base, uint32_t low, uint32_t high);

namespace testing {
// Forgets the calibration and the registered source (tests only).
void ResetCpuTick();
}  // namespace testing

}  // namespace pelk::clock
