// The system VPN configurations: one JSON file in the service's private
// folder, replaced whole on every change. At most one configuration is
// enabled: enabling one disables the others.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ios_layer/network_extension/configuration_record.h"
#include "ios_layer/network_extension/ne_types.h"
#include "ios_layer/network_extension/service/private_dir.h"

namespace pelk::ios::ne {

// Far more than anyone keeps; bounds the file and every answer listing them.
constexpr size_t kMaxConfigurations = 256;
constexpr size_t kMaxStoreFile = 32 * 1024 * 1024;

class ConfigStore {
public:
    static constexpr const char *kFileName = "configurations.json";

    explicit ConfigStore(const PrivateDir &dir) : dir_(dir) {}
    // Ends the worker (if any) once its write has ended; changes still
    // queued are dropped unanswered.
    ~ConfigStore();
    ConfigStore(const ConfigStore &) = delete;
    ConfigStore &operator=(const ConfigStore &) = delete;

    // Records that could not be read, one JSON text a line.
    static constexpr const char *kSetAsideName = "configurations.json.set-aside";

    // Reads the file; a missing file is an empty store. A record that cannot
    // be read (or could not reach the app as it is) is appended to
    // kSetAsideName with a log line, and the others are kept. The set-aside
    // lines are written whole or not at all, and the file is then rewritten
    // without them; when either fails (a full disk), they stay in the file,
    // are written back with every change, and are tried again at the next
    // start: an entry is never lost. A file that is not ours as a whole is
    // moved aside (its name gets ".unreadable") and the store starts empty,
    // so that one damaged file never keeps the service from starting.
    void load();

    // What the file holds, in the order they were first saved.
    const std::vector<ConfigurationRecord> &all() const { return *records_; }
    const ConfigurationRecord *find(const std::string &identifier) const;
    // Changes with every load, save and removal.
    uint64_t version() const { return version_; }

    struct SaveResult {
        std::optional<NEError> error;
        ConfigurationRecord saved;
        // Configurations that this save disabled.
        std::vector<std::string> disabled;
    };

    // Starts the worker that writes every change; post hands a task to the
    // owner's thread (the service's loop). Call once, after load and before
    // the first change.
    using Post = std::function<void(std::function<void()>)>;
    void write_on_worker(Post post);

    // The store's one way of changing the file, without holding the owner's
    // thread. save_later stores incoming: a new configuration when it has no
    // identifier, else the stored one of that identifier, which must still
    // be of incoming's generation. Errors: kConfigurationInvalid,
    // kConfigurationStale, kConfigurationReadWriteFailed. remove_later's
    // errors: kConfigurationStale (no such configuration),
    // kConfigurationReadWriteFailed. Each change is checked on the worker
    // against every change queued before it, and changes queued while a
    // write runs go to the file together, in one write of the latest state;
    // a change that would take the configurations past what one answer
    // carries is refused, and nothing of it is stored. done runs on the
    // owner's thread once the file holds the change (all() and version()
    // show it by then) or with the error, in the order the changes came. A
    // failed write answers every change it carried with
    // kConfigurationReadWriteFailed and changes nothing.
    void save_later(ConfigurationRecord incoming, std::function<void(SaveResult)> done);
    void remove_later(std::string identifier, std::function<void(std::optional<NEError>)> done);

    // Entries of the file that could not be read and are not set aside yet.
    size_t unreadable_kept() const { return unreadable_.size(); }

private:
    using Records = std::vector<ConfigurationRecord>;

    struct Unreadable {
        Json entry;
        std::string why;
    };

    // A save (incoming set) or a removal waiting for the worker.
    struct Change {
        std::optional<ConfigurationRecord> incoming;
        std::string identifier;
        std::function<void(SaveResult)> done;
        SaveResult result;
    };

    // The checks of a save: on success *next holds records with incoming
    // stored. check_list: also that all of them still reach the app in one
    // answer (a batch checks that once, for its last state).
    static SaveResult change_for_save(const Records &records, const ConfigurationRecord &incoming,
                                      Records *next, bool check_list);
    static std::optional<NEError> change_for_remove(const Records &records,
                                                    const std::string &identifier, Records *next);
    void queue(Change change);
    void run_worker();
    // Checks the batch's changes in order, writes their last state once and
    // hands the answers to the owner's thread.
    void write_batch(std::deque<Change> batch);

    void set_aside();
    // Appends the lines to kSetAsideName whole: true, with the file's size
    // before in *before; false with errno set and the file as it was.
    bool append_set_aside(const std::string &lines, const UniqueFd &fd, off_t *before);
    bool persist(const std::vector<ConfigurationRecord> &records) const;

    const PrivateDir &dir_;
    // What the file holds; replaced whole, so that the worker's snapshot
    // is handed over without a copy. Owner's thread only.
    std::shared_ptr<const Records> records_ = std::make_shared<const Records>();
    // Set at load (before the worker starts); read by the worker after.
    std::vector<Unreadable> unreadable_;
    uint64_t version_ = 0;

    Post post_;
    std::thread worker_;
    // What the file holds, as the worker knows it.
    std::shared_ptr<const Records> worker_records_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<Change> queued_;
    bool stopping_ = false;
};

}  // namespace pelk::ios::ne
