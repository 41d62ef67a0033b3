/*
 * Checks the task, semaphore and spl lock calls of the compatibility layer. Tasks under test run
 * on their own threads and report through atomics, which the test polls with a generous time limit
 * instead of relying on timing. Semaphores also serve as gates that hold a task still while it is
 * examined. The lock tests use ordinary threads, since the lock goes by thread and not by platform
 * task.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/tests/compat/kzq_test_util.h"
#include "platform/compat/vos_kzq.h"

namespace {

class KzqTaskTest : public ::testing::Test {
protected:
    void SetUp() override { kzq_test::StartServices(); }
};

// Task that waits on the semaphore whose id is its first argument, then records
// its own id as seen through VOS_T_GetSelfID. The id is stored before the
// result code: a test that sees the code sees the id too.
std::atomic<uint32_t> g_self_id{0};
// Starts at 1 so that a 0 can only come from a task that got its own id.
std::atomic<uint32_t> g_self_rc{1};
void WaitThenRecordSelf(uint64_t sm, uint64_t, uint64_t, uint64_t) {
    (void)VOS_Sm_P(static_cast<vos_sm_id>(sm), VOS_KZQ_FLAG_WAIT, 0);
    vos_task_id self = 0;
    const uint32_t rc = VOS_T_GetSelfID(&self);
    g_self_id.store(self);
    g_self_rc.store(rc);
}

TEST_F(KzqTaskTest, CreateCutsTheNameAndMasksTheMode) {
    vos_sm_id sm = 0;
    // With a count of 0 the task blocks in its first call, so it is still there while its control
    // block and name are examined. VOS_Sm_V lets it go on.
    ASSERT_EQ(VOS_Sm_Create("GATE", 0, 0, &sm), 0u);
    const uint64_t args[4] = {sm, 0, 0, 0};
    vos_task_id id = 0;
    ASSERT_EQ(VOS_T_Create("ABCDEFGH", 100, 0xFF, 0, args, WaitThenRecordSelf, &id), 0u);
    const vos_tcb *tcb = TSK_TaskCbGet(id);
    ASSERT_NE(tcb, nullptr);
    EXPECT_STREQ(tcb->name, "ABCD");
    // All eight low mode bits were asked for; bits 0, 1 and 5 are what the control block shows.
    EXPECT_EQ(tcb->mode & 0xFF, 0x23u);
    char long_name[64] = {};
    ASSERT_EQ(TSK_TaskLongNameGet(id, long_name, sizeof long_name), 0u);
    EXPECT_STREQ(long_name, "ABCDEFGH");

    vos_task_id found = 0;
    EXPECT_EQ(VOS_T_GetID("ABCDXYZ", &found), 0u) << "looked up by four characters";
    EXPECT_EQ(found, id);
    uint32_t active = 7;
    EXPECT_EQ(VOS_T_IsActive("ABCD", &active), 0u);
    EXPECT_EQ(active, 1u);

    ASSERT_EQ(VOS_Sm_V(sm), 0u);
    ASSERT_TRUE(kzq_test::Eventually([] { return g_self_rc.load() == 0; }));
    EXPECT_EQ(g_self_id.load(), id);
}

TEST_F(KzqTaskTest, LookupsOfUnknownNamesAndNullArguments) {
    vos_task_id id = 5;
    EXPECT_EQ(VOS_T_GetID("NONE", &id), VOS_KZQ_FAIL);
    // A failed lookup overwrites the 5 with the invalid id, so a caller cannot go on with an old
    // value.
    EXPECT_EQ(id, VOS_TASK_INVALID_ID);
    id = 5;
    EXPECT_EQ(VOS_T_GetID(nullptr, &id), VOS_KZQ_FAIL);
    EXPECT_EQ(VOS_T_GetID("NONE", nullptr), VOS_KZQ_FAIL);

    uint32_t active = 7;
    EXPECT_EQ(VOS_T_IsActive("NONE", &active), VOS_KZQ_FAIL);
    EXPECT_EQ(active, 0u);
    active = 7;
    EXPECT_EQ(VOS_T_IsActive(nullptr, &active), VOS_KZQ_FAIL);
    EXPECT_EQ(active, 7u) << "untouched for a null name";
    EXPECT_EQ(VOS_T_IsActive("NONE", nullptr), VOS_KZQ_FAIL);

    // The test's own thread is no platform task.
    vos_task_id self = 5;
    EXPECT_EQ(VOS_T_GetSelfID(&self), VOS_KZQ_FAIL);
    EXPECT_EQ(VOS_T_GetSelfID(nullptr), VOS_KZQ_FAIL);
}

// Never returns, so the task can end only by being deleted.
void Idle(uint64_t, uint64_t, uint64_t, uint64_t) {
    for (;;) {
        (void)VOS_T_Delay(10);
    }
}

TEST_F(KzqTaskTest, DeletedTaskIsNoLongerActive) {
    vos_task_id id = 0;
    ASSERT_EQ(VOS_T_Create("IDLE", 100, 0, 0, nullptr, Idle, &id), 0u);
    uint32_t active = 0;
    ASSERT_EQ(VOS_T_IsActive("IDLE", &active), 0u);
    ASSERT_EQ(VOS_T_Delete(id), 0u);
    // Polled because the task may take a moment to go. The local starts at 1, so a 0 shows that
    // the failing call wrote it.
    ASSERT_TRUE(kzq_test::Eventually([] {
        uint32_t a = 1;
        return VOS_T_IsActive("IDLE", &a) == VOS_KZQ_FAIL && a == 0;
    }));
}

TEST_F(KzqTaskTest, SemaphoreFlagsSelectWaiting) {
    vos_sm_id sm = 0;
    ASSERT_EQ(VOS_Sm_Create("SEMA", 1, 0, &sm), 0u);
    EXPECT_GE(sm, 1u);
    EXPECT_LE(sm, 400u);
    EXPECT_EQ(VOS_Sm_P(sm, 0, 0), 0u) << "the one free count";
    EXPECT_EQ(VOS_Sm_P(sm, 0, 0), 16u) << "no count: without the wait bit, at once";
    EXPECT_EQ(VOS_Sm_P(sm, VOS_KZQ_FLAG_WAIT, 30), 109u) << "with the wait bit: times out";
    EXPECT_EQ(VOS_Sm_V(sm), 0u);
    EXPECT_EQ(VOS_Sm_P(sm, VOS_KZQ_FLAG_WAIT, 30), 0u);
    EXPECT_EQ(VOS_Sm_Delete(sm), 0u);

    vos_sm_id counting = 0;
    // Given 3 counts, three takes succeed and the fourth gets 16; a binary semaphore would refuse
    // the second.
    ASSERT_EQ(VOS_Sm_Create("CNT", 3, 1, &counting), 0u) << "flags bit 0: still counting";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(VOS_Sm_P(counting, 0, 0), 0u) << i;
    }
    EXPECT_EQ(VOS_Sm_P(counting, 0, 0), 16u);
}

TEST_F(KzqTaskTest, SemaphoreBadIds) {
    // 0 and 401 lie outside the id range 1 to 400; 399 lies inside it but has not been created
    // here.
    const std::vector<vos_sm_id> ids = {0, 401, 399};
    for (vos_sm_id id : ids) {
        EXPECT_NE(VOS_Sm_P(id, 0, 0), 0u) << id;
        EXPECT_NE(VOS_Sm_V(id), 0u) << id;
        EXPECT_NE(VOS_Sm_Delete(id), 0u) << id;
    }
}

TEST_F(KzqTaskTest, SplIsReentrantForItsHolder) {
    // The returned level tells the leave call what to do: 1 from the outermost entry releases the
    // lock, 0 from a nested one leaves it held. Passing 1 too early would let the other thread in.
    EXPECT_EQ(VOS_SplIMP(), 1u);
    EXPECT_EQ(VOS_SplIMP(), 0u) << "already held";
    VOS_Splx(0);  // an inner leave keeps it
    std::atomic<bool> other_entered{false};
    std::thread other([&] {
        const uint32_t level = VOS_SplIMP();
        other_entered.store(true);
        VOS_Splx(level);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(other_entered.load()) << "the lock is still held";
    VOS_Splx(1);
    // Returns only if VOS_Splx(1) really released the lock, because the other thread is waiting in
    // VOS_SplIMP.
    other.join();
    EXPECT_TRUE(other_entered.load());
}

TEST_F(KzqTaskTest, SplLevelForms) {
    uint32_t level = 9;
    EXPECT_EQ(VOS_SplImp(nullptr), VOS_KZQ_FAIL);
    ASSERT_EQ(VOS_SplImp(&level), 0u);
    EXPECT_EQ(level, 1u);
    uint32_t inner = 9;
    ASSERT_EQ(VOS_SplImp(&inner), 0u);
    EXPECT_EQ(inner, 0u);
    EXPECT_EQ(VOS_SplX(inner), 0u);
    EXPECT_EQ(VOS_SplX(level), 0u);
    // No holder is recorded once the outermost level has been left.
    EXPECT_EQ(g_threadid.load(), pthread_t{0});
}

TEST_F(KzqTaskTest, SplExcludesOtherThreads) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 500;
    // A plain int on purpose: if two threads were inside at once, increments could get lost and
    // the sum fall short of 8 * 500 = 4000.
    int counter = 0;  // guarded by the spl lock only
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                const uint32_t outer = VOS_SplIMP();
                const uint32_t inner = VOS_SplIMP();
                ++counter;
                // Levels are handed back in reverse order, so the lock stays held until the outer
                // one is returned.
                VOS_Splx(inner);
                VOS_Splx(outer);
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, kThreads * kRounds);
}

}  // namespace
