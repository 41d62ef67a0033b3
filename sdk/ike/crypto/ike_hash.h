// IKE hashes, HMAC (RFC 2104) and the PRF of RFC 2409. Each hash row owns one
// shared working context: a hash or HMAC computation runs Init (or
// hmac_init), Updates and Final (or hmac_final) on it, and must be finished
// before the next one starts on that row. The IKE's entries run under its
// global lock, which gives that order.
//
// A PRF object keeps its own keyed HMAC state (the key's inner and outer pads
// already absorbed) and works on a private copy of it, so PRF objects never
// disturb one another, even used alternately.
#pragma once

#include <cstdint>
#include <memory>

namespace ike {

// Hash types: the IKE phase-1 hash algorithm attribute values.
enum hash_type : uint32_t {
    HASH_MD5 = 1,
    HASH_SHA1 = 2,
    HASH_SHA2_256 = 4,
    HASH_SHA2_512 = 6,
};

inline constexpr uint32_t HASH_MAX = 64;  // largest digest (SHA-512)

struct hash_ctx;  // one working context: a digest or an HMAC in progress

struct hash {
    uint32_t type;
    uint32_t id;  // a second number nothing reads
    uint32_t hashsize;
    hash_ctx *ctx;    // the shared working context
    uint8_t *digest;  // the shared HASH_MAX-byte digest buffer
    int32_t ctxsize;  // kept for the table; the library sizes its own contexts
    hash_ctx *ctx2;   // the outer context lives inside the HMAC state: null
    void (*Init)(hash_ctx *ctx);
    void (*Update)(hash_ctx *ctx, const uint8_t *data, uint32_t len);
    void (*Final)(uint8_t *digest, hash_ctx *ctx);
    void (*HMACInit)(hash *h, const uint8_t *key, uint32_t len);
    void (*HMACFinal)(uint8_t *digest, hash *h);
};

// The row of type, or null.
hash *hash_get(uint32_t type);
// The block length HMAC pads the key to: 64 bytes, 128 for SHA-512.
uint32_t hash_blocksize(const hash *h);

// HMAC over the row's working context: hmac_init, then the row's Update with
// the data, then hmac_final writes hashsize bytes.
void hmac_init(hash *h, const uint8_t *key, uint32_t len);
void hmac_final(uint8_t *digest, hash *h);

// PRF kinds: HMAC only.
inline constexpr uint32_t PRF_HMAC = 0;

struct prf {
    uint32_t type;
    void *prfctx;
    uint16_t blocksize;  // the hash's digest size
    // 0, or 1 when the library failed (Final then writes zeros).
    int (*Init)(void *ctx);
    int (*Update)(void *ctx, const uint8_t *data, uint32_t len);
    int (*Final)(uint8_t *digest, void *ctx);
};

// A PRF keyed with key, or null: an unknown type logs (module 22), an
// unknown hash type gives null without a line.
prf *prf_alloc(uint32_t type, uint32_t hash_type, const uint8_t *key, uint32_t len);
// Wipes and frees; null is accepted.
void prf_free(prf *p);

struct PrfFreeDeleter {
    void operator()(prf *p) const { prf_free(p); }
};
// The owner of a PRF from prf_alloc.
using PrfPtr = std::unique_ptr<prf, PrfFreeDeleter>;

}  // namespace ike
