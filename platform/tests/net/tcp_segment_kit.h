// TCP segments of one stream built byte by byte for the tests of the
// joiner and of the TUN writers that use it, with their checksums computed
// here (RFC 1071 written out plainly), apart from the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelk::net::test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kUrg = 0x20;
inline constexpr uint8_t kIpProtoTcp = 6;
inline constexpr uint8_t kIpProtoUdp = 17;

inline uint16_t get16(const Bytes &b, size_t at) {
    return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1));
}

inline void put16(Bytes &b, size_t at, uint16_t v) {
    b.at(at) = static_cast<uint8_t>(v >> 8);
    b.at(at + 1) = static_cast<uint8_t>(v);
}

// RFC 1071 written out plainly, apart from the code under test.
inline uint16_t checksum(const uint8_t *p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) {
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    }
    if (n % 2 != 0) {
        sum += static_cast<uint32_t>(p[n - 1] << 8);
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

inline void put32(Bytes &p, size_t at, uint32_t v) {
    put16(p, at, static_cast<uint16_t>(v >> 16));
    put16(p, at + 2, static_cast<uint16_t>(v));
}

// The TCP pseudo-header (RFC 793) over a TCP part of `tcp_size` bytes, as a
// partial sum.
inline uint32_t pseudo_sum(const Bytes &p, size_t tcp_size) {
    uint32_t sum = kIpProtoTcp + static_cast<uint32_t>(tcp_size);
    for (size_t i = 12; i < 20; i += 2) {
        sum += get16(p, i);
    }
    return sum;
}

// Both checksums of an IPv4 packet without options carrying TCP, by the
// kit's own checksum.
inline void seal(Bytes &p) {
    put16(p, 10, 0);
    put16(p, 10, checksum(p.data(), 20));
    put16(p, 36, 0);
    put16(p, 36, checksum(p.data() + 20, p.size() - 20, pseudo_sum(p, p.size() - 20)));
}

struct Seg {
    uint32_t seq = 1000;
    size_t payload = 1400;
    uint16_t id = 7;
    uint8_t flags = kAck;
    uint16_t port = 40000;  // the client's
    uint32_t tsval = 55;    // in the timestamp option
    uint32_t ack = 0x9000;
    uint16_t window = 501;
};

inline Bytes segment(const Seg &s) {
    Bytes p(20 + 32 + s.payload);
    p[0] = 0x45;
    put16(p, 2, static_cast<uint16_t>(p.size()));
    put16(p, 4, s.id);
    put16(p, 6, 0x4000);  // don't fragment
    p[8] = 64;
    p[9] = kIpProtoTcp;
    put32(p, 12, 0xC6126405);  // 198.18.100.5
    put32(p, 16, 0xC6120202);  // 198.18.2.2
    put16(p, 20, s.port);
    put16(p, 22, 5201);
    put32(p, 24, s.seq);
    put32(p, 28, s.ack);
    p[32] = 8 << 4;  // 32-byte header: NOP, NOP, timestamps
    p[33] = s.flags;
    put16(p, 34, s.window);
    p[40] = 1;
    p[41] = 1;
    p[42] = 8;
    p[43] = 10;
    put32(p, 44, s.tsval);
    put32(p, 48, 77);
    for (size_t i = 0; i < s.payload; ++i) {
        p[52 + i] = static_cast<uint8_t>(s.seq + i);
    }
    seal(p);
    return p;
}

// A run of segments that continue one another, from `first` on.
inline std::vector<Seg> run(size_t count, Seg first = {}) {
    std::vector<Seg> out;
    for (size_t i = 0; i < count; ++i) {
        out.push_back(first);
        first.seq += static_cast<uint32_t>(first.payload);
        first.id = static_cast<uint16_t>(first.id + 1);
    }
    return out;
}

}  // namespace pelk::net::test
