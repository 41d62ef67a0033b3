// libFuzzer target: the packets a client sends in one pass (each behind a
// two-byte big-endian length), joined into runs as the gateway does before
// they enter its kernel, and all of them, unchecked, as the client joins
// what the gateway sends. The packets the gateway would let through (IPv4
// that parses, checksums that hold) must come out of the runs, cut again at
// their segment size, exactly as they went in and in the same order, each
// written packet no longer than an IPv4 packet can be.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "platform/net/tcp_coalesce.h"
#include "tools/gateway/lib/ip_packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

void require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// The packet with both checksum fields cleared: a checksum has two forms
// (0 and 0xFFFF) that a check accepts alike.
Bytes without_checksums(Bytes p) {
    if (p.size() >= 12) {
        p[10] = p[11] = 0;
    }
    if (p.size() >= 38 && p[9] == pelk::gw::kIpProtoTcp && (p[0] & 0x0F) == 5) {
        p[36] = p[37] = 0;
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace pelk::gw;
    using pelk::net::TcpCoalescer;
    std::span<const uint8_t> in(data, size);
    std::vector<Bytes> packets;
    std::vector<Bytes> all;
    while (in.size() >= 2) {
        const size_t n = std::min<size_t>(size_t{in[0]} << 8 | in[1], in.size() - 2);
        const std::span<const uint8_t> p = in.subspan(2, n);
        in = in.subspan(2 + n);
        all.emplace_back(p.begin(), p.end());
        std::string error;
        auto h = parse_ipv4(p, error);
        if (h && header_checksum_ok(p, *h) && transport_checksum_ok(p, *h)) {
            packets.emplace_back(p.begin(), p.end());
        }
    }
    std::vector<Bytes> out;
    TcpCoalescer joiner([&](const TcpCoalescer::Out &o) {
        require(o.packet.size() <= TcpCoalescer::kMaxPacket);
        for (Bytes &s : TcpCoalescer::cut(o)) {
            std::string error;
            auto h = parse_ipv4(s, error);
            require(h && header_checksum_ok(s, *h) && transport_checksum_ok(s, *h));
            out.push_back(std::move(s));
        }
    });
    for (const Bytes &p : packets) {
        joiner.add(p);
    }
    joiner.flush();
    require(out.size() == packets.size());
    for (size_t i = 0; i < out.size(); ++i) {
        require(without_checksums(out[i]) == without_checksums(packets[i]));
    }

    // As the client joins what the gateway sends: every packet, checked or
    // not, unchecked. A packet passed on as it came is the same bytes; a
    // joined run holds only segments whose checksums held, cut again with
    // their checksums.
    std::vector<Bytes> all_out;
    TcpCoalescer unchecked([&](const TcpCoalescer::Out &o) {
        require(o.packet.size() <= TcpCoalescer::kMaxPacket);
        if (o.segment_size == 0) {
            all_out.emplace_back(o.packet.begin(), o.packet.end());
            return;
        }
        for (Bytes &s : TcpCoalescer::cut(o)) {
            std::string error;
            auto h = parse_ipv4(s, error);
            require(h && header_checksum_ok(s, *h) && transport_checksum_ok(s, *h));
            all_out.push_back(std::move(s));
        }
    });
    for (const Bytes &p : all) {
        unchecked.add_unchecked(p);
    }
    unchecked.flush();
    require(all_out.size() == all.size());
    for (size_t i = 0; i < all_out.size(); ++i) {
        require(without_checksums(all_out[i]) == without_checksums(all[i]));
    }
    return 0;
}
