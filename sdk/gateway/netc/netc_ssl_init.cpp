// TLS library start for the whole process.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <signal.h>

#include <mutex>

#include "sdk/core/log/ddm_log.h"
#include "sdk/gateway/netc/netc_ssl.h"

void netc_ignore_sigpipe() {
    // OpenSSL writes to its socket without MSG_NOSIGNAL: a gateway that
    // closes its side must not end the process with SIGPIPE.
    static std::once_flag once;
    std::call_once(once, [] { (void)signal(SIGPIPE, SIG_IGN); });
}

uint32_t SSL_Threadsafe_Setup() {
    return 0;
}

void NETC_Ssl_Openssl_Init() {
    static std::once_flag once;
    std::call_once(once, [] {
        netc_ignore_sigpipe();
        (void)OPENSSL_init_ssl(0, nullptr);
        (void)OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                               nullptr);
        (void)OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                                  nullptr);
        if (SSL_Threadsafe_Setup() != 0) {
            DDM_LOG(kNetc, kError, "[%lu][SSL init failed][reason:thread safe failed]");
        }
    });
}
