// The IPv4 header checks the task adapter makes before a packet crosses it:
// the ESP socket's datagrams on their way into the data plane, and the
// decrypted inner packets on their way to L2TP.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelk::ipsec::task {

inline constexpr size_t kIpv4MinHeader = 20;
inline constexpr size_t kIpv4MaxHeader = 60;
inline constexpr uint8_t kProtoEsp = 50;
inline constexpr uint8_t kProtoAh = 51;
inline constexpr uint8_t kProtoUdp = 17;
inline constexpr size_t kUdpHeader = 8;
// Fragment field, RFC 791 section 3.1.
inline constexpr uint16_t kFragReserved = 0x8000;
inline constexpr uint16_t kFragDontFragment = 0x4000;
inline constexpr uint16_t kFragMore = 0x2000;
inline constexpr uint16_t kFragOffsetMask = 0x1FFF;

struct Ipv4Head {
    size_t header_len = 0;  // IHL x 4
    uint16_t total = 0;
    uint16_t frag = 0;
    uint8_t proto = 0;
};

enum class Ipv4Fault {
    kNone,
    kShort,    // fewer than 20 bytes
    kVersion,  // not version 4
    kIhl,      // IHL below 5, or the header longer than the packet
    kTotal,    // total length below the header or beyond the packet
};

// Reads the header from head (head_len bytes, the packet's first bytes) of a
// packet of packet_len bytes.
Ipv4Fault ReadIpv4Head(const uint8_t *head, size_t head_len, size_t packet_len, Ipv4Head *out);

// A word for a log line.
const char *Ipv4FaultText(Ipv4Fault fault);

}  // namespace pelk::ipsec::task
