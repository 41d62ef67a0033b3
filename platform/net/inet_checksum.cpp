#include "platform/net/inet_checksum.h"

namespace pelk::net {

uint32_t ones_sum(std::span<const uint8_t> bytes, uint32_t sum) {
    // Big-endian 16-bit words summed straight from the buffer (every packet
    // of a tunnel may pass here), the carries folded back at the end.
    uint64_t acc = sum;
    const uint8_t *p = bytes.data();
    const size_t n = bytes.size();
    size_t i = 0;
    for (; i + 1 < n; i += 2) {
        acc += (static_cast<uint32_t>(p[i]) << 8) | p[i + 1];
    }
    if (i < n) {
        acc += static_cast<uint32_t>(p[i]) << 8;
    }
    while ((acc >> 32) != 0) {
        acc = (acc & 0xFFFFFFFFu) + (acc >> 32);
    }
    return static_cast<uint32_t>(acc);
}

uint16_t fold_checksum(uint32_t sum) {
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

uint16_t internet_checksum(std::span<const uint8_t> bytes) {
    return fold_checksum(ones_sum(bytes));
}

}  // namespace pelk::net
