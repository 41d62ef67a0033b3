// Hostile-input entry of the L2TP layer: the control-message walk (header
// check, AVP headers, hidden values) and the data-header readers, shared by
// the gtest suite (truncations and bit flips of golden messages) and the
// libFuzzer target. Golden messages are built with the layer's own writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sdk/l2tp_ppp/l2tp/l2tp_types.h"

namespace pelk::l2tp_fuzz {

// The tunnel secret of the golden messages' hidden AVPs.
inline constexpr char kSecret[] = "fuzz-tunnel-secret";

struct Golden {
    std::string name;
    std::vector<uint8_t> bytes;  // from the L2TP header on
};

// A tunnel record for parsing (secret set, not registered anywhere).
L2TP_Tunnel MakeParseTunnel();

// Control messages as this side sends them and as an LNS answers (SCCRQ,
// SCCRP with a Random Vector, hidden AVPs and a Challenge Response, StopCCN,
// ZLB) and data frames with every header form. Needs the platform's memory.
std::vector<Golden> GoldenMessages();

// Runs one input through the control walk: 0 accepted, 1 refused.
int RunCtrlParser(const uint8_t *data, size_t size);
// Runs one input through the data-header readers: 0 accepted, 1 refused.
int RunDataHeader(const uint8_t *data, size_t size);
// Runs one input as a datagram read from the L2TP-only socket, through the
// receive path into the input, against a tunnel (local id 17) with two
// control messages outstanding; everything is torn down again. Runs on a
// manual clock of its own and puts the controller's calls back as found.
// The same against each stage of the call (a tunnel waiting for its SCCRP,
// a call waiting for its ICRP, an established sequenced call), each input
// delivered twice.
void RunReceivePath(const uint8_t *data, size_t size);
// Runs one input through the message checks of the control connection and
// the call (SCCRP, StopCCN, ICRP, CDN) on records of their own: 0 when all
// accepted it, 1 when any refused.
int RunMessageChecks(const uint8_t *data, size_t size);

}  // namespace pelk::l2tp_fuzz
