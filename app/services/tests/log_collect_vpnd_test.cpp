// The log collection through the real service: pelkvpnd, as root in a
// network namespace of the test's own (198.18.0.0/15 only), runs the
// extension program pelkclient-vpn, and the VPN manager in this process
// collects its log files with the app's own into log.zip, which the unzip
// program lists and tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/services/vpn_manager.h"
#include "extension/shared/documents.h"
#include "extension/shared/keychain_manager.h"
#include "extension/shared/log_service.h"
#include "ios_layer/foundation/notification_center.h"
#include "ios_layer/network_extension/service_client.h"
#include "ios_layer/network_extension/tests/ne_test_util.h"
#include "ios_layer/network_extension/tests/netns_fixture.h"
#include "ios_layer/network_extension/tunnel_provider_manager.h"
#include "ios_layer/security/keychain.h"
#include "platform/tests/support/shell.h"

namespace pelk::app {
namespace {

namespace fs = std::filesystem;
using ios::NEVPNStatus;
using ios::test::Recorder;

void Write(const std::string &path, const std::string &bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::set<std::string> Lines(const std::string &text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.insert(line);
    }
    return out;
}

std::set<std::string> FolderNames(const std::string &folder) {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(folder)) {
        out.insert(e.path().filename());
    }
    return out;
}

ConnectionConfiguration Profile(const std::string &name) {
    ConnectionConfiguration c;
    c.setConnectionName(name);
    c.setConnectionType(std::string("SSL"));
    c.setUserName(std::string("alice"));
    c.setServerAddress(std::string("198.18.0.1"));
    c.setServerPort(std::string("443"));
    return c;
}

class LogCollectVpnd : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string unavailable = ios::test::netns_unavailable();
        if (!unavailable.empty()) {
            GTEST_SKIP() << unavailable;
        }
        runtime_env_ = std::make_unique<ios::test::ScopedEnv>("PELK_RUNTIME_DIR", tmp_.file("run"));
        home_env_ = std::make_unique<ios::test::ScopedEnv>("PELK_HOME", tmp_.path());
        ios::set_keychain_access_groups(ext::app_keychain_access_groups());
        ext::KeyChainManager::setBundleInfo({std::string(ext::kAppBundleIdentifier), std::nullopt});
        ext::set_application_container(ext::kAppContainer);
        app_log_ = ext::applicationDocumentsDirectory();
        ASSERT_EQ(
            ext::PelkClient_Service_Init(app_log_.c_str(), ext::kAppLogFileName, ext::kAppLogType),
            0);
        observer_ = ios::NotificationCenter::default_center().add_observer(
            ios::NEVPNStatusDidChangeNotification,
            [this](const ios::Notification &n) { statuses_.add(ios::status_of_notification(n)); });
        VPNManager::resetInstance();
        manager_ = VPNManager::shareInstance();
        std::string why;
        ns_ = ios::test::Netns::create(&why);
        ASSERT_TRUE(ns_) << why;

        // The extension's folder as earlier tunnel runs left it.
        ext_log_ = tmp_.path() + "/PelkClientVpn/Documents/PelkClient/log";
        for (const auto &[name, text] : ext_files_) {
            Write(ext_log_ + "/" + name, text);
        }
        service_ =
            ios::test::ServiceProcess::start({ns_->name(),
                                              "",
                                              tmp_.path(),
                                              tmp_.file("run"),
                                              {"--provider", PELK_EXTENSION_PATH, "--dns", "none"}},
                                             &why);
        ASSERT_TRUE(service_) << why;
        // "lab" first, then "office": the one saved last is the enabled one.
        ASSERT_EQ(manager_->saveConfigurationToSystem(Profile("lab")), kSaveSucceeded);
        ASSERT_EQ(manager_->saveConfigurationToSystem(Profile("office")), kSaveSucceeded);
    }

    void TearDown() override {
        manager_.reset();
        VPNManager::resetInstance();
        if (observer_ != 0) {
            ios::NotificationCenter::default_center().remove_observer(observer_);
        }
        ios::ne::ServiceClient::shared().disconnect();
        if (service_) {
            EXPECT_EQ(service_->stop(), 0);
        }
        ext::PelkClient_Service_ResetForTest();
    }

    // Runs one collection, with a second "clickButton" sent while it runs.
    std::optional<ios::Data> Collect() {
        Recorder<std::optional<ios::Data>> first, second;
        manager_->sendMessage("clickButton", [&](std::optional<ios::Data> d) { first.add(d); });
        manager_->sendMessage("clickButton", [&](std::optional<ios::Data> d) { second.add(d); });
        EXPECT_TRUE(first.wait_for_count(1));
        EXPECT_FALSE(manager_->isGettingLogDatas());
        EXPECT_TRUE(second.values().empty()) << "the second request is dropped";
        const auto v = first.values();
        return v.empty() ? std::nullopt : v[0];
    }

    void ExpectArchive(const std::optional<ios::Data> &bytes) {
        ASSERT_TRUE(bytes.has_value());
        const std::string docs = ext::application_documents_folder();
        const std::string outer = docs + "/log.zip";
        const pelk_test::CommandResult list = pelk_test::RunCommand("unzip -Z1 '" + outer + "'");
        EXPECT_EQ(list.status, 0) << list.output;
        EXPECT_EQ(list.output, "PelkClientUI.zip\nPelkClientCS.zip\n");
        const pelk_test::CommandResult test = pelk_test::RunCommand("unzip -t '" + outer + "'");
        EXPECT_EQ(test.status, 0) << test.output;
        const std::map<std::string, std::string> inner = {{"PelkClientCS.zip", ext_log_},
                                                          {"PelkClientUI.zip", app_log_}};
        for (const auto &[name, folder] : inner) {
            const std::string copy = tmp_.file("copy-" + name);
            ASSERT_EQ(
                pelk_test::RunCommand("unzip -p '" + outer + "' " + name + " > '" + copy + "'")
                    .status,
                0);
            const pelk_test::CommandResult entries =
                pelk_test::RunCommand("unzip -Z1 '" + copy + "'");
            EXPECT_EQ(entries.status, 0) << entries.output;
            EXPECT_EQ(Lines(entries.output), FolderNames(folder)) << name;
            EXPECT_EQ(pelk_test::RunCommand("unzip -t '" + copy + "'").status, 0) << name;
        }
        // Each extension file arrived whole.
        for (const auto &[name, text] : ext_files_) {
            std::ifstream in(docs + "/VPN_extention/Log/" + name, std::ios::binary);
            EXPECT_EQ(
                std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                text)
                << name;
        }
    }

    bool SawStatus(NEVPNStatus status) {
        return statuses_.wait_until([&](const std::vector<NEVPNStatus> &v) {
            return std::find(v.begin(), v.end(), status) != v.end();
        });
    }

    const std::map<std::string, std::string> ext_files_ = {
        {"PelkClient_PelkClientCS.log", "<2026-01-01 10:00:00> [NOTICE] WORKSPACE: live\n"},
        {"0_PelkClient_PelkClientCS.log", std::string(200000, 'b')},
        {"2026-01-01-10-00-00-PelkClient_crash.txt", "signal 11\n"},
    };
    ios::test::TempDir tmp_;
    std::string app_log_, ext_log_;
    std::unique_ptr<ios::test::ScopedEnv> runtime_env_, home_env_;
    std::unique_ptr<ios::test::Netns> ns_;
    std::unique_ptr<ios::test::ServiceProcess> service_;
    std::shared_ptr<VPNManager> manager_;
    ios::ObserverToken observer_ = 0;
    Recorder<NEVPNStatus> statuses_;
};

TEST_F(LogCollectVpnd, WithoutATunnelTheEnabledOneRunsForLogsAndIsStopped) {
    ExpectArchive(Collect());
    // Started for the logs, then stopped after the last reply.
    EXPECT_TRUE(SawStatus(NEVPNStatus::kConnected));
    EXPECT_TRUE(SawStatus(NEVPNStatus::kDisconnected));
    EXPECT_TRUE(
        ios::test::eventually([&] { return manager_->findRunningConfiguration() == nullptr; }));
}

TEST_F(LogCollectVpnd, ARunningTunnelIsAskedAndLeftUp) {
    // A tunnel of "office" runs (in its log-only mode, which needs no
    // gateway): the collection asks it and leaves it running.
    std::shared_ptr<ios::NETunnelProviderManager> office;
    Recorder<int> loaded;
    ios::NETunnelProviderManager::load_all_from_preferences(
        [&](std::vector<std::shared_ptr<ios::NETunnelProviderManager>> list,
            std::optional<ios::NEError>) {
            for (auto &m : list) {
                if (m->localized_description() == "office") {
                    office = m;
                }
            }
            loaded.add(1);
        });
    ASSERT_TRUE(loaded.wait_for_count(1));
    ASSERT_TRUE(office);
    ios::NEError error;
    ASSERT_TRUE(office->connection().start_vpn_tunnel(
        ios::Dictionary{{"action", ios::Value("getLog")}}, &error))
        << ios::describe(error);
    ASSERT_TRUE(SawStatus(NEVPNStatus::kConnected));

    const size_t before = statuses_.values().size();
    ExpectArchive(Collect());
    const TunnelManagerPtr running = manager_->findRunningConfiguration();
    ASSERT_TRUE(running);
    EXPECT_EQ(running->localizedDescription(), "office");
    EXPECT_EQ(running->connectionStatus(), NEVPNStatus::kConnected);
    const std::vector<NEVPNStatus> seen = statuses_.values();
    EXPECT_TRUE(std::none_of(seen.begin() + static_cast<long>(before), seen.end(),
                             [](NEVPNStatus s) { return s != NEVPNStatus::kConnected; }))
        << "the running tunnel was left alone";
    office->connection().stop_vpn_tunnel();
    EXPECT_TRUE(SawStatus(NEVPNStatus::kDisconnected));
}

}  // namespace
}  // namespace pelk::app
