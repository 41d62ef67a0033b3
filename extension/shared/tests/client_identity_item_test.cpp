// The client identity store: a PKCS#12 file imported, the identity saved in
// its own group, found again (also by the extension), replaced and deleted,
// with the console lines of each step.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "extension/shared/client_identity_item.h"
#include "extension/shared/console.h"
#include "extension/shared/tests/console_capture.h"
#include "extension/shared/keychain_manager.h"
#include "extension/shared/tests/test_dir.h"
#include "ios_layer/security/keychain_identity.h"

namespace pelk::ext {
namespace {

using test::ConsoleCapture;

std::vector<uint8_t> Seed(const std::string &name) {
    std::ifstream in(std::string(PELK_PKCS12_CORPUS_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class ClientIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        setenv("PELK_HOME", (dir_.path() + "/home").c_str(), 1);
        ios::set_keychain_access_groups(app_keychain_access_groups());
        KeyChainManager::setBundleInfo({std::string(kAppBundleIdentifier), std::nullopt});
        ConsoleCapture::clear();
        set_console_writer(&ConsoleCapture::write);
    }
    void TearDown() override {
        set_console_writer(nullptr);
        unsetenv("PELK_HOME");
    }

    static ios::SecIdentityRef Import(const std::string &seed) {
        const std::vector<uint8_t> bytes = Seed(seed);
        return ClientIdentityItem::initSecIdentityRefWithData(
            std::span<const uint8_t>(bytes), ios::Pkcs12ImportOptions{"pelk-fuzz"});
    }

    test::TempDir dir_;
};

TEST_F(ClientIdentity, TheGroupIsTheMakersIdentifierUnderTheAppsPrefix) {
    EXPECT_EQ(ClientIdentityItem::accessGroup(), "PELKCLIENT.com.pelk.GenericKeychain");
    // Both programs are entitled to it.
    for (const auto &groups : {app_keychain_access_groups(), extension_keychain_access_groups()}) {
        EXPECT_NE(std::find(groups.begin(), groups.end(), "PELKCLIENT.com.pelk.GenericKeychain"),
                  groups.end());
    }
}

TEST_F(ClientIdentity, ImportSaveFindReplaceAndDelete) {
    EXPECT_EQ(ClientIdentityItem::getCertData(), nullptr);
    EXPECT_TRUE(ConsoleCapture::saw("getCertData failed, -25300"));

    const ios::SecIdentityRef first = Import("aes_chain.p12");
    const ios::SecIdentityRef second = Import("3des_sha1.p12");
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    ClientIdentityItem::saveCertData(first);
    EXPECT_TRUE(ConsoleCapture::saw("deleteCert status : -25300"));
    EXPECT_TRUE(ConsoleCapture::saw("saveCert status : 0"));
    ios::SecIdentityRef found = ClientIdentityItem::getCertData();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->certificate_digest(), first->certificate_digest());
    EXPECT_EQ(EVP_PKEY_eq(found->private_key(), first->private_key()), 1);

    // The extension reads the same identity.
    ios::set_keychain_access_groups(extension_keychain_access_groups());
    found = ClientIdentityItem::getCertData();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->certificate_digest(), first->certificate_digest());
    ios::set_keychain_access_groups(app_keychain_access_groups());

    // A save replaces: one identity at a time. The seeds share their key and
    // certificate, so the replacement is told apart by the delete before it.
    ClientIdentityItem::saveCertData(second);
    EXPECT_TRUE(ConsoleCapture::saw("deleteCert status : 0"));
    std::vector<ios::IdentitySearchResult> all;
    ASSERT_EQ(
        ios::IdentityKeychain::for_process().copy_matching(ClientIdentityItem::accessGroup(), &all),
        ios::errSecSuccess);
    EXPECT_EQ(all.size(), 1u);

    ClientIdentityItem::deleteCert();
    EXPECT_EQ(ClientIdentityItem::getCertData(), nullptr);
}

TEST_F(ClientIdentity, ImportFailuresGiveNoIdentityAndTheirConsoleLine) {
    const std::vector<uint8_t> good = Seed("aes_chain.p12");
    struct Case {
        const char *name;
        std::optional<std::vector<uint8_t>> data;
        std::optional<ios::Pkcs12ImportOptions> options;
        std::string line;
    };
    const std::vector<Case> cases{
        {"no data", std::nullopt, ios::Pkcs12ImportOptions{"pelk-fuzz"},
         "initSecIdentityRefWithData p12 data or options is nil"},
        {"no options", good, std::nullopt, "initSecIdentityRefWithData p12 data or options is nil"},
        {"wrong passphrase", good, ios::Pkcs12ImportOptions{"pelk"},
         "initSecIdentityRefWithData read p12 file error, -25293"},
        {"no file", std::vector<uint8_t>{1, 2, 3}, ios::Pkcs12ImportOptions{"pelk-fuzz"},
         "initSecIdentityRefWithData read p12 file error, -26275"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::span<const uint8_t>> data;
        if (c.data) {
            data = std::span<const uint8_t>(*c.data);
        }
        EXPECT_EQ(ClientIdentityItem::initSecIdentityRefWithData(data, c.options), nullptr);
        EXPECT_TRUE(ConsoleCapture::saw(c.line));
    }
    // The passphrase never reaches the console.
    for (const std::string &l : ConsoleCapture::all()) {
        EXPECT_EQ(l.find("pelk-fuzz"), std::string::npos) << l;
    }
}

}  // namespace
}  // namespace pelk::ext
