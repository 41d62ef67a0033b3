/*
 * Keeps a side table, indexed by task id, that pairs task control blocks with long names, and
 * wraps task entries so that they hold back until dispatching is enabled. TSK_TaskInit registers
 * the handlers that fill and clear the slots; lookups give null until it has published the table.
 * VOS_CreateTaskEx starts tasks through tskAllAdaptTaskEntry, which polls the flag that
 * VOS_TaskEnableDispatching sets and then runs the task body.
 */
#include "platform/kernel/vos_task_v1.h"

#include <cstring>
#include <mutex>
#include <new>

#include "platform/kernel/kernel_internal.h"
#include "platform/kernel/kernel_report.h"
#include "platform/core/osal_time.h"
#include "platform/base/vos_errno.h"

std::atomic<uint32_t> g_uiV1TaskNum{0};

namespace {

using pelk::kernel::kModTask;
using pelk::kernel::report;

std::atomic<uint32_t> m_TaskDispatching{0};
// Stored with release once the zeroed table is complete and loaded with acquire, so a thread that
// sees the pointer also sees the cleared entries.
std::atomic<tsk_v1_entry *> g_pTaskCB{nullptr};

tsk_v1_entry *entry_get(vos_task_id id) {
    tsk_v1_entry *table = g_pTaskCB.load(std::memory_order_acquire);
    // Ids index the table directly: 100 is the last valid one and 101 gives null. So does 0, which
    // callers must resolve to a real id first.
    if (table == nullptr || id == VOS_TASK_SELF || id > g_TaskModInfo) {
        return nullptr;
    }
    return &table[id];
}

}  // namespace

void TSK_TaskCreateHandle(vos_task_id id) {
    if (id > g_TaskModInfo) {
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        return;
    }
    tsk_v1_entry *entry = entry_get(id);
    if (entry == nullptr) {
        return;
    }
    entry->tcb.store(TSK_TaskCbGet(id), std::memory_order_release);
    g_uiV1TaskNum.fetch_add(1);
}

void TSK_TaskDeleteHandle(vos_task_id id) {
    if (id > g_TaskModInfo) {
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        return;
    }
    tsk_v1_entry *entry = entry_get(id);
    if (entry == nullptr) {
        return;
    }
    entry->tcb.store(nullptr, std::memory_order_release);
    // Keeps the next task with this id from inheriting the old name.
    entry->long_name[0] = '\0';
}

vos_errcode TSK_TaskInit() {
    VOS_TaskCreateHookReg(TSK_TaskCreateHandle);
    VOS_TaskDeleteHookReg(TSK_TaskDeleteHandle);
    if (g_pTaskCB.load() == nullptr) {
        // One slot more than the highest id, since slot 0 stays unused; the trailing () zeroes the
        // array, so tcb starts out null.
        auto *table = new (std::nothrow) tsk_v1_entry[g_TaskModInfo + 1]();
        if (table == nullptr) {
            return report(VOS_ERRNO_NOMEM, kModTask, "vos_task_v1", __LINE__,
                          "[BRENVO-%s]:malloc V1 task table fail.", "TSK_TaskInit");
        }
        g_pTaskCB.store(table, std::memory_order_release);
    }
    // Has to follow the publishing of the table, because the create handler silently drops ids
    // while there is none.
    tskSyncAllTask(TSK_TaskCreateHandle);
    return VOS_OK;
}

void *tskAllAdaptTaskEntry(void *arg) {
    auto *tcb = static_cast<vos_tcb *>(arg);
    if (tcb == nullptr) {
        return nullptr;
    }
    if (tcb->entry == nullptr) {
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        return nullptr;
    }
    if (OSAL_TaskCancelTypeSet() != VOS_OK) {
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        return nullptr;
    }
    // Known as the current task already while it waits, so that a delete
    // ends it here.
    OS_TaskTLSValueSet(tcb);
    if ((tcb->mode & VOS_TASK_MODE_NODISPATCHWAIT) == 0) {
        while (m_TaskDispatching.load() == 0) {
            // A stop request counts only once created is set; the poll step delays its notice by
            // about 10 ms.
            if (tcb->created.load() != 0 && tcb->stop.requested.load()) {
                VOS_TaskExit(0);
            }
            OSAL_TaskDelay(VOS_TASK_DISPATCH_POLL_MS);
        }
        if (tcb->exit_request == 1) {
            VOS_TaskExit(0);
        }
    }
    const bool bracket = (tcb->mode & VOS_TASK_MODE_NOLOCK) == 0;
    if (bracket) {
        OSAL_TaskLock();
    }
    tskAllTaskEntry(tcb);
    if (bracket) {
        OSAL_TaskUnlock();
    }
    return nullptr;
}

vos_errcode VOS_CreateTaskEx(const char *short_name, const char *long_name, vos_task_id *id,
                             vos_task_entry_fn entry, uint32_t priority, uint64_t stack_size,
                             const uint64_t *args, uint32_t mode) {
    const vos_errcode rc = TSK_TaskCreate(short_name, id, tskAllAdaptTaskEntry, entry, priority,
                                          stack_size, mode, args);
    if (rc != VOS_OK) {
        return rc;
    }
    std::lock_guard table(pelk::kernel::task_table_lock());
    tsk_v1_entry *v1 = entry_get(*id);
    // A task can lack a V1 entry, for example with an id above 100; its long name is then dropped
    // and the call still succeeds.
    if (v1 != nullptr && v1->tcb.load() != nullptr) {
        const char *text = long_name != nullptr ? long_name : "";
        // strncpy adds no terminator when the text fills the limit: of a 60-character name 51 are
        // kept, and index 51 takes the zero.
        std::strncpy(v1->long_name, text, VOS_TASK_LONG_NAME_LEN);
        v1->long_name[VOS_TASK_LONG_NAME_LEN] = '\0';
    }
    return VOS_OK;
}

void VOS_TaskEnableDispatching() {
    m_TaskDispatching.store(1);
}

uint32_t VOS_TaskIsDispatching() {
    return m_TaskDispatching.load() != 0 ? 1 : 0;
}

tsk_v1_entry *TSK_GetTaskCb(vos_task_id id) {
    if (id == VOS_TASK_SELF) {
        const vos_tcb *self = TSK_TaskCbGet(VOS_TASK_SELF);
        if (self == nullptr) {
            return nullptr;
        }
        id = self->id;
    }
    tsk_v1_entry *entry = entry_get(id);
    if (entry == nullptr || entry->tcb.load(std::memory_order_acquire) == nullptr) {
        return nullptr;
    }
    return entry;
}

vos_errcode TSK_TaskLongNameGet(vos_task_id id, char *out, uint32_t size) {
    if (out == nullptr || size == 0) {
        return VOS_ERRNO_INVAL;
    }
    std::lock_guard table(pelk::kernel::task_table_lock());
    tsk_v1_entry *entry = TSK_GetTaskCb(id);
    if (entry == nullptr) {
        out[0] = '\0';
        return VOS_ERRNO_INVAL;
    }
    // With size 8 at most 7 characters are copied; size 1 gives an empty string.
    std::strncpy(out, entry->long_name, size - 1);
    out[size - 1] = '\0';
    return VOS_OK;
}

vos_task_id VOS_GetCurrentTaskID() {
    return VOS_TaskCurrentIdGet();
}

vos_errcode VOS_DeleteTask(vos_task_id id) {
    return VOS_TaskDelete(id);
}

vos_task_id VOS_GetTaskID(const char *name) {
    return VOS_TaskIdGet(name);
}

uint64_t VOS_GetSysTaskID(vos_task_id id) {
    return VOS_TaskSysIdGet(id);
}
