// Raw messages to the test configuration: the last configuration described
// "vpnTest" gets them, looked up once by the first send; without one, or
// when the lookup fails, the send fails with its log line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/services/tests/app_keychain_fixture.h"
#include "app/services/tests/fake_tunnel_managers.h"
#include "app/services/tests/tunnel_test_kit.h"
#include "app/services/vpn_manager.h"

namespace pelk::app::test {
namespace {

using ios::NEVPNStatus;

// Drives the manager's raw-message send against configurations held in memory. The fixture puts a
// fresh fake list into the shared manager, tests fill it through add(), and send() turns the
// completion callback into a bool. The tests then read back the fake's recorded messages, its
// count of list loads and the captured log, which together show which configuration was chosen and
// whether the list was read again. A configuration once found is kept by the manager, so the
// table-driven test starts each case with a new manager as well as a new fake.
class TestConfiguration : public AppKeychainTest {
public:
    void SetUp() override {
        AppKeychainTest::SetUp();
        fake_ = FakeTunnelManagers::make();
        manager_ = VPNManager::shareInstance();
        manager_->setTunnelManagers(fake_);
        manager_->setFrameworkCallBound(std::chrono::milliseconds(300));
    }
    void TearDown() override {
        fake_->drain();
        AppKeychainTest::TearDown();
    }

    // The record goes in with an empty identifier, and the one to compare with is read back from
    // the list's last record. Tests need it because two configurations may share the name
    // "vpnTest".
    std::string add(const std::string &name) {
        fake_->add(FakeRecord{"", name, false,
                              ios::NETunnelProviderProtocol{"198.18.5.5", name, "", {}, false},
                              NEVPNStatus::kConnected});
        return fake_->records().back().identifier;
    }

    // A callback that does not come in time fails the expectation and also reads as false, so v[0]
    // is not touched on an empty list.
    bool send(const std::string &text) {
        Recorder<bool> sent;
        manager_->sendMessageToVpn(text, [&](bool ok) { sent.add(ok); });
        EXPECT_TRUE(sent.wait_for_count(1));
        const auto v = sent.values();
        return !v.empty() && v[0];
    }

    std::shared_ptr<FakeTunnelManagers> fake_;
    std::shared_ptr<VPNManager> manager_;
};

TEST_F(TestConfiguration, TheLastVpnTestGetsTheTextAndTheLookupIsMadeOnce) {
    add("office");
    add("vpnTest");
    const std::string last = add("vpnTest");
    EXPECT_TRUE(send("ping {\"a\": 1}"));
    const std::vector<FakeMessage> messages = fake_->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].identifier, last);
    EXPECT_EQ(std::string(messages[0].body.begin(), messages[0].body.end()), "ping {\"a\": 1}");
    EXPECT_TRUE(ConsoleCapture::has("getCurrentVPNManager begin"));
    EXPECT_TRUE(ConsoleCapture::has("getCurrentVPNManager success"));

    // The configuration found stays; a later one is not looked for.
    add("vpnTest");
    EXPECT_TRUE(send("second"));
    // One load for two sends shows that the second send used the kept configuration. The "vpnTest"
    // added in between would now be the last one, so a repeated lookup would also show up as a
    // different identifier below.
    EXPECT_EQ(fake_->loadAllCalls(), 1);
    ASSERT_EQ(fake_->messages().size(), 2u);
    EXPECT_EQ(fake_->messages()[1].identifier, last);
    EXPECT_EQ(logText().find("l3vpn sendMessageToVpn failed"), std::string::npos);
}

TEST_F(TestConfiguration, WithoutOneOrWithoutItsListTheSendFails) {
    struct Case {
        const char *name;
        bool loadFails;
        std::vector<std::string> configurations;
        const char *console;
    };
    // "VPNTEST" is in the first case to show that the description is matched with its case. The
    // second case has a fitting configuration, so only the load error can make its send fail.
    for (const Case &c : std::vector<Case>{
             {"no vpnTest", false, {"office", "VPNTEST"}, "getCurrentVPNManager begin"},
             {"load error", true, {"vpnTest"}, "getCurrentVPNManager error : "},
         }) {
        SCOPED_TRACE(c.name);
        // Without the reset, a configuration kept from an earlier case or test could answer the
        // send and no lookup would be made.
        VPNManager::resetInstance();
        fake_ = FakeTunnelManagers::make();
        manager_ = VPNManager::shareInstance();
        manager_->setTunnelManagers(fake_);
        manager_->setFrameworkCallBound(std::chrono::milliseconds(300));
        for (const std::string &name : c.configurations) {
            add(name);
        }
        if (c.loadFails) {
            fake_->loadAllFault.error =
                ios::NEError::vpn(ios::NEVPNError::kConfigurationReadWriteFailed, "broken");
        }
        ConsoleCapture::clear();
        EXPECT_FALSE(send("ping"));
        EXPECT_TRUE(fake_->messages().empty());
        EXPECT_TRUE(ConsoleCapture::has(c.console));
        EXPECT_FALSE(ConsoleCapture::has("getCurrentVPNManager success"));
        EXPECT_NE(logText().find("l3vpn sendMessageToVpn failed"), std::string::npos);
    }
}

}  // namespace
}  // namespace pelk::app::test
