// The cipher and integrity tables of ESP and their crypto: CBC through EVP,
// HMAC through precomputed digest states.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/bytes/secret_wipe.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsec/esp/esp_xform.h"

namespace {

// Single DES lives only in the legacy provider. It is loaded into a library
// context of its own, so that the process keeps its default providers.
class DesSource {
public:
    const EVP_CIPHER *Get() {
        const std::lock_guard lock(mutex_);
        if (!tried_) {
            tried_ = true;
            ctx_ = OSSL_LIB_CTX_new();
            if (ctx_ != nullptr) {
                legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
                base_ = OSSL_PROVIDER_load(ctx_, "default");
                if (legacy_ != nullptr && base_ != nullptr) {
                    cipher_ = EVP_CIPHER_fetch(ctx_, "DES-CBC", nullptr);
                }
            }
        }
        return cipher_;
    }
    ~DesSource() {
        EVP_CIPHER_free(cipher_);
        if (legacy_ != nullptr) {
            (void)OSSL_PROVIDER_unload(legacy_);
        }
        if (base_ != nullptr) {
            (void)OSSL_PROVIDER_unload(base_);
        }
        OSSL_LIB_CTX_free(ctx_);
    }

private:
    std::mutex mutex_;
    bool tried_ = false;
    OSSL_LIB_CTX *ctx_ = nullptr;
    OSSL_PROVIDER *legacy_ = nullptr;
    OSSL_PROVIDER *base_ = nullptr;
    EVP_CIPHER *cipher_ = nullptr;
};

DesSource &Des() {
    static DesSource source;
    return source;
}

const EVP_CIPHER *CipherOf(uint32_t id, uint16_t key_len) {
    switch (id) {
        case ESP_ENC_DES:
            return Des().Get();
        case ESP_ENC_3DES:
            return EVP_des_ede3_cbc();
        case ESP_ENC_AES:
            switch (key_len) {
                case 16:
                    return EVP_aes_128_cbc();
                case 24:
                    return EVP_aes_192_cbc();
                case 32:
                    return EVP_aes_256_cbc();
                default:
                    return nullptr;
            }
        default:
            return nullptr;
    }
}

// CBC in place over sa->uiCipherLen bytes. The key schedule lives only for
// the call; freeing the context wipes it.
int32_t RunCbc(tdb *sa, uint8_t *data, int enc) {
    const EVP_CIPHER *cipher = CipherOf(sa->pstEncXform->uiId, sa->usEncKeyLen);
    if (cipher == nullptr || sa->uiCipherLen % sa->pstEncXform->usBlockSize != 0) {
        return 1;
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    int produced = 0;
    const int len = static_cast<int>(sa->uiCipherLen);
    const bool ok =
        ctx != nullptr &&
        EVP_CipherInit_ex2(ctx.get(), cipher, sa->aucEncKey, sa->aucCipherIv, enc, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
        EVP_CipherUpdate(ctx.get(), data, &produced, data, len) == 1 && produced == len;
    return ok ? 0 : 1;
}

int32_t CbcEncrypt(tdb *sa, uint8_t *data) {
    return RunCbc(sa, data, 1);
}
int32_t CbcDecrypt(tdb *sa, uint8_t *data) {
    return RunCbc(sa, data, 0);
}
int32_t NullCipher(tdb * /*sa*/, uint8_t * /*data*/) {
    return 0;
}

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestCtx NewCtx() {
    return DigestCtx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
}

}  // namespace

// The DES row's key range is 8 bytes: RFC 2405 keys carry parity bits that
// the cipher ignores, so none are set.
const enc_xform stESPNewXForm[4] = {
    {ESP_ENC_NULL, "Null", 4, 0, 24, 0, NullCipher, NullCipher},
    {ESP_ENC_DES, "DES", 8, 8, 8, 8, CbcEncrypt, CbcDecrypt},
    {ESP_ENC_3DES, "3DES", 8, 24, 24, 8, CbcEncrypt, CbcDecrypt},
    {ESP_ENC_AES, "AES", 16, 16, 32, 16, CbcEncrypt, CbcDecrypt},
};

const auth_hash stESPNewHash[4] = {
    {ESP_AUTH_HMAC_MD5, "HMAC-MD5-96", 16, 16, 92, 64, "MD5"},
    {ESP_AUTH_HMAC_SHA1, "HMAC-SHA1-96", 20, 20, 96, 64, "SHA1"},
    {ESP_AUTH_HMAC_SHA256, "HMAC-SHA2-256", 32, 32, 112, 64, "SHA256"},
    {ESP_AUTH_HMAC_SHA512, "HMAC-SHA2-512", 64, 64, 216, 128, "SHA512"},
};

const enc_xform *ESP_FindCipher(uint32_t id) {
    for (const auto &row : stESPNewXForm) {
        if (row.uiId == id) {
            return &row;
        }
    }
    return nullptr;
}

const auth_hash *ESP_FindHash(uint32_t id) {
    for (const auto &row : stESPNewHash) {
        if (row.uiId == id) {
            return &row;
        }
    }
    return nullptr;
}

size_t ESP_IcvLength(const auth_hash *hash) {
    if (hash == nullptr) {
        return 0;
    }
    switch (hash->uiId) {
        case ESP_AUTH_HMAC_SHA256:
            return 16;
        case ESP_AUTH_HMAC_SHA512:
            return 32;
        default:
            return 12;
    }
}

bool ESP_CipherAvailable(uint32_t id) {
    if (id == ESP_ENC_NULL) {
        return true;
    }
    return CipherOf(id, id == ESP_ENC_AES ? 16 : 0) != nullptr;
}

struct IPSEC_HMAC_RUN {
    EVP_MD_CTX *ctx;
};

bool IPSEC_HmacSetup(tdb *sa, const auth_hash *hash, const uint8_t *key, size_t key_len) {
    if (sa == nullptr || hash == nullptr || key_len > hash->usBlockSize ||
        (key == nullptr && key_len != 0)) {
        return false;
    }
    const EVP_MD *md = EVP_get_digestbyname(hash->pcDigest);
    DigestCtx inner = NewCtx();
    DigestCtx outer = NewCtx();
    if (md == nullptr || inner == nullptr || outer == nullptr) {
        return false;
    }
    // K XOR ipad and K XOR opad over the whole block (RFC 2104 section 2),
    // on a local copy: the caller's key is left as it was.
    uint8_t pad[128];
    std::memset(pad, 0x36, sizeof pad);
    for (size_t i = 0; i < key_len; ++i) {
        pad[i] = static_cast<uint8_t>(key[i] ^ 0x36);
    }
    bool ok = EVP_DigestInit_ex(inner.get(), md, nullptr) == 1 &&
              EVP_DigestUpdate(inner.get(), pad, hash->usBlockSize) == 1;
    std::memset(pad, 0x5C, sizeof pad);
    for (size_t i = 0; i < key_len; ++i) {
        pad[i] = static_cast<uint8_t>(key[i] ^ 0x5C);
    }
    ok = ok && EVP_DigestInit_ex(outer.get(), md, nullptr) == 1 &&
         EVP_DigestUpdate(outer.get(), pad, hash->usBlockSize) == 1;
    pelk::wipe_secret(pad, sizeof pad);
    if (!ok) {
        return false;
    }
    IPSEC_HmacFree(sa);
    sa->pInnerCtx = inner.release();
    sa->pOuterCtx = outer.release();
    return true;
}

void IPSEC_HmacFree(tdb *sa) {
    // Freeing a digest context wipes its state.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(sa->pInnerCtx));
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(sa->pOuterCtx));
    sa->pInnerCtx = nullptr;
    sa->pOuterCtx = nullptr;
}

IPSEC_HMAC_RUN *IPSEC_HmacStart(const tdb *sa) {
    if (sa == nullptr || sa->pInnerCtx == nullptr) {
        return nullptr;
    }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == nullptr ||
        EVP_MD_CTX_copy_ex(ctx, static_cast<const EVP_MD_CTX *>(sa->pInnerCtx)) != 1) {
        EVP_MD_CTX_free(ctx);
        return nullptr;
    }
    auto *run = new (std::nothrow) IPSEC_HMAC_RUN{ctx};
    if (run == nullptr) {
        EVP_MD_CTX_free(ctx);
    }
    return run;
}

bool IPSEC_HmacUpdate(IPSEC_HMAC_RUN *run, const uint8_t *data, size_t len) {
    return run != nullptr && (len == 0 || EVP_DigestUpdate(run->ctx, data, len) == 1);
}

bool IPSEC_HmacFinish(IPSEC_HMAC_RUN *run, const tdb *sa, uint8_t *icv, size_t icv_len) {
    if (run == nullptr) {
        return false;
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    bool ok = EVP_DigestFinal_ex(run->ctx, digest, &n) == 1 && sa->pOuterCtx != nullptr &&
              EVP_MD_CTX_copy_ex(run->ctx, static_cast<const EVP_MD_CTX *>(sa->pOuterCtx)) == 1 &&
              EVP_DigestUpdate(run->ctx, digest, n) == 1;
    unsigned int m = 0;
    ok = ok && EVP_DigestFinal_ex(run->ctx, digest, &m) == 1 && icv_len <= m;
    if (ok) {
        std::memcpy(icv, digest, icv_len);
    }
    pelk::wipe_secret(digest, sizeof digest);
    IPSEC_HmacAbort(run);
    return ok;
}

void IPSEC_HmacAbort(IPSEC_HMAC_RUN *run) {
    if (run != nullptr) {
        EVP_MD_CTX_free(run->ctx);
        delete run;
    }
}
