// Hostile-input entry of the PPP client: the readers of LCP and IPCP option
// lists (requests, Acks, Naks, Rejects), of PAP and CHAP packets, and the
// demultiplexer with every protocol behind it. Shared by the gtest suite
// (truncations and bit flips of golden frames) and the libFuzzer target.
// Each run opens a link on a manual clock of its own, with the shell's
// neighbours replaced by sinks, and closes it again; the seam is put back
// as found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelk::ppp_fuzz {

struct Golden {
    std::string name;
    std::vector<uint8_t> bytes;  // a whole frame, FF 03 and protocol first
};

// Frames an LNS sends during a bring-up with CHAP and with PAP, and later.
std::vector<Golden> GoldenFrames();

// The input as a whole frame into a link whose LCP is opened and whose
// CHAP (first byte even) or PAP (odd) client waits; then time passes.
void RunDemux(const uint8_t *data, size_t size);
// The input as an LCP option list through reqci, nakci, rejci and ackci.
void RunLcpOptions(const uint8_t *data, size_t size);
// The input as an IPCP option list through the same four readers.
void RunIpcpOptions(const uint8_t *data, size_t size);
// The input as a PAP packet and as a CHAP packet to waiting clients.
void RunAuthPackets(const uint8_t *data, size_t size);

}  // namespace pelk::ppp_fuzz
