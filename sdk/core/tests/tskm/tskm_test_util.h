// Start-up and log capture shared by the task manager tests. The platform is
// started once per process (every test runs as its own process); each test
// then starts the task manager on a cleared environment.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/log/ddm_log.h"
#include "sdk/core/log/ddm_log_init.h"
#include "sdk/core/tskm/mreg_task.h"
#include "sdk/core/tskm/sdk_env.h"
#include "sdk/core/tskm/tskm.h"
#include "sdk/core/tests/support/engine_test_env.h"
#include "platform/clock/vos_cputick.h"
#include "platform/tests/support/temp_dir.h"
#include "platform/core/vos_mempt.h"
#include "platform/compat/vos_start.h"

namespace tskm_test {

using pelk_core_test::Eventually;
using pelk_core_test::kSoon;
using pelk_core_test::LogCapture;

inline void StartPlatform() {
    static bool started = false;
    if (started) {
        return;
    }
    started = true;
    const std::string &root = pelk_test::ProcessStateFolder("pelk-tskm");
    ASSERT_FALSE(root.empty());
    DDM_Log_SetRoot(root.c_str());
    pelk_core_test::CaptureEngineLogs();
    ASSERT_EQ(VOS_Start(), 0u);
}

// Platform started, environment cleared (as the shell clears it after a
// logout), task manager started, no task rows and no channel hook.
inline void StartTaskManager() {
    StartPlatform();
    std::memset(static_cast<void *>(&sdk_env), 0, sizeof sdk_env);
    local_tasktype = TSKM_TYPE_NONE;
    tskm_task_rows_set(nullptr, 0);
    tskm_channel_init_set(nullptr);
    ASSERT_EQ(tskm_task_init(), 0);
    LogCapture::Get().Clear();
}

// Free bytes of the system partition, where every task record and message
// block lives: back at its earlier value once every block has been freed.
inline uint64_t SysFree() {
    return VOS_MemPtFreeSizeGet(g_ucSysMemPtNo.load());
}

inline bool FreedBackTo(uint64_t before) {
    return Eventually([before] { return SysFree() == before; });
}

}  // namespace tskm_test
