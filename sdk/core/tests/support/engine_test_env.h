// The engine's start in a test: a state folder of the process's own, every
// log line captured, and the CPU tick. Every test runs as its own process,
// so each may start the platform once; the caller then starts it its own way.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock/vos_cputick.h"
#include "platform/tests/support/eventually.h"
#include "platform/tests/support/temp_dir.h"
#include "sdk/core/log/ddm_log.h"

namespace pelk_core_test {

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
        return CountIf([&](const LogLine &line) {
            return line.module == module && line.level == level && line.text == text;
        });
    }
    // Lines of the task manager (module DDM_MOD_FRAME) at the level that
    // contain part.
    size_t Count(const std::string &part, uint32_t level = DDM_LOG_ERROR) {
        return CountIf([&](const LogLine &line) {
            return line.module == DDM_MOD_FRAME && line.level == level &&
                   line.text.find(part) != std::string::npos;
        });
    }
    // Lines of any module and level that contain part.
    size_t Containing(const std::string &part) {
        return CountIf(
            [&](const LogLine &line) { return line.text.find(part) != std::string::npos; });
    }
    // Every line, for failure messages.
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
    size_t CountIf(const std::function<bool(const LogLine &)> &match) {
        const std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const LogLine &line : lines_) {
            n += match(line) ? 1 : 0;
        }
        return n;
    }

    std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// Every log line into the capture, and the CPU tick a platform start needs.
inline void CaptureEngineLogs() {
    ddm_log_SetCallBack(&LogCapture::Callback);
    vosGetCpuTick_SetCallBack(&vosMonotonicCpuTick);
}

// The above, with $PELK_HOME at the process's own state folder (`prefix`
// names it).
inline void PrepareEngine(const std::string &prefix) {
    ASSERT_TRUE(pelk_test::UseProcessStateFolder(prefix));
    CaptureEngineLogs();
}

// Generous bound for anything that should happen "soon".
inline constexpr std::chrono::seconds kSoon{20};

inline bool Eventually(const std::function<bool()> &pred) {
    return pelk_test::Eventually(pred, kSoon);
}

}  // namespace pelk_core_test
