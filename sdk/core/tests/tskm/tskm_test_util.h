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
#include "platform/clock/vos_cputick.h"
#include "platform/tests/support/temp_dir.h"
#include "platform/core/vos_mempt.h"
#include "platform/compat/vos_start.h"

namespace tskm_test {

struct LogLine {
    uint32_t module;
    uint32_t level;
    std::string text;
};

class LogCapture {
public:
    // Never destroyed: task threads may still log while the process exits.
    static LogCapture &Get() {
        static auto *capture = new LogCapture;
        return *capture;
    }
    static int32_t Callback(uint32_t module, uint32_t level, const char *text) {
        Get().Add(module, level, text);
        return 0;
    }
    void Add(uint32_t module, uint32_t level, const char *text) {
        const std::lock_guard lock(mutex_);
        lines_.push_back({module, level, text});
    }
    void Clear() {
        const std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // Lines of the task manager (module 18) at the given level containing text.
    size_t Count(const std::string &text, uint32_t level = DDM_LOG_ERROR) {
        const std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const LogLine &line : lines_) {
            if (line.module == DDM_MOD_FRAME && line.level == level &&
                line.text.find(text) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<LogLine> lines_;
};

inline void StartPlatform() {
    static bool started = false;
    if (started) {
        return;
    }
    started = true;
    const std::string &root = pelk_test::ProcessStateFolder("pelk-tskm");
    ASSERT_FALSE(root.empty());
    DDM_Log_SetRoot(root.c_str());
    ddm_log_SetCallBack(&LogCapture::Callback);
    vosGetCpuTick_SetCallBack(&vosMonotonicCpuTick);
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

// Generous bound for anything that should happen "soon".
inline constexpr std::chrono::seconds kSoon{20};

inline bool Eventually(const std::function<bool()> &pred) {
    const auto until = std::chrono::steady_clock::now() + kSoon;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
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
