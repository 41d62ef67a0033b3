// Hostile-input entry points of the tunnel codec: each runs one decoder over
// bytes from outside and then what the tunnel does with an accepted result,
// checking the decoder's promises on the way (an entry aborts when one is
// broken). The libFuzzer targets call them with their own input; the gtest
// suite calls them with every truncation and every one-bit change of the
// good inputs below, which are also the committed seed corpora.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sdk/tunnel/codec/cnem_dhcp.h"

namespace pelk::tunnel::codec_fuzz {

// Fixed values the entries decode against and the good inputs are built with.
inline constexpr uint32_t kSession = 0x0A0B0C0D;
inline constexpr uint32_t kXid = 0x5EED1234;
inline constexpr DhcpMac kMac = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
inline constexpr std::array<uint8_t, 16> kKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                                 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
inline constexpr char kGatewayText[] = "198.18.0.1:443";
inline constexpr uint32_t kRelay = 0xC6120002;       // 198.18.0.2
inline constexpr uint32_t kDhcpServer = 0xC6120103;  // 198.18.1.3
inline constexpr uint32_t kVip = 0xC6120A05;         // 198.18.10.5

// Registers a log callback that takes each line and drops it, so that the
// log texts are formatted (and their arguments checked) on every path.
void install_quiet_log();

// One read of the TLS channel, taken apart by its command type.
bool frame_input(std::span<const uint8_t> data);
// A network-configuration reply payload, parsed and turned into cnemInfo.
bool netcfg_input(std::span<const uint8_t> data);
// A UDP tunnel datagram under kKey, decoded and examined as a detect reply.
bool datagram_input(std::span<const uint8_t> data);
// A DHCP server message, decoded with its offer, ack and lease steps.
bool dhcp_reply_input(std::span<const uint8_t> data);
// A request packet handed to the relay step.
bool dhcp_relay_input(std::span<const uint8_t> data);

struct Target {
    const char *name;  // the libFuzzer target and its corpus folder
    bool (*input)(std::span<const uint8_t>);
};
// Every entry, named as its fuzz target.
const std::vector<Target> &targets();

struct Seed {
    std::string name;
    std::vector<uint8_t> bytes;
};
// Messages the entry of `target` accepts.
std::vector<Seed> good_inputs(const std::string &target);

}  // namespace pelk::tunnel::codec_fuzz
