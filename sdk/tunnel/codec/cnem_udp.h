// UDP tunnel datagrams: the ChivHead, a datagram around one IPv4 packet, the
// detect probe and the recognition of its reply.
//
// Datagram layout: ChivHead (28 bytes, with the IV), the packet's 20-byte
// IPv4 header in clear, then AES-128-CBC of the packet's remaining bytes
// zero-padded to whole blocks. The receiver learns the packet's length from
// the total-length field of the clear header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/bytes/byte_io.h"
#include "sdk/tunnel/codec/cnem_udp_cipher.h"
#include "sdk/tunnel/codec/cnem_udp_const.h"

struct ChivHead {
    uint8_t CMDMark1[CNEM_MARK_SIZE];
    uint8_t CMDMark2[CNEM_MARK_SIZE];
    uint8_t ucType;     // 2
    uint8_t ucHeadLen;  // 28
    uint8_t ucReserved;
    uint8_t ucIvLen;  // 16
    uint8_t aucIV[CHIV_IV_SIZE];
};

using ChivIv = std::array<uint8_t, CHIV_IV_SIZE>;

// A fresh IV: the session id in big-endian order, then three words from
// CNEM_API_Random (each left 0 if the generator fails).
ChivIv CNEM_MakeChivIv(uint32_t session_id);

// IVs for the datagrams of one tunnel, laid out as CNEM_MakeChivIv's: the
// session id, then 12 bytes from OpenSSL's generator. The random bytes are
// drawn in bulk (one call per CHIV_IV_POOL_SIZE / 12 datagrams) and each is
// used once and wiped, so that a datagram costs no call into the generator.
// One source serves one thread at a time (the tunnel's encrypting lock).
class ChivIvSource {
public:
    ChivIvSource() = default;
    ChivIvSource(const ChivIvSource &) = delete;
    ChivIvSource &operator=(const ChivIvSource &) = delete;
    ~ChivIvSource();

    // A fresh IV; when the generator fails the random part is left 0 and
    // the failure logged, as with CNEM_MakeChivIv.
    ChivIv next(uint32_t session_id);

private:
    std::array<uint8_t, CHIV_IV_POOL_SIZE> pool_{};
    size_t used_ = CHIV_IV_POOL_SIZE;
};

void CNEM_EncodeChivHead(pelk::ByteWriter &w, const ChivIv &iv);
// Reads 28 bytes; false (nothing consumed) when fewer remain. The fields are
// reported, not judged.
[[nodiscard]] bool CNEM_DecodeChivHead(pelk::ByteReader &r, ChivHead &out);

// Builds the datagram for one IPv4 packet under `iv`. 0, or 1 with a log
// line: a packet of 20 bytes or fewer cannot be sent this way (the tunnel
// module ends the tunnel), one longer than CNEM_UDP_PACKET_MAX is dropped,
// and a cipher without key fails; `out` is then left as it was (an OpenSSL
// failure midway leaves it empty). `out` may be reused from call to call;
// its capacity is kept.
uint32_t CNEM_EncodeUdpDatagram(UdpCipher &cipher, const ChivIv &iv,
                                std::span<const uint8_t> packet, std::vector<uint8_t> &out);

// What a received datagram amounts to; each failure has logged its line.
enum class CnemDatagramResult {
    kOk,             // `packet` holds the plain IPv4 packet
    kShort,          // fewer than 48 bytes: the tunnel ends (reason 0)
    kDecryptFailed,  // no ciphertext, or the cipher failed: the tunnel ends (reason 2)
    kBadLength,      // the clear header's total length is out of range: drop it
};

// Takes one received datagram apart: the IV from its ChivHead, the clear
// IPv4 header, and the decrypted rest cut to the header's total length L,
// which must lie in 21..16383 and within the ciphertext. On kOk `packet` is
// `headroom` zero bytes (room for a frame head the receiver expects in front)
// followed by the L-byte packet (clear header and plain text). On any other
// result `packet` is left as it was (an OpenSSL failure midway leaves it
// empty). `packet` may be reused from call to call; its capacity is kept.
CnemDatagramResult CNEM_DecodeUdpDatagram(UdpCipher &cipher, std::span<const uint8_t> datagram,
                                          std::vector<uint8_t> &packet, size_t headroom = 0);

// Builds the 64-byte detect probe from `vip` (host order) to the gateway
// named by `gateway_text` ("address" or "address:port"). 0, or 1 with a log
// line when the text is not an IPv4 address or the encryption fails.
uint32_t CNEM_EncodeUdpDetect(UdpCipher &cipher, const ChivIv &iv, uint32_t vip,
                              std::string_view gateway_text, std::vector<uint8_t> &out);

// The NemMsgHead a detect reply carries after the packet's 20-byte IPv4
// header: whether the packet holds one, its command type, and whether it is
// the reply (both marks and CMDType 15). The one reader of detect replies.
struct CnemDetectHead {
    bool present = false;
    uint16_t cmd_type = 0;
    bool is_reply = false;
};
CnemDetectHead CNEM_DecodeUdpDetectHead(std::span<const uint8_t> packet);

// Examines a decoded packet received before the UDP path is proven: true
// when its first 16 bytes after the IPv4 header are a NemMsgHead with both
// marks and CMDType 15. Logs the command type it saw, and the availability
// line on success.
bool CNEM_IsUdpDetectReply(std::span<const uint8_t> packet);
// The same test without a log line, for packets of a running UDP tunnel:
// only a packet of exactly the probe's 36 bytes can be a detect reply (as a
// packet its transport header would be the marks, a length no datagram of
// 36 bytes has), so data packets pass for what they are.
bool CNEM_IsUdpDetectReplyQuiet(std::span<const uint8_t> packet);
