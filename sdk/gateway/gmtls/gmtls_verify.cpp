/*
 * Turns the server's DER certificates into X509 objects and decides whether the signing and
 * encryption pair is acceptable. decode_chain runs first and attaches the SM2 ID that signature
 * checks need; check_server_chain then tests count and key type, and with verification on runs
 * verify_one for each of the two leaves and compares key usage. Failures of that second stage are
 * kept as OpenSSL result numbers and mapped to a TLS alert at the end, so the caller gets both.
 */
#include "sdk/gateway/gmtls/gmtls_verify.h"

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "sdk/gateway/gmtls/gmtls_constants.h"

namespace pelk::gmtls {

namespace {

struct StoreCtxFree {
    void operator()(X509_STORE_CTX *p) const { X509_STORE_CTX_free(p); }
};
// Frees the stack alone: the certificates in it are borrowed from the chain vector, which still
// owns them.
struct StackFree {
    void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};

bool looks_like_ip(const std::string &host) {
    ASN1_OCTET_STRING *ip = a2i_IPADDRESS(host.c_str());
    bool yes = ip != nullptr;
    ASN1_OCTET_STRING_free(ip);
    return yes;
}

// Verifies `leaf` against the store with every other certificate of the
// chain as an untrusted helper; returns OpenSSL's result number.
long verify_one(X509_STORE *store, const std::vector<X509Ptr> &chain, size_t leaf,
                const std::string &host) {
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!untrusted || !ctx || store == nullptr) {
        // A missing store shares the out-of-memory result, which becomes an internal error alert
        // rather than a verdict on the certificate.
        return X509_V_ERR_OUT_OF_MEM;
    }
    for (size_t i = 0; i < chain.size(); ++i) {
        // The push does not take a reference, so chain must outlive the context. For leaf 1 the
        // signing certificate is among the helpers as well.
        if (i != leaf && sk_X509_push(untrusted.get(), chain[i].get()) <= 0) {
            return X509_V_ERR_OUT_OF_MEM;
        }
    }
    if (X509_STORE_CTX_init(ctx.get(), store, chain[leaf].get(), untrusted.get()) != 1) {
        return X509_V_ERR_OUT_OF_MEM;
    }
    // The parameters belong to the context and are not freed here; they have to be set before
    // X509_verify_cert runs.
    X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_depth(param, kVerifyDepth);
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    if (!host.empty()) {
        // Addresses and names are matched against different certificate fields, so the kind of
        // host picks the call. This only sets the expectation; the comparison happens during
        // verification.
        int ok = looks_like_ip(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                     : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
        if (ok != 1) {
            return X509_V_ERR_HOSTNAME_MISMATCH;
        }
    }
    if (X509_verify_cert(ctx.get()) == 1) {
        return X509_V_OK;
    }
    long err = X509_STORE_CTX_get_error(ctx.get());
    // A failed verification must not come back as X509_V_OK, which callers read as acceptance.
    return err == X509_V_OK ? X509_V_ERR_UNSPECIFIED : err;
}

// Key usage, when the certificate states one, must allow the key's role.
bool usage_allows(X509 *cert, uint32_t wanted) {
    // OpenSSL returns UINT32_MAX when the extension is absent, which is allowed. One matching bit
    // is enough: with encipherment or agreement wanted (0x20 | 0x08), a certificate stating only
    // agreement gives 0x08 and passes.
    uint32_t ku = X509_get_key_usage(cert);
    return ku == UINT32_MAX || (ku & wanted) != 0;
}

}  // namespace

bool decode_chain(const std::vector<std::span<const uint8_t>> &ders, std::vector<X509Ptr> &chain) {
    chain.clear();
    for (auto der : ders) {
        const unsigned char *p = der.data();
        if (der.size() > static_cast<size_t>(INT32_MAX)) {
            return false;
        }
        X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        // d2i_X509 moves p past what it parsed, so p short of the end means trailing bytes: a
        // 900-byte buffer whose certificate ends at 898 is refused. On failure, chain keeps the
        // certificates decoded before.
        if (!x || p != der.data() + der.size() || !set_sm2_id(x.get())) {
            return false;
        }
        chain.push_back(std::move(x));
    }
    return true;
}

ChainCheck check_server_chain(X509_STORE *store, const std::vector<X509Ptr> &chain, bool verify,
                              const std::string &host) {
    ChainCheck out;
    if (chain.size() < 2) {
        out.alert = kHandshakeFailure;
        return out;
    }
    // Key types are checked even with verification off.
    if (!is_sm2_key(X509_get0_pubkey(chain[0].get())) ||
        !is_sm2_key(X509_get0_pubkey(chain[1].get()))) {
        out.alert = kUnsupportedCertificate;
        return out;
    }
    if (!verify) {
        return out;
    }
    // The host is matched on the signing certificate only; the empty string skips that check for
    // the encryption one. The second run waits for the first to succeed, so the first failure is
    // the one reported.
    out.verify_result = verify_one(store, chain, 0, host);
    if (out.verify_result == X509_V_OK) {
        out.verify_result = verify_one(store, chain, 1, std::string());
    }
    // A leaf whose stated usage does not fit its role fails here even though its chain verified,
    // and ends as the unsupported certificate alert.
    if (out.verify_result == X509_V_OK &&
        (!usage_allows(chain[0].get(), KU_DIGITAL_SIGNATURE) ||
         !usage_allows(chain[1].get(), KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT))) {
        out.verify_result = X509_V_ERR_INVALID_PURPOSE;
    }
    if (out.verify_result != X509_V_OK) {
        out.alert = alert_for_verify_result(out.verify_result);
    }
    return out;
}

uint8_t alert_for_verify_result(long result) {
    switch (result) {
        case X509_V_OK:
            return 0;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_CHAIN_TOO_LONG:
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
        case X509_V_ERR_INVALID_CA:
            return kUnknownCa;
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return kCertificateExpired;
        case X509_V_ERR_CERT_REVOKED:
            return kCertificateRevoked;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
            return kDecryptError;
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
            return kBadCertificate;
        case X509_V_ERR_INVALID_PURPOSE:
            return kUnsupportedCertificate;
        case X509_V_ERR_OUT_OF_MEM:
            return kInternalError;
        // Host name and address mismatches end here, as does X509_V_ERR_UNSPECIFIED from
        // verify_one.
        default:
            return kCertificateUnknown;
    }
}

}  // namespace pelk::gmtls
