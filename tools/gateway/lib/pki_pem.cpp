/*
 * Fills in test certificates with OpenSSL and converts certificates and keys to and from PEM text
 * through memory BIOs. init_test_cert and add_cert_ext change the content a signature covers, and
 * neither signs, so the caller signs after them. Failures come back as false, an empty string, a
 * null pointer or nullopt.
 */
#include "tools/gateway/lib/pki_pem.h"

#include <fstream>
#include <memory>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace pelk::gw {
namespace {

constexpr long kValidDays = 825;
constexpr long kBackdateSeconds = 24 * 3600;  // tolerate clocks a little behind

struct BioFree {
    void operator()(BIO *p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string text_of(BIO *bio) {
    char *data = nullptr;
    // The BIO keeps ownership of these bytes, so they are copied out before the caller's BioPtr
    // frees it.
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(n));
}

}  // namespace

bool init_test_cert(X509 *cert, EVP_PKEY *key) {
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        return false;
    }
    serial[0] &= 0x7f;  // keep the serial positive
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    // The version field counts from 0, so 2 means X.509 v3, which extensions require.
    const bool ok = bn != nullptr && X509_set_version(cert, 2) == 1 &&
                    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr &&
                    X509_gmtime_adj(X509_getm_notBefore(cert), -kBackdateSeconds) != nullptr &&
                    X509_gmtime_adj(X509_getm_notAfter(cert), kValidDays * 24 * 3600) != nullptr &&
                    X509_set_pubkey(cert, key) == 1;
    BN_free(bn);
    return ok;
}

bool add_cert_ext(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Key identifier extensions read the keys through this context, so the public keys must be set
    // before such an extension is added.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) {
        return false;
    }
    // X509_add_ext stores a copy, so ext is freed whether or not it succeeds; -1 appends.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

std::string pem_of(X509 *cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
        return {};
    }
    return text_of(bio.get());
}

std::string pem_of(EVP_PKEY *key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the private key is written unencrypted.
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return {};
    }
    return text_of(bio.get());
}

gmtls::X509Ptr cert_from_pem(const std::string &pem) {
    // The BIO reads pem's bytes in place, and only the first certificate in the text is returned.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return gmtls::X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

gmtls::PkeyPtr key_from_pem(const std::string &pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return gmtls::PkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                              : nullptr);
}

std::optional<std::string> read_text_file(const std::string &path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace pelk::gw
