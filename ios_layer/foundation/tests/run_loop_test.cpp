#include "ios_layer/foundation/run_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ios_layer/foundation/tests/wait_util.h"

namespace pelk::ios {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct ManualLoop {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    RunLoop loop{"test.loop", clock};
};

TEST(RunLoop, TasksRunInOrderOnTheCallingThread) {
    ManualLoop m;
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        m.loop.async([&order, i] { order.push_back(i); });
    }
    m.loop.async(Task());
    // A task queued by a task runs in a later round of the same call.
    m.loop.async([&] { m.loop.async([&] { order.push_back(99); }); });
    EXPECT_EQ(m.loop.run_until_idle(), 7u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
    EXPECT_EQ(m.loop.run_until_idle(), 0u);
}

TEST(RunLoop, OneShotTimerFiresOnceWhenItsTimeHasCome) {
    ManualLoop m;
    const Clock::TimePoint start = m.clock->now();
    int fired = 0;
    std::shared_ptr<Timer> timer = m.loop.schedule_timer(seconds(1), false, [&](Timer &t) {
        EXPECT_TRUE(t.is_valid());
        EXPECT_TRUE(m.loop.is_current());
        ++fired;
    });
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer->fire_date(), start + seconds(1));
    EXPECT_FALSE(timer->repeats());
    EXPECT_EQ(m.loop.timer_count(), 1u);

    m.clock->advance(milliseconds(999));
    EXPECT_EQ(m.loop.run_until_idle(), 0u);
    m.clock->advance(milliseconds(1));
    EXPECT_EQ(m.loop.run_until_idle(), 1u);
    m.clock->advance(seconds(10));
    EXPECT_EQ(m.loop.run_until_idle(), 0u);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer->is_valid());
    EXPECT_EQ(m.loop.timer_count(), 0u);
    EXPECT_FALSE(m.loop.is_current());
}

TEST(RunLoop, RepeatingTimerKeepsItsRhythmAndSkipsMissedFires) {
    ManualLoop m;
    const Clock::TimePoint start = m.clock->now();
    std::vector<Clock::Duration> fires;
    std::shared_ptr<Timer> timer = m.loop.schedule_timer(
        seconds(10), true, [&](Timer &) { fires.push_back(m.clock->now() - start); });
    ASSERT_TRUE(timer);
    m.clock->advance(seconds(10));
    m.loop.run_until_idle();
    // Late by 35 s: one fire now, and the rhythm stays on multiples of 10 s.
    m.clock->advance(seconds(35));
    m.loop.run_until_idle();
    EXPECT_EQ(timer->fire_date(), start + seconds(50));
    m.clock->advance(seconds(5));
    m.loop.run_until_idle();
    EXPECT_EQ(fires, (std::vector<Clock::Duration>{seconds(10), seconds(45), seconds(50)}));
    EXPECT_TRUE(timer->is_valid());
    timer->invalidate();
    m.clock->advance(seconds(100));
    EXPECT_EQ(m.loop.run_until_idle(), 0u);
    EXPECT_EQ(fires.size(), 3u);
}

TEST(RunLoop, InvalidationFromTheCallbackAndFromOutside) {
    ManualLoop m;
    int self_stopping = 0;
    int never = 0;
    std::weak_ptr<Timer> weak;
    {
        std::shared_ptr<Timer> t = m.loop.schedule_timer(seconds(1), true, [&](Timer &self) {
            if (++self_stopping == 3) {
                self.invalidate();
            }
        });
        weak = t;
    }
    // The loop holds a scheduled timer even when nobody else does.
    EXPECT_FALSE(weak.expired());
    std::shared_ptr<Timer> other =
        m.loop.schedule_timer(seconds(2), true, [&](Timer &) { ++never; });
    other->invalidate();
    other->invalidate();
    EXPECT_FALSE(other->is_valid());
    for (int i = 0; i < 10; ++i) {
        m.clock->advance(seconds(1));
        m.loop.run_until_idle();
    }
    EXPECT_EQ(self_stopping, 3);
    EXPECT_EQ(never, 0);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(m.loop.timer_count(), 0u);
}

TEST(RunLoop, TimersFireInDeadlineThenSchedulingOrder) {
    ManualLoop m;
    std::vector<std::string> order;
    m.loop.after(seconds(3), [&] { order.push_back("c"); });
    m.loop.after(seconds(1), [&] { order.push_back("a1"); });
    m.loop.after(seconds(1), [&] { order.push_back("a2"); });
    m.loop.after(seconds(2), [&] { order.push_back("b"); });
    m.loop.after(seconds(-5), [&] { order.push_back("now"); });
    EXPECT_EQ(m.loop.schedule_timer(seconds(1), false, TimerCallback()), nullptr);
    m.loop.run_until_idle();
    EXPECT_EQ(order, (std::vector<std::string>{"now"}));
    m.clock->advance(seconds(5));
    m.loop.run_until_idle();
    EXPECT_EQ(order, (std::vector<std::string>{"now", "a1", "a2", "b", "c"}));
}

TEST(RunLoop, ZeroIntervalRepeatingTimerCannotHogTheLoop) {
    ManualLoop m;
    int fires = 0;
    std::shared_ptr<Timer> t =
        m.loop.schedule_timer(Clock::Duration::zero(), true, [&](Timer &) { ++fires; });
    EXPECT_EQ(t->interval(), RunLoop::kMinRepeatInterval);
    // Without the clock moving the timer is due only once.
    m.clock->advance(RunLoop::kMinRepeatInterval);
    m.loop.run_until_idle();
    EXPECT_EQ(fires, 1);
}

TEST(RunLoop, LoopThreadWakesWhenTheManualClockMoves) {
    ManualLoop m;
    test::Counter fired;
    std::atomic<bool> on_loop{true};
    std::shared_ptr<Timer> reconnect = m.loop.schedule_timer(seconds(60), true, [&](Timer &) {
        on_loop = on_loop && m.loop.is_current();
        fired.bump();
    });
    ASSERT_TRUE(m.loop.start_thread());
    EXPECT_FALSE(m.loop.start_thread());
    m.clock->advance(seconds(60));
    ASSERT_TRUE(fired.wait_for(1));
    m.clock->advance(seconds(60));
    ASSERT_TRUE(fired.wait_for(2));
    test::Counter task_ran;
    m.loop.async([&] {
        on_loop = on_loop && m.loop.is_current();
        task_ran.bump();
    });
    ASSERT_TRUE(task_ran.wait_for(1));
    reconnect->invalidate();
    EXPECT_TRUE(on_loop);
    EXPECT_EQ(fired.value(), 2);
}

// A loop that watches input sleeps in ppoll: moving the clock past nothing,
// or standing still, wakes it not once; input, a task from another thread,
// a due timer and the end of the input each wake it and do their work, and
// the loop draws (before_waiting) once per wake-up.
TEST(RunLoop, AWatchingLoopSleepsUntilInputATaskOrATimer) {
    ManualLoop m;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    test::Counter input;
    test::Counter ended;
    std::string got;
    ASSERT_TRUE(m.loop.watch_input(fds[0], [&] {
        char buf[16];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) {
            // The input ended: no more callbacks, or the loop would spin.
            m.loop.unwatch_input(fds[0]);
            ended.bump();
            return;
        }
        got.append(buf, static_cast<size_t>(n));
        input.bump();
    }));
    std::atomic<int> drawn{0};
    m.loop.set_before_waiting([&] { ++drawn; });
    test::Counter tasks;
    auto task_from_here = [&](int n) {
        m.loop.async([&] { tasks.bump(); });
        ASSERT_TRUE(tasks.wait_for(n));
    };
    ASSERT_TRUE(m.loop.start_thread());
    task_from_here(1);
    const uint64_t at_rest = m.loop.wakeups();

    for (int i = 0; i < 500; ++i)
        m.clock->advance(milliseconds(10));
    task_from_here(2);
    // The task's wake-up at most (none when the loop had not yet waited).
    EXPECT_LE(m.loop.wakeups(), at_rest + 1) << "the clock moved past nothing";

    ASSERT_EQ(::write(fds[1], "ab", 2), 2);
    ASSERT_TRUE(input.wait_for(1));
    task_from_here(3);
    EXPECT_EQ(got, "ab");
    EXPECT_LE(m.loop.wakeups(), at_rest + 3);

    test::Counter fired;
    std::shared_ptr<Timer> poll =
        m.loop.schedule_timer(seconds(1), true, [&](Timer &) { fired.bump(); });
    for (int second = 1; second <= 5; ++second) {
        for (int i = 0; i < 100; ++i)
            m.clock->advance(milliseconds(10));
        ASSERT_TRUE(fired.wait_for(second));
    }
    task_from_here(4);
    EXPECT_EQ(fired.value(), 5);
    // The timer's scheduling, five fires, one task; a fire may share a
    // wake-up with the next clock move, never add to it.
    EXPECT_LE(m.loop.wakeups(), at_rest + 3 + 1 + 5 + 1);
    poll->invalidate();

    ::close(fds[1]);
    ASSERT_TRUE(ended.wait_for(1));
    const uint64_t after_end = m.loop.wakeups();
    task_from_here(5);
    EXPECT_LE(m.loop.wakeups(), after_end + 1) << "the closed input no longer wakes the loop";
    // The draw after the last task may still be on its way.
    EXPECT_GE(static_cast<uint64_t>(drawn.load()), m.loop.wakeups());
    m.loop.stop();
    ::close(fds[0]);
}

TEST(RunLoop, RealClockTimerFiresOnALoopThread) {
    RunLoop loop("test.real");
    test::Counter fired;
    loop.after(milliseconds(1), [&] { fired.bump(); });
    std::shared_ptr<Timer> t = loop.schedule_timer(milliseconds(1), true, [&](Timer &self) {
        fired.bump();
        self.invalidate();
    });
    ASSERT_TRUE(loop.start_thread());
    EXPECT_TRUE(fired.wait_for(2));
}

TEST(RunLoop, RunReturnsAfterStopAndRunsAgain) {
    ManualLoop m;
    int ran = 0;
    m.loop.async([&] {
        ++ran;
        m.loop.stop();
    });
    m.loop.run();
    EXPECT_EQ(ran, 1);
    // A stop while not running makes the next run return at once.
    m.loop.stop();
    m.loop.run();
    m.loop.async([&] {
        ++ran;
        m.loop.stop();
    });
    m.loop.run();
    EXPECT_EQ(ran, 2);
}

TEST(RunLoop, RunOnAnotherThreadServesTasksFromEverywhere) {
    ManualLoop m;
    std::thread runner([&] { m.loop.run(); });
    test::Counter done;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                m.loop.async([&] { done.bump(); });
            }
        });
    }
    for (std::thread &p : posters) {
        p.join();
    }
    EXPECT_TRUE(done.wait_for(400));
    // The loop refuses a second runner meanwhile.
    EXPECT_EQ(m.loop.run_until_idle(), 0u);
    m.loop.stop();
    runner.join();
}

TEST(RunLoop, DestructionDropsTasksAndInvalidatesTimers) {
    auto clock = std::make_shared<ManualClock>();
    auto held = std::make_shared<int>(1);
    bool ran = false;
    std::shared_ptr<Timer> timer;
    {
        RunLoop loop("test.gone", clock);
        loop.async([held, &ran] { ran = true; });
        timer = loop.schedule_timer(seconds(1), true, [](Timer &) {});
    }
    EXPECT_FALSE(ran);
    EXPECT_FALSE(timer->is_valid());
    timer->invalidate();
    EXPECT_EQ(held.use_count(), 1);
    // The clock no longer knows the loop.
    clock->advance(seconds(5));
}

TEST(RunLoop, DestructionStopsTheLoopThread) {
    auto clock = std::make_shared<ManualClock>();
    test::Counter ran;
    std::shared_ptr<Timer> timer;
    {
        RunLoop loop("test.gone", clock);
        timer = loop.schedule_timer(seconds(1), true, [&](Timer &) { ran.bump(); });
        ASSERT_TRUE(loop.start_thread());
        clock->advance(seconds(1));
        ASSERT_TRUE(ran.wait_for(1));
    }
    EXPECT_FALSE(timer->is_valid());
    clock->advance(seconds(5));
    EXPECT_EQ(ran.value(), 1);
}

}  // namespace
}  // namespace pelk::ios
