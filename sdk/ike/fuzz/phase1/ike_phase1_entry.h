// One received datagram through the message parser and then through every
// phase-1 reader of peer input as the initiator meets it: the chosen
// transform, VIDs, NAT-D, certificate requests, the ID, HASH_R, and CERT
// and SIG of RSA signatures; the same bytes also as a DER certificate
// through the X.509 helpers. Shared by the phase-1 suite (truncations and
// bit flips of good messages) and the libFuzzer target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ike {

// The parser's result: 0, or the ISAKMP notify type of the refusal.
int ike_phase1_entry(const uint8_t *data, size_t size);
// Good replies of a gateway: main-mode messages 2, 4 and 6 (pre-shared key
// and RSA signature), aggressive-mode message 2, and a certificate.
std::vector<std::vector<uint8_t>> ike_phase1_seed_messages();

}  // namespace ike
