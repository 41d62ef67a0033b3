// TLS library start for the whole process.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <mutex>

#include "ddm_log.h"
#include "netc_ssl.h"

uint32_t SSL_Threadsafe_Setup() {
    return 0;
}

void NETC_Ssl_Openssl_Init() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)OPENSSL_init_ssl(0, nullptr);
        (void)OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                               nullptr);
        (void)OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                                  nullptr);
        if (SSL_Threadsafe_Setup() != 0) {
            DDM_Log_File(DDM_MOD_NETC, DDM_LOG_ERROR,
                         "[%lu][SSL init failed][reason:thread safe failed]", DDM_LOG_TAG);
        }
    });
}
