/*
 * Starts the platform through osal_brenvo_init, once with a CPU-tick source and once without, and
 * compares the return code with the captured log reports.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/core/client/osal_brenvo_init.h"
#include "platform/tests/compat/start_test_util.h"
#include "platform/kernel/vos_task_v1.h"
#include "platform/base/vos_log_hook.h"

namespace {

std::mutex g_report_lock;
std::vector<std::string> g_reports;

// The format string is parameter 6 and its arguments start at 7. Text beyond 1023 characters is
// cut.
__attribute__((format(printf, 6, 7))) void CaptureReport(uint32_t, uint16_t, uint16_t, const char *,
                                                         uint16_t, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(g_report_lock);
    g_reports.emplace_back(text);
}

TEST(OsalBrenvoInitTest, StartsThePlatform) {
    start_test::UsePrivateStateFolder();
    // Must be set before the start; the next test leaves it out to make the start fail.
    vosGetCpuTick_SetCallBack(vosMonotonicCpuTick);
    m_pfOsalLogWriteHook.store(CaptureReport);
    EXPECT_EQ(osal_brenvo_init(0), 0u);
    EXPECT_EQ(VOS_TaskIsDispatching(), 1u);
    std::lock_guard<std::mutex> guard(g_report_lock);
    // Other reports are allowed; only osal_brenvo_init's own failure line must be absent.
    for (const std::string &line : g_reports) {
        EXPECT_EQ(line.find("[BRENVO-osal_brenvo_init]"), std::string::npos) << line;
    }
}

TEST(OsalBrenvoInitTest, FailedStartIsReturnedAndReported) {
    // No CPU-tick source: the calibration and the clock tasks fail.
    start_test::UsePrivateStateFolder();
    m_pfOsalLogWriteHook.store(CaptureReport);
    const uint32_t rc = osal_brenvo_init(0);
    EXPECT_NE(rc, 0u);
    EXPECT_EQ(VOS_TaskIsDispatching(), 0u);
    std::lock_guard<std::mutex> guard(g_report_lock);
    bool reported = false;
    for (const std::string &line : g_reports) {
        // One matching line is enough, and it must carry the same code that was returned.
        reported = reported || line.find("[BRENVO-osal_brenvo_init]:VOS_Start failed(" +
                                         std::to_string(rc) + ")") != std::string::npos;
    }
    EXPECT_TRUE(reported);
}

}  // namespace
