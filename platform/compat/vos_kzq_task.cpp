/*
 * Adapts one set of semaphore, task and lock-level calls to the base VOS and OSAL functions. Most
 * functions only reshape arguments, such as cutting task names to four characters, and pass on the
 * result. The lock-level part works as a nestable lock made of g_splmutex and g_threadid:
 * VOS_SplIMP returns a level, and the caller has to hand that same level back to VOS_Splx.
 */
#include <cstdio>

#include "platform/base/vos_errno.h"
#include "platform/compat/vos_kzq.h"
#include "platform/kernel/vos_task_v1.h"

// Error-checking mutexes refuse a second lock by their owner instead of hanging, and the static
// initialisers make them usable before any init call has run.
osal_lock m_stKZQTaskMutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
osal_lock g_splmutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
osal_lock g_splmutex_APP = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
// Handle of the thread holding g_splmutex through VOS_SplIMP, or 0 when nobody does.
std::atomic<pthread_t> g_threadid{0};

namespace {

// Mode bits a compatibility task keeps: no-lock, round robin and FIFO.
constexpr uint32_t kTaskModeMask = 0x23;
// Characters of a compatibility task name.
constexpr uint32_t kTaskShortNameLen = 4;

// The first four characters of name, zero-padded to the task name buffer.
struct ShortName {
    // Requires a non-null name. "timer01" becomes "time", so names that share their first four
    // characters look the same to a lookup.
    explicit ShortName(const char *name) {
        for (uint32_t i = 0; i < kTaskShortNameLen && name[i] != '\0'; ++i) {
            text[i] = name[i];
        }
    }
    char text[VOS_TASK_NAME_LEN + 1] = {};
};

}  // namespace

uint32_t VOS_Sm_Create(const char *name, uint32_t init_count, uint32_t flags, vos_sm_id *id) {
    return VOS_SmCCreate(name, init_count, (flags & 0x1) != 0 ? 2 : 1, id);
}

uint32_t VOS_Sm_Delete(vos_sm_id id) {
    return VOS_SmDelete(id);
}

uint32_t VOS_Sm_P(vos_sm_id id, uint32_t flags, uint32_t timeout_ms) {
    // Without the wait flag timeout_ms is ignored.
    if ((flags & VOS_KZQ_FLAG_WAIT) != 0) {
        return VOS_SmP(id, timeout_ms);
    }
    return VOS_Sm_AsyP(id, 0, 0);
}

uint32_t VOS_Sm_V(vos_sm_id id) {
    return VOS_SmV(id);
}

uint32_t KZQ_TaskInit() {
    // The lock is statically initialised as well, so a refused re-creation
    // leaves a usable lock behind.
    (void)OSAL_LockCreate(&m_stKZQTaskMutex);
    return VOS_OK;
}

// A null args is replaced by four zero words. Mode bits outside the mask are dropped silently:
// 0x5F is passed on as 0x03.
uint32_t VOS_T_Create(const char *name, uint32_t priority, uint32_t mode, uint64_t stack_size,
                      const uint64_t *args, vos_task_entry_fn entry, vos_task_id *id) {
    static constexpr uint64_t kNoArgs[4] = {0, 0, 0, 0};
    if (args == nullptr) {
        args = kNoArgs;
    }
    if (name == nullptr) {
        return VOS_CreateTaskEx(nullptr, nullptr, id, entry, priority, stack_size, args,
                                mode & kTaskModeMask);
    }
    const ShortName short_name(name);
    return VOS_CreateTaskEx(short_name.text, name, id, entry, priority, stack_size, args,
                            mode & kTaskModeMask);
}

uint32_t VOS_T_Delete(vos_task_id id) {
    return VOS_DeleteTask(id);
}

uint32_t VOS_T_Delay(uint32_t ms) {
    return VOS_TaskDelay(ms);
}

// On failure *id is set to the invalid id whenever id itself is non-null.
uint32_t VOS_T_GetID(const char *name, vos_task_id *id) {
    if (name == nullptr || id == nullptr) {
        if (id != nullptr) {
            *id = VOS_TASK_INVALID_ID;
        }
        return VOS_KZQ_FAIL;
    }
    *id = VOS_GetTaskID(ShortName(name).text);
    return *id == VOS_TASK_INVALID_ID ? VOS_KZQ_FAIL : VOS_OK;
}

uint32_t VOS_T_GetSelfID(vos_task_id *id) {
    if (id == nullptr) {
        return VOS_KZQ_FAIL;
    }
    *id = VOS_GetCurrentTaskID();
    return *id == VOS_TASK_INVALID_ID ? VOS_KZQ_FAIL : VOS_OK;
}

uint32_t VOS_T_IsActive(const char *name, uint32_t *active) {
    if (name == nullptr || active == nullptr) {
        return VOS_KZQ_FAIL;
    }
    const ShortName short_name(name);
    uint64_t thread = VOS_TASK_INVALID_SYSID;
    {
        // Held across both lookups, so the id and its thread stay consistent against code taking
        // the same lock.
        pelk::OsalLockGuard guard(&m_stKZQTaskMutex);
        const vos_task_id id = VOS_GetTaskID(short_name.text);
        if (id != VOS_TASK_INVALID_ID) {
            thread = VOS_GetSysTaskID(id);
        }
    }
    if (thread == VOS_TASK_INVALID_SYSID) {
        *active = 0;
        return VOS_KZQ_FAIL;
    }
    *active = 1;
    return VOS_OK;
}

uint32_t VOS_SplIni() {
    if (OSAL_LockCreate(&g_splmutex) != VOS_OK || OSAL_LockCreate(&g_splmutex_APP) != VOS_OK) {
        // The backslash and n after the stars are printed as they stand.
        std::fputs("***\\nVOS_SplIni ERROR!***\n", stdout);
        return VOS_KZQ_FAIL;
    }
    return VOS_OK;
}

// Returns 1 when this call took the lock and 0 when the thread already held it. In a nested pair
// the inner VOS_Splx(0) does nothing and the outer VOS_Splx(1) unlocks.
uint32_t VOS_SplIMP() {
    const pthread_t self = pthread_self();
    const pthread_t holder = g_threadid.load(std::memory_order_acquire);
    // Only the holder itself can see its own handle here: every other thread
    // reads either 0 or another thread's handle.
    if (holder != 0 && pthread_equal(holder, self) != 0) {
        return 0;
    }
    (void)OSAL_LockLock(&g_splmutex);
    // Written only once the mutex is held, so a waiting thread cannot overwrite the holder's
    // handle.
    g_threadid.store(self, std::memory_order_release);
    return 1;
}

void VOS_Splx(uint32_t level) {
    if (level != 1) {
        return;
    }
    // Cleared before unlocking; afterwards, the store could wipe out the handle of the next
    // holder.
    g_threadid.store(0, std::memory_order_release);
    (void)OSAL_LockUnLock(&g_splmutex);
}

uint32_t VOS_SplImp(uint32_t *level) {
    if (level == nullptr) {
        return VOS_KZQ_FAIL;
    }
    *level = VOS_SplIMP();
    return VOS_OK;
}

uint32_t VOS_SplX(uint32_t level) {
    VOS_Splx(level);
    return VOS_OK;
}
