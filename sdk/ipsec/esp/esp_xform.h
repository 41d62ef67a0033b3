// ESP (RFC 2406) in tunnel mode for the SAs of the data plane: CBC ciphers
// (RFC 2405 DES, RFC 2451 3DES, RFC 3602 AES) and HMAC integrity truncated
// to its ICV (RFC 2403 MD5-96, RFC 2404 SHA1-96, RFC 4868 SHA-256-128 and
// SHA-512-256). Every cipher and hash comes from the crypto library's EVP
// interface; single DES from its legacy provider, when that is installed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/ipsc_base/mbuf/mbuf.h"
#include "sdk/ipsec/sadb/ipsec_sadb.h"

// Cipher ids (the PF_KEY add's cipher algorithm).
inline constexpr uint32_t ESP_ENC_NULL = 0;
inline constexpr uint32_t ESP_ENC_DES = 1;
inline constexpr uint32_t ESP_ENC_3DES = 2;
inline constexpr uint32_t ESP_ENC_AES = 3;

// Integrity ids (the PF_KEY add's integrity algorithm).
inline constexpr uint32_t ESP_AUTH_HMAC_MD5 = 3;
inline constexpr uint32_t ESP_AUTH_HMAC_SHA1 = 4;
inline constexpr uint32_t ESP_AUTH_HMAC_SHA256 = 6;
inline constexpr uint32_t ESP_AUTH_HMAC_SHA512 = 7;

// ESP header: SPI and sequence number (RFC 2406 section 2).
inline constexpr size_t ESP_HEADER_LEN = 8;
// Pad length and next header.
inline constexpr size_t ESP_TRAILER_LEN = 2;
inline constexpr size_t IPV4_HEADER_LEN = 20;
inline constexpr uint64_t IPV4_MAX_TOTAL = 0xFFFF;
inline constexpr size_t ESP_MAX_ICV = 32;

// A row of the cipher table (stESPNewXForm). encrypt/decrypt run CBC in
// place over sa->uiCipherLen bytes with sa->aucCipherIv; 0 or 1.
struct enc_xform {
    uint32_t uiId;
    const char *pcName;
    uint16_t usBlockSize;
    uint16_t usMinKey;
    uint16_t usMaxKey;
    uint16_t usIvLen;
    int32_t (*pfEncrypt)(tdb *sa, uint8_t *data);
    int32_t (*pfDecrypt)(tdb *sa, uint8_t *data);
};

// A row of an integrity table (stESPNewHash, stAHNewHash). The hash-state
// size is the row's bookkeeping figure; the states themselves are the crypto
// library's digest contexts.
struct auth_hash {
    uint32_t uiId;
    const char *pcName;
    uint16_t usKeyLen;
    uint16_t usDigestLen;
    uint16_t usStateSize;
    uint16_t usBlockSize;  // the hash's own block: 64, or 128 for SHA-512
    const char *pcDigest;  // the crypto library's digest name
};

extern const enc_xform stESPNewXForm[4];
extern const auth_hash stESPNewHash[4];

const enc_xform *ESP_FindCipher(uint32_t id);
const auth_hash *ESP_FindHash(uint32_t id);
// ICV bytes of an integrity row: 16 for SHA-256, 32 for SHA-512, 12 for the
// others, 0 without integrity.
size_t ESP_IcvLength(const auth_hash *hash);

// Sets up an ESP SA: 0, IPSEC_EINVAL for a refused algorithm or key,
// IPSEC_ENOMEM when memory runs out.
int32_t ESP_New_Init(tdb *sa, const xformsw *row, const ipsec_init_info *info);
int32_t ESP_New_Zeroize(tdb *sa);
// Protects one tunnel-mode packet (outer IPv4 header already in front).
// 0 with *out = the packet; otherwise 1, IPSEC_EINVAL, 40 or 55 with the
// packet freed. Runs under the data-plane lock.
int32_t ESP_New_Output(MBUF *m, tdb *sa, MBUF **out);
// Checks and unprotects one packet: the packet with ESP removed (outer
// header first, protocol = the next header), or null with the packet freed.
MBUF *ESP_New_Input(MBUF *m, tdb *sa);

// Shared with AH: HMAC (RFC 2104) with precomputed inner and outer states.
// Makes both states from key (at most the hash's block); false on failure.
bool IPSEC_HmacSetup(tdb *sa, const auth_hash *hash, const uint8_t *key, size_t key_len);
void IPSEC_HmacFree(tdb *sa);
// A running inner hash of one packet.
struct IPSEC_HMAC_RUN;
IPSEC_HMAC_RUN *IPSEC_HmacStart(const tdb *sa);
bool IPSEC_HmacUpdate(IPSEC_HMAC_RUN *run, const uint8_t *data, size_t len);
// Finishes inner and outer hash; writes the first icv_len bytes. Frees run.
bool IPSEC_HmacFinish(IPSEC_HMAC_RUN *run, const tdb *sa, uint8_t *icv, size_t icv_len);
void IPSEC_HmacAbort(IPSEC_HMAC_RUN *run);

// True when the cipher can run here (single DES needs the legacy provider).
bool ESP_CipherAvailable(uint32_t id);
