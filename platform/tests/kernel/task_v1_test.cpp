/*
 * Runs the v1 task calls against a started kernel and checks when a task gets its control block,
 * when its entry may run and what is left once it ends. Each test starts the kernel, calls
 * TSK_TaskInit and ends its tasks either by writing kRelease or by deleting them. With mode 0, an
 * entry given to VOS_CreateTaskEx is held back until VOS_TaskEnableDispatching.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/tests/kernel/kernel_test_util.h"
#include "platform/kernel/vos_task_v1.h"

namespace {

using kernel_test::create_parked;
using kernel_test::eventually;
using kernel_test::start_kernel;
using kernel_test::task_gone;

// Tests compare this with absolute counts and do not reset it, so such a test needs it at zero
// when it starts.
std::atomic<int> g_ran{0};
void count_entry(uint64_t, uint64_t, uint64_t, uint64_t) {
    // Counted before parking, so the count shows that the entry was reached while the task still
    // exists.
    ++g_ran;
    kernel_test::park_entry(0, 0, 0, 0);
}

TEST(TaskV1, StartUpEntersTheTasksThatExist) {
    start_kernel();
    vos_task_id vclk = 0;
    vos_task_id tick = 0;
    ASSERT_EQ(create_parked("VCLK", &vclk), 0u);
    ASSERT_EQ(create_parked("TICK", &tick), 0u);
    // A task created before TSK_TaskInit has no control block yet; the init call must supply one
    // for tasks that already exist.
    EXPECT_EQ(TSK_GetTaskCb(vclk), nullptr);
    ASSERT_EQ(TSK_TaskInit(), 0u);
    ASSERT_NE(TSK_GetTaskCb(vclk), nullptr);
    EXPECT_EQ(TSK_GetTaskCb(vclk)->tcb.load(), TSK_TaskCbGet(vclk));
    EXPECT_EQ(TSK_GetTaskCb(tick)->tcb.load(), TSK_TaskCbGet(tick));
    EXPECT_EQ(TSK_GetTaskCb(3), nullptr);
    EXPECT_EQ(TSK_GetTaskCb(101), nullptr);
    EXPECT_EQ(TSK_GetTaskCb(VOS_TASK_SELF), nullptr);
    ASSERT_EQ(VOS_EventWrite(vclk, kernel_test::kRelease), 0u);
    ASSERT_TRUE(task_gone(vclk));
    EXPECT_EQ(TSK_GetTaskCb(vclk), nullptr);
    // Cleared first, so that the 22 can only come from the call below.
    errno = 0;
    TSK_TaskCreateHandle(101);
    EXPECT_EQ(errno, 22);
    ASSERT_EQ(VOS_EventWrite(tick, kernel_test::kRelease), 0u);
    ASSERT_TRUE(task_gone(tick));
}

TEST(TaskV1, EntryWaitsForDispatchingUnlessMode0x10) {
    start_kernel();
    ASSERT_EQ(TSK_TaskInit(), 0u);
    const uint64_t args[4] = {};
    vos_task_id waiting = 0;
    vos_task_id eager = 0;
    ASSERT_EQ(
        VOS_CreateTaskEx("WAIT", "waits for dispatching", &waiting, count_entry, 10, 0, args, 0),
        0u);
    ASSERT_EQ(VOS_CreateTaskEx("EAGR", nullptr, &eager, count_entry, 10, 0, args,
                               VOS_TASK_MODE_NODISPATCHWAIT),
              0u);
    EXPECT_TRUE(eventually([] { return g_ran.load() == 1; }));
    // The pause gives the held task time to start wrongly; without it, a task that was merely slow
    // would pass the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_ran.load(), 1);
    EXPECT_EQ(VOS_TaskIsDispatching(), 0u);
    VOS_TaskEnableDispatching();
    EXPECT_EQ(VOS_TaskIsDispatching(), 1u);
    EXPECT_TRUE(eventually([] { return g_ran.load() == 2; }));

    char name[64] = {};
    ASSERT_EQ(TSK_TaskLongNameGet(waiting, name, sizeof name), 0u);
    EXPECT_STREQ(name, "waits for dispatching");
    // The buffer still holds the other task's name, so this also shows that a null long name is
    // written out as an empty string.
    ASSERT_EQ(TSK_TaskLongNameGet(eager, name, sizeof name), 0u);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(TSK_TaskLongNameGet(99, name, sizeof name), 22u);
    for (vos_task_id id : {waiting, eager}) {
        ASSERT_EQ(VOS_EventWrite(id, kernel_test::kRelease), 0u);
        ASSERT_TRUE(task_gone(id));
    }
}

TEST(TaskV1, LongNamesAreCutAt51Characters) {
    start_kernel();
    ASSERT_EQ(TSK_TaskInit(), 0u);
    VOS_TaskEnableDispatching();
    const std::string long_name(80, 'n');
    const uint64_t args[4] = {};
    vos_task_id id = 0;
    ASSERT_EQ(VOS_CreateTaskEx("LONG", long_name.c_str(), &id, count_entry, 10, 0, args, 0), 0u);
    // With room for 100 bytes, the cut from 80 letters to 51 cannot come from the caller's buffer.
    char name[100] = {};
    ASSERT_EQ(TSK_TaskLongNameGet(id, name, sizeof name), 0u);
    EXPECT_EQ(std::string(name), long_name.substr(0, 51));
    ASSERT_EQ(VOS_EventWrite(id, kernel_test::kRelease), 0u);
    ASSERT_TRUE(task_gone(id));
}

TEST(TaskV1, TaskWaitingForDispatchingCanBeDeleted) {
    start_kernel();
    ASSERT_EQ(TSK_TaskInit(), 0u);
    const uint64_t args[4] = {};
    vos_task_id id = 0;
    ASSERT_EQ(VOS_CreateTaskEx("STUCK", nullptr, &id, count_entry, 10, 0, args, 0), 0u);
    // Gives the task time to reach its wait, so that the deletion meets a waiting task.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(VOS_DeleteTask(id), 0u);
    EXPECT_TRUE(task_gone(id));
    EXPECT_EQ(g_ran.load(), 0);
    EXPECT_EQ(TSK_GetTaskCb(id), nullptr);
}

TEST(TaskV1, ForwardersMatchTheKernel) {
    start_kernel();
    ASSERT_EQ(TSK_TaskInit(), 0u);
    vos_task_id id = 0;
    ASSERT_EQ(create_parked("FWD", &id), 0u);
    EXPECT_EQ(VOS_GetTaskID("FWD"), id);
    EXPECT_EQ(VOS_GetSysTaskID(id), VOS_TaskSysIdGet(id));
    // The test's own thread is not a kernel task, so it has no id.
    EXPECT_EQ(VOS_GetCurrentTaskID(), VOS_TASK_INVALID_ID);
    EXPECT_EQ(VOS_DeleteTask(id), 0u);
    EXPECT_TRUE(task_gone(id));
    EXPECT_EQ(VOS_DeleteTask(id), 22u);
}

}  // namespace
