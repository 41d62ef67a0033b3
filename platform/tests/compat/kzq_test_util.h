// Start-up shared by the compatibility tests: the services the compatibility
// calls stand on, without the clock. Every test runs in its own process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/core/vos_compat_mem.h"
#include "platform/core/vos_handle.h"
#include "platform/compat/vos_kzq.h"
#include "platform/core/vos_mempt.h"
#include "platform/kernel/vos_rescb.h"
#include "platform/kernel/vos_sema.h"
#include "platform/kernel/vos_task.h"
#include "platform/kernel/vos_task_v1.h"
#include "platform/tests/support/eventually.h"

namespace kzq_test {

inline void StartServices() {
    ASSERT_EQ(vosHandleInit(nullptr), 0u);
    ASSERT_EQ(vosMemPtInit(nullptr), 0u);
    ASSERT_EQ(vosRescbinit(), 0u);
    ASSERT_EQ(vosSemaInit(), 0u);
    ASSERT_EQ(VOS_TaskInit(), 0u);
    ASSERT_EQ(KZQ_MemInit(nullptr), 0u);
    ASSERT_EQ(TSK_TaskInit(), 0u);
    ASSERT_EQ(Sema4Init(), 0u);
    ASSERT_EQ(vosQueueInit(), 0u);
    ASSERT_EQ(KZQ_QueueInit(nullptr), 0u);
    ASSERT_EQ(KZQ_TaskInit(), 0u);
    ASSERT_EQ(VOS_SplIni(), 0u);
    VOS_TaskEnableDispatching();
}

// Generous bound for anything that should happen "soon".
inline constexpr std::chrono::seconds kSoon{30};

inline bool Eventually(const std::function<bool()> &pred) {
    return pelk_test::Eventually(pred, kSoon);
}

}  // namespace kzq_test
