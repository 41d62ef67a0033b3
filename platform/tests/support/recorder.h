// Values that other threads hand over to a test, and a bounded wait for
// them: the test waits for the event itself, never for a fixed time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace pelk_test {

template <typename T>
class Recorder {
public:
    // Long enough for a loaded sanitizer build; reached only when a test fails.
    static constexpr std::chrono::seconds kBound{60};

    void add(T value) {
        std::lock_guard<std::mutex> lock(mu_);
        values_.push_back(std::move(value));
        cv_.notify_all();
    }
    std::vector<T> values() const {
        std::lock_guard<std::mutex> lock(mu_);
        return values_;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mu_);
        return values_.size();
    }
    // True once pred holds for the values (false after kBound).
    bool wait_until(const std::function<bool(const std::vector<T> &)> &pred) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, kBound, [&] { return pred(values_); });
    }
    bool wait_for_count(size_t n) {
        return wait_until([n](const std::vector<T> &v) { return v.size() >= n; });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<T> values_;
};

}  // namespace pelk_test
