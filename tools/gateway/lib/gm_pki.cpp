#include "tools/gateway/lib/gm_pki.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "sdk/gateway/gmtls/gmtls_constants.h"
#include "sdk/gateway/gmtls/gmtls_crypto.h"
#include "tools/gateway/lib/tls_pki.h"

namespace pelk::gw {
namespace {

constexpr long kValidDays = 825;
constexpr long kBackdateSeconds = 24 * 3600;

struct BioFree {
    void operator()(BIO *p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct CertTemplate {
    std::string cn;
    EVP_PKEY *key = nullptr;
    X509 *issuer = nullptr;  // nullptr: self-signed
    EVP_PKEY *issuer_key = nullptr;
    bool ca = false;
    std::string key_usage;
    std::string san;
};

bool add_ext(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) {
        return false;
    }
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// GM certificates are signed with SM2 over SM3 and the SM2 distinguishing ID.
bool sm2_sign(X509 *cert, EVP_PKEY *key) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok =
        md && pctx != nullptr && EVP_PKEY_CTX_set1_id(pctx, gmtls::kSm2Id, gmtls::kSm2IdLen) == 1;
    if (ok) {
        EVP_MD_CTX_set_pkey_ctx(md.get(), pctx);
        ok = EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key) == 1 &&
             X509_sign_ctx(cert, md.get()) > 0;
        EVP_MD_CTX_set_pkey_ctx(md.get(), nullptr);
    }
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

gmtls::X509Ptr make_cert(const CertTemplate &tmpl) {
    gmtls::X509Ptr cert(X509_new());
    if (!cert) {
        return nullptr;
    }
    X509 *x = cert.get();
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        return nullptr;
    }
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = bn != nullptr && X509_set_version(x, 2) == 1 &&
              BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr &&
              X509_gmtime_adj(X509_getm_notBefore(x), -kBackdateSeconds) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(x), kValidDays * 24 * 3600) != nullptr &&
              X509_set_pubkey(x, tmpl.key) == 1;
    BN_free(bn);
    X509_NAME *name = X509_get_subject_name(x);
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char *>(tmpl.cn.c_str()),
                                          -1, -1, 0) == 1;
    X509 *issuer = tmpl.issuer != nullptr ? tmpl.issuer : x;
    EVP_PKEY *issuer_key = tmpl.issuer_key != nullptr ? tmpl.issuer_key : tmpl.key;
    ok = ok && X509_set_issuer_name(x, X509_get_subject_name(issuer)) == 1 &&
         add_ext(x, issuer, NID_basic_constraints, tmpl.ca ? "critical,CA:TRUE" : "CA:FALSE") &&
         add_ext(x, issuer, NID_subject_key_identifier, "hash") &&
         add_ext(x, issuer, NID_key_usage,
                 tmpl.ca ? "critical,keyCertSign,cRLSign" : "critical," + tmpl.key_usage) &&
         (tmpl.san.empty() || add_ext(x, issuer, NID_subject_alt_name, tmpl.san)) &&
         sm2_sign(x, issuer_key);
    return ok ? std::move(cert) : nullptr;
}

std::string pem_of(X509 *cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
        return {};
    }
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

std::string pem_of(EVP_PKEY *key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return {};
    }
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

gmtls::X509Ptr cert_from(const std::string &pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return gmtls::X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

gmtls::PkeyPtr key_from(const std::string &pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return gmtls::PkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                              : nullptr);
}

std::optional<std::string> read_file(const std::string &path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::optional<GmPemBundle> make_gm_test_pki(const std::string &server_name,
                                            const std::vector<std::string> &ip_addresses,
                                            std::string &error) {
    gmtls::PkeyPtr ca_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    gmtls::PkeyPtr sign_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    gmtls::PkeyPtr enc_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    if (!ca_key || !sign_key || !enc_key) {
        ERR_clear_error();
        error = "SM2 key generation failed";
        return std::nullopt;
    }
    std::string san = "DNS:" + server_name;
    for (const std::string &ip : ip_addresses) {
        san += ",IP:" + ip;
    }
    gmtls::X509Ptr ca =
        make_cert({"pelk test gateway GM CA", ca_key.get(), nullptr, nullptr, true, "", ""});
    gmtls::X509Ptr sign = ca ? make_cert({server_name + " sign", sign_key.get(), ca.get(),
                                          ca_key.get(), false, "digitalSignature", san})
                             : nullptr;
    gmtls::X509Ptr enc = ca ? make_cert({server_name + " enc", enc_key.get(), ca.get(),
                                         ca_key.get(), false, "keyEncipherment,keyAgreement", san})
                            : nullptr;
    if (!ca || !sign || !enc) {
        ERR_clear_error();
        error = "SM2 certificate signing failed";
        return std::nullopt;
    }
    GmPemBundle pem{pem_of(ca.get()), pem_of(sign.get()), pem_of(sign_key.get()), pem_of(enc.get()),
                    pem_of(enc_key.get())};
    if (pem.ca_cert.empty() || pem.sign_key.empty() || pem.enc_key.empty()) {
        error = "PEM encoding of the GM certificates failed";
        return std::nullopt;
    }
    return pem;
}

std::optional<GmPemBundle> load_or_make_gm_pki(const std::string &dir,
                                               const std::string &server_name,
                                               const std::vector<std::string> &ip_addresses,
                                               std::string &error) {
    const char *names[5] = {"gm-ca.pem", "gm-sign.pem", "gm-sign.key", "gm-enc.pem", "gm-enc.key"};
    struct stat st {};
    if (::stat((dir + "/gm-sign.pem").c_str(), &st) == 0) {
        GmPemBundle pem;
        std::string *fields[5] = {&pem.ca_cert, &pem.sign_cert, &pem.sign_key, &pem.enc_cert,
                                  &pem.enc_key};
        for (int i = 0; i < 5; ++i) {
            auto text = read_file(dir + "/" + names[i]);
            if (!text) {
                error = dir + ": cannot read " + names[i];
                return std::nullopt;
            }
            *fields[i] = *text;
        }
        return pem;
    }
    auto pem = make_gm_test_pki(server_name, ip_addresses, error);
    if (!pem) {
        return std::nullopt;
    }
    ::mkdir(dir.c_str(), 0700);
    const std::string *fields[5] = {&pem->ca_cert, &pem->sign_cert, &pem->sign_key, &pem->enc_cert,
                                    &pem->enc_key};
    for (int i = 0; i < 5; ++i) {
        bool key = i == 2 || i == 4;
        if (!write_text_file(dir + "/" + names[i], *fields[i], key, error)) {
            return std::nullopt;
        }
    }
    return pem;
}

std::shared_ptr<const gmtls::Credentials> gm_credentials(const GmPemBundle &pem,
                                                         std::string &error) {
    auto c = std::make_shared<gmtls::Credentials>();
    c->sign_cert = cert_from(pem.sign_cert);
    c->sign_key = key_from(pem.sign_key);
    c->enc_cert = cert_from(pem.enc_cert);
    c->enc_key = key_from(pem.enc_key);
    gmtls::X509Ptr ca = cert_from(pem.ca_cert);
    if (!c->sign_cert || !c->sign_key || !c->enc_cert || !c->enc_key || !ca) {
        ERR_clear_error();
        error = "cannot read the GM certificates";
        return nullptr;
    }
    c->chain.push_back(std::move(ca));
    return c;
}

}  // namespace pelk::gw
