// The path's MD5 (RFC 1321) for L2TP and PPP: the CHAP response, the tunnel
// authentication response and the hidden-AVP digests. The calling order is
// Init, any number of Updates, Final; Final wipes the context, so it must be
// initialised again before reuse. The digest is the crypto library's.
#pragma once

#include <openssl/md5.h>

#include <cstdint>

inline constexpr uint32_t IPSC_MD5_DIGEST_SIZE = 16;

// Chaining state, 64-bit bit count and the bytes of an incomplete block:
// plain data, no heap, so a context needs no release.
struct IPSC_MD5_CTX {
    MD5_CTX stState;
};

// Each returns 0, or 1 (with a log line) for a null argument: a null
// context, or null data with a non-zero length.
uint32_t IPSC_MD5Init(IPSC_MD5_CTX *context);
uint32_t IPSC_MD5Update(IPSC_MD5_CTX *context, const uint8_t *data, uint32_t length);
// Writes 16 bytes and then overwrites the whole context with zeros.
uint32_t IPSC_MD5Final(uint8_t digest[IPSC_MD5_DIGEST_SIZE], IPSC_MD5_CTX *context);
