/*
 * Makes SM2 keys and certificates in memory and bundles them as credentials for the tests.
 * make_pki() creates three keys, a self-signed CA and two server certificates signed by it;
 * credentials_of() then shares the server pair and the CA with a Credentials object. A separate
 * generator supplies repeatable random bytes. Failures to make a key, add an extension or sign
 * throw, so a test does not go on with a half-made certificate.
 */
#include "sdk/gateway/tests/gmtls/test_pki.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace pelk::gmtls::test {

namespace {

struct BioFree {
    void operator()(BIO *p) const { BIO_free(p); }
};

// The context names both certificates because some values are computed from them: "hash" for the
// subject key identifier needs the public key already set in cert.
void add_ext(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) {
        throw std::runtime_error("cannot add extension");
    }
    // X509_add_ext() stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

std::string bio_text(BIO *bio) {
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The data belongs to the BIO and has no terminating zero, so it is copied by length before
    // the BIO goes away.
    return std::string(data, static_cast<size_t>(n));
}

}  // namespace

PkeyPtr make_sm2_key() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    if (!key) {
        throw std::runtime_error("cannot make an SM2 key");
    }
    return key;
}

X509Ptr make_cert(const CertSpec &desc) {
    // Counts on across calls, so certificates from one issuer do not share a serial number.
    static long serial = 1;
    X509Ptr cert(X509_new());
    X509 *x = cert.get();
    // The value 2 stands for X.509 version 3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Offsets are in seconds from now: the default -1 day gives -86400, a start one day in the
    // past.
    X509_gmtime_adj(X509_getm_notBefore(x), desc.not_before_days * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), desc.not_after_days * 86400);
    X509_set_pubkey(x, desc.key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(desc.cn.c_str()), -1, -1, 0);
    // The two fall back separately. An issuer given without issuer_key yields a certificate that
    // names the issuer but is signed with its own key.
    X509 *issuer = desc.issuer != nullptr ? desc.issuer : x;
    EVP_PKEY *issuer_key = desc.issuer_key != nullptr ? desc.issuer_key : desc.key;
    // Must follow the subject name above, since a self-signed certificate copies the issuer name
    // from itself.
    X509_set_issuer_name(x, X509_get_subject_name(issuer));
    add_ext(x, issuer, NID_basic_constraints, desc.ca ? "critical,CA:TRUE" : "CA:FALSE");
    add_ext(x, issuer, NID_subject_key_identifier, "hash");
    if (desc.ca) {
        add_ext(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else if (!desc.key_usage.empty()) {
        add_ext(x, issuer, NID_key_usage, "critical," + desc.key_usage);
    }
    if (!desc.san.empty()) {
        add_ext(x, issuer, NID_subject_alt_name, desc.san);
    }
    // Signed with the SM2 distinguishing ID, as GM certificates are.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(issuer_key, nullptr);
    EVP_PKEY_CTX_set1_id(pctx, kSm2Id, kSm2IdLen);
    // Attached before EVP_DigestSignInit() because SM2 hashes the ID ahead of the message. The
    // signing comes last, as it covers the names, dates and extensions set above.
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx);
    bool ok = EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, issuer_key) == 1 &&
              X509_sign_ctx(x, md.get()) > 0;
    // The caller keeps ownership of a context set this way, so it is detached before being freed
    // and md is not left pointing at it. The result is checked only after this cleanup.
    EVP_MD_CTX_set_pkey_ctx(md.get(), nullptr);
    EVP_PKEY_CTX_free(pctx);
    if (!ok) {
        throw std::runtime_error("cannot sign certificate");
    }
    return cert;
}

std::string to_pem(X509 *cert) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    return bio_text(bio.get());
}

std::string to_pem(EVP_PKEY *key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted and loads without a password.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return bio_text(bio.get());
}

Pki make_pki(const std::string &host, const std::string &ca_name) {
    Pki p;
    p.ca_key = make_sm2_key();
    p.sign_key = make_sm2_key();
    p.enc_key = make_sm2_key();
    p.ca = make_cert({.cn = ca_name, .key = p.ca_key.get(), .ca = true, .not_after_days = 365});
    const std::string san = "DNS:" + host + ",IP:127.0.0.1";
    // Both server certificates carry the same names and issuer; the key usage tells the signing
    // one from the encryption one.
    p.sign = make_cert({.cn = host + " sign",
                        .key = p.sign_key.get(),
                        .issuer = p.ca.get(),
                        .issuer_key = p.ca_key.get(),
                        .key_usage = "digitalSignature",
                        .san = san});
    p.enc = make_cert({.cn = host + " enc",
                       .key = p.enc_key.get(),
                       .issuer = p.ca.get(),
                       .issuer_key = p.ca_key.get(),
                       .key_usage = "keyEncipherment,keyAgreement",
                       .san = san});
    return p;
}

std::shared_ptr<Credentials> credentials_from(X509 *sign, EVP_PKEY *sign_key, X509 *enc,
                                              EVP_PKEY *enc_key, X509 *ca) {
    auto c = std::make_shared<Credentials>();
    // Each reset() takes over one reference, so one is added first and the caller's own handles
    // stay valid. Without a CA the chain stays empty.
    X509_up_ref(sign);
    c->sign_cert.reset(sign);
    EVP_PKEY_up_ref(sign_key);
    c->sign_key.reset(sign_key);
    X509_up_ref(enc);
    c->enc_cert.reset(enc);
    EVP_PKEY_up_ref(enc_key);
    c->enc_key.reset(enc_key);
    if (ca != nullptr) {
        X509_up_ref(ca);
        c->chain.emplace_back(ca);
    }
    return c;
}

std::shared_ptr<Credentials> credentials_of(const Pki &pki) {
    return credentials_from(pki.sign.get(), pki.sign_key.get(), pki.enc.get(), pki.enc_key.get(),
                            pki.ca.get());
}

RandomFn seeded_random(uint32_t seed) {
    // Copies of the returned function share this counter, so they continue one stream instead of
    // repeating it.
    auto counter = std::make_shared<uint64_t>(0);
    return [seed, counter](uint8_t *out, size_t len) {
        while (len > 0) {
            uint8_t in[12];
            std::memcpy(in, &seed, 4);
            uint64_t c = (*counter)++;
            std::memcpy(in + 4, &c, 8);
            Sm3Digest d{};
            if (!sm3(in, d)) {
                return false;
            }
            // Each digest gives up to 32 bytes and the unused rest is dropped: 40 bytes take two
            // digests and 8 bytes of the second. The output therefore depends on how requests are
            // split, not only on the seed.
            size_t n = std::min(len, d.size());
            std::memcpy(out, d.data(), n);
            out += n;
            len -= n;
        }
        return true;
    };
}

}  // namespace pelk::gmtls::test
