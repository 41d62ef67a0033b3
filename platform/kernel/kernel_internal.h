// Seams between the kernel's own services; not for use outside the kernel.
#pragma once

#include <atomic>
#include <mutex>

struct vos_sema_cb;

namespace pelk::kernel {

// How a task learns that another task deleted it: the deleter sets requested
// and wakes the semaphore the task waits on; the task ends at that wait.
struct TaskStop {
    std::atomic<bool> requested{false};
    std::atomic<vos_sema_cb *> waiting_on{nullptr};
};

// The calling thread's stop state when it is a fully created task, else null.
TaskStop *current_task_stop();

// Ends the calling task after a stop request. Does not return.
[[noreturn]] void task_exit_on_stop();

// The task table lock (m_TaskPCBTblLock), for the V1 table's name field.
std::mutex &task_table_lock();

// Wakes every waiter of sem when sem is still a live semaphore.
void sema_wake_all(vos_sema_cb *sem);

}  // namespace pelk::kernel
