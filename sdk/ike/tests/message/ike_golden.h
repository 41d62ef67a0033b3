// Golden ISAKMP messages built through the message functions, for the wire
// suite, the decoder check and the fuzz seeds.
#pragma once

#include <cstdint>
#include <vector>

namespace ike_test {

// Main mode, first message: header, SA (IPsec DOI, one ISAKMP proposal with
// one transform of five attributes) and a vendor ID.
std::vector<uint8_t> GoldenMainModeFirst();
// Informational: header, NOTIFY (INITIAL_CONTACT with a 16-byte SPI) and a
// DELETE of one ESP SPI.
std::vector<uint8_t> GoldenInformational();
// Aggressive mode shape: SA, KEY_EXCH, NONCE, ID, a NAT-D of type 130.
std::vector<uint8_t> GoldenAggressive();

}  // namespace ike_test
