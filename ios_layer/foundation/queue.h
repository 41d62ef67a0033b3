// A queue runs tasks handed to it: the main run loop runs them one at a time
// on its one thread, the global queue runs them at once on a pool of
// threads, and a serial queue runs them one at a time on that pool.
#pragma once

#include <functional>
#include <string>

#include "ios_layer/foundation/clock.h"

namespace pelk::ios {

using Task = std::function<void()>;

class Queue {
public:
    Queue(const Queue &) = delete;
    Queue &operator=(const Queue &) = delete;
    virtual ~Queue() = default;

    // Runs task on this queue later; returns at once. An empty task is
    // ignored.
    virtual void async(Task task) = 0;

    // Runs task on this queue once delay has passed on the queue's clock (the
    // process clock, or a run loop's own).
    virtual void after(Clock::Duration delay, Task task) = 0;

    // True while the calling thread runs a task of this queue.
    virtual bool is_current() const = 0;

    const std::string &label() const { return label_; }

protected:
    explicit Queue(std::string label) : label_(std::move(label)) {}

private:
    std::string label_;
};

}  // namespace pelk::ios
