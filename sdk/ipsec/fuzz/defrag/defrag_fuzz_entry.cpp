#include "sdk/ipsec/fuzz/defrag/defrag_fuzz_entry.h"

#include <cstdlib>
#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsec/defrag/ipsec_defrag.h"
#include "sdk/ipsc_base/mbuf/in_cksum.h"

namespace pelk::ipsec::defrag_fuzz {

size_t fragment_sequence(std::span<const uint8_t> data) {
    ipsc::StartMemoryForTest();
    (void)Defrag_Init();
    pelk::ByteReader r(data);
    size_t rebuilt = 0;
    uint16_t len = 0;
    std::span<const uint8_t> piece;
    while (r.read_u16be(len) && r.read_span(len, piece)) {
        // A private copy, so that the reader cannot look past the piece.
        const std::vector<uint8_t> copy(piece.begin(), piece.end());
        MBUF *m = Defrag_IPDefrag(copy.data(), copy.size());
        if (Defrag_SessionsInUse() > DEFRAG_SESSIONS) {
            std::abort();
        }
        if (m == nullptr) {
            continue;
        }
        std::vector<uint8_t> out(m->ulTotalDataLength + 1);
        if (MBUF_CopyDataFromMBufToBuffer(m, 0, m->ulTotalDataLength, out.data()) != 0) {
            std::abort();
        }
        out.pop_back();
        (void)MBUF_Destroy(m);
        if (out.size() < 20 || (out[0] >> 4) != 4 ||
            static_cast<size_t>((out[2] << 8) | out[3]) != out.size() || out[6] != 0 ||
            out[7] != 0 || IN_CksumBuffer(out.data(), (out[0] & 0x0F) * 4U) != 0) {
            std::abort();
        }
        ++rebuilt;
    }
    Defrag_Release();
    return rebuilt;
}

std::vector<uint8_t> Datagram(uint16_t id, size_t payload, uint8_t proto) {
    std::vector<uint8_t> p(20 + payload);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[4] = static_cast<uint8_t>(id >> 8);
    p[5] = static_cast<uint8_t>(id);
    p[8] = 64;
    p[9] = proto;
    const uint8_t addrs[8] = {198, 18, 1, 2, 198, 18, 1, 1};
    std::memcpy(&p[12], addrs, 8);
    for (size_t i = 0; i < payload; ++i) {
        p[20 + i] = static_cast<uint8_t>(i * 13 + (i >> 8));
    }
    const uint16_t sum = IN_CksumBuffer(p.data(), 20);
    std::memcpy(&p[10], &sum, 2);
    return p;
}

std::vector<uint8_t> Fragment(const std::vector<uint8_t> &datagram, size_t offset, size_t len,
                              bool more) {
    std::vector<uint8_t> f(datagram.begin(), datagram.begin() + 20);
    f.insert(f.end(), datagram.begin() + 20 + static_cast<long>(offset),
             datagram.begin() + 20 + static_cast<long>(offset + len));
    f[2] = static_cast<uint8_t>(f.size() >> 8);
    f[3] = static_cast<uint8_t>(f.size());
    const uint16_t field = static_cast<uint16_t>((more ? 0x2000 : 0) | (offset / 8));
    f[6] = static_cast<uint8_t>(field >> 8);
    f[7] = static_cast<uint8_t>(field);
    f[10] = 0;
    f[11] = 0;
    const uint16_t sum = IN_CksumBuffer(f.data(), 20);
    std::memcpy(&f[10], &sum, 2);
    return f;
}

std::vector<uint8_t> Sequence(const std::vector<std::vector<uint8_t>> &fragments) {
    std::vector<uint8_t> out;
    for (const auto &f : fragments) {
        out.push_back(static_cast<uint8_t>(f.size() >> 8));
        out.push_back(static_cast<uint8_t>(f.size()));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

std::vector<Seed> good_sequences() {
    const auto d = Datagram(0x1111, 3000);
    const auto small = Datagram(0x2222, 40);
    return {
        {"in-order", Sequence({Fragment(d, 0, 1480, true), Fragment(d, 1480, 1480, true),
                               Fragment(d, 2960, 40, false)})},
        {"last-first", Sequence({Fragment(d, 2960, 40, false), Fragment(d, 1480, 1480, true),
                                 Fragment(d, 0, 1480, true)})},
        {"small", Sequence({Fragment(small, 16, 24, false), Fragment(small, 0, 16, true)})},
        {"interleaved", Sequence({Fragment(d, 0, 1480, true), Fragment(small, 0, 16, true),
                                  Fragment(d, 2960, 40, false), Fragment(small, 16, 24, false),
                                  Fragment(d, 1480, 1480, true)})},
    };
}

}  // namespace pelk::ipsec::defrag_fuzz
