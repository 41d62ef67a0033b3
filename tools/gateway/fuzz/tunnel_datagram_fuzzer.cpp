// libFuzzer target: UDP tunnel datagrams opened under a fixed key (the
// NIST SP 800-38A AES-128 key, which the seed corpus is sealed with), then
// examined as the gateway does: detect probe, IPv4 header, checksums.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tools/gateway/lib/ip_packet.h"
#include "tools/gateway/lib/udp_tunnel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace pelk::gw;
    static const UdpKey kKey = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
    std::span<const uint8_t> in(data, size);
    std::string error;
    (void)datagram_session_id(in, error);
    auto packet = open_datagram(in, kKey, error);
    if (!packet) {
        return 0;
    }
    (void)is_detect_probe(*packet);
    if (auto h = parse_ipv4(*packet, error)) {
        (void)header_checksum_ok(*packet, *h);
        (void)transport_checksum_ok(*packet, *h);
        (void)icmp_echo_reply(*packet);
    }
    return 0;
}
