// The path's one seam for random bytes: ESP IVs, the IKE's random values and
// SPIs, Diffie-Hellman private values, L2TP identifiers and random vectors,
// the PPP magic number all draw from IPSC_RandBytes. In the product it is the
// crypto library's generator; a test installs a seeded source
// (sdk/ipsc_base/base/testing/ipsc_test_random.h) so that whole exchanges
// reproduce byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills length bytes: 0 on success, 1 when the source failed (the buffer is
// then cleared, never left half random) or buffer is null with a length.
uint32_t IPSC_RandBytes(uint8_t *buffer, size_t length);

namespace pelk::ipsc {

class Random {
public:
    virtual ~Random() = default;
    // true when every byte was written.
    virtual bool Fill(uint8_t *buffer, size_t length) = 0;
};

// The crypto library's generator (RAND_bytes).
Random &SystemRandom();

// Installs a source for the whole process and returns the one it replaces;
// null puts the system generator back.
Random *SetRandom(Random *random);

}  // namespace pelk::ipsc
