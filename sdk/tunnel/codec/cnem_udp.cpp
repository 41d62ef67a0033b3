/*
 * Builds and opens the encrypted UDP datagrams of the tunnel, and the probe that tests whether
 * that path works. A datagram is a clear head carrying the IV, a clear IPv4 header, and the
 * ciphertext of the rest of the packet. The sender takes an IV from ChivIvSource::next or
 * CNEM_MakeChivIv and passes it with a keyed UdpCipher to an encoder; the decoder finds the IV in
 * the datagram itself. The probe uses the same layout with a NemMsgHead as its body, and the
 * detect functions look for the matching reply in a decrypted packet.
 */
#include "sdk/tunnel/codec/cnem_udp.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "platform/bytes/secret_wipe.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/tunnel/codec/cnem_frame.h"
#include "sdk/tunnel/codec/cnem_netcfg.h"

// Asks CNEM_API_Random for every word and keeps no pool, unlike ChivIvSource. The session id and
// the random words together must make up at least iv.size() bytes, because the copy takes that
// many from the writer.
ChivIv CNEM_MakeChivIv(uint32_t session_id) {
    pelk::ByteWriter w;
    w.u32be(session_id);
    for (size_t i = 0; i < CHIV_IV_RANDOM_WORDS; ++i) {
        uint32_t word = 0;
        CNEM_API_Random(word);
        w.u32be(word);
    }
    ChivIv iv{};
    std::memcpy(iv.data(), w.data().data(), iv.size());
    return iv;
}

// The pool can still hold random bytes meant for later IVs when the source goes away, so all of it
// is erased.
ChivIvSource::~ChivIvSource() {
    pelk::wipe_secret(pool_.data(), pool_.size());
}

// Cuts the random part of each IV from a pool, so RAND_bytes is called once per refill and not
// once per datagram. The method changes pool_ and used_ without taking a lock, so calls on one
// source must not overlap.
ChivIv ChivIvSource::next(uint32_t session_id) {
    // Refills when less than one whole random part is left. With a 48-byte pool and 12-byte parts,
    // offsets 0, 12, 24 and 36 are served and the fifth call refills; a shorter rest at the end
    // would be dropped.
    if (used_ + CHIV_IV_RANDOM_SIZE > pool_.size()) {
        if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) != 1) {
            DDM_LOG(kCnem, kError, "[%lu][Cnem API Random failed][reason:rand failed]");
            pelk::wipe_secret(pool_.data(), pool_.size());
        }
        used_ = 0;
    }
    ChivIv iv{};
    for (size_t i = 0; i < CHIV_IV_SESSION_SIZE; ++i) {
        // Most significant byte first, as u32be writes it in CNEM_MakeChivIv: with a session part
        // of 4 bytes, 0x01020304 becomes 01 02 03 04.
        iv[i] = static_cast<uint8_t>(session_id >> (8 * (CHIV_IV_SESSION_SIZE - 1 - i)));
    }
    std::memcpy(iv.data() + CHIV_IV_SESSION_SIZE, pool_.data() + used_, CHIV_IV_RANDOM_SIZE);
    // Erased as soon as it is copied, so that used random bytes do not stay in the pool until the
    // next refill.
    pelk::wipe_secret(pool_.data() + used_, CHIV_IV_RANDOM_SIZE);
    used_ += CHIV_IV_RANDOM_SIZE;
    return iv;
}

// CNEM_EncodeUdpDatagram writes this same layout straight into its buffer, so the two must change
// together, along with CNEM_DecodeChivHead. Both size fields are one byte wide.
void CNEM_EncodeChivHead(pelk::ByteWriter &w, const ChivIv &iv) {
    w.bytes(CNEM_CMD_MARK1, CNEM_MARK_SIZE);
    w.bytes(CNEM_CMD_MARK2, CNEM_MARK_SIZE);
    w.u8(CHIV_HEAD_TYPE);
    w.u8(static_cast<uint8_t>(CHIV_HEAD_SIZE));
    w.u8(CHIV_HEAD_RESERVED);
    w.u8(static_cast<uint8_t>(CHIV_IV_SIZE));
    w.bytes(iv.data(), iv.size());
}

bool CNEM_DecodeChivHead(pelk::ByteReader &r, ChivHead &out) {
    if (r.remaining() < CHIV_HEAD_SIZE) {
        return false;
    }
    ChivHead head{};
    // The IV is read at the fixed CHIV_IV_SIZE. The length bytes are handed to the caller and do
    // not steer the parse.
    bool ok = r.read_bytes(head.CMDMark1, CNEM_MARK_SIZE) &&
              r.read_bytes(head.CMDMark2, CNEM_MARK_SIZE) && r.read_u8(head.ucType) &&
              r.read_u8(head.ucHeadLen) && r.read_u8(head.ucReserved) && r.read_u8(head.ucIvLen) &&
              r.read_bytes(head.aucIV, CHIV_IV_SIZE);
    if (ok) {
        out = head;
    }
    return ok;
}

// The refusals before the resize leave `out` as it was, perhaps with the previous datagram in it,
// while a failed encryption empties it. After a return of 1 the caller must therefore not send
// `out`. `packet` must not point into `out`, which is resized before the packet is copied.
uint32_t CNEM_EncodeUdpDatagram(UdpCipher &cipher, const ChivIv &iv,
                                std::span<const uint8_t> packet, std::vector<uint8_t> &out) {
    // At least one byte must follow the clear header, or there would be nothing to encrypt; the
    // decoder refuses an empty ciphertext too.
    if (packet.size() <= CNEM_IPV4_HEAD_SIZE) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem handle packet from vnic failed][reason:UDPS encrypt packet "
                "failed]");
        return 1;
    }
    if (packet.size() > CNEM_UDP_PACKET_MAX) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem handle packet from vnic failed][reason:recv packet from vnic "
                "failed]");
        return 1;
    }
    if (!cipher.has_key()) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem handle packet from vnic failed][reason:UDPS encrypt packet "
                "failed]");
        return 1;
    }
    // Head, clear IPv4 header and ciphertext are written in place into
    // `out`, which keeps its capacity for the next datagram.
    const size_t sealed_size = chiv_cipher_size(packet.size());
    out.resize(CHIV_DATAGRAM_HEAD_SIZE + sealed_size);
    uint8_t *p = out.data();
    std::memcpy(p, CNEM_CMD_MARK1, CNEM_MARK_SIZE);
    std::memcpy(p + CNEM_MARK_SIZE, CNEM_CMD_MARK2, CNEM_MARK_SIZE);
    p += 2 * CNEM_MARK_SIZE;
    *p++ = CHIV_HEAD_TYPE;
    *p++ = static_cast<uint8_t>(CHIV_HEAD_SIZE);
    *p++ = CHIV_HEAD_RESERVED;
    *p++ = static_cast<uint8_t>(CHIV_IV_SIZE);
    std::memcpy(p, iv.data(), iv.size());
    p += iv.size();
    // The decoder reads the inner total length from this clear copy and so learns where the packet
    // ends.
    std::memcpy(p, packet.data(), CNEM_IPV4_HEAD_SIZE);
    p += CNEM_IPV4_HEAD_SIZE;
    // The cipher works on a copy, which leaves the caller's IV as it was written into the head.
    ChivIv chain = iv;
    uint32_t sealed_len = 0;
    if (CNEM_CryptoEncrypt(cipher, chain, packet.subspan(CNEM_IPV4_HEAD_SIZE),
                           std::span<uint8_t>(p, sealed_size), sealed_len) != 0) {
        out.clear();
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem handle packet from vnic failed][reason:UDPS encrypt packet "
                "failed]");
        return 1;
    }
    return 0;
}

// On success `packet` holds `headroom` zero bytes, the clear IPv4 header and then the plain text.
// `datagram` must not be a view of `packet`, whose storage may move in the resize.
CnemDatagramResult CNEM_DecodeUdpDatagram(UdpCipher &cipher, std::span<const uint8_t> datagram,
                                          std::vector<uint8_t> &packet, size_t headroom) {
    pelk::ByteReader r(datagram);
    ChivHead head{};
    std::span<const uint8_t> clear;
    if (datagram.size() < CHIV_DATAGRAM_HEAD_SIZE || !CNEM_DecodeChivHead(r, head) ||
        !r.read_span(CNEM_IPV4_HEAD_SIZE, clear)) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem handle packet from gateway failed][reason:udp packet length "
                "error]");
        return CnemDatagramResult::kShort;
    }
    std::span<const uint8_t> sealed;
    (void)r.read_span(r.remaining(), sealed);
    // Everything that can be judged before decrypting is judged first, so
    // that `packet` stays as it was when the datagram is refused.
    if (sealed.empty() || !cipher.has_key()) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem handle packet from gateway failed][reason:udp packet decrypt "
                "failed]");
        return CnemDatagramResult::kDecryptFailed;
    }
    pelk::ByteReader ip(clear);
    uint16_t total = 0;
    // The total length must cover at least one byte past the header and no more than the
    // ciphertext could hold. With a 20-byte header and 48 sealed bytes, 21 to 68 pass as long as
    // they are below the limit. The upper bound also means that the last resize never grows the
    // buffer.
    if (!ip.skip(CNEM_IPV4_TOTAL_LENGTH_OFFSET) || !ip.read_u16be(total) ||
        total <= CNEM_IPV4_HEAD_SIZE || total >= CNEM_UDP_INNER_LENGTH_LIMIT ||
        total > CNEM_IPV4_HEAD_SIZE + sealed.size()) {
        DDM_LOG(kCnem, kWarn,
                "[%lu][Cnem handle packet from gateway failed][reason:length is error]");
        return CnemDatagramResult::kBadLength;
    }
    // The plain text is decrypted in place behind the headroom and the
    // clear header; `packet` is cut to the inner length afterwards.
    const size_t front = headroom + CNEM_IPV4_HEAD_SIZE;
    packet.resize(front + sealed.size());
    // A reused vector keeps its old bytes through resize, so the headroom is cleared explicitly.
    std::memset(packet.data(), 0, headroom);
    std::memcpy(packet.data() + headroom, clear.data(), clear.size());
    ChivIv iv{};
    std::memcpy(iv.data(), head.aucIV, iv.size());
    uint32_t plain_len = 0;
    if (CNEM_CryptoDecrypt(cipher, iv, sealed,
                           std::span<uint8_t>(packet.data() + front, sealed.size()),
                           plain_len) != 0) {
        packet.clear();
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem handle packet from gateway failed][reason:udp packet decrypt "
                "failed]");
        return CnemDatagramResult::kDecryptFailed;
    }
    // The header's total length, not plain_len, sets the end, which drops padding. With headroom
    // 4, a 20-byte header, 48 sealed bytes and a total of 60, the buffer goes from 72 bytes to 64.
    packet.resize(headroom + total);
    return CnemDatagramResult::kOk;
}

// `out` is assigned only at the end, so a bad gateway text or a failed encryption leaves it
// unchanged.
uint32_t CNEM_EncodeUdpDetect(UdpCipher &cipher, const ChivIv &iv, uint32_t vip,
                              std::string_view gateway_text, std::vector<uint8_t> &out) {
    uint32_t gateway = 0;
    if (CNEM_GatewayHostAddr(gateway_text, gateway) != 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem send udp detect request to gateway failed][reason:inet addr "
                "failed]");
        return 1;
    }
    pelk::ByteWriter probe;
    CNEM_EncodeNemMsgHead(probe, CNEM_SESSION_UDP_DETECT, CNEM_CMD_UDP_DETECT_REQ, 0);
    // The 16-byte head is encrypted into a buffer of the same size, so this relies on the cipher
    // adding no padding to a 16-byte input.
    std::array<uint8_t, CNEM_MSG_HEAD_SIZE> sealed{};
    ChivIv chain = iv;
    uint32_t sealed_len = 0;
    if (CNEM_CryptoEncrypt(cipher, chain, probe.data(), sealed, sealed_len) != 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem send udp detect request to gateway failed][reason:UDPS encrypt "
                "packet failed]");
        return 1;
    }
    pelk::ByteWriter w;
    // The head carries `iv`, not `chain`, because the receiver needs the value that encryption
    // started from.
    CNEM_EncodeChivHead(w, iv);
    w.u8(CNEM_DETECT_IP_VER_IHL);
    w.u8(CNEM_DETECT_IP_TOS);
    w.u16be(CNEM_DETECT_IP_TOTAL_LENGTH);
    w.u16be(CNEM_DETECT_IP_ID);
    w.u16be(CNEM_DETECT_IP_FRAGMENT);
    w.u8(CNEM_DETECT_IP_TTL);
    w.u8(CNEM_DETECT_IP_PROTOCOL);
    w.u16be(CNEM_DETECT_IP_CHECKSUM);
    // Source, then destination, as in any IPv4 header. Both are host-order values, and u32be puts
    // them in network order.
    w.u32be(vip);
    w.u32be(gateway);
    w.bytes(sealed.data(), sealed_len);
    out = w.take();
    return 0;
}

// `packet` must begin at the IPv4 header, so any headroom from CNEM_DecodeUdpDatagram has to be
// sliced off first. A packet too short for both heads returns the default CnemDetectHead, so the
// defaults of that type must mean "not present".
CnemDetectHead CNEM_DecodeUdpDetectHead(std::span<const uint8_t> packet) {
    CnemDetectHead out;
    pelk::ByteReader r(packet);
    NemMsgHead head{};
    if (!r.skip(CNEM_IPV4_HEAD_SIZE) || !CNEM_DecodeNemMsgHead(r, head)) {
        return out;
    }
    out.present = true;
    out.cmd_type = head.CMDType;
    // `present` and cmd_type are set for any packet that is long enough, including ordinary data
    // whose bytes at this place are no head at all. Only is_reply also requires both marks, next
    // to CMDType 15.
    out.is_reply = head.CMDType == CNEM_CMD_UDP_DETECT_REPLY && CNEM_NemMsgHead_MarksOk(head);
    return out;
}

// Takes only packets of exactly the probe's total length, and the size test spares the others the
// decoding. CNEM_IsUdpDetectReply also accepts longer packets, so the two can differ on the same
// input.
bool CNEM_IsUdpDetectReplyQuiet(std::span<const uint8_t> packet) {
    return packet.size() == CNEM_DETECT_IP_TOTAL_LENGTH &&
           CNEM_DecodeUdpDetectHead(packet).is_reply;
}

// Tells "too short" from "some other command", which the quiet form merges, so that each leaves
// its own trace: a debug line with the lengths, or an info line with the CMDType.
bool CNEM_IsUdpDetectReply(std::span<const uint8_t> packet) {
    const CnemDetectHead head = CNEM_DecodeUdpDetectHead(packet);
    if (!head.present) {
        DDM_LOG(kCnem, kDebug,
                "[%lu][Cnem handle packet from gateway][detect reply length %zu < %zu]",
                packet.size(), CNEM_IPV4_HEAD_SIZE + CNEM_MSG_HEAD_SIZE);
        return false;
    }
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem handle packet from gateway][CMDType is %d]",
            int{head.cmd_type});
    if (!head.is_reply) {
        return false;
    }
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem handle packet from gateway][the UDPS tunnel is available]");
    return true;
}
