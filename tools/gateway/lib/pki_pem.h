// The pieces both test PKIs of the gateway (RSA and GM) share: a fresh
// certificate's common fields, its extensions, PEM text both ways, and the
// bundle's files.
#pragma once

#include <optional>
#include <string>

#include <openssl/x509.h>

#include "sdk/gateway/gmtls/gmtls_crypto.h"

namespace pelk::gw {

// Sets version 3, a random positive serial, a validity from a day back
// (clocks a little behind still accept it) for 825 days, and key as the
// subject's public key. False when any of it failed.
bool init_test_cert(X509 *cert, EVP_PKEY *key);

// Adds the extension nid with its configuration text, issuer as the issuer
// (the certificate itself when self-signed).
bool add_cert_ext(X509 *cert, X509 *issuer, int nid, const std::string &value);

// PEM text of a certificate or private key; empty when it cannot be written.
std::string pem_of(X509 *cert);
std::string pem_of(EVP_PKEY *key);

// The first certificate or private key of PEM text; null when there is none.
gmtls::X509Ptr cert_from_pem(const std::string &pem);
gmtls::PkeyPtr key_from_pem(const std::string &pem);

// A whole text file; nothing when it cannot be opened.
std::optional<std::string> read_text_file(const std::string &path);

}  // namespace pelk::gw
