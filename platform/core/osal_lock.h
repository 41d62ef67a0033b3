// The platform's mutex: one error-checking host mutex in memory the caller
// owns. Taking it twice from one thread is an error the host reports, not a
// deadlock.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "platform/base/vos_types.h"

using osal_lock = pthread_mutex_t;

// Initialises an error-checking mutex in *lock: 0, or 22 when the host refuses.
vos_errcode OSAL_LockCreate(osal_lock *lock);
// 0, or 14 when the host refuses (for instance a locked mutex).
vos_errcode OSAL_LockDestroy(osal_lock *lock);
// The host's result unchanged (EDEADLK for a second take by the owner).
uint32_t OSAL_LockLock(osal_lock *lock);
// The host's result unchanged (EPERM when the caller does not hold it).
uint32_t OSAL_LockUnLock(osal_lock *lock);

namespace pelk {

// Holds an OSAL lock for a scope. The lock is error-checking, so a guard on a
// lock the thread already holds takes nothing and releases nothing.
class OsalLockGuard {
public:
    explicit OsalLockGuard(osal_lock *lock) : lock_(lock), held_(OSAL_LockLock(lock) == 0) {}
    ~OsalLockGuard() { unlock(); }
    OsalLockGuard(const OsalLockGuard &) = delete;
    OsalLockGuard &operator=(const OsalLockGuard &) = delete;

    // False when the lock could not be taken (the thread already holds it).
    bool held() const { return held_; }

    void unlock() {
        if (held_) {
            (void)OSAL_LockUnLock(lock_);
            held_ = false;
        }
    }

private:
    osal_lock *lock_;
    bool held_;
};

}  // namespace pelk
