// The two host-network services DHCP inside the tunnel needs: the made-up
// hardware address of the virtual interface and the local interface address
// toward the gateway. Kept minimal and in their own namespace so that they
// never clash with the host network layer's full versions.
#pragma once

#include <array>
#include <cstdint>

namespace cnem_hostnet {

// One random hexadecimal digit character ('0'-'9', 'a'-'f').
char VNIC_Random();
// 00 FF followed by four successive VNIC_Random characters; 0.
uint32_t VNIC_Get_VnicMac(std::array<uint8_t, 6> &mac);

// The local interface address (host order) the host would use toward
// `target` (host order); 0, or 1 when no route leads there.
uint32_t ROUTE_Get_Mod_Input(uint32_t target, uint32_t &local_address);

}  // namespace cnem_hostnet
