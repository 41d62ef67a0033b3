// Certificates for the tests, made with OpenSSL's API: a CA, a signing and an
// encryption certificate for the server, and variants that must be refused.
#pragma once

#include <string>
#include <vector>

#include "sdk/gateway/gmtls/gmtls_context.h"

namespace pelk::gmtls::test {

PkeyPtr make_sm2_key();

struct CertSpec {
    std::string cn;
    EVP_PKEY *key = nullptr;  // subject key
    X509 *issuer = nullptr;   // nullptr: self-signed
    EVP_PKEY *issuer_key = nullptr;
    bool ca = false;
    std::string key_usage;  // e.g. "digitalSignature"; empty: none
    std::string san;        // e.g. "DNS:gw.test"; empty: none
    long not_before_days = -1;
    long not_after_days = 30;
};

X509Ptr make_cert(const CertSpec &desc);

std::string to_pem(X509 *cert);
std::string to_pem(EVP_PKEY *key);

// A CA with a server signing certificate (host "gw.test" and 127.0.0.1) and
// an encryption certificate.
struct Pki {
    PkeyPtr ca_key, sign_key, enc_key;
    X509Ptr ca, sign, enc;
};
Pki make_pki(const std::string &host = "gw.test", const std::string &ca_name = "Test GM Root");

std::shared_ptr<Credentials> credentials_of(const Pki &pki);
std::shared_ptr<Credentials> credentials_from(X509 *sign, EVP_PKEY *sign_key, X509 *enc,
                                              EVP_PKEY *enc_key, X509 *ca);

// A repeatable random source: SM3 in counter mode over a seed.
RandomFn seeded_random(uint32_t seed);

}  // namespace pelk::gmtls::test
