#include "tools/gateway/lib/udp_tunnel.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/bytes/byte_io.h"
#include "tools/gateway/lib/ip_packet.h"

namespace pelk::gw {
namespace {

constexpr size_t kTotalLengthOffset = 2;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-128-CBC over whole blocks, no padding of its own: the datagram format
// zero-pads before encrypting and carries the true length in the clear header.
bool cbc(bool encrypt, const UdpKey &key, const ChivIv &iv, std::span<const uint8_t> in,
         std::vector<uint8_t> &out) {
    // One context per thread, set up afresh for each datagram: a datagram
    // costs the key schedule, not an allocation.
    thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || in.empty() || in.size() % kAesBlock != 0 ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data(),
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return false;
    }
    out.resize(in.size());
    int n = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1 ||
        static_cast<size_t>(n + tail) != in.size()) {
        return false;
    }
    return true;
}

size_t padded(size_t n) {
    return (n + kAesBlock - 1) / kAesBlock * kAesBlock;
}

void write_chiv_head(ByteWriter &w, const ChivIv &iv) {
    w.bytes(kNemMark1.data(), kNemMark1.size());
    w.bytes(kNemMark2.data(), kNemMark2.size());
    w.u8(kChivVersion);
    w.u8(static_cast<uint8_t>(kChivHeadSize));
    w.u8(0);
    w.u8(static_cast<uint8_t>(kChivIvSize));
    w.bytes(iv.data(), iv.size());
}

}  // namespace

std::optional<uint32_t> datagram_session_id(std::span<const uint8_t> datagram, std::string &error) {
    ByteReader r(datagram);
    std::array<uint8_t, 4> m1{};
    std::array<uint8_t, 4> m2{};
    uint8_t version = 0;
    uint8_t head_size = 0;
    uint8_t zero = 0;
    uint8_t iv_size = 0;
    uint32_t session_id = 0;
    if (datagram.size() < kDatagramOverhead || !r.read_bytes(m1.data(), m1.size()) ||
        !r.read_bytes(m2.data(), m2.size()) || !r.read_u8(version) || !r.read_u8(head_size) ||
        !r.read_u8(zero) || !r.read_u8(iv_size) || !r.read_u32be(session_id)) {
        error = "datagram " + std::to_string(datagram.size()) + " < " +
                std::to_string(kDatagramOverhead);
        return std::nullopt;
    }
    if (m1 != kNemMark1 || m2 != kNemMark2) {
        error = "datagram with wrong marks";
        return std::nullopt;
    }
    if (version != kChivVersion || head_size != kChivHeadSize || zero != 0 ||
        iv_size != kChivIvSize) {
        error = "datagram header " + std::to_string(version) + "/" + std::to_string(head_size) +
                "/" + std::to_string(zero) + "/" + std::to_string(iv_size) + " != 2/28/0/16";
        return std::nullopt;
    }
    return session_id;
}

std::optional<std::vector<uint8_t>> open_datagram(std::span<const uint8_t> datagram,
                                                  const UdpKey &key, std::string &error) {
    if (!datagram_session_id(datagram, error)) {
        return std::nullopt;
    }
    ByteReader r(datagram);
    ChivIv iv{};
    std::span<const uint8_t> clear;
    uint16_t total = 0;
    if (!r.skip(kChivHeadSize - kChivIvSize) || !r.read_bytes(iv.data(), iv.size()) ||
        !r.read_span(kClearHeaderSize, clear)) {
        error = "datagram shorter than its header";
        return std::nullopt;
    }
    std::span<const uint8_t> cipher = datagram.subspan(kDatagramOverhead);
    ByteReader hr(clear);
    if (!hr.skip(kTotalLengthOffset) || !hr.read_u16be(total)) {
        error = "clear header unreadable";
        return std::nullopt;
    }
    if (cipher.empty() || cipher.size() % kAesBlock != 0) {
        error = "ciphertext of " + std::to_string(cipher.size()) + " bytes is not whole blocks";
        return std::nullopt;
    }
    if (total <= kClearHeaderSize || total >= kMaxFrameSize ||
        padded(total - kClearHeaderSize) != cipher.size()) {
        error = "total length " + std::to_string(total) + " does not match " +
                std::to_string(cipher.size()) + " bytes of ciphertext";
        return std::nullopt;
    }
    std::vector<uint8_t> plain;
    if (!cbc(false, key, iv, cipher, plain)) {
        error = "decryption failed";
        return std::nullopt;
    }
    size_t body = total - kClearHeaderSize;
    for (size_t i = body; i < plain.size(); ++i) {
        if (plain[i] != 0) {
            error = "padding not zero: the datagram does not decrypt under the session key";
            return std::nullopt;
        }
    }
    std::vector<uint8_t> packet(clear.begin(), clear.end());
    packet.insert(packet.end(), plain.begin(), plain.begin() + static_cast<long>(body));
    return packet;
}

std::optional<std::vector<uint8_t>> seal_datagram(std::span<const uint8_t> packet,
                                                  const UdpKey &key, const ChivIv &iv) {
    if (packet.size() <= kClearHeaderSize || packet.size() > kMaxUdpPacket) {
        return std::nullopt;
    }
    std::vector<uint8_t> body(packet.begin() + kClearHeaderSize, packet.end());
    body.resize(padded(body.size()), 0);
    std::vector<uint8_t> cipher;
    if (!cbc(true, key, iv, body, cipher)) {
        return std::nullopt;
    }
    ByteWriter w;
    write_chiv_head(w, iv);
    w.bytes(packet.first(kClearHeaderSize));
    w.bytes(cipher);
    return w.take();
}

ChivIv fresh_iv(uint32_t session_id) {
    ChivIv iv{};
    iv[0] = static_cast<uint8_t>(session_id >> 24);
    iv[1] = static_cast<uint8_t>(session_id >> 16);
    iv[2] = static_cast<uint8_t>(session_id >> 8);
    iv[3] = static_cast<uint8_t>(session_id);
    if (RAND_bytes(iv.data() + 4, static_cast<int>(iv.size() - 4)) != 1) {
        // Without the generator the words stay 0, as the client does it; the
        // session id still tells the sessions apart.
        std::fill(iv.begin() + 4, iv.end(), uint8_t{0});
    }
    return iv;
}

std::vector<uint8_t> detect_packet(uint32_t source, uint32_t destination, uint16_t cmd_type) {
    ByteWriter w;
    w.u8(0x45);
    w.u8(kDetectTos);
    w.u16be(kDetectTotalLength);
    w.u16be(kDetectId);
    w.u16be(0);
    w.u8(kDetectTtl);
    w.u8(kIpProtoUdp);
    w.u16be(0);  // the probe carries no header checksum
    w.u32be(source);
    w.u32be(destination);
    std::vector<uint8_t> head = encode_frame(0, cmd_type);
    w.bytes(head);
    return w.take();
}

bool is_detect_probe(std::span<const uint8_t> packet) {
    if (packet.size() != kDetectTotalLength) {
        return false;
    }
    std::string error;
    auto h = parse_ipv4(packet, error);
    if (!h || h->header_size != kIpv4HeaderSize || h->protocol != kIpProtoUdp) {
        return false;
    }
    auto inner = parse_frame(packet.subspan(kClearHeaderSize), error);
    return inner && inner->cmd_type == kCmdUdpDetect && inner->session_id == 0;
}

}  // namespace pelk::gw
