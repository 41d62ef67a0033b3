/*
 * Keeps settings in memory for reading and merges changes into a JSON file shared with other
 * processes. A setter goes through record(), which updates values_ and notes the change in
 * pending_, then calls flush(). flush() takes the pending changes, applies them to a fresh reading
 * of the file, writes the result and makes it the new values_. Locks are taken in the order
 * flush_mu_, file lock, mu_; mu_ is not held during file access, so readers do not wait for the
 * disk. The typed getters all start from the copy that object_for_key() returns.
 */
#include "ios_layer/foundation/user_defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ios_layer/foundation/container.h"
#include "ios_layer/foundation/file_io.h"
#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/foundation/string_values.h"
#include "ios_layer/foundation/value_json.h"
#include "platform/base/unique_fd.h"
#include "platform/core/pelk_state_dir.h"

namespace pelk::ios {
namespace {

constexpr const char *kFileName = "user_defaults.json";

// An exclusive advisory lock on a file beside the defaults, held for one
// read-merge-write. flock() locks belong to the open file, so two instances
// in one process exclude each other as two processes do.
class FileLock {
public:
    // O_CLOEXEC matters for the lock: a program started meanwhile would otherwise inherit the open
    // file and keep the lock held after this object is gone.
    explicit FileLock(const std::string &path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        // A signal only makes the wait start over. Any other error closes the descriptor, which
        // ends the loop and makes locked() false.
        while (fd_.valid() && ::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                fd_.reset();
            }
        }
    }
    bool locked() const { return fd_.valid(); }

private:
    UniqueFd fd_;
};

Dictionary load_file(const std::string &path) {
    std::string why;
    std::optional<Dictionary> object =
        read_json_object_file(path, UserDefaults::kMaxFileSize, &why);
    if (object) {
        return std::move(*object);
    }
    foundation_log(LogLevel::kError, "user defaults %s unreadable (%s): using empty defaults",
                   path.c_str(), why.c_str());
    return {};
}

// Shared by the in-memory values and the merge into the file, so both treat a removal alike.
// Removing an absent key does nothing.
void apply(Dictionary &dict, const std::string &key, const std::optional<Value> &value) {
    if (value) {
        dict.insert_or_assign(key, *value);
    } else {
        dict.erase(key);
    }
}

}  // namespace

UserDefaults &UserDefaults::standard() {
    // Never destroyed: any thread may use it until the process ends.
    static UserDefaults *defaults = [] {
        std::string library = library_path();
        std::string path;
        if (library.empty()) {
            foundation_log(LogLevel::kError, "user defaults: no container, kept in memory only");
        } else if (!pelk::make_private_dirs(library + "/Preferences")) {
            foundation_log(LogLevel::kError, "user defaults: cannot make %s/Preferences (errno %d)",
                           library.c_str(), errno);
        } else {
            path = library + "/Preferences/" + kFileName;
        }
        // After either failure above path is still empty, which selects the memory-only mode.
        return new UserDefaults(std::move(path));
    }();
    return *defaults;
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
    if (!path_.empty()) {
        values_ = load_file(path_);
    }
}

std::optional<Value> UserDefaults::object_for_key(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mu_);
    const Value *v = value_for_key(values_, key);
    // Copied while mu_ is held: flush() replaces values_ as a whole, so a pointer into it could
    // dangle once the lock is released.
    return v != nullptr ? std::optional<Value>(*v) : std::nullopt;
}

std::optional<std::string> UserDefaults::string_for_key(std::string_view key) const {
    std::optional<Value> v = object_for_key(key);
    if (!v) {
        return std::nullopt;
    }
    if (const std::string *s = v->as_string()) {
        return *s;
    }
    if (const int64_t *n = v->as_number()) {
        return std::to_string(*n);
    }
    return std::nullopt;
}

// A missing key and a stored 0 look the same here; object_for_key() tells them apart.
int64_t UserDefaults::integer_for_key(std::string_view key) const {
    std::optional<Value> v = object_for_key(key);
    if (!v) {
        return 0;
    }
    if (const int64_t *n = v->as_number()) {
        return *n;
    }
    if (const bool *b = v->as_bool()) {
        return *b ? 1 : 0;
    }
    if (const std::string *s = v->as_string()) {
        return integer_value(*s);
    }
    return 0;
}

bool UserDefaults::bool_for_key(std::string_view key) const {
    std::optional<Value> v = object_for_key(key);
    if (!v) {
        return false;
    }
    if (const bool *b = v->as_bool()) {
        return *b;
    }
    if (const int64_t *n = v->as_number()) {
        return *n != 0;
    }
    if (const std::string *s = v->as_string()) {
        return bool_value(*s);
    }
    return false;
}

Dictionary UserDefaults::dictionary_representation() const {
    std::lock_guard<std::mutex> lock(mu_);
    return values_;
}

void UserDefaults::set_object(std::string_view key, Value value) {
    // The file holds the value one level down, inside the top object.
    if (!value_to_json(Value(Dictionary{{std::string(key), value}}))) {
        // The key is a string_view and need not end in NUL, hence the explicit length.
        foundation_log(LogLevel::kError, "user defaults: value of %.*s nests too deep, not stored",
                       static_cast<int>(key.size()), key.data());
        return;
    }
    record(key, std::move(value));
}

void UserDefaults::remove_object(std::string_view key) {
    record(key, std::nullopt);
}

void UserDefaults::record(std::string_view key, std::optional<Value> value) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        const std::string k(key);
        // Applied before the move on the next line empties value. Both maps change under one lock,
        // so a flush cannot replace values_ between the two steps and drop the change.
        apply(values_, k, value);
        pending_.insert_or_assign(k, std::move(value));
    }
    (void)flush(false);
}

bool UserDefaults::synchronize() {
    return flush(true);
}

bool UserDefaults::flush(bool reload) {
    if (path_.empty()) {
        return false;
    }
    // Changes recorded while another thread flushes are written by the next
    // flush, which may be that of the thread now waiting here.
    std::lock_guard<std::mutex> flushing(flush_mu_);
    Changes changes;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Setters that run during the file access below collect their changes in the now empty
        // pending_.
        changes.swap(pending_);
    }
    // Another thread's flush has already written this caller's change; had that write failed, the
    // change would be back in pending_.
    if (changes.empty() && !reload) {
        return true;
    }
    bool ok = true;
    // The lock sits on a separate file because the defaults file is replaced at each write, and a
    // lock on it would stay with the old one. It is held until this function returns.
    FileLock file_lock(path_ + ".lock");
    if (!file_lock.locked()) {
        foundation_log(LogLevel::kError, "user defaults: cannot lock %s.lock (errno %d)",
                       path_.c_str(), errno);
        ok = false;
    }
    Dictionary merged = load_file(path_);
    for (const auto &[key, value] : changes) {
        apply(merged, key, value);
    }
    if (ok && !changes.empty()) {
        // Each value was checked when it was set, so this encoding succeeds.
        std::optional<std::string> text = value_to_json(Value(merged), true);
        ok = text && write_file_atomically(path_, *text + "\n");
        if (!ok) {
            foundation_log(LogLevel::kError, "user defaults: cannot write %s (errno %d)",
                           path_.c_str(), errno);
        }
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (!ok) {
        // Kept for the next flush, behind any newer change of the same key.
        for (auto &[key, value] : changes) {
            // try_emplace leaves an existing entry alone. If the failed write carried a=1 and a
            // setter has since recorded a=2, the 2 stays.
            pending_.try_emplace(key, std::move(value));
        }
    }
    // Changes made during the file access are not in merged yet. Without this loop, a reader that
    // had already seen a=2 would get the older a=1 back.
    for (const auto &[key, value] : pending_) {
        apply(merged, key, value);
    }
    values_ = std::move(merged);
    return ok;
}

}  // namespace pelk::ios
