// Packets too long for the UDP tunnel's path.
//
// A datagram carries one packet with 76 bytes around it (outer IPv4 and UDP
// headers, ChivHead, the packet's IPv4 header in clear) and its encrypted
// rest padded to whole AES blocks. The tunnel's device is sized for a
// 1,500-byte link; on a smaller path a full-size packet's datagram no longer
// fits one packet of the path. It still leaves, in fragments (the kernel's,
// see cnem_udp_io.h), but fragments cost twice the packets on the wire, a
// reassembly at the gateway and the kernel's segmented sends. So the sender
// of such a packet, when it asked not to be fragmented (DF), is told the
// size that fits with an ICMP "fragmentation needed" (RFC 792; RFC 1191
// section 4), as a router on its way would: its TCP then sends segments whose
// datagrams fit, and the path runs at full speed again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sdk/tunnel/codec/cnem_udp_const.h"

// The longest packet whose datagram fits one IPv4 packet of a path with
// this MTU (the bytes the socket's IP_MTU reports); 0 when none would.
constexpr size_t CNEM_UdpPacketFit(size_t path_mtu) {
    constexpr size_t kAround = CNEM_OUTER_IPV4_UDP_SIZE + CHIV_DATAGRAM_HEAD_SIZE;
    if (path_mtu < kAround + CNEM_AES_BLOCK_SIZE) {
        return 0;
    }
    return CNEM_IPV4_HEAD_SIZE + (path_mtu - kAround) / CNEM_AES_BLOCK_SIZE * CNEM_AES_BLOCK_SIZE;
}
static_assert(CNEM_UdpPacketFit(CNEM_LINK_MTU) == CNEM_UDP_TUNNEL_MTU);

// ICMP destination unreachable, fragmentation needed (RFC 792, RFC 1191).
inline constexpr uint8_t CNEM_ICMP_UNREACHABLE = 3;
inline constexpr uint8_t CNEM_ICMP_FRAG_NEEDED = 4;
// An ICMP error carries the packet it answers up to this total length
// (RFC 1812 section 4.3.2.3).
inline constexpr size_t CNEM_ICMP_ERROR_MAX = 576;

// Builds into `out` the ICMP "fragmentation needed" that answers `packet`
// with `next_hop_mtu`: from the packet's destination (the far end the
// tunnel routes to, so that the receiving stack's reverse-path check
// passes) to its source, carrying the packet's start. False, with `out`
// untouched, when the packet gets no such answer: not a whole IPv4 header,
// DF not set, a later fragment, an ICMP error itself (RFC 1122 section
// 3.2.2), or a source or destination that no answer goes to or comes from
// (zero, loopback, multicast, broadcast).
bool CNEM_BuildFragNeeded(std::span<const uint8_t> packet, uint16_t next_hop_mtu,
                          std::vector<uint8_t> &out);

// Answers at most this many packets a second, as routers limit their ICMP
// errors (RFC 1812 section 4.3.2.8): one answer is enough for a TCP stream,
// and a sender that ignores them is not answered for every packet.
inline constexpr uint32_t CNEM_FRAG_NEEDED_PER_SECOND = 100;

// Called for each packet the UDP path sends, with the longest packet that
// fits the path (CNEM_UdpPacketFit; 0 when unknown): a longer packet with
// DF set is answered with "fragmentation needed" through the packet
// callback, as if it came from the gateway, within the rate above. The
// packet is sent all the same (in fragments), so nothing is lost while its
// sender learns the size. True when an answer was handed over.
bool CNEM_UdpPath_AnswerTooLong(std::span<const uint8_t> packet, size_t fit);
