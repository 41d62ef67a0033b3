/*
 * Checks two semaphore interfaces, one addressed by handle and one by small ids, for counts,
 * return codes, timeouts and wake-ups. drain() measures a handle's count by emptying the
 * semaphore, so the tests call it once the count is no longer needed. A second thread comes in
 * where a wait has to be ended by a V. Among the codes, 22 marks a refused argument, 16 a P that
 * finds no count or a delete while someone waits, and 109 a wait that ran out. The id tests call
 * Sema4Init() first and expect ids from 1.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/kernel_internal.h"
#include "platform/tests/kernel/kernel_test_util.h"
#include "platform/kernel/vos_sema.h"

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down, so 49.9 ms reads as 49 and a lower bound of 50 is met only after the full time.
long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Takes counts without waiting until none is left; returns how many it took.
int drain(vos_sema_cb *sem) {
    int taken = 0;
    // Any code other than 0 ends the loop, so a refused handle also reads as no counts.
    while (VOS_SemaAsynP(sem) == 0) {
        ++taken;
    }
    return taken;
}

TEST(Sema, CreationChecksItsArguments) {
    struct Case {
        const char *name;
        bool binary;
        uint32_t init;
        bool null_out;
        uint32_t want;
        int want_count;
    };
    const std::vector<Case> cases = {
        {"counting 0", false, 0, false, 0, 0},
        {"counting 5", false, 5, false, 0, 5},
        {"counting above 0x7FFFFFFF", false, 0x80000000u, false, 22, 0},
        {"counting null out", false, 1, true, 22, 0},
        {"binary 0", true, 0, false, 0, 0},
        {"binary 1", true, 1, false, 0, 1},
        {"binary 2", true, 2, false, 22, 0},
        {"binary null out", true, 0, true, 22, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vos_sema_cb *sem = nullptr;
        vos_sema_cb **out = c.null_out ? nullptr : &sem;
        const vos_errcode rc =
            c.binary ? VOS_SemaBCreate("t", c.init, 0, out) : VOS_SemaCreate("t", c.init, 0, out);
        ASSERT_EQ(rc, c.want);
        if (rc != 0) {
            EXPECT_EQ(errno, static_cast<int>(c.want));
            continue;
        }
        // Counting leaves the semaphore empty with nobody waiting, so the delete that follows must
        // succeed.
        EXPECT_EQ(drain(sem), c.want_count);
        EXPECT_EQ(VOS_SemaDelete(sem), 0u);
    }
}

TEST(Sema, TimedPRunsOutAndLeavesCountAndErrorNumber) {
    vos_sema_cb *sem = nullptr;
    ASSERT_EQ(VOS_SemaCreate("timed", 0, 0, &sem), 0u);
    // Cleared first, since errno keeps old values and the check below needs to see that the
    // timeout leaves it at 0.
    errno = 0;
    const auto start = Clock::now();
    EXPECT_EQ(VOS_SemaP(sem, 50), 109u);
    const long long waited = elapsed_ms(start);
    EXPECT_GE(waited, 50);
    // The upper bound is wide because a busy machine may wake the thread late.
    EXPECT_LT(waited, 10000);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(drain(sem), 0);

    // With a count ready, the same timed call takes it and returns 0 instead of 109.
    ASSERT_EQ(VOS_SemaV(sem), 0u);
    const auto again = Clock::now();
    EXPECT_EQ(VOS_SemaP(sem, 50), 0u);
    EXPECT_LT(elapsed_ms(again), 10000);
    EXPECT_EQ(VOS_SemaDelete(sem), 0u);
}

TEST(Sema, BinaryCountIsNotCappedAndAsyncPNeverBlocks) {
    vos_sema_cb *sem = nullptr;
    ASSERT_EQ(VOS_SemaBCreate("bin", 1, 0, &sem), 0u);
    ASSERT_EQ(VOS_SemaV(sem), 0u);
    ASSERT_EQ(VOS_SemaV(sem), 0u);
    // One initial count plus two from V make 3, although the semaphore was created as binary.
    EXPECT_EQ(drain(sem), 3);
    errno = 0;
    EXPECT_EQ(VOS_SemaAsynP(sem), 16u);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(VOS_SemaDelete(sem), 0u);
}

TEST(Sema, NullStaleAndForeignHandlesAreRefused) {
    vos_sema_cb *stale = nullptr;
    ASSERT_EQ(VOS_SemaCreate("stale", 1, 0, &stale), 0u);
    ASSERT_EQ(VOS_SemaDelete(stale), 0u);
    int not_a_semaphore[32] = {};
    auto *foreign = reinterpret_cast<vos_sema_cb *>(not_a_semaphore);
    struct Case {
        const char *name;
        vos_sema_cb *sem;
    };
    const std::vector<Case> cases = {
        {"null", nullptr}, {"deleted", stale}, {"foreign memory", foreign}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A limit of 0 waits without end, so the handle has to be refused before the wait starts
        // or the test hangs.
        EXPECT_EQ(VOS_SemaP(c.sem, 0), 22u);
        EXPECT_EQ(VOS_SemaP(c.sem, 10), 22u);
        EXPECT_EQ(VOS_SemaAsynP(c.sem), 22u);
        EXPECT_EQ(VOS_SemaV(c.sem), 22u);
        EXPECT_EQ(VOS_SemaDelete(c.sem), 22u);
        EXPECT_EQ(errno, 22);
    }
}

TEST(Sema, VWakesAWaiterWithoutLimit) {
    vos_sema_cb *sem = nullptr;
    ASSERT_EQ(VOS_SemaCreate("wake", 0, 0, &sem), 0u);
    // 0xFFFF is none of the codes expected here, so it means that P has not returned yet.
    std::atomic<uint32_t> result{0xFFFF};
    std::thread waiter([&] { result = VOS_SemaP(sem, 0); });
    // The pause only makes it likely that the waiter is blocked. If it comes late, it finds the
    // count V left, and the result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(VOS_SemaV(sem), 0u);
    waiter.join();
    EXPECT_EQ(result.load(), 0u);
    EXPECT_EQ(drain(sem), 0);
    EXPECT_EQ(VOS_SemaDelete(sem), 0u);
}

// True once thread tid sleeps in the kernel (here: inside a semaphore wait).
bool thread_sleeping(pid_t tid) {
    // The stat line starts with the thread number, the name in parentheses and the state letter. A
    // thread that has gone gives no text, and so false.
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name may itself contain a closing parenthesis, so the last one counts: in 12 (a) b) S 1
    // the state stands two characters after it.
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

TEST(Sema, DeleteWithAWaiterIsRefused) {
    vos_sema_cb *sem = nullptr;
    ASSERT_EQ(VOS_SemaCreate("busy", 0, 0, &sem), 0u);
    std::atomic<pid_t> tid{0};
    std::atomic<uint32_t> result{0xFFFF};
    std::thread waiter([&] {
        // Published before the wait, so that the test can look up this thread's state.
        tid = gettid();
        result = VOS_SemaP(sem, 0);
    });
    ASSERT_TRUE(kernel_test::eventually([&] { return tid.load() != 0 && thread_sleeping(tid); }));
    EXPECT_EQ(VOS_SemaDelete(sem), 16u);
    EXPECT_EQ(errno, 16);
    // The refused delete must not end the wait either.
    EXPECT_EQ(result.load(), 0xFFFFu);
    // Without this V the waiter would stay blocked and join() would not return.
    ASSERT_EQ(VOS_SemaV(sem), 0u);
    waiter.join();
    EXPECT_EQ(result.load(), 0u);
    EXPECT_EQ(VOS_SemaDelete(sem), 0u);
}

TEST(Sema, TimedPKeepsItsFirstDeadlineAcrossEmptyWakeUps) {
    vos_sema_cb *sem = nullptr;
    ASSERT_EQ(VOS_SemaCreate("deadline", 0, 0, &sem), 0u);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> result{0};
    const auto start = Clock::now();
    std::thread waiter([&] {
        result = VOS_SemaP(sem, 300);
        done = true;
    });
    // Wake-ups without a count keep coming; a wait that restarted its
    // deadline at each of them would not end before the wake-ups stop.
    while (!done.load() && elapsed_ms(start) < 5000) {
        pelk::kernel::sema_wake_all(sem);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    waiter.join();
    EXPECT_EQ(result.load(), 109u);
    EXPECT_GE(elapsed_ms(start), 300);
    // The wake-ups stop at 5000 ms, so a wait of 300 ms restarted by the last of them would end
    // near 5300 and fail here.
    EXPECT_LT(elapsed_ms(start), 5000);
    EXPECT_EQ(VOS_SemaDelete(sem), 0u);
}

TEST(Sema, CountsSurviveManyThreads) {
    vos_sema_cb *sem = nullptr;
    ASSERT_EQ(VOS_SemaCreate("many", 0, 0, &sem), 0u);
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    std::atomic<int> taken{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Waits without limit, so a lost wake-up would leave this thread blocked and the
                // test hanging in join().
                if (VOS_SemaP(sem, 0) == 0) {
                    ++taken;
                }
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                EXPECT_EQ(VOS_SemaV(sem), 0u);
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    // Four threads of 2000 rounds give 8000 counts, and as many are taken; the drain then shows
    // that none is left over.
    EXPECT_EQ(taken.load(), kThreads * kRounds);
    EXPECT_EQ(drain(sem), 0);
    EXPECT_EQ(VOS_SemaDelete(sem), 0u);
}

TEST(Sm4, IdsAreLowestFreeFirstUpTo400) {
    ASSERT_EQ(Sema4Init(), 0u);
    for (vos_sm_id want = 1; want <= VOS_MAX_SEMA4; ++want) {
        vos_sm_id id = 0;
        ASSERT_EQ(VOS_SmCCreate("n", 0, 1, &id), 0u) << "create " << want;
        ASSERT_EQ(id, want);
    }
    vos_sm_id id = 0;
    EXPECT_EQ(VOS_SmCCreate("n", 0, 1, &id), 12u);
    EXPECT_EQ(errno, 12);
    // Opens two gaps. Last freed first would give 300 next; lowest first gives 7 and then 300.
    EXPECT_EQ(VOS_SmDelete(7), 0u);
    EXPECT_EQ(VOS_SmDelete(300), 0u);
    ASSERT_EQ(VOS_SmCCreate("n", 0, 1, &id), 0u);
    EXPECT_EQ(id, 7u);
    ASSERT_EQ(VOS_SmCCreate("n", 0, 1, &id), 0u);
    EXPECT_EQ(id, 300u);
}

TEST(Sm4, BadIdsAndFlagsGiveTheirCodes) {
    ASSERT_EQ(Sema4Init(), 0u);
    vos_sm_id live = 0;
    // Takes id 1, which makes 2 a number within range that is free.
    ASSERT_EQ(VOS_SmCCreate("live", 0, 0, &live), 0u);
    ASSERT_EQ(live, 1u);
    struct Case {
        const char *name;
        vos_sm_id id;
    };
    const std::vector<Case> cases = {
        {"id 0", 0}, {"free id", 2}, {"id 401", 401}, {"largest id", 0xFFFFFFFF}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VOS_SmP(c.id, 0), 22u);
        EXPECT_EQ(VOS_SmP(c.id, 10), 22u);
        EXPECT_EQ(VOS_Sm_AsyP(c.id, 0, 0), 22u);
        EXPECT_EQ(VOS_SmV(c.id), 22u);
        EXPECT_EQ(VOS_SmDelete(c.id), 22u);
    }
    vos_sm_id id = 0;
    EXPECT_EQ(VOS_SmCCreate("f", 0, 3, &id), 22u);
    EXPECT_EQ(VOS_SmCCreate("f", 0, 1, nullptr), 22u);
    EXPECT_EQ(VOS_SmCCreate("f", 0x80000000u, 1, &id), 22u);
    // The refused creations used up no id, so the next is still 2.
    EXPECT_EQ(VOS_SmCCreate("f", 0, 0, &id), 0u);
    EXPECT_EQ(id, 2u);
}

TEST(Sm4, EveryAcceptedFlagGivesACountingSemaphore) {
    ASSERT_EQ(Sema4Init(), 0u);
    for (uint32_t flags : {0u, 1u, 2u, 0x40000000u}) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        vos_sm_id id = 0;
        ASSERT_EQ(VOS_SmCCreate("c", 2, flags, &id), 0u);
        // The initial 2 becomes 3, and the three P calls that follow take one each. The one with
        // limit 0 comes last and relies on a count being there. The fourth try finds none and
        // gives 16.
        EXPECT_EQ(VOS_SmV(id), 0u);
        EXPECT_EQ(VOS_Sm_AsyP(id, 0, 0), 0u);
        EXPECT_EQ(VOS_SmP(id, 10), 0u);
        EXPECT_EQ(VOS_SmP(id, 0), 0u);
        EXPECT_EQ(VOS_Sm_AsyP(id, 0, 0), 16u);
        EXPECT_EQ(VOS_SmDelete(id), 0u);
    }
}

TEST(Sm4, TimedPSetsTheErrorNumber) {
    ASSERT_EQ(Sema4Init(), 0u);
    vos_sm_id id = 0;
    ASSERT_EQ(VOS_SmCCreate("t", 0, 0, &id), 0u);
    errno = 0;
    const auto start = Clock::now();
    EXPECT_EQ(VOS_SmP(id, 30), 109u);
    EXPECT_GE(elapsed_ms(start), 30);
    // Here the timeout does set errno, whereas VOS_SemaP() leaves it untouched.
    EXPECT_EQ(errno, 109);
    EXPECT_EQ(VOS_SmDelete(id), 0u);
    EXPECT_EQ(VOS_SmDelete(id), 22u);
}

}  // namespace
