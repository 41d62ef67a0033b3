#include "app/services/vpn_info_list.h"

namespace pelk::app {
namespace {

using ios::Array;
using ios::Dictionary;
using ios::Value;

Array *listOf(std::optional<Value> &stored) {
    return stored ? stored->as_array() : nullptr;
}

Array::iterator entryNamed(Array &list, std::string_view name) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        const std::string *n = connectionNameOfEntry(*it);
        if (n != nullptr && *n == name) {
            return it;
        }
    }
    return list.end();
}

// Sets key to text, or takes it out when the field holds nothing, as a
// dictionary's setValue:forKey: does with nil.
void setOrRemove(Dictionary &entry, const char *key, const ConnectionConfiguration::Text &text) {
    if (text) {
        entry[key] = Value(*text);
    } else {
        entry.erase(key);
    }
}

}  // namespace

void vpnInfoPut(std::optional<Value> &stored, const Dictionary &entry) {
    Array *list = listOf(stored);
    if (list == nullptr) {
        stored = Value(Array{});
        list = stored->as_array();
    }
    const std::string *name = ios::string_for_key(entry, kConnectionNameKey);
    const auto same = name != nullptr ? entryNamed(*list, *name) : list->end();
    if (same != list->end()) {
        *same->as_dictionary() = entry;
    } else {
        list->emplace_back(Dictionary(entry));
    }
}

bool vpnInfoEdit(std::optional<Value> &stored, const ConnectionConfiguration &config) {
    Array *list = listOf(stored);
    if (list == nullptr || !config.connectionName()) {
        return false;
    }
    const auto it = entryNamed(*list, *config.connectionName());
    if (it == list->end()) {
        return false;
    }
    Dictionary &entry = *it->as_dictionary();
    setOrRemove(entry, kConnectionNameKey, config.connectionName());
    setOrRemove(entry, kConnectionTypeKey, config.connectionType());
    setOrRemove(entry, kServerAddressKey, config.serverAddress());
    setOrRemove(entry, kServerPortKey, config.serverPort());
    entry[kTransferModeKey] = Value(std::to_string(config.transferMode()));
    entry[kIsSecurityKey] = Value(config.isSecurity() ? "1" : "0");
    return true;
}

bool vpnInfoRemove(std::optional<Value> &stored, std::string_view connectionName) {
    Array *list = listOf(stored);
    if (list == nullptr) {
        return false;
    }
    const auto it = entryNamed(*list, connectionName);
    if (it == list->end()) {
        return false;
    }
    list->erase(it);
    return true;
}

bool vpnInfoChange(std::optional<Value> &stored, std::string_view connectionName,
                   const std::function<void(Dictionary &)> &change) {
    Array *list = listOf(stored);
    if (list == nullptr) {
        return false;
    }
    const auto it = entryNamed(*list, connectionName);
    if (it == list->end()) {
        return false;
    }
    change(*it->as_dictionary());
    return true;
}

size_t vpnInfoClearPasswords(std::optional<Value> &stored) {
    Array *list = listOf(stored);
    if (list == nullptr) {
        return 0;
    }
    size_t cleared = 0;
    for (Value &entry : *list) {
        Dictionary *dict = entry.as_dictionary();
        if (dict == nullptr) {
            continue;
        }
        const auto it = dict->find(kPassWordKey);
        if (it == dict->end()) {
            continue;
        }
        const std::string *text = it->second.as_string();
        if (text == nullptr || !text->empty()) {
            it->second = Value("");
            ++cleared;
        }
    }
    return cleared;
}

}  // namespace pelk::app
