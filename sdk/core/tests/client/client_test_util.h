// Start-up and log capture shared by the client-layer tests. Every test runs
// as its own process, so each may start the platform once.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/log/ddm_log.h"
#include "platform/clock/vos_cputick.h"
#include "platform/tests/support/temp_dir.h"

namespace client_test {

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
    // Lines of the module at the level that equal text exactly.
    size_t Count(uint32_t module, uint32_t level, const std::string &text) {
        const std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const LogLine &line : lines_) {
            n += line.module == module && line.level == level && line.text == text ? 1 : 0;
        }
        return n;
    }
    // Every line that contains text, for failure messages.
    std::string Dump() {
        const std::lock_guard lock(mutex_);
        std::string out;
        for (const LogLine &line : lines_) {
            out += std::to_string(line.module) + "/" + std::to_string(line.level) + " " +
                   line.text + "\n";
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// Own state folder, log capture and the CPU tick: everything a platform start
// needs; the caller then starts the platform its own way.
inline void PreparePlatform() {
    ASSERT_TRUE(pelk_test::UseProcessStateFolder("pelk-client"));
    ddm_log_SetCallBack(&LogCapture::Callback);
    vosGetCpuTick_SetCallBack(&vosMonotonicCpuTick);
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

}  // namespace client_test
