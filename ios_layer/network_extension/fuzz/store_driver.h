// The configurations store as the service drives it, from one thread: each
// change goes through save_later or remove_later to the store's worker, and
// the answers the worker hands back run on the calling thread while it
// waits for them. Shared by the store's tests and its fuzz target, so that
// both go through the one write path the service uses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ios_layer/network_extension/service/config_store.h"

namespace pelk::ios::ne {

class StoreDriver {
public:
    // How long a wait for the worker may take before it counts as lost: far
    // above what a write needs on a loaded machine.
    static constexpr std::chrono::seconds kBound{60};

    explicit StoreDriver(const PrivateDir &dir) : store_(dir) {}
    // Lets a held worker go before the store ends it.
    ~StoreDriver();
    StoreDriver(const StoreDriver &) = delete;
    StoreDriver &operator=(const StoreDriver &) = delete;

    // Reads the file and starts the worker.
    void load();

    // One change, its answer awaited. A change not answered within kBound
    // is reported as kConfigurationReadWriteFailed with "no answer".
    ConfigStore::SaveResult save(ConfigurationRecord incoming);
    std::optional<NEError> remove(std::string identifier);

    // The store's own calls: done runs on this thread within run_until.
    void save_later(ConfigurationRecord incoming,
                    std::function<void(ConfigStore::SaveResult)> done) {
        store_.save_later(std::move(incoming), std::move(done));
    }
    void remove_later(std::string identifier, std::function<void(std::optional<NEError>)> done) {
        store_.remove_later(std::move(identifier), std::move(done));
    }
    // Runs what the worker hands over until done() holds; false when it did
    // not within kBound.
    bool run_until(const std::function<bool()> &done);

    // From now on the worker, once it has written a batch, waits before it
    // hands the answers over until release(): changes queued meanwhile go
    // to its next batch together. wait_held: true once it waits.
    void hold();
    bool wait_held();
    void release();

    const ConfigStore &store() const { return store_; }
    const std::vector<ConfigurationRecord> &all() const { return store_.all(); }
    const ConfigurationRecord *find(const std::string &identifier) const {
        return store_.find(identifier);
    }
    uint64_t version() const { return store_.version(); }
    size_t unreadable_kept() const { return store_.unreadable_kept(); }

private:
    // The worker's hand-over (the service posts it to its loop).
    void post(std::function<void()> task);

    // Declared before the store: the worker may hand over while the store
    // ends it.
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool hold_ = false;
    bool held_ = false;
    ConfigStore store_;
};

}  // namespace pelk::ios::ne
