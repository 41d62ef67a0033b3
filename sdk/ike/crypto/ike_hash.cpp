/*
 * Computes hashes, HMACs and HMAC-based PRFs on top of the crypto library's EVP interface.
 * hash_get returns a row of a table built on first use; the row's functions work on one context
 * per hash type, where a mode flag decides whether Update feeds the plain digest or the HMAC. A
 * PRF from prf_alloc takes just the digest name and size from its row, and runs Init, Update and
 * Final on copies of its own keyed state.
 */
#include "sdk/ike/crypto/ike_hash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <mutex>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ipsc_base/base/ipsc_log.h"

namespace ike {

// Holds a digest and an HMAC context side by side; mac_mode tells which one HashUpdate feeds.
struct hash_ctx {
    const char *digest_name;
    uint32_t size;
    EVP_MD_CTX *md;
    EVP_MAC_CTX *mac;
    bool mac_mode;
};

namespace {

EVP_MAC *HmacAlgorithm() {
    static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

const EVP_MD *DigestOf(const hash_ctx *ctx) {
    return EVP_get_digestbyname(ctx->digest_name);
}

// Keys an HMAC context with the hash of ctx. A zero-length key is passed as
// an empty buffer: a null key would keep the context's previous key.
bool KeyMac(EVP_MAC_CTX *mac, const hash_ctx *ctx, const uint8_t *key, uint32_t len) {
    static const uint8_t kEmpty[1] = {0};
    // The length 0 given for the digest name makes the library measure the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                         const_cast<char *>(ctx->digest_name), 0),
        OSSL_PARAM_construct_end(),
    };
    return mac != nullptr && EVP_MAC_init(mac, key != nullptr ? key : kEmpty, len, params) == 1;
}

void HashInit(hash_ctx *ctx) {
    // Sends later updates to the digest again, even if an HMAC on this row was started and not
    // finished.
    ctx->mac_mode = false;
    (void)EVP_DigestInit_ex(ctx->md, DigestOf(ctx), nullptr);
}

void HashUpdate(hash_ctx *ctx, const uint8_t *data, uint32_t len) {
    // Returns before data is looked at, so a null pointer with length 0 is fine.
    if (len == 0) {
        return;
    }
    if (ctx->mac_mode) {
        (void)EVP_MAC_update(ctx->mac, data, len);
    } else {
        (void)EVP_DigestUpdate(ctx->md, data, len);
    }
}

void HashFinal(uint8_t *digest, hash_ctx *ctx) {
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx->md, digest, &n) != 1) {
        // The caller gets no error code, so a failed final leaves a defined value of zeros.
        std::memset(digest, 0, ctx->size);
    }
}

void HmacInit(hash *h, const uint8_t *key, uint32_t len) {
    hmac_init(h, key, len);
}

void HmacFinal(uint8_t *digest, hash *h) {
    hmac_final(digest, h);
}

// The four rows have a context each but share one digest buffer, so a result left there lasts
// until another computation writes to it, whatever its hash type.
struct Rows {
    hash_ctx contexts[4];
    uint8_t digest[HASH_MAX];
    hash rows[4];
};

Rows &Table() {
    // Built once and not freed, so the row and context pointers handed out stay valid for the life
    // of the process.
    static Rows *table = [] {
        auto *t = new Rows{};
        struct HashRow {
            uint32_t type, id, size;
            int32_t ctxsize;
            const char *name;
        };
        // The third number is the digest length in bytes. The name must be one the library knows,
        // as it serves both the digest lookup and the HMAC parameter.
        const HashRow kinds[4] = {{HASH_MD5, 5, 16, 92, "MD5"},
                                  {HASH_SHA1, 6, 20, 96, "SHA1"},
                                  {HASH_SHA2_256, 8, 32, 112, "SHA256"},
                                  {HASH_SHA2_512, 10, 64, 216, "SHA512"}};
        for (int i = 0; i < 4; ++i) {
            hash_ctx &c = t->contexts[i];
            c.digest_name = kinds[i].name;
            c.size = kinds[i].size;
            c.md = EVP_MD_CTX_new();
            c.mac = EVP_MAC_CTX_new(HmacAlgorithm());
            t->rows[i] = hash{kinds[i].type, kinds[i].id,      kinds[i].size, &c,
                              t->digest,     kinds[i].ctxsize, nullptr,       HashInit,
                              HashUpdate,    HashFinal,        HmacInit,      HmacFinal};
        }
        return t;
    }();
    return *table;
}

// The private context of an HMAC PRF: the keyed state, kept untouched, and the
// working copy of one computation.
struct prf_hash_ctx {
    hash *h;
    EVP_MAC_CTX *saved;
    EVP_MAC_CTX *work;
};

int PrfInit(void *arg) {
    auto *c = static_cast<prf_hash_ctx *>(arg);
    // Drops a copy left by an unfinished computation. Duplicating the saved context starts a new
    // one under the same key without keying again, and leaves the saved state unchanged.
    EVP_MAC_CTX_free(c->work);
    c->work = EVP_MAC_CTX_dup(c->saved);
    return c->work != nullptr ? 0 : 1;
}

int PrfUpdate(void *arg, const uint8_t *data, uint32_t len) {
    auto *c = static_cast<prf_hash_ctx *>(arg);
    if (len == 0) {
        return 0;
    }
    return c->work != nullptr && data != nullptr && EVP_MAC_update(c->work, data, len) == 1 ? 0 : 1;
}

int PrfFinal(uint8_t *digest, void *arg) {
    auto *c = static_cast<prf_hash_ctx *>(arg);
    size_t n = 0;
    // Final uses up the working copy, so PrfInit must run before the next computation. digest
    // needs room for hashsize bytes, on failure as well.
    const bool ok = c->work != nullptr && EVP_MAC_final(c->work, digest, &n, c->h->hashsize) == 1;
    EVP_MAC_CTX_free(c->work);
    c->work = nullptr;
    if (!ok) {
        std::memset(digest, 0, c->h->hashsize);
        DDM_LOG(kIke, kError, "[%lu][Prf final failed][reason:hmac error]");
    }
    return ok ? 0 : 1;
}

}  // namespace

hash *hash_get(uint32_t type) {
    for (hash &h : Table().rows) {
        if (h.type == type) {
            return &h;
        }
    }
    return nullptr;
}

uint32_t hash_blocksize(const hash *h) {
    return h != nullptr && h->type == HASH_SHA2_512 ? 128 : 64;
}

void hmac_init(hash *h, const uint8_t *key, uint32_t len) {
    if (h == nullptr || (key == nullptr && len != 0)) {
        DDM_LOG(kIke, kError, "[%lu][Hmac init failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    // The flag is set just when keying worked. After a failure hmac_final finds it clear and
    // writes zeros, the one sign the caller gets besides the log.
    h->ctx->mac_mode = KeyMac(h->ctx->mac, h->ctx, key, len);
    if (!h->ctx->mac_mode) {
        DDM_LOG(kIke, kError, "[%lu][Hmac init failed][reason:hmac error]");
    }
}

void hmac_final(uint8_t *digest, hash *h) {
    if (h == nullptr || digest == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Hmac final failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    size_t n = 0;
    if (!h->ctx->mac_mode || EVP_MAC_final(h->ctx->mac, digest, &n, h->hashsize) != 1) {
        std::memset(digest, 0, h->hashsize);
        DDM_LOG(kIke, kError, "[%lu][Hmac final failed][reason:hmac error]");
    }
    // A second hmac_final without a new hmac_init therefore gives zeros.
    h->ctx->mac_mode = false;
}

prf *prf_alloc(uint32_t type, uint32_t hash_type, const uint8_t *key, uint32_t len) {
    if (type != PRF_HMAC) {
        DDM_LOG(kIke, kError, "[%lu][Alloc prf failed][reason:unknown PRF type %d]",
                static_cast<int>(type));
        return nullptr;
    }
    hash *h = hash_get(hash_type);
    if (h == nullptr) {
        return nullptr;
    }
    if (key == nullptr && len != 0) {
        DDM_LOG(kIke, kError, "[%lu][Alloc prf failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return nullptr;
    }
    auto *p = static_cast<prf *>(VOS_Malloc(IKE_MEM_MID, sizeof(prf)));
    auto *c = static_cast<prf_hash_ctx *>(VOS_Malloc(IKE_MEM_MID, sizeof(prf_hash_ctx)));
    EVP_MAC_CTX *saved = EVP_MAC_CTX_new(HmacAlgorithm());
    // Allocated together and checked once, so a single branch releases whatever was obtained.
    if (p == nullptr || c == nullptr || saved == nullptr) {
        (void)VOS_Free(p);
        (void)VOS_Free(c);
        EVP_MAC_CTX_free(saved);
        DDM_LOG(kIke, kError, "[%lu][Alloc prf failed][reason:malloc failed][line:%d]", __LINE__);
        return nullptr;
    }
    // The key is absorbed here and no pointer to it is kept. The row's context is read for its
    // digest name alone, so a hash in progress on that row is not disturbed.
    if (!KeyMac(saved, h->ctx, key, len)) {
        (void)VOS_Free(p);
        (void)VOS_Free(c);
        EVP_MAC_CTX_free(saved);
        DDM_LOG(kIke, kError, "[%lu][Alloc prf failed][reason:hmac error]");
        return nullptr;
    }
    *c = prf_hash_ctx{h, saved, nullptr};
    *p = prf{PRF_HMAC, c, static_cast<uint16_t>(h->hashsize), PrfInit, PrfUpdate, PrfFinal};
    return p;
}

void prf_free(prf *p) {
    if (p == nullptr) {
        return;
    }
    auto *c = static_cast<prf_hash_ctx *>(p->prfctx);
    if (c != nullptr) {
        // The library wipes the keyed pads of a MAC context it frees.
        EVP_MAC_CTX_free(c->saved);
        EVP_MAC_CTX_free(c->work);
        OPENSSL_cleanse(c, sizeof *c);
        (void)VOS_Free(c);
    }
    // Wiped last, after prfctx has been read from it.
    OPENSSL_cleanse(p, sizeof *p);
    (void)VOS_Free(p);
}

}  // namespace ike
