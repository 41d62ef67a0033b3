#include "sdk/tunnel/codec/cnem_udp_cipher.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/core/log/ddm_log.h"

namespace {

size_t whole_blocks(size_t n) {
    return n / CNEM_AES_BLOCK_SIZE * CNEM_AES_BLOCK_SIZE;
}

size_t rounded_up(size_t n) {
    return (n + CNEM_AES_BLOCK_SIZE - 1) / CNEM_AES_BLOCK_SIZE * CNEM_AES_BLOCK_SIZE;
}

// Restarts a keyed context on a new IV only: the cipher, the key schedule
// and the padding setting (off, see UdpCipher::set_key) stay as they are, so
// a datagram costs no fetch and no parameter exchange with the provider.
bool restart(EVP_CIPHER_CTX *ctx, const uint8_t *iv, int enc) {
    return EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, enc, nullptr) == 1;
}

struct CipherFree {
    void operator()(EVP_CIPHER *c) const { EVP_CIPHER_free(c); }
};

// AES-128-CBC fetched from the default provider once for the process; a
// context initialised from it keeps a reference, so it stays valid for as
// long as any context uses it.
const EVP_CIPHER *aes_128_cbc() {
    static const std::unique_ptr<EVP_CIPHER, CipherFree> fetched(
        EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
    return fetched.get();
}

// Keys a fresh context for one direction. Padding is switched off here once:
// a decrypting context with padding on would hold back its last block, and
// the setting survives every restart on a new IV.
bool key_context(EVP_CIPHER_CTX *ctx, const uint8_t *key, int enc) {
    const EVP_CIPHER *cipher = aes_128_cbc();
    return ctx != nullptr && cipher != nullptr &&
           EVP_CipherInit_ex2(ctx, cipher, key, nullptr, enc, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
}

// Runs `n` bytes (a multiple of the block size) through the context.
bool update(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t n) {
    if (n == 0) {
        return true;
    }
    int produced = 0;
    return EVP_CipherUpdate(ctx, out, &produced, in, static_cast<int>(n)) == 1 &&
           static_cast<size_t>(produced) == n;
}

// CBC over `input`, the final partial block taken from a zeroed copy. The
// output of that block is written whole to `last_out` (16 bytes). `iv`
// becomes the last ciphertext block fed in or produced; it is taken before
// the run so that an output over the input does not disturb it.
bool run_cbc(EVP_CIPHER_CTX *ctx, int enc, std::span<uint8_t, CHIV_IV_SIZE> iv,
             std::span<const uint8_t> input, uint8_t *out, uint8_t *last_out) {
    const size_t full = whole_blocks(input.size());
    const size_t rest = input.size() - full;
    std::array<uint8_t, CNEM_AES_BLOCK_SIZE> padded{};
    if (rest != 0) {
        std::memcpy(padded.data(), input.data() + full, rest);
    }
    std::array<uint8_t, CHIV_IV_SIZE> next{};
    if (enc == 0) {
        std::memcpy(next.data(), rest != 0 ? padded.data() : input.data() + full - CHIV_IV_SIZE,
                    next.size());
    }
    if (!restart(ctx, iv.data(), enc) || !update(ctx, out, input.data(), full) ||
        (rest != 0 && !update(ctx, last_out, padded.data(), padded.size()))) {
        return false;
    }
    if (enc == 1) {
        std::memcpy(next.data(), rest != 0 ? last_out : out + full - CHIV_IV_SIZE, next.size());
    }
    std::memcpy(iv.data(), next.data(), next.size());
    return true;
}

}  // namespace

bool UdpCipher::set_key(std::span<const uint8_t, CNEM_AES_KEY_SIZE> key) {
    CtxPtr enc(EVP_CIPHER_CTX_new());
    CtxPtr dec(EVP_CIPHER_CTX_new());
    enc_.reset();
    dec_.reset();
    if (!key_context(enc.get(), key.data(), 1) || !key_context(dec.get(), key.data(), 0)) {
        return false;
    }
    enc_ = std::move(enc);
    dec_ = std::move(dec);
    return true;
}

uint32_t CNEM_CryptoUdpsKeyInit(UdpCipher &cipher, std::span<const uint8_t> payload,
                                uint32_t trans_mode) {
    pelk::ByteReader r(payload);
    uint32_t reply_mode = 0;
    std::array<uint8_t, CNEM_AES_KEY_SIZE> key{};
    if (!r.read_u32be(reply_mode) || !r.read_bytes(key.data(), key.size())) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem udps encrypt Key init failed][reason:key reply length %zu < %zu]",
                payload.size(), CNEM_UDPS_KEY_REPLY_SIZE);
        return 1;
    }
    uint32_t result = 0;
    if (reply_mode != trans_mode) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem udps encrypt Key init failed][reason:the TransMode is error %d "
                "%d]",
                static_cast<int>(reply_mode), static_cast<int>(trans_mode));
        result = 1;
    } else if (!cipher.set_key(key)) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem udps encrypt Key init failed][reason:set key failed]");
        result = 1;
    }
    OPENSSL_cleanse(key.data(), key.size());
    return result;
}

uint32_t CNEM_CryptoEncrypt(UdpCipher &cipher, std::span<uint8_t, CHIV_IV_SIZE> iv,
                            std::span<const uint8_t> input, std::span<uint8_t> output,
                            uint32_t &out_length) {
    const size_t total = rounded_up(input.size());
    if (cipher.enc_ == nullptr || input.empty() || output.size() < total) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem udps encrypt packet failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    const size_t full = whole_blocks(input.size());
    if (!run_cbc(cipher.enc_.get(), 1, iv, input, output.data(), output.data() + full)) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem udps encrypt packet failed][reason:cipher failed]");
        return 1;
    }
    out_length = static_cast<uint32_t>(total);
    return 0;
}

uint32_t CNEM_CryptoDecrypt(UdpCipher &cipher, std::span<uint8_t, CHIV_IV_SIZE> iv,
                            std::span<const uint8_t> input, std::span<uint8_t> output,
                            uint32_t &out_length) {
    if (cipher.dec_ == nullptr || input.empty() || output.size() < input.size()) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem udps decrypt packet failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    const size_t full = whole_blocks(input.size());
    std::array<uint8_t, CNEM_AES_BLOCK_SIZE> last{};
    if (!run_cbc(cipher.dec_.get(), 0, iv, input, output.data(), last.data())) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem udps decrypt packet failed][reason:cipher failed]");
        return 1;
    }
    std::memcpy(output.data() + full, last.data(), input.size() - full);
    OPENSSL_cleanse(last.data(), last.size());
    out_length = static_cast<uint32_t>(input.size());
    return 0;
}

void CNEM_API_Random(uint32_t &word) {
    uint8_t bytes[sizeof(uint32_t)];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem API Random failed][reason:rand failed]");
        return;
    }
    std::memcpy(&word, bytes, sizeof word);
}
