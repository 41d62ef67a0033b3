// A run loop: one thread runs its tasks in the order they were handed in and
// fires its timers when they are due. The main queue is the process's main
// run loop (see dispatch.h); the program's main thread runs it with run(), or
// start_thread() gives it a thread of its own. Tests make their own loop on
// a ManualClock and drive it with run_until_idle() or a loop thread.
//
// A loop may also watch descriptors for input (a terminal's keys): it then
// waits in ppoll on them and on an eventfd that async(), new timers and
// stop() write to, so that a loop at rest sleeps until input comes or its
// next timer is due, and never wakes to look.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "ios_layer/foundation/clock.h"
#include "ios_layer/foundation/queue.h"

namespace pelk::ios {

class Timer;
using TimerCallback = std::function<void(Timer &)>;

namespace detail {
struct LoopState;
}

class RunLoop final : public Queue {
public:
    // A repeating timer fires at most this often; shorter intervals are
    // raised to it so that one timer cannot keep the loop busy.
    static constexpr Clock::Duration kMinRepeatInterval = std::chrono::microseconds(100);

    explicit RunLoop(std::string label, std::shared_ptr<Clock> clock = steady_clock());
    // Stops the loop, joins the thread of start_thread(), waits for a run()
    // on another thread to return, invalidates every timer and drops the
    // tasks not yet run. Must not be called from a task of this loop.
    ~RunLoop() override;

    void async(Task task) override;
    // A one-shot timer that runs task.
    void after(Clock::Duration delay, Task task) override;
    bool is_current() const override;

    // A timer that first fires interval after now on this loop's clock and,
    // when repeats, every interval after that. A repeating timer that falls
    // behind fires once and skips the fires it missed, keeping its rhythm.
    // The loop holds the timer until it is invalidated or, one-shot, has
    // fired; the returned handle only serves to invalidate or inspect it.
    // nullptr for an empty callback.
    std::shared_ptr<Timer> schedule_timer(Clock::Duration interval, bool repeats,
                                          TimerCallback callback);

    // The calling thread runs the loop until stop() (or the destructor). One
    // thread at a time: a second run() while one is going returns at once.
    void run();
    // Runs the loop on a new thread; false when the loop already runs.
    bool start_thread();
    // Makes run() return after the tasks and timers of its current round. A
    // stop() while the loop is not running makes the next run() return at
    // once.
    void stop();

    // Runs, on the calling thread, every queued task and every timer due on
    // the clock, again and again until nothing is left to do now; returns how
    // many tasks and timer fires ran. For tests driving the loop without a
    // thread; does nothing while the loop runs elsewhere.
    size_t run_until_idle();

    // While run() waits, it waits on fd too, and calls on_readable on the
    // loop's thread when fd has input, was closed or failed; on_readable
    // should read what is there (the watch is level-triggered). One
    // callback per descriptor: a second watch of fd replaces the first.
    // False when no wake-up descriptor could be made (the loop then keeps
    // waiting on its timers alone). Call before run() or from the loop's
    // own thread.
    bool watch_input(int fd, std::function<void()> on_readable);
    void unwatch_input(int fd);
    // Called on the loop's thread each time it has run everything that was
    // due and is about to wait (a screen draws what the round changed).
    // Work it hands in runs before the loop waits.
    void set_before_waiting(std::function<void()> hook);
    // How often run() came back from waiting (input, a task, a timer, or
    // spuriously): what a loop at rest costs.
    uint64_t wakeups() const;

    const std::shared_ptr<Clock> &clock() const { return clock_; }
    // Timers scheduled and still valid.
    size_t timer_count() const;

private:
    void run_round(std::unique_lock<std::mutex> &lock, size_t &ran);
    bool has_work(Clock::TimePoint now) const;
    // Waits for the next task, timer, or (when watched) input; runs the
    // callbacks of the descriptors that have input.
    void wait(std::unique_lock<std::mutex> &lock);

    std::shared_ptr<Clock> clock_;
    std::shared_ptr<detail::LoopState> st_;
    std::thread thread_;
};

class Timer {
public:
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

    // No fire starts after this returns. Called on the loop's own thread
    // (also from the timer's callback) that is the whole story; from another
    // thread a fire that has already begun may still be running.
    void invalidate();
    bool is_valid() const { return valid_.load(std::memory_order_acquire); }
    Clock::Duration interval() const { return interval_; }
    bool repeats() const { return repeats_; }
    // When the timer fires next (for a fired one-shot timer, when it fired).
    Clock::TimePoint fire_date() const;

    // Place in a loop's schedule: fire date, then order of scheduling.
    using Key = std::pair<Clock::TimePoint, uint64_t>;

private:
    friend class RunLoop;

    Timer(std::weak_ptr<detail::LoopState> loop, Clock::Duration interval, bool repeats,
          TimerCallback callback)
        : loop_(std::move(loop)),
          interval_(interval),
          repeats_(repeats),
          callback_(std::move(callback)) {}

    std::weak_ptr<detail::LoopState> loop_;
    const Clock::Duration interval_;
    const bool repeats_;
    TimerCallback callback_;
    std::atomic<bool> valid_{true};
    // Place in the loop's schedule; guarded by the loop's lock.
    Key key_;
};

}  // namespace pelk::ios
