// The Internet checksum (RFC 1071) that IPv4, ICMP, UDP and TCP headers
// carry: a one's-complement sum of big-endian 16-bit words, kept as a
// partial sum while pieces (a pseudo-header, a header, a payload) are added,
// then folded and complemented.
#pragma once

#include <cstdint>
#include <span>

namespace pelk::net {

// One's-complement sum of 16-bit big-endian words, an odd last byte padded
// with zero, added to `sum`; the carries are not yet folded into 16 bits.
uint32_t ones_sum(std::span<const uint8_t> bytes, uint32_t sum = 0);
// The folded, complemented sum: the value a checksum field holds.
uint16_t fold_checksum(uint32_t sum);
uint16_t internet_checksum(std::span<const uint8_t> bytes);

}  // namespace pelk::net
