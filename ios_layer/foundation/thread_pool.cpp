/*
 * Runs queued tasks on detached worker threads that share one PoolState, guarded by its mutex.
 * submit() queues a task, then starts a worker or wakes an idle one; the worker takes tasks from
 * the front and runs them with the mutex released. A BlockingScope takes its worker out of the
 * running count, which may start a replacement, and the watchdog adds a worker when no task gets
 * taken. The threads hold shared ownership of the state, so it outlives the ThreadPool object
 * until the last of them has returned.
 */
#include "ios_layer/foundation/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "ios_layer/foundation/foundation_log.h"

namespace pelk::ios {
namespace detail {

// mu guards the queue, the counters and the flags. opt is filled in before the first thread starts
// and is not changed afterwards. Idle workers sleep on work_cv, the watchdog on watch_cv and the
// destructor on done_cv.
struct PoolState : std::enable_shared_from_this<PoolState> {
    // Starts a worker when queued work outnumbers the idle workers while
    // fewer than min_threads run. Called with mu held.
    void grow_if_short();
    // Starts one worker (below max_threads). Called with mu held.
    void spawn_worker();
    void worker_main();
    void watchdog_main();

    ThreadPoolOptions opt;
    std::mutex mu;
    std::condition_variable work_cv;
    std::condition_variable watch_cv;
    std::condition_variable done_cv;
    std::deque<Task> queue;
    size_t threads = 0;
    size_t idle = 0;
    size_t blocked = 0;
    size_t peak = 0;
    // Tasks taken so far: the watchdog's measure of progress.
    uint64_t taken = 0;
    bool stopping = false;
    bool watchdog_started = false;
    bool watchdog_alive = false;
};

namespace {

thread_local PoolState *tls_pool = nullptr;
// Nesting of BlockingScopes on this thread: only the outermost counts.
thread_local int tls_block_depth = 0;

// Linux takes at most 15 characters plus the NUL and refuses longer names; "pelk-pool-watch" uses
// all 15.
void name_thread(const char *name) {
    pthread_setname_np(pthread_self(), name);
}

}  // namespace

void PoolState::grow_if_short() {
    const size_t running = threads - idle - blocked;
    // Each idle worker is counted on to take one queued task, even before it has woken. With
    // min_threads 2, two workers, one of them blocked, none idle and one task queued, running is 1
    // and a third worker starts.
    if (queue.size() > idle && running < opt.min_threads) {
        spawn_worker();
    }
}

void PoolState::spawn_worker() {
    if (threads >= opt.max_threads) {
        return;
    }
    try {
        std::thread([self = shared_from_this()] { self->worker_main(); }).detach();
    } catch (const std::system_error &e) {
        foundation_log(LogLevel::kError, "thread pool: cannot start a worker (%s), %zu running",
                       e.what(), threads);
        return;
    }
    // Counting after the start is sound because the new thread first needs mu, which the caller
    // still holds.
    ++threads;
    peak = std::max(peak, threads);
}

void PoolState::worker_main() {
    name_thread("pelk-pool");
    tls_pool = this;
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
        if (!queue.empty()) {
            Task task = std::move(queue.front());
            queue.pop_front();
            ++taken;
            lock.unlock();
            task();
            // Whatever the task captured goes before the lock is taken again.
            task = nullptr;
            lock.lock();
            continue;
        }
        // Looked at only once the queue is empty, so a stopping pool still drains its tasks.
        if (stopping) {
            break;
        }
        ++idle;
        const bool woken =
            work_cv.wait_for(lock, opt.idle_timeout, [&] { return !queue.empty() || stopping; });
        --idle;
        // A timeout means the queue was empty under mu, and mu stays held until the worker is
        // counted out, so no task can slip in between.
        if (!woken && threads > opt.min_threads) {
            break;
        }
    }
    tls_pool = nullptr;
    --threads;
    done_cv.notify_all();
}

// Adds a worker when queued work has waited stall_bound while no worker took
// a task: every worker is busy or blocked without a BlockingScope.
void PoolState::watchdog_main() {
    name_thread("pelk-pool-watch");
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
        if (queue.empty()) {
            watch_cv.wait(lock);
            continue;
        }
        const uint64_t seen = taken;
        const auto deadline = std::chrono::steady_clock::now() + opt.stall_bound;
        const bool moved = watch_cv.wait_until(
            lock, deadline, [&] { return stopping || taken != seen || queue.empty(); });
        // An idle worker would take the task itself. Each round waits anew, so a long stall adds
        // one worker per stall_bound: with 50 ms, about three after 150 ms.
        if (!moved && idle == 0) {
            spawn_worker();
        }
    }
    watchdog_alive = false;
    done_cv.notify_all();
}

}  // namespace detail

ThreadPool::ThreadPool(ThreadPoolOptions options) : st_(std::make_shared<detail::PoolState>()) {
    if (options.min_threads == 0) {
        options.min_threads = std::max<size_t>(2, std::thread::hardware_concurrency());
    }
    options.max_threads = std::max(options.max_threads, options.min_threads);
    st_->opt = options;
}

ThreadPool::~ThreadPool() {
    std::unique_lock<std::mutex> lock(st_->mu);
    st_->stopping = true;
    st_->work_cv.notify_all();
    st_->watch_cv.notify_all();
    st_->done_cv.wait(lock, [&] { return st_->threads == 0 && !st_->watchdog_alive; });
}

void ThreadPool::submit(Task task) {
    if (!task) {
        return;
    }
    std::lock_guard<std::mutex> lock(st_->mu);
    const bool was_empty = st_->queue.empty();
    st_->queue.push_back(std::move(task));
    if (!st_->watchdog_started) {
        try {
            std::thread([self = st_] { self->watchdog_main(); }).detach();
            // Both flags are set while mu is held, before the watchdog can get far enough to clear
            // watchdog_alive.
            st_->watchdog_started = true;
            st_->watchdog_alive = true;
        } catch (const std::system_error &e) {
            foundation_log(LogLevel::kError, "thread pool: cannot start the watchdog (%s)",
                           e.what());
        }
    }
    st_->grow_if_short();
    if (st_->idle > 0) {
        st_->work_cv.notify_one();
    }
    // The watchdog sleeps without a deadline only while the queue is empty, so only the first task
    // has to wake it.
    if (was_empty) {
        st_->watch_cv.notify_all();
    }
}

bool ThreadPool::is_worker() const {
    return detail::tls_pool == st_.get();
}

ThreadPool::Stats ThreadPool::stats() const {
    std::lock_guard<std::mutex> lock(st_->mu);
    return {st_->threads, st_->idle, st_->blocked, st_->queue.size(), st_->peak};
}

// The old depth decides: the outermost scope sees 0 and takes the thread's pool, which is null off
// the workers; nested scopes get null and leave the count alone.
BlockingScope::BlockingScope()
    : pool_(detail::tls_block_depth++ == 0 ? detail::tls_pool : nullptr) {
    if (pool_ == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(pool_->mu);
    ++pool_->blocked;
    pool_->grow_if_short();
}

BlockingScope::~BlockingScope() {
    --detail::tls_block_depth;
    if (pool_ == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(pool_->mu);
    --pool_->blocked;
}

}  // namespace pelk::ios
