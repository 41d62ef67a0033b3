/*
 * Gathers consecutive TCP segments into one buffer and hands it to the write callback as a single
 * packet. A packet given to add is tested by joinable on its own and by continues_run against the
 * held run; it is then appended, starts a new run, or is passed straight on, the last two after a
 * flush that keeps the order. A run can stay held after add returns, so the caller has to call
 * flush when a burst ends. cut goes the other way and rebuilds the segments.
 */
#include "platform/net/tcp_coalesce.h"

#include <algorithm>
#include <cstring>

#include "platform/net/inet_checksum.h"

namespace pelk::net {
namespace {

// Only IPv4 headers without options join: their TCP header starts here.
constexpr size_t kIpv4HeaderSize = 20;
constexpr uint8_t kIpProtoTcp = 6;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr size_t kTcpHeaderMin = 20;
// Offsets in a packet whose IPv4 header has no options.
constexpr size_t kTcpFlags = kIpv4HeaderSize + 13;
constexpr size_t kTcpChecksum = kIpv4HeaderSize + 16;

uint16_t get16(std::span<const uint8_t> p, size_t at) {
    return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

uint32_t get32(std::span<const uint8_t> p, size_t at) {
    return uint32_t{p[at]} << 24 | uint32_t{p[at + 1]} << 16 | uint32_t{p[at + 2]} << 8 | p[at + 3];
}

void put16(std::vector<uint8_t> &p, size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
}

bool same(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t from, size_t to) {
    return std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
}

}  // namespace

bool TcpCoalescer::joinable(std::span<const uint8_t> p, Segment &s) {
    // The fixed offsets used later rest on this test: 0x45 is IPv4 with a 20-byte header, and the
    // mask 0x3FFF covers the more-fragments bit and the fragment offset but lets don't-fragment
    // through.
    if (p.size() < kIpv4HeaderSize + kTcpHeaderMin || p[0] != 0x45 || p[9] != kIpProtoTcp ||
        get16(p, 2) != p.size() || (get16(p, 6) & 0x3FFF) != 0) {
        return false;
    }
    // The high nibble counts 32-bit words: 0x80 gives 8, so 32 bytes.
    const size_t tcp_size = size_t{p[kIpv4HeaderSize + 12]} >> 4 << 2;
    const uint8_t flags = p[kTcpFlags];
    if (tcp_size < kTcpHeaderMin || kIpv4HeaderSize + tcp_size >= p.size() ||
        (flags & kTcpAck) == 0 || (flags & ~(kTcpAck | kTcpPsh)) != 0) {
        return false;
    }
    s.packet = p;
    s.header_size = kIpv4HeaderSize + tcp_size;
    s.id = get16(p, 4);
    s.seq = get32(p, kIpv4HeaderSize + 4);
    s.flags = flags;
    s.payload = p.size() - s.header_size;
    return true;
}

bool TcpCoalescer::continues_run(const Segment &s) const {
    if (segments_ == 0 || closed_ || s.header_size != header_size_ || s.payload > segment_size_ ||
        run_.size() + s.payload > kMaxPacket || s.id != next_id_ || s.seq != next_seq_) {
        return false;
    }
    // An open run never has the push flag set, since a pushed segment closes it; clearing that
    // flag in the new packet is therefore enough for the comparison. TCP options, timestamps
    // included, must match byte for byte.
    const std::span<const uint8_t> run(run_);
    const std::span<const uint8_t> p = s.packet;
    // Everything but the lengths, identification, checksums, sequence
    // number and the push flag is the run's.
    return same(run, p, 0, 2) && same(run, p, 6, 10) && same(run, p, 12, 24) &&
           same(run, p, 28, kTcpFlags) && (p[kTcpFlags] & ~kTcpPsh) == run[kTcpFlags] &&
           same(run, p, kTcpFlags + 1, kTcpChecksum) &&
           same(run, p, kTcpChecksum + 2, header_size_);
}

void TcpCoalescer::start_run(const Segment &s) {
    run_.assign(s.packet.begin(), s.packet.end());
    segments_ = 1;
    header_size_ = s.header_size;
    segment_size_ = s.payload;
    // Both expected values wrap as the protocol fields do: id 65535 is followed by 0.
    next_id_ = static_cast<uint16_t>(s.id + 1);
    next_seq_ = s.seq + static_cast<uint32_t>(s.payload);
    // A pushed first segment is held too, but nothing can join it; the next add or flush writes
    // it.
    closed_ = (s.flags & kTcpPsh) != 0;
}

bool TcpCoalescer::checksums_hold(const Segment &s) {
    const std::span<const uint8_t> p = s.packet;
    // Summing data together with its correct stored checksum gives 0xFFFF, whose complement is 0.
    // The pseudo-header part starts from protocol plus TCP length, 6 + 40 for a 60-byte packet.
    const uint32_t pseudo =
        ones_sum(p.subspan(12, 8), kIpProtoTcp + static_cast<uint32_t>(p.size() - kIpv4HeaderSize));
    return internet_checksum(p.first(kIpv4HeaderSize)) == 0 &&
           fold_checksum(ones_sum(p.subspan(kIpv4HeaderSize), pseudo)) == 0;
}

void TcpCoalescer::add(std::span<const uint8_t> packet) {
    add(packet, false);
}

void TcpCoalescer::add_unchecked(std::span<const uint8_t> packet) {
    add(packet, true);
}

void TcpCoalescer::add(std::span<const uint8_t> packet, bool check) {
    Segment s;
    if (!joinable(packet, s) || (check && !checksums_hold(s))) {
        flush();
        write_({packet, 0, 0});
        return;
    }
    if (!continues_run(s)) {
        flush();
        start_run(s);
        return;
    }
    run_.insert(run_.end(), packet.begin() + static_cast<std::ptrdiff_t>(s.header_size),
                packet.end());
    ++segments_;
    next_id_ = static_cast<uint16_t>(next_id_ + 1);
    next_seq_ += static_cast<uint32_t>(s.payload);
    if ((s.flags & kTcpPsh) != 0) {
        // The push goes with the last segment the kernel cuts out again.
        run_[kTcpFlags] |= kTcpPsh;
        closed_ = true;
    }
    // The kernel cuts at equal steps, so only the last segment may be shorter: 1400, 1400, 600
    // ends the run.
    if (s.payload < segment_size_) {
        closed_ = true;
    }
    // Flushes early when another full segment would not fit: with 40 header bytes and 1400-byte
    // payloads, 46 segments make 64440, and a 47th would pass 65535.
    if (closed_ || run_.size() + segment_size_ > kMaxPacket) {
        flush();
    }
}

std::vector<std::vector<uint8_t>> TcpCoalescer::cut(const Out &out) {
    const std::span<const uint8_t> p = out.packet;
    if (out.segment_size == 0 || out.header_size < kIpv4HeaderSize + kTcpHeaderMin ||
        out.header_size >= p.size()) {
        return {std::vector<uint8_t>(p.begin(), p.end())};
    }
    std::vector<std::vector<uint8_t>> segments;
    const size_t payload = p.size() - out.header_size;
    const uint16_t id = get16(p, 4);
    const uint32_t seq = get32(p, kIpv4HeaderSize + 4);
    // Here at is the payload offset and k the segment number: 3000 bytes cut at 1400 give 1400,
    // 1400 and 200, with sequence offsets 0, 1400 and 2800.
    for (size_t at = 0, k = 0; at < payload; at += out.segment_size, ++k) {
        const size_t n = std::min<size_t>(out.segment_size, payload - at);
        std::vector<uint8_t> s(p.begin(), p.begin() + out.header_size);
        s.insert(s.end(), p.begin() + static_cast<std::ptrdiff_t>(out.header_size + at),
                 p.begin() + static_cast<std::ptrdiff_t>(out.header_size + at + n));
        put16(s, 2, static_cast<uint16_t>(s.size()));
        put16(s, 4, static_cast<uint16_t>(id + k));
        const uint32_t this_seq = seq + static_cast<uint32_t>(at);
        for (size_t b = 0; b < 4; ++b) {
            s[kIpv4HeaderSize + 4 + b] = static_cast<uint8_t>(this_seq >> (24 - 8 * b));
        }
        if (at + n < payload) {
            s[kTcpFlags] = static_cast<uint8_t>(s[kTcpFlags] & ~kTcpPsh);
        }
        // The checksum fields lie inside the summed bytes, so each is zeroed before its sum is
        // taken.
        put16(s, 10, 0);
        put16(s, 10, internet_checksum(std::span<const uint8_t>(s).first(kIpv4HeaderSize)));
        put16(s, kTcpChecksum, 0);
        const uint32_t pseudo =
            ones_sum(std::span<const uint8_t>(s).subspan(12, 8),
                     kIpProtoTcp + static_cast<uint32_t>(s.size() - kIpv4HeaderSize));
        put16(
            s, kTcpChecksum,
            fold_checksum(ones_sum(std::span<const uint8_t>(s).subspan(kIpv4HeaderSize), pseudo)));
        segments.push_back(std::move(s));
    }
    return segments;
}

void TcpCoalescer::flush() {
    if (segments_ == 0) {
        return;
    }
    const size_t segments = segments_;
    // Reset before the callback, so holds_run() is already false inside it. The span handed out
    // points into run_, which the next run overwrites, so the callback must not keep it.
    segments_ = 0;
    closed_ = false;
    if (segments == 1) {
        // One segment leaves as it came, its checksums intact.
        write_({run_, 0, 0});
        return;
    }
    put16(run_, 2, static_cast<uint16_t>(run_.size()));
    put16(run_, 10, 0);
    put16(run_, 10, internet_checksum(std::span<const uint8_t>(run_).first(kIpv4HeaderSize)));
    // The pseudo-header's sum over the whole run, not yet complemented: the
    // kernel adds each segment's header and payload to it.
    const uint32_t pseudo =
        ones_sum(std::span<const uint8_t>(run_).subspan(12, 8),
                 kIpProtoTcp + static_cast<uint32_t>(run_.size() - kIpv4HeaderSize));
    // fold_checksum returns the complement, so ~ restores the plain sum: for a folded sum of
    // 0x1234 it returns 0xEDCB, and 0x1234 is stored.
    put16(run_, kTcpChecksum, static_cast<uint16_t>(~fold_checksum(pseudo)));
    write_({run_, static_cast<uint16_t>(segment_size_), static_cast<uint16_t>(header_size_)});
}

}  // namespace pelk::net
