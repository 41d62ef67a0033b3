#include "ios_layer/security/pkcs12_import.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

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
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    STACK_OF(X509) *ca = nullptr;
    // With no passphrase given PKCS12_parse tries none and the empty one;
    // a given empty passphrase is the empty one.
    const char *pass = passphrase.get() != nullptr ? passphrase.get()
                       : options.passphrase        ? ""
                                                   : nullptr;
    const int parsed = PKCS12_parse(p12.get(), pass, &key, &cert, &ca);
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

}  // namespace pelk::ios
