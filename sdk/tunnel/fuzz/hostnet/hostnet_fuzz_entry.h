// Hostile-input entry of the host network layer: the BSD routing-table dump
// decoder, with the command texts built from what it accepts. The entry
// aborts when a promise of the decoder is broken. The libFuzzer target calls
// it with its own input; the gtest suite calls it with every truncation and
// every one-bit change of the good dumps below, which are also the seeds.
//
// The good dumps are built here field by field (rt_msghdr2, little-endian,
// and its address records), so that tests and seeds share one description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pelk::tunnel::hostnet_fuzz {

// Registers a log callback that takes each line and drops it.
void install_quiet_log();

// One dump through ROUTE_Parse_RtDump; true when it was accepted.
bool rtdump_input(std::span<const uint8_t> data);

inline constexpr char kRtdumpTarget[] = "tunnel_hostnet_rtdump_fuzzer";

// --- Building dumps ------------------------------------------------------

using Bytes = std::vector<uint8_t>;

// Address records (unpadded; the message pads them to 4 bytes).
Bytes sockaddr_in4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t sa_len = 16);
Bytes sockaddr_in6_any();
// A link-level record: interface type, name, 6-byte address.
Bytes sockaddr_dl(uint16_t index, uint8_t type, const std::string &name, const Bytes &mac);

// Address kinds (presence bits) of a message.
enum RtAddr : int { kDst = 0, kGateway = 1, kNetmask = 2, kIfp = 4, kIfa = 5 };

struct RtMsg {
    uint16_t index = 0;
    uint32_t flags = 0;
    uint32_t parentflags = 0;
    uint32_t inits = 0;
    std::vector<std::pair<int, Bytes>> addrs;  // in kind order
};

// One extended routing message with its length field and presence bits.
Bytes build_rtmsg(const RtMsg &m);
Bytes concat(const std::vector<Bytes> &parts);

struct Seed {
    std::string name;
    Bytes bytes;
};
// Dumps the entry accepts.
std::vector<Seed> good_dumps();

}  // namespace pelk::tunnel::hostnet_fuzz
