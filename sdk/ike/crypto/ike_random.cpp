/*
 * Builds 32-bit values from four random bytes, low byte first, and fills buffers from them; a
 * failed draw counts as 0.
 */
#include "sdk/ike/crypto/ike_random.h"

#include "sdk/ipsc_base/base/ipsc_random.h"

namespace ike {

uint32_t sysdep_random() {
    uint8_t bytes[4] = {};
    if (IPSC_RandBytes(bytes, sizeof bytes) != 0) {
        return 0;  // the seam has logged and cleared the bytes
    }
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

void getrandom(uint8_t *buf, size_t len) {
    if (buf == nullptr) {
        return;
    }
    uint32_t word = 0;
    for (size_t i = 0; i < len; ++i) {
        // For len 6 this draws two words and leaves the second one's upper two bytes unused.
        if (i % 4 == 0) {
            word = sysdep_random();
        }
        buf[i] = static_cast<uint8_t>(word);
        word >>= 8;
    }
}

}  // namespace ike
