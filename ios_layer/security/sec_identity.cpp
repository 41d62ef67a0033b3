/*
 * Pairs an X.509 certificate with its private key and turns the pair into one byte string and
 * back. Both ways into an object run through make, which checks that the two belong together, so a
 * decoded pair has passed the same check as one built from live OpenSSL objects. An object holds
 * one reference on each half from make until its destructor. Buffers that held the private key's
 * bytes are wiped once they are no longer needed.
 */
#include "ios_layer/security/sec_identity.h"

#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include "platform/bytes/byte_io.h"
#include "platform/bytes/secret_wipe.h"

namespace pelk::ios {
namespace {

// Far above any certificate or key of a client identity.
constexpr uint32_t kMaxPartBytes = 256 * 1024;

void Wipe(std::vector<uint8_t> &v) {
    if (!v.empty()) {
        pelk::wipe_secret(v.data(), v.size());
    }
}

}  // namespace

std::shared_ptr<const SecIdentity> SecIdentity::make(X509 *certificate, EVP_PKEY *key) {
    if (certificate == nullptr || key == nullptr || X509_check_private_key(certificate, key) != 1) {
        return nullptr;
    }
    // The caller keeps its own references, and the destructor frees the two taken here. They are
    // taken only after the check has passed, so a refusal has nothing to release.
    X509_up_ref(certificate);
    EVP_PKEY_up_ref(key);
    return std::shared_ptr<const SecIdentity>(new SecIdentity(certificate, key));
}

SecIdentity::~SecIdentity() {
    X509_free(certificate_);
    EVP_PKEY_free(key_);
}

std::vector<uint8_t> SecIdentity::certificate_der() const {
    std::vector<uint8_t> der;
    const int n = i2d_X509(certificate_, nullptr);
    if (n <= 0) {
        return der;
    }
    der.resize(static_cast<size_t>(n));
    // i2d_X509 moves the pointer it is given past the bytes it wrote, so it gets a separate one.
    unsigned char *p = der.data();
    i2d_X509(certificate_, &p);
    return der;
}

std::vector<uint8_t> SecIdentity::certificate_digest() const {
    std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (X509_digest(certificate_, EVP_sha256(), digest.data(), &n) != 1) {
        return {};
    }
    digest.resize(n);
    return digest;
}

std::string SecIdentity::label() const {
    const X509_NAME *subject = X509_get_subject_name(certificate_);
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0) {
        const ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
        unsigned char *utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&utf8, data);
        if (n >= 0) {
            std::string out(reinterpret_cast<char *>(utf8), static_cast<size_t>(n));
            OPENSSL_free(utf8);
            return out;
        }
    }
    char *line = X509_NAME_oneline(subject, nullptr, 0);
    std::string out = line != nullptr ? line : "";
    OPENSSL_free(line);
    return out;
}

bool SecIdentity::encode(std::vector<uint8_t> *out) const {
    const std::vector<uint8_t> cert = certificate_der();
    PKCS8_PRIV_KEY_INFO *info = EVP_PKEY2PKCS8(key_);
    if (cert.empty() || info == nullptr) {
        PKCS8_PRIV_KEY_INFO_free(info);
        return false;
    }
    const int n = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
    std::vector<uint8_t> key(n > 0 ? static_cast<size_t>(n) : 0);
    unsigned char *p = key.data();
    const bool ok = n > 0 && i2d_PKCS8_PRIV_KEY_INFO(info, &p) == n;
    PKCS8_PRIV_KEY_INFO_free(info);
    if (ok) {
        // Sized once, so that no copy of the key is left behind by a growing
        // buffer.
        Wipe(*out);
        out->clear();
        out->reserve(8 + cert.size() + key.size());
        auto put = [out](std::span<const uint8_t> part) {
            const auto n = static_cast<uint32_t>(part.size());
            // Most significant byte first: a part of 300 bytes is preceded by 00 00 01 2C.
            for (int shift = 24; shift >= 0; shift -= 8) {
                out->push_back(static_cast<uint8_t>(n >> shift));
            }
            out->insert(out->end(), part.begin(), part.end());
        };
        put(cert);
        put(key);
    }
    Wipe(key);
    return ok;
}

std::shared_ptr<const SecIdentity> SecIdentity::decode(std::span<const uint8_t> bytes) {
    ByteReader r(bytes);
    uint32_t n = 0;
    std::span<const uint8_t> cert_der;
    std::span<const uint8_t> key_der;
    // The limit is tested before the part is read, and r.empty() at the end refuses bytes after
    // the key.
    if (!r.read_u32be(n) || n > kMaxPartBytes || !r.read_span(n, cert_der) || !r.read_u32be(n) ||
        n > kMaxPartBytes || !r.read_span(n, key_der) || !r.empty()) {
        return nullptr;
    }
    const unsigned char *p = cert_der.data();
    X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
    // d2i stops at the end of the DER structure. Comparing p with the end of the part refuses a
    // certificate followed by extra bytes that the length prefix covers; the key gets the same
    // test.
    const bool cert_whole = cert != nullptr && p == cert_der.data() + cert_der.size();
    p = key_der.data();
    PKCS8_PRIV_KEY_INFO *info =
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key_der.size()));
    const bool key_whole = info != nullptr && p == key_der.data() + key_der.size();
    EVP_PKEY *key = key_whole ? EVP_PKCS82PKEY(info) : nullptr;
    PKCS8_PRIV_KEY_INFO_free(info);
    std::shared_ptr<const SecIdentity> identity =
        cert_whole ? make(cert, key) : std::shared_ptr<const SecIdentity>();
    // make took references of its own, so the two from parsing are released whether it succeeded
    // or not. Both calls accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    return identity;
}

}  // namespace pelk::ios
