/*
 * Checks the platform lock through its return codes and through real contention. One test walks a
 * single lock through misuse and recovery, one passes null to the create, take, release and
 * destroy calls, and one lets four threads share a counter. Each lock is destroyed after its last
 * release, when no thread uses it any more.
 */
#include "platform/core/osal_lock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace {

// ThreadSanitizer reports the deliberate misuse itself: the case is not
// built there (a skipped test would fail the run).
#if !defined(PELK_TSAN)
TEST(OsalLock, ErrorCheckingMutexReportsMisuseInsteadOfBlocking) {
    osal_lock lock;
    ASSERT_EQ(OSAL_LockCreate(&lock), 0u);
    struct Step {
        const char *name;
        uint32_t (*op)(osal_lock *);
        uint32_t result;
    };
    // The steps share one lock and depend on their order: the second take must meet the lock still
    // held by the first, and gets EDEADLK instead of hanging.
    const std::vector<Step> steps = {
        {"unlock while not held", &OSAL_LockUnLock, static_cast<uint32_t>(EPERM)},
        {"first take", &OSAL_LockLock, 0},
        {"second take by the owner", &OSAL_LockLock, static_cast<uint32_t>(EDEADLK)},
        {"release", &OSAL_LockUnLock, 0},
        {"take again", &OSAL_LockLock, 0},
    };
    for (const auto &s : steps) {
        EXPECT_EQ(s.op(&lock), s.result) << s.name;
    }
    // A locked mutex cannot be destroyed.
    EXPECT_EQ(OSAL_LockDestroy(&lock), 14u);
    EXPECT_EQ(OSAL_LockUnLock(&lock), 0u);
    EXPECT_EQ(OSAL_LockDestroy(&lock), 0u);
}
#endif

TEST(OsalLock, NullLockIsRefused) {
    EXPECT_EQ(OSAL_LockCreate(nullptr), 22u);
    EXPECT_EQ(OSAL_LockLock(nullptr), static_cast<uint32_t>(EINVAL));
    EXPECT_EQ(OSAL_LockUnLock(nullptr), static_cast<uint32_t>(EINVAL));
    EXPECT_EQ(OSAL_LockDestroy(nullptr), 14u);
}

TEST(OsalLock, ExcludesOtherThreads) {
    osal_lock lock;
    ASSERT_EQ(OSAL_LockCreate(&lock), 0u);
    // A plain long, so the lock alone keeps increments from getting lost: 4 threads times 10000
    // rounds must give 40000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                ASSERT_EQ(OSAL_LockLock(&lock), 0u);
                ++counter;
                ASSERT_EQ(OSAL_LockUnLock(&lock), 0u);
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(counter, 40000);
    EXPECT_EQ(OSAL_LockDestroy(&lock), 0u);
}

}  // namespace
