// PKCS#12 import and the keychain's identity items: files made here with
// OpenSSL and by the openssl tool (the fuzz seeds), their damaged copies,
// and identities kept, found and deleted in a store of the test's own.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ios_layer/fuzz/fuzz_entries.h"
#include "ios_layer/security/keychain.h"
#include "ios_layer/security/keychain_identity.h"
#include "ios_layer/security/pkcs12_import.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::ios {
namespace {

namespace fs = std::filesystem;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Each call generates a fresh P-256 key, so two Client objects hold different keys, which the
// mismatch check of the SecIdentity test relies on.
KeyPtr NewKey() {
    return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

// A certificate for key with common name cn, signed by signer.
CertPtr NewCert(EVP_PKEY *key, const std::string &cn, EVP_PKEY *signer) {
    CertPtr cert(X509_new(), X509_free);
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    // The serial is 7 for each certificate made here. Two Client certificates therefore share
    // serial and names, and it is the key and the signature that tell them apart.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    // The length of -1 makes OpenSSL measure cn up to its terminating zero.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    // The issuer is the certificate's own subject, whoever signs. That fits the callers, which
    // pass the same key as key and signer and so get self-signed certificates; another signer
    // would need its own name here.
    X509_set_issuer_name(cert.get(), name);
    // Signing comes last because the signature covers the fields set above; a change after it
    // would invalidate the certificate.
    X509_sign(cert.get(), signer, EVP_sha256());
    return cert;
}

// Members are initialised in declaration order and cert is built from key, so key has to stay the
// first member.
struct Client {
    KeyPtr key = NewKey();
    CertPtr cert = NewCert(key.get(), "pelk client", key.get());
};

// A PKCS#12 file of key and cert (either may be null), a CA certificate,
// under pass (nullptr: none) with the friendly name.
std::vector<uint8_t> MakeP12(EVP_PKEY *key, X509 *cert, X509 *ca, const char *pass,
                             const char *name) {
    STACK_OF(X509) *chain = nullptr;
    if (ca != nullptr) {
        chain = sk_X509_new_null();
        sk_X509_push(chain, ca);
    }
    // The zeros leave the ciphers, iteration counts and key type to OpenSSL's defaults.
    PKCS12 *p12 = PKCS12_create(pass, name, key, cert, chain, 0, 0, 0, 0, 0);
    // This frees only the stack. The certificate in it was pushed without taking a reference and
    // still belongs to the caller.
    sk_X509_free(chain);
    std::vector<uint8_t> out;
    // Failure yields an empty vector. In the case table that would give errSecParam, the status of
    // empty input, and so fail a case that expects success or errSecDecode.
    if (p12 == nullptr) {
        return out;
    }
    // The first call only returns the encoded length. The second writes the bytes and moves the
    // pointer it is given past them, hence the separate p.
    const int n = i2d_PKCS12(p12, nullptr);
    out.resize(static_cast<size_t>(n));
    unsigned char *p = out.data();
    i2d_PKCS12(p12, &p);
    PKCS12_free(p12);
    return out;
}

// Returns name and content of each corpus file. The order of a directory iterator is unspecified,
// so the caller picks its expectations by file name, not by position.
std::vector<std::pair<std::string, std::vector<uint8_t>>> Seeds() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    for (const auto &e : fs::directory_iterator(PELK_PKCS12_CORPUS_DIR)) {
        std::ifstream in(e.path(), std::ios::binary);
        // istreambuf_iterator reads raw bytes without skipping whitespace values, which a
        // formatted iterator would drop from the binary data.
        out.emplace_back(e.path().filename().string(),
                         std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
    }
    return out;
}

TEST(Pkcs12Import, FilesAndPassphrases) {
    Client client;
    KeyPtr ca_key = NewKey();
    CertPtr ca = NewCert(ca_key.get(), "pelk ca", ca_key.get());
    const std::vector<uint8_t> good =
        MakeP12(client.key.get(), client.cert.get(), ca.get(), "s3cret", "office identity");
    ASSERT_FALSE(good.empty());
    // A complete file followed by one more byte: the importer has to notice that the DER ends
    // before the input does.
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0);

    struct Case {
        const char *name;
        std::vector<uint8_t> data;
        std::optional<std::string> passphrase;
        OSStatus status;
    };
    // The statuses fall into three groups: errSecParam for input refused by its size (zero bytes,
    // or one over kMaxPkcs12Bytes), errSecDecode for content that is no usable file even with the
    // right passphrase, and errSecAuthFailed for a good file with a wrong, empty or absent
    // passphrase.
    const std::vector<Case> cases{
        {"right passphrase", good, "s3cret", errSecSuccess},
        {"wrong passphrase", good, "s3cret!", errSecAuthFailed},
        {"none given", good, std::nullopt, errSecAuthFailed},
        {"empty given", good, "", errSecAuthFailed},
        {"trailing byte", trailing, "s3cret", errSecDecode},
        {"no bytes", {}, "s3cret", errSecParam},
        {"too many bytes", std::vector<uint8_t>(kMaxPkcs12Bytes + 1, 0x30), "s3cret", errSecParam},
        {"not DER", {'h', 'e', 'l', 'l', 'o'}, "s3cret", errSecDecode},
        {"certificate only", MakeP12(nullptr, client.cert.get(), nullptr, "s3cret", nullptr),
         "s3cret", errSecDecode},
        {"no passphrase, none given",
         MakeP12(client.key.get(), client.cert.get(), nullptr, nullptr, nullptr), std::nullopt,
         errSecSuccess},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The list is new for each case, so a size of 0 after a failure shows that the import
        // added nothing.
        std::vector<Pkcs12ImportItem> items;
        EXPECT_EQ(SecPKCS12Import(c.data, Pkcs12ImportOptions{c.passphrase}, &items), c.status);
        EXPECT_EQ(items.size(), c.status == errSecSuccess ? 1u : 0u);
    }

    std::vector<Pkcs12ImportItem> items;
    ASSERT_EQ(SecPKCS12Import(good, Pkcs12ImportOptions{"s3cret"}, &items), errSecSuccess);
    ASSERT_TRUE(items[0].identity);
    // Two labels are in play: the item carries the friendly name stored in the file, while the
    // identity takes the common name of its certificate.
    EXPECT_EQ(items[0].label, "office identity");
    EXPECT_EQ(items[0].identity->label(), "pelk client");
    // The two comparisons report equality differently: X509_cmp gives 0 for equal certificates,
    // EVP_PKEY_eq gives 1 for equal keys.
    EXPECT_EQ(X509_cmp(items[0].identity->certificate(), client.cert.get()), 0);
    EXPECT_EQ(EVP_PKEY_eq(items[0].identity->private_key(), client.key.get()), 1);
    // The chain holds the CA alone; the client's own certificate is reached through the identity
    // and is not repeated here.
    ASSERT_EQ(items[0].cert_chain.size(), 1u);
    EXPECT_EQ(X509_cmp(items[0].cert_chain[0].get(), ca.get()), 0);
}

struct LibCtxFree {
    void operator()(OSSL_LIB_CTX *c) const { OSSL_LIB_CTX_free(c); }
};

// A PKCS#12 file whose certificates and key are encrypted with the given
// password-based ciphers, made in a library context that has the legacy
// provider; mac_iter -1 leaves the MAC out.
std::vector<uint8_t> MakeLegacyP12(EVP_PKEY *key, X509 *cert, X509 *ca, int key_pbe, int cert_pbe,
                                   int mac_iter) {
    // Declared before the providers are loaded and destroyed on return, so the context outlives
    // the unload calls at the end.
    std::unique_ptr<OSSL_LIB_CTX, LibCtxFree> ctx(OSSL_LIB_CTX_new());
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(ctx.get(), "legacy");
    // Loading a provider explicitly stops OpenSSL from loading the default one by itself. It has
    // to be named too, since SHA-1 and triple DES come from it and not from the legacy provider.
    OSSL_PROVIDER *base = OSSL_PROVIDER_load(ctx.get(), "default");
    std::vector<uint8_t> out;
    // If either provider is missing the result stays empty, which the test reports as a missing
    // installation instead of an import failure.
    if (legacy != nullptr && base != nullptr) {
        STACK_OF(X509) *chain = sk_X509_new_null();
        sk_X509_push(chain, ca);
        PKCS12 *p12 = PKCS12_create_ex("s3cret", "old exporter", key, cert, chain, key_pbe,
                                       cert_pbe, 2048, mac_iter, 0, ctx.get(), nullptr);
        sk_X509_free(chain);
        if (p12 != nullptr) {
            const int n = i2d_PKCS12(p12, nullptr);
            out.resize(static_cast<size_t>(n));
            unsigned char *p = out.data();
            i2d_PKCS12(p12, &p);
            PKCS12_free(p12);
        }
    }
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(base);
    return out;
}

// Files encrypted with RC2 import through the legacy provider, in a library
// context of their own: the process's default context has no RC2 before or
// after, and the imported key works there. A file without a MAC stays refused
// whatever its cipher.
TEST(Pkcs12Import, Rc2FilesImportThroughTheLegacyProviderAlone) {
    Client client;
    KeyPtr ca_key = NewKey();
    CertPtr ca = NewCert(ca_key.get(), "pelk ca", ca_key.get());
    struct Case {
        const char *name;
        int key_pbe;
        int cert_pbe;
        int mac_iter;
        OSStatus status;
    };
    // The last case repeats the ciphers of the first and differs only in its MAC, so its refusal
    // can't be put down to RC2.
    const std::vector<Case> cases{
        {"RC2-40 certificates, 3DES key", NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
         NID_pbe_WithSHA1And40BitRC2_CBC, 1, errSecSuccess},
        {"RC2-40 certificates and key", NID_pbe_WithSHA1And40BitRC2_CBC,
         NID_pbe_WithSHA1And40BitRC2_CBC, 1, errSecSuccess},
        {"RC2-128 certificates", NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
         NID_pbe_WithSHA1And128BitRC2_CBC, 1, errSecSuccess},
        {"RC2 without a MAC", NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
         NID_pbe_WithSHA1And40BitRC2_CBC, -1, errSecDecode},
    };
    // The null library context makes the fetch ask the process's default context. A failed fetch
    // leaves an entry in OpenSSL's error queue, which is cleared so that it can't colour later
    // calls. After the free, rc2 is only compared with null.
    auto default_has_rc2 = [] {
        EVP_CIPHER *rc2 = EVP_CIPHER_fetch(nullptr, "RC2-40-CBC", nullptr);
        EVP_CIPHER_free(rc2);
        ERR_clear_error();
        return rc2 != nullptr;
    };
    // If RC2 were already available here, the imports could succeed without the separate context
    // and the test would prove nothing.
    ASSERT_FALSE(default_has_rc2()) << "the test needs a process without the legacy provider";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> file = MakeLegacyP12(
            client.key.get(), client.cert.get(), ca.get(), c.key_pbe, c.cert_pbe, c.mac_iter);
        ASSERT_FALSE(file.empty()) << "OpenSSL's legacy provider is not installed";
        std::vector<Pkcs12ImportItem> items;
        EXPECT_EQ(SecPKCS12Import(file, Pkcs12ImportOptions{"s3cret"}, &items), c.status);
        // Checked after every import, the refused one included, so a provider left behind on an
        // error path would show as well.
        EXPECT_FALSE(default_has_rc2()) << "the legacy provider stayed out of the default context";
        if (c.status != errSecSuccess) {
            EXPECT_TRUE(items.empty());
            continue;
        }
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].label, "old exporter");
        EXPECT_EQ(X509_cmp(items[0].identity->certificate(), client.cert.get()), 0);
        EXPECT_EQ(EVP_PKEY_eq(items[0].identity->private_key(), client.key.get()), 1);
        ASSERT_EQ(items[0].cert_chain.size(), 1u);
        EXPECT_EQ(X509_cmp(items[0].cert_chain[0].get(), ca.get()), 0);
        // The key signs in the default context, where the connection uses it.
        const unsigned char message[] = "client hello";
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
        size_t sig_len = 0;
        ASSERT_EQ(EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr,
                                        items[0].identity->private_key(), nullptr),
                  1);
        // With a null buffer the call only gives the largest possible signature size. The second
        // call stores the real length in sig_len, which can be smaller because DER-encoded ECDSA
        // signatures vary in length.
        ASSERT_EQ(EVP_DigestSign(md.get(), nullptr, &sig_len, message, sizeof message), 1);
        std::vector<unsigned char> sig(sig_len);
        EXPECT_EQ(EVP_DigestSign(md.get(), sig.data(), &sig_len, message, sizeof message), 1);
        // A wrong passphrase is still told apart from an unreadable file.
        EXPECT_EQ(SecPKCS12Import(file, Pkcs12ImportOptions{"wrong"}, &items), errSecAuthFailed);
    }
}

// The files of the openssl tool: AES with PBKDF2 (its default), 3DES with a
// SHA-1 MAC, RC2 (the older exporters' default), an empty passphrase, and the
// refused ones: no MAC and a certificate without its key.
TEST(Pkcs12Import, TheToolsFilesImportAndTheirDamagedCopiesNeverConfuseIt) {
    const auto seeds = Seeds();
    // Without a minimum, an empty corpus directory would let the loop below pass without checking
    // a single file.
    ASSERT_GE(seeds.size(), 6u);
    for (const auto &[name, bytes] : seeds) {
        SCOPED_TRACE(name);
        std::vector<Pkcs12ImportItem> items;
        // The file with the empty passphrase is opened with no passphrase at all, not with an
        // empty string; the others use the one shared with the fuzz target.
        const std::optional<std::string> pass =
            name == "empty_pass.p12"
                ? std::optional<std::string>()
                : std::optional<std::string>(std::string(fuzz::kFuzzPassphrase));
        const OSStatus status = SecPKCS12Import(bytes, Pkcs12ImportOptions{pass}, &items);
        // Refusals are recognised by file name and any other file in the directory must import, so
        // a new seed that should be refused has to be added here.
        const bool refused = name == "cert_only.p12" || name == "no_mac.p12";
        EXPECT_EQ(status, refused ? errSecDecode : errSecSuccess);
        EXPECT_TRUE(fuzz::pkcs12_one_input(bytes.data(), bytes.size()).consistent);
        // Each import of a damaged copy runs the key derivation: a sample of
        // cuts and flips here, the fuzz target for the rest.
        for (size_t len = 0; len < bytes.size(); len += 61) {
            EXPECT_TRUE(fuzz::pkcs12_one_input(bytes.data(), len).consistent) << "cut " << len;
        }
        for (size_t i = 0; i < bytes.size(); i += 29) {
            std::vector<uint8_t> copy = bytes;
            // Flips one bit, in a fresh copy each time. Because 29 is odd, the bit position runs
            // through all eight values: byte 0 flips bit 0, byte 29 bit 5 (mask 0x20), byte 58 bit
            // 2 (mask 0x04).
            copy[i] ^= static_cast<uint8_t>(1u << (i % 8));
            EXPECT_TRUE(fuzz::pkcs12_one_input(copy.data(), copy.size()).consistent)
                << "byte " << i;
        }
    }
}

TEST(SecIdentity, EncodesAndDecodesAndRefusesWhatIsNone) {
    Client client;
    Client other;
    const SecIdentityRef identity = SecIdentity::make(client.cert.get(), client.key.get());
    ASSERT_TRUE(identity);
    // A certificate paired with a key that isn't its own must not become an identity.
    EXPECT_FALSE(SecIdentity::make(client.cert.get(), other.key.get()));
    std::vector<uint8_t> encoded;
    ASSERT_TRUE(identity->encode(&encoded));
    const SecIdentityRef back = SecIdentity::decode(encoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->certificate_digest(), identity->certificate_digest());
    EXPECT_EQ(EVP_PKEY_eq(back->private_key(), client.key.get()), 1);
    // Every proper prefix, the empty one included, must be refused, and so must one extra byte
    // below: decode accepts the exact length only.
    for (size_t len = 0; len < encoded.size(); ++len) {
        EXPECT_FALSE(SecIdentity::decode(std::span<const uint8_t>(encoded.data(), len))) << len;
    }
    encoded.push_back(0);
    EXPECT_FALSE(SecIdentity::decode(encoded));
}

// Gives each test a temporary directory of its own. Store() may be called repeatedly: each
// keychain it returns works on the same root and the same two access groups.
class IdentityStore : public ::testing::Test {
protected:
    // With an empty path root_ would become "/keychain", outside any temporary directory, so the
    // test stops before a store is opened.
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }

    IdentityKeychain Store() { return IdentityKeychain(root_, {kDefault, kIdentities}); }

    // Every byte of every file under the store.
    std::string AllBytes() { return pelk_test::AllFileBytes(dir_); }

    const std::string kDefault = "PELKCLIENT.com.pelk.pelkclient";
    const std::string kIdentities = "PELKCLIENT.com.pelk.GenericKeychain";
    pelk_test::TempDir folder_{"pelk-identity"};
    // dir_ reads folder_ and root_ reads dir_, so these three members have to stay in this order.
    std::string dir_ = folder_.path();
    std::string root_ = dir_ + "/keychain";
};

TEST_F(IdentityStore, KeepsFindsAndDeletesIdentitiesOfAGroup) {
    Client a;
    Client b;
    const SecIdentityRef ida = SecIdentity::make(a.cert.get(), a.key.get());
    const SecIdentityRef idb = SecIdentity::make(b.cert.get(), b.key.get());
    IdentityKeychain store = Store();
    std::vector<IdentitySearchResult> found;
    // An empty store answers errSecItemNotFound to a search and to a removal alike, not success
    // with nothing done.
    EXPECT_EQ(store.copy_matching(kIdentities, &found), errSecItemNotFound);
    EXPECT_EQ(store.remove(kIdentities), errSecItemNotFound);

    ASSERT_EQ(store.add(kIdentities, ida), errSecSuccess);
    EXPECT_EQ(store.add(kIdentities, ida), errSecDuplicateItem);
    ASSERT_EQ(store.add(std::nullopt, idb), errSecSuccess);  // the default group
    // A group outside the list the store was opened with is refused, even though the identity
    // itself is valid.
    EXPECT_EQ(store.add("PELKCLIENT.com.other", ida), errSecMissingEntitlement);
    EXPECT_EQ(store.add(kIdentities, nullptr), errSecParam);

    ASSERT_EQ(store.copy_matching(kIdentities, &found), errSecSuccess);
    // Only one result, although two identities are stored: the one added without a group did not
    // land in kIdentities.
    ASSERT_EQ(found.size(), 1u);
    ASSERT_TRUE(found[0].identity);
    EXPECT_EQ(found[0].identity->certificate_digest(), ida->certificate_digest());
    EXPECT_EQ(EVP_PKEY_eq(found[0].identity->private_key(), a.key.get()), 1);
    EXPECT_EQ(found[0].label, "pelk client");
    EXPECT_EQ(found[0].access_group, kIdentities);
    EXPECT_FALSE(found[0].persistent.empty());
    ASSERT_EQ(store.copy_matching(std::nullopt, &found), errSecSuccess);
    // A search without a group covers both groups. It also replaces the list: appending to the one
    // earlier result would give 3.
    EXPECT_EQ(found.size(), 2u);

    // Another program of the same groups sees them; generic-password items
    // of the group do not mix with them.
    Keychain passwords(root_, {kDefault, kIdentities});
    KeychainItem item;
    // The password keychain is opened on the same root and group, so an identity stored as an
    // ordinary password item would turn up here.
    EXPECT_EQ(
        passwords.copy_matching(KeychainQuery{std::nullopt, std::nullopt, kIdentities}, &item),
        errSecItemNotFound);

    // The private key never lies in a file in the clear.
    std::vector<uint8_t> encoded;
    ASSERT_TRUE(ida->encode(&encoded));
    // The last 40 bytes of the encoding serve as the sample of the private key. If encode ever
    // stops ending with the key, this slice has to move with it, or the search below would look
    // for something else.
    const std::string key_der(encoded.end() - 40, encoded.end());
    EXPECT_EQ(AllBytes().find(key_der), std::string::npos);

    EXPECT_EQ(store.remove(kIdentities), errSecSuccess);
    EXPECT_EQ(store.copy_matching(kIdentities, &found), errSecItemNotFound);
    ASSERT_EQ(store.copy_matching(std::nullopt, &found), errSecSuccess);
    // The survivor is the identity of the default group: removing by group leaves the other group
    // untouched.
    EXPECT_EQ(found.size(), 1u);
}

}  // namespace
}  // namespace pelk::ios
