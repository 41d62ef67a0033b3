// The system VPN configurations: one JSON file in the service's private
// folder, replaced whole on every change. At most one configuration is
// enabled: enabling one disables the others.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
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

    // In the order they were first saved.
    const std::vector<ConfigurationRecord> &all() const { return records_; }
    const ConfigurationRecord *find(const std::string &identifier) const;
    // Changes with every load, save and removal.
    uint64_t version() const { return version_; }

    struct SaveResult {
        std::optional<NEError> error;
        ConfigurationRecord saved;
        // Configurations that this save disabled.
        std::vector<std::string> disabled;
    };
    // Stores incoming: a new configuration when it has no identifier, else
    // the stored one of that identifier, which must still be of incoming's
    // generation. Errors: kConfigurationInvalid, kConfigurationStale,
    // kConfigurationReadWriteFailed (nothing changed then).
    SaveResult save(const ConfigurationRecord &incoming);

    // Errors: kConfigurationStale (no such configuration),
    // kConfigurationReadWriteFailed.
    std::optional<NEError> remove(const std::string &identifier);

    // Entries of the file that could not be read and are not set aside yet.
    size_t unreadable_kept() const { return unreadable_.size(); }

private:
    struct Unreadable {
        Json entry;
        std::string why;
    };

    void set_aside();
    // Appends the lines to kSetAsideName whole: true, with the file's size
    // before in *before; false with errno set and the file as it was.
    bool append_set_aside(const std::string &lines, const UniqueFd &fd, off_t *before);
    bool persist(const std::vector<ConfigurationRecord> &records);

    const PrivateDir &dir_;
    std::vector<ConfigurationRecord> records_;
    std::vector<Unreadable> unreadable_;
    uint64_t version_ = 0;
};

}  // namespace pelk::ios::ne
