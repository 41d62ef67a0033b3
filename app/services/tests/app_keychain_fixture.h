// Each test is the app with a state folder of its own: its keychain with the
// app's entitlements, its log file, and the console captured, so that a test
// can read the lines the code under test wrote.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/services/vpn_manager.h"
#include "extension/shared/console.h"
#include "extension/shared/documents.h"
#include "extension/shared/keychain_manager.h"
#include "extension/shared/log_service.h"
#include "extension/shared/tests/console_capture.h"
#include "ios_layer/security/keychain.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::app::test {

using ext::test::ConsoleCapture;

class AppKeychainTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_FALSE(home_.path().empty());
        setenv("PELK_HOME", home_.path().c_str(), 1);
        ios::set_keychain_access_groups(ext::app_keychain_access_groups());
        ext::KeyChainManager::setBundleInfo({std::string(ext::kAppBundleIdentifier), std::nullopt});
        ext::set_application_container(ext::kAppContainer);
        ConsoleCapture::clear();
        ext::set_console_writer(&ConsoleCapture::write);
        log_folder_ = ext::applicationDocumentsDirectory();
        ASSERT_EQ(ext::PelkClient_Service_Init(log_folder_.c_str(), ext::kAppLogFileName,
                                               ext::kAppLogType),
                  0);
        VPNManager::resetInstance();
    }

    void TearDown() override {
        VPNManager::resetInstance();
        ext::PelkClient_Service_ResetForTest();
        ext::set_console_writer(nullptr);
        unsetenv("PELK_HOME");
    }

    // Everything the log file holds.
    std::string logText() const;

    // Writes raw bytes as the stored value of "vpnInfo".
    void storeRawVpnInfo(const std::vector<uint8_t> &bytes) {
        ios::KeychainQuery q = ext::KeyChainManager::getKeychainQuery(ext::kVpnInfoKey);
        q.access_group = *ext::KeyChainManager::getInstance().groupName(ext::kVpnInfoKey);
        ASSERT_EQ(ios::Keychain::for_process().set(q, bytes), ios::errSecSuccess);
    }

    // Takes the app's entitlement to the profile list away (every operation
    // on "vpnInfo" then fails) or gives it back.
    void entitleVpnInfo(bool entitled) {
        std::vector<std::string> groups = ext::app_keychain_access_groups();
        if (!entitled) {
            const std::string group =
                *ext::KeyChainManager::getInstance().groupName(ext::kVpnInfoKey);
            std::erase(groups, group);
        }
        ios::set_keychain_access_groups(groups);
    }

    pelk_test::TempDir home_{"pelk-app-profiles"};
    std::string log_folder_;
};

inline std::string AppKeychainTest::logText() const {
    std::string text;
    for (const std::string &name : {std::string(ext::kAppLogFileName)}) {
        FILE *f = fopen((log_folder_ + "/" + name).c_str(), "rb");
        if (f == nullptr) {
            continue;
        }
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
            text.append(buf, n);
        }
        fclose(f);
    }
    return text;
}

}  // namespace pelk::app::test
