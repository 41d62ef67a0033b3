/*
 * Exercises thread pools, serial and global queues, the main queue, semaphores and one-time blocks
 * with real threads. Tasks report through counters, and the tests wait on those with a time bound,
 * so a deadlock mostly shows as a failed wait instead of a missed sleep. Pool growth is tested by
 * two routes: waits that announce themselves as blocking, and a watchdog for those that do not.
 * The last test installs a manual process clock, so delays of a minute pass without real waiting.
 */
#include "ios_layer/foundation/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <thread>
#include <vector>

#include "ios_layer/foundation/tests/wait_util.h"

namespace pelk::ios {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits, within the test bound, until pred holds; for states that change
// without an event to wait on (workers leaving).
template <typename Pred>
bool eventually(Pred pred) {
    // The steady clock keeps the bound unaffected by changes of the system time. The condition is
    // tested before the deadline, so it gets at least one try.
    const auto deadline = std::chrono::steady_clock::now() + test::kEventBound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// n tasks that each wait for a later task of the same pool: the last one,
// queued behind them all, releases them. Without growth this deadlocks.
void run_waiters(ThreadPool &pool, int n, test::Counter &done) {
    // Shared, because this function returns while its tasks are still queued or waiting. done is
    // held by reference instead and has to live until the tasks have bumped it.
    auto release = std::make_shared<Semaphore>();
    for (int i = 0; i < n; ++i) {
        pool.submit([release, &done] {
            release->wait();
            done.bump();
        });
    }
    pool.submit([release, n] {
        for (int i = 0; i < n; ++i) {
            release->signal();
        }
    });
}

TEST(ThreadPool, TasksBlockedInWaitsDoNotStarveThePool) {
    // The watchdog is kept out of it: growth comes from the blocking scopes.
    ThreadPool pool({.min_threads = 2, .max_threads = 20, .stall_bound = hours(1)});
    test::Counter done;
    run_waiters(pool, 16, done);
    ASSERT_TRUE(done.wait_for(16));
    const ThreadPool::Stats s = pool.stats();
    // Sixteen workers sit in wait() and one more must run the releasing task, which makes 17. The
    // upper bound is max_threads.
    EXPECT_GE(s.peak, 17u);
    EXPECT_LE(s.peak, 20u);
}

TEST(ThreadPool, WatchdogRescuesTasksThatBlockWithoutSaying) {
    ThreadPool pool({.min_threads = 2, .max_threads = 32, .stall_bound = milliseconds(10)});
    constexpr int kTasks = 12;
    // A std::latch knows nothing of the pool, so its waits are not announced. All 12 tasks must be
    // running at once before one can finish, and from 2 workers only the 10 ms stall bound can
    // bring the pool there.
    std::latch all_arrived(kTasks);
    test::Counter done;
    for (int i = 0; i < kTasks; ++i) {
        pool.submit([&] {
            all_arrived.arrive_and_wait();
            done.bump();
        });
    }
    ASSERT_TRUE(done.wait_for(kTasks));
    EXPECT_GE(pool.stats().peak, static_cast<size_t>(kTasks));
}

TEST(ThreadPool, ExtraWorkersLeaveWhenIdle) {
    ThreadPool pool({.min_threads = 2,
                     .max_threads = 16,
                     .stall_bound = hours(1),
                     .idle_timeout = milliseconds(20)});
    test::Counter done;
    run_waiters(pool, 8, done);
    ASSERT_TRUE(done.wait_for(8));
    // The eight waiters and their releaser needed at least nine workers. After 20 ms without work
    // the extra ones leave, down to min_threads and no further.
    EXPECT_TRUE(eventually([&] { return pool.stats().threads == 2; }));
    // Still serving afterwards.
    pool.submit([&] { done.bump(); });
    EXPECT_TRUE(done.wait_for(9));
}

TEST(ThreadPool, DestructionRunsEveryQueuedTask) {
    std::atomic<int> ran{0};
    {
        // The inner scope ends the pool's life before the count is read: the destructor must have
        // run all 200 tasks by then.
        ThreadPool pool({.min_threads = 2});
        for (int i = 0; i < 200; ++i) {
            pool.submit([&] { ran.fetch_add(1); });
        }
        // An empty Task is accepted too and must neither break a worker nor change the count.
        pool.submit(Task());
    }
    EXPECT_EQ(ran.load(), 200);
}

TEST(ThreadPool, NestedBlockingScopesCountOnce) {
    ThreadPool pool({.min_threads = 1, .max_threads = 8, .stall_bound = hours(1)});
    test::Counter inside;
    Semaphore release;
    pool.submit([&] {
        // blocked counts workers, not scopes: with two scopes open on one thread the figure below
        // is 1. A double count could also let the pool grow by more than the one worker needed.
        BlockingScope outer;
        {
            BlockingScope inner;
            inside.bump();
            release.wait();
        }
    });
    ASSERT_TRUE(inside.wait_for(1));
    // The blocked worker lets a second one start for this task.
    test::Counter second;
    pool.submit([&] { second.bump(); });
    ASSERT_TRUE(second.wait_for(1));
    EXPECT_EQ(pool.stats().blocked, 1u);
    release.signal();
    EXPECT_TRUE(eventually([&] { return pool.stats().blocked == 0; }));
}

TEST(GlobalQueue, BlockingWaitsOnTheGlobalPoolNeverDeadlock) {
    // hardware_concurrency() may return 0, so at least 2 is taken: n is 6 then, and 24 on 8
    // hardware threads. Three waiters per hardware thread are meant to outnumber the workers a
    // pool of that size would have.
    const int n = 3 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    test::Counter done;
    auto release = std::make_shared<Semaphore>();
    for (int i = 0; i < n; ++i) {
        dispatch_async(global_queue(), [release, &done] {
            release->wait();
            done.bump();
        });
    }
    // A task that waits synchronously for another global task, as the
    // credentials wait holds a worker while results arrive on others.
    dispatch_async(global_queue(), [release, n] {
        dispatch_sync(global_queue(), [release, n] {
            for (int i = 0; i < n; ++i) {
                release->signal();
            }
        });
    });
    EXPECT_TRUE(done.wait_for(n));
}

TEST(SerialQueue, RunsTasksOneAtATimeInOrder) {
    std::shared_ptr<SerialQueue> q = SerialQueue::create("waitForReconnectResultQueue");
    EXPECT_EQ(q->label(), "waitForReconnectResultQueue");
    constexpr int kThreads = 4;
    constexpr int kPerThread = 300;
    std::atomic<int> in_flight{0};
    std::atomic<bool> overlapped{false};
    // There is no lock on this map; one-at-a-time execution is what keeps it consistent.
    std::map<int, std::vector<int>> seen;  // only touched by the queue's tasks
    test::Counter done;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                q->async([&, t, i] {
                    // fetch_add returns the value before the addition, so anything but 0 means
                    // another task of this queue is still inside.
                    if (in_flight.fetch_add(1) != 0) {
                        overlapped = true;
                    }
                    EXPECT_TRUE(q->is_current());
                    seen[t].push_back(i);
                    in_flight.fetch_sub(1);
                    done.bump();
                });
            }
        });
    }
    for (std::thread &p : posters) {
        p.join();
    }
    // Joining the posters only proves that everything is queued. The tasks themselves, 4 * 300 =
    // 1200, may still be running.
    ASSERT_TRUE(done.wait_for(kThreads * kPerThread));
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(q->is_current());
    // Reading on the queue itself keeps the map to the queue's tasks here as well.
    dispatch_sync(*q, [&] {
        for (auto &[t, order] : seen) {
            // The order between posters is open, but each poster's own numbers must arrive rising
            // and complete.
            EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "poster " << t;
            EXPECT_EQ(order.size(), static_cast<size_t>(kPerThread));
        }
    });
}

TEST(SerialQueue, PendingTasksOutliveTheLastHandle) {
    test::Counter done;
    Semaphore gate;
    {
        std::shared_ptr<SerialQueue> q = SerialQueue::create("short-lived");
        // This task holds the queue until the gate opens, so the ten behind it are still pending
        // when the only handle goes away at the end of the scope.
        q->async([&] { gate.wait(); });
        for (int i = 0; i < 10; ++i) {
            q->async([&] { done.bump(); });
        }
    }
    gate.signal();
    EXPECT_TRUE(done.wait_for(10));
}

TEST(SerialQueue, SyncFromInsideRunsInlineAndNestsAcrossQueues) {
    std::shared_ptr<SerialQueue> a = SerialQueue::create("a");
    std::shared_ptr<SerialQueue> b = SerialQueue::create("b");
    std::vector<std::string> order;
    dispatch_sync(*a, [&] {
        order.push_back("a");
        // The queue is busy with the task that makes this call. Queuing the block and waiting
        // would never end, so it has to run in place.
        dispatch_sync(*a, [&] { order.push_back("a-inline"); });
        dispatch_sync(*b, [&] {
            EXPECT_TRUE(b->is_current());
            // Only the queue whose task is running counts as current, though a's task is still
            // waiting further out.
            EXPECT_FALSE(a->is_current());
            order.push_back("b");
            dispatch_sync(global_queue(), [&] { order.push_back("global"); });
        });
        EXPECT_TRUE(a->is_current());
    });
    // The vector needs no lock: each synchronous call returns before the next entry is added.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "a-inline", "b", "global"}));
}

TEST(Dispatch, OnceRunsOnceAndOthersWaitForIt) {
    OnceToken token;
    std::atomic<int> runs{0};
    std::atomic<bool> ready{false};
    std::atomic<int> saw_ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            dispatch_once(token, [&] {
                runs.fetch_add(1);
                ready = true;
            });
            // A thread that finds the block already running must not return until it is finished.
            // Were it let through early, it could read false here and the sum would fall below 8.
            saw_ready.fetch_add(ready ? 1 : 0);
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(saw_ready.load(), 8);
}

TEST(Dispatch, SemaphoreCountsSignalsAndTimesOut) {
    Semaphore s(1);
    s.wait();
    // The initial count of 1 was used up by wait(), so this one runs into its timeout.
    EXPECT_FALSE(s.wait_for(milliseconds(1)));
    s.signal();
    s.signal();
    // Signals given while nobody waits add up: two signals let two waits through, and the third
    // fails. A zero timeout only polls.
    EXPECT_TRUE(s.wait_for(seconds(0)));
    EXPECT_TRUE(s.wait_for(seconds(0)));
    EXPECT_FALSE(s.wait_for(seconds(0)));
}

// The main queue and the delays of every queue on a manual process clock.
TEST(Dispatch, MainQueueAndDelaysFollowTheProcessClock) {
    auto clock = std::make_shared<ManualClock>();
    ASSERT_TRUE(set_process_clock(clock));
    ASSERT_TRUE(main_run_loop().start_thread());
    // A second clock is refused and the first stays in place, as the next line confirms.
    EXPECT_FALSE(set_process_clock(std::make_shared<ManualClock>()));
    EXPECT_EQ(process_clock(), clock);
    // The run loop has a thread of its own here, so the test's thread is not the main one.
    EXPECT_FALSE(is_main_thread());

    test::Counter ran;
    std::atomic<bool> on_main{false};
    dispatch_async(main_queue(), [&] {
        on_main = is_main_thread();
        // Synchronous work for the main queue from the main thread runs now.
        dispatch_sync(main_queue(), [&] { ran.bump(); });
    });
    ASSERT_TRUE(ran.wait_for(1));
    EXPECT_TRUE(on_main);
    // From another thread the call returns only after the block has run, so the value can be read
    // at once without a wait.
    dispatch_sync(main_queue(), [&] { ran.bump(); });
    EXPECT_EQ(ran.value(), 2);

    test::Counter delayed;
    std::shared_ptr<SerialQueue> serial = SerialQueue::create("delayed");
    dispatch_after(seconds(60), main_queue(), [&] { delayed.bump(); });
    dispatch_after(seconds(60), global_queue(), [&] { delayed.bump(); });
    dispatch_after(seconds(60), *serial, [&] { delayed.bump(); });
    // Nothing fires before its time: a task queued after the delays runs
    // first on each queue.
    test::Counter probe;
    dispatch_async(main_queue(), [&] { probe.bump(); });
    ASSERT_TRUE(probe.wait_for(1));
    EXPECT_EQ(delayed.value(), 0);
    clock->advance(seconds(59));
    // An empty synchronous task flushes the main queue: a delayed block queued there too early
    // would have run before this returns.
    dispatch_sync(main_queue(), [] {});
    EXPECT_EQ(delayed.value(), 0);
    // Now at 60 s exactly, the delays are due on the main, global and serial queues alike.
    clock->advance(seconds(1));
    EXPECT_TRUE(delayed.wait_for(3));
}

}  // namespace
}  // namespace pelk::ios
