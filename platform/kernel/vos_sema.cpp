/*
 * Implements counting semaphores on a mutex and a condition variable, plus a second interface that
 * names them by small numeric ids. Operations go through sema_enter, which checks the handle
 * against a registry of live blocks and returns with the semaphore's mutex held; sema_leave
 * releases it. A P that finds no count sleeps in sema_wait, where it can also be ended by a
 * request to stop its task. Locks are taken in the order registry, then semaphore mutex. The id
 * functions look up a slot and pass its handle on, so an empty slot fails as an invalid handle.
 */
#include "platform/kernel/vos_sema.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_set>

#include "platform/kernel/kernel_internal.h"
#include "platform/kernel/kernel_report.h"
#include "platform/base/vos_errno.h"

// Lives from sema_create until VOS_SemaDelete. The count and waiters change only under lock, and
// the address doubles as the handle that callers hold.
struct vos_sema_cb {
    uint32_t magic;
    uint32_t mode;
    char name[16];
    uint16_t flags;
    int32_t count;
    pthread_mutex_t lock;
    pthread_cond_t wakeup;  // runs on the monotonic clock
    uint32_t waiters;       // threads inside P, guarded by lock
};

namespace {

using pelk::kernel::kModSema;
using pelk::kernel::kModSm4;
using pelk::kernel::report;

// The largest value the signed count field can hold.
constexpr uint32_t kMaxInitCount = 0x7FFFFFFF;
constexpr char kDefaultName[] = "VOS_Sema";

// Every live block is registered here, so that a null, stale or foreign handle
// is turned away without reading the memory it points at. An operation holds
// the registry shared until it holds the semaphore's own mutex, and delete
// holds it exclusively, so a block cannot vanish under an operation that
// found it. Never destroyed: detached tasks may still use semaphores while
// the process exits.
struct SemaRegistry {
    std::shared_mutex lock;
    std::unordered_set<const vos_sema_cb *> live;
};
// Built on first use; the language makes that initialisation happen once even when several threads
// arrive together.
SemaRegistry &registry() {
    static auto *instance = new SemaRegistry;
    return *instance;
}

// Serialises the filling and clearing of id slots. It is not held while an operation runs on the
// semaphore itself.
std::mutex m_SmOsalLock;
// Read without m_SmOsalLock by P, asynchronous P and V.
std::array<std::atomic<vos_sema_cb *>, VOS_MAX_SEMA4 + 1> g_SemaV1CB{};

// Prints the handle's address but never reads through it, as the block may already be freed.
vos_errcode invalid_handle(const char *op, const vos_sema_cb *sem, uint16_t line) {
    return report(VOS_ERRNO_INVAL, kModSema, "vos_sema", line, "[BRENVO-%s]:Inval param sem(0x%p).",
                  op, static_cast<const void *>(sem));
}

// Checks the handle and locks the semaphore's mutex. 0 with the mutex held,
// else the reported failure.
vos_errcode sema_enter(vos_sema_cb *sem, const char *op) {
    std::shared_lock guard(registry().lock);
    // The order matters: magic may be read only after the registry has confirmed that the block is
    // live.
    if (sem == nullptr || !registry().live.contains(sem) || sem->magic != VOS_SEMA_MAGIC) {
        return invalid_handle(op, sem, __LINE__);
    }
    // Taken while the registry is still held shared. Releasing the registry first would let a
    // delete free the block before the lock is reached.
    const int rc = pthread_mutex_lock(&sem->lock);
    if (rc != 0) {
        return report(VOS_TrStdErrCode(rc), kModSema, "vos_sema", __LINE__,
                      "[BRENVO-%s]:sem(0x%p), pthread_mutex_lock fail.", op,
                      static_cast<void *>(sem));
    }
    return VOS_OK;
}

vos_errcode sema_leave(vos_sema_cb *sem, const char *op) {
    const int rc = pthread_mutex_unlock(&sem->lock);
    if (rc != 0) {
        return report(VOS_TrStdErrCode(rc), kModSema, "vos_sema", __LINE__,
                      "[BRENVO-%s]:sem(0x%p), pthread_mutex_unlock fail.", op,
                      static_cast<void *>(sem));
    }
    return VOS_OK;
}

// Turns a relative time-out into the absolute time that pthread_cond_timedwait expects, on the
// same monotonic clock as the condition variable, so setting the wall clock does not shift it.
// From 10.7 s, 1500 ms gives 11 s and 1200000000 ns, which carries to 12.2 s.
timespec deadline_after(uint32_t timeout_ms) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(timeout_ms / 1000);
    long nsec = now.tv_nsec + static_cast<long>(timeout_ms % 1000) * 1000000L;
    // One carry is enough: both parts are below a full second, so their sum stays below two.
    if (nsec >= 1000000000L) {
        nsec -= 1000000000L;
        deadline.tv_sec += 1;
    }
    deadline.tv_nsec = nsec;
    return deadline;
}

// Builds the block completely before registering it, so no operation accepts a half-made
// semaphore. Each failure undoes the steps done so far, and *out is written only on success.
vos_errcode sema_create(const char *op, const char *name, uint32_t mode, uint32_t init_count,
                        uint32_t flags, vos_sema_cb **out) {
    const char *shown = name != nullptr ? name : kDefaultName;
    if (out == nullptr) {
        return report(VOS_ERRNO_INVAL, kModSema, "vos_sema", __LINE__,
                      "[BRENVO-%s]:SemName(%s), the Param pSem is null.", op, shown);
    }
    if (init_count > kMaxInitCount) {
        return report(VOS_ERRNO_INVAL, kModSema, "vos_sema", __LINE__,
                      "[BRENVO-%s]:Inval param uiSemInit(%u).", op, init_count);
    }
    auto *sem = static_cast<vos_sema_cb *>(std::calloc(1, sizeof(vos_sema_cb)));
    if (sem == nullptr) {
        return report(VOS_ERRNO_NOMEM, kModSema, "vos_sema", __LINE__,
                      "[BRENVO-%s]:SemName(%s), VOS_Malloc(%lu) fail.", op, shown,
                      static_cast<unsigned long>(sizeof(vos_sema_cb)));
    }
    int rc = pthread_mutex_init(&sem->lock, nullptr);
    if (rc != 0) {
        std::free(sem);
        return report(VOS_TrStdErrCode(rc), kModSema, "vos_sema", __LINE__,
                      "[BRENVO-%s]:SemName(%s), pthread_mutex_init fail, errno:[%d].", op, shown,
                      rc);
    }
    pthread_condattr_t attr;
    rc = pthread_condattr_init(&attr);
    if (rc == 0) {
        // Must match the clock used by deadline_after; against the default realtime clock, the
        // deadlines would mean a different moment.
        rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (rc == 0) {
            rc = pthread_cond_init(&sem->wakeup, &attr);
        }
        // The attributes are needed only while the condition variable is being initialised, so
        // they go whether or not that worked.
        pthread_condattr_destroy(&attr);
    }
    // Any non-zero rc means that the condition variable does not exist, so only the mutex is
    // destroyed here.
    if (rc != 0) {
        pthread_mutex_destroy(&sem->lock);
        std::free(sem);
        return report(VOS_TrStdErrCode(rc), kModSema, "vos_sema", __LINE__,
                      "[BRENVO-%s]:SemName(%s), pthread_cond_init fail, errno:[%d].", op, shown,
                      rc);
    }
    sem->mode = mode;
    sem->count = static_cast<int32_t>(init_count);
    sem->flags = static_cast<uint16_t>(flags);
    // Copies at most 15 characters; the zeroed block supplies the terminating zero for longer
    // names.
    std::strncpy(sem->name, shown, sizeof sem->name - 1);
    sem->magic = VOS_SEMA_MAGIC;
    {
        std::unique_lock guard(registry().lock);
        try {
            // From here on the handle is accepted. Inserting may allocate memory, and a failure
            // has to come back as an error code rather than an exception.
            registry().live.insert(sem);
        } catch (const std::bad_alloc &) {
            guard.unlock();
            pthread_cond_destroy(&sem->wakeup);
            pthread_mutex_destroy(&sem->lock);
            std::free(sem);
            return report(VOS_ERRNO_NOMEM, kModSema, "vos_sema", __LINE__,
                          "[BRENVO-%s]:SemName(%s), VOS_Malloc(%lu) fail.", op, shown,
                          static_cast<unsigned long>(sizeof(vos_sema_cb)));
        }
    }
    *out = sem;
    return VOS_OK;
}

// Waits for a count with the mutex held. Returns with the mutex still held;
// a stopped task ends here.
vos_errcode sema_wait(vos_sema_cb *sem, uint32_t timeout_ms) {
    pelk::kernel::TaskStop *stop = pelk::kernel::current_task_stop();
    // Worked out once, before the loop, so that wake-ups without a count do not extend the
    // time-out. The zero value for an unlimited wait is never used.
    const timespec deadline = timeout_ms != 0 ? deadline_after(timeout_ms) : timespec{};
    // Marks the semaphore as busy for VOS_SemaDelete while the wait below has the mutex released.
    // Every way out of this function takes it back.
    ++sem->waiters;
    // A loop, because a wake-up does not promise a count: it may be spurious, meant for a stopped
    // task, or another thread may have taken the count first.
    while (sem->count <= 0) {
        if (stop != nullptr) {
            // Published before the request is read; the deleter writes the
            // request before it reads this, so one of the two sees the other.
            stop->waiting_on.store(sem);
            // Tested with the mutex held. sema_wake_all needs the same mutex to broadcast, so its
            // wake-up cannot slip in between this test and the wait.
            if (stop->requested.load()) {
                stop->waiting_on.store(nullptr);
                --sem->waiters;
                // The ending thread must leave neither the mutex locked nor itself counted, or
                // others would block and the semaphore could not be deleted.
                pthread_mutex_unlock(&sem->lock);
                pelk::kernel::task_exit_on_stop();
            }
        }
        const int rc = timeout_ms == 0
                           ? pthread_cond_wait(&sem->wakeup, &sem->lock)
                           : pthread_cond_timedwait(&sem->wakeup, &sem->lock, &deadline);
        // Withdrawn after every wake-up, so the entry stands only while the task is about to wait
        // or waiting here.
        if (stop != nullptr) {
            stop->waiting_on.store(nullptr);
        }
        if (rc == ETIMEDOUT) {
            // A time-out is an expected outcome: no report, error number untouched.
            --sem->waiters;
            return VOS_ERRNO_TIMEDOUT;
        }
        if (rc != 0) {
            --sem->waiters;
            return report(VOS_TrStdErrCode(rc), kModSema, "vos_sema", __LINE__,
                          timeout_ms == 0
                              ? "[BRENVO-%s]:Sem(0x%p), pthread_cond_wait fail, errno:[%d]."
                              : "[BRENVO-%s]:Sem(0x%p), pthread_cond_timedwait fail, errno:[%d].",
                          "VOS_SemaP", static_cast<void *>(sem), rc);
        }
    }
    --sem->waiters;
    return VOS_OK;
}

// The id must already be checked against VOS_MAX_SEMA4. Slot 0 is never filled, so id 0 yields
// null like any free slot.
vos_sema_cb *slot_get(vos_sm_id id) {
    return g_SemaV1CB[id].load(std::memory_order_acquire);
}

}  // namespace

namespace pelk::kernel {

// Wakes all waiters because a condition variable cannot single out one thread. Those without a
// count or a stop request go back to waiting. A handle that is no longer live is passed over
// without a report.
void sema_wake_all(vos_sema_cb *sem) {
    std::shared_lock guard(registry().lock);
    if (sem == nullptr || !registry().live.contains(sem)) {
        return;
    }
    pthread_mutex_lock(&sem->lock);
    pthread_cond_broadcast(&sem->wakeup);
    pthread_mutex_unlock(&sem->lock);
}

}  // namespace pelk::kernel

vos_errcode vosSemaInit() {
    return VOS_OK;
}

vos_errcode VOS_SemaCreate(const char *name, uint32_t init_count, uint32_t flags,
                           vos_sema_cb **sem) {
    return sema_create("VOS_SemaCreate", name, VOS_SEMA_COUNTING, init_count, flags, sem);
}

vos_errcode VOS_SemaBCreate(const char *name, uint32_t init_count, uint32_t flags,
                            vos_sema_cb **sem) {
    // Checked here because sema_create accepts any start value up to 0x7FFFFFFF.
    if (init_count > 1) {
        return report(VOS_ERRNO_INVAL, kModSema, "vos_sema", __LINE__,
                      "[BRENVO-%s]:scSemName(%s), Inval param uiSemInit(%u).", "VOS_SemaBCreate",
                      name != nullptr ? name : kDefaultName, init_count);
    }
    return sema_create("VOS_SemaBCreate", name, VOS_SEMA_BINARY, init_count, flags, sem);
}

// Takes one count, waiting if there is none; a time-out of 0 waits without limit. A stop request
// is looked at only when the task has to wait, so a P that finds a count succeeds regardless.
vos_errcode VOS_SemaP(vos_sema_cb *sem, uint32_t timeout_ms) {
    vos_errcode rc = sema_enter(sem, "VOS_SemaP");
    if (rc != VOS_OK) {
        return rc;
    }
    if (sem->count <= 0) {
        rc = sema_wait(sem, timeout_ms);
        if (rc != VOS_OK) {
            // sema_wait returns with the mutex held on failure too, so it has to be released here;
            // the wait's own code is what the caller gets.
            sema_leave(sem, "VOS_SemaP");
            return rc;
        }
    }
    --sem->count;
    return sema_leave(sem, "VOS_SemaP");
}

vos_errcode VOS_SemaAsynP(vos_sema_cb *sem) {
    const vos_errcode rc = sema_enter(sem, "VOS_SemaAsynP");
    if (rc != VOS_OK) {
        return rc;
    }
    if (sem->count <= 0) {
        sema_leave(sem, "VOS_SemaAsynP");
        // Finding no count is an answer, not a failure: the error number stays.
        return VOS_ERRNO_BUSY;
    }
    --sem->count;
    return sema_leave(sem, "VOS_SemaAsynP");
}

vos_errcode VOS_SemaV(vos_sema_cb *sem) {
    const vos_errcode rc = sema_enter(sem, "VOS_SemaV");
    if (rc != VOS_OK) {
        return rc;
    }
    // Raised before the signal and under the mutex, so the woken thread finds the count once it
    // gets the lock. One signal is enough, as one V lets one waiter through.
    ++sem->count;
    const int signal_rc = pthread_cond_signal(&sem->wakeup);
    if (signal_rc != 0) {
        // Nobody was woken, so the count is taken back and a failed V leaves the semaphore as it
        // was.
        --sem->count;
        sema_leave(sem, "VOS_SemaV");
        return report(VOS_TrStdErrCode(signal_rc), kModSema, "vos_sema", __LINE__,
                      "[BRENVO-%s]:Sem(0x%p), pthread_cond_signal fail, errno:[%d].", "VOS_SemaV",
                      static_cast<void *>(sem), signal_rc);
    }
    return sema_leave(sem, "VOS_SemaV");
}

vos_errcode VOS_SemaDelete(vos_sema_cb *sem) {
    // Exclusive, so no operation can be between finding the block and locking its mutex. One that
    // already holds the mutex is waited for below.
    std::unique_lock guard(registry().lock);
    if (sem == nullptr || !registry().live.contains(sem) || sem->magic != VOS_SEMA_MAGIC) {
        guard.unlock();
        return invalid_handle("VOS_SemaDelete", sem, __LINE__);
    }
    pthread_mutex_lock(&sem->lock);
    // Includes threads that have been signalled but have not yet got the mutex back, since they
    // still count as waiters.
    const uint32_t waiters = sem->waiters;
    pthread_mutex_unlock(&sem->lock);
    if (waiters != 0) {
        // Destroying a condition variable that threads still wait on would
        // strand them; the semaphore stays as it is.
        guard.unlock();
        return report(VOS_ERRNO_BUSY, kModSema, "vos_sema", __LINE__,
                      "[BRENVO-%s]:Sem(0x%p), pthread_cond_destroy fail, errno:[%d].",
                      "VOS_SemaDelete", static_cast<void *>(sem), EBUSY);
    }
    int rc = pthread_mutex_destroy(&sem->lock);
    if (rc != 0) {
        guard.unlock();
        return report(VOS_TrStdErrCode(rc), kModSema, "vos_sema", __LINE__,
                      "[BRENVO-%s]:Sem(0x%p), pthread_mutex_destroy fail, errno:[%d].",
                      "VOS_SemaDelete", static_cast<void *>(sem), rc);
    }
    rc = pthread_cond_destroy(&sem->wakeup);
    if (rc != 0) {
        // The mutex is already gone at this point, while the block stays registered, so it is set
        // up again for later operations.
        pthread_mutex_init(&sem->lock, nullptr);
        guard.unlock();
        return report(VOS_TrStdErrCode(rc), kModSema, "vos_sema", __LINE__,
                      "[BRENVO-%s]:Sem(0x%p), pthread_cond_destroy fail, errno:[%d].",
                      "VOS_SemaDelete", static_cast<void *>(sem), rc);
    }
    // Unregistered before it is freed, so a later call with this handle is turned away without
    // touching the memory.
    registry().live.erase(sem);
    sem->magic = 0;
    guard.unlock();
    std::free(sem);
    return VOS_OK;
}

vos_errcode Sema4Init() {
    std::lock_guard guard(m_SmOsalLock);
    return VOS_OK;
}

vos_errcode VOS_SmCCreate(const char *name, uint32_t init_count, uint32_t flags, vos_sm_id *id) {
    if (id == nullptr) {
        return report(VOS_ERRNO_INVAL, kModSm4, "vos_sm4", __LINE__,
                      "[BRENVO-%s]:The Param pulSmID is null.", "VOS_SmCCreate");
    }
    // Refuses flags with both low bits set, such as 3 or 7; 1, 2 and 4 pass. The value is not
    // handed on: the semaphore is created with flags 1.
    if ((flags & 0x3u) == 0x3u) {
        return report(VOS_ERRNO_INVAL, kModSm4, "vos_sm4", __LINE__,
                      "[BRENVO-%s]:Invalid ulFlags(%u).", "VOS_SmCCreate", flags);
    }
    vos_sema_cb *sem = nullptr;
    const vos_errcode rc = VOS_SemaCreate(name, init_count, 1, &sem);
    if (rc != VOS_OK) {
        return report(rc, kModSm4, "vos_sm4", __LINE__, "[BRENVO-%s]:Create Sema failed!",
                      "VOS_SmCCreate");
    }
    {
        std::lock_guard guard(m_SmOsalLock);
        // Takes the lowest free id, starting at 1, so the id of a deleted semaphore is given out
        // again.
        for (vos_sm_id slot = 1; slot <= VOS_MAX_SEMA4; ++slot) {
            if (g_SemaV1CB[slot].load(std::memory_order_relaxed) == nullptr) {
                g_SemaV1CB[slot].store(sem, std::memory_order_release);
                *id = slot;
                return VOS_OK;
            }
        }
    }
    // No slot was free. The semaphore was never published under an id, so it is simply deleted
    // again.
    VOS_SemaDelete(sem);
    return report(VOS_ERRNO_NOMEM, kModSm4, "vos_sm4", __LINE__, "[BRENVO-%s]:CB for sema is full.",
                  "VOS_SmCCreate");
}

vos_errcode VOS_SmP(vos_sm_id id, uint32_t timeout_ms) {
    if (id > VOS_MAX_SEMA4) {
        return report(VOS_ERRNO_INVAL, kModSm4, "vos_sm4", __LINE__,
                      "[BRENVO-%s]:The param ulSmID(%u) is greater than MaxSema4(%u).", "VOS_SmP",
                      id, VOS_MAX_SEMA4);
    }
    const vos_errcode rc = VOS_SemaP(slot_get(id), timeout_ms);
    // VOS_SemaP leaves the error number alone on a time-out, whereas callers of this interface
    // find the time-out there as well.
    if (rc == VOS_ERRNO_TIMEDOUT) {
        VOS_ErrorNoSet(rc);
    }
    return rc;
}

// Never waits. When there is no count, the busy code is passed through and, unlike a time-out in
// VOS_SmP, is not stored in the error number.
vos_errcode VOS_Sm_AsyP(vos_sm_id id, uint32_t /*unused1*/, uint32_t /*unused2*/) {
    if (id > VOS_MAX_SEMA4) {
        return report(VOS_ERRNO_INVAL, kModSm4, "vos_sm4", __LINE__,
                      "[BRENVO-%s]:Invalid ulSmID(%u).", "VOS_Sm_AsyP", id);
    }
    return VOS_SemaAsynP(slot_get(id));
}

vos_errcode VOS_SmV(vos_sm_id id) {
    if (id > VOS_MAX_SEMA4) {
        return report(VOS_ERRNO_INVAL, kModSm4, "vos_sm4", __LINE__,
                      "[BRENVO-%s]:Invalid ulSmID(%u).", "VOS_SmV", id);
    }
    // The kernel's code stays in the error number; the caller sees 22.
    return VOS_SemaV(slot_get(id)) == VOS_OK ? VOS_OK : VOS_ERRNO_INVAL;
}

vos_errcode VOS_SmDelete(vos_sm_id id) {
    if (id > VOS_MAX_SEMA4) {
        return report(VOS_ERRNO_INVAL, kModSm4, "vos_sm4", __LINE__,
                      "[BRENVO-%s]:Invalid ulSmID(%u).", "VOS_SmDelete", id);
    }
    // Deleted first and the slot cleared only on success, so a semaphore that still has waiters
    // keeps its id and stays usable.
    const vos_errcode rc = VOS_SemaDelete(slot_get(id));
    if (rc != VOS_OK) {
        return rc;
    }
    std::lock_guard guard(m_SmOsalLock);
    g_SemaV1CB[id].store(nullptr, std::memory_order_release);
    return VOS_OK;
}
