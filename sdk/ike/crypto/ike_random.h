// The IKE's random values. Every one (cookies, nonces, SPIs, message ids,
// Diffie-Hellman private values) comes from sysdep_random, which draws from
// the path's random seam (sdk/ipsc_base/base/ipsc_random.h), so that a test with
// a seeded source reproduces an exchange byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ike {

// A fresh 32-bit random value; 0 when the source failed (logged).
uint32_t sysdep_random();
// Fills len bytes, one sysdep_random value per 4 bytes, its low byte first.
void getrandom(uint8_t *buf, size_t len);

}  // namespace ike
