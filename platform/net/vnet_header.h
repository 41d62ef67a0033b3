// The header in front of every packet on a TUN device opened with
// IFF_VNET_HDR: the kernel's virtio_net_hdr, whose C header does not compile
// as C++, in the host's byte order and at the kernel's default size of 10
// bytes. Written in front of a joined run of TCP segments it tells the
// kernel "these are segments of gso_size payload bytes behind hdr_len bytes
// of IPv4 and TCP header; complete each one's checksum from csum_start,
// storing it csum_offset bytes further" (a checksum the kernel leaves
// partial for local delivery, as it does for what its own receive offload
// joins). In front of any other packet it is all zero: a packet as it is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/net/tcp_coalesce.h"

namespace pelk::net {

struct VnetHeader {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
};
static_assert(sizeof(VnetHeader) == 10);

inline constexpr uint8_t kVnetNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr uint8_t kVnetGsoNone = 0;        // VIRTIO_NET_HDR_GSO_NONE
inline constexpr uint8_t kVnetGsoTcpv4 = 1;       // VIRTIO_NET_HDR_GSO_TCPV4
// The TCP checksum field, from the start of the TCP header (RFC 793).
inline constexpr uint16_t kTcpChecksumOffset = 16;
// Where a joined run's TCP header starts: the joiner takes only IPv4 headers
// without options.
inline constexpr uint16_t kJoinedTcpStart = 20;

// The header to write in front of what the joiner hands out.
inline VnetHeader vnet_header_for(const TcpCoalescer::Out &out) {
    VnetHeader head{};
    if (out.segment_size > 0) {
        head.flags = kVnetNeedsChecksum;
        head.gso_type = kVnetGsoTcpv4;
        head.hdr_len = out.header_size;
        head.gso_size = out.segment_size;
        head.csum_start = kJoinedTcpStart;
        head.csum_offset = kTcpChecksumOffset;
    }
    return head;
}

// A packet read from a device that announces no offloads comes complete:
// checksums done, one packet per read. A header asking for either is one
// the reader cannot finish.
inline bool vnet_complete(const VnetHeader &head) {
    return head.gso_type == kVnetGsoNone && (head.flags & kVnetNeedsChecksum) == 0;
}

}  // namespace pelk::net
