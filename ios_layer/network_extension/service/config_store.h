// The system VPN configurations: one JSON file in the service's private
// folder, replaced whole on every change. At most one configuration is
// enabled: enabling one disables the others.
#pragma once

#include <optional>
#include <string>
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

    // Reads the file; a missing file is an empty store. An unreadable file is
    // moved aside (its name gets ".unreadable") and the store starts empty,
    // so that one damaged file never keeps the service from starting.
    void load();

    // In the order they were first saved.
    const std::vector<ConfigurationRecord> &all() const { return records_; }
    const ConfigurationRecord *find(const std::string &identifier) const;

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

private:
    bool persist(const std::vector<ConfigurationRecord> &records);

    const PrivateDir &dir_;
    std::vector<ConfigurationRecord> records_;
};

}  // namespace pelk::ios::ne
