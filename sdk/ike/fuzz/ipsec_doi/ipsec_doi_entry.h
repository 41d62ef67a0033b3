// One received datagram through the message parser and then through the
// IPsec DOI's readers: every transform decoded for a phase-1 and a phase-2
// exchange (the phase-2 one with its protocol record), every NOTIFY as a
// left-over payload, every ID and SA situation through the validators.
// Shared by the DOI suite (truncations and bit flips of good messages) and
// the libFuzzer target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ike {

// The parser's result: 0, or the ISAKMP notify type of the refusal.
int ipsec_doi_entry(const uint8_t *data, size_t size);
// Good quick-mode replies: an SA with one ESP proposal and transform, a
// RESPONDER-LIFETIME NOTIFY and an ID, in a few variants.
std::vector<std::vector<uint8_t>> ipsec_doi_seed_messages();

}  // namespace ike
