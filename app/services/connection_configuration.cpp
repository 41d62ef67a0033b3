#include "app/services/connection_configuration.h"

#include <utility>

#include "ios_layer/foundation/string_values.h"

namespace pelk::app {
namespace {

using ios::Dictionary;
using ios::Value;

// A text field goes in only when it holds a text.
void putText(Dictionary &dict, const char *key, const ConnectionConfiguration::Text &text) {
    if (text) {
        dict[key] = Value(*text);
    }
}

// A key that is absent or not a string gives "".
std::string textOf(const Dictionary &dict, const char *key) {
    const std::string *s = ios::string_for_key(dict, key);
    return s != nullptr ? *s : std::string();
}

uint64_t modeOf(const Dictionary &dict) {
    const std::string *s = ios::string_for_key(dict, kTransferModeKey);
    if (s == nullptr || s->size() != 1 || (*s)[0] < '0' ||
        static_cast<uint64_t>((*s)[0] - '0') > kTransferModeMax) {
        return 0;
    }
    return static_cast<uint64_t>((*s)[0] - '0');
}

bool switchOf(const Dictionary &dict, const char *key) {
    const std::string *s = ios::string_for_key(dict, key);
    return s != nullptr && ios::bool_value(*s);
}

void describeText(std::string &out, const char *key, const ConnectionConfiguration::Text &text) {
    out += key;
    out += text ? " = \"" + *text + "\"; " : " = (null); ";
}

}  // namespace

Dictionary ConnectionConfiguration::transConfigToDictionary(const ConnectionConfiguration &config) {
    Dictionary dict;
    putText(dict, kConnectionNameKey, config.connectionName_);
    putText(dict, kConnectionTypeKey, config.connectionType_);
    putText(dict, kUserNameKey, config.userName_);
    putText(dict, kPassWordKey, config.password_);
    putText(dict, kServerAddressKey, config.serverAddress_);
    putText(dict, kServerPortKey, config.serverPort_);
    dict[kTransferModeKey] = Value(std::to_string(config.transferMode_));
    dict[kAutoReconnectKey] = Value(config.autoReconnect_ ? "1" : "0");
    dict[kIsSecurityKey] = Value(config.isSecurity_ ? "1" : "0");
    return dict;
}

std::optional<Dictionary> ConnectionConfiguration::transConfigToDictionary(
    const ConnectionConfiguration *config) {
    if (config == nullptr) {
        return std::nullopt;
    }
    return transConfigToDictionary(*config);
}

ConnectionConfiguration ConnectionConfiguration::transDictionaryToConfig(const Dictionary &dict) {
    ConnectionConfiguration config;
    config.userName_ = textOf(dict, kUserNameKey);
    config.password_ = textOf(dict, kPassWordKey);
    config.connectionName_ = textOf(dict, kConnectionNameKey);
    config.connectionType_ = textOf(dict, kConnectionTypeKey);
    config.serverAddress_ = textOf(dict, kServerAddressKey);
    config.serverPort_ = textOf(dict, kServerPortKey);
    config.transferMode_ = modeOf(dict);
    config.autoReconnect_ = switchOf(dict, kAutoReconnectKey);
    config.isSecurity_ = switchOf(dict, kIsSecurityKey);
    return config;
}

std::string ConnectionConfiguration::logDescription() const {
    std::string out = "{";
    describeText(out, kConnectionNameKey, connectionName_);
    describeText(out, kConnectionTypeKey, connectionType_);
    describeText(out, kUserNameKey, userName_);
    // The encrypted password is still a secret at rest: only its length.
    out += kPassWordKey;
    out +=
        password_ ? " = <" + std::to_string(password_->size()) + " characters>; " : " = (null); ";
    describeText(out, kServerAddressKey, serverAddress_);
    describeText(out, kServerPortKey, serverPort_);
    out += std::string(kTransferModeKey) + " = " + std::to_string(transferMode_) + "; ";
    out += std::string(kAutoReconnectKey) + " = " + (autoReconnect_ ? "1" : "0") + "; ";
    out += std::string(kIsSecurityKey) + " = " + (isSecurity_ ? "1" : "0") + "}";
    return out;
}

const std::string *connectionNameOfEntry(const Value &entry) {
    const Dictionary *dict = entry.as_dictionary();
    return dict != nullptr ? ios::string_for_key(*dict, kConnectionNameKey) : nullptr;
}

std::vector<ConnectionConfiguration> profilesOfVpnInfo(const std::optional<Value> &stored) {
    std::vector<ConnectionConfiguration> profiles;
    const ios::Array *entries = stored ? stored->as_array() : nullptr;
    if (entries == nullptr) {
        return profiles;
    }
    for (const Value &entry : *entries) {
        if (const Dictionary *dict = entry.as_dictionary()) {
            profiles.push_back(ConnectionConfiguration::transDictionaryToConfig(*dict));
        }
    }
    return profiles;
}

}  // namespace pelk::app
