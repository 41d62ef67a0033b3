#include "ios_layer/network_extension/service/config_store.h"

#include <stdio.h>

#include <cerrno>
#include <cstring>

#include "ios_layer/foundation/foundation_log.h"

namespace pelk::ios::ne {
namespace {

constexpr int kFileVersion = 1;

std::optional<std::vector<ConfigurationRecord>> parse_store(std::string_view text,
                                                            std::string *why) {
    std::optional<Json> j = parse_json_object(text, why);
    if (!j) {
        return std::nullopt;
    }
    if (json_integer(*j, "version") != kFileVersion) {
        *why = "unknown version";
        return std::nullopt;
    }
    const Json *list = json_array(*j, "configurations");
    if (list == nullptr || list->size() > kMaxConfigurations) {
        *why = "no list of at most " + std::to_string(kMaxConfigurations) + " configurations";
        return std::nullopt;
    }
    std::vector<ConfigurationRecord> out;
    bool enabled_seen = false;
    for (const Json &entry : *list) {
        std::optional<ConfigurationRecord> r = record_from_json(entry, why);
        if (!r) {
            return std::nullopt;
        }
        if (r->identifier.empty() || !r->protocol) {
            *why = "a configuration without identifier or protocol";
            return std::nullopt;
        }
        for (const ConfigurationRecord &other : out) {
            if (other.identifier == r->identifier) {
                *why = "identifier " + r->identifier + " twice";
                return std::nullopt;
            }
        }
        // The file's own rule: at most one is enabled; keep the first.
        if (r->enabled && enabled_seen) {
            r->enabled = false;
        }
        enabled_seen = enabled_seen || r->enabled;
        out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace

void ConfigStore::load() {
    records_.clear();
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
            std::optional<std::vector<ConfigurationRecord>> records = parse_store(file.bytes, &why);
            if (records) {
                records_ = std::move(*records);
                return;
            }
            break;
        }
    }
    const std::string aside = std::string(kFileName) + ".unreadable";
    ::renameat(dir_.fd(), kFileName, dir_.fd(), aside.c_str());
    foundation_log(LogLevel::kError,
                   "pelkvpnd: configurations unreadable (%s): moved to %s, starting empty",
                   why.c_str(), aside.c_str());
}

const ConfigurationRecord *ConfigStore::find(const std::string &identifier) const {
    for (const ConfigurationRecord &r : records_) {
        if (r.identifier == identifier) {
            return &r;
        }
    }
    return nullptr;
}

bool ConfigStore::persist(const std::vector<ConfigurationRecord> &records) {
    Json list = Json::array();
    for (const ConfigurationRecord &r : records) {
        list.push_back(record_to_json(r));
    }
    const Json file = {{"version", kFileVersion}, {"configurations", std::move(list)}};
    if (!dir_.write_atomically(kFileName,
                               file.dump(2, ' ', false, Json::error_handler_t::replace))) {
        foundation_log(LogLevel::kError, "pelkvpnd: configurations not written: %s",
                       std::strerror(errno));
        return false;
    }
    return true;
}

ConfigStore::SaveResult ConfigStore::save(const ConfigurationRecord &incoming) {
    SaveResult result;
    if (!incoming.protocol || incoming.protocol->server_address.empty()) {
        result.error = NEError::vpn(NEVPNError::kConfigurationInvalid,
                                    "the configuration has no protocol or server address");
        return result;
    }
    std::vector<ConfigurationRecord> next = records_;
    ConfigurationRecord *target = nullptr;
    if (incoming.identifier.empty()) {
        if (next.size() >= kMaxConfigurations) {
            result.error = NEError::vpn(NEVPNError::kConfigurationReadWriteFailed,
                                        "no room for another configuration");
            return result;
        }
        ConfigurationRecord fresh = incoming;
        do {
            fresh.identifier = make_configuration_identifier();
        } while (find(fresh.identifier) != nullptr);
        fresh.generation = 1;
        next.push_back(std::move(fresh));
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
        if (target->generation != incoming.generation) {
            result.error = NEError::vpn(NEVPNError::kConfigurationStale,
                                        "the configuration was saved since it was loaded");
            return result;
        }
        const int64_t generation = target->generation + 1;
        *target = incoming;
        target->generation = generation;
    }
    if (target->enabled) {
        for (ConfigurationRecord &r : next) {
            if (&r != target && r.enabled) {
                r.enabled = false;
                result.disabled.push_back(r.identifier);
            }
        }
    }
    result.saved = *target;
    if (!persist(next)) {
        result.error = NEError::vpn(NEVPNError::kConfigurationReadWriteFailed,
                                    "the configurations could not be written");
        result.disabled.clear();
        return result;
    }
    records_ = std::move(next);
    return result;
}

std::optional<NEError> ConfigStore::remove(const std::string &identifier) {
    std::vector<ConfigurationRecord> next;
    for (const ConfigurationRecord &r : records_) {
        if (r.identifier != identifier) {
            next.push_back(r);
        }
    }
    if (next.size() == records_.size()) {
        return NEError::vpn(NEVPNError::kConfigurationStale, "no such configuration");
    }
    if (!persist(next)) {
        return NEError::vpn(NEVPNError::kConfigurationReadWriteFailed,
                            "the configurations could not be written");
    }
    records_ = std::move(next);
    return std::nullopt;
}

}  // namespace pelk::ios::ne
