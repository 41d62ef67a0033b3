/*
 * Creates real tasks and checks their ids, names, stacks, hooks, lookups and deletion. Each test
 * starts with start_kernel(); most then create parked tasks, which stay alive until release()
 * sends kRelease and waits for them to go. Tests that need other behaviour pass their own entry,
 * which reports through file-level variables or through an address given as an argument. Tasks run
 * on threads of their own, so a test waits with eventually() or task_gone() before it reads such a
 * report.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tests/kernel/kernel_test_util.h"
#include "platform/tests/support/thread_state.h"
#include "platform/kernel/tskm_task_record.h"
#include "platform/kernel/vos_task.h"

namespace {

using kernel_test::create_parked;
using kernel_test::eventually;
using kernel_test::kRelease;
using kernel_test::start_kernel;
using kernel_test::task_gone;

// Ends a parked task and waits until it is gone, so that its id and name can be expected to be
// free afterwards. A failed ASSERT leaves only this function; the calling test goes on.
void release(vos_task_id id) {
    ASSERT_EQ(VOS_EventWrite(id, kRelease), 0u);
    ASSERT_TRUE(task_gone(id)) << "task " << id;
}

void noop_entry(uint64_t, uint64_t, uint64_t, uint64_t) {}

TEST(Task, CreationRefusesBadArguments) {
    start_kernel();
    const uint64_t args[4] = {};
    vos_task_id id = 77;
    struct Case {
        const char *name;
        vos_errcode rc;
    };
    // The calls run while the list is built, so they are over before the first check. The last
    // stack size is 64 bytes below 2^64.
    const std::vector<Case> cases = {
        {"null entry", VOS_TaskCreate("A", &id, nullptr, 1, 0, 0, args)},
        {"null name", VOS_TaskCreate(nullptr, &id, noop_entry, 1, 0, 0, args)},
        {"null out id", VOS_TaskCreate("A", nullptr, noop_entry, 1, 0, 0, args)},
        {"null arguments", VOS_TaskCreate("A", &id, noop_entry, 1, 0, 0, nullptr)},
        {"priority 256", VOS_TaskCreate("A", &id, noop_entry, 256, 0, 0, args)},
        {"stack at the limit",
         VOS_TaskCreate("A", &id, noop_entry, 1, 0xFFFFFFFFFFFFFFC0ULL, 0, args)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.rc, 22u) << c.name;
    }
    EXPECT_EQ(m_uiTaskNum.load(), 0u);
    EXPECT_EQ(VOS_TaskIdGet("A"), VOS_TASK_INVALID_ID);
}

TEST(Task, HugeStackFailsAndLeavesNothingBehind) {
    start_kernel();
    vos_task_id id = 0;
    const vos_errcode rc = create_parked("HUGE", &id, 1ULL << 50);
    EXPECT_NE(rc, 0u);
    EXPECT_EQ(errno, 22);
    // Creating HUGE again below works only if the failed try gave the name up.
    EXPECT_EQ(VOS_TaskIdGet("HUGE"), VOS_TASK_INVALID_ID);
    EXPECT_EQ(m_uiTaskNum.load(), 0u);
    // The refused creation gave id 1 back; the resource table hands out the
    // rest of its current chain before it comes back to a freed block.
    ASSERT_EQ(create_parked("HUGE", &id), 0u);
    EXPECT_EQ(id, 2u);
    release(id);
}

TEST(Task, IdsStartAtOneAndAreReusedInTableOrder) {
    start_kernel();
    std::vector<vos_task_id> ids;
    for (uint32_t i = 1; i <= 100; ++i) {
        vos_task_id id = 0;
        ASSERT_EQ(create_parked(("T" + std::to_string(i)).c_str(), &id), 0u);
        ASSERT_EQ(id, i);
        ids.push_back(id);
    }
    EXPECT_EQ(m_uiTaskNum.load(), 100u);
    // The first page is used up: the first id freed makes the page current
    // again and comes back first; the second waits for the next turn.
    release(42);
    release(7);
    std::vector<vos_task_id> again(3);
    for (size_t i = 0; i < again.size(); ++i) {
        ASSERT_EQ(create_parked(("A" + std::to_string(i)).c_str(), &again[i]), 0u);
    }
    // Once 42 and 7 are taken, the first 100 ids are all in use again, so the third task needs a
    // new page and gets 101.
    EXPECT_EQ(again, (std::vector<vos_task_id>{42, 7, 101}));
    for (vos_task_id id = 1; id <= 101; ++id) {
        release(id);
    }
    EXPECT_EQ(m_uiTaskNum.load(), 0u);
}

TEST(Task, NamesAreUniqueInTheirFirst31Characters) {
    start_kernel();
    const std::string long_name(40, 'x');
    // Both names are 40 characters long and differ only from the 32nd on, beyond the part that is
    // kept.
    const std::string same_prefix = long_name.substr(0, 31) + "DIFFERENT";
    vos_task_id cadm = 0;
    vos_task_id lengthy = 0;
    ASSERT_EQ(create_parked("CADM", &cadm), 0u);
    ASSERT_EQ(create_parked(long_name.c_str(), &lengthy), 0u);
    struct Case {
        const char *name;
        std::string task_name;
    };
    const std::vector<Case> cases = {{"second CADM", "CADM"},
                                     {"same first 31 characters", same_prefix}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The start value of 55 shows that a refused creation leaves the out id alone.
        vos_task_id id = 55;
        EXPECT_EQ(create_parked(c.task_name.c_str(), &id), 0x20011019u);
        EXPECT_EQ(static_cast<uint32_t>(errno), 0x20011019u);
        EXPECT_EQ(id, 55u);
    }
    EXPECT_EQ(m_uiTaskNum.load(), 2u);
    EXPECT_EQ(std::string(TSK_TaskCbGet(lengthy)->name), long_name.substr(0, 31));
    // Lookup cuts the asked name to 31 characters as creation does, so the full and the cut name
    // find the same task.
    EXPECT_EQ(VOS_TaskIdGet(long_name.c_str()), lengthy);
    EXPECT_EQ(VOS_TaskIdGet(long_name.substr(0, 31).c_str()), lengthy);
    EXPECT_EQ(VOS_TaskIdGet("CADM"), cadm);
    // A name that is only the start of an existing one must not match.
    EXPECT_EQ(VOS_TaskIdGet("CAD"), VOS_TASK_INVALID_ID);
    EXPECT_EQ(VOS_TaskIdGet(nullptr), VOS_TASK_INVALID_ID);
    EXPECT_EQ(errno, 22);
    release(cadm);
    vos_task_id again = 0;
    EXPECT_EQ(create_parked("CADM", &again), 0u);
    release(again);
    release(lengthy);
}

TEST(Task, StackSizeIsReadBack) {
    start_kernel();
    struct Case {
        const char *name;
        uint64_t asked;
        uint64_t want;
    };
    // Asking for 0 gives the default of 0x20000 bytes (128 KiB); a given size is kept.
    const std::vector<Case> cases = {{"S0", 0, 0x20000}, {"S1", 0x40000, 0x40000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vos_task_id id = 0;
        ASSERT_EQ(create_parked(c.name, &id, c.asked), 0u);
        kernel_test::expect_stack_read_back(TSK_TaskCbGet(id)->stack_size, c.want);
        release(id);
    }
}

TEST(Task, TableGrowsAt101TasksAndKeepsIds) {
    start_kernel();
    // Stands at 101 before a task exists. The first page gives ids 1 to 100, so the 101st task
    // causes one growth by 50, to 151.
    EXPECT_EQ(m_uiTaskCBCnt.load(), 101u);
    std::vector<vos_task_id> ids;
    for (uint32_t i = 1; i <= 101; ++i) {
        vos_task_id id = 0;
        ASSERT_EQ(create_parked(("G" + std::to_string(i)).c_str(), &id), 0u) << "task " << i;
        ASSERT_EQ(id, i);
        ids.push_back(id);
    }
    EXPECT_EQ(m_uiTaskCBCnt.load(), 151u);
    // Growth must not disturb older tasks: each id still validates and leads to the record that
    // carries it.
    for (vos_task_id id : ids) {
        EXPECT_EQ(VOS_TaskIdValidate(id), 1u) << "task " << id;
        EXPECT_EQ(TSK_TaskCbGet(id)->id, id);
    }
    for (vos_task_id id : ids) {
        release(id);
    }
    EXPECT_EQ(m_uiTaskNum.load(), 0u);
}

// What a task sees of itself. The plain fields are written before done is set, and the test reads
// them only after it has seen done.
struct Identity {
    std::atomic<bool> done{false};
    vos_task_id id = 0;
    vos_task_id nolock_id = 0;
    uint64_t sys_id = 0;
    pthread_t self{};
};
Identity g_identity;

void identity_entry(uint64_t, uint64_t, uint64_t, uint64_t) {
    g_identity.id = VOS_TaskCurrentIdGet();
    g_identity.nolock_id = VOS_TaskCurrentIdGetNoLock();
    g_identity.sys_id = VOS_TaskSysIdGet(VOS_TASK_SELF);
    g_identity.self = pthread_self();
    g_identity.done = true;
    // Stays alive, so that the test can look the task up from outside until it releases it.
    kernel_test::park_entry(0, 0, 0, 0);
}

TEST(Task, LookupsFromInsideAndOutside) {
    start_kernel();
    // Takes id 1, so the task under test gets 2, and 3 is a free id for the refusals below.
    vos_task_id filler = 0;
    ASSERT_EQ(create_parked("FILL", &filler), 0u);
    vos_task_id id = 0;
    const uint64_t args[4] = {};
    ASSERT_EQ(VOS_TaskCreate("WHO", &id, identity_entry, 10, 0, 0, args), 0u);
    ASSERT_TRUE(eventually([] { return g_identity.done.load(); }));
    EXPECT_EQ(g_identity.id, id);
    EXPECT_EQ(g_identity.nolock_id, id);
    EXPECT_EQ(g_identity.sys_id, static_cast<uint64_t>(g_identity.self));
    EXPECT_EQ(VOS_TaskSysIdGet(id), static_cast<uint64_t>(g_identity.self));
    // The record keeps only the low 32 bits of the thread handle.
    EXPECT_EQ(TSK_TaskCbGet(id)->host_thread_id.load(), static_cast<uint32_t>(g_identity.self));

    // From here on the questions are about the test's own thread or unused ids. That thread is no
    // task: it has no task id, yet its thread handle can still be asked for.
    EXPECT_EQ(VOS_TaskCurrentIdGet(), VOS_TASK_INVALID_ID);
    EXPECT_EQ(VOS_TaskCurrentIdGetNoLock(), VOS_TASK_INVALID_ID);
    EXPECT_EQ(VOS_TaskSysIdGet(VOS_TASK_SELF), static_cast<uint64_t>(pthread_self()));
    EXPECT_EQ(VOS_TaskSysIdGet(40), VOS_TASK_INVALID_SYSID);
    EXPECT_EQ(errno, 22);
    struct Case {
        vos_task_id id;
        uint32_t valid;
    };
    // 0 stands for the caller and counts as valid even here; 3 lies within the table but is
    // unused, and 5000 is beyond it.
    for (const Case &c : std::vector<Case>{{0, 1}, {id, 1}, {3, 0}, {0xFFFFFFFF, 0}, {5000, 0}}) {
        EXPECT_EQ(VOS_TaskIdValidate(c.id), c.valid) << "id " << c.id;
    }
    EXPECT_EQ(TSK_TaskCbGet(VOS_TASK_INVALID_ID), nullptr);
    EXPECT_EQ(TSK_TaskCbGet(5000), nullptr);
    EXPECT_EQ(TSK_TaskCbGet(VOS_TASK_SELF), nullptr);
    EXPECT_EQ(VOS_EventWrite(3, 0x4), 22u);
    EXPECT_EQ(VOS_EventWrite(VOS_TASK_INVALID_ID, 0x4), 22u);
    EXPECT_EQ(VOS_EventWrite(VOS_TASK_SELF, 0x4), 22u);
    EXPECT_EQ(VOS_TaskDelete(3), 22u);
    // This thread has no task to delete, so the call is refused instead of ending the test.
    EXPECT_EQ(VOS_TaskDelete(VOS_TASK_SELF), 22u);
    EXPECT_EQ(VOS_TaskBlockingSocketSet(0), 22u);
    release(id);
    release(filler);
}

// Held by the hooks when they add to g_hook_calls and by the test when it reads the list.
std::mutex g_hook_lock;
std::vector<std::string> g_hook_calls;
void create_hook(vos_task_id id) {
    std::lock_guard guard(g_hook_lock);
    g_hook_calls.push_back("create " + std::to_string(id));
}
void delete_hook(vos_task_id id) {
    std::lock_guard guard(g_hook_lock);
    g_hook_calls.push_back("delete " + std::to_string(id));
}

TEST(Task, HooksSeeEveryTaskComeAndGo) {
    start_kernel();
    EXPECT_EQ(VOS_TaskCreateHookReg(nullptr), 22u);
    EXPECT_EQ(VOS_TaskDeleteHookReg(nullptr), 22u);
    ASSERT_EQ(VOS_TaskCreateHookReg(create_hook), 0u);
    ASSERT_EQ(VOS_TaskDeleteHookReg(delete_hook), 0u);
    vos_task_id a = 0;
    vos_task_id b = 0;
    ASSERT_EQ(create_parked("HA", &a), 0u);
    ASSERT_EQ(create_parked("HB", &b), 0u);
    release(b);
    release(a);
    std::lock_guard guard(g_hook_lock);
    // Read after release() has waited for both tasks. HB went first, so 2 is deleted before 1.
    EXPECT_EQ(g_hook_calls,
              (std::vector<std::string>{"create 1", "create 2", "delete 2", "delete 1"}));
}

std::vector<vos_task_id> g_synced;
// Adds without a lock; the test reads the list right after tskSyncAllTask() returns, so the calls
// must be over by then.
void sync_fn(vos_task_id id) {
    g_synced.push_back(id);
}

TEST(Task, SyncAllTaskVisitsExistingTasksLowestFirst) {
    start_kernel();
    vos_task_id ids[3] = {};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(create_parked(("Y" + std::to_string(i)).c_str(), &ids[i]), 0u);
    }
    // Leaves a gap at id 2, which the walk must skip.
    release(ids[1]);
    tskSyncAllTask(nullptr);
    tskSyncAllTask(sync_fn);
    EXPECT_EQ(g_synced, (std::vector<vos_task_id>{1, 3}));
    release(ids[0]);
    release(ids[2]);
}

// Record hand-over to the task manager: the entry checks that the thread
// field already names its own thread.
struct HandOver {
    tskm_task record{};
    // Holds -1 until the entry has run, then 1 if the record names the entry's own thread,
    // otherwise 0.
    std::atomic<int> seen{-1};
};
void handover_entry(uint64_t record, uint64_t, uint64_t, uint64_t) {
    auto *probe = reinterpret_cast<HandOver *>(static_cast<uintptr_t>(record));
    // Compared at the very start of the entry, so the handle has to be in the record before the
    // entry runs.
    probe->seen = pthread_equal(probe->record.thread, pthread_self()) != 0 ? 1 : 0;
}

TEST(Task, ThreadHandleIsHandedToTheTaskManagersRecord) {
    start_kernel();
    struct Case {
        const char *name;
        int want;
    };
    // Six names get the hand-over. CADMX shows that the whole name must match, not just its first
    // letters.
    const std::vector<Case> cases = {{"CADM", 1}, {"VNET", 1}, {"IPSC", 1},  {"CPFM", 1},
                                     {"CNEM", 1}, {"CEPS", 1}, {"CADMX", 0}, {"WORK", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Lives on the test's stack while the task holds its address, so the round ends only after
        // the task is gone.
        HandOver probe;
        const uint64_t args[4] = {reinterpret_cast<uintptr_t>(&probe), 0, 0, 0};
        vos_task_id id = 0;
        ASSERT_EQ(VOS_TaskCreate(c.name, &id, handover_entry, 10, 0, 0, args), 0u);
        ASSERT_TRUE(eventually([&] { return probe.seen.load() >= 0; }));
        EXPECT_EQ(probe.seen.load(), c.want);
        ASSERT_TRUE(task_gone(id));
    }
}

std::atomic<bool> g_returned{false};
void self_delete_entry(uint64_t use_own_id, uint64_t, uint64_t, uint64_t) {
    // Tries both ways a task can name itself: its own id and the self id.
    const vos_task_id target = use_own_id != 0 ? VOS_TaskCurrentIdGet() : VOS_TASK_SELF;
    VOS_TaskDelete(target);
    g_returned = true;
}

TEST(Task, SelfDeleteNeverReturns) {
    start_kernel();
    for (uint64_t use_own_id : {0, 1}) {
        SCOPED_TRACE(use_own_id != 0 ? "own id" : "id 0");
        const uint64_t args[4] = {use_own_id, 0, 0, 0};
        vos_task_id id = 0;
        ASSERT_EQ(VOS_TaskCreate("SELF", &id, self_delete_entry, 10, 0, 0, args), 0u);
        EXPECT_TRUE(task_gone(id));
        // Checked after the task is gone, when the entry can no longer set the flag.
        EXPECT_FALSE(g_returned.load());
    }
}

// Entries that block in different waits until another task deletes them;
// each names its thread first, so that the test sees when it is blocked.
vos_sema_cb *g_never = nullptr;
// Counts entries that got past the wait in which deletion should end them; it has to stay 0.
std::atomic<int> g_after_wait{0};
std::atomic<pid_t> g_waiter_tid{0};
void wait_event_entry(uint64_t, uint64_t, uint64_t, uint64_t) {
    g_waiter_tid = gettid();
    uint32_t got = 0;
    tskEventRead(TSK_TaskCbGet(VOS_TASK_SELF), 0x80, 0, 0, &got);
    ++g_after_wait;
}
void wait_sema_entry(uint64_t, uint64_t, uint64_t, uint64_t) {
    g_waiter_tid = gettid();
    VOS_SemaP(g_never, 0);
    ++g_after_wait;
}
// There is no single long wait here: deletion has to take effect at one of the short delays in the
// loop.
void wait_delay_entry(uint64_t, uint64_t, uint64_t, uint64_t) {
    g_waiter_tid = gettid();
    for (;;) {
        VOS_TaskDelay(5);
    }
}
int g_socket_pair[2] = {-1, -1};
std::atomic<bool> g_recv_returned{false};
void wait_socket_entry(uint64_t, uint64_t, uint64_t, uint64_t) {
    g_waiter_tid = gettid();
    // Names the socket before blocking in recv(), which is not one of the kernel's own waits, so
    // that deletion can get the task out of it. The test sends nothing on the pair, so no data can
    // end the recv().
    VOS_TaskBlockingSocketSet(g_socket_pair[0]);
    char byte = 0;
    recv(g_socket_pair[0], &byte, 1, 0);
    g_recv_returned = true;
    VOS_TaskBlockingSocketSet(-1);
    uint32_t got = 0;
    // After recv() the task is still running; this is its next kernel wait, and here the deletion
    // must end it.
    tskEventRead(TSK_TaskCbGet(VOS_TASK_SELF), 0x80, 0, 0, &got);
    ++g_after_wait;
}

TEST(Task, DeletedTaskEndsAtItsNextWait) {
    start_kernel();
    ASSERT_EQ(VOS_SemaCreate("never", 0, 0, &g_never), 0u);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, g_socket_pair), 0);
    struct Case {
        const char *name;
        vos_task_entry_fn entry;
    };
    const std::vector<Case> cases = {{"event read", wait_event_entry},
                                     {"semaphore", wait_sema_entry},
                                     {"delay loop", wait_delay_entry},
                                     {"blocking socket", wait_socket_entry}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t args[4] = {};
        vos_task_id id = 0;
        // Cleared for each round, or the thread of the round before could pass for the new one.
        g_waiter_tid = 0;
        ASSERT_EQ(VOS_TaskCreate(c.name, &id, c.entry, 10, 0, 0, args), 0u);
        // Deletes only once the thread is blocked, so that the deletion meets the wait itself and
        // not the way into it.
        ASSERT_TRUE(kernel_test::eventually([] { return pelk_test::ThreadBlocked(g_waiter_tid); }));
        EXPECT_EQ(VOS_TaskDelete(id), 0u);
        EXPECT_TRUE(task_gone(id));
        EXPECT_EQ(VOS_TaskIdGet(c.name), VOS_TASK_INVALID_ID);
    }
    EXPECT_EQ(g_after_wait.load(), 0);
    // The socket task must have left recv() before it ended, unlike the others, which end inside
    // their wait.
    EXPECT_TRUE(g_recv_returned.load());
    EXPECT_EQ(m_uiTaskNum.load(), 0u);
    // The semaphore the deleted task waited on lost its waiter.
    EXPECT_EQ(VOS_SemaDelete(g_never), 0u);
    close(g_socket_pair[0]);
    close(g_socket_pair[1]);
}

TEST(Task, DeletedTaskGivesItsNameUpAtOnce) {
    start_kernel();
    ASSERT_EQ(VOS_SemaCreate("never", 0, 0, &g_never), 0u);
    const uint64_t args[4] = {};
    vos_task_id old_id = 0;
    ASSERT_EQ(VOS_TaskCreate("S0", &old_id, wait_sema_entry, 10, 0, 0, args), 0u);
    // Does not check whether the task is blocked yet: the name has to be free when the call
    // returns, even if the old thread still runs.
    ASSERT_EQ(VOS_TaskDelete(old_id), 0u);
    EXPECT_EQ(VOS_TaskIdGet("S0"), VOS_TASK_INVALID_ID);
    vos_task_id new_id = 0;
    ASSERT_EQ(create_parked("S0", &new_id), 0u);
    EXPECT_NE(new_id, old_id);
    EXPECT_EQ(VOS_TaskIdGet("S0"), new_id);
    EXPECT_TRUE(task_gone(old_id));
    // The end of the old task must not remove the name its successor now holds.
    EXPECT_EQ(VOS_TaskIdGet("S0"), new_id);
    release(new_id);
    EXPECT_EQ(g_after_wait.load(), 0);
}

}  // namespace
