#include "tools/gateway/lib/udp_tunnel.h"

#include <algorithm>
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
struct CipherFree {
    void operator()(EVP_CIPHER *c) const { EVP_CIPHER_free(c); }
};

// AES-128-CBC fetched from the default provider once for the process: a
// context set up with the legacy name looks the cipher up again each time.
const EVP_CIPHER *aes_128_cbc() {
    static const std::unique_ptr<EVP_CIPHER, CipherFree> fetched(
        EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
    return fetched.get();
}

// A context of one thread for one direction. It keeps the key schedule of
// the last key it served, so that a datagram under the same key only
// restarts the context on its IV; the padding stays off.
struct KeyedContext {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx{EVP_CIPHER_CTX_new()};
    UdpKey key{};
    bool keyed = false;

    bool start(const UdpKey &k, const ChivIv &iv, int enc) {
        if (!ctx || aes_128_cbc() == nullptr) {
            return false;
        }
        if (keyed && k == key) {
            return EVP_CipherInit_ex2(ctx.get(), nullptr, nullptr, iv.data(), enc, nullptr) == 1;
        }
        keyed = false;
        if (EVP_CipherInit_ex2(ctx.get(), aes_128_cbc(), k.data(), iv.data(), enc, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
            return false;
        }
        key = k;
        keyed = true;
        return true;
    }
};

// AES-128-CBC over whole blocks, no padding of its own: the datagram format
// zero-pads before encrypting and carries the true length in the clear header.
// `in` and `out` are `n` bytes each; they may be the same buffer.
bool cbc(bool encrypt, const UdpKey &key, const ChivIv &iv, const uint8_t *in, uint8_t *out,
         size_t n) {
    thread_local KeyedContext encrypting;
    thread_local KeyedContext decrypting;
    KeyedContext &c = encrypt ? encrypting : decrypting;
    if (n == 0 || n % kAesBlock != 0 || !c.start(key, iv, encrypt ? 1 : 0)) {
        return false;
    }
    int produced = 0;
    int tail = 0;
    if (EVP_CipherUpdate(c.ctx.get(), out, &produced, in, static_cast<int>(n)) != 1 ||
        EVP_CipherFinal_ex(c.ctx.get(), out + produced, &tail) != 1 ||
        static_cast<size_t>(produced + tail) != n) {
        // Set up afresh next time.
        c.keyed = false;
        return false;
    }
    return true;
}

size_t padded(size_t n) {
    return (n + kAesBlock - 1) / kAesBlock * kAesBlock;
}

// The 28-byte head: the marks, version, head size, a zero, the IV's size
// and the IV.
void write_chiv_head(uint8_t *out, const ChivIv &iv) {
    out = std::copy(kNemMark1.begin(), kNemMark1.end(), out);
    out = std::copy(kNemMark2.begin(), kNemMark2.end(), out);
    *out++ = kChivVersion;
    *out++ = static_cast<uint8_t>(kChivHeadSize);
    *out++ = 0;
    *out++ = static_cast<uint8_t>(kChivIvSize);
    std::copy(iv.begin(), iv.end(), out);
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

bool open_datagram_into(std::span<const uint8_t> datagram, const UdpKey &key,
                        std::vector<uint8_t> &packet, std::string &error) {
    if (!datagram_session_id(datagram, error)) {
        return false;
    }
    ByteReader r(datagram);
    ChivIv iv{};
    std::span<const uint8_t> clear;
    uint16_t total = 0;
    if (!r.skip(kChivHeadSize - kChivIvSize) || !r.read_bytes(iv.data(), iv.size()) ||
        !r.read_span(kClearHeaderSize, clear)) {
        error = "datagram shorter than its header";
        return false;
    }
    std::span<const uint8_t> cipher = datagram.subspan(kDatagramOverhead);
    ByteReader hr(clear);
    if (!hr.skip(kTotalLengthOffset) || !hr.read_u16be(total)) {
        error = "clear header unreadable";
        return false;
    }
    if (cipher.empty() || cipher.size() % kAesBlock != 0) {
        error = "ciphertext of " + std::to_string(cipher.size()) + " bytes is not whole blocks";
        return false;
    }
    if (total <= kClearHeaderSize || total >= kMaxFrameSize ||
        padded(total - kClearHeaderSize) != cipher.size()) {
        error = "total length " + std::to_string(total) + " does not match " +
                std::to_string(cipher.size()) + " bytes of ciphertext";
        return false;
    }
    // The clear header, then the rest decrypted straight behind it.
    packet.resize(kClearHeaderSize + cipher.size());
    std::copy(clear.begin(), clear.end(), packet.begin());
    if (!cbc(false, key, iv, cipher.data(), packet.data() + kClearHeaderSize, cipher.size())) {
        error = "decryption failed";
        return false;
    }
    if (std::any_of(packet.begin() + total, packet.end(), [](uint8_t b) { return b != 0; })) {
        error = "padding not zero: the datagram does not decrypt under the session key";
        return false;
    }
    packet.resize(total);
    return true;
}

std::optional<std::vector<uint8_t>> open_datagram(std::span<const uint8_t> datagram,
                                                  const UdpKey &key, std::string &error) {
    std::vector<uint8_t> packet;
    if (!open_datagram_into(datagram, key, packet, error)) {
        return std::nullopt;
    }
    return packet;
}

bool seal_datagram_into(std::span<const uint8_t> packet, const UdpKey &key, const ChivIv &iv,
                        std::vector<uint8_t> &datagram) {
    if (packet.size() <= kClearHeaderSize || packet.size() > kMaxUdpPacket) {
        return false;
    }
    const size_t body = packet.size() - kClearHeaderSize;
    datagram.resize(kDatagramOverhead + padded(body));
    write_chiv_head(datagram.data(), iv);
    // The packet behind the head, zero-padded, then its body encrypted in
    // place.
    std::copy(packet.begin(), packet.end(), datagram.begin() + kChivHeadSize);
    std::fill(datagram.begin() + static_cast<long>(kChivHeadSize + packet.size()), datagram.end(),
              uint8_t{0});
    uint8_t *cipher = datagram.data() + kDatagramOverhead;
    return cbc(true, key, iv, cipher, cipher, padded(body));
}

std::optional<std::vector<uint8_t>> seal_datagram(std::span<const uint8_t> packet,
                                                  const UdpKey &key, const ChivIv &iv) {
    std::vector<uint8_t> datagram;
    if (!seal_datagram_into(packet, key, iv, datagram)) {
        return std::nullopt;
    }
    return datagram;
}

ChivIv fresh_iv(uint32_t session_id) {
    ChivIv iv{};
    iv[0] = static_cast<uint8_t>(session_id >> 24);
    iv[1] = static_cast<uint8_t>(session_id >> 16);
    iv[2] = static_cast<uint8_t>(session_id >> 8);
    iv[3] = static_cast<uint8_t>(session_id);
    // The random words come from a pool of the thread, drawn from the
    // generator for many IVs at a time: one draw per datagram costs more
    // than the datagram's encryption.
    constexpr size_t kRandomWords = kChivIvSize - 4;
    thread_local std::array<uint8_t, kRandomWords * 256> pool{};
    thread_local size_t left = 0;
    if (left < kRandomWords) {
        if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
            // Without the generator the words stay 0, as the client does it;
            // the session id still tells the sessions apart.
            return iv;
        }
        left = pool.size();
    }
    const uint8_t *words = pool.data() + (pool.size() - left);
    std::copy(words, words + kRandomWords, iv.begin() + 4);
    left -= kRandomWords;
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
