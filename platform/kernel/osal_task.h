// Thread layer: turns platform tasks into host POSIX threads, keeps the running
// task's control block in a thread-specific slot and holds the settings that
// decide what a new thread gets from the host.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "platform/base/vos_types.h"

struct vos_tcb;

// Task mode bits read by the thread layer.
inline constexpr uint32_t VOS_TASK_MODE_JOINABLE = 0x40;
inline constexpr uint32_t VOS_TASK_MODE_FIFO = 0x20;
inline constexpr uint32_t VOS_TASK_MODE_RR = 0x02;
// Highest task priority.
inline constexpr uint32_t VOS_TASK_PRIORITY_MAX = 255;
// Stack sizes from this value up are refused.
inline constexpr uint64_t VOS_TASK_STACK_SIZE_LIMIT = 0xFFFFFFFFFFFFFFC0ULL;
// Default alternate signal stack size (128 KiB).
inline constexpr uint32_t VOS_TASK_SIG_STACK_SIZE = 0x20000;
// More online processors than this fail start-up.
inline constexpr uint32_t VOS_TASK_MAX_CPU = 256;

using osal_thread_entry_fn = void *(*)(void *);

// Settings: written by OS_TaskInit during start-up, read afterwards.
extern std::atomic<uint32_t> m_uiTaskCpuNum;
extern std::atomic<uint32_t> g_bAltSigStackSwitch;
extern std::atomic<uint32_t> g_uiAltSigStackSize;
extern std::atomic<uint32_t> g_bTaskIsSupervisorMode;
extern std::atomic<uint64_t> g_nvOsalTaskMinStackSize;

// Creates the current-task key and reads the alternate-stack settings and the
// processor count. 0, a translated host error, or 0xFFFFFFFF for a start-up
// configuration error.
vos_errcode OS_TaskInit();

// Creates a host thread running entry(arg): detached unless mode has 0x40,
// with *stack_size bytes of stack (0: the host default). On success the stack
// size actually used is written back to *stack_size and the handle to *thread.
vos_errcode OSAL_TaskCreate(const char *name, osal_thread_entry_fn entry, uint32_t priority,
                            uint32_t mode, uint64_t *stack_size, void *arg, pthread_t *thread);

// Threads are never cancelled from outside: a task deleted by another task
// ends itself at its next wait (see VOS_TaskDelete). Always 0.
vos_errcode OSAL_TaskDelete(pthread_t thread);
// Keeps the calling thread's cancellation deferred: no asynchronous
// cancellation, which could end a thread while it holds a lock. 0.
vos_errcode OSAL_TaskCancelTypeSet();
pthread_t OSAL_TaskTidGet();
pthread_t OSAL_TaskOsalIdGet();
uint32_t OSAL_TaskPrio2OsalPrio(uint32_t priority);

// Stores the control block in the calling thread's current-task slot.
vos_errcode OS_TaskTLSValueSet(vos_tcb *tcb);
// The calling thread's current-task slot, or null.
vos_tcb *OS_TaskTLSSlotGet();
// Installs the task's alternate signal stack when the switch is on; 0 at once
// when it is off.
vos_errcode OS_SigAltStack(vos_tcb *tcb);
// Removes and releases an alternate signal stack installed by OS_SigAltStack on
// the calling thread.
void OS_SigAltStackFree(void *block);
// 22 when *stack_size is 0xFFFFFFFFFFFFFFC0 or more, else 0.
vos_errcode OS_TaskStackSizeUpdate(const uint64_t *stack_size);
// The calling thread's stack base; null on this host.
void *OS_TaskCurrentStackBaseGet();
uint32_t VOS_TaskSchedulePolicySet(int32_t a, int32_t b, int32_t c);

// Operations that do nothing on this host and report success.
uint32_t OSAL_TaskLock();
uint32_t OSAL_TaskUnlock();
uint32_t OS_TaskNameSet(const char *name);
uint32_t OS_TaskIdSet(uint32_t id);
uint32_t OS_TaskTLSValueAdd();
void OS_TaskFillCpuTickInfo();
uint32_t OS_IsTaskStackGuard();
void *OSAL_PtStartAddrGet(uint32_t key);
