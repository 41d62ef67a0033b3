// The X.509 helpers: identities of a certificate as ID bodies, the CA store
// from the certificate folder and validation against it, public keys, the
// local certificate and key of the folder, certificate requests.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/tests/support/temp_dir.h"
#include "sdk/ike/cert/ike_cert.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ike/tests/cert/ike_test_pki.h"

namespace {

using namespace ike;
using namespace ike_test;

struct Body {
    uint8_t type;
    std::vector<uint8_t> data;
};

std::vector<Body> Subjects(X509 *c) {
    int n = 0;
    uint8_t **ids = nullptr;
    uint32_t *lens = nullptr;
    EXPECT_EQ(x509_cert_get_subjects(c, &n, &ids, &lens), 1);
    std::vector<Body> out;
    for (int i = 0; i < n; i++) {
        EXPECT_GE(lens[i], IKE_ID_BODY_HDR);
        EXPECT_EQ(ids[i][1], 0);              // protocol
        EXPECT_EQ(ids[i][2] | ids[i][3], 0);  // port
        out.push_back({ids[i][0], {ids[i] + IKE_ID_BODY_HDR, ids[i] + lens[i]}});
    }
    cert_free_subjects(n, ids, lens);
    return out;
}

std::vector<uint8_t> Bytes(const std::string &s) {
    return {s.begin(), s.end()};
}

void WriteFile(const std::string &path, const std::string &data, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << data;
    chmod(path.c_str(), mode);
}

void WriteFile(const std::string &path, const std::vector<uint8_t> &data, mode_t mode = 0644) {
    WriteFile(path, std::string(data.begin(), data.end()), mode);
}

class IkeCert : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartMemoryForTest();
        ca_key_ = RsaKey();
        ca_ = MakeCert(ca_key_.get(), {{"C", "ZZ"}, {"CN", "Test CA"}}, "", nullptr, nullptr, true);
        leaf_key_ = RsaKey();
        leaf_ = MakeCert(leaf_key_.get(), {{"C", "ZZ"}, {"CN", "gw.test"}},
                         "DNS:gw.test,IP:10.0.0.1,email:ops@gw.test", ca_.get(), ca_key_.get(),
                         false, 2);
    }
    void TearDown() override {
        x509_cert_destroy();
        cert_usbkey_unload();
        ike_cert_set_dir("");
    }
    Key ca_key_, leaf_key_;
    Cert ca_, leaf_;
};

TEST_F(IkeCert, SubjectsComeInTheOrderDnFqdnUserFqdnIpv4) {
    std::vector<Body> s = Subjects(leaf_.get());
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].type, IKE_ID_DER_ASN1_DN);
    EXPECT_EQ(s[0].data, NameDer(leaf_.get()));
    EXPECT_EQ(s[1].type, IKE_ID_FQDN);
    EXPECT_EQ(s[1].data, Bytes("gw.test"));
    EXPECT_EQ(s[2].type, IKE_ID_USER_FQDN);
    EXPECT_EQ(s[2].data, Bytes("ops@gw.test"));
    EXPECT_EQ(s[3].type, IKE_ID_IPV4_ADDR);
    EXPECT_EQ(s[3].data, (std::vector<uint8_t>{10, 0, 0, 1}));
}

TEST_F(IkeCert, SubjectAlternativeNamesOfOneKindKeepTheLastValue) {
    struct Case {
        const char *san;
        std::vector<std::pair<uint8_t, std::string>> want;  // after the DN
    };
    const Case cases[] = {
        {"DNS:first.test,DNS:second.test", {{IKE_ID_FQDN, "second.test"}}},
        {"", {}},
        {"URI:http://x.test,email:u@x.test", {{IKE_ID_USER_FQDN, "u@x.test"}}},
    };
    for (const Case &c : cases) {
        Key k = RsaKey(1024);
        Cert cert = MakeCert(k.get(), {{"CN", "leaf"}}, c.san, ca_.get(), ca_key_.get(), false);
        std::vector<Body> s = Subjects(cert.get());
        ASSERT_EQ(s.size(), c.want.size() + 1) << c.san;
        for (size_t i = 0; i < c.want.size(); i++) {
            EXPECT_EQ(s[i + 1].type, c.want[i].first) << c.san;
            EXPECT_EQ(s[i + 1].data, Bytes(c.want[i].second)) << c.san;
        }
    }
}

TEST_F(IkeCert, ANameHoldingASeparatorStaysOneName) {
    // The printed form of this name reads like a DNS name and an address:
    // only one FQDN identity may come of it.
    Key k = RsaKey(1024);
    Cert cert = MakeCert(k.get(), {{"CN", "leaf"}}, "", ca_.get(), ca_key_.get(), false);
    GENERAL_NAMES *names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME *g = GENERAL_NAME_new();
    ASN1_IA5STRING *s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, "a.test, IP Address:1.2.3.4", -1);
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(names, g);
    X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, 0);
    GENERAL_NAMES_free(names);
    std::vector<Body> got = Subjects(cert.get());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].type, IKE_ID_FQDN);
    EXPECT_EQ(got[1].data, Bytes("a.test, IP Address:1.2.3.4"));
}

TEST_F(IkeCert, UnstructuredNameAndAddressOfTheSubjectAreIdentities) {
    Key k = RsaKey(1024);
    Cert cert = MakeCert(
        k.get(),
        {{"CN", "dev"}, {"unstructuredName", "box.test"}, {"unstructuredAddress", "198.18.7.9"}},
        "", ca_.get(), ca_key_.get(), false);
    std::vector<Body> s = Subjects(cert.get());
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1].type, IKE_ID_FQDN);
    EXPECT_EQ(s[1].data, Bytes("box.test"));
    EXPECT_EQ(s[2].type, IKE_ID_IPV4_ADDR);
    EXPECT_EQ(s[2].data, (std::vector<uint8_t>{198, 18, 7, 9}));
}

TEST_F(IkeCert, AnEmptyStoreAcceptsNothingAndAStoreOnlyItsChains) {
    pelk::ipsc::LogRecorder log;
    EXPECT_EQ(x509_cert_validate(leaf_.get()), 0);  // no store
    pelk_test::TempDir dir("ike-cert");
    ike_cert_set_dir(dir.path().c_str());
    EXPECT_EQ(x509_cert_init(nullptr), 0);  // empty folder, empty store
    EXPECT_EQ(x509_cert_validate(leaf_.get()), 0);
    WriteFile(dir.file("ca.pem"), Pem(ca_.get()));
    EXPECT_EQ(x509_cert_init(nullptr), 1);
    EXPECT_EQ(x509_cert_validate(leaf_.get()), 1);
    Key other_key = RsaKey(1024);
    Cert other_ca = MakeCert(other_key.get(), {{"CN", "Other CA"}}, "", nullptr, nullptr, true);
    Key k = RsaKey(1024);
    Cert stranger =
        MakeCert(k.get(), {{"CN", "stranger"}}, "", other_ca.get(), other_key.get(), false);
    EXPECT_EQ(x509_cert_validate(stranger.get()), 0);
    EXPECT_TRUE(log.Has(22, 3, "Validate cert failed")) << log.Dump();
}

TEST_F(IkeCert, TheCaFolderCountsCasAndRefusesDuplicatesAndNonCertificates) {
    pelk_test::TempDir dir("ike-cert");
    ike_cert_set_dir(dir.path().c_str());
    Key k2 = RsaKey(1024);
    Cert ca2 = MakeCert(k2.get(), {{"CN", "Second CA"}}, "", nullptr, nullptr, true);
    // Both CAs in one PEM file, a DER copy of the second in another would
    // repeat its subject.
    WriteFile(dir.file("cas.pem"), Pem(ca_.get()) + Pem(ca2.get()));
    // The local certificate and key are no CAs and are not read as such.
    WriteFile(dir.file(IKE_LOCAL_CERT_FILE), Der(leaf_.get()));
    WriteFile(dir.file(IKE_LOCAL_KEY_FILE), KeyPem(leaf_key_.get()), 0600);
    // A leaf among the CA files is skipped.
    WriteFile(dir.file("leaf.pem"), Pem(leaf_.get()));
    EXPECT_EQ(x509_cert_init(nullptr), 2);
    WriteFile(dir.file("dup.der"), Der(ca2.get()));
    EXPECT_EQ(x509_cert_init(nullptr), -2);
    std::remove(dir.file("dup.der").c_str());
    WriteFile(dir.file("junk.txt"), std::string("not a certificate"));
    EXPECT_EQ(x509_cert_init(nullptr), -1);
    ike_cert_set_dir((dir.path() + "/missing").c_str());
    EXPECT_EQ(x509_cert_init(nullptr), -1);
}

TEST_F(IkeCert, PublicKeysAreRsaOnlyAndLeaveTheCertificateUsable) {
    EVP_PKEY *key = nullptr;
    ASSERT_EQ(x509_cert_get_key(leaf_.get(), &key), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    EVP_PKEY_free(key);
    Key ec = EcKey();
    Cert ec_cert =
        MakeCert(ec.get(), {{"CN", "ec"}}, "DNS:ec.test", ca_.get(), ca_key_.get(), false);
    key = nullptr;
    EXPECT_EQ(x509_cert_get_key(ec_cert.get(), &key), 0);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(Subjects(ec_cert.get()).size(), 2u);  // still usable
}

TEST_F(IkeCert, LocalCertificateIdentityAndIssuerComeFromTheFolder) {
    pelk::ipsc::LogRecorder log;
    uint8_t *data = nullptr;
    EXPECT_EQ(cert_usbkey_load(), -1);  // no folder
    EXPECT_TRUE(log.Has(22, 3, "get certificate from usbkey")) << log.Dump();
    EXPECT_EQ(x509_cert_file_get_id(IKE_LOCAL_CERT_FILE, IKE_ID_FQDN, &data), -1);
    EXPECT_EQ(x509_cert_issuer_encode(IKE_LOCAL_CERT_FILE, &data), -1);

    pelk_test::TempDir dir("ike-cert");
    ike_cert_set_dir(dir.path().c_str());
    WriteFile(dir.file(IKE_LOCAL_CERT_FILE), Der(leaf_.get()));
    ASSERT_EQ(cert_usbkey_load(), 0);
    ASSERT_NE(g_pLocalCert, nullptr);
    int n = x509_cert_file_get_id(IKE_LOCAL_CERT_FILE, IKE_ID_FQDN, &data);
    ASSERT_EQ(n, 7);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data)), "gw.test");
    free(data);
    EXPECT_EQ(x509_cert_file_get_id(IKE_LOCAL_CERT_FILE, IKE_ID_KEY_ID, &data), -1);
    n = x509_cert_issuer_encode(IKE_LOCAL_CERT_FILE, &data);
    std::vector<uint8_t> issuer = NameDer(ca_.get());
    ASSERT_EQ(n, static_cast<int>(issuer.size()));
    EXPECT_EQ(std::vector<uint8_t>(data, data + n), issuer);
    EXPECT_EQ(x509_certreq_validate(data, static_cast<uint32_t>(n)), 1);
    EXPECT_EQ(x509_certreq_validate(data, static_cast<uint32_t>(n - 1)), 0);
    free(data);
    uint8_t *wire = nullptr;
    uint32_t wire_len = 0;
    const uint8_t id[] = {IKE_ID_FQDN, 0, 0, 0, 'g'};
    ASSERT_EQ(x509_cert_obtain(id, sizeof(id), nullptr, &wire, &wire_len), 1);
    EXPECT_EQ(std::vector<uint8_t>(wire, wire + wire_len), Der(leaf_.get()));
    free(wire);
    // A file that is no certificate leaves no local certificate behind.
    WriteFile(dir.file(IKE_LOCAL_CERT_FILE), std::string("garbage"));
    EXPECT_EQ(cert_usbkey_load(), -1);
    EXPECT_EQ(g_pLocalCert, nullptr);
}

TEST_F(IkeCert, TheKeyFileSignsPkcs1AndMustBeTheOwnersAlone) {
    pelk_test::TempDir dir("ike-cert");
    ike_cert_set_dir(dir.path().c_str());
    const uint8_t hash[20] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                              11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    uint8_t sig[512];
    uint32_t sig_len = sizeof(sig);
    EXPECT_EQ(SignHashByUsbkey(hash, sizeof(hash), sig, &sig_len), -1);  // no key file
    WriteFile(dir.file(IKE_LOCAL_KEY_FILE), KeyPem(leaf_key_.get()), 0644);
    EXPECT_EQ(SignHashByUsbkey(hash, sizeof(hash), sig, &sig_len), -1);  // readable by others
    chmod(dir.file(IKE_LOCAL_KEY_FILE).c_str(), 0600);
    ASSERT_EQ(SignHashByUsbkey(hash, sizeof(hash), sig, &sig_len), 0);
    ASSERT_EQ(sig_len, 256u);
    // The signature recovers the raw hash (RFC 2409 5.1: no DigestInfo).
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(leaf_key_.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    uint8_t out[512];
    size_t out_len = sizeof(out);
    ASSERT_EQ(EVP_PKEY_verify_recover(ctx, out, &out_len, sig, sig_len), 1);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(std::vector<uint8_t>(out, out + out_len), std::vector<uint8_t>(hash, hash + 20));
}

TEST_F(IkeCert, HandlerTableAndPrintableForm) {
    ASSERT_NE(cert_get(ISAKMP_CERTENC_X509_SIG), nullptr);
    EXPECT_EQ(cert_get(3), nullptr);
    EXPECT_EQ(certreq_decode(3, nullptr, 0), nullptr);
    cert_aca *aca = certreq_decode(ISAKMP_CERTENC_X509_SIG, nullptr, 0);
    ASSERT_NE(aca, nullptr);
    EXPECT_EQ(aca->data, 0);
    free(aca);
    std::vector<uint8_t> dn = NameDer(ca_.get());
    aca = certreq_decode(ISAKMP_CERTENC_X509_SIG, dn.data(), static_cast<uint32_t>(dn.size()));
    ASSERT_NE(aca, nullptr);
    EXPECT_EQ(aca->data, 1);
    free(aca);
    const uint8_t junk[] = {0x30, 0x05, 0x01};
    EXPECT_EQ(certreq_decode(ISAKMP_CERTENC_X509_SIG, junk, sizeof(junk)), nullptr);
    EXPECT_EQ(ike_certreq_check(ISAKMP_CERTENC_X509_SIG, dn.data(), dn.size()), 1);
    EXPECT_EQ(ike_certreq_check(ISAKMP_CERTENC_X509_SIG, junk, sizeof(junk)), 0);
    EXPECT_EQ(ike_certreq_check(7, nullptr, 0), 0);
    char *text = x509_printable(leaf_.get());
    ASSERT_NE(text, nullptr);
    auto *back = static_cast<X509 *>(x509_from_printable(text));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(X509_cmp(back, leaf_.get()), 0);
    X509_free(back);
    text[3] = 'g';
    EXPECT_EQ(x509_from_printable(text), nullptr);
    free(text);
    char *dn_text = x509_DN_string(dn.data(), static_cast<uint32_t>(dn.size()));
    ASSERT_NE(dn_text, nullptr);
    EXPECT_STREQ(dn_text, "/C=ZZ/CN=Test CA");
    free(dn_text);
    const uint8_t raw[] = {0x0a, 0xff, 0x00};
    char *hex = raw2hex(raw, sizeof(raw));
    EXPECT_STREQ(hex, "0aff00");
    free(hex);
}

}  // namespace
