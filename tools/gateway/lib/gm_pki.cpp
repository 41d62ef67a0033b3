/*
 * Makes, stores and reloads the GM-TLS certificates: a self-signed SM2 CA and two server
 * certificates under it, one for signing and one for encryption. load_or_make_gm_pki takes the set
 * from a directory if it is there, and otherwise has make_gm_test_pki create it and writes it out.
 * Between these steps the set travels as PEM text; gm_credentials parses that text into the
 * OpenSSL objects. Failures come back as an empty result with the reason in `error`.
 */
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
#include "tools/gateway/lib/pki_pem.h"
#include "tools/gateway/lib/tls_pki.h"

namespace pelk::gw {
namespace {

// The pointers are borrowed and must outlive the make_cert call. Set issuer and issuer_key
// together: each falls back to the certificate itself on its own, so one alone gives an issuer
// name that doesn't match the signing key. key_usage is ignored when ca is true.
struct CertTemplate {
    std::string cn;
    EVP_PKEY *key = nullptr;
    X509 *issuer = nullptr;  // nullptr: self-signed
    EVP_PKEY *issuer_key = nullptr;
    bool ca = false;
    std::string key_usage;
    std::string san;
};

// GM certificates are signed with SM2 over SM3 and the SM2 distinguishing ID.
bool sm2_sign(X509 *cert, EVP_PKEY *key) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(key, nullptr);
    // SM2 hashes the ID into the signed digest, so it must be set before EVP_DigestSignInit, and a
    // verifier has to use the same ID.
    bool ok =
        md && pctx != nullptr && EVP_PKEY_CTX_set1_id(pctx, gmtls::kSm2Id, gmtls::kSm2IdLen) == 1;
    if (ok) {
        EVP_MD_CTX_set_pkey_ctx(md.get(), pctx);
        // X509_sign_ctx returns the signature length, not 1, hence the test for above zero.
        ok = EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key) == 1 &&
             X509_sign_ctx(cert, md.get()) > 0;
        // A key context set this way stays owned by the caller. It is detached here because `md`
        // is destroyed only at return, after pctx is freed.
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
    bool ok = init_test_cert(x, tmpl.key);
    X509_NAME *name = X509_get_subject_name(x);
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char *>(tmpl.cn.c_str()),
                                          -1, -1, 0) == 1;
    // For a self-signed certificate the issuer is `x` itself, so its subject must be filled in
    // before the name is copied below.
    X509 *issuer = tmpl.issuer != nullptr ? tmpl.issuer : x;
    EVP_PKEY *issuer_key = tmpl.issuer_key != nullptr ? tmpl.issuer_key : tmpl.key;
    // Signing comes last because the signature covers the names and extensions. The "hash" key
    // identifier is computed from the public key, which must already be in place.
    ok =
        ok && X509_set_issuer_name(x, X509_get_subject_name(issuer)) == 1 &&
        add_cert_ext(x, issuer, NID_basic_constraints, tmpl.ca ? "critical,CA:TRUE" : "CA:FALSE") &&
        add_cert_ext(x, issuer, NID_subject_key_identifier, "hash") &&
        add_cert_ext(x, issuer, NID_key_usage,
                     tmpl.ca ? "critical,keyCertSign,cRLSign" : "critical," + tmpl.key_usage) &&
        (tmpl.san.empty() || add_cert_ext(x, issuer, NID_subject_alt_name, tmpl.san)) &&
        sm2_sign(x, issuer_key);
    return ok ? std::move(cert) : nullptr;
}

}  // namespace

// The CA key lives only in this call and isn't part of the bundle, so no further certificate can
// be issued under this CA later.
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
    // Both server certificates share this list. Name "gw" with addresses A and B gives
    // "DNS:gw,IP:A,IP:B".
    std::string san = "DNS:" + server_name;
    for (const std::string &ip : ip_addresses) {
        san += ",IP:" + ip;
    }
    gmtls::X509Ptr ca =
        make_cert({"pelk test gateway GM CA", ca_key.get(), nullptr, nullptr, true, "", ""});
    // Without the check on `ca`, a null issuer would make make_cert treat the certificate as its
    // own issuer.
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
    // The order must match both `fields` arrays below, which are paired with it by index.
    const char *names[5] = {"gm-ca.pem", "gm-sign.pem", "gm-sign.key", "gm-enc.pem", "gm-enc.key"};
    struct stat st {};
    // gm-sign.pem alone decides between loading and making. Once it exists, server_name and
    // ip_addresses have no effect, and another file that can't be read is an error, not a reason
    // to make a new set.
    if (::stat((dir + "/gm-sign.pem").c_str(), &st) == 0) {
        GmPemBundle pem;
        std::string *fields[5] = {&pem.ca_cert, &pem.sign_cert, &pem.sign_key, &pem.enc_cert,
                                  &pem.enc_key};
        for (int i = 0; i < 5; ++i) {
            auto text = read_text_file(dir + "/" + names[i]);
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
        // Indexes 2 and 4 are gm-sign.key and gm-enc.key, so write_text_file is told which files
        // hold private keys.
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
    c->sign_cert = cert_from_pem(pem.sign_cert);
    c->sign_key = key_from_pem(pem.sign_key);
    c->enc_cert = cert_from_pem(pem.enc_cert);
    c->enc_key = key_from_pem(pem.enc_key);
    gmtls::X509Ptr ca = cert_from_pem(pem.ca_cert);
    // The parts are parsed first and checked together, so the error doesn't say which one failed.
    // Clearing the queue keeps stale OpenSSL errors from confusing later calls on this thread.
    if (!c->sign_cert || !c->sign_key || !c->enc_cert || !c->enc_key || !ca) {
        ERR_clear_error();
        error = "cannot read the GM certificates";
        return nullptr;
    }
    // Only the CA goes into the chain; the two server certificates stay in their own fields.
    c->chain.push_back(std::move(ca));
    return c;
}

}  // namespace pelk::gw
