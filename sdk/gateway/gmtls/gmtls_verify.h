// Checks of the server's certificate message: the two SM2 certificates and,
// when verification is on, both chains to the configured anchors.
#pragma once

#include <openssl/x509.h>

#include <span>
#include <string>
#include <vector>

#include "sdk/gateway/gmtls/gmtls_crypto.h"

namespace pelk::gmtls {

struct ChainCheck {
    long verify_result = X509_V_OK;  // OpenSSL's verification result number
    uint8_t alert = 0;               // 0 when the certificates are accepted
};

// Decodes each DER certificate (the whole buffer must be one certificate)
// and attaches the SM2 distinguishing ID. False on a malformed certificate.
[[nodiscard]] bool decode_chain(const std::vector<std::span<const uint8_t>> &ders,
                                std::vector<X509Ptr> &chain);

// chain[0] is the signing certificate, chain[1] the encryption certificate,
// the rest CA certificates. With `verify` the signing certificate is verified
// with the rest as untrusted helpers and must match `host` when that is not
// empty; the encryption certificate must chain to the same anchors.
ChainCheck check_server_chain(X509_STORE *store, const std::vector<X509Ptr> &chain, bool verify,
                              const std::string &host);

// The alert that reports a verification result, as a TLS stack sends it.
uint8_t alert_for_verify_result(long result);

}  // namespace pelk::gmtls
