#include "app/services/fuzz/profiles/vpn_info_fuzz_entry.h"

#include <span>

#include "app/services/connection_configuration.h"
#include "app/services/vpn_info_list.h"
#include "extension/shared/keychain_manager.h"

namespace pelk::app::fuzz {
namespace {

using ios::Value;

size_t entriesOf(const std::optional<Value> &v) {
    const ios::Array *a = v ? v->as_array() : nullptr;
    return a != nullptr ? a->size() : 0;
}

bool isArray(const std::optional<Value> &v) {
    return v && v->as_array() != nullptr;
}

size_t named(const std::optional<Value> &v, std::string_view name) {
    size_t n = 0;
    if (isArray(v)) {
        for (const Value &e : *v->as_array()) {
            const std::string *s = connectionNameOfEntry(e);
            n += s != nullptr && *s == name;
        }
    }
    return n;
}

bool readsBack(const std::vector<ConnectionConfiguration> &profiles) {
    for (const ConnectionConfiguration &p : profiles) {
        const ios::Dictionary d = ConnectionConfiguration::transConfigToDictionary(p);
        if (d.size() != 9 || ConnectionConfiguration::transDictionaryToConfig(d) != p ||
            p.transferMode() > kTransferModeMax) {
            return false;
        }
    }
    return true;
}

bool putHolds(const std::optional<Value> &object) {
    ConnectionConfiguration fresh;
    fresh.setConnectionName(std::string("fuzz-profile"));
    fresh.setServerAddress(std::string("198.18.0.1"));
    std::optional<Value> after = object;
    vpnInfoPut(after, ConnectionConfiguration::transConfigToDictionary(fresh));
    const size_t before = isArray(object) ? entriesOf(object) : 0;
    const size_t grown = named(object, "fuzz-profile") > 0 ? 0 : 1;
    if (entriesOf(after) != before + grown) {
        return false;
    }
    for (const ConnectionConfiguration &p : profilesOfVpnInfo(after)) {
        if (p == fresh) {
            return true;
        }
    }
    return false;
}

bool editAndRemoveHold(const std::optional<Value> &object,
                       const std::vector<ConnectionConfiguration> &profiles) {
    if (profiles.empty()) {
        std::optional<Value> copy = object;
        ConnectionConfiguration any;
        any.setConnectionName(std::string("nobody"));
        return !vpnInfoEdit(copy, any) && !vpnInfoRemove(copy, "nobody") && copy == object;
    }
    const ConnectionConfiguration &first = profiles.front();
    const std::string name = *first.connectionName();
    ConnectionConfiguration edited = first;
    edited.setServerAddress(std::nullopt);
    edited.setTransferMode(2);
    std::optional<Value> copy = object;
    // An entry whose name is no text is no profile by that name.
    const bool found = named(object, name) > 0;
    if (vpnInfoEdit(copy, edited) != found || entriesOf(copy) != entriesOf(object)) {
        return false;
    }
    copy = object;
    if (vpnInfoChange(copy, name, [](ios::Dictionary &e) { e["autoReconnect"] = Value("0"); }) !=
            found ||
        entriesOf(copy) != entriesOf(object)) {
        return false;
    }
    copy = object;
    if (vpnInfoRemove(copy, name) != found ||
        entriesOf(copy) != entriesOf(object) - (found ? 1 : 0) ||
        named(copy, name) != named(object, name) - (found ? 1 : 0)) {
        return false;
    }
    return true;
}

bool clearHolds(const std::optional<Value> &object) {
    std::optional<Value> copy = object;
    vpnInfoClearPasswords(copy);
    if (vpnInfoClearPasswords(copy) != 0 || entriesOf(copy) != entriesOf(object)) {
        return false;
    }
    for (const ConnectionConfiguration &p : profilesOfVpnInfo(copy)) {
        if (!p.password()->empty()) {
            return false;
        }
    }
    return true;
}

}  // namespace

VpnInfoOutcome vpn_info_one_input(const uint8_t *data, size_t size) {
    const std::optional<Value> object =
        ext::KeyChainManager::unarchiveItem(ext::kVpnInfoKey, std::span<const uint8_t>(data, size));
    const std::vector<ConnectionConfiguration> profiles = profilesOfVpnInfo(object);
    const bool consistent = readsBack(profiles) && putHolds(object) &&
                            editAndRemoveHold(object, profiles) && clearHolds(object);
    return {profiles.size(), consistent};
}

}  // namespace pelk::app::fuzz
