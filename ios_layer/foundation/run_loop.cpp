#include "ios_layer/foundation/run_loop.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <map>

#include "ios_layer/foundation/foundation_log.h"

namespace pelk::ios {
namespace detail {

struct LoopState final : ClockListener {
    // A manual clock moved: the waiting loop re-reads the time.
    void clock_moved() override {
        std::lock_guard<std::mutex> lock(mu);
        cv.notify_all();
    }

    std::mutex mu;
    std::condition_variable cv;
    std::deque<Task> tasks;
    std::map<Timer::Key, std::shared_ptr<Timer>> timers;
    uint64_t next_seq = 0;
    bool stop_requested = false;
    bool shutdown = false;
    // run() or run_until_idle() in progress.
    bool running = false;
    std::atomic<std::thread::id> owner{};
};

}  // namespace detail

namespace {

// The first fire after now on the rhythm of a repeating timer that was due
// at deadline.
Clock::TimePoint next_fire(Clock::TimePoint deadline, Clock::Duration interval,
                           Clock::TimePoint now) {
    Clock::TimePoint next = deadline + interval;
    if (next <= now) {
        next += interval * ((now - next) / interval + 1);
    }
    return next;
}

}  // namespace

RunLoop::RunLoop(std::string label, std::shared_ptr<Clock> clock)
    : Queue(std::move(label)),
      clock_(clock ? std::move(clock) : steady_clock()),
      st_(std::make_shared<detail::LoopState>()) {
    clock_->add_listener(st_.get());
}

RunLoop::~RunLoop() {
    clock_->remove_listener(st_.get());
    {
        std::lock_guard<std::mutex> lock(st_->mu);
        st_->shutdown = true;
        st_->cv.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    std::deque<Task> dropped;
    std::map<Timer::Key, std::shared_ptr<Timer>> timers;
    {
        std::unique_lock<std::mutex> lock(st_->mu);
        st_->cv.wait(lock, [&] { return !st_->running; });
        dropped.swap(st_->tasks);
        timers.swap(st_->timers);
    }
    for (auto &[key, timer] : timers) {
        timer->valid_.store(false, std::memory_order_release);
    }
}

void RunLoop::async(Task task) {
    if (!task) {
        return;
    }
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->tasks.push_back(std::move(task));
    st_->cv.notify_all();
}

void RunLoop::after(Clock::Duration delay, Task task) {
    if (!task) {
        return;
    }
    (void)schedule_timer(delay, false, [task = std::move(task)](Timer &) { task(); });
}

bool RunLoop::is_current() const {
    return st_->owner.load(std::memory_order_acquire) == std::this_thread::get_id();
}

std::shared_ptr<Timer> RunLoop::schedule_timer(Clock::Duration interval, bool repeats,
                                               TimerCallback callback) {
    if (!callback) {
        return nullptr;
    }
    if (interval < Clock::Duration::zero()) {
        interval = Clock::Duration::zero();
    }
    if (repeats && interval < kMinRepeatInterval) {
        interval = kMinRepeatInterval;
    }
    std::shared_ptr<Timer> timer(new Timer(st_, interval, repeats, std::move(callback)));
    std::lock_guard<std::mutex> lock(st_->mu);
    timer->key_ = {clock_->now() + interval, st_->next_seq++};
    st_->timers.emplace(timer->key_, timer);
    st_->cv.notify_all();
    return timer;
}

bool RunLoop::has_work(Clock::TimePoint now) const {
    return !st_->tasks.empty() || (!st_->timers.empty() && st_->timers.begin()->first.first <= now);
}

// One round: the tasks queued when it starts, then the timers due when it
// starts. Timers made due again by their own rescheduling wait for the next
// round, so neither a busy timer nor a task that queues tasks starves the
// other.
void RunLoop::run_round(std::unique_lock<std::mutex> &lock, size_t &ran) {
    std::deque<Task> batch;
    batch.swap(st_->tasks);
    if (!batch.empty()) {
        lock.unlock();
        for (Task &task : batch) {
            task();
            ++ran;
        }
        batch.clear();
        lock.lock();
    }
    const Clock::TimePoint round_now = clock_->now();
    while (!st_->timers.empty() && st_->timers.begin()->first.first <= round_now) {
        auto it = st_->timers.begin();
        std::shared_ptr<Timer> timer = it->second;
        const Clock::TimePoint deadline = it->first.first;
        st_->timers.erase(it);
        if (timer->repeats_) {
            timer->key_ = {next_fire(deadline, timer->interval_, clock_->now()), st_->next_seq++};
            st_->timers.emplace(timer->key_, timer);
        }
        lock.unlock();
        if (timer->is_valid()) {
            timer->callback_(*timer);
            ++ran;
            if (!timer->repeats_) {
                timer->valid_.store(false, std::memory_order_release);
            }
        }
        lock.lock();
    }
}

void RunLoop::run() {
    std::unique_lock<std::mutex> lock(st_->mu);
    if (st_->running) {
        lock.unlock();
        foundation_log(LogLevel::kError, "run loop %s already runs", label().c_str());
        return;
    }
    st_->running = true;
    st_->owner.store(std::this_thread::get_id(), std::memory_order_release);
    size_t ran = 0;
    while (!st_->stop_requested && !st_->shutdown) {
        if (has_work(clock_->now())) {
            run_round(lock, ran);
            continue;
        }
        // A manual clock wakes the loop through clock_moved(); the real one
        // lets it sleep until the next timer is due.
        if (st_->timers.empty() || clock_->is_manual()) {
            st_->cv.wait(lock);
        } else {
            st_->cv.wait_until(lock, st_->timers.begin()->first.first);
        }
    }
    st_->stop_requested = false;
    st_->running = false;
    st_->owner.store(std::thread::id(), std::memory_order_release);
    st_->cv.notify_all();
}

bool RunLoop::start_thread() {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (st_->running || thread_.joinable() || st_->shutdown) {
        return false;
    }
    thread_ = std::thread([this] {
        // Thread names hold at most 15 bytes.
        pthread_setname_np(pthread_self(), label().substr(0, 15).c_str());
        run();
    });
    return true;
}

void RunLoop::stop() {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->stop_requested = true;
    st_->cv.notify_all();
}

size_t RunLoop::run_until_idle() {
    std::unique_lock<std::mutex> lock(st_->mu);
    if (st_->running) {
        return 0;
    }
    st_->running = true;
    st_->owner.store(std::this_thread::get_id(), std::memory_order_release);
    size_t ran = 0;
    while (!st_->shutdown && has_work(clock_->now())) {
        run_round(lock, ran);
    }
    st_->running = false;
    st_->owner.store(std::thread::id(), std::memory_order_release);
    st_->cv.notify_all();
    return ran;
}

size_t RunLoop::timer_count() const {
    std::lock_guard<std::mutex> lock(st_->mu);
    size_t n = 0;
    for (const auto &[key, timer] : st_->timers) {
        n += timer->is_valid() ? 1 : 0;
    }
    return n;
}

void Timer::invalidate() {
    valid_.store(false, std::memory_order_release);
    if (auto loop = loop_.lock()) {
        std::shared_ptr<Timer> held;
        std::lock_guard<std::mutex> lock(loop->mu);
        auto it = loop->timers.find(key_);
        if (it != loop->timers.end() && it->second.get() == this) {
            // Released after the lock: the loop's hold may be the last.
            held = std::move(it->second);
            loop->timers.erase(it);
        }
    }
}

Clock::TimePoint Timer::fire_date() const {
    if (auto loop = loop_.lock()) {
        std::lock_guard<std::mutex> lock(loop->mu);
        return key_.first;
    }
    return key_.first;
}

}  // namespace pelk::ios
