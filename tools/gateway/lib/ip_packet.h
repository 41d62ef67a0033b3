// IPv4 packets as they cross the tunnel: header checks, the Internet
// checksum (RFC 1071), transport checksums (RFC 768, 792, 793) and the echo
// answer the gateway gives when no kernel stands behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/net/inet_checksum.h"

namespace pelk::gw {

inline constexpr size_t kIpv4HeaderSize = 20;
inline constexpr uint8_t kIpProtoIcmp = 1;
inline constexpr uint8_t kIpProtoTcp = 6;
inline constexpr uint8_t kIpProtoUdp = 17;
inline constexpr uint8_t kIcmpEchoReply = 0;
inline constexpr uint8_t kIcmpEchoRequest = 8;
inline constexpr uint8_t kEchoReplyTtl = 64;

struct Ipv4Header {
    size_t header_size = 0;  // IHL in bytes
    uint8_t tos = 0;
    uint16_t total_length = 0;
    uint16_t id = 0;
    uint16_t fragment = 0;  // flags and offset
    uint8_t ttl = 0;
    uint8_t protocol = 0;
    uint16_t checksum = 0;
    uint32_t source = 0;  // host order
    uint32_t destination = 0;

    // More fragments follow or the offset is not 0.
    bool is_fragment() const { return (fragment & 0x3FFF) != 0; }
};

// The packet must be exactly as long as its total-length field says.
std::optional<Ipv4Header> parse_ipv4(std::span<const uint8_t> packet, std::string &error);

// The Internet checksum, shared with the client's side of the tunnel.
using net::fold_checksum;
using net::internet_checksum;
using net::ones_sum;

bool header_checksum_ok(std::span<const uint8_t> packet, const Ipv4Header &h);
// ICMP, TCP and UDP checksums (UDP 0 = none); other protocols and
// fragments, which cannot be checked alone, pass.
bool transport_checksum_ok(std::span<const uint8_t> packet, const Ipv4Header &h);

// The echo reply to an ICMP echo request, or nullopt for any other packet.
std::optional<std::vector<uint8_t>> icmp_echo_reply(std::span<const uint8_t> packet);

}  // namespace pelk::gw
