/*
 * Parses and checks IPv4 packets and builds the answer to an echo request. parse_ipv4 comes first:
 * it guarantees that header_size lies within the packet, and the checksum functions slice by it
 * without another check, so they need the header parsed from the same packet. It reads the header
 * checksum but leaves verifying it to header_checksum_ok.
 */
#include "tools/gateway/lib/ip_packet.h"

#include "platform/bytes/byte_io.h"

namespace pelk::gw {
namespace {

constexpr size_t kIcmpHeaderSize = 8;
constexpr size_t kUdpChecksumOffset = 6;
constexpr size_t kUdpHeaderSize = 8;
constexpr size_t kTcpMinHeaderSize = 20;

// The pseudo-header of RFC 768 and RFC 793 as a partial sum.
uint32_t pseudo_sum(const Ipv4Header &h, size_t length) {
    // The 16-bit words are added without folding. Four address halves, the protocol and a length
    // below 65536 stay far under 32 bits, so no carry is lost before fold_checksum.
    uint32_t sum = 0;
    sum += h.source >> 16;
    sum += h.source & 0xFFFF;
    sum += h.destination >> 16;
    sum += h.destination & 0xFFFF;
    sum += h.protocol;
    sum += static_cast<uint32_t>(length);
    return sum;
}

}  // namespace

std::optional<Ipv4Header> parse_ipv4(std::span<const uint8_t> packet, std::string &error) {
    ByteReader r(packet);
    Ipv4Header h;
    uint8_t version_ihl = 0;
    if (!r.read_u8(version_ihl) || !r.read_u8(h.tos) || !r.read_u16be(h.total_length) ||
        !r.read_u16be(h.id) || !r.read_u16be(h.fragment) || !r.read_u8(h.ttl) ||
        !r.read_u8(h.protocol) || !r.read_u16be(h.checksum) || !r.read_u32be(h.source) ||
        !r.read_u32be(h.destination)) {
        error = "packet " + std::to_string(packet.size()) + " < " +
                std::to_string(kIpv4HeaderSize) + " bytes of an IPv4 header";
        return std::nullopt;
    }
    if ((version_ihl >> 4) != 4) {
        error = "IP version " + std::to_string(version_ihl >> 4) + " != 4";
        return std::nullopt;
    }
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24 with four
    // bytes of options.
    h.header_size = size_t{version_ihl & 0x0Fu} * 4;
    if (h.header_size < kIpv4HeaderSize || h.header_size > packet.size()) {
        error = "IPv4 header length " + std::to_string(h.header_size) + " outside 20.." +
                std::to_string(packet.size());
        return std::nullopt;
    }
    // Refuses trailing padding as well as a truncated packet, so later code can take the span's
    // size as the packet length.
    if (h.total_length != packet.size()) {
        error = "IPv4 total length " + std::to_string(h.total_length) +
                " != " + std::to_string(packet.size()) + " bytes carried";
        return std::nullopt;
    }
    return h;
}

bool header_checksum_ok(std::span<const uint8_t> packet, const Ipv4Header &h) {
    // The sum includes the stored checksum field, so an intact header comes out as 0.
    return internet_checksum(packet.first(h.header_size)) == 0;
}

bool transport_checksum_ok(std::span<const uint8_t> packet, const Ipv4Header &h) {
    if (h.is_fragment()) {
        return true;
    }
    std::span<const uint8_t> body = packet.subspan(h.header_size);
    switch (h.protocol) {
        case kIpProtoIcmp:
            // ICMP over IPv4 has no pseudo-header, so the body is summed alone, unlike UDP and TCP
            // below.
            return body.size() >= kIcmpHeaderSize && internet_checksum(body) == 0;
        case kIpProtoUdp: {
            ByteReader r(body);
            uint16_t checksum = 0;
            if (body.size() < kUdpHeaderSize || !r.skip(kUdpChecksumOffset) ||
                !r.read_u16be(checksum)) {
                return false;
            }
            return checksum == 0 || fold_checksum(ones_sum(body, pseudo_sum(h, body.size()))) == 0;
        }
        case kIpProtoTcp:
            return body.size() >= kTcpMinHeaderSize &&
                   fold_checksum(ones_sum(body, pseudo_sum(h, body.size()))) == 0;
        default:
            return true;
    }
}

std::optional<std::vector<uint8_t>> icmp_echo_reply(std::span<const uint8_t> packet) {
    std::string error;
    auto h = parse_ipv4(packet, error);
    if (!h || h->protocol != kIpProtoIcmp || h->is_fragment() ||
        packet.size() < h->header_size + kIcmpHeaderSize) {
        return std::nullopt;
    }
    ByteReader r(packet.subspan(h->header_size));
    uint8_t type = 0;
    uint8_t code = 0;
    if (!r.read_u8(type) || !r.read_u8(code) || type != kIcmpEchoRequest || code != 0 ||
        !transport_checksum_ok(packet, *h)) {
        return std::nullopt;
    }
    // The options are copied unchanged, which keeps header size and total length the same as in
    // the request.
    std::span<const uint8_t> options =
        packet.subspan(kIpv4HeaderSize, h->header_size - kIpv4HeaderSize);
    std::span<const uint8_t> rest = packet.subspan(h->header_size + 4);  // id, sequence, data
    ByteWriter w;
    w.u8(static_cast<uint8_t>(0x40 | (h->header_size / 4)));
    w.u8(h->tos);
    w.u16be(h->total_length);
    w.u16be(h->id);
    // Clears the flags too, so the reply goes out without "don't fragment" even if the request had
    // it.
    w.u16be(0);
    w.u8(kEchoReplyTtl);
    w.u8(kIpProtoIcmp);
    w.u16be(0);  // header checksum, below
    w.u32be(h->destination);
    w.u32be(h->source);
    w.bytes(options);
    w.u8(kIcmpEchoReply);
    w.u8(0);
    w.u16be(0);  // ICMP checksum, below
    w.bytes(rest);
    std::vector<uint8_t> out = w.take();
    // Both checksums are computed while their own fields are still zero, then stored high byte
    // first. The ICMP field sits two bytes into the body: with a 24-byte header at offsets 26 and
    // 27.
    uint16_t ip_sum = internet_checksum(std::span<const uint8_t>(out).first(h->header_size));
    out[10] = static_cast<uint8_t>(ip_sum >> 8);
    out[11] = static_cast<uint8_t>(ip_sum);
    uint16_t icmp_sum = internet_checksum(std::span<const uint8_t>(out).subspan(h->header_size));
    out[h->header_size + 2] = static_cast<uint8_t>(icmp_sum >> 8);
    out[h->header_size + 3] = static_cast<uint8_t>(icmp_sum);
    return out;
}

}  // namespace pelk::gw
