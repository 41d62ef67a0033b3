/*
 * Starts tasks through tskm_task_create and tskm_task_easycreate and checks what their entry
 * functions saw, the state each record reaches and what is logged on a refusal. The entry
 * functions run on the new task's thread and report through atomics such as g_seen, which the test
 * thread reads afterwards. The fixture resets the task manager but not these globals, so exact
 * counts such as one init rely on each test having its own process. Creation returns only after
 * init has finished, so init results are read at once, while anything later is polled for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "sdk/core/tests/tskm/tskm_test_util.h"
#include "platform/compat/vos_kzq.h"

namespace {

using tskm_test::LogCapture;

class TskmTaskTest : public ::testing::Test {
protected:
    // A failed ASSERT inside StartTaskManager only leaves that helper, but GoogleTest then skips
    // the test body because SetUp recorded a fatal failure.
    void SetUp() override { tskm_test::StartTaskManager(); }
};

// What the entry functions of a test task saw.
struct Seen {
    std::atomic<int> inits{0};
    std::atomic<int> runs{0};
    std::atomic<int> uninits{0};
    // 99 lies outside the task types 0 to 4, so a value that was never stored cannot pass for
    // TSKM_TYPE_CADM, which is 0.
    std::atomic<uint32_t> selftype_in_init{99};
    std::atomic<uint32_t> state_in_init{99};
    std::atomic<uint32_t> init_task_id{0};
    std::atomic<uint32_t> init_queue_id{0};
    std::atomic<uint32_t> run_task_id{0};
    std::atomic<uint32_t> run_queue_id{0};
    std::atomic<uint32_t> uninit_task_id{0};
    // Returned by RecordInit. A test that wants init to fail must set it before creating the task.
    std::atomic<int32_t> init_result{0};
    std::atomic<bool> stop_run{false};
};
Seen g_seen;

// Runs on the starting task's thread. Init receives only ids, so it finds its own record through
// its type and notes the state the record has while init is still running; 99 stands for no record
// found.
int32_t RecordInit(uint32_t task_id, uint32_t queue_id) {
    g_seen.inits++;
    g_seen.selftype_in_init = tskm_get_selftype();
    const tskm_task *task = tskm_task_lookup(tskm_get_selftype());
    g_seen.state_in_init = task != nullptr ? task_get_state(task) : 99;
    g_seen.init_task_id = task_id;
    g_seen.init_queue_id = queue_id;
    return g_seen.init_result.load();
}
void RecordUninit(uint32_t task_id) {
    g_seen.uninits++;
    g_seen.uninit_task_id = task_id;
}
void RunUntilStopped(uint32_t task_id, uint32_t queue_id) {
    g_seen.run_task_id = task_id;
    g_seen.run_queue_id = queue_id;
    // Counted after both ids are stored, so a test that sees runs == 1 can read the ids of this
    // run.
    g_seen.runs++;
    while (!g_seen.stop_run.load()) {
        SADP_Task_Delay(1);
    }
}

TEST_F(TskmTaskTest, InitGivesEverySlotASemaphoreAndALock) {
    for (uint32_t i = 0; i < TSKM_TASK_TYPE_NUM; ++i) {
        EXPECT_NE(g_syncmsg[i].semaphore, 0u) << "slot " << i;
        EXPECT_NE(g_syncmsg[i].lock, nullptr) << "slot " << i;
        EXPECT_EQ(g_syncmsg[i].version, 0u) << "slot " << i;
        for (uint32_t k = 0; k < TSKM_ASYNC_KIND_NUM; ++k) {
            EXPECT_EQ(g_asyncmsg[i][k], nullptr) << "slot " << i << " kind " << k;
        }
    }
    // Compares the first and last slots: with one shared semaphore, a reply meant for one type
    // could wake a sender waiting on another.
    EXPECT_NE(g_syncmsg[0].semaphore, g_syncmsg[3].semaphore);
}

TEST_F(TskmTaskTest, SelfTypeIsNoneBeforeAnyTaskStarts) {
    // The test thread is no SDK task, so the answer comes from local_tasktype, which the fixture
    // sets to 4.
    EXPECT_EQ(tskm_get_selftype(), TSKM_TYPE_NONE);
}

TEST_F(TskmTaskTest, CreatedTaskRunsBeforeCreateReturns) {
    ASSERT_EQ(tskm_task_create("CNEMLONG", TSKM_TYPE_CNEM, RecordInit, nullptr, RecordUninit), 0);
    tskm_task *task = tskm_task_lookup(TSKM_TYPE_CNEM);
    ASSERT_NE(task, nullptr);
    // Read without polling, because creation waits until the start has succeeded or failed.
    EXPECT_EQ(task_get_state(task), TSKM_TASK_RUNNING);
    EXPECT_STREQ(task->name, "CNEM") << "at most four characters kept";
    EXPECT_EQ(task->type, TSKM_TYPE_CNEM);
    EXPECT_EQ(g_seen.inits.load(), 1);
    EXPECT_EQ(g_seen.selftype_in_init.load(), TSKM_TYPE_CNEM);
    // The record is still CREATED during init and turns RUNNING only once init has returned 0.
    EXPECT_EQ(g_seen.state_in_init.load(), TSKM_TASK_CREATED);
    EXPECT_EQ(g_seen.init_task_id.load(), task->task_id);
    EXPECT_EQ(g_seen.init_queue_id.load(), task->queue_id);
    EXPECT_NE(task->queue_id, 0u);
    EXPECT_EQ(tskm_get_mqueid(TSKM_TYPE_CNEM), task->queue_id);
    // A running task yields all bits set rather than 1, and the missing types below yield 0.
    EXPECT_EQ(tskm_task_checkvalid(TSKM_TYPE_CNEM), 0xFFFFFFFFu);
    EXPECT_EQ(g_seen.uninits.load(), 0);
    EXPECT_EQ(LogCapture::Get().Count("[create task][task(CNEM)", DDM_LOG_DEBUG), 1u);

    // Nothing else exists.
    for (uint32_t type : {TSKM_TYPE_CADM, TSKM_TYPE_VNET, TSKM_TYPE_IPSC}) {
        EXPECT_EQ(tskm_task_lookup(type), nullptr) << type;
        EXPECT_EQ(tskm_get_mqueid(type), 0u) << type;
        EXPECT_EQ(tskm_task_checkvalid(type), 0u) << type;
    }
}

TEST_F(TskmTaskTest, ForeignThreadsGetTheTypeStoredLast) {
    ASSERT_EQ(tskm_task_create("IPSC", TSKM_TYPE_IPSC, RecordInit, nullptr, nullptr), 0);
    EXPECT_EQ(tskm_get_selftype(), TSKM_TYPE_IPSC) << "stored by the starting task";
    ASSERT_EQ(tskm_task_create("CADM", TSKM_TYPE_CADM, RecordInit, nullptr, nullptr), 0);
    // A plain variable is enough here, as join completes the thread's write before the test reads
    // it.
    uint32_t seen_by_thread = 99;
    std::thread([&] { seen_by_thread = tskm_get_selftype(); }).join();
    EXPECT_EQ(seen_by_thread, TSKM_TYPE_CADM);
    // Both creations use RecordInit, so the second overwrote the first's value: 2 for IPSC, then 0
    // for CADM.
    EXPECT_EQ(g_seen.selftype_in_init.load(), TSKM_TYPE_CADM) << "own type on the task thread";
}

// Two tasks asking for their type at the same time: each always gets its own,
// also while the other stores its type as the one foreign threads see.
std::atomic<int> g_wrong_answers{0};
// Number of tasks that have had their first answer. The test waits for 2 so that the measured time
// has both of them asking.
std::atomic<int> g_asking{0};
void AskUntilStopped(uint32_t /*task_id*/, uint32_t /*queue_id*/) {
    // The first answer is the reference, so the loop counts every later answer that differs from
    // it.
    const uint32_t own = tskm_get_selftype();
    g_asking++;
    while (!g_seen.stop_run.load()) {
        // A thousand questions for each look at the stop flag keep the thread mostly inside
        // tskm_get_selftype, which makes an overlap with the other task likely.
        for (int i = 0; i < 1000; ++i) {
            g_wrong_answers += tskm_get_selftype() != own ? 1 : 0;
        }
        std::this_thread::yield();
    }
}

TEST_F(TskmTaskTest, TwoTasksAskingAtOnceEachGetTheirOwnType) {
    g_seen.stop_run = false;
    g_wrong_answers = 0;
    g_asking = 0;
    ASSERT_EQ(tskm_task_create("IPSC", TSKM_TYPE_IPSC, nullptr, AskUntilStopped, nullptr), 0);
    ASSERT_EQ(tskm_task_create("CADM", TSKM_TYPE_CADM, nullptr, AskUntilStopped, nullptr), 0);
    // One deadline covers the wait for both starts and the later waits for both exits, so a
    // hanging task fails the test after about 30 seconds instead of blocking it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_asking.load() < 2 && std::chrono::steady_clock::now() < until) {
        SADP_Task_Delay(1);
    }
    ASSERT_EQ(g_asking.load(), 2);
    // Long enough for the two threads to interleave many times, on one
    // processor too.
    SADP_Task_Delay(300);
    g_seen.stop_run = true;
    for (uint32_t type : {TSKM_TYPE_IPSC, TSKM_TYPE_CADM}) {
        const tskm_task *task = tskm_task_lookup(type);
        ASSERT_NE(task, nullptr);
        while (task_get_state(task) != TSKM_TASK_EXITED &&
               std::chrono::steady_clock::now() < until) {
            SADP_Task_Delay(1);
        }
        EXPECT_EQ(task_get_state(task), TSKM_TASK_EXITED) << type;
    }
    // Compared after the waits for both exits, when no task that has ended can still add to the
    // count.
    EXPECT_EQ(g_wrong_answers.load(), 0);
    g_seen.stop_run = false;
}

TEST_F(TskmTaskTest, FailedInitExitsAndRefusesMessages) {
    // A positive value shows that init fails on a result other than 0, not just on a negative one.
    g_seen.init_result = 5;
    ASSERT_EQ(tskm_task_create("CNEM", TSKM_TYPE_CNEM, RecordInit, RunUntilStopped, RecordUninit),
              0)
        << "a task whose init fails still counts as created";
    tskm_task *task = tskm_task_lookup(TSKM_TYPE_CNEM);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task_get_state(task), TSKM_TASK_EXITED);
    EXPECT_EQ(g_seen.runs.load(), 0);
    // Uninit runs even though init failed, so an uninit function has to cope with a set-up that
    // was only partly done.
    EXPECT_EQ(g_seen.uninits.load(), 1);
    EXPECT_EQ(g_seen.uninit_task_id.load(), task->task_id);
    EXPECT_EQ(tskm_task_checkvalid(TSKM_TYPE_CNEM), 0u);
    EXPECT_EQ(tskm_get_mqueid(TSKM_TYPE_CNEM), 0u);

    const uint32_t payload[2] = {1, 2};
    EXPECT_EQ(tskm_task_asyncsend(TSKM_TYPE_CNEM, payload, sizeof payload), -1);
    EXPECT_EQ(LogCapture::Get().Count("[send message failed][reason:invalid parameter]"), 1u);
    EXPECT_EQ(tskm_task_syncsend(TSKM_TYPE_CNEM, payload, sizeof payload, 1000), -1);
    // The 3 in the text is TSKM_TYPE_CNEM, the type the message was meant for.
    EXPECT_EQ(LogCapture::Get().Count("[task syncsend failed][reason:send msg to 3 failed]"), 1u);

    // An exited task still occupies its type: as long as its record is in the table, a new
    // creation is refused just as for a running one.
    EXPECT_EQ(tskm_task_create("CNEM", TSKM_TYPE_CNEM, RecordInit, nullptr, nullptr), -1);
    EXPECT_EQ(LogCapture::Get().Count("[create task failed][reason:type(3) ready create]"), 1u);
    EXPECT_EQ(tskm_task_lookup(TSKM_TYPE_CNEM), task) << "the exited record stays";
}

TEST_F(TskmTaskTest, CreatingARunningTypeAgainFails) {
    ASSERT_EQ(tskm_task_create("CADM", TSKM_TYPE_CADM, nullptr, nullptr, nullptr), 0);
    tskm_task *first = tskm_task_lookup(TSKM_TYPE_CADM);
    EXPECT_EQ(tskm_task_create("CADM", TSKM_TYPE_CADM, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(LogCapture::Get().Count("[create task failed][reason:type(0) ready create]"), 1u);
    EXPECT_EQ(tskm_task_lookup(TSKM_TYPE_CADM), first);
    EXPECT_EQ(task_get_state(first), TSKM_TASK_RUNNING);
}

TEST_F(TskmTaskTest, BadTypesAndNamesAreRefused) {
    struct Case {
        const char *name;
        uint32_t type;
    };
    // 4 is the first value past the last type and also TSKM_TYPE_NONE, 0xFFFFFFFF is the largest
    // value, and the last case pairs a valid type with a missing name.
    const std::vector<Case> cases = {{"CNEM", 4}, {"CNEM", 0xFFFFFFFF}, {nullptr, 3}};
    for (const Case &c : cases) {
        EXPECT_EQ(tskm_task_create(c.name, c.type, nullptr, nullptr, nullptr), -1) << c.type;
    }
    EXPECT_EQ(LogCapture::Get().Count("[create task failed][reason:invalid parameter]"), 3u);
    EXPECT_EQ(tskm_task_lookup(TSKM_TYPE_CNEM), nullptr);

    LogCapture::Get().Clear();
    EXPECT_EQ(tskm_task_lookup(4), nullptr);
    EXPECT_EQ(tskm_get_mqueid(4), 0u);
    EXPECT_EQ(tskm_task_checkvalid(7), 0u);
    // One line from each of the three calls above, since each refuses the type by itself.
    EXPECT_EQ(LogCapture::Get().Count("[get task failed][reason:invalid task type]"), 3u);
}

TEST_F(TskmTaskTest, EasyCreateUsesTheTypesRow) {
    // CNEM is type 3 but sits at index 1, so the row has to be found by its type field and not by
    // its position.
    static const mreg_task rows[] = {
        {TSKM_TYPE_CADM, "CADM", RecordInit, nullptr, nullptr},
        {TSKM_TYPE_CNEM, "CNEM", RecordInit, nullptr, RecordUninit},
    };
    EXPECT_EQ(tskm_task_easycreate(TSKM_TYPE_CNEM), -1) << "no rows installed";
    tskm_task_rows_set(rows, 2);
    EXPECT_EQ(tskm_task_easycreate(TSKM_TYPE_IPSC), -1) << "no row for the type";
    EXPECT_EQ(tskm_task_easycreate(TSKM_TYPE_NONE), -1);
    EXPECT_EQ(tskm_task_lookup(TSKM_TYPE_IPSC), nullptr);

    ASSERT_EQ(tskm_task_easycreate(TSKM_TYPE_CNEM), 0);
    const tskm_task *task = tskm_task_lookup(TSKM_TYPE_CNEM);
    ASSERT_NE(task, nullptr);
    EXPECT_STREQ(task->name, "CNEM");
    EXPECT_EQ(task->init, &RecordInit);
    EXPECT_EQ(task->run, nullptr);
    EXPECT_EQ(task->uninit, &RecordUninit);
    EXPECT_EQ(task_get_state(task), TSKM_TASK_RUNNING);
    EXPECT_EQ(tskm_task_easycreate(TSKM_TYPE_CNEM), -1) << "created once";
}

TEST_F(TskmTaskTest, RunFunctionReplacesTheQueueLoop) {
    ASSERT_EQ(tskm_task_create("VNET", TSKM_TYPE_VNET, nullptr, RunUntilStopped, RecordUninit), 0);
    const tskm_task *task = tskm_task_lookup(TSKM_TYPE_VNET);
    // Creation waits for init but not for the run function, so its first pass has to be polled
    // for.
    ASSERT_TRUE(tskm_test::Eventually([] { return g_seen.runs.load() == 1; }));
    EXPECT_EQ(g_seen.run_task_id.load(), task->task_id);
    EXPECT_EQ(g_seen.run_queue_id.load(), task->queue_id);

    // Accepted but never read: VNET runs its own loop.
    const uint32_t payload[1] = {0};
    EXPECT_EQ(tskm_task_asyncsend(TSKM_TYPE_VNET, payload, sizeof payload), 0);
    uint32_t count = 0;
    EXPECT_EQ(VOS_Que_GetMsgNum(task->queue_id, &count), 0u);
    EXPECT_EQ(count, 1u);

    g_seen.stop_run = true;
    ASSERT_TRUE(tskm_test::Eventually([&] { return task_get_state(task) == TSKM_TASK_EXITED; }));
    // Reading the count as soon as the state is EXITED relies on uninit being called before that
    // state is set.
    EXPECT_EQ(g_seen.uninits.load(), 1);
}

int32_t Fails(uint32_t, uint32_t) {
    return -1;
}
std::atomic<uint32_t> g_hook_type{99};
std::atomic<uint32_t> g_hook_queue{0};
// Stands in for the channel set-up. It returns 0, so the start goes on to init.
int32_t RecordHook(uint32_t type, uint32_t queue_id) {
    g_hook_type = type;
    g_hook_queue = queue_id;
    return 0;
}

TEST_F(TskmTaskTest, ChannelSetUpRunsFirstAndItsFailureEndsTheTask) {
    tskm_channel_init_set(RecordHook);
    ASSERT_EQ(tskm_task_create("IPSC", TSKM_TYPE_IPSC, RecordInit, nullptr, nullptr), 0);
    EXPECT_EQ(g_hook_type.load(), TSKM_TYPE_IPSC);
    EXPECT_EQ(g_hook_queue.load(), tskm_get_mqueid(TSKM_TYPE_IPSC));
    EXPECT_EQ(g_seen.inits.load(), 1);

    // The hook is global and applies to later starts: the IPSC task already running is untouched,
    // and only CNEM meets the failing one.
    tskm_channel_init_set(Fails);
    ASSERT_EQ(tskm_task_create("CNEM", TSKM_TYPE_CNEM, RecordInit, nullptr, RecordUninit), 0);
    EXPECT_EQ(task_get_state(tskm_task_lookup(TSKM_TYPE_CNEM)), TSKM_TASK_EXITED);
    EXPECT_EQ(g_seen.inits.load(), 1) << "init is not called after a failed set-up";
    // Comes from CNEM alone, because IPSC was created without an uninit function.
    EXPECT_EQ(g_seen.uninits.load(), 1);
}

TEST_F(TskmTaskTest, QueueLoopEndsOnANullBlock) {
    ASSERT_EQ(tskm_task_create("CNEM", TSKM_TYPE_CNEM, nullptr, nullptr, RecordUninit), 0);
    const tskm_task *task = tskm_task_lookup(TSKM_TYPE_CNEM);
    const vos_que_msg empty{};
    // Written straight to the queue, past the tskm send calls, so the zeroed record carries no
    // message block. The loop treats that as a reason to end.
    ASSERT_EQ(VOS_Que_Write(task->queue_id, &empty, TSKM_WAIT_FLAG, 0), 0u);
    ASSERT_TRUE(tskm_test::Eventually([&] { return task_get_state(task) == TSKM_TASK_EXITED; }));
    EXPECT_EQ(g_seen.uninits.load(), 1);
    EXPECT_EQ(LogCapture::Get().Count("[task run failed][reason:read msg NULL]"), 1u);
    // Both lines are counted once the state is EXITED, so the task has to log them before it
    // stores that state.
    EXPECT_EQ(LogCapture::Get().Count("[task start][task(3) exit]", DDM_LOG_DEBUG), 1u);
}

TEST_F(TskmTaskTest, TaskStartRefusesANullRecord) {
    tskm_task_start(nullptr);
    EXPECT_EQ(LogCapture::Get().Count("[task start failed][reason:invalid parameter]"), 1u);
}

std::atomic<uint32_t> g_entry_arg{0};
std::atomic<uint32_t> g_entry_self{0};
void RecordEntry(uint64_t arg, uint64_t, uint64_t, uint64_t) {
    // Stored before g_entry_arg, because the test waits for a non-zero argument and then reads
    // both values.
    g_entry_self = SADP_Task_Self();
    g_entry_arg = static_cast<uint32_t>(arg);
}

TEST_F(TskmTaskTest, SadpTaskCreateRunsTheEntryWithItsArgument) {
    static int argument = 0;
    vos_task_id id = 0;
    ASSERT_EQ(SADP_Task_Create("S0", &argument, RecordEntry, &id), 0u);
    ASSERT_TRUE(tskm_test::Eventually([] { return g_entry_arg.load() != 0; }));
    // Both sides keep the low 32 bits of the address: 0x7F0012345678 would be compared as
    // 0x12345678.
    EXPECT_EQ(g_entry_arg.load(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&argument)));
    EXPECT_EQ(g_entry_self.load(), id);
    EXPECT_EQ(SADP_Task_Self(), VOS_TASK_INVALID_ID) << "the test thread is no platform task";
}

}  // namespace
