// NETunnelProviderProtocol: what a VPN configuration tells the service and
// the extension about the tunnel: the server, the user name the system shows
// and the extension reads back, and a free-form provider configuration.
#pragma once

#include <string>

#include "ios_layer/foundation/value.h"

namespace pelk::ios {

struct NETunnelProviderProtocol {
    // Required for a configuration to be saved.
    std::string server_address;
    std::string username;
    std::string provider_bundle_identifier;
    Dictionary provider_configuration;
    bool disconnect_on_sleep = false;

    friend bool operator==(const NETunnelProviderProtocol &,
                           const NETunnelProviderProtocol &) = default;
};

}  // namespace pelk::ios
