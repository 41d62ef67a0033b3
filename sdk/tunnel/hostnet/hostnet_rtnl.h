// Interface addresses through rtnetlink, for the virtual interface layer.
#pragma once

#include <cstdint>
#include <string>

namespace pelk::hostnet {

// Makes `address`/`prefix` (network order) the one IPv4 address of the
// interface: other IPv4 addresses on it are removed, as the interface tool
// replaces an address when it sets one. false with `why` on failure.
bool set_ipv4_address(const char *ifname, uint32_t address, int prefix, std::string &why);

}  // namespace pelk::hostnet
