// The form suites: the profile screens' fixture with the VPN manager over
// this test's keychain and the system VPN configurations in memory.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/profiles/tests/screen_test_support.h"
#include "app/services/tests/fake_tunnel_managers.h"
#include "app/services/vpn_manager.h"

namespace pelk::app::test {

class FormTest : public ProfileScreenTest {
protected:
    void SetUp() override {
        ProfileScreenTest::SetUp();
        fake = FakeTunnelManagers::make();
        VPNManager::shareInstance()->setTunnelManagers(fake);
    }

    static std::vector<ConnectionConfiguration> storedProfiles() {
        return VPNManager::shareInstance()->getAllConnnectionConfigurations().value_or(
            std::vector<ConnectionConfiguration>{});
    }

    static std::optional<ConnectionConfiguration> storedProfile(const std::string &name) {
        for (const ConnectionConfiguration &c : storedProfiles()) {
            if (c.connectionName() == name) {
                return c;
            }
        }
        return std::nullopt;
    }

    // A profile stored as a save would have left it: in "vpnInfo" and as a
    // system configuration.
    void storeProfile(const ConnectionConfiguration &c) {
        ASSERT_TRUE(VPNManager::shareInstance()->saveConfigurationToLocal(c));
        fake->add(FakeRecord{
            "", *c.connectionName(), false,
            ios::NETunnelProviderProtocol{*c.serverAddress(), *c.connectionName(), "", {}, false}});
    }

    std::string fieldText(const std::string &rowLabel) {
        for (const ui::FieldInfo &f : driver.fields()) {
            if (f.row_label == rowLabel) {
                return f.text;
            }
        }
        ADD_FAILURE() << "no field in the row " << rowLabel << "\n" << driver.snapshot();
        return {};
    }

    // Settles until pending() is 0. The manager's steps wait for the
    // framework on workers, and the driver may find the pool quiet in the
    // moment such a worker wakes; the form's count of unanswered requests
    // says when the answer has been handled.
    void awaitAnswers(const std::function<int()> &pending) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            driver.settle();
            if (pending() == 0) {
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the manager never answered";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::optional<std::string> alertMessage() {
        std::optional<ui::AlertInfo> a = driver.alert();
        return a ? a->message : std::nullopt;
    }

    std::shared_ptr<FakeTunnelManagers> fake;
};

}  // namespace pelk::app::test
