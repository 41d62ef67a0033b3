#include "ios_layer/foundation/run_loop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <vector>

#include "ios_layer/foundation/foundation_log.h"

namespace pelk::ios {
namespace detail {

struct LoopState final : ClockListener {
    ~LoopState() {
        if (wake_fd >= 0)
            ::close(wake_fd);
    }

    // A manual clock moved: the waiting loop wakes only when that made a
    // timer due, so that moving time past nothing costs nothing.
    void clock_moved() override {
        std::lock_guard<std::mutex> lock(mu);
        if (!timers.empty() && timers.begin()->first.first <= clock->now())
            wake();
    }

    // Wakes a waiting run(), on the condition variable or in ppoll. Called
    // with mu held.
    void wake() {
        cv.notify_all();
        if (wake_fd >= 0 && !wake_pending) {
            const uint64_t one = 1;
            // A full counter already wakes the loop: nothing is lost.
            (void)!::write(wake_fd, &one, sizeof one);
            wake_pending = true;
        }
    }

    // Before the loop waits, with mu held and nothing due: the wake-ups
    // written so far are for work it has already done.
    void forget_wakes() {
        if (!wake_pending)
            return;
        uint64_t count = 0;
        (void)!::read(wake_fd, &count, sizeof count);
        wake_pending = false;
    }

    Clock *clock = nullptr;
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
    // Input watches: the eventfd that wakes ppoll, and the callbacks by
    // descriptor (shared, so that one may unwatch itself while it runs).
    int wake_fd = -1;
    bool wake_pending = false;
    std::map<int, std::shared_ptr<std::function<void()>>> watches;
    std::function<void()> before_waiting;
    std::atomic<uint64_t> wakeups{0};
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
    st_->clock = clock_.get();
    clock_->add_listener(st_.get());
}

RunLoop::~RunLoop() {
    clock_->remove_listener(st_.get());
    {
        std::lock_guard<std::mutex> lock(st_->mu);
        st_->shutdown = true;
        st_->wake();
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
    // The loop's own thread looks again before it waits: no wake-up.
    if (!is_current())
        st_->wake();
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
    if (!is_current())
        st_->wake();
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
    bool drawn = false;
    while (!st_->stop_requested && !st_->shutdown) {
        if (has_work(clock_->now())) {
            run_round(lock, ran);
            drawn = false;
            continue;
        }
        if (st_->before_waiting && !drawn) {
            // Once per stretch of work: what the hook hands in runs first,
            // and the hook runs again only after that.
            drawn = true;
            std::function<void()> hook = st_->before_waiting;
            lock.unlock();
            hook();
            lock.lock();
            continue;
        }
        wait(lock);
        drawn = false;
    }
    st_->stop_requested = false;
    st_->running = false;
    st_->owner.store(std::thread::id(), std::memory_order_release);
    st_->cv.notify_all();
}

void RunLoop::wait(std::unique_lock<std::mutex> &lock) {
    // A manual clock wakes the loop through clock_moved(); the real one
    // lets it sleep until the next timer is due.
    const bool timed = !st_->timers.empty() && !clock_->is_manual();
    if (st_->watches.empty()) {
        if (timed) {
            st_->cv.wait_until(lock, st_->timers.begin()->first.first);
        } else {
            st_->cv.wait(lock);
        }
        st_->wakeups.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::vector<pollfd> fds;
    fds.push_back({st_->wake_fd, POLLIN, 0});
    for (const auto &[fd, callback] : st_->watches)
        fds.push_back({fd, POLLIN, 0});
    timespec timeout{};
    if (timed) {
        const auto left =
            std::max(Clock::Duration::zero(), st_->timers.begin()->first.first - clock_->now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
        timeout.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    st_->forget_wakes();
    lock.unlock();
    const int n = ::ppoll(fds.data(), fds.size(), timed ? &timeout : nullptr, nullptr);
    // Counted before any work of this wake-up runs.
    st_->wakeups.fetch_add(1, std::memory_order_relaxed);
    // The callbacks of the descriptors with input, in descriptor order.
    std::vector<std::shared_ptr<std::function<void()>>> ready;
    lock.lock();
    for (size_t i = 1; n > 0 && i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0)
            continue;
        auto it = st_->watches.find(fds[i].fd);
        if (it != st_->watches.end())
            ready.push_back(it->second);
    }
    if (n < 0 && errno != EINTR)
        foundation_log(LogLevel::kError, "run loop %s: ppoll failed: errno %d", label().c_str(),
                       errno);
    if (ready.empty())
        return;
    lock.unlock();
    for (const auto &callback : ready)
        (*callback)();
    lock.lock();
}

bool RunLoop::watch_input(int fd, std::function<void()> on_readable) {
    if (fd < 0 || !on_readable)
        return false;
    std::lock_guard<std::mutex> lock(st_->mu);
    if (st_->wake_fd < 0) {
        st_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (st_->wake_fd < 0) {
            foundation_log(LogLevel::kError, "run loop %s: no eventfd: errno %d", label().c_str(),
                           errno);
            return false;
        }
    }
    st_->watches[fd] = std::make_shared<std::function<void()>>(std::move(on_readable));
    st_->wake();
    return true;
}

void RunLoop::unwatch_input(int fd) {
    std::shared_ptr<std::function<void()>> dropped;
    std::lock_guard<std::mutex> lock(st_->mu);
    auto it = st_->watches.find(fd);
    if (it == st_->watches.end())
        return;
    // Released after the lock: the callback may hold what calls us.
    dropped = std::move(it->second);
    st_->watches.erase(it);
    st_->wake();
}

void RunLoop::set_before_waiting(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->before_waiting = std::move(hook);
}

uint64_t RunLoop::wakeups() const {
    return st_->wakeups.load(std::memory_order_relaxed);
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
    st_->wake();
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
