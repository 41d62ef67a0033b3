// Clock tick delivery: the VCLK and TICK pass bodies, the rolling 64-bit tick
// counter, and the tick-generator, tick and timer hooks that ticks flow through.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/clock/vos_cputick.h"
#include "platform/base/vos_types.h"

using VosTickGenHook = void (*)(uint32_t elapsed_ms);
using VosTickHook = void (*)(uint32_t ticks);

inline constexpr uint32_t VOS_TICK_HOOK_MAX = 10;

// Clock ticks counted by VCLK and not yet delivered by TICK.
extern uint32_t g_uiTickPass;
// CPU ticks left over after the last division (always below the base).
extern uint32_t g_ulCpuTickPass;
// 1 = VCLK has completed a pass since TICK last looked.
extern std::atomic<uint32_t> g_uiTickIsrFlag;
// Guards g_uiTickPass, g_ulCpuTickPass, m_stCpuTickPrev and the VCLK hooks.
extern std::mutex g_TickPassLock;
// CPU tick read by the previous VCLK pass.
extern VosCpuTick m_stCpuTickPrev;

// Rolling tick counter in two copies; copy (m_uiTickIndex AND 1) is the stable one.
extern std::atomic<uint32_t> m_uiRollingTick[2];
extern std::atomic<uint32_t> m_uiRollingTickHigh[2];
extern std::atomic<uint32_t> m_uiTickIndex;

// VCLK hook slots, called under g_TickPassLock.
vos_errcode vosRollingTickHookReg(VosTickGenHook hook);
vos_errcode vosRelTmrUpdateHookReg(VosTickHook hook);

// Appends a tick-generator hook (run by TICK, most recently added first).
// 22 for a null hook, 12 when no node can be had.
vos_errcode VOS_TickGenRegHook(VosTickGenHook hook);
// Takes the next of the 10 tick-hook slots. 22 for a null hook; 12 when all
// slots are taken (the error number is then set to 22).
vos_errcode VOS_TickHookReg(VosTickHook hook);
// Appends a timer hook: interval 1 to the per-tick list, any other non-zero
// interval to the interval list. 22 for a null hook or interval 0, 12 when no
// node can be had.
vos_errcode VOS_TimerRegHook(VosTickHook hook, uint32_t interval);

// Start-up of the tick hooks and of the rolling counter (second call: 0).
vos_errcode VOS_TickInit();
// Registers vos_timer_callback as a tick hook (second call: 0).
vos_errcode VOS_TimerInit();

// The rolling tick counter without a lock. 22 when either reference is null.
vos_errcode VOS_TickGet(uint32_t *high, uint32_t *low);

// Rolling-counter update on VCLK (ms since the last update).
void vosRollingTickISR(uint32_t elapsed_ms);
// Tick-generator hook that hands ticks to the tick-hook slots.
void vosTickISR(uint32_t elapsed_ms);
// Calls every tick-generator hook with the elapsed milliseconds.
void vosTickGenISR(uint32_t elapsed_ms);
// Tick hook that drives the per-tick and the interval timer hooks.
void vos_timer_callback(uint32_t ticks);

// One VCLK pass after its 10 ms wait: reads the CPU tick, counts the clock
// ticks that passed and runs the VCLK hooks. Returns true when TICK must be
// woken (also when no tick was counted), false when the counter went back.
bool vosVclkPass();
// One TICK pass after its wake-up: delivers the ticks VCLK counted.
void vosTickPass();

namespace pelk::clock::testing {
// Clears every hook, counter and start-up flag of the tick layer (tests only).
void ResetTicks();
}  // namespace pelk::clock::testing
