// TUN devices: "pelktun<n>", IP packets without a packet-information header,
// each behind a virtio-net header.
#pragma once

#include "ios_layer/network_extension/service/service_platform.h"

namespace pelk::ios::ne {

class LinuxTunFactory final : public TunFactory {
public:
    std::optional<TunDevice> create(std::string *why) override;
};

}  // namespace pelk::ios::ne
