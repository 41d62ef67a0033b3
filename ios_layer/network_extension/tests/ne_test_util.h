// Helpers of the VPN framework's tests: private temporary folders, scoped
// environment variables, and waiting for events with a generous bound.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelk::ios::test {

// Long enough for a loaded sanitizer build; reached only when a test fails.
constexpr std::chrono::seconds kEventBound{60};

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/pelk-ne-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            path_ = tmpl;
        }
        EXPECT_FALSE(path_.empty());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string &value) : name_(name) {
        if (const char *old = getenv(name)) {
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Values recorded by other threads, and a wait for a condition on them.
template <typename T>
class Recorder {
public:
    void add(T value) {
        std::lock_guard<std::mutex> lock(mu_);
        values_.push_back(std::move(value));
        cv_.notify_all();
    }
    std::vector<T> values() const {
        std::lock_guard<std::mutex> lock(mu_);
        return values_;
    }
    // True once pred holds for the values (false after kEventBound).
    bool wait_until(const std::function<bool(const std::vector<T> &)> &pred) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, kEventBound, [&] { return pred(values_); });
    }
    bool wait_for_count(size_t n) {
        return wait_until([n](const std::vector<T> &v) { return v.size() >= n; });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<T> values_;
};

// Waits until check() holds, looking again each time after a short pause
// (for state that announces no event, such as a file's contents).
inline bool eventually(const std::function<bool()> &check) {
    const auto deadline = std::chrono::steady_clock::now() + kEventBound;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace pelk::ios::test
