// The changes of the shared profile list "vpnInfo", as functions of the
// stored value: each runs inside one read-modify-write of the item. The
// value comes from the other program as much as from this one, so each
// takes whatever is stored: no value or anything but an array is no list,
// and entries that are no dictionaries are left where they are.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "app/services/connection_configuration.h"
#include "ios_layer/foundation/value.h"

namespace pelk::app {

// Replaces the first entry named like entry, or appends entry; no list
// becomes a new list. Always changes the value.
void vpnInfoPut(std::optional<ios::Value> &stored, const ios::Dictionary &entry);

// The edit: in the first entry of the profile's name, sets name, type,
// address, port (taken out when the profile holds none), mode and GM-TLS
// switch; user name, password and automatic reconnect stay. False when
// there is no such entry (nothing changed).
bool vpnInfoEdit(std::optional<ios::Value> &stored, const ConnectionConfiguration &config);

// Removes the first entry of that name; false when there is none.
bool vpnInfoRemove(std::optional<ios::Value> &stored, std::string_view connectionName);

// Runs change on the first entry of that name; false when there is none.
bool vpnInfoChange(std::optional<ios::Value> &stored, std::string_view connectionName,
                   const std::function<void(ios::Dictionary &)> &change);

// Sets every "passWord" that is not "" to ""; how many it changed.
size_t vpnInfoClearPasswords(std::optional<ios::Value> &stored);

}  // namespace pelk::app
