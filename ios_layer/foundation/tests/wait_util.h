// Waiting for events from other threads with a generous bound, never a
// fixed sleep: a counter that tests bump and wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pelk::ios::test {

// Long enough for a loaded sanitizer build; reached only when a test fails.
constexpr std::chrono::seconds kEventBound{60};

class Counter {
public:
    void bump() {
        std::lock_guard<std::mutex> lock(mu_);
        ++n_;
        cv_.notify_all();
    }
    int value() const {
        std::lock_guard<std::mutex> lock(mu_);
        return n_;
    }
    // True once the count reaches n (false after kEventBound).
    bool wait_for(int n) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, kEventBound, [&] { return n_ >= n; });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    int n_ = 0;
};

}  // namespace pelk::ios::test
