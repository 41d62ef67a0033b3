#include "ios_layer/network_extension/ipv4_text.h"

namespace pelk::ios {

std::optional<uint32_t> parse_ipv4(std::string_view text) {
    uint32_t address = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return std::nullopt;
            }
            ++pos;
        }
        const size_t start = pos;
        uint32_t value = 0;
        // Stops after three digits, so value cannot overflow; a fourth digit then fails the test
        // for a dot or for the end of the text.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
            ++pos;
        }
        const size_t digits = pos - start;
        // A lone "0" passes, "01" does not.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) {
            return std::nullopt;
        }
        address = (address << 8) | value;
    }
    if (pos != text.size()) {
        return std::nullopt;
    }
    return address;
}

std::string format_ipv4(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
           std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

std::optional<int> mask_prefix_length(uint32_t mask) {
    // A contiguous mask inverted is 2^k - 1, which shares no bit with itself + 1.
    const uint32_t host = ~mask;
    if ((host & (host + 1)) != 0) {
        return std::nullopt;
    }
    int length = 0;
    for (uint32_t m = mask; m != 0; m <<= 1) {
        ++length;
    }
    return length;
}

uint32_t prefix_mask(int prefix_length) {
    // Length 0 needs its own case, as shifting a 32-bit value by 32 is undefined.
    if (prefix_length <= 0) {
        return 0;
    }
    if (prefix_length >= 32) {
        return 0xffffffffu;
    }
    // For 24: 1 << 8 is 256, less 1 is 0xff, inverted 0xffffff00.
    return ~((uint32_t{1} << (32 - prefix_length)) - 1);
}

bool is_unicast_ipv4(uint32_t address) {
    const uint32_t first = address >> 24;
    // From 224 up covers multicast, class E and broadcast in one test.
    if (first == 0 || first == 127 || first >= 224) {
        return false;
    }
    // 169.254.0.0/16: link-local, never a tunnel's address or peer.
    return (address & 0xffff0000u) != 0xa9fe0000u;
}

}  // namespace pelk::ios
