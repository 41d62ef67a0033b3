// Certificates made in the test itself with the crypto library: RSA and EC
// keys, a CA, leaves signed by it with chosen alternative names.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace ike_test {

struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509 *c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

inline Key RsaKey(int bits = 2048) {
    return Key(EVP_RSA_gen(static_cast<unsigned>(bits)));
}

inline Key EcKey() {
    return Key(EVP_EC_gen("P-256"));
}

inline void AddExt(X509 *c, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, c, nullptr, nullptr, 0);
    X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (e != nullptr) {
        X509_add_ext(c, e, -1);
        X509_EXTENSION_free(e);
    }
}

// subject: "CN=..." pairs as (field, value); san: "DNS:a,IP:1.2.3.4" or "".
inline Cert MakeCert(EVP_PKEY *key, const std::vector<std::pair<std::string, std::string>> &subject,
                     const std::string &san, X509 *issuer, EVP_PKEY *issuer_key, bool ca,
                     long serial = 1) {
    Cert c(X509_new());
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400);
    X509_set_pubkey(c.get(), key);
    X509_NAME *name = X509_get_subject_name(c.get());
    for (const auto &[field, value] : subject) {
        X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(value.c_str()), -1, -1,
                                   0);
    }
    X509 *signer = issuer != nullptr ? issuer : c.get();
    X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
    if (ca) {
        AddExt(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    if (!san.empty()) {
        AddExt(c.get(), signer, NID_subject_alt_name, san.c_str());
    }
    X509_sign(c.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256());
    return c;
}

inline std::vector<uint8_t> Der(X509 *c) {
    int n = i2d_X509(c, nullptr);
    std::vector<uint8_t> out(static_cast<size_t>(n));
    unsigned char *p = out.data();
    i2d_X509(c, &p);
    return out;
}

inline std::string Pem(X509 *c) {
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

inline std::string KeyPem(EVP_PKEY *k) {
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

inline std::vector<uint8_t> NameDer(X509 *c) {
    const X509_NAME *n = X509_get_subject_name(c);
    int len = i2d_X509_NAME(n, nullptr);
    std::vector<uint8_t> out(static_cast<size_t>(len));
    unsigned char *p = out.data();
    i2d_X509_NAME(n, &p);
    return out;
}

}  // namespace ike_test
