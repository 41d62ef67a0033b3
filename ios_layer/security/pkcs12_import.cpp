#include "ios_layer/security/pkcs12_import.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <memory>

#include "platform/bytes/secret_wipe.h"

namespace pelk::ios {
namespace {

// The passphrase as OpenSSL takes it, wiped when it goes.
class Passphrase {
public:
    explicit Passphrase(const std::optional<std::string> &given) {
        if (given) {
            text_ = *given;
            given_ = true;
        }
    }
    ~Passphrase() {
        if (!text_.empty()) {
            pelk::wipe_secret(text_.data(), text_.size());
        }
    }
    Passphrase(const Passphrase &) = delete;
    Passphrase &operator=(const Passphrase &) = delete;

    // nullptr without one: OpenSSL then tries no password and the empty one.
    const char *get() const { return given_ && !text_.empty() ? text_.c_str() : nullptr; }
    int size() const { return static_cast<int>(text_.size()); }

private:
    std::string text_;
    bool given_ = false;
};

struct Pkcs12Free {
    void operator()(PKCS12 *p) const { PKCS12_free(p); }
};
struct CertStackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// True when passphrase opens the file's MAC.
bool MacOpens(PKCS12 *p12, const Passphrase &passphrase) {
    if (passphrase.get() != nullptr) {
        return PKCS12_verify_mac(p12, passphrase.get(), passphrase.size()) == 1;
    }
    return PKCS12_verify_mac(p12, nullptr, 0) == 1 || PKCS12_verify_mac(p12, "", 0) == 1;
}

std::string Alias(X509 *cert) {
    int n = 0;
    const unsigned char *alias = X509_alias_get0(cert, &n);
    return alias != nullptr && n > 0
               ? std::string(reinterpret_cast<const char *>(alias), static_cast<size_t>(n))
               : std::string();
}

struct LibCtxFree {
    void operator()(OSSL_LIB_CTX *c) const { OSSL_LIB_CTX_free(c); }
};
struct ProviderUnload {
    void operator()(OSSL_PROVIDER *p) const { (void)OSSL_PROVIDER_unload(p); }
};

// A library context of its own with the legacy provider (RC2 and single DES,
// the older exporters' defaults) beside the default one. It stays apart from
// the process's default context, so nothing else in the process ever picks a
// legacy algorithm; it lives for one import.
class LegacyContext {
public:
    LegacyContext() : ctx_(OSSL_LIB_CTX_new()) {
        if (ctx_) {
            legacy_.reset(OSSL_PROVIDER_load(ctx_.get(), "legacy"));
            default_.reset(OSSL_PROVIDER_load(ctx_.get(), "default"));
        }
        ERR_clear_error();
    }
    // False when the provider is not installed: such files stay refused.
    bool ready() const { return ctx_ && legacy_ && default_; }
    OSSL_LIB_CTX *get() const { return ctx_.get(); }

private:
    // Providers go before their context.
    std::unique_ptr<OSSL_LIB_CTX, LibCtxFree> ctx_;
    std::unique_ptr<OSSL_PROVIDER, ProviderUnload> legacy_;
    std::unique_ptr<OSSL_PROVIDER, ProviderUnload> default_;
};

// Makes ctx the calling thread's default library context for its lifetime:
// the PKCS#12 reader then fetches its ciphers there. Other threads keep theirs.
class ThreadDefaultContext {
public:
    explicit ThreadDefaultContext(OSSL_LIB_CTX *ctx) : previous_(OSSL_LIB_CTX_set0_default(ctx)) {}
    ~ThreadDefaultContext() { (void)OSSL_LIB_CTX_set0_default(previous_); }
    ThreadDefaultContext(const ThreadDefaultContext &) = delete;
    ThreadDefaultContext &operator=(const ThreadDefaultContext &) = delete;

private:
    OSSL_LIB_CTX *previous_;
};

// The file's key, certificate and chain as one item; errSecDecode when the
// file holds no private key with its certificate or cannot be decrypted in
// the current default library context.
OSStatus ParseItem(PKCS12 *p12, const char *pass, std::vector<Pkcs12ImportItem> *items) {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    STACK_OF(X509) *ca = nullptr;
    const int parsed = PKCS12_parse(p12, pass, &key, &cert, &ca);
    std::unique_ptr<STACK_OF(X509), CertStackFree> chain(ca);
    OSStatus status = errSecDecode;
    if (parsed == 1) {
        Pkcs12ImportItem item;
        item.identity = SecIdentity::make(cert, key);
        if (item.identity) {
            item.label = Alias(cert);
            if (item.label.empty()) {
                item.label = item.identity->label();
            }
            int n = 0;
            const unsigned char *id = X509_keyid_get0(cert, &n);
            if (id != nullptr && n > 0) {
                item.key_id.assign(id, id + n);
            }
            for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i) {
                X509 *c = sk_X509_value(chain.get(), i);
                X509_up_ref(c);
                item.cert_chain.emplace_back(c, X509_free);
            }
            items->push_back(std::move(item));
            status = errSecSuccess;
        }
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    ERR_clear_error();
    return status;
}

std::shared_ptr<X509> CopyCertificate(X509 *cert) {
    unsigned char *der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n <= 0) {
        return nullptr;
    }
    const unsigned char *p = der;
    X509 *copy = d2i_X509(nullptr, &p, n);
    OPENSSL_free(der);
    return copy != nullptr ? std::shared_ptr<X509>(copy, X509_free) : nullptr;
}

// The item made again from its encoding in the process's default library
// context, so that nothing imported keeps a reference into the legacy one.
bool Rehome(Pkcs12ImportItem *item) {
    std::vector<uint8_t> encoded;
    if (!item->identity || !item->identity->encode(&encoded)) {
        return false;
    }
    SecIdentityRef identity = SecIdentity::decode(encoded);
    pelk::wipe_secret(encoded.data(), encoded.size());
    if (!identity) {
        return false;
    }
    std::vector<std::shared_ptr<X509>> chain;
    for (const auto &c : item->cert_chain) {
        chain.push_back(CopyCertificate(c.get()));
        if (!chain.back()) {
            return false;
        }
    }
    item->identity = std::move(identity);
    item->cert_chain = std::move(chain);
    return true;
}

// The import again with the legacy provider, for a file whose contents are
// encrypted with an algorithm the default provider does not have.
OSStatus ParseWithLegacyProvider(PKCS12 *p12, const char *pass,
                                 std::vector<Pkcs12ImportItem> *items) {
    const LegacyContext legacy;
    if (!legacy.ready()) {
        return errSecDecode;
    }
    std::vector<Pkcs12ImportItem> found;
    OSStatus status = errSecDecode;
    {
        const ThreadDefaultContext scope(legacy.get());
        status = ParseItem(p12, pass, &found);
    }
    for (Pkcs12ImportItem &item : found) {
        if (status == errSecSuccess && !Rehome(&item)) {
            status = errSecDecode;
        }
    }
    if (status == errSecSuccess) {
        *items = std::move(found);
    }
    ERR_clear_error();
    return status;
}

}  // namespace

OSStatus SecPKCS12Import(std::span<const uint8_t> data, const Pkcs12ImportOptions &options,
                         std::vector<Pkcs12ImportItem> *items) {
    items->clear();
    if (data.empty() || data.size() > kMaxPkcs12Bytes) {
        return errSecParam;
    }
    const unsigned char *p = data.data();
    std::unique_ptr<PKCS12, Pkcs12Free> p12(
        d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
    if (!p12 || p != data.data() + data.size()) {
        ERR_clear_error();
        return errSecDecode;
    }
    // Without a MAC nothing shows that the file is whole and was made with
    // this passphrase: such a file is refused (OpenSSL refuses it too).
    if (PKCS12_mac_present(p12.get()) != 1) {
        return errSecDecode;
    }
    const Passphrase passphrase(options.passphrase);
    if (!MacOpens(p12.get(), passphrase)) {
        ERR_clear_error();
        return errSecAuthFailed;
    }
    // With no passphrase given PKCS12_parse tries none and the empty one;
    // a given empty passphrase is the empty one.
    const char *pass = passphrase.get() != nullptr ? passphrase.get()
                       : options.passphrase        ? ""
                                                   : nullptr;
    const OSStatus status = ParseItem(p12.get(), pass, items);
    if (status == errSecSuccess) {
        return status;
    }
    // The MAC opened, so the passphrase is right: what failed is the file's
    // content or its cipher. Files of older exporters use RC2.
    return ParseWithLegacyProvider(p12.get(), pass, items);
}

}  // namespace pelk::ios
