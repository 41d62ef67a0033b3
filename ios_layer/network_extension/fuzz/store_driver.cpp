/*
 * Turns a store whose answers come from a worker into calls that wait. load() gives the store
 * post(), which queues the worker's tasks; run_until() takes them off the queue and runs them on
 * the calling thread, and save() and remove() wait in it for their own answer. One mutex guards
 * the queue and both hold flags, and one condition variable wakes the caller as well as a held
 * worker.
 */
#include "ios_layer/network_extension/fuzz/store_driver.h"

namespace pelk::ios::ne {

StoreDriver::~StoreDriver() {
    release();
}

void StoreDriver::load() {
    store_.load();
    store_.write_on_worker([this](std::function<void()> task) { post(std::move(task)); });
}

void StoreDriver::post(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
    // The task is already queued here, but held_ is set under the same lock, so run_until() cannot
    // take it before release().
    if (hold_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return !hold_; });
        held_ = false;
    }
    cv_.notify_all();
}

bool StoreDriver::run_until(const std::function<bool()> &done) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mu_);
            // One deadline covers the whole call, however many tasks run before done() holds.
            if (!cv_.wait_until(lock, until, [this] { return !tasks_.empty() && !held_; })) {
                return false;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs without the lock, so the worker can post meanwhile.
        task();
    }
    return true;
}

ConfigStore::SaveResult StoreDriver::save(ConfigurationRecord incoming) {
    std::optional<ConfigStore::SaveResult> answer;
    store_.save_later(std::move(incoming),
                      [&answer](ConfigStore::SaveResult r) { answer = std::move(r); });
    if (!run_until([&answer] { return answer.has_value(); })) {
        ConfigStore::SaveResult lost;
        lost.error = NEError::vpn(NEVPNError::kConfigurationReadWriteFailed, "no answer");
        return lost;
    }
    return std::move(*answer);
}

std::optional<NEError> StoreDriver::remove(std::string identifier) {
    // A separate flag is needed, since an empty error is the answer for success.
    bool answered = false;
    std::optional<NEError> error;
    store_.remove_later(std::move(identifier), [&](std::optional<NEError> e) {
        error = std::move(e);
        answered = true;
    });
    if (!run_until([&answered] { return answered; })) {
        return NEError::vpn(NEVPNError::kConfigurationReadWriteFailed, "no answer");
    }
    return error;
}

void StoreDriver::hold() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = true;
}

bool StoreDriver::wait_held() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kBound, [this] { return held_; });
}

void StoreDriver::release() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        hold_ = false;
    }
    cv_.notify_all();
}

}  // namespace pelk::ios::ne
