// The Internet checksum (RFC 1071) over the first bytes of a packet buffer,
// for every IPv4 and UDP header the path builds itself.
#pragma once

#include <cstdint>

#include "sdk/ipsc_base/mbuf/mbuf.h"

// The one's complement of the one's complement sum of the first len bytes of
// m, across its blocks; an odd byte at a block's end pairs with the first
// byte of the next as in a contiguous buffer. The 16-bit result is in memory
// order: stored as it is into a header's checksum field (set to 0 before the
// computation) it is right on the wire. A header whose checksum field holds
// the value checks out as 0.
//
// A null packet, or a len beyond its total, is refused with a log line and
// the result 0: no byte past the data is ever read.
uint16_t IN_Cksum(const MBUF *m, uint64_t len);

// The same over a flat buffer.
uint16_t IN_CksumBuffer(const uint8_t *data, uint64_t len);
