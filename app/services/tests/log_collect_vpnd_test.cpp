// The log collection through the real service: pelkvpnd, as root in a
// network namespace of the test's own (198.18.0.0/15 only), runs the
// extension program pelkclient-vpn, and the VPN manager in this process
// collects its log files with the app's own into log.zip, which the unzip
// program lists and tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/services/vpn_manager.h"
#include "extension/shared/documents.h"
#include "extension/shared/handover_cipher.h"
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

// Runs call with a completion and waits for it.
bool Await(const std::function<void(std::function<void()>)> &call) {
    ios::Semaphore done;
    call([&done] { done.signal(); });
    return done.wait_for(ios::test::kEventBound);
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

// The test gateway as a program inside the test's namespace, on the
// namespace's own uplink address: the gateway's address is also the
// tunnel's remote address, which must be a unicast one (a loopback server
// address is refused as the tunnel's peer).
constexpr const char *kGatewayAddress = "198.18.0.2";

class GatewayProcess {
public:
    static std::unique_ptr<GatewayProcess> start(const std::string &netns, const std::string &dir,
                                                 std::string *why) {
        const std::string config = dir + "/gateway.json";
        Write(config, std::string(R"({
  "listeners": [{"address": ")") +
                          kGatewayAddress + R"(", "port": 0}],
  "accounts": [{"user": "alice", "password": "Old-pass1", "user_id": 7}],
  "tunnel": {"address": "static", "gateway_address": "198.18.100.1",
             "mask": "255.255.255.0",
             "pool": {"first": "198.18.100.10", "last": "198.18.100.20"},
             "dns": ["198.18.100.53"],
             "routes": [{"destination": "198.18.200.0", "mask": "255.255.255.0"}]}
})");
        const std::string ready = dir + "/gateway.ready";
        // The extension trusts the gateway's CA from the state folder.
        const std::vector<std::string> argv = {
            pelk_test::IpProgram(), "netns", "exec", netns,
            PELK_GATEWAY_PATH,      "-c",    config, "--export-ca=" + dir + "/gateway-ca.pem",
            "--ready-file=" + ready};
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<char *> args;
            for (const std::string &a : argv) {
                args.push_back(const_cast<char *>(a.c_str()));
            }
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        if (pid < 0) {
            *why = "fork failed";
            return nullptr;
        }
        auto gw = std::unique_ptr<GatewayProcess>(new GatewayProcess(pid));
        std::string line;
        if (!ios::test::eventually([&] {
                std::ifstream in(ready);
                return static_cast<bool>(std::getline(in, line)) && !line.empty();
            })) {
            *why = "the gateway did not get ready";
            return nullptr;
        }
        gw->port_ = line.substr(line.rfind(':') + 1);
        return gw;
    }
    ~GatewayProcess() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    const std::string &port() const { return port_; }

private:
    explicit GatewayProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_;
    std::string port_;
};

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
        // The second request joins the collection under way: the same
        // archive answers both.
        EXPECT_TRUE(second.wait_for_count(1));
        EXPECT_FALSE(manager_->isGettingLogDatas());
        EXPECT_EQ(second.values(), first.values()) << "the second request joins the first";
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

    // Starts "office" in its log-only mode, as a running tunnel that needs
    // no gateway; nullptr (with a failure) when it does not come up.
    std::shared_ptr<ios::NETunnelProviderManager> StartOfficeForLogs() {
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
        EXPECT_TRUE(loaded.wait_for_count(1));
        if (!office) {
            ADD_FAILURE() << "no configuration office";
            return nullptr;
        }
        ios::NEError error;
        if (!office->connection().start_vpn_tunnel(
                ios::Dictionary{{"action", ios::Value("getLog")}}, &error)) {
            ADD_FAILURE() << ios::describe(error);
            return nullptr;
        }
        if (!SawStatus(NEVPNStatus::kConnected)) {
            ADD_FAILURE() << "office did not come up";
            return nullptr;
        }
        return office;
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
    const std::shared_ptr<ios::NETunnelProviderManager> office = StartOfficeForLogs();
    ASSERT_TRUE(office);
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

// A password change sent to a running extension that has no engine (its
// log-only mode) is answered by the extension's failure record, which the
// app's wait takes: the request, the result item written by the other
// process and the wait armed before the request, end to end.
TEST_F(LogCollectVpnd, APasswordChangeWithoutAnEngineGetsTheExtensionsFailure) {
    const std::shared_ptr<ios::NETunnelProviderManager> office = StartOfficeForLogs();
    ASSERT_TRUE(office);
    Recorder<int> result;
    manager_->modifyPasswordWithOldPassword("Old-Zq7", "New-Zq7", [&](int r) { result.add(r); });
    ASSERT_TRUE(result.wait_for_count(1));
    EXPECT_EQ(result.values()[0], kModifyPasswordFailed);
    std::ifstream in(app_log_ + "/" + ext::kAppLogFileName, std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log.find("no modifyPassword result from the extension in time"), std::string::npos)
        << "the extension's own record answered";
    for (const auto &e : fs::recursive_directory_iterator(tmp_.path())) {
        if (e.is_regular_file() && !e.is_symlink()) {
            std::ifstream f(e.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(f)),
                                    std::istreambuf_iterator<char>());
            EXPECT_EQ(bytes.find("Zq7"), std::string::npos) << e.path();
        }
    }
    office->connection().stop_vpn_tunnel();
    EXPECT_TRUE(SawStatus(NEVPNStatus::kDisconnected));
}

// A password change through a tunnel at the test gateway: the extension
// hands it to the engine, the gateway takes it, and the app's wait gets the
// extension's result.
TEST_F(LogCollectVpnd, APasswordChangeThroughATunnelAtTheGateway) {
    std::string why;
    const std::unique_ptr<GatewayProcess> gw =
        GatewayProcess::start(ns_->name(), tmp_.path(), &why);
    ASSERT_TRUE(gw) << why;
    ASSERT_TRUE(manager_->prepareHandOverKey());
    std::optional<ext::HandOverKey> key = ext::LoadHandOverKey();
    ASSERT_TRUE(key.has_value());
    ConnectionConfiguration office = Profile("office");
    office.setServerAddress(std::string(kGatewayAddress));
    office.setServerPort(gw->port());
    office.setPassword(ext::EncryptPasswordHex("Old-pass1", *key));
    ext::WipeBytes(key->data(), key->size());
    ASSERT_TRUE(manager_->modifyConnectionConfiguration(office));

    ASSERT_TRUE(Await([&](std::function<void()> done) {
        manager_->connectVPNByConnectionConfig(office, std::move(done));
    }));
    ASSERT_TRUE(SawStatus(NEVPNStatus::kConnected));
    ASSERT_EQ(manager_->currentManager()->localizedDescription(), "office");

    Recorder<int> result;
    manager_->modifyPasswordWithOldPassword("Old-pass1", "New-pass2",
                                            [&](int r) { result.add(r); });
    ASSERT_TRUE(result.wait_for_count(1));
    EXPECT_EQ(result.values()[0], 262144);

    ASSERT_TRUE(Await([&](std::function<void()> done) {
        manager_->disconnectCurrentVPNConnection(std::move(done));
    }));
    EXPECT_TRUE(
        ios::test::eventually([&] { return manager_->findRunningConfiguration() == nullptr; }));
    // The session ends (its logout at the gateway) before the gateway stops:
    // disconnected after the connected one (saving the profiles had reported
    // disconnected already).
    EXPECT_TRUE(statuses_.wait_until([](const std::vector<NEVPNStatus> &v) {
        const auto up = std::find(v.begin(), v.end(), NEVPNStatus::kConnected);
        return std::find(up, v.end(), NEVPNStatus::kDisconnected) != v.end();
    }));
}

}  // namespace
}  // namespace pelk::app
