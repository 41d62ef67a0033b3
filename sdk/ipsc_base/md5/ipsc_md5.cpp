// The MD5 context is the crypto library's own plain structure, driven through
// its low-level calls: they need no allocation, so an abandoned context leaks
// nothing. Those calls are marked deprecated in OpenSSL 3, but remain its
// supported MD5.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "sdk/ipsc_base/md5/ipsc_md5.h"

#include <openssl/crypto.h>

#include "sdk/ipsc_base/base/ipsc_log.h"

namespace {

void Refuse(const char *action, int line) {
    DDM_LOG(kIpsc, kError, "[%lu][%s failed][reason:invalid parameter][line:%d]", action, line);
}

}  // namespace

uint32_t IPSC_MD5Init(IPSC_MD5_CTX *context) {
    if (context == nullptr) {
        Refuse("MD5 init", __LINE__);
        return 1;
    }
    return MD5_Init(&context->stState) == 1 ? 0 : 1;
}

uint32_t IPSC_MD5Update(IPSC_MD5_CTX *context, const uint8_t *data, uint32_t length) {
    if (context == nullptr || (data == nullptr && length != 0)) {
        Refuse("MD5 update", __LINE__);
        return 1;
    }
    if (length == 0) {
        return 0;
    }
    return MD5_Update(&context->stState, data, length) == 1 ? 0 : 1;
}

uint32_t IPSC_MD5Final(uint8_t digest[IPSC_MD5_DIGEST_SIZE], IPSC_MD5_CTX *context) {
    if (digest == nullptr || context == nullptr) {
        Refuse("MD5 final", __LINE__);
        return 1;
    }
    const int ok = MD5_Final(digest, &context->stState);
    // The buffered block may hold secret bytes (a CHAP secret, a tunnel
    // password): nothing of it stays behind.
    OPENSSL_cleanse(context, sizeof *context);
    return ok == 1 ? 0 : 1;
}
