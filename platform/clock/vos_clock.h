// The clock's two tasks: VCLK wakes about every 10 ms, counts the clock ticks
// that passed on the CPU-tick counter and wakes TICK; TICK hands the ticks to
// the tick hooks, and through them to the timer hooks and the timer wheel.
#pragma once

#include <cstdint>

#include "platform/kernel/vos_sema.h"
#include "platform/kernel/vos_task.h"
#include "platform/base/vos_types.h"

// Clock task settings, written by vosSmlConfig.
extern uint32_t g_uiVclkPriority;
extern uint32_t g_uiTickPriority;
extern uint32_t g_uiVclkStackSize;
extern uint32_t g_uiTickStackSize;
extern uint32_t g_bFifoTask;
extern uint32_t g_bTickFifoTask;
extern uint32_t g_uiBindCoreNum;

inline constexpr uint32_t VOS_CLOCK_TASK_PRIORITY = 250;
inline constexpr uint32_t VOS_CLOCK_TASK_STACK = 0x8000;  // 32 KiB

extern vos_task_id g_TimerISRTaskID;  // VCLK
extern vos_task_id g_TickISRTaskID;   // TICK
// Binary semaphore "SEM_TM_ISR": VCLK signals it, TICK waits on it.
extern vos_sema_cb *g_semTmDrv;

void vosSmlConfig();
// Creates "SEM_TM_ISR" and the tasks VCLK and TICK; the base must be
// calibrated. A second call returns 0.
vos_errcode vosSmlInit();

void VOS_TickGenTaskEntry(uint64_t, uint64_t, uint64_t, uint64_t);
void vosTickISRTaskEntry(uint64_t, uint64_t, uint64_t, uint64_t);
