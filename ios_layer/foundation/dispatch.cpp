/*
 * Provides the process clock, the main, global and serial queues, and the blocking calls built on
 * them. Serial queues keep their own task list and borrow a pool worker to drain it; the global
 * queue passes tasks straight to the pool. Delays wait on one timer loop, which then hands the
 * task to its queue. Building that loop or the main loop freezes the process clock, so a
 * replacement clock has to be set before either.
 */
#include "ios_layer/foundation/dispatch.h"

namespace pelk::ios {
namespace {

// A serial queue drains at most this many tasks before it lets other work on
// the pool have the worker.
constexpr int kSerialBatch = 64;

// The serial queue whose task this thread runs.
thread_local const SerialQueue *tls_serial = nullptr;

struct ProcessClockSlot {
    std::mutex mu;
    std::shared_ptr<Clock> clock;
    bool frozen = false;
};

ProcessClockSlot &clock_slot() {
    static ProcessClockSlot slot;
    return slot;
}

// The process clock, fixed from now on.
std::shared_ptr<Clock> freeze_process_clock() {
    ProcessClockSlot &slot = clock_slot();
    std::lock_guard<std::mutex> lock(slot.mu);
    // The caller builds a run loop on this clock, so a later replacement would leave loops on
    // different clocks.
    slot.frozen = true;
    if (!slot.clock) {
        slot.clock = steady_clock();
    }
    return slot.clock;
}

// Runs the timers behind the delays of the pool-backed queues. Never
// destroyed: its thread may be needed until the process ends.
RunLoop &timer_loop() {
    static RunLoop *loop = [] {
        auto *l = new RunLoop("pelk.timers", freeze_process_clock());
        l->start_thread();
        return l;
    }();
    return *loop;
}

class GlobalQueue final : public Queue {
public:
    GlobalQueue() : Queue("pelk.global") {}
    void async(Task task) override { global_pool().submit(std::move(task)); }
    void after(Clock::Duration delay, Task task) override {
        if (!task) {
            return;
        }
        // The timer thread only hands the task over; a pool worker runs it, so a slow task does
        // not delay other timers.
        timer_loop().after(delay, [task = std::move(task)] { global_pool().submit(task); });
    }
    // A worker draining a serial queue does not count as being on the global queue, though it is a
    // pool thread.
    bool is_current() const override { return global_pool().is_worker() && tls_serial == nullptr; }
};

}  // namespace

std::shared_ptr<Clock> process_clock() {
    ProcessClockSlot &slot = clock_slot();
    std::lock_guard<std::mutex> lock(slot.mu);
    if (!slot.clock) {
        slot.clock = steady_clock();
    }
    return slot.clock;
}

bool set_process_clock(std::shared_ptr<Clock> clock) {
    ProcessClockSlot &slot = clock_slot();
    std::lock_guard<std::mutex> lock(slot.mu);
    if (slot.frozen || !clock) {
        return false;
    }
    slot.clock = std::move(clock);
    return true;
}

RunLoop &main_run_loop() {
    // Never destroyed: tasks and timers may be handed to it until exit.
    static RunLoop *loop = new RunLoop("pelk.main", freeze_process_clock());
    return *loop;
}

Queue &main_queue() {
    return main_run_loop();
}

bool is_main_thread() {
    return main_run_loop().is_current();
}

Queue &global_queue(QueuePriority priority) {
    (void)priority;
    static GlobalQueue *queue = new GlobalQueue();
    return *queue;
}

ThreadPool &global_pool() {
    // Never destroyed: its workers may run until the process ends.
    static ThreadPool *pool = new ThreadPool();
    return *pool;
}

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label) {
    return create(std::move(label), global_pool());
}

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label, ThreadPool &pool) {
    return std::make_shared<SerialQueue>(Tag{}, std::move(label), pool);
}

void SerialQueue::async(Task task) {
    if (!task) {
        return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
    // scheduled_ stays true from the submit until a drain finds the list empty, so at most one
    // drain is pending or running. That is what keeps the tasks serial and in order.
    if (!scheduled_) {
        scheduled_ = true;
        pool_.submit([self = shared_from_this()] { self->drain(); });
    }
}

void SerialQueue::after(Clock::Duration delay, Task task) {
    if (!task) {
        return;
    }
    timer_loop().after(delay,
                       [self = shared_from_this(), task = std::move(task)] { self->async(task); });
}

bool SerialQueue::is_current() const {
    return tls_serial == this;
}

void SerialQueue::drain() {
    const SerialQueue *outer = tls_serial;
    tls_serial = this;
    for (int i = 0; i < kSerialBatch; ++i) {
        Task task;
        {
            // The empty check and the clearing of scheduled_ share one lock. Otherwise a task
            // added between them would see scheduled_ still true, submit no drain and be stranded.
            std::lock_guard<std::mutex> lock(mu_);
            if (tasks_.empty()) {
                scheduled_ = false;
                tls_serial = outer;
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs without mu_, so the task may call async on this same queue.
        task();
    }
    tls_serial = outer;
    std::lock_guard<std::mutex> lock(mu_);
    // The batch is used up. With 100 tasks waiting, this drain runs 64 and submits another for the
    // other 36; scheduled_ stays true so that async does not submit one as well.
    if (tasks_.empty()) {
        scheduled_ = false;
    } else {
        pool_.submit([self = shared_from_this()] { self->drain(); });
    }
}

void dispatch_sync(Queue &queue, Task task) {
    if (!task) {
        return;
    }
    if (queue.is_current()) {
        task();
        return;
    }
    // The queued lambda refers to task and done in this stack frame, which stays alive because
    // wait() returns only after the signal.
    Semaphore done;
    queue.async([&] {
        task();
        done.signal();
    });
    done.wait();
}

void dispatch_once(OnceToken &token, const Task &task) {
    // An empty task still uses up the token.
    std::call_once(token, [&] {
        if (task) {
            task();
        }
    });
}

void Semaphore::signal() {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
    // Notifies while holding mu_, because a waiter such as dispatch_sync may destroy the semaphore
    // once it can take the lock.
    cv_.notify_one();
}

void Semaphore::wait() {
    BlockingScope blocking;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return count_ > 0; });
    --count_;
}

bool Semaphore::wait_for(std::chrono::steady_clock::duration timeout) {
    BlockingScope blocking;
    std::unique_lock<std::mutex> lock(mu_);
    // On a timeout the count is left as it was; a zero timeout just tests it.
    if (!cv_.wait_for(lock, timeout, [&] { return count_ > 0; })) {
        return false;
    }
    --count_;
    return true;
}

}  // namespace pelk::ios
