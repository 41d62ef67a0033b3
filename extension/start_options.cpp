#include "extension/start_options.h"

#include "extension/request_records.h"

namespace pelk::ext {

namespace {

bool NamedLike(const ios::Value &entry, std::string_view connection_name) {
    const ios::Dictionary *d = entry.as_dictionary();
    if (d == nullptr) {
        return false;
    }
    const std::string *name = ios::string_for_key(*d, kConnectionNameKey);
    return name != nullptr && *name == connection_name;
}

}  // namespace

StartKind ClassifyStartOptions(const std::optional<ios::Dictionary> &options) {
    if (!options) {
        return StartKind::kSystem;
    }
    const std::string *action = ios::string_for_key(*options, "action");
    if (action != nullptr && *action == "getLog") {
        return StartKind::kLogOnly;
    }
    if (ios::value_for_key(*options, kConnectionNameKey) != nullptr) {
        return StartKind::kApp;
    }
    return StartKind::kSystem;
}

std::optional<ios::Dictionary> FindStoredProfile(const std::optional<ios::Value> &vpn_info,
                                                 std::string_view connection_name) {
    if (!vpn_info) {
        return std::nullopt;
    }
    const ios::Array *entries = vpn_info->as_array();
    if (entries == nullptr) {
        return std::nullopt;
    }
    for (const ios::Value &entry : *entries) {
        if (NamedLike(entry, connection_name)) {
            return *entry.as_dictionary();
        }
    }
    return std::nullopt;
}

bool AutoReconnectOff(const ios::Dictionary &profile) {
    const std::string *v = ios::string_for_key(profile, kAutoReconnectKey);
    return v != nullptr && *v == "0";
}

bool ClearStoredAutoReconnect(std::optional<ios::Value> &vpn_info,
                              std::string_view connection_name) {
    if (!vpn_info) {
        return false;
    }
    ios::Array *entries = vpn_info->as_array();
    if (entries == nullptr) {
        return false;
    }
    for (ios::Value &entry : *entries) {
        if (NamedLike(entry, connection_name)) {
            (*entry.as_dictionary())[std::string(kAutoReconnectKey)] = ios::Value("0");
            return true;
        }
    }
    return false;
}

}  // namespace pelk::ext
