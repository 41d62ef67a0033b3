// One account on two devices: the world's client and a second client in a
// namespace of its own (its own link to the gateway, its own pelkvpnd and
// extension with a state folder and resolver file of their own) log in with
// the same account. The gateway keeps one login per account: the second
// login ends the first, whose device is told it was kicked out (0xb0000 in
// its result record) and takes its tunnel down, while the second device's
// tunnel comes up with the address and carries traffic. Neither engine
// fights for the tunnel: the gateway replaces no connection, and no
// extension logs a reconnect.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "extension/shared/keychain_manager.h"
#include "ios_layer/network_extension/service_client.h"
#include "ios_layer/network_extension/unix_socket.h"
#include "tests/e2e/e2e_tunnel_fixture.h"

namespace pelk::e2e {
namespace {

using ios::NEVPNStatus;

// MsgCode of the gateway's kick-out.
constexpr long kForcedOffline = 0xb0000;
// The second device's link to the gateway's namespace.
constexpr const char *kSecondClient = "198.18.3.2/24";
constexpr const char *kSecondRouter = "198.18.3.1";
constexpr const char *kSecondRouterPrefix = "198.18.3.1/24";
// Pings the second device sends through its tunnel once the first one has
// been told, five a second.
constexpr const char *kPings = "10";

// The extension's log files under a state folder, all of them.
std::string ExtensionLogUnder(const World &world, const std::string &home) {
    std::string text;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file() &&
            Contains(it->path().filename().string(), "PelkClient_PelkClientCS.log")) {
            text += world.ReadFile(it->path().string());
        }
    }
    return text;
}

// The reconnects an extension's log tells of: after a closed connection at
// once, or after an unanswered keepalive.
size_t Reconnects(const std::string &log) {
    return CountOf(log, "reconnect now]") + CountOf(log, "so RECONNECT]");
}

class OneAccount : public TunnelFixture {
protected:
    // The second device's namespace, joined to the gateway's by a link of
    // its own, with a default route through the gateway's namespace.
    bool MakeSecondClient(std::string *why) {
        second_ns_ = world_->client_ns() + "2";
        const std::string ip = pelk_test::IpProgram();
        const std::vector<std::vector<std::string>> steps = {
            {ip, "netns", "add", second_ns_},
            {ip, "-n", second_ns_, "link", "set", "lo", "up"},
            {ip, "-n", world_->gateway_ns(), "link", "add", "cl2", "type", "veth", "peer", "name",
             "up0", "netns", second_ns_},
            {ip, "-n", world_->gateway_ns(), "addr", "add", kSecondRouterPrefix, "dev", "cl2"},
            {ip, "-n", second_ns_, "addr", "add", kSecondClient, "dev", "up0"},
            {ip, "-n", world_->gateway_ns(), "link", "set", "cl2", "up"},
            {ip, "-n", second_ns_, "link", "set", "up0", "up"},
            {ip, "-n", second_ns_, "route", "add", "default", "via", kSecondRouter},
        };
        for (const std::vector<std::string> &argv : steps) {
            const ToolResult r = RunTool(argv);
            if (r.status != 0) {
                *why = argv[3] + ": " + r.output;
                return false;
            }
            namespace_made_ = true;
        }
        return true;
    }

    // The second device's service, with a state folder and resolver file
    // of its own; false with the reason when it does not come up.
    bool StartSecondService(std::string *why) {
        second_home_ = world_->folder() + "/second";
        second_runtime_ = second_home_ + "/run";
        second_resolv_ = world_->folder() + "/resolv-second.conf";
        if (::mkdir(second_home_.c_str(), 0700) != 0) {
            *why = "mkdir " + second_home_;
            return false;
        }
        std::ofstream(second_resolv_) << "nameserver 198.18.9.9\n";
        std::filesystem::copy_file(world_->home() + "/gateway-ca.pem",
                                   second_home_ + "/gateway-ca.pem");
        second_ =
            Child::Start({second_ns_,
                          {PELK_VPND_PATH, "--provider", PELK_PROVIDER_PATH, "--dns", "file"},
                          {"PELK_HOME=" + second_home_, "PELK_RUNTIME_DIR=" + second_runtime_},
                          world_->folder() + "/pelkvpnd-second.out",
                          second_resolv_,
                          ""},
                         why);
        const std::string socket = second_runtime_ + "/" + ios::ne::kServiceSocketName;
        return second_ && Eventually([&] { return ios::ne::connect_unix(socket).valid(); });
    }

    // The app is the user of home, whose service serves runtime, from now
    // on, and hears that service's statuses.
    static void BeUserOf(const std::string &home, const std::string &runtime) {
        ios::ne::ServiceClient::shared().disconnect();
        ::setenv("PELK_HOME", home.c_str(), 1);
        ::setenv("PELK_RUNTIME_DIR", runtime.c_str(), 1);
        std::promise<void> loaded;
        ios::NETunnelProviderManager::load_all_from_preferences(
            [&](std::vector<Manager>, std::optional<ios::NEError>) { loaded.set_value(); });
        ASSERT_EQ(loaded.get_future().wait_for(kEventBound), std::future_status::ready);
    }

    // The current user's extension logs every line.
    static bool LogEverything() {
        return ext::KeyChainManager::getInstance().save(ext::kLogLevelKey, ios::Value("3")) == 0;
    }

    std::vector<pid_t> ExtensionsIn(const std::string &ns, pid_t service) const {
        std::vector<pid_t> out;
        for (const pid_t pid : world_->Pids(ns)) {
            if (pid != service) {
                out.push_back(pid);
            }
        }
        return out;
    }

    // The gateway's sessions, as its control socket reports them.
    nlohmann::json Sessions() const {
        const nlohmann::json j = nlohmann::json::parse(
            world_->Control(R"({"cmd":"sessions"})").value_or(""), nullptr, false);
        return j.is_discarded() || !j.contains("sessions") ? nlohmann::json::array()
                                                           : j["sessions"];
    }

    std::vector<LogFile> FailureLogs() const override {
        return {{"pelkvpnd", "pelkvpnd.out"},
                {"the second pelkvpnd", "pelkvpnd-second.out"},
                {"the gateway's requests", "gateway.log"}};
    }

    void TearDown() override {
        ios::ne::ServiceClient::shared().disconnect();
        if (second_) {
            second_->Stop();
            second_.reset();
        }
        if (namespace_made_ && world_) {
            for (const pid_t pid : world_->Pids(second_ns_)) {
                ::kill(pid, SIGKILL);
            }
            (void)RunTool({pelk_test::IpProgram(), "netns", "del", second_ns_});
        }
        TunnelFixture::TearDown();
    }

    std::string second_ns_, second_home_, second_runtime_, second_resolv_;
    bool namespace_made_ = false;
    std::unique_ptr<Child> second_;
};

TEST_F(OneAccount, ASecondDeviceOfTheAccountEndsTheFirstWithAKickOutAndNobodyFights) {
    const std::string before = world_->ClientSnapshot();
    std::string why;
    ASSERT_TRUE(MakeSecondClient(&why)) << why;
    ASSERT_TRUE(StartSecondService(&why)) << why;

    // The first device, its extension's lines logged.
    ASSERT_TRUE(LogEverything());
    ASSERT_NO_FATAL_FAILURE(Connect("0"));
    ASSERT_TRUE(Ping());
    const nlohmann::json first = Sessions();
    ASSERT_EQ(first.size(), 1u) << first.dump();
    const std::string address = first[0].value("address", "");

    // The second device logs in with the same account.
    ASSERT_NO_FATAL_FAILURE(BeUserOf(second_home_, second_runtime_));
    ASSERT_TRUE(LogEverything());
    Manager second = SaveConfiguration(MakeProfile("0"), &why);
    ASSERT_TRUE(second) << why;
    const std::optional<ios::Dictionary> options = StartOptions(MakeProfile("0"), &why);
    ASSERT_TRUE(options) << why;
    ASSERT_TRUE(Start(second, *options, &why)) << why;
    ASSERT_TRUE(WaitStatus(second, NEVPNStatus::kConnected, kEventBound))
        << ResultRecordJson().value_or("(no result)");

    // The first device is told, and its extension ends.
    ASSERT_TRUE(Eventually([&] {
        return ExtensionsIn(world_->client_ns(), world_->vpnd_pid()).empty();
    })) << "the first device's extension still runs";
    ASSERT_NO_FATAL_FAILURE(BeUserOf(world_->home(), world_->runtime()));
    EXPECT_TRUE(Eventually([] { return ResultCode() == kForcedOffline; }))
        << ResultRecordJson().value_or("(no result)");
    EXPECT_TRUE(WaitStatus(manager_, NEVPNStatus::kDisconnected, kEventBound));
    EXPECT_TRUE(Eventually([&] { return world_->ClientSnapshot() == before; }))
        << world_->ClientSnapshot();
    const std::string first_log = ExtensionLogUnder(*world_, world_->home());
    EXPECT_TRUE(Contains(first_log, "[CMDtype is KICKOUT]")) << first_log;
    EXPECT_EQ(Reconnects(first_log), 0u) << first_log;

    // The second device holds the account's one tunnel, with the address,
    // and its pings cross it.
    const nlohmann::json now = Sessions();
    ASSERT_EQ(now.size(), 1u) << now.dump();
    EXPECT_EQ(now[0].value("address", "?"), address);
    EXPECT_TRUE(now[0].value("connected", false));
    EXPECT_TRUE(Contains(now[0].value("peer", ""), "198.18.3.2:")) << now.dump();
    const uint64_t packets = now[0].value("packets_from_client", uint64_t{0});
    const ToolResult pings = world_->Exec(
        second_ns_, {"/usr/bin/ping", "-c", kPings, "-i", "0.2", "-W", "2", kHostBehind});
    EXPECT_TRUE(Contains(pings.output, " 0% packet loss")) << pings.output;
    const nlohmann::json after = Sessions();
    ASSERT_EQ(after.size(), 1u) << after.dump();
    EXPECT_GE(after[0].value("packets_from_client", uint64_t{0}), packets + 10)
        << "through the tunnel";
    EXPECT_EQ(after[0].value("peer", ""), now[0].value("peer", "")) << "the same connection";

    ASSERT_NO_FATAL_FAILURE(BeUserOf(second_home_, second_runtime_));
    EXPECT_EQ(second->connection().status(), NEVPNStatus::kConnected);
    EXPECT_EQ(ResultCode(), kTunnelUp) << ResultRecordJson().value_or("(no result)");
    second->connection().stop_vpn_tunnel();
    ASSERT_TRUE(WaitStatus(second, NEVPNStatus::kDisconnected, kEventBound));
    ASSERT_TRUE(Eventually([&] { return ExtensionsIn(second_ns_, second_->pid()).empty(); }));
    const std::string second_log = ExtensionLogUnder(*world_, second_home_);
    EXPECT_EQ(Reconnects(second_log), 0u) << second_log;

    // The gateway's account of it, read once it has stopped writing: one
    // kick out for the new login, and no connection replaced by another.
    ASSERT_TRUE(world_->RestartGateway(&why)) << why;
    const std::string log = world_->ReadFile(world_->folder() + "/gateway.log");
    EXPECT_EQ(CountOf(log, "kind=tunnel_kick_out"), 1u) << log;
    EXPECT_TRUE(Contains(log, "reason=\"a new login of the account\"")) << log;
    EXPECT_EQ(CountOf(log, "replaced by a newer connection"), 0u) << log;
}

}  // namespace
}  // namespace pelk::e2e
