// libFuzzer target: a client's relayed DHCP message (IPv4/UDP/BOOTP), and
// the server's answers built from what was read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tools/gateway/lib/dhcp_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace pelk::gw;
    std::string error;
    auto req = parse_dhcp_request(std::span<const uint8_t>(data, size), error);
    if (!req) {
        return 0;
    }
    DhcpParams p;
    p.server = 0xC6126401;
    p.mask = 0xFFFFFF00;
    p.dns = {0xC6126435};
    for (uint8_t type : {kDhcpOffer, kDhcpAck, kDhcpNak}) {
        (void)encode_dhcp_reply(*req, type, 0xC612640A, p);
    }
    return 0;
}
