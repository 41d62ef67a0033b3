// Wire constants of the UDP tunnel: the 28-byte ChivHead, the datagram that
// carries one IPv4 packet (its 20-byte header in clear, the rest under
// AES-128-CBC with zero padding), and the 64-byte detect probe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/tunnel/codec/cnem_frame_const.h"

// ---- ChivHead ---------------------------------------------------------------

inline constexpr uint8_t CHIV_HEAD_TYPE = 2;
inline constexpr size_t CHIV_HEAD_SIZE = 28;
inline constexpr uint8_t CHIV_HEAD_RESERVED = 0;
inline constexpr size_t CHIV_IV_SIZE = 16;
inline constexpr size_t CHIV_IV_OFFSET = 12;  // session id (4 bytes), then three random words
inline constexpr size_t CHIV_IV_RANDOM_WORDS = 3;
inline constexpr size_t CHIV_IV_SESSION_SIZE = 4;  // the IV opens with the session id
inline constexpr size_t CHIV_IV_RANDOM_SIZE = CHIV_IV_SIZE - CHIV_IV_SESSION_SIZE;  // 12
// Random bytes a ChivIvSource draws at once: the random part of 340 IVs.
inline constexpr size_t CHIV_IV_POOL_SIZE = 340 * CHIV_IV_RANDOM_SIZE;

// ---- AES-128-CBC --------------------------------------------------------------

inline constexpr size_t CNEM_AES_BLOCK_SIZE = 16;
inline constexpr size_t CNEM_AES_KEY_SIZE = CNEM_UDPS_KEY_SIZE;

// ---- Datagram ---------------------------------------------------------------------

// The packet's IPv4 header travels in clear after the ChivHead.
inline constexpr size_t CNEM_IPV4_HEAD_SIZE = 20;
inline constexpr size_t CNEM_IPV4_TOTAL_LENGTH_OFFSET = 2;
inline constexpr size_t CHIV_DATAGRAM_HEAD_SIZE = CHIV_HEAD_SIZE + CNEM_IPV4_HEAD_SIZE;  // 48

// Datagrams are built and taken apart in fixed buffers of this size.
inline constexpr size_t CNEM_UDP_BUF_SIZE = 16384;
// A received datagram lands at this offset of the receive buffer so that the
// packet at datagram offset 28 is preceded by the 14 bytes the packet
// callback skips; at most the rest of the buffer is read.
inline constexpr size_t CNEM_UDP_RECV_OFFSET = 14;
inline constexpr size_t CNEM_UDP_RECV_MAX = CNEM_UDP_BUF_SIZE - CNEM_UDP_RECV_OFFSET;  // 16370
// Largest packet sent on the UDP path: 48 bytes in front and the padded rest
// of any packet up to this size fit both the send buffer and the peer's
// receive window of 16370 bytes.
inline constexpr size_t CNEM_UDP_PACKET_MAX = CNEM_UDP_BUF_SIZE - CHIV_DATAGRAM_HEAD_SIZE;  // 16336
// Bytes of ciphertext for a packet of `packet_size` bytes: everything after
// its IPv4 header, zero-padded to whole AES blocks.
constexpr size_t chiv_cipher_size(size_t packet_size) {
    const size_t rest = packet_size - CNEM_IPV4_HEAD_SIZE;
    return (rest + CNEM_AES_BLOCK_SIZE - 1) / CNEM_AES_BLOCK_SIZE * CNEM_AES_BLOCK_SIZE;
}
static_assert(CHIV_DATAGRAM_HEAD_SIZE + chiv_cipher_size(CNEM_UDP_PACKET_MAX) <= CNEM_UDP_RECV_MAX);
// The tunnel interface's MTU in UDP mode: the largest packet whose datagram,
// with the outer IPv4 (RFC 791) and UDP (RFC 768) headers, still fits a
// 1,500-byte link, so that a full-size packet never leaves in fragments.
inline constexpr size_t CNEM_LINK_MTU = 1500;
inline constexpr size_t CNEM_OUTER_IPV4_UDP_SIZE = 20 + 8;
inline constexpr size_t CNEM_UDP_TUNNEL_MTU =
    CNEM_IPV4_HEAD_SIZE + (CNEM_LINK_MTU - CNEM_OUTER_IPV4_UDP_SIZE - CHIV_DATAGRAM_HEAD_SIZE) /
                              CNEM_AES_BLOCK_SIZE * CNEM_AES_BLOCK_SIZE;  // 1444
static_assert(CNEM_OUTER_IPV4_UDP_SIZE + CHIV_DATAGRAM_HEAD_SIZE +
                  chiv_cipher_size(CNEM_UDP_TUNNEL_MTU) <=
              CNEM_LINK_MTU);
static_assert(CNEM_OUTER_IPV4_UDP_SIZE + CHIV_DATAGRAM_HEAD_SIZE +
                  chiv_cipher_size(CNEM_UDP_TUNNEL_MTU + 1) >
              CNEM_LINK_MTU);
// An inner total length at or above this is refused on receipt.
inline constexpr size_t CNEM_UDP_INNER_LENGTH_LIMIT = 16384;

// ---- Detect probe -------------------------------------------------------------------

inline constexpr size_t CNEM_UDP_DETECT_SIZE = CHIV_DATAGRAM_HEAD_SIZE + CNEM_MSG_HEAD_SIZE;  // 64
// The probe's IPv4 header (RFC 791 section 3.1): a UDP packet of 36 bytes
// from the virtual address to the gateway, checksum left 0.
inline constexpr uint8_t CNEM_DETECT_IP_VER_IHL = 0x45;
inline constexpr uint8_t CNEM_DETECT_IP_TOS = 0x80;
inline constexpr uint16_t CNEM_DETECT_IP_TOTAL_LENGTH =
    static_cast<uint16_t>(CNEM_IPV4_HEAD_SIZE + CNEM_MSG_HEAD_SIZE);  // 36
inline constexpr uint16_t CNEM_DETECT_IP_ID = 0x1234;
inline constexpr uint16_t CNEM_DETECT_IP_FRAGMENT = 0;
inline constexpr uint8_t CNEM_DETECT_IP_TTL = 128;
inline constexpr uint8_t CNEM_DETECT_IP_PROTOCOL = 17;  // UDP
inline constexpr uint16_t CNEM_DETECT_IP_CHECKSUM = 0;
