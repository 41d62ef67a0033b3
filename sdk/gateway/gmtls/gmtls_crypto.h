// SM2, SM3 and SM4 through OpenSSL's EVP interface, plus the HMAC-SM3 PRF of
// RFC 5246 section 5. Every function reports failure by its result and never
// throws; keys and secrets live in buffers wiped on destruction.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "sdk/gateway/gmtls/gmtls_constants.h"

namespace pelk::gmtls {

struct EvpPkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509 *p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Source of random bytes (client and server randoms, pre-master secret,
// explicit IVs). Tests replace it to make a handshake repeatable.
using RandomFn = std::function<bool(uint8_t *out, size_t len)>;
bool system_random(uint8_t *out, size_t len);

// A byte buffer for keys and secrets, wiped when it goes away or shrinks.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t n) : buf_(n, 0) {}
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    SecretBytes(SecretBytes &&other) noexcept : buf_(std::move(other.buf_)) {}
    SecretBytes &operator=(SecretBytes &&other) noexcept;
    ~SecretBytes() { wipe(); }

    void assign(std::span<const uint8_t> s);
    void wipe();
    uint8_t *data() { return buf_.data(); }
    const uint8_t *data() const { return buf_.data(); }
    size_t size() const { return buf_.size(); }
    std::span<const uint8_t> span() const { return buf_; }

private:
    std::vector<uint8_t> buf_;
};

using Sm3Digest = std::array<uint8_t, kHashLen>;

// Running SM3 over the handshake transcript.
class Sm3Hash {
public:
    Sm3Hash();
    Sm3Hash(const Sm3Hash &) = delete;
    Sm3Hash &operator=(const Sm3Hash &) = delete;
    ~Sm3Hash();
    [[nodiscard]] bool update(std::span<const uint8_t> data);
    // Digest of everything so far; the running state stays usable.
    [[nodiscard]] bool peek(Sm3Digest &out) const;

private:
    EVP_MD_CTX *ctx_ = nullptr;
};

[[nodiscard]] bool sm3(std::span<const uint8_t> data, Sm3Digest &out);
[[nodiscard]] bool hmac_sm3(std::span<const uint8_t> key,
                            std::span<const std::span<const uint8_t>> parts, Sm3Digest &out);

// PRF(secret, label, seed) = P_SM3(secret, label + seed), RFC 5246 section 5.
[[nodiscard]] bool prf_sm3(std::span<const uint8_t> secret, std::string_view label,
                           std::span<const uint8_t> seed, std::span<uint8_t> out);

// SM4-CBC without padding over whole blocks; in and out may be the same buffer.
[[nodiscard]] bool sm4_cbc(bool encrypt, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                           std::span<const uint8_t> in, std::span<uint8_t> out);

// SM2 with SM3 and the distinguishing ID kSm2Id; signatures are DER.
[[nodiscard]] bool sm2_sign(EVP_PKEY *key, std::span<const uint8_t> msg, std::vector<uint8_t> &sig);
[[nodiscard]] bool sm2_verify(EVP_PKEY *key, std::span<const uint8_t> msg,
                              std::span<const uint8_t> sig);
// SM2 public-key encryption; the ciphertext is DER (C1, C3, C2).
[[nodiscard]] bool sm2_encrypt(EVP_PKEY *key, std::span<const uint8_t> plain,
                               std::vector<uint8_t> &cipher);
[[nodiscard]] bool sm2_decrypt(EVP_PKEY *key, std::span<const uint8_t> cipher, SecretBytes &plain);

// True when OpenSSL holds the key as an SM2 key.
bool is_sm2_key(const EVP_PKEY *key);

// Attaches the SM2 distinguishing ID to a certificate so that OpenSSL checks
// its signature with the ID the issuer signed it with.
[[nodiscard]] bool set_sm2_id(X509 *cert);

}  // namespace pelk::gmtls
