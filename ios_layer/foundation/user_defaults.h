// User defaults: a process's small settings (language choice, last selected
// profile, form choices), kept as one JSON object (value_json.h) in a file.
//
// Every change is written through before the setter returns: the file is
// replaced atomically under an advisory lock on "<file>.lock", and the
// change is merged into what the file holds then, so writers in other
// threads, instances and processes never lose each other's keys. Reads come
// from memory; synchronize() also takes in what other processes wrote. A
// file that cannot be read as a JSON object counts as empty (with a log line)
// and is replaced at the next change.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ios_layer/foundation/value.h"

namespace pelk::ios {

class UserDefaults {
public:
    // A larger file is taken for corrupt: defaults are small.
    static constexpr size_t kMaxFileSize = 4 << 20;

    // This deliverable's defaults:
    // <container>/Library/Preferences/user_defaults.json (container.h); kept
    // in memory only, with a log line, when there is no container.
    static UserDefaults &standard();

    // Defaults in the file at path; an empty path keeps them in memory only.
    explicit UserDefaults(std::string path);
    UserDefaults(const UserDefaults &) = delete;
    UserDefaults &operator=(const UserDefaults &) = delete;

    std::optional<Value> object_for_key(std::string_view key) const;
    // A string, or a number as decimal text; otherwise nullopt.
    std::optional<std::string> string_for_key(std::string_view key) const;
    // A number; a bool as 0 or 1; a string read with integer_value(); else 0.
    int64_t integer_for_key(std::string_view key) const;
    // A bool; a number other than 0; a string read with bool_value(); else
    // false.
    bool bool_for_key(std::string_view key) const;
    Dictionary dictionary_representation() const;

    // Stores value under key and writes it through. A value nested deeper
    // than the file can hold is refused with a log line.
    void set_object(std::string_view key, Value value);
    void remove_object(std::string_view key);

    // Writes what an earlier failed write left pending and reads in what
    // other processes wrote. False when the file cannot be written (or the
    // defaults live in memory only).
    bool synchronize();

    const std::string &path() const { return path_; }

private:
    // Key -> new value, or nullopt for a removal.
    using Changes = std::map<std::string, std::optional<Value>, std::less<>>;

    // Merges the pending changes into the file and reloads it. With nothing
    // pending, only reloads when reload is set.
    bool flush(bool reload);
    void record(std::string_view key, std::optional<Value> value);

    const std::string path_;
    // Serialises flushes of this instance; taken before mu_.
    std::mutex flush_mu_;
    mutable std::mutex mu_;
    Dictionary values_;
    Changes pending_;
};

}  // namespace pelk::ios
