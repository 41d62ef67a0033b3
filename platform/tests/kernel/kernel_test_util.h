// Helpers shared by the task kernel's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/kernel/vos_sema.h"
#include "platform/kernel/vos_task.h"

namespace kernel_test {

// Generous bound for anything that should happen "soon".
inline constexpr std::chrono::seconds kSoon{30};

// Starts what the task kernel stands on; every test runs in its own process.
inline void start_kernel() {
    ASSERT_EQ(vosSemaInit(), 0u);
    ASSERT_EQ(VOS_TaskInit(), 0u);
}

// Polls pred every millisecond until it holds or kSoon has passed.
inline bool eventually(const std::function<bool()> &pred) {
    const auto until = std::chrono::steady_clock::now() + kSoon;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The thread sanitizer raises small stack requests on its own, and under
// AddressSanitizer the platform does; the size a creation reads back is then
// the raised one.
#if defined(PELK_TSAN) || defined(PELK_ASAN)
inline constexpr bool kStackSizesRaised = true;
#else
inline constexpr bool kStackSizesRaised = false;
#endif

// Checks a stack size read back after creation against the one asked for.
inline void expect_stack_read_back(uint64_t got, uint64_t want) {
    if (kStackSizesRaised) {
        EXPECT_GE(got, want);
    } else {
        EXPECT_EQ(got, want);
    }
}

// Event that releases a parked task.
inline constexpr uint32_t kRelease = 0x1;

// Task entry that waits for kRelease and returns (the task then ends).
inline void park_entry(uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t got = 0;
    tskEventRead(TSK_TaskCbGet(VOS_TASK_SELF), kRelease, 0, 0, &got);
}

inline vos_errcode create_parked(const char *name, vos_task_id *id, uint64_t stack = 0) {
    const uint64_t args[4] = {};
    return VOS_TaskCreate(name, id, park_entry, 100, stack, 0, args);
}

inline bool task_gone(vos_task_id id) {
    return eventually([id] { return VOS_TaskIdValidate(id) == 0; });
}

}  // namespace kernel_test
