/*
 * Checks how start-up steps are run and summed, first with four fake steps whose results the test
 * sets, then through the real step table and a real start. Task dispatching is the sign of success
 * throughout: it may come on only when every step has returned 0. It stays on for the rest of the
 * process, so failing runs have to come before a successful one.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/vos_log_hook.h"
#include "platform/tests/compat/start_test_util.h"
#include "platform/clock/vos_clock.h"
#include "platform/compat/vos_kzq.h"
#include "platform/compat/vos_start.h"
#include "platform/kernel/vos_task_v1.h"

namespace {

std::vector<int> g_ran;
// Indexed by step number, so it needs an entry for each of the four fake steps before a run.
std::vector<uint32_t> g_results;

// A step takes no arguments, so each number needs a function of its own to know which step it is.
template <int N>
uint32_t FakeStep() {
    g_ran.push_back(N);
    return g_results[N];
}

const VosStartStep kFakeSteps[] = {
    {"a", FakeStep<0>}, {"b", FakeStep<1>}, {"c", FakeStep<2>}, {"d", FakeStep<3>}};

TEST(VosStartRunTest, EveryStepRunsAndTheResultsAreAdded) {
    struct Case {
        const char *what;
        std::vector<uint32_t> results;
        uint32_t sum;
    };
    // Failing cases first: dispatching, once on, stays on in the process.
    const std::vector<Case> cases = {
        {"one step gives 22", {0, 22, 0, 0}, 22},
        {"12 and 22", {12, 0, 0, 22}, 34},
        {"the first step fails", {0xFFFFFFFF, 0, 0, 0}, 0xFFFFFFFF},
        {"wrapping sum", {0xFFFFFFFF, 0, 5, 0}, 4},
        {"failures adding up to 0 still fail", {0, 0xFFFFFFFF, 0, 1}, 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        g_ran.clear();
        g_results = c.results;
        EXPECT_EQ(vosStartRun(kFakeSteps, 4), c.sum) << c.what;
        // A failing step does not stop the run; the later ones still run, in table order.
        EXPECT_EQ(g_ran, (std::vector<int>{0, 1, 2, 3})) << c.what;
        EXPECT_EQ(VOS_TaskIsDispatching(), 0u) << c.what;
    }
    g_ran.clear();
    g_results = {0, 0, 0, 0};
    EXPECT_EQ(vosStartRun(kFakeSteps, 4), 0u);
    EXPECT_EQ(g_ran.size(), 4u);
    EXPECT_EQ(VOS_TaskIsDispatching(), 1u);
}

TEST(VosStartRunTest, TheStepsInTheirOrder) {
    const std::vector<std::string> order = {
        "vosOSTimeInit",   "VOS_SplIni",    "vosHandleInit", "vosMemPtInit",  "VOS_CpuTickInit",
        "vosRescbinit",    "vosSemaInit",   "VOS_TaskInit",  "KZQ_MemInit",   "vosSmlInit",
        "TSK_TaskInit",    "VOS_TickInit",  "Sema4Init",     "VOS_TimerInit", "vosQueueInit",
        "vosRelTmKnlInit", "KZQ_QueueInit", "KZQ_TaskInit",  "KZQ_TimerInit", "VOS_SocketInit",
        "DDM_Log_Init",
    };
    // Checked before the loop, which uses the table's size to index this list.
    ASSERT_EQ(order.size(), VOS_START_STEP_NUM);
    for (size_t i = 0; i < VOS_START_STEP_NUM; ++i) {
        EXPECT_EQ(g_astVosStartSteps[i].name, order[i]) << "step " << i + 1;
        EXPECT_NE(g_astVosStartSteps[i].run, nullptr) << "step " << i + 1;
    }
}

std::mutex g_report_lock;
std::vector<std::string> g_reports;

// The attribute lets the compiler check arguments against the format, the sixth parameter. Texts
// over 1023 characters are cut by vsnprintf.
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

TEST(VosStartTest, StartsOnceAndLetsTasksRun) {
    start_test::StartPlatform();
    EXPECT_EQ(VOS_TaskIsDispatching(), 1u);
    EXPECT_EQ(VOS_TaskIdGet("VCLK"), g_TimerISRTaskID);
    EXPECT_EQ(VOS_TaskIdGet("TICK"), g_TickISRTaskID);
    EXPECT_NE(m_apKzqQueName, nullptr);

    // Installed after the first start, so only the refused second start can add to the reports;
    // exactly one is expected.
    m_pfOsalLogWriteHook.store(CaptureReport);
    EXPECT_EQ(VOS_Start(), VOS_ERRNO_START_AGAIN) << "a second start is refused";
    std::lock_guard<std::mutex> guard(g_report_lock);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_NE(g_reports[0].find("[BRENVO-VOS_Start]:"), std::string::npos) << g_reports[0];
}

TEST(VosStartTest, StartWithoutTickSourceFailsAndNeverDispatches) {
    // Unlike StartPlatform, this sets no CPU tick callback, which is what makes the start fail.
    start_test::UsePrivateStateFolder();
    EXPECT_NE(VOS_Start(), 0u);
    EXPECT_EQ(VOS_TaskIsDispatching(), 0u);
}

}  // namespace
