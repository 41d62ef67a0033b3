/*
 * Exercises event reads and writes between a task and other threads. The table test creates one
 * reader task per case, which may signal itself first, then reads while the test thread sends
 * further events, and passes its results back through a shared global. That global is reused, so a
 * case must see its task gone before the next one starts. The other tests cover refused calls and
 * several writers signalling a single reader at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "platform/tests/kernel/kernel_test_util.h"
#include "platform/kernel/vos_task.h"

namespace {

using kernel_test::eventually;
using kernel_test::start_kernel;

struct EventCase {
    const char *name;
    uint32_t pending;  // written by the task to itself before the read
    uint32_t requested;
    uint32_t mode;
    // Without the no-wait flag, 0 means waiting until the events arrive, not returning at once.
    uint32_t timeout_ms;
    std::vector<uint32_t> later;  // written by another thread once the task reads
    vos_errcode want_rc;
    uint32_t want_out;
    uint32_t want_left;  // what a read of everything finds afterwards
};

// The plain fields are filled in by the task before it sets done and read by the test after it has
// seen done; that atomic flag is what makes them safe to share. The pointer c is set before the
// task is created.
struct Run {
    const EventCase *c = nullptr;
    std::atomic<bool> reading{false};
    std::atomic<bool> done{false};
    vos_errcode rc = 0;
    uint32_t out = 0;
    uint32_t left = 0;
    long long waited_ms = 0;
};
Run g_run;

void reader_entry(uint64_t, uint64_t, uint64_t, uint64_t) {
    vos_tcb *self = TSK_TaskCbGet(VOS_TASK_SELF);
    // Sent from inside the task, so the events are certain to be pending when the read begins.
    if (g_run.c->pending != 0) {
        VOS_EventWrite(VOS_TASK_SELF, g_run.c->pending);
    }
    // Raised just before the read, so the test knows that the pending events are in place, but not
    // that the task is already waiting.
    g_run.reading = true;
    const auto start = std::chrono::steady_clock::now();
    g_run.rc =
        tskEventRead(self, g_run.c->requested, g_run.c->mode, g_run.c->timeout_ms, &g_run.out);
    g_run.waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    // A request mask of 0 takes whatever is pending and returns even if that is nothing, which
    // reveals what the first read left behind.
    tskEventRead(self, 0, 0, 0, &g_run.left);
    g_run.done = true;
}

// An incomplete read reports what it found without consuming it: 0x1 pending and 0x3 requested
// gives out 0x1 with 0x1 still left, on no-wait (4096) as on time-out (109). A complete read takes
// just the requested bits, so 0x3 pending and 0x1 requested leaves 0x2.
TEST(Event, ReadModesAndResults) {
    start_kernel();
    const std::vector<EventCase> cases = {
        {"any: one of two pending returns at once", 0x2, 0x3, VOS_EVENT_ANY, 0, {}, 0, 0x2, 0},
        {"all: waits for the missing event", 0x2, 0x3, 0, 0, {0x1}, 0, 0x3, 0},
        {"all: partial arrivals add up", 0, 0x7, 0, 0, {0x1, 0x2, 0x4}, 0, 0x7, 0},
        {"any: first arrival wakes", 0, 0x6, VOS_EVENT_ANY, 0, {0x4}, 0, 0x4, 0},
        {"no wait: incomplete hands out and keeps",
         0x1,
         0x3,
         VOS_EVENT_NOWAIT,
         0,
         {},
         4096,
         0x1,
         0x1},
        {"no wait: complete takes only what was asked",
         0x3,
         0x1,
         VOS_EVENT_NOWAIT,
         0,
         {},
         0,
         0x1,
         0x2},
        {"no wait with any", 0x2, 0x3, VOS_EVENT_NOWAIT | VOS_EVENT_ANY, 0, {}, 0, 0x2, 0},
        {"time-out keeps partial events", 0x1, 0x3, 0, 50, {}, 109, 0x1, 0x1},
        {"time-out with nothing", 0, 0x10, VOS_EVENT_ANY, 30, {}, 109, 0, 0},
        {"read of everything", 0x15, 0, 0, 0, {}, 0, 0x15, 0},
        {"unrelated events stay", 0x30, 0x1, 0, 0, {0x1}, 0, 0x1, 0x30},
        {"events not asked for while waiting stay", 0, 0x1, 0, 0, {0x40, 0x1}, 0, 0x1, 0x40},
    };
    for (const EventCase &c : cases) {
        SCOPED_TRACE(c.name);
        g_run.c = &c;
        g_run.reading = false;
        g_run.done = false;
        vos_task_id id = 0;
        const uint64_t args[4] = {};
        ASSERT_EQ(VOS_TaskCreate("READER", &id, reader_entry, 10, 0, 0, args), 0u);
        ASSERT_TRUE(eventually([] { return g_run.reading.load(); }));
        // Gives the reader time to block, so that the writes normally wake a waiting task. The
        // expected results are the same if it is slower than that.
        if (!c.later.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // One write per event, so in the 0x1, 0x2, 0x4 case the reader has to gather bits over
        // several arrivals before 0x7 is complete.
        for (uint32_t events : c.later) {
            EXPECT_EQ(VOS_EventWrite(id, events), 0u);
        }
        ASSERT_TRUE(eventually([] { return g_run.done.load(); }));
        EXPECT_EQ(g_run.rc, c.want_rc);
        EXPECT_EQ(g_run.out, c.want_out);
        EXPECT_EQ(g_run.left, c.want_left);
        // Just a lower bound is checked, as a busy machine can stretch the wait.
        if (c.want_rc == 109) {
            EXPECT_GE(g_run.waited_ms, c.timeout_ms);
        }
        // The next case resets g_run, so the old task must have ended first.
        ASSERT_TRUE(kernel_test::task_gone(id));
    }
}

TEST(Event, ReadRefusesBadArgumentsAndOtherReaders) {
    start_kernel();
    uint32_t out = 0;
    EXPECT_EQ(tskEventRead(nullptr, 1, 0, 0, &out), 22u);
    vos_task_id id = 0;
    ASSERT_EQ(kernel_test::create_parked("P", &id), 0u);
    EXPECT_EQ(tskEventRead(TSK_TaskCbGet(id), 1, 0, 0, nullptr), 22u);
    // Another thread may not read a task's events.
    EXPECT_EQ(tskEventRead(TSK_TaskCbGet(id), 1, VOS_EVENT_NOWAIT, 0, &out), 22u);
    EXPECT_EQ(tskEventWrite(nullptr, 1), 22u);
    // Ends the parked task, which also shows that the refused calls, two of them on the same bit,
    // did not disturb its own wait.
    ASSERT_EQ(VOS_EventWrite(id, kernel_test::kRelease), 0u);
    ASSERT_TRUE(kernel_test::task_gone(id));
}

// Many writers signal one reader; every event reaches it exactly once.
std::atomic<uint32_t> g_seen_mask{0};
std::atomic<bool> g_reader_done{false};
// The wanted mask arrives as the first task argument. The loop ends when the bits collected equal
// it, so a lost event would leave the task waiting and the test would run into its time limit.
void collector_entry(uint64_t want, uint64_t, uint64_t, uint64_t) {
    vos_tcb *self = TSK_TaskCbGet(VOS_TASK_SELF);
    uint32_t seen = 0;
    while (seen != want) {
        uint32_t got = 0;
        // Asks for the missing bits alone. The mask cannot become 0, which would mean a read of
        // everything, because the loop stops once nothing is missing.
        if (tskEventRead(self, static_cast<uint32_t>(want) & ~seen, VOS_EVENT_ANY, 0, &got) == 0) {
            seen |= got;
        }
    }
    g_seen_mask = seen;
    g_reader_done = true;
}

TEST(Event, ConcurrentWritersReachTheReader) {
    start_kernel();
    // Bits 16 to 31: clear of the start event 0x100, which the task's own
    // start-up consumes.
    constexpr uint32_t kWriters = 8;
    // Writer w sends bits 16 + 2w and 17 + 2w, so writer 0 has 16 and 17 and writer 7 has 30 and
    // 31. No two writers share a bit, and together they make 0xFFFF0000.
    constexpr uint32_t kFirstBit = 16;
    const uint32_t want = 0xFFFF0000u;
    vos_task_id id = 0;
    const uint64_t args[4] = {want, 0, 0, 0};
    ASSERT_EQ(VOS_TaskCreate("COLL", &id, collector_entry, 10, 0, 0, args), 0u);
    std::vector<std::thread> writers;
    for (uint32_t w = 0; w < kWriters; ++w) {
        // w is captured by value since the loop changes it while the threads are running.
        writers.emplace_back([id, w] {
            EXPECT_EQ(VOS_EventWrite(id, 1u << (kFirstBit + 2 * w)), 0u);
            EXPECT_EQ(VOS_EventWrite(id, 1u << (kFirstBit + 2 * w + 1)), 0u);
        });
    }
    // Joined before the next fatal assertion: leaving the test with a joinable std::thread would
    // terminate the process.
    for (std::thread &t : writers) {
        t.join();
    }
    ASSERT_TRUE(eventually([] { return g_reader_done.load(); }));
    EXPECT_EQ(g_seen_mask.load(), want);
    EXPECT_TRUE(kernel_test::task_gone(id));
}

}  // namespace
