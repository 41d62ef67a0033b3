// Waiting for a framework completion from a worker thread: the completion
// hands its result to a shared slot and wakes the waiter. The wait is
// bounded; a completion that comes after the waiter gave up finds the slot
// still alive and is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "ios_layer/foundation/thread_pool.h"

namespace pelk::app {

template <typename T>
class FrameworkWait {
public:
    // The completion to hand to the framework; only its first call counts.
    std::function<void(T)> handler() const {
        return [slot = slot_](T value) {
            std::lock_guard<std::mutex> lock(slot->mu);
            if (!slot->value) {
                slot->value.emplace(std::move(value));
                slot->cv.notify_all();
            }
        };
    }

    // The completion's result, or nothing when bound passed first.
    std::optional<T> wait(std::chrono::milliseconds bound) const {
        ios::BlockingScope blocking;
        std::unique_lock<std::mutex> lock(slot_->mu);
        slot_->cv.wait_for(lock, bound, [&] { return slot_->value.has_value(); });
        return slot_->value;
    }

private:
    struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<T> value;
    };
    std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace pelk::app
