// UDP tunnel datagrams: a 28-byte header with a fresh IV (the session id,
// then 12 random bytes), the packet's 20-byte IPv4 header in clear and the
// rest of the packet under AES-128-CBC, zero-padded to whole blocks. The
// detect probe and its answer are 36-byte packets of this shape whose
// encrypted part is one tunnel header (command 14, answered with 15).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/gateway/lib/tunnel_wire.h"

namespace pelk::gw {

inline constexpr size_t kChivHeadSize = 28;
inline constexpr size_t kChivIvSize = 16;
inline constexpr uint8_t kChivVersion = 2;
inline constexpr size_t kClearHeaderSize = 20;
inline constexpr size_t kDatagramOverhead = kChivHeadSize + kClearHeaderSize;  // 48
inline constexpr size_t kAesBlock = 16;
inline constexpr uint16_t kDetectTotalLength = 36;
inline constexpr size_t kDetectDatagramSize = 64;
inline constexpr uint8_t kDetectTos = 0x80;
inline constexpr uint16_t kDetectId = 0x1234;
inline constexpr uint8_t kDetectTtl = 128;
// The client receives datagrams of at most 16370 bytes (its 16384-byte
// buffer from offset 14), which bounds the packet a datagram can carry.
inline constexpr size_t kMaxDatagramSize = 16370;
inline constexpr size_t kMaxUdpPacket = 20 + ((kMaxDatagramSize - kDatagramOverhead) / 16) * 16;
// The client sends packets of up to 16368 bytes, in datagrams of up to 16400.
inline constexpr size_t kMaxClientDatagram =
    kDatagramOverhead + (kMaxFramePayload - kClearHeaderSize + 15) / 16 * 16;

using UdpKey = std::array<uint8_t, kUdpKeySize>;
using ChivIv = std::array<uint8_t, kChivIvSize>;

// The session id at the head of a datagram's IV, after the header checks.
std::optional<uint32_t> datagram_session_id(std::span<const uint8_t> datagram, std::string &error);

// The plain IPv4 packet a datagram carries: the clear header and the
// decrypted rest, cut to the header's total length. The ciphertext must be
// exactly the padded length the total length asks for, and the padding zero.
std::optional<std::vector<uint8_t>> open_datagram(std::span<const uint8_t> datagram,
                                                  const UdpKey &key, std::string &error);
// As open_datagram, into `packet` (whose capacity is kept from datagram to
// datagram); false with `error` set when the datagram does not open.
bool open_datagram_into(std::span<const uint8_t> datagram, const UdpKey &key,
                        std::vector<uint8_t> &packet, std::string &error);

// A packet (more than 20 bytes, at most kMaxUdpPacket) as a datagram with
// the given IV; nullopt when the packet does not fit.
std::optional<std::vector<uint8_t>> seal_datagram(std::span<const uint8_t> packet,
                                                  const UdpKey &key, const ChivIv &iv);
// As seal_datagram, into `datagram`; false when the packet does not fit.
bool seal_datagram_into(std::span<const uint8_t> packet, const UdpKey &key, const ChivIv &iv,
                        std::vector<uint8_t> &datagram);
// An IV for the session: its id, then 12 random bytes.
ChivIv fresh_iv(uint32_t session_id);

// The probe as the client builds it (from its virtual address to the
// gateway) or the answer (from the gateway to the virtual address), plain.
std::vector<uint8_t> detect_packet(uint32_t source, uint32_t destination, uint16_t cmd_type);
// An opened packet that is a detect probe: 36 bytes, UDP, and one tunnel
// header with command 14, session id 0 and length 0 as its encrypted part.
bool is_detect_probe(std::span<const uint8_t> packet);

}  // namespace pelk::gw
