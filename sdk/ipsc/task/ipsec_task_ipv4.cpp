/*
 * Checks an IPv4 header and extracts the few fields the task adapter needs, so that outer and
 * inner packets are refused by the same rules. A fault comes back as a value, which a second
 * function turns into log text.
 */
#include "sdk/ipsc/task/ipsec_task_ipv4.h"

#include "platform/bytes/byte_io.h"

namespace pelk::ipsec::task {

// Writes out only on success; after a fault the caller's head keeps its old content.
Ipv4Fault ReadIpv4Head(const uint8_t *head, size_t head_len, size_t packet_len, Ipv4Head *out) {
    pelk::ByteReader r(head, head_len);
    uint8_t vhl = 0;
    uint8_t tos = 0;
    uint16_t total = 0;
    uint16_t id = 0;
    uint16_t frag = 0;
    uint8_t ttl = 0;
    uint8_t proto = 0;
    // The length tests run first, and a failed read also ends as kShort.
    if (head_len > packet_len || packet_len < kIpv4MinHeader || !r.read_u8(vhl) ||
        !r.read_u8(tos) || !r.read_u16be(total) || !r.read_u16be(id) || !r.read_u16be(frag) ||
        !r.read_u8(ttl) || !r.read_u8(proto)) {
        return Ipv4Fault::kShort;
    }
    if ((vhl >> 4) != 4) {
        return Ipv4Fault::kVersion;
    }
    // A first byte of 0x45 gives 5 x 4 = 20 bytes, 0x4F gives 60.
    const size_t header_len = static_cast<size_t>(vhl & 0x0F) * 4;
    if (header_len < kIpv4MinHeader || header_len > packet_len) {
        return Ipv4Fault::kIhl;
    }
    if (total < header_len || total > packet_len) {
        return Ipv4Fault::kTotal;
    }
    *out = Ipv4Head{header_len, total, frag, proto};
    return Ipv4Fault::kNone;
}

const char *Ipv4FaultText(Ipv4Fault fault) {
    switch (fault) {
        case Ipv4Fault::kNone:
            return "none";
        case Ipv4Fault::kShort:
            return "shorter than an IPv4 header";
        case Ipv4Fault::kVersion:
            return "not IPv4";
        case Ipv4Fault::kIhl:
            return "bad header length";
        case Ipv4Fault::kTotal:
            return "bad total length";
    }
    return "unknown";
}

}  // namespace pelk::ipsec::task
