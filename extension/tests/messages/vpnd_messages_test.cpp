// The provider messages through the real service: pelkvpnd, as root in a
// network namespace of the test's own (198.18.0.0/15 only), starts the
// extension program pelkclient-vpn in its log-only mode, and the app side
// in this process sends each action over the service and reads the replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "extension/shared/keychain_manager.h"
#include "ios_layer/foundation/notification_center.h"
#include "ios_layer/network_extension/service_client.h"
#include "ios_layer/network_extension/tests/ne_test_util.h"
#include "ios_layer/network_extension/tests/netns_fixture.h"
#include "ios_layer/network_extension/tunnel_provider_manager.h"
#include "ios_layer/security/keychain.h"

namespace pelk::ext {
namespace {

namespace fs = std::filesystem;
using ios::Data;
using ios::NETunnelProviderManager;
using ios::NEVPNStatus;
using ios::test::Recorder;
using ManagerPtr = std::shared_ptr<NETunnelProviderManager>;

Data Body(const std::string &s) {
    return Data(s.begin(), s.end());
}

void Write(const std::string &path, const std::string &bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The replies to one message: answered (with data or nil) or not at all.
class Asked {
public:
    explicit Asked(const ManagerPtr &m, const Data &body) {
        ios::NEError error;
        sent_ = m->connection().send_provider_message(
            body, &error, [this](std::optional<Data> d) { replies_.add(std::move(d)); });
        EXPECT_TRUE(sent_) << ios::describe(error);
    }
    std::optional<Data> reply() {
        EXPECT_TRUE(replies_.wait_for_count(1)) << "no reply";
        const auto v = replies_.values();
        return v.empty() ? std::nullopt : v.front();
    }
    size_t replies() const { return replies_.values().size(); }

private:
    bool sent_ = false;
    Recorder<std::optional<Data>> replies_;
};

class MessagesThroughVpnd : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string unavailable = ios::test::netns_unavailable();
        if (!unavailable.empty()) {
            GTEST_SKIP() << unavailable;
        }
        runtime_ = tmp_.file("run");
        runtime_env_ = std::make_unique<ios::test::ScopedEnv>("PELK_RUNTIME_DIR", runtime_);
        // The app side reads the extension's results from the same keychain.
        home_env_ = std::make_unique<ios::test::ScopedEnv>("PELK_HOME", tmp_.path());
        ios::set_keychain_access_groups(app_keychain_access_groups());
        observer_ = ios::NotificationCenter::default_center().add_observer(
            ios::NEVPNStatusDidChangeNotification,
            [this](const ios::Notification &n) { statuses_.add(ios::status_of_notification(n)); });
        std::string why;
        ns_ = ios::test::Netns::create(&why);
        ASSERT_TRUE(ns_) << why;
    }

    void TearDown() override {
        if (observer_ != 0) {
            ios::NotificationCenter::default_center().remove_observer(observer_);
        }
        ios::ne::ServiceClient::shared().disconnect();
        if (service_) {
            EXPECT_EQ(service_->stop(), 0);
        }
    }

    void StartService() {
        std::string why;
        service_ =
            ios::test::ServiceProcess::start({ns_->name(),
                                              "",
                                              tmp_.path(),
                                              runtime_,
                                              {"--provider", PELK_EXTENSION_PATH, "--dns", "none"}},
                                             &why);
        ASSERT_TRUE(service_) << why;
    }

    ManagerPtr SaveAndStartForLogs() {
        ManagerPtr m = NETunnelProviderManager::create();
        m->set_localized_description("office");
        m->set_enabled(true);
        auto p = std::make_shared<ios::NETunnelProviderProtocol>();
        p->server_address = "198.18.200.1";
        p->username = "office";
        m->set_protocol_configuration(p);
        Recorder<std::optional<ios::NEError>> saved;
        m->save_to_preferences([&](std::optional<ios::NEError> e) { saved.add(e); });
        EXPECT_TRUE(saved.wait_for_count(1));
        ios::NEError error;
        EXPECT_TRUE(m->connection().start_vpn_tunnel(
            ios::Dictionary{{"action", ios::Value("getLog")}}, &error))
            << ios::describe(error);
        EXPECT_TRUE(WaitStatus(NEVPNStatus::kConnected));
        return m;
    }

    bool WaitStatus(NEVPNStatus status) {
        return statuses_.wait_until([&](const std::vector<NEVPNStatus> &v) {
            return std::find(v.begin(), v.end(), status) != v.end();
        });
    }

    ios::test::TempDir tmp_;
    std::string runtime_;
    std::unique_ptr<ios::test::ScopedEnv> runtime_env_;
    std::unique_ptr<ios::test::ScopedEnv> home_env_;
    std::unique_ptr<ios::test::Netns> ns_;
    std::unique_ptr<ios::test::ServiceProcess> service_;
    ios::ObserverToken observer_ = 0;
    Recorder<NEVPNStatus> statuses_;
};

TEST_F(MessagesThroughVpnd, EachActionInLogOnlyMode) {
    // The folder as earlier tunnel runs left it, with a link planted in it.
    const std::string log = tmp_.path() + "/PelkClientVpn/Documents/PelkClient/log";
    const std::map<std::string, std::string> want = {
        {"PelkClient_PelkClientCS.log", "<2026-01-01 10:00:00> [NOTICE] WORKSPACE: live\n"},
        {"0_PelkClient_PelkClientCS.log", std::string(200000, 'b')},
        {"crash/PelkClientVpn.crash", "signal 11\n"},
    };
    for (const auto &[name, text] : want) {
        Write(log + "/" + name, text);
    }
    Write(tmp_.file("outside/secret"), "SECRET-OUTSIDE");
    fs::create_symlink(tmp_.file("outside/secret"), log + "/1_PelkClient_PelkClientCS.log");
    StartService();
    ManagerPtr m = SaveAndStartForLogs();

    // No reply for these two; the app waits for nothing.
    Asked unknown(m, Body(R"({"action":"restart"})"));
    Asked change(m, Body(R"({"action":"modifyPassword","oldPassword":"Zq7-old",)"
                         R"("newPassword":"Zq7-new"})"));
    // "logLevel" is answered nil; it comes after the two above on the
    // provider's queue, so once it is answered they are known to stay silent.
    EXPECT_EQ(Asked(m, Body(R"({"action":"logLevel","content":3})")).reply(), std::nullopt);

    // The fetch: "clickButton", then "getLogData" until nil.
    std::map<std::string, std::string> got;
    std::optional<Data> reply = Asked(m, Body(R"({"action":"clickButton"})")).reply();
    while (reply) {
        const nlohmann::json j = nlohmann::json::parse(reply->begin(), reply->end());
        ASSERT_TRUE(j.is_object());
        ASSERT_EQ(j.size(), 1u);
        EXPECT_TRUE(got.emplace(j.begin().key(), j.begin().value().get<std::string>()).second)
            << j.begin().key() << " sent twice";
        ASSERT_LE(got.size(), want.size() + 1);
        reply = Asked(m, Body(R"({"action":"getLogData"})")).reply();
    }
    EXPECT_EQ(got, want) << "every regular file once, the link not followed";
    EXPECT_EQ(unknown.replies(), 0u);
    EXPECT_EQ(change.replies(), 0u);

    // Without an engine, the password change is answered as failed
    // through the results item.
    std::optional<ios::Value> result;
    EXPECT_TRUE(ios::test::eventually([&] {
        result = KeyChainManager::getInstance().load(kTransBridgeForUIKey);
        return result.has_value();
    }));
    ASSERT_TRUE(result.has_value());
    const ios::Dictionary *record = result->as_dictionary();
    ASSERT_NE(record, nullptr) << ios::describe(*result);
    EXPECT_EQ(ios::string_for_key(*record, "type") ? *ios::string_for_key(*record, "type") : "",
              "modifyPassword");
    EXPECT_EQ(ios::string_for_key(*record, "result") ? *ios::string_for_key(*record, "result") : "",
              std::to_string(0x40001));

    // Nothing of the passwords in the extension's files.
    for (const auto &e : fs::recursive_directory_iterator(tmp_.path())) {
        if (e.is_regular_file() && !e.is_symlink()) {
            std::ifstream in(e.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            EXPECT_EQ(bytes.find("Zq7"), std::string::npos) << e.path();
        }
    }

    m->connection().stop_vpn_tunnel();
    EXPECT_TRUE(WaitStatus(NEVPNStatus::kDisconnected));
}

}  // namespace
}  // namespace pelk::ext
