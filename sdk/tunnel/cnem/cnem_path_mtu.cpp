#include "sdk/tunnel/cnem/cnem_path_mtu.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/bytes/byte_io.h"
#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_internal.h"
#include "sdk/tunnel/codec/cnem_dhcp.h"

namespace {

constexpr uint8_t kIpv4Version = 4;
constexpr uint16_t kDontFragment = 0x4000;
constexpr uint16_t kFragmentOffset = 0x1fff;
constexpr uint8_t kProtocolIcmp = 1;
constexpr uint8_t kIcmpHeaderSize = 8;
// The answer's own header: internetwork control precedence, as routers
// mark their ICMP errors (RFC 1812 section 4.3.2.5), and a usual TTL.
constexpr uint8_t kAnswerTos = 0xc0;
constexpr uint8_t kAnswerTtl = 64;

// ICMP types that report errors; no error answers one (RFC 1122 section
// 3.2.2): unreachable, source quench, redirect, time exceeded, parameter
// problem.
bool is_icmp_error(uint8_t type) {
    switch (type) {
        case 3:
        case 4:
        case 5:
        case 11:
        case 12:
            return true;
        default:
            return false;
    }
}

// Addresses no answer goes to or comes from (RFC 1812 section 4.3.2.7):
// this network (0/8), loopback (127/8), multicast and above (224/3,
// including the limited broadcast).
bool unanswerable(uint32_t address) {
    const uint32_t first = address >> 24;
    return first == 0 || first == 127 || first >= 224;
}

struct Ipv4Head {
    uint8_t version_ihl = 0;
    uint16_t flags_fragment = 0;
    uint8_t protocol = 0;
    uint32_t source = 0;
    uint32_t destination = 0;
    size_t header_size = 0;
};

// Reads the fields an answer needs; false when the packet does not hold a
// whole IPv4 header.
bool read_head(std::span<const uint8_t> packet, Ipv4Head &h) {
    pelk::ByteReader r(packet);
    uint8_t tos = 0;
    uint8_t ttl = 0;
    uint16_t total = 0;
    uint16_t id = 0;
    uint16_t checksum = 0;
    if (!r.read_u8(h.version_ihl) || !r.read_u8(tos) || !r.read_u16be(total) || !r.read_u16be(id) ||
        !r.read_u16be(h.flags_fragment) || !r.read_u8(ttl) || !r.read_u8(h.protocol) ||
        !r.read_u16be(checksum) || !r.read_u32be(h.source) || !r.read_u32be(h.destination)) {
        return false;
    }
    h.header_size = size_t{h.version_ihl & 0x0fu} * 4;
    return (h.version_ihl >> 4) == kIpv4Version && h.header_size >= CNEM_IPV4_HEAD_SIZE &&
           h.header_size <= packet.size();
}

// The ICMP type of a packet that carries ICMP; false when its header is not
// there.
bool icmp_type(std::span<const uint8_t> packet, const Ipv4Head &h, uint8_t &type) {
    pelk::ByteReader r(packet);
    return r.skip(h.header_size) && r.read_u8(type);
}

void put_u16be(std::vector<uint8_t> &b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

struct AnswerGate {
    std::atomic<int64_t> last_ns{0};
    std::atomic<uint64_t> held{0};
};

AnswerGate &gate() {
    static auto *g = new AnswerGate;
    return *g;
}

// True when an answer may go now (CNEM_FRAG_NEEDED_PER_SECOND).
bool gate_open() {
    constexpr int64_t kGapNs = 1'000'000'000 / CNEM_FRAG_NEEDED_PER_SECOND;
    AnswerGate &g = gate();
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = g.last_ns.load(std::memory_order_relaxed);
    if (last != 0 && now - last < kGapNs) {
        return false;
    }
    return g.last_ns.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

}  // namespace

bool CNEM_BuildFragNeeded(std::span<const uint8_t> packet, uint16_t next_hop_mtu,
                          std::vector<uint8_t> &out) {
    Ipv4Head h;
    if (!read_head(packet, h) || (h.flags_fragment & kDontFragment) == 0 ||
        (h.flags_fragment & kFragmentOffset) != 0 || unanswerable(h.source) ||
        unanswerable(h.destination)) {
        return false;
    }
    if (h.protocol == kProtocolIcmp) {
        uint8_t type = 0;
        if (!icmp_type(packet, h, type) || is_icmp_error(type)) {
            return false;
        }
    }
    const size_t quoted =
        std::min(packet.size(), CNEM_ICMP_ERROR_MAX - CNEM_IPV4_HEAD_SIZE - kIcmpHeaderSize);
    pelk::ByteWriter w;
    w.u8(0x45);
    w.u8(kAnswerTos);
    w.u16be(static_cast<uint16_t>(CNEM_IPV4_HEAD_SIZE + kIcmpHeaderSize + quoted));
    w.u16be(0);  // identification
    w.u16be(0);  // flags and fragment offset
    w.u8(kAnswerTtl);
    w.u8(kProtocolIcmp);
    w.u16be(0);  // header checksum, below
    w.u32be(h.destination);
    w.u32be(h.source);
    w.u8(CNEM_ICMP_UNREACHABLE);
    w.u8(CNEM_ICMP_FRAG_NEEDED);
    w.u16be(0);  // ICMP checksum, below
    w.u16be(0);  // unused (RFC 1191 section 4)
    w.u16be(next_hop_mtu);
    w.bytes(packet.first(quoted));
    std::vector<uint8_t> answer = w.take();
    put_u16be(answer, 10, CheckSum(std::span<const uint8_t>(answer).first(CNEM_IPV4_HEAD_SIZE)));
    put_u16be(answer, CNEM_IPV4_HEAD_SIZE + 2,
              CheckSum(std::span<const uint8_t>(answer).subspan(CNEM_IPV4_HEAD_SIZE)));
    out = std::move(answer);
    return true;
}

bool CNEM_UdpPath_AnswerTooLong(std::span<const uint8_t> packet, size_t fit) {
    if (fit == 0 || packet.size() <= fit) {
        return false;
    }
    // Built in front of where the packet callback looks for it: the frame
    // the callback receives starts CNEM_VNIC_PACKET_OFFSET bytes before the
    // packet, as an inbound data frame does.
    thread_local std::vector<uint8_t> answer;
    thread_local std::vector<uint8_t> frame;
    if (!CNEM_BuildFragNeeded(packet, static_cast<uint16_t>(std::min<size_t>(fit, 0xffff)),
                              answer)) {
        return false;
    }
    if (!gate_open()) {
        gate().held.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    frame.assign(CNEM_MSG_HEAD_SIZE, 0);
    frame.insert(frame.end(), answer.begin(), answer.end());
    if (CNEM_ParseDataAndSend(nullptr, frame.data(), static_cast<uint32_t>(frame.size())) != 0) {
        return false;
    }
    // The answer is a burst of its own on the sending thread.
    cnem_packets_end();
    DDM_LOG(kCnem, kInfo,
            "[%lu][Cnem handle packet from vnic][packet of %zu bytes longer than the path "
            "takes, fragmentation needed sent with mtu %zu][%llu held back]",
            packet.size(), fit,
            static_cast<unsigned long long>(gate().held.exchange(0, std::memory_order_relaxed)));
    return true;
}
