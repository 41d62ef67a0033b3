// Task kernel: every platform thread is a task with a small integer id, a
// name, a control block, an entry with four arguments and a 32-bit event word
// through which other threads signal it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/kernel/kernel_internal.h"
#include "platform/kernel/osal_task.h"
#include "platform/base/vos_types.h"

struct vos_sema_cb;

using vos_task_id = uint32_t;
using vos_task_entry_fn = void (*)(uint64_t, uint64_t, uint64_t, uint64_t);
using vos_task_hook_fn = void (*)(vos_task_id);

// 0 names the calling task wherever an id is taken; 0xFFFFFFFF names no task.
inline constexpr vos_task_id VOS_TASK_SELF = 0;
inline constexpr vos_task_id VOS_TASK_INVALID_ID = 0xFFFFFFFF;
inline constexpr uint64_t VOS_TASK_INVALID_SYSID = 0xFFFFFFFFFFFFFFFFULL;

// Table limits.
inline constexpr uint32_t VOS_TASK_PCB_INITNUM = 100;
inline constexpr uint32_t VOS_TASK_PCB_NEWPGNUM = 50;
inline constexpr uint32_t VOS_TASK_PCB_NEWPGNUM_MAX = 4096;
inline constexpr uint32_t VOS_TASK_PCB_INITNUM_MAX = 0x1FFFFFFE;
inline constexpr uint64_t VOS_TASK_DEFAULT_STACK_SIZE = 0x20000;
// Significant characters of a task name.
inline constexpr uint32_t VOS_TASK_NAME_LEN = 31;

// Mode bits read by the kernel (0x02, 0x20 and 0x40: see the thread layer).
inline constexpr uint32_t VOS_TASK_MODE_NOLOCK = 0x01;
inline constexpr uint32_t VOS_TASK_MODE_NODISPATCHWAIT = 0x10;

// Event bits with a fixed use, and the read modes.
inline constexpr uint32_t VOS_EVENT_TASK_START = 0x100;
inline constexpr uint32_t VOS_EVENT_TIMER = 0x8000;
inline constexpr uint32_t VOS_EVENT_NOWAIT = 0x01;
inline constexpr uint32_t VOS_EVENT_ANY = 0x02;
// Wait mode of a control block while no reader waits.
inline constexpr uint32_t VOS_EVENT_NO_READER = 0x01;

// Result of a name already in use (module 0x2001, the task kernel).
inline constexpr vos_errcode VOS_ERRNO_TASK_NAME_REPEATED = 0x20011019;
// Result of an event read that did not get what it asked for.
inline constexpr vos_errcode VOS_ERRNO_EVENT_NOT_SATISFIED = 4096;

struct vos_tcb {
    char name[VOS_TASK_NAME_LEN + 1];
    uint64_t args[4];
    vos_task_entry_fn entry;
    std::atomic<uint32_t> created;
    uint32_t stack_guard;
    uint32_t mode;
    uint32_t priority;
    uint64_t stack_size;
    void *stack_base;
    uint32_t reserved1;
    uint32_t id;
    std::atomic<uint32_t> host_thread_id;
    std::atomic<pthread_t> thread;
    vos_sema_cb *event_sem;
    std::mutex event_lock;
    // The event word and its waiter fields, guarded by event_lock.
    uint32_t events;
    uint32_t wanted;
    uint32_t delivered;
    uint32_t wait_mode;
    uint32_t reserved2;
    uint32_t waiters;
    uint32_t sem_held;
    void *signal_stack;
    uint32_t exit_request;
    uint64_t reserved3[3];
    // Set by another task's delete; seen by this task at its next wait.
    pelk::kernel::TaskStop stop;
    // The socket the task blocks on, shut down by a delete; guarded by event_lock.
    int blocking_fd;
};

// Table state, read by the lock-free lookups.
extern std::atomic<uint32_t> m_uiTaskCBCnt;
extern std::atomic<uint32_t> m_uiTaskNum;

vos_errcode VOS_TaskInit();

vos_errcode TSK_TaskCreate(const char *name, vos_task_id *id, osal_thread_entry_fn wrapper,
                           vos_task_entry_fn entry, uint32_t priority, uint64_t stack_size,
                           uint32_t mode, const uint64_t *args);
// TSK_TaskCreate with tskAllTaskEntry; adds mode 0x01 when neither 0x02 nor
// 0x20 is set. The task starts at once.
vos_errcode VOS_TaskCreate(const char *name, vos_task_id *id, vos_task_entry_fn entry,
                           uint32_t priority, uint64_t stack_size, uint32_t mode,
                           const uint64_t *args);

// Deletes a task. The caller itself (0 or its own id) ends at once. Another
// task is asked to stop: its name is free at once, it ends at its next wait
// (keeping its id until then), and its registered blocking socket is shut
// down so that a blocking call returns.
vos_errcode VOS_TaskDelete(vos_task_id id);
// Ends the calling task; returns only when the caller is no task.
void VOS_TaskExit(uint32_t exit_value);

vos_task_id VOS_TaskIdGet(const char *name);
vos_task_id VOS_TaskCurrentIdGet();
vos_task_id VOS_TaskCurrentIdGetNoLock();
vos_tcb *TSK_TaskCbGet(vos_task_id id);
uint64_t VOS_TaskSysIdGet(vos_task_id id);
uint32_t VOS_TaskIdValidate(vos_task_id id);
vos_errcode VOS_TaskDelay(uint32_t ms);
vos_errcode VOS_EventWrite(vos_task_id id, uint32_t events);
vos_errcode VOS_TaskCreateHookReg(vos_task_hook_fn hook);
vos_errcode VOS_TaskDeleteHookReg(vos_task_hook_fn hook);

// Registers (fd >= 0) or clears (-1) the socket the calling task is about to
// block on, so that deleting the task can shut it down. 0, or 22 when the
// caller is no task.
vos_errcode VOS_TaskBlockingSocketSet(int fd);

// Reads events of the calling task's own control block: requested events,
// read mode (0x01 no wait, 0x02 any suffices), time-out in ms (0 = no limit).
vos_errcode tskEventRead(vos_tcb *tcb, uint32_t requested, uint32_t mode, uint32_t timeout_ms,
                         uint32_t *out);
vos_errcode tskEventWrite(vos_tcb *tcb, uint32_t events);
void *tskAllTaskEntry(void *arg);
void tskSyncAllTask(vos_task_hook_fn fn);
vos_task_id vosTaskIdGet(const char *name);
uint32_t tskValidTaskIdIs(vos_task_id id);
void OS_TaskExit(uint32_t exit_value);
vos_errcode OS_TaskTLSValueGet(vos_tcb **tcb);
vos_task_id OS_TaskIdGetUnSafe(pthread_t thread);
vos_tcb *tskTlsTaskCBGet();
void tskTlsTaskCBSet(vos_tcb *tcb);
uint32_t vosTaskRcbAppend(uint32_t growth_number);
