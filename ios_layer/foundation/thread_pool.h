// A growable pool of worker threads behind the global queue and the serial
// queues. It keeps about one running worker per processor, and grows when
// workers stop making progress, so that a task waiting for another task of
// the same pool never starves it:
// - a worker that waits inside a BlockingScope (every wait of this layer:
//   Semaphore, dispatch_sync) does not count as running, and a
//   new worker starts at once when work is queued behind it;
// - a watchdog adds a worker when queued work has waited stall_bound while
//   no worker took a task (a task that blocks without saying so, or long
//   computations).
// Workers above min_threads leave after idle_timeout without work. The pool
// never grows past max_threads; a program that blocks more tasks than that at
// once on each other deadlocks, as it would on the platform.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "ios_layer/foundation/queue.h"

namespace pelk::ios {

struct ThreadPoolOptions {
    // Running workers wanted; 0: one per processor, at least 2.
    size_t min_threads = 0;
    // The platform's limit for its global pool.
    size_t max_threads = 64;
    std::chrono::milliseconds stall_bound{50};
    std::chrono::milliseconds idle_timeout{5000};
};

namespace detail {
struct PoolState;
}

class ThreadPool {
public:
    explicit ThreadPool(ThreadPoolOptions options = {});
    // Lets the workers finish every queued task, then waits for them to
    // leave. Must not be called while a task waits for something that only
    // this destructor's caller would provide.
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    // Queues task (FIFO); an empty task is ignored.
    void submit(Task task);

    // True on a worker thread of this pool.
    bool is_worker() const;

    struct Stats {
        size_t threads;  // workers alive
        size_t idle;     // waiting for work
        size_t blocked;  // inside a BlockingScope
        size_t queued;   // tasks not yet taken
        size_t peak;     // most workers alive at once
    };
    Stats stats() const;

private:
    std::shared_ptr<detail::PoolState> st_;
};

// Marks the calling thread as waiting for the scope's life. On a pool
// worker it lets the pool start another worker for queued work; elsewhere it
// does nothing. Scopes may nest.
class BlockingScope {
public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope &) = delete;
    BlockingScope &operator=(const BlockingScope &) = delete;

private:
    detail::PoolState *pool_;
};

}  // namespace pelk::ios
