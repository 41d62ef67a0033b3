// Waiting for an event in a test: the condition is polled until it holds or
// a generous bound passes, never a fixed sleep that hopes it is long enough.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace pelk_test {

// True once pred() holds; false when bound passed first.
inline bool Eventually(const std::function<bool()> &pred, std::chrono::milliseconds bound,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace pelk_test
