// The engine's start in a test: a state folder of the process's own, every
// log line captured, and the CPU tick. Every test runs as its own process,
// so each may start the platform once; the caller then starts it its own way.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/clock/vos_cputick.h"
#include "platform/tests/support/eventually.h"
#include "platform/tests/support/log_capture.h"
#include "platform/tests/support/temp_dir.h"
#include "sdk/core/log/ddm_log.h"

namespace pelk_core_test {

using pelk_test::LogCapture;
using pelk_test::LogLine;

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
