// A client identity: a certificate and the private key that belongs to it,
// as PKCS#12 import gives it and as the keychain keeps it (class identity).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace pelk::ios {

class SecIdentity {
public:
    // Takes a reference on each; nullptr when the key does not belong to the
    // certificate.
    static std::shared_ptr<const SecIdentity> make(X509 *certificate, EVP_PKEY *key);
    ~SecIdentity();
    SecIdentity(const SecIdentity &) = delete;
    SecIdentity &operator=(const SecIdentity &) = delete;

    X509 *certificate() const { return certificate_; }
    EVP_PKEY *private_key() const { return key_; }
    // The certificate's DER bytes and their SHA-256.
    std::vector<uint8_t> certificate_der() const;
    std::vector<uint8_t> certificate_digest() const;
    // The subject's common name, or the whole subject when it has none.
    std::string label() const;

    // The identity as the keychain keeps it (a sealed item's value):
    // u32be n, n bytes of the certificate's DER, u32be n, n bytes of the key
    // as PKCS#8 DER. The caller wipes the bytes after use.
    bool encode(std::vector<uint8_t> *out) const;
    // The identity of encoded bytes; nullptr for bytes that are not one.
    static std::shared_ptr<const SecIdentity> decode(std::span<const uint8_t> bytes);

private:
    SecIdentity(X509 *certificate, EVP_PKEY *key) : certificate_(certificate), key_(key) {}

    X509 *certificate_;
    EVP_PKEY *key_;
};

using SecIdentityRef = std::shared_ptr<const SecIdentity>;

}  // namespace pelk::ios
