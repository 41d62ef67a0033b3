/*
 * Wraps the host's pthread mutex behind null checks. Creating and destroying fold every host error
 * into one code each, while locking and unlocking hand the host's number back.
 */
#include "platform/core/osal_lock.h"

#include <cerrno>

namespace {

constexpr vos_errcode kLockDestroyRefused = 14;

}  // namespace

vos_errcode OSAL_LockCreate(osal_lock *lock) {
    if (lock == nullptr) {
        return VOS_ERRNO_INVAL;
    }
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        return VOS_ERRNO_INVAL;
    }
    // If the type cannot be set, the mutex is left uninitialised. The attribute object goes away
    // on either path, which a mutex already made from it does not notice.
    int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    if (rc == 0) {
        rc = pthread_mutex_init(lock, &attr);
    }
    (void)pthread_mutexattr_destroy(&attr);
    return rc == 0 ? VOS_OK : VOS_ERRNO_INVAL;
}

vos_errcode OSAL_LockDestroy(osal_lock *lock) {
    if (lock == nullptr || pthread_mutex_destroy(lock) != 0) {
        return kLockDestroyRefused;
    }
    return VOS_OK;
}

uint32_t OSAL_LockLock(osal_lock *lock) {
    if (lock == nullptr) {
        return EINVAL;
    }
    return static_cast<uint32_t>(pthread_mutex_lock(lock));
}

uint32_t OSAL_LockUnLock(osal_lock *lock) {
    if (lock == nullptr) {
        return EINVAL;
    }
    return static_cast<uint32_t>(pthread_mutex_unlock(lock));
}
