/*
 * Wraps OpenSSL's EVP interface for the SM2, SM3 and SM4 operations of the protocol, with failures
 * reported as false. Signing and verifying share one helper that prepares a digest context with
 * the SM2 ID, and another that takes it apart. The PRF is built by chaining calls to the HMAC
 * function, which in turn accepts its message in pieces. Secrets are held in a buffer type that
 * overwrites its bytes before it drops or replaces them.
 */
#include "sdk/gateway/gmtls/gmtls_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "platform/bytes/secret_wipe.h"

namespace pelk::gmtls {

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX *p) const { EVP_MAC_CTX_free(p); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const uint8_t *sm2_id() {
    // Used with kSm2IdLen, which leaves out the terminating zero: 16 of the array's 17 bytes.
    return reinterpret_cast<const uint8_t *>(kSm2Id);
}

// A digest context for SM2 with SM3 whose key context carries the ID.
MdCtxPtr sm2_md_ctx(EVP_PKEY *key) {
    if (key == nullptr || !is_sm2_key(key)) {
        return nullptr;
    }
    MdCtxPtr md(EVP_MD_CTX_new());
    PkeyCtxPtr pctx(EVP_PKEY_CTX_new(key, nullptr));
    // The ID has to be set before the digest is initialised, because SM2 hashes it ahead of the
    // message. Signer and verifier need the same ID, or the signature does not match.
    if (!md || !pctx || EVP_PKEY_CTX_set1_id(pctx.get(), sm2_id(), kSm2IdLen) <= 0) {
        return nullptr;
    }
    // Freed by free_md_with_pkey: the digest context does not own it.
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.release());
    return md;
}

// EVP_MD_CTX_set_pkey_ctx does not free a key context it was handed.
void free_md_with_pkey(MdCtxPtr &md) {
    if (md) {
        // Fetch the pointer before detaching it: once the digest context is set to null, nothing
        // else refers to the key context.
        EVP_PKEY_CTX *p = EVP_MD_CTX_get_pkey_ctx(md.get());
        EVP_MD_CTX_set_pkey_ctx(md.get(), nullptr);
        EVP_PKEY_CTX_free(p);
        md.reset();
    }
}

}  // namespace

bool system_random(uint8_t *out, size_t len) {
    // RAND_bytes takes an int, so a longer request is refused instead of being cut by the cast.
    return len <= static_cast<size_t>(INT32_MAX) && RAND_bytes(out, static_cast<int>(len)) == 1;
}

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept {
    // Without this test a self-move would wipe the very value it is meant to keep.
    if (this != &other) {
        wipe();
        buf_ = std::move(other.buf_);
    }
    return *this;
}

// s must not point into this object's own buffer, since wipe() clears that before the copy. Wiping
// first also matters because assigning a longer value may release the old memory.
void SecretBytes::assign(std::span<const uint8_t> s) {
    wipe();
    buf_.assign(s.begin(), s.end());
}

void SecretBytes::wipe() {
    if (!buf_.empty()) {
        // Overwrite while size() still covers the bytes; clear() alone would only drop the count
        // and leave them in memory.
        pelk::wipe_secret(buf_.data(), buf_.size());
    }
    buf_.clear();
}

Sm3Hash::Sm3Hash() : ctx_(EVP_MD_CTX_new()) {
    // A constructor cannot return false, so a failed setup leaves ctx_ null, and update() and
    // peek() then report the failure.
    if (ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sm3(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = nullptr;
    }
}

Sm3Hash::~Sm3Hash() {
    EVP_MD_CTX_free(ctx_);
}

bool Sm3Hash::update(std::span<const uint8_t> data) {
    return ctx_ != nullptr && EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1;
}

bool Sm3Hash::peek(Sm3Digest &out) const {
    if (ctx_ == nullptr) {
        return false;
    }
    // Finalising ends a digest context, so it is done on a copy; ctx_ stays open and update() can
    // go on after a peek.
    MdCtxPtr copy(EVP_MD_CTX_new());
    unsigned int n = 0;
    return copy && EVP_MD_CTX_copy_ex(copy.get(), ctx_) == 1 &&
           EVP_DigestFinal_ex(copy.get(), out.data(), &n) == 1 && n == out.size();
}

bool sm3(std::span<const uint8_t> data, Sm3Digest &out) {
    unsigned int n = 0;
    return EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sm3(), nullptr) == 1 &&
           n == out.size();
}

bool hmac_sm3(std::span<const uint8_t> key, std::span<const std::span<const uint8_t>> parts,
              Sm3Digest &out) {
    // Fetched once: the lookup is far dearer than the MAC of a record.
    static EVP_MAC *const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    // The static is initialised once, so a failed fetch is remembered and later calls fail here
    // too.
    if (mac == nullptr) {
        return false;
    }
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
    // A writable array because the parameter constructor takes a non-const char pointer; the
    // length 0 below makes it use strlen.
    char digest[] = "SM3";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) {
        return false;
    }
    // Feeding the parts in turn gives the same MAC as their concatenation, without building a
    // joined buffer.
    for (auto p : parts) {
        if (EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1) {
            return false;
        }
    }
    size_t n = 0;
    return EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) == 1 && n == out.size();
}

// Fills out with successive 32-byte blocks HMAC(secret, A(i) + label + seed). After false, out may
// already hold some of them and must not be used.
bool prf_sm3(std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> seed,
             std::span<uint8_t> out) {
    const std::span<const uint8_t> label_bytes(reinterpret_cast<const uint8_t *>(label.data()),
                                               label.size());
    // A(1) = HMAC(secret, label + seed); A(i) = HMAC(secret, A(i-1)).
    Sm3Digest a{};
    const std::span<const uint8_t> first[] = {label_bytes, seed};
    if (!hmac_sm3(secret, first, a)) {
        return false;
    }
    size_t done = 0;
    Sm3Digest block{};
    bool ok = true;
    while (ok && done < out.size()) {
        const std::span<const uint8_t> parts[] = {a, label_bytes, seed};
        ok = hmac_sm3(secret, parts, block);
        if (ok) {
            // The last block is cut to what is still needed: for 48 bytes the first pass copies 32
            // and the second 16.
            size_t n = std::min(block.size(), out.size() - done);
            std::memcpy(out.data() + done, block.data(), n);
            done += n;
            // a is both input and output of this step, which works because the MAC has absorbed it
            // before the result is written.
            const std::span<const uint8_t> next[] = {a};
            ok = hmac_sm3(secret, next, a);
        }
    }
    // The loop records a failure in ok instead of returning, so both buffers are wiped in that
    // case as well.
    pelk::wipe_secret(a.data(), a.size());
    pelk::wipe_secret(block.data(), block.size());
    return ok;
}

bool sm4_cbc(bool encrypt, std::span<const uint8_t> key, std::span<const uint8_t> iv,
             std::span<const uint8_t> in, std::span<uint8_t> out) {
    // OpenSSL gets key and IV as bare pointers, so a short span would be read past its end.
    // Padding is off, so the input must be whole blocks: 48 bytes give 48, while 40 are refused.
    if (key.size() != kKeyLen || iv.size() != kBlockLen || in.size() % kBlockLen != 0 ||
        out.size() < in.size() || in.size() > static_cast<size_t>(INT32_MAX)) {
        return false;
    }
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, key.data(), iv.data(),
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return false;
    }
    int n = 0;
    // Empty input skips the update, writes nothing and still succeeds.
    if (!in.empty() &&
        EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1) {
        return false;
    }
    int tail = 0;
    return EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) == 1 &&
           static_cast<size_t>(n + tail) == in.size();
}

bool is_sm2_key(const EVP_PKEY *key) {
    // OpenSSL types keys on the SM2 curve as SM2, and only such keys get the
    // SM2 algorithms from EVP; an EC-typed key would sign with ECDSA.
    return key != nullptr && EVP_PKEY_is_a(key, "SM2");
}

bool sm2_sign(EVP_PKEY *key, std::span<const uint8_t> msg, std::vector<uint8_t> &sig) {
    MdCtxPtr md = sm2_md_ctx(key);
    if (!md) {
        return false;
    }
    size_t len = 0;
    // The first EVP_DigestSign call only asks for the largest signature size. The DER encoding
    // varies in length, so sig is cut to the real length after the second call, or emptied if that
    // fails.
    bool ok = EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key) == 1 &&
              EVP_DigestSign(md.get(), nullptr, &len, msg.data(), msg.size()) == 1;
    if (ok) {
        sig.resize(len);
        ok = EVP_DigestSign(md.get(), sig.data(), &len, msg.data(), msg.size()) == 1;
        sig.resize(ok ? len : 0);
    }
    free_md_with_pkey(md);
    return ok;
}

bool sm2_verify(EVP_PKEY *key, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
    MdCtxPtr md = sm2_md_ctx(key);
    if (!md) {
        return false;
    }
    // A wrong signature gives 0 and other errors may give a negative value; comparing with 1 turns
    // both into false.
    bool ok = EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key) == 1 &&
              EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    free_md_with_pkey(md);
    return ok;
}

bool sm2_encrypt(EVP_PKEY *key, std::span<const uint8_t> plain, std::vector<uint8_t> &cipher) {
    if (!is_sm2_key(key)) {
        return false;
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data(), plain.size()) != 1) {
        return false;
    }
    // The queried size is an upper bound, so the buffer is shrunk once the real length is known.
    cipher.resize(len);
    if (EVP_PKEY_encrypt(ctx.get(), cipher.data(), &len, plain.data(), plain.size()) != 1) {
        cipher.clear();
        return false;
    }
    cipher.resize(len);
    return true;
}

bool sm2_decrypt(EVP_PKEY *key, std::span<const uint8_t> cipher, SecretBytes &plain) {
    if (!is_sm2_key(key) || cipher.empty()) {
        return false;
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, cipher.data(), cipher.size()) != 1) {
        return false;
    }
    // Decrypts into a buffer of the queried size, then copies only the len bytes actually
    // produced. plain is left untouched on failure.
    SecretBytes buf(len);
    if (EVP_PKEY_decrypt(ctx.get(), buf.data(), &len, cipher.data(), cipher.size()) != 1 ||
        len > buf.size()) {
        return false;
    }
    plain.assign(buf.span().first(len));
    return true;
}

// OpenSSL takes the ID from the certificate whose signature it checks, so this must run on a
// certificate before its chain is verified.
bool set_sm2_id(X509 *cert) {
    if (cert == nullptr) {
        return false;
    }
    ASN1_OCTET_STRING *id = ASN1_OCTET_STRING_new();
    if (id == nullptr || ASN1_OCTET_STRING_set(id, sm2_id(), static_cast<int>(kSm2IdLen)) != 1) {
        // Ownership has not passed to the certificate yet, so the string is freed here; null is
        // accepted.
        ASN1_OCTET_STRING_free(id);
        return false;
    }
    X509_set0_distinguishing_id(cert, id);  // takes ownership
    return true;
}

}  // namespace pelk::gmtls
