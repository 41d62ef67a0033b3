/*
 * Encrypts and decrypts buffers in place in CBC mode and keeps the IV chain between calls. A
 * caller picks a row with crypto_get, makes a key state with crypto_init, loads an IV with
 * crypto_init_iv, then runs crypto_encrypt or crypto_decrypt, which dispatch through the row's
 * function pointers. Those set the last ciphertext block aside without moving the chain, which
 * advances when crypto_update_iv swaps the two buffers. Single DES depends on one process-wide
 * provider holder behind a mutex, ZVC on two process-wide hooks.
 */
#include "sdk/ike/crypto/ike_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <mutex>
#include <string>

#include "platform/bytes/secret_wipe.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ipsc_base/base/ipsc_log.h"

namespace ike {

std::atomic<zvc_cbc_fn> g_pfnZvcEncrypt{nullptr};
std::atomic<zvc_cbc_fn> g_pfnZvcDecrypt{nullptr};

namespace {

// Single DES lives only in the legacy provider. It is loaded into a library
// context of its own, so that the rest of the process keeps its default
// providers untouched.
class DesSource {
public:
    // The first call does the load and later calls return its result, so a failed load stays null
    // until Reload. The pointer belongs to this object and dies with the next Reload.
    const EVP_CIPHER *Get() {
        const std::lock_guard lock(mutex_);
        if (!tried_) {
            tried_ = true;
            Load();
        }
        return cipher_;
    }
    void Reload(const char *provider) {
        const std::lock_guard lock(mutex_);
        // The old handles go first, since Load overwrites them and would leak them.
        Unload();
        provider_ = provider;
        tried_ = true;
        Load();
    }
    ~DesSource() { Unload(); }

private:
    void Load() {
        ctx_ = OSSL_LIB_CTX_new();
        if (ctx_ == nullptr) {
            return;
        }
        legacy_ = OSSL_PROVIDER_load(ctx_, provider_.c_str());
        // Once a provider is loaded explicitly, the context no longer falls back to the default
        // one, so that is loaded by name too.
        base_ = OSSL_PROVIDER_load(ctx_, "default");
        if (legacy_ != nullptr && base_ != nullptr) {
            cipher_ = EVP_CIPHER_fetch(ctx_, "DES-CBC", nullptr);
        }
        if (cipher_ == nullptr) {
            DDM_LOG(kIpsec, kError, "[%lu][Load DES failed][reason:provider %s not available]",
                    provider_.c_str());
        }
    }
    void Unload() {
        // The order matters: the cipher goes before the providers, and those before the context
        // they live in. Nulling the handles lets Unload run again after a failed Load or from the
        // destructor.
        EVP_CIPHER_free(cipher_);
        cipher_ = nullptr;
        if (legacy_ != nullptr) {
            (void)OSSL_PROVIDER_unload(legacy_);
            legacy_ = nullptr;
        }
        if (base_ != nullptr) {
            (void)OSSL_PROVIDER_unload(base_);
            base_ = nullptr;
        }
        OSSL_LIB_CTX_free(ctx_);
        ctx_ = nullptr;
    }

    std::mutex mutex_;
    bool tried_ = false;
    std::string provider_ = "legacy";
    OSSL_LIB_CTX *ctx_ = nullptr;
    OSSL_PROVIDER *legacy_ = nullptr;
    OSSL_PROVIDER *base_ = nullptr;
    EVP_CIPHER *cipher_ = nullptr;
};

DesSource &Des() {
    static DesSource source;
    return source;
}

// CBC over len bytes in place with the key state's key and receive IV (a
// local copy: only the crypto_* calls change the key state's IVs).
int RunCbc(const EVP_CIPHER *cipher, const keystate *ks, uint8_t *buf, uint16_t len, int enc) {
    if (cipher == nullptr) {
        return 1;
    }
    uint8_t iv[MAXBLK];
    std::memcpy(iv, ks->riv, sizeof iv);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int produced = 0;
    // Padding is off because the length is already whole blocks; with it on, a decrypt would hold
    // the last block back. One update then does all the work: 48 bytes in must give produced = 48,
    // and no final call is needed.
    const bool ok = ctx != nullptr &&
                    EVP_CipherInit_ex2(ctx, cipher, ks->key, iv, enc, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, buf, &produced, buf, len) == 1 && produced == len;
    EVP_CIPHER_CTX_free(ctx);  // wipes the key schedule
    pelk::wipe_secret(iv, sizeof iv);
    return ok ? 0 : 1;
}

// Checks no length itself: crypto_init has held len to the row's key range, whose largest bound,
// 32, is the size of ks->key.
cryptoerr KeepKey(keystate *ks, const uint8_t *key, uint16_t len) {
    std::memcpy(ks->key, key, len);
    ks->keylen = len;
    return EOKAY;
}

// DES: weak keys are accepted, as the key check of the library stays off;
// the parity bits do not enter the cipher, so none are set.
cryptoerr DesInit(keystate *ks, const uint8_t *key, uint16_t len) {
    if (!crypto_des_available()) {
        return ECIPHERUNAVAIL;
    }
    return KeepKey(ks, key, len);
}
int DesEncrypt(keystate *ks, uint8_t *buf, uint16_t len) {
    return RunCbc(Des().Get(), ks, buf, len, 1);
}
int DesDecrypt(keystate *ks, uint8_t *buf, uint16_t len) {
    return RunCbc(Des().Get(), ks, buf, len, 0);
}

cryptoerr IKE_Des3Init(keystate *ks, const uint8_t *key, uint16_t len) {
    return KeepKey(ks, key, len);
}
int IKE_Des3Encrypt(keystate *ks, uint8_t *buf, uint16_t len) {
    return RunCbc(EVP_des_ede3_cbc(), ks, buf, len, 1);
}
int IKE_Des3Decrypt(keystate *ks, uint8_t *buf, uint16_t len) {
    return RunCbc(EVP_des_ede3_cbc(), ks, buf, len, 0);
}

// AES takes 128, 192 and 256-bit keys only: a length between them (17 to 23,
// 25 to 31 bytes) is a key length error, not a cipher with a garbled schedule.
cryptoerr IKE_AesInit(keystate *ks, const uint8_t *key, uint16_t len) {
    if (len != 16 && len != 24 && len != 32) {
        return EKEYLEN;
    }
    return KeepKey(ks, key, len);
}
// Another length gives null, which RunCbc turns into an error.
const EVP_CIPHER *AesFor(uint16_t keylen) {
    switch (keylen) {
        case 16:
            return EVP_aes_128_cbc();
        case 24:
            return EVP_aes_192_cbc();
        case 32:
            return EVP_aes_256_cbc();
        default:
            return nullptr;
    }
}
int IKE_AesEncrypt(keystate *ks, uint8_t *buf, uint16_t len) {
    return RunCbc(AesFor(ks->keylen), ks, buf, len, 1);
}
int IKE_AesDecrypt(keystate *ks, uint8_t *buf, uint16_t len) {
    return RunCbc(AesFor(ks->keylen), ks, buf, len, 0);
}

cryptoerr IKE_ZvcInit(keystate *ks, const uint8_t *key, uint16_t len) {
    if (len != 16) {
        return EKEYLEN;
    }
    // Both hooks are required, whichever direction will run. They are read again at each
    // operation, since a hook failure can clear them later.
    if (g_pfnZvcEncrypt.load() == nullptr || g_pfnZvcDecrypt.load() == nullptr) {
        return ECIPHERUNAVAIL;
    }
    return KeepKey(ks, key, len);
}
int ZvcRun(keystate *ks, uint8_t *buf, uint16_t len, int enc) {
    // The hook gets local copies of the key and the first 16 IV bytes, so it cannot change the key
    // state through those pointers.
    uint8_t key[16];
    uint8_t iv[16];
    std::memcpy(key, ks->key, sizeof key);
    std::memcpy(iv, ks->riv, sizeof iv);
    const int rc = zvc_cbc_encrypt(key, buf, buf, len, iv, enc);
    pelk::wipe_secret(key, sizeof key);
    return rc;
}
int IKE_ZvcEncrypt(keystate *ks, uint8_t *buf, uint16_t len) {
    return ZvcRun(ks, buf, len, 1);
}
int IKE_ZvcDecrypt(keystate *ks, uint8_t *buf, uint16_t len) {
    return ZvcRun(ks, buf, len, 0);
}

// The numbers are shortest key, longest key and block size in bytes. A block size must not exceed
// MAXBLK, the size of the IV buffers and of the block saved in crypto_decrypt.
const crypto_xf transforms[] = {
    {IKE_CIPHER_DES_CBC, "Data Encryption Standard (CBC-Mode)", 8, 8, 8, nullptr, DesInit,
     DesEncrypt, DesDecrypt},
    {IKE_CIPHER_3DES_CBC, "Triple-DES (CBC-Mode)", 24, 24, 8, nullptr, IKE_Des3Init,
     IKE_Des3Encrypt, IKE_Des3Decrypt},
    {IKE_CIPHER_AES_CBC, "Advanced Encryption Standard (CBC-Mode)", 16, 32, 16, nullptr,
     IKE_AesInit, IKE_AesEncrypt, IKE_AesDecrypt},
    {IKE_CIPHER_ZVC_CBC, "ZVC (CBC-Mode)", 16, 16, 16, nullptr, IKE_ZvcInit, IKE_ZvcEncrypt,
     IKE_ZvcDecrypt},
};

// Checks an operation's arguments: whole, non-zero blocks only, so that the
// cipher never reads or writes past the buffer.
bool Acceptable(const keystate *ks, const uint8_t *buf, uint16_t len, const char *action) {
    if (ks == nullptr || ks->xf == nullptr || buf == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][%s failed][reason:invalid parameter][line:%d]", action,
                __LINE__);
        return false;
    }
    // For AES, 48 bytes pass and 40 fail, as 40 % 16 is 8. Zero needs its own test: 0 % 16 is 0,
    // and the callers' buf + len - blocksize would point before the buffer.
    if (len == 0 || len % ks->xf->blocksize != 0) {
        DDM_LOG(kIpsec, kError,
                "[%lu][%s failed][reason:length %u is not a whole number of %u-byte blocks]",
                action, static_cast<unsigned>(len), static_cast<unsigned>(ks->xf->blocksize));
        return false;
    }
    return true;
}

}  // namespace

bool crypto_des_available() {
    return Des().Get() != nullptr;
}

// provider must not be null, as it is assigned to a std::string. DES key states already made
// follow the change, since they ask for the cipher at each operation.
void crypto_des_reload_for_test(const char *provider) {
    Des().Reload(provider);
}

const crypto_xf *crypto_get(uint32_t id) {
    for (const crypto_xf &xf : transforms) {
        if (xf.type == id) {
            return &xf;
        }
    }
    return nullptr;
}

keystate *crypto_init(const crypto_xf *xf, const uint8_t *key, uint16_t len, cryptoerr *err) {
    cryptoerr ignored = EOKAY;
    cryptoerr &result = err != nullptr ? *err : ignored;
    if (xf == nullptr || (key == nullptr && len != 0)) {
        DDM_LOG(kIpsec, kError, "[%lu][Init crypto failed][reason:invalid parameter][line:%d]",
                __LINE__);
        result = xf == nullptr ? ECIPHERUNAVAIL : EKEYLEN;
        return nullptr;
    }
    if (len < xf->keymin || len > xf->keymax) {
        DDM_LOG(kIpsec, kError, "[%lu][Init crypto failed][reason:invalid key length %d]",
                static_cast<int>(len));
        result = EKEYLEN;
        return nullptr;
    }
    // Owned from here on, so the early returns below wipe and free the state.
    KeystatePtr ks(static_cast<keystate *>(VOS_Malloc(IKE_MEM_MID, sizeof(keystate))));
    if (ks == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Init crypto failed][reason:malloc failed][line:%d]",
                __LINE__);
        result = ENOCRYPTO;
        return nullptr;
    }
    // Zeroing gives both IVs a defined start: without crypto_init_iv the first operation uses an
    // IV of zeros.
    std::memset(ks.get(), 0, sizeof *ks);
    ks->xf = xf;
    ks->riv = ks->iv;
    ks->liv = ks->iv2;
    const cryptoerr rc = xf->init(ks.get(), key, len);
    if (rc != EOKAY) {
        if (rc == ECIPHERUNAVAIL) {
            DDM_LOG(kIpsec, kError, "[%lu][Init crypto failed][reason:cipher %s not available]",
                    xf->name);
        } else {
            DDM_LOG(kIpsec, kError, "[%lu][Init crypto failed][reason:weak key found for %s]",
                    xf->name);
        }
        result = rc;
        return nullptr;
    }
    result = EOKAY;
    return ks.release();
}

int crypto_init_iv(keystate *ks, const uint8_t *buf, size_t len) {
    if (ks == nullptr || (buf == nullptr && len != 0) || len > MAXBLK) {
        DDM_LOG(kIpsec, kError, "[%lu][Init crypto iv failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    // Written through riv, so after one swap it lands in iv2. A shorter IV replaces just the
    // leading bytes: with len 8 the other 24 keep their old values.
    std::memcpy(ks->riv, buf, len);
    return 0;
}

int crypto_encrypt(keystate *ks, uint8_t *buf, uint16_t len) {
    if (!Acceptable(ks, buf, len, "Encrypt")) {
        return 1;
    }
    if (ks->xf->encrypt(ks, buf, len) != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Encrypt failed][reason:%s error]", ks->xf->name);
        return 1;
    }
    // For 48 bytes of AES this keeps bytes 32 to 47. riv is unchanged, so a second call without
    // crypto_update_iv starts from the same IV.
    std::memcpy(ks->liv, buf + len - ks->xf->blocksize, ks->xf->blocksize);
    return 0;
}

int crypto_decrypt(keystate *ks, uint8_t *buf, uint16_t len) {
    if (!Acceptable(ks, buf, len, "Decrypt")) {
        return 1;
    }
    uint8_t last[MAXBLK];
    // Saved before decrypting, since the plaintext overwrites the ciphertext in the same buffer.
    std::memcpy(last, buf + len - ks->xf->blocksize, ks->xf->blocksize);
    if (ks->xf->decrypt(ks, buf, len) != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Decrypt failed][reason:%s error]", ks->xf->name);
        return 1;
    }
    // Stored after success alone, so a failed decrypt leaves both IVs as they were.
    std::memcpy(ks->liv, last, ks->xf->blocksize);
    return 0;
}

void crypto_update_iv(keystate *ks) {
    if (ks == nullptr) {
        return;
    }
    // Swaps pointers and copies no bytes. Call it once after a successful operation: a second swap
    // in a row brings the older IV back.
    uint8_t *tmp = ks->riv;
    ks->riv = ks->liv;
    ks->liv = tmp;
}

keystate *crypto_clone_keystate(const keystate *ks) {
    if (ks == nullptr) {
        return nullptr;
    }
    auto *clone = static_cast<keystate *>(VOS_Malloc(IKE_MEM_MID, sizeof(keystate)));
    if (clone == nullptr) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Clone crypto keystate failed][reason:malloc failed][line:%d]", __LINE__);
        return nullptr;
    }
    // The copied riv and liv still point into ks, so they are set again below. After one swap
    // ks->riv is ks->iv2, and the clone's riv becomes clone->iv2. Left alone, they would dangle
    // once ks is freed.
    std::memcpy(clone, ks, sizeof *clone);
    const bool swapped = ks->riv != ks->iv;
    clone->riv = swapped ? clone->iv2 : clone->iv;
    clone->liv = swapped ? clone->iv : clone->iv2;
    return clone;
}

void crypto_free_keystate(keystate *ks) {
    if (ks == nullptr) {
        return;
    }
    pelk::wipe_secret(ks, sizeof *ks);
    (void)VOS_Free(ks);
}

int zvc_cbc_encrypt(const uint8_t *key, const uint8_t *in, uint8_t *out, uint64_t len,
                    const uint8_t *iv, int enc) {
    // Read once into a local, so the pointer tested is the pointer called even if another thread
    // clears the hooks in between.
    const zvc_cbc_fn hook = enc != 0 ? g_pfnZvcEncrypt.load() : g_pfnZvcDecrypt.load();
    if (hook == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][ZVC cbc failed][reason:cipher hooks not set]");
        return 1;
    }
    uint64_t out_len = len;
    if (hook(key, iv, in, len, out, &out_len) != 0) {
        // One failure turns ZVC off in both directions: existing ZVC key states then fail too,
        // until the hooks are set again.
        g_pfnZvcEncrypt.store(nullptr);
        g_pfnZvcDecrypt.store(nullptr);
        DDM_LOG(kIpsec, kError, "[%lu][ZVC cbc failed][reason:cipher hook error]");
        return 1;
    }
    return 0;
}

}  // namespace ike
