// What a start is for, read from its options (TunnelStartOptions): the log
// fetch only ("action" = "getLog"), a start by the app (the options are the
// profile, with its "connectionName"), or a start by the system (no profile
// in the options: the profile is the stored one named like the
// configuration's user name).
#pragma once

#include <optional>
#include <string_view>

#include "ios_layer/foundation/value.h"

namespace pelk::ext {

enum class StartKind { kLogOnly, kApp, kSystem };

StartKind ClassifyStartOptions(const std::optional<ios::Dictionary> &options);

// The first profile of the stored "vpnInfo" array whose "connectionName" is
// the given name; nothing when the item is no array or no entry matches.
std::optional<ios::Dictionary> FindStoredProfile(const std::optional<ios::Value> &vpn_info,
                                                 std::string_view connection_name);

// True when the profile's automatic reconnect is switched off ("0").
bool AutoReconnectOff(const ios::Dictionary &profile);

// Sets "autoReconnect" to "0" in the first entry of the array named
// connection_name; false (nothing changed) when the item is no array or no
// entry matches.
bool ClearStoredAutoReconnect(std::optional<ios::Value> &vpn_info,
                              std::string_view connection_name);

}  // namespace pelk::ext
