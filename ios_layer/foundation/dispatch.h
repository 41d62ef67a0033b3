// The process's queues and the calls that hand work to them:
// - the main queue: the main run loop (run_loop.h). The app's main thread
//   runs it with main_run_loop().run(); the extension gives it a thread with
//   main_run_loop().start_thread(). Until one of them runs it, main-queue
//   work waits.
// - the global queue: tasks run concurrently on the global pool
//   (thread_pool.h), which grows rather than let blocked tasks starve it.
// - serial queues: tasks run one at a time, in order, on the global pool.
// Delays run on the process clock: the monotonic clock, or a ManualClock a
// test installs before any queue uses it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "ios_layer/foundation/clock.h"
#include "ios_layer/foundation/queue.h"
#include "ios_layer/foundation/run_loop.h"
#include "ios_layer/foundation/thread_pool.h"

namespace pelk::ios {

// The clock of the main run loop and of every delay. set_process_clock works
// only before the first delay or the first use of the main run loop (false
// afterwards); an empty clock is refused.
std::shared_ptr<Clock> process_clock();
bool set_process_clock(std::shared_ptr<Clock> clock);

RunLoop &main_run_loop();
Queue &main_queue();
// True on the thread that runs the main run loop.
bool is_main_thread();

// Priorities are accepted for the callers' sake; every global queue runs on
// the one global pool, in the order tasks were handed in.
enum class QueuePriority { kHigh, kDefault, kLow, kBackground };
Queue &global_queue(QueuePriority priority = QueuePriority::kDefault);
ThreadPool &global_pool();

// Runs its tasks one at a time in the order given, on a pool. Pending tasks
// hold the queue: dropping the last handle never loses them.
class SerialQueue final : public Queue, public std::enable_shared_from_this<SerialQueue> {
public:
    // On the global pool.
    static std::shared_ptr<SerialQueue> create(std::string label);
    // On pool, which must outlive the queue and its pending tasks.
    static std::shared_ptr<SerialQueue> create(std::string label, ThreadPool &pool);

    void async(Task task) override;
    void after(Clock::Duration delay, Task task) override;
    bool is_current() const override;

private:
    struct Tag {};

public:
    SerialQueue(Tag, std::string label, ThreadPool &pool) : Queue(std::move(label)), pool_(pool) {}

private:
    void drain();

    ThreadPool &pool_;
    std::mutex mu_;
    std::deque<Task> tasks_;
    bool scheduled_ = false;
};

inline void dispatch_async(Queue &queue, Task task) {
    queue.async(std::move(task));
}

inline void dispatch_after(Clock::Duration delay, Queue &queue, Task task) {
    queue.after(delay, std::move(task));
}

// Runs task on queue and returns when it has run. Called from a task of the
// same queue (or on the thread running the main loop, for the main queue) it
// runs task at once instead of deadlocking. The wait is a BlockingScope.
void dispatch_sync(Queue &queue, Task task);

using OnceToken = std::once_flag;
// Runs task the first time this token is used; later and concurrent callers
// return once that first run has finished.
void dispatch_once(OnceToken &token, const Task &task);

// A counting semaphore whose waits are BlockingScopes.
class Semaphore {
public:
    explicit Semaphore(long value = 0) : count_(value) {}
    Semaphore(const Semaphore &) = delete;
    Semaphore &operator=(const Semaphore &) = delete;

    void signal();
    void wait();
    // False when timeout (real time) passed first.
    bool wait_for(std::chrono::steady_clock::duration timeout);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    long count_;
};

}  // namespace pelk::ios
