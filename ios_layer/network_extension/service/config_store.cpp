/*
 * Keeps the VPN configurations in memory and in one JSON file, which a worker thread rewrites.
 * load fills the store on the owner's thread, then write_on_worker gives the worker the same
 * immutable snapshot. save_later and remove_later only queue a change; the worker takes all that
 * is queued, applies it in order to its own latest state, writes once and posts the answers back.
 * records_ and version_ change only on the owner's thread, and mu_ guards just the queue and the
 * stop flag.
 */
#include "ios_layer/network_extension/service/config_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ios_layer/foundation/foundation_log.h"
#include "platform/base/write_all.h"

namespace pelk::ios::ne {
namespace {

// persist writes this number and parse_store accepts no other, so raising it alone makes load move
// every existing file aside and start empty.
constexpr int kFileVersion = 1;
// The file holds the records one level below its own object, as the
// load-all answer does; files of earlier versions may hold records as deep
// as their requests allowed (one level more). Deeper text is no file of
// ours.
constexpr size_t kMaxFileNesting = kMaxJsonNesting + 2;

struct ParsedStore {
    std::vector<ConfigurationRecord> records;
    // Entries that could not be kept, and why.
    std::vector<std::pair<Json, std::string>> set_aside;
};

// The records of the file. Only a file that is not ours as a whole fails;
// an entry that cannot be read, or could not travel to the app as it is,
// is set aside and the others are kept.
std::optional<ParsedStore> parse_store(std::string_view text, std::string *why) {
    std::optional<Json> j = parse_json_object(text, why, kMaxFileNesting);
    if (!j) {
        return std::nullopt;
    }
    if (json_integer(*j, "version") != kFileVersion) {
        *why = "unknown version";
        return std::nullopt;
    }
    const Json *list = json_array(*j, "configurations");
    if (list == nullptr) {
        *why = "no list of configurations";
        return std::nullopt;
    }
    ParsedStore out;
    bool enabled_seen = false;
    for (const Json &entry : *list) {
        std::string entry_why;
        std::optional<ConfigurationRecord> r = record_from_json(entry, &entry_why);
        // An empty identifier means a new configuration to change_for_save, so a stored record
        // without one could never be saved again.
        if (r && (r->identifier.empty() || !r->protocol)) {
            entry_why = "a configuration without identifier or protocol";
            r.reset();
        }
        // The first entry with an identifier wins: of A, B, A the third is set aside. The reason
        // is built before the reset, as it reads the record.
        for (const ConfigurationRecord &other : out.records) {
            if (r && other.identifier == r->identifier) {
                entry_why = "identifier " + r->identifier + " twice";
                r.reset();
            }
        }
        // Only kept records count: with 256 of them, the next good entry is set aside.
        if (r && out.records.size() >= kMaxConfigurations) {
            entry_why = "more than " + std::to_string(kMaxConfigurations) + " configurations";
            r.reset();
        }
        if (r && !configurations_travel({*r}, &entry_why)) {
            r.reset();
        }
        if (!r) {
            // The entry is kept as the JSON that was read, not as a parsed record, so that it can
            // be written out again with nothing lost.
            out.set_aside.emplace_back(entry, entry_why);
            continue;
        }
        // The file's own rule: at most one is enabled; keep the first.
        if (r->enabled && enabled_seen) {
            r->enabled = false;
        }
        enabled_seen = enabled_seen || r->enabled;
        out.records.push_back(std::move(*r));
    }
    return out;
}

}  // namespace

ConfigStore::~ConfigStore() {
    {
        // Set under mu_, so that the worker cannot miss the wake-up between testing the flag and
        // going to sleep.
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void ConfigStore::load() {
    records_ = std::make_shared<const Records>();
    unreadable_.clear();
    ++version_;
    FileContents file = dir_.read(kFileName, kMaxStoreFile);
    std::string why;
    switch (file.status) {
        case FileContents::Status::kMissing:
            return;
        case FileContents::Status::kTooLarge:
            why = "larger than " + std::to_string(kMaxStoreFile) + " bytes";
            break;
        case FileContents::Status::kError:
            why = std::strerror(file.error);
            break;
        case FileContents::Status::kOk: {
            std::optional<ParsedStore> parsed = parse_store(file.bytes, &why);
            if (parsed) {
                // Must be in place before set_aside runs, which writes *records_ back to the file.
                records_ = std::make_shared<const Records>(std::move(parsed->records));
                for (auto &[entry, entry_why] : parsed->set_aside) {
                    unreadable_.push_back(Unreadable{std::move(entry), std::move(entry_why)});
                }
                if (!unreadable_.empty()) {
                    set_aside();
                }
                return;
            }
            // Text that does not parse as a store goes the same way as a file that is too large or
            // fails to read.
            break;
        }
    }
    const std::string aside = std::string(kFileName) + ".unreadable";
    ::renameat(dir_.fd(), kFileName, dir_.fd(), aside.c_str());
    foundation_log(LogLevel::kError,
                   "pelkvpnd: configurations unreadable (%s): moved to %s, starting empty",
                   log_escaped(why).c_str(), aside.c_str());
}

bool ConfigStore::append_set_aside(const std::string &lines, const UniqueFd &fd, off_t *before) {
    struct stat st {};
    // A file that did not open arrives here too, with errno still telling why for the caller's
    // log.
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        return false;
    }
    *before = st.st_size;
    // Synced before success is reported, because set_aside then takes these entries out of the
    // main file.
    if (pelk::write_all(fd.get(), lines) && ::fsync(fd.get()) == 0) {
        return true;
    }
    // A partial line would read as a damaged entry: the file goes back to
    // what it held.
    const int error = errno;
    if (::ftruncate(fd.get(), *before) != 0) {
        foundation_log(LogLevel::kError, "pelkvpnd: %s not put back to %lld bytes: %s",
                       kSetAsideName, static_cast<long long>(*before), std::strerror(errno));
    }
    // The truncation and its log may have changed errno; the caller reports why the write failed.
    errno = error;
    return false;
}

// Appends to the set-aside file first and rewrites the main file second, so the entries are in at
// least one of them at each moment. A stop between the two steps leaves them in both, and the next
// start appends them again.
void ConfigStore::set_aside() {
    std::string lines;
    for (const Unreadable &u : unreadable_) {
        lines += dump_json(u.entry) + "\n";
    }
    // Appended, so that what an earlier start set aside stays too.
    UniqueFd fd(::openat(dir_.fd(), kSetAsideName,
                         O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    off_t before = 0;
    if (!append_set_aside(lines, fd, &before)) {
        const std::string error = std::strerror(errno);
        for (const Unreadable &u : unreadable_) {
            foundation_log(LogLevel::kError,
                           "pelkvpnd: a configuration is unreadable (%s): not set aside (%s): "
                           "kept in %s",
                           log_escaped(u.why).c_str(), error.c_str(), kFileName);
        }
        // unreadable_ stays filled, so each later persist writes these entries back with the
        // records.
        return;
    }
    // The file then holds only what this service can read, so that the
    // entries are not set aside again at the next start.
    std::vector<Unreadable> entries = std::move(unreadable_);
    // persist adds whatever unreadable_ holds to the file, so it has to be empty for this write; a
    // moved-from vector alone does not promise that.
    unreadable_.clear();
    if (!persist(*records_)) {
        const std::string error = std::strerror(errno);
        // Put back so that later writes carry the entries again, since the main file still has
        // them.
        unreadable_ = std::move(entries);
        // Kept in one place only: the next start tries again.
        if (::ftruncate(fd.get(), before) != 0 || ::fsync(fd.get()) != 0) {
            foundation_log(LogLevel::kError, "pelkvpnd: %s not put back to %lld bytes: %s",
                           kSetAsideName, static_cast<long long>(before), std::strerror(errno));
        }
        for (const Unreadable &u : unreadable_) {
            foundation_log(LogLevel::kError,
                           "pelkvpnd: a configuration is unreadable (%s): kept in %s, which could "
                           "not be written without it (%s); not set aside",
                           log_escaped(u.why).c_str(), kFileName, error.c_str());
        }
        return;
    }
    for (const Unreadable &u : entries) {
        foundation_log(LogLevel::kError,
                       "pelkvpnd: a configuration is unreadable (%s): set aside in %s",
                       log_escaped(u.why).c_str(), kSetAsideName);
    }
}

// The pointer leads into *records_. Don't keep it across a load or a finished batch, which replace
// that vector and may free it.
const ConfigurationRecord *ConfigStore::find(const std::string &identifier) const {
    for (const ConfigurationRecord &r : *records_) {
        if (r.identifier == identifier) {
            return &r;
        }
    }
    return nullptr;
}

// Runs on the owner's thread during load and on the worker afterwards. It reads unreadable_
// without a lock, so that list must not change once the worker runs.
bool ConfigStore::persist(const std::vector<ConfigurationRecord> &records) const {
    Json file = configurations_body(records);
    file["version"] = kFileVersion;
    // Entries not set aside yet stay in the file as they came.
    for (const Unreadable &u : unreadable_) {
        file["configurations"].push_back(u.entry);
    }
    // Compact: indentation would make a deep record's text grow with its
    // depth, past what the next start reads.
    if (!dir_.write_atomically(kFileName, dump_json(file))) {
        const int error = errno;
        foundation_log(LogLevel::kError, "pelkvpnd: configurations not written: %s",
                       std::strerror(error));
        // set_aside reads errno after this returns, and the log call may have changed it.
        errno = error;
        return false;
    }
    return true;
}

ConfigStore::SaveResult ConfigStore::change_for_save(const Records &records,
                                                     const ConfigurationRecord &incoming,
                                                     Records *out, bool check_list) {
    SaveResult result;
    if (!incoming.protocol || incoming.protocol->server_address.empty()) {
        result.error = NEError::vpn(NEVPNError::kConfigurationInvalid,
                                    "the configuration has no protocol or server address");
        return result;
    }
    // All work is done on a copy; *out is assigned only on success, so a refused save leaves the
    // caller's state as it was.
    std::vector<ConfigurationRecord> next = records;
    ConfigurationRecord *target = nullptr;
    if (incoming.identifier.empty()) {
        if (next.size() >= kMaxConfigurations) {
            result.error = NEError::vpn(NEVPNError::kConfigurationReadWriteFailed,
                                        "no room for another configuration");
            return result;
        }
        ConfigurationRecord fresh = incoming;
        auto taken = [&](const std::string &id) {
            return std::any_of(records.begin(), records.end(),
                               [&](const ConfigurationRecord &r) { return r.identifier == id; });
        };
        // Drawn again until no stored record has it, as later saves and removals find a record by
        // identifier alone.
        do {
            fresh.identifier = make_configuration_identifier();
        } while (taken(fresh.identifier));
        fresh.generation = 1;
        next.push_back(std::move(fresh));
        // Taken after the push_back, which may move the elements; nothing is added to next from
        // here on, so the pointer holds.
        target = &next.back();
    } else {
        for (ConfigurationRecord &r : next) {
            if (r.identifier == incoming.identifier) {
                target = &r;
            }
        }
        if (target == nullptr) {
            result.error =
                NEError::vpn(NEVPNError::kConfigurationStale, "the configuration was removed");
            return result;
        }
        // Two copies loaded at generation 3: the first save stores 4, the second still carries 3
        // and is refused, so it cannot overwrite the first unseen.
        if (target->generation != incoming.generation) {
            result.error = NEError::vpn(NEVPNError::kConfigurationStale,
                                        "the configuration was saved since it was loaded");
            return result;
        }
        // Worked out before the assignment, which overwrites the whole record, generation
        // included.
        const int64_t generation = target->generation + 1;
        *target = incoming;
        target->generation = generation;
    }
    // Saving a disabled configuration leaves the others alone. Those switched off here keep their
    // generation, so a copy loaded earlier can still be saved.
    if (target->enabled) {
        for (ConfigurationRecord &r : next) {
            if (&r != target && r.enabled) {
                r.enabled = false;
                result.disabled.push_back(r.identifier);
            }
        }
    }
    result.saved = *target;
    // What is stored must read back, and the answers carrying it must pass
    // the app's reader: the record alone (load) and all of them (load-all).
    std::string why;
    if (!configurations_travel({result.saved}, &why) ||
        (check_list && !configurations_travel(next, &why))) {
        result.error = NEError::vpn(NEVPNError::kConfigurationInvalid, why);
        // Nothing was stored, so no other configuration was disabled either. saved stays filled
        // and means nothing beside an error.
        result.disabled.clear();
        return result;
    }
    *out = std::move(next);
    return result;
}

std::optional<NEError> ConfigStore::change_for_remove(const Records &records,
                                                      const std::string &identifier, Records *out) {
    std::vector<ConfigurationRecord> next;
    for (const ConfigurationRecord &r : records) {
        if (r.identifier != identifier) {
            next.push_back(r);
        }
    }
    // An equal size means that nothing matched. Removing the enabled configuration enables no
    // other.
    if (next.size() == records.size()) {
        return NEError::vpn(NEVPNError::kConfigurationStale, "no such configuration");
    }
    *out = std::move(next);
    return std::nullopt;
}

void ConfigStore::write_on_worker(Post post) {
    post_ = std::move(post);
    // Set before the thread starts, so the worker sees post_ and this snapshot without a lock.
    // From then on only the worker touches worker_records_.
    worker_records_ = records_;
    worker_ = std::thread([this] { run_worker(); });
}

void ConfigStore::save_later(ConfigurationRecord incoming, std::function<void(SaveResult)> done) {
    Change change;
    change.incoming = std::move(incoming);
    change.done = std::move(done);
    queue(std::move(change));
}

void ConfigStore::remove_later(std::string identifier,
                               std::function<void(std::optional<NEError>)> done) {
    Change change;
    change.identifier = std::move(identifier);
    // incoming is left unset, which is how write_batch tells a removal from a save; the wrapper
    // passes on just the error.
    change.done = [done = std::move(done)](SaveResult r) { done(std::move(r.error)); };
    queue(std::move(change));
}

void ConfigStore::queue(Change change) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        queued_.push_back(std::move(change));
    }
    wake_.notify_one();
}

void ConfigStore::run_worker() {
    for (;;) {
        std::deque<Change> batch;
        {
            std::unique_lock<std::mutex> lock(mu_);
            wake_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
            // Tested before the queue is looked at, so a stop drops waiting changes instead of
            // writing them.
            if (stopping_) {
                return;
            }
            // Takes the whole queue and frees mu_ before the write, so callers never wait for the
            // disk. If B and C arrive while A is written, they share the next write.
            batch.swap(queued_);
        }
        write_batch(std::move(batch));
    }
}

void ConfigStore::write_batch(std::deque<Change> batch) {
    Records state;
    bool changed = false;
    auto check = [&](bool check_each_list) {
        // Starts over from the stored state, as check may run twice and the second pass must not
        // build on the first.
        state = *worker_records_;
        changed = false;
        for (Change &c : batch) {
            Records next;
            if (c.incoming) {
                // Each change sees the accepted ones before it, though none is written yet: of two
                // saves in a batch that both carry generation 3, the second is refused as stale.
                c.result = change_for_save(state, *c.incoming, &next, check_each_list);
            } else {
                c.result = SaveResult{};
                c.result.error = change_for_remove(state, c.identifier, &next);
            }
            if (!c.result.error) {
                state = std::move(next);
                changed = true;
            }
        }
    };
    // Each record is checked on its own, the list once for the state that
    // is written; only when that fails is each change checked with the list
    // it makes, to find the ones that do not fit.
    check(false);
    std::string why;
    if (changed && !configurations_travel(state, &why)) {
        // Replaces every result of the first pass, new identifiers included. It may refuse all the
        // changes, so changed is tested again below.
        check(true);
    }
    std::shared_ptr<const Records> written;
    if (changed) {
        if (persist(state)) {
            written = std::make_shared<const Records>(std::move(state));
            // The next batch builds on this at once, without waiting for the owner's thread to run
            // the posted task.
            worker_records_ = written;
        } else {
            // worker_records_ stays as it was, so the next batch starts from the last state
            // written. Changes refused earlier keep their own error.
            for (Change &c : batch) {
                if (!c.result.error) {
                    c.result.error = NEError::vpn(NEVPNError::kConfigurationReadWriteFailed,
                                                  "the configurations could not be written");
                    c.result.disabled.clear();
                }
            }
        }
    }
    // The posted task is a std::function and may be copied; behind a shared_ptr the batch is not
    // copied with it.
    auto answers = std::make_shared<std::deque<Change>>(std::move(batch));
    post_([this, written, answers] {
        // Done before the first answer, so each done already sees the state after the whole batch.
        // version_ goes up once per write: three changes in one batch add 1. Without a write only
        // the answers go out.
        if (written) {
            records_ = written;
            ++version_;
        }
        for (Change &c : *answers) {
            c.done(std::move(c.result));
        }
    });
}

}  // namespace pelk::ios::ne
