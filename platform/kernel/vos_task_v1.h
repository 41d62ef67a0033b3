// Adaptation layer for callers of the older ("V1") task interface: tasks whose
// entry first waits until the platform has finished starting, and a fixed
// table of 100 entries mirroring the task table.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kernel/vos_task.h"

// Entries of the V1 table (ids 1 to 100; slot 0 stays empty).
inline constexpr uint32_t g_TaskModInfo = 100;
// Characters of a long task name.
inline constexpr uint32_t VOS_TASK_LONG_NAME_LEN = 51;
// Step of the wait for dispatching, in milliseconds.
inline constexpr uint32_t VOS_TASK_DISPATCH_POLL_MS = 10;

struct tsk_v1_entry {
    std::atomic<vos_tcb *> tcb;                  // null when no task has this id
    char long_name[VOS_TASK_LONG_NAME_LEN + 1];  // guarded by the task table lock
};

// Tasks the create hook counted.
extern std::atomic<uint32_t> g_uiV1TaskNum;

vos_errcode TSK_TaskInit();
// Creates a task whose entry waits for dispatching unless mode has 0x10.
vos_errcode VOS_CreateTaskEx(const char *short_name, const char *long_name, vos_task_id *id,
                             vos_task_entry_fn entry, uint32_t priority, uint64_t stack_size,
                             const uint64_t *args, uint32_t mode);
void VOS_TaskEnableDispatching();
uint32_t VOS_TaskIsDispatching();
// The V1 entry of a task (0 = self), or null above 100 or without a task.
tsk_v1_entry *TSK_GetTaskCb(vos_task_id id);
// Copies the long name of a task into out (size bytes, terminated). 0, or 22.
vos_errcode TSK_TaskLongNameGet(vos_task_id id, char *out, uint32_t size);

vos_task_id VOS_GetCurrentTaskID();
vos_errcode VOS_DeleteTask(vos_task_id id);
vos_task_id VOS_GetTaskID(const char *name);
uint64_t VOS_GetSysTaskID(vos_task_id id);

void TSK_TaskCreateHandle(vos_task_id id);
void TSK_TaskDeleteHandle(vos_task_id id);
void *tskAllAdaptTaskEntry(void *arg);
