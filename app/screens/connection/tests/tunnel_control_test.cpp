// The forms' tunnel control over the real VPN manager, with the system's
// configurations in memory and the extension's password-change result
// written into the shared keychain.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/screens/connection/tunnel_control.h"
#include "app/services/tests/app_keychain_fixture.h"
#include "app/services/tests/fake_tunnel_managers.h"
#include "app/services/vpn_manager.h"
#include "extension/shared/keychain_manager.h"
#include "ios_layer/foundation/dispatch.h"

namespace pelk::app::test {
namespace {

using ios::NEVPNStatus;

// Waits (real time, generously bounded) until pred holds.
bool eventually(const std::function<bool()> &pred) {
    // The steady clock keeps the limit unaffected by changes of the system time. The limit only
    // matters for a failing test, because the wait ends within about a millisecond of pred
    // holding.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Each test gets its own fake of the system's configurations, put under the one shared manager.
// The fake records starts, stops and messages, which is where the tests see what the control did.
class TunnelControlTest : public AppKeychainTest {
protected:
    void SetUp() override {
        AppKeychainTest::SetUp();
        fake_ = FakeTunnelManagers::make();
        VPNManager::shareInstance()->setTunnelManagers(fake_);
        control_ = vpnManagerTunnelControl();
    }
    void TearDown() override {
        // The fake is drained before the keychain fixture is taken down, so the order here is the
        // reverse of SetUp.
        fake_->drain();
        AppKeychainTest::TearDown();
    }

    std::string add(const std::string &name, NEVPNStatus status) {
        // The record goes in with an empty identifier, and the one to compare starts and stops
        // with is read back from the fake.
        FakeRecord r{"", name, true,
                     ios::NETunnelProviderProtocol{"198.18.5.5", name, "", {}, false}, status};
        fake_->add(r);
        return fake_->records().back().identifier;
    }

    // The answer of isTunnelRunning.
    bool running() {
        // The completion runs on a worker while this thread polls, so both sides take the lock to
        // touch answer.
        std::mutex mu;
        std::optional<bool> answer;
        control_->isTunnelRunning([&](bool r) {
            std::lock_guard<std::mutex> lock(mu);
            answer = r;
        });
        EXPECT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(mu);
            return answer.has_value();
        }));
        std::lock_guard<std::mutex> lock(mu);
        // After a timeout the expectation above has already failed; false merely gives the caller
        // a value.
        return answer.value_or(false);
    }

    std::shared_ptr<FakeTunnelManagers> fake_;
    std::shared_ptr<TunnelControl> control_;
};

TEST_F(TunnelControlTest, TheDefaultControlIsTheManagersAdapterUntilReplaced) {
    EXPECT_EQ(defaultTunnelControl(), vpnManagerTunnelControl());
    // Only the pure virtual methods need a body. connectOrRefuse and connectAndWait have defaults
    // built on connect.
    class Other : public TunnelControl {
        void isTunnelRunning(std::function<void(bool)>) override {}
        void connect(const ConnectionConfiguration &) override {}
        void disconnect() override {}
        void sendPasswordChange(std::string, std::string, std::function<void(int)>) override {}
        void sendLocalNotification(const std::string &) override {}
    };
    auto other = std::make_shared<Other>();
    setDefaultTunnelControl(other);
    EXPECT_EQ(defaultTunnelControl(), other);
    // The installed control is global to the process, so putting the adapter back also keeps this
    // one out of later tests.
    setDefaultTunnelControl(nullptr);
    EXPECT_EQ(defaultTunnelControl(), vpnManagerTunnelControl());
}

TEST_F(TunnelControlTest, ARunningTunnelIsOneConnectedOrConnecting) {
    EXPECT_FALSE(running()) << "no configuration";
    add("home", NEVPNStatus::kDisconnected);
    EXPECT_FALSE(running());
    // The disconnected configuration is still there, so one connecting among several is enough for
    // a yes.
    add("office", NEVPNStatus::kConnecting);
    EXPECT_TRUE(running());
}

TEST_F(TunnelControlTest, ConnectStartsTheProfileAndDisconnectStopsIt) {
    const std::string office = add("office", NEVPNStatus::kDisconnected);
    ConnectionConfiguration c;
    c.setConnectionName(std::string("office"));
    c.setUserName(std::string("alice"));
    control_->connect(c);
    // connect returns at once, so the start has to be waited for before it is read.
    ASSERT_TRUE(eventually([&] { return !fake_->starts().empty(); }));
    const FakeStart start = fake_->starts().front();
    EXPECT_EQ(start.identifier, office);
    ASSERT_TRUE(start.options);
    EXPECT_EQ(*ios::string_for_key(*start.options, "connectionName"), "office");
    EXPECT_EQ(*ios::string_for_key(*start.options, "userName"), "alice");
    // The disconnect acts on a running tunnel, so the test first waits until the started one
    // counts as running.
    ASSERT_TRUE(eventually([&] { return running(); }));

    control_->disconnect();
    ASSERT_TRUE(eventually([&] { return !fake_->stops().empty(); }));
    EXPECT_EQ(fake_->stops().front(), office);
}

// Once the start's `sent` runs, the service has the start: what a poll
// loads from then on shows it. A refused start runs refused before sent.
TEST_F(TunnelControlTest, SentComesOnceTheServiceHasTheStart) {
    add("office", NEVPNStatus::kDisconnected);
    ConnectionConfiguration c;
    c.setConnectionName(std::string("office"));
    std::mutex mu;
    std::vector<std::string> heard;
    auto note = [&](std::string what) {
        std::lock_guard<std::mutex> lock(mu);
        heard.push_back(std::move(what));
    };
    control_->connectOrRefuse(
        c, [&](std::string) { note("refused"); },
        [&] {
            // The state is read inside the callback, at the moment sent runs. Read later, it would
            // look right even if sent had come too early.
            const bool started = fake_->starts().size() == 1 &&
                                 fake_->records().front().status != NEVPNStatus::kDisconnected;
            note(started ? "sent, started" : "sent early");
        });
    // Waiting for the first start to report fixes the order of heard before the second one begins.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mu);
        return !heard.empty();
    }));
    // No configuration has this name, so the start is refused, and sent still follows to mark the
    // end.
    c.setConnectionName(std::string("nobody"));
    control_->connectOrRefuse(
        c, [&](std::string) { note("refused"); }, [&] { note("sent"); });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mu);
        // One entry comes from the first start and two from the refused one.
        return heard.size() == 3;
    }));
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(heard, (std::vector<std::string>{"sent, started", "refused", "sent"}));
}

TEST_F(TunnelControlTest, ThePasswordChangeGoesToTheRunningTunnelAndBringsItsResult) {
    add("office", NEVPNStatus::kConnected);
    std::mutex mu;
    std::optional<int> result;
    control_->sendPasswordChange("old pw", "new pw", [&](int code) {
        std::lock_guard<std::mutex> lock(mu);
        result = code;
    });
    // The result is written only after the message has gone out, in the order the extension would
    // answer.
    ASSERT_TRUE(eventually([&] { return !fake_->messages().empty(); }));
    const ios::Data body = fake_->messages().front().body;
    // With exceptions turned off a malformed body gives a discarded value, which fails the
    // comparison below and does not throw.
    const nlohmann::json message = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    EXPECT_EQ(message, (nlohmann::json{{"action", "modifyPassword"},
                                       {"oldPassword", "old pw"},
                                       {"newPassword", "new pw"}}));
    // This record plays the extension's part. The code travels as decimal text, so 0x40008 is
    // written as "262152" and must come back as the same number.
    const ios::Dictionary record{{"source", ios::Value("appex")},
                                 {"type", ios::Value("modifyPassword")},
                                 {"result", ios::Value(std::to_string(0x40008))}};
    ASSERT_EQ(
        ext::KeyChainManager::getInstance().save(ext::kTransBridgeForUIKey, ios::Value(record)),
        ios::errSecSuccess);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mu);
        return result.has_value();
    }));
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(*result, 0x40008);
}

TEST_F(TunnelControlTest, APasswordChangeWithoutATunnelIsAnsweredAsHavingNone) {
    std::mutex mu;
    std::optional<int> result;
    control_->sendPasswordChange("a", "b", [&](int code) {
        std::lock_guard<std::mutex> lock(mu);
        result = code;
    });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mu);
        return result.has_value();
    }));
    std::lock_guard<std::mutex> lock(mu);
    // The missing tunnel is reported through the same completion as a real result, so a caller has
    // one path to handle.
    EXPECT_EQ(*result, kModifyPasswordNoTunnel);
    EXPECT_TRUE(fake_->messages().empty());
}

}  // namespace
}  // namespace pelk::app::test
