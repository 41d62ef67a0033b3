// The UDP tunnel's cipher: AES-128-CBC without padding under the key the
// gateway hands out in its key reply (CMDType 13), through OpenSSL's EVP
// interface.
//
// The encrypting and the decrypting half each keep their own OpenSSL
// context: one thread may encrypt (the packet thread) while another decrypts
// (the event loop), but each half serves one thread at a time. The key is
// held only inside those contexts, which OpenSSL wipes when they are freed.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "sdk/tunnel/codec/cnem_udp_const.h"

class UdpCipher {
public:
    UdpCipher() = default;
    UdpCipher(const UdpCipher &) = delete;
    UdpCipher &operator=(const UdpCipher &) = delete;

    // Installs a key for both halves, replacing an earlier one. False when
    // OpenSSL refuses; the cipher then holds no key.
    [[nodiscard]] bool set_key(std::span<const uint8_t, CNEM_AES_KEY_SIZE> key);
    bool has_key() const { return enc_ != nullptr && dec_ != nullptr; }

private:
    struct CtxFree {
        void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
    };
    using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

    friend uint32_t CNEM_CryptoEncrypt(UdpCipher &, std::span<uint8_t, CHIV_IV_SIZE>,
                                       std::span<const uint8_t>, std::span<uint8_t>, uint32_t &);
    friend uint32_t CNEM_CryptoDecrypt(UdpCipher &, std::span<uint8_t, CHIV_IV_SIZE>,
                                       std::span<const uint8_t>, std::span<uint8_t>, uint32_t &);

    CtxPtr enc_;
    CtxPtr dec_;
};

// Installs the key of a key reply (`payload`: the bytes after the head).
// 0, or 1 with a log line when the payload is shorter than 20 bytes, its
// TransMode word differs from `trans_mode`, or OpenSSL refuses the key.
uint32_t CNEM_CryptoUdpsKeyInit(UdpCipher &cipher, std::span<const uint8_t> payload,
                                uint32_t trans_mode);

// Encrypts `input` in CBC mode; a final partial block is encrypted as if
// zero-padded, from a copy, so nothing past `input` is read. `output` must
// hold the length rounded up to whole blocks, which `out_length` receives.
// `iv` is updated in place to the last ciphertext block, so consecutive calls
// continue one chain. 0, or 1 with a log line for an empty input, a short
// output or a cipher without key.
uint32_t CNEM_CryptoEncrypt(UdpCipher &cipher, std::span<uint8_t, CHIV_IV_SIZE> iv,
                            std::span<const uint8_t> input, std::span<uint8_t> output,
                            uint32_t &out_length);

// Decrypts `input` in CBC mode. A final partial block is decrypted from a
// zeroed 16-byte copy and only its own bytes are kept, so `output` needs
// input.size() bytes and `out_length` receives input.size(). `iv` is updated
// in place to the last ciphertext block fed to the cipher (for a partial
// block, its zero-padded copy). 0, or 1 with a log line for an empty input,
// a short output or a cipher without key.
uint32_t CNEM_CryptoDecrypt(UdpCipher &cipher, std::span<uint8_t, CHIV_IV_SIZE> iv,
                            std::span<const uint8_t> input, std::span<uint8_t> output,
                            uint32_t &out_length);

// Fills one word from OpenSSL's random generator; on failure logs and leaves
// the word unchanged (callers start it at 0).
void CNEM_API_Random(uint32_t &word);
