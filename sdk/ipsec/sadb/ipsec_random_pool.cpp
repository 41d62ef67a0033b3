// The IPsec random pool: 64 bytes stirred with MD5 by every refresh, whose
// bytes are XORed onto fresh bytes of the crypto library's generator. Every
// byte that leaves it carries the generator's strength; the pool only adds
// mixing.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/ipsc_random.h"
#include "sdk/ipsec/sadb/ipsec_sadb.h"

namespace {

constexpr size_t kPoolBlock = 16;  // one MD5 digest
constexpr size_t kFreshBytes = 4;

std::mutex g_pool_mutex;
uint8_t g_ucIpsecRandomPool[IPSEC_RANDOM_POOL_SIZE] = {};

// block i = MD5(data || pool || data), each block over the pool as the
// previous blocks left it.
void StirLocked(const uint8_t *data, size_t length) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (ctx == nullptr) {
        return;
    }
    for (size_t i = 0; i < IPSEC_RANDOM_POOL_SIZE / kPoolBlock; ++i) {
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
            EVP_DigestUpdate(ctx.get(), data, length) != 1 ||
            EVP_DigestUpdate(ctx.get(), g_ucIpsecRandomPool, sizeof g_ucIpsecRandomPool) != 1 ||
            EVP_DigestUpdate(ctx.get(), data, length) != 1 ||
            EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1 || n != kPoolBlock) {
            return;
        }
        std::memcpy(g_ucIpsecRandomPool + i * kPoolBlock, digest, kPoolBlock);
        OPENSSL_cleanse(digest, sizeof digest);
    }
}

bool RefreshLocked() {
    uint8_t fresh[kFreshBytes];
    if (IPSC_RandBytes(fresh, sizeof fresh) != 0) {
        return false;
    }
    StirLocked(fresh, sizeof fresh);
    OPENSSL_cleanse(fresh, sizeof fresh);
    return true;
}

}  // namespace

void IPSec_UpdateRandomPool(const uint8_t *data, size_t length) {
    if (data == nullptr && length != 0) {
        return;
    }
    const std::lock_guard lock(g_pool_mutex);
    StirLocked(data, length);
}

void IPSEC_UpdateRandomEvent(void * /*arg*/) {
    const std::lock_guard lock(g_pool_mutex);
    (void)RefreshLocked();
}

uint32_t IPSec_GetRandomBytes(uint8_t *buffer, uint32_t count) {
    if (buffer == nullptr && count != 0) {
        return 1;
    }
    const std::lock_guard lock(g_pool_mutex);
    bool ok = RefreshLocked();
    for (uint32_t j = 0; ok && j < count; ++j) {
        uint8_t fresh[kFreshBytes];
        ok = IPSC_RandBytes(fresh, sizeof fresh) == 0;
        buffer[j] =
            static_cast<uint8_t>(fresh[0] ^ g_ucIpsecRandomPool[j % IPSEC_RANDOM_POOL_SIZE]);
        OPENSSL_cleanse(fresh, sizeof fresh);
    }
    if (!ok) {
        // Never hand out bytes of a failed generator.
        if (count != 0) {
            OPENSSL_cleanse(buffer, count);
        }
        DDM_LOG(kIpsec, kError, "[%lu][Get random bytes failed][reason:random source error]");
        return 1;
    }
    return 0;
}

void IPSEC_RandomPoolSnapshot(uint8_t out[IPSEC_RANDOM_POOL_SIZE]) {
    const std::lock_guard lock(g_pool_mutex);
    std::memcpy(out, g_ucIpsecRandomPool, IPSEC_RANDOM_POOL_SIZE);
}
