// IKE ciphers (RFC 2409): the cipher table, the per-SA key state with its two
// IV buffers, and CBC encryption in place with IV chaining (RFC 2409
// appendix B). Every cipher runs through the crypto library's EVP interface;
// single DES comes from its legacy provider, loaded into a library context of
// its own. Cipher 128 (ZVC) runs through two hooks that nothing in the system
// sets: without them its key state cannot be made.
//
// A key state holds key bytes: it is wiped when freed (crypto_free_keystate).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ike {

// Transform ids: the IKE phase-1 encryption algorithm attribute values.
enum transform_id : uint32_t {
    IKE_CIPHER_DES_CBC = 1,
    IKE_CIPHER_3DES_CBC = 5,
    IKE_CIPHER_AES_CBC = 7,
    IKE_CIPHER_ZVC_CBC = 128,
};

// Results of crypto_init.
enum cryptoerr : uint32_t {
    EOKAY = 0,
    ENOCRYPTO = 1,  // out of memory
    EWEAKKEY = 2,
    EKEYLEN = 3,
    // The cipher is not available here (no legacy provider for DES, no ZVC
    // hooks), or no transform was given.
    ECIPHERUNAVAIL = 4,
};

// Room for the largest IV.
inline constexpr size_t MAXBLK = 32;
inline constexpr size_t IKE_MAX_KEY_LEN = 32;

struct keystate;

struct crypto_xf {
    uint32_t type;
    const char *name;
    uint16_t keymin;
    uint16_t keymax;
    uint16_t blocksize;
    void *unused;  // null in every row
    cryptoerr (*init)(keystate *ks, const uint8_t *key, uint16_t len);
    // In place on whole blocks; 0, or 1 when the library failed.
    int (*encrypt)(keystate *ks, uint8_t *buf, uint16_t len);
    int (*decrypt)(keystate *ks, uint8_t *buf, uint16_t len);
};

struct keystate {
    const crypto_xf *xf;
    uint8_t iv[MAXBLK];
    uint8_t iv2[MAXBLK];
    uint8_t *riv;  // the IV the next operation uses
    uint8_t *liv;  // where the last ciphertext block goes
    uint16_t keylen;
    uint8_t key[IKE_MAX_KEY_LEN];  // DES 8, 3DES 24, AES 16/24/32, ZVC 16 bytes
};

// The row of transform id, or null.
const crypto_xf *crypto_get(uint32_t id);
// A new key state, or null with *err set (1 no memory, 2 weak key, 3 key
// length, 4 cipher unavailable); each failure logs to module 9.
keystate *crypto_init(const crypto_xf *xf, const uint8_t *key, uint16_t len, cryptoerr *err);
// Sets the receive IV: 0, or 1 for a null argument or more than MAXBLK bytes.
int crypto_init_iv(keystate *ks, const uint8_t *buf, size_t len);
// Encrypts len bytes in place, then keeps the last ciphertext block as the
// last-block IV. len must be a whole, non-zero number of blocks: anything
// else is refused (1) without touching the buffer or the IVs.
int crypto_encrypt(keystate *ks, uint8_t *buf, uint16_t len);
// Keeps the last ciphertext block as the last-block IV, then decrypts in
// place; the same length rule.
int crypto_decrypt(keystate *ks, uint8_t *buf, uint16_t len);
// Swaps the IV roles: the last ciphertext block becomes the next IV.
void crypto_update_iv(keystate *ks);
// A copy in new memory whose IV pointers point into the copy, with the same
// roles as in ks. Null in, null out.
keystate *crypto_clone_keystate(const keystate *ks);
// Wipes and frees a key state; null is accepted.
void crypto_free_keystate(keystate *ks);

struct KeystateFreeDeleter {
    void operator()(keystate *ks) const { crypto_free_keystate(ks); }
};
// The owner of a key state not yet handed to its exchange or SA.
using KeystatePtr = std::unique_ptr<keystate, KeystateFreeDeleter>;

// ZVC: (key 16 bytes, IV 16 bytes, input, input length, output, in/out
// length) returning 0 for success.
using zvc_cbc_fn = int (*)(const uint8_t *key, const uint8_t *iv, const uint8_t *in,
                           uint64_t in_len, uint8_t *out, uint64_t *out_len);
extern std::atomic<zvc_cbc_fn> g_pfnZvcEncrypt;
extern std::atomic<zvc_cbc_fn> g_pfnZvcDecrypt;
// Calls the encrypt (enc 1) or decrypt hook: 0, or 1 when the hook is
// missing or fails (a failure clears both hooks).
int zvc_cbc_encrypt(const uint8_t *key, const uint8_t *in, uint8_t *out, uint64_t len,
                    const uint8_t *iv, int enc);

// True when single DES can be had from the legacy provider.
bool crypto_des_available();
// Tests only: look single DES up again, from the named provider.
void crypto_des_reload_for_test(const char *provider);

}  // namespace ike
