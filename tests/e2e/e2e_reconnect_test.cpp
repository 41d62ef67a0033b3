// When the connection itself goes wrong while the tunnel is up, across the
// real processes: the gateway's process restarts (it forgets the login and
// the tunnel, and refuses the session on every reconnect), so the extension
// gives up after its reconnect attempts and the app's result item carries
// 0xb0002, after which a new connect logs in afresh; and UDP stops passing
// between client and gateway after the start, so the adaptive mode goes on
// over TLS and the UDP-only mode ends with the UDP tunnel's failure, the
// extension then ending the tunnel.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ios_layer/network_extension/service_client.h"
#include "tests/e2e/e2e_app.h"
#include "tests/e2e/e2e_env.h"

namespace pelk::e2e {
namespace {

using ios::NEVPNStatus;
using Clock = std::chrono::steady_clock;

constexpr long kTunnelUp = 0x70000;
constexpr long kUdpTunnelFailed = 0x70002;
constexpr long kReconnectFailed = 0xb0002;
// A lost link is found within 25 seconds of the last frame; then three
// attempts, each a reconnect tick and the 5 seconds its check may take, and
// the slack of a loaded sanitizer build.
constexpr std::chrono::seconds kReconnectBound{25 + 3 * 10 + 35};
// A UDP tunnel that stops is found within two keepalive ticks and the
// probe's 2 seconds.
constexpr std::chrono::seconds kUdpBound{2 * 10 + 2 + 38};

Profile MakeProfile(const std::string &transfer_mode) {
    Profile p;
    p.server = kGatewayTls;
    p.user = kUser;
    p.password = kPassword;
    p.transfer_mode = transfer_mode;
    return p;
}

bool Until(const std::function<bool()> &done, std::chrono::seconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

class EndToEndConnectionFaults : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string unavailable = World::Unavailable();
        if (!unavailable.empty()) {
            GTEST_SKIP() << unavailable;
        }
        std::string why;
        world_ = World::Create(&why);
        ASSERT_TRUE(world_) << why;
        ::setenv("PELK_HOME", world_->home().c_str(), 1);
        ::setenv("PELK_RUNTIME_DIR", world_->runtime().c_str(), 1);
        BecomeApp();
        manager_ = SaveConfiguration(MakeProfile("0"), &why);
        ASSERT_TRUE(manager_) << why;
    }

    void TearDown() override {
        ios::ne::ServiceClient::shared().disconnect();
        if (HasFailure() && world_) {
            std::printf("---- pelkvpnd ----\n%s\n",
                        world_->ReadFile(world_->folder() + "/pelkvpnd.out").c_str());
        }
        world_.reset();
        ::unsetenv("PELK_HOME");
        ::unsetenv("PELK_RUNTIME_DIR");
    }

    void Connect(const std::string &transfer_mode) {
        std::string why;
        const std::optional<ios::Dictionary> options =
            StartOptions(MakeProfile(transfer_mode), &why);
        ASSERT_TRUE(options) << why;
        DeleteResultRecord();
        ASSERT_TRUE(Start(manager_, *options, &why)) << why;
        ASSERT_TRUE(WaitStatus(manager_, NEVPNStatus::kConnected, kEventBound))
            << "result: " << ResultRecordJson().value_or("(none)");
        ASSERT_EQ(ResultCode(), kTunnelUp);
    }

    void Disconnect() {
        manager_->connection().stop_vpn_tunnel();
        ASSERT_TRUE(WaitStatus(manager_, NEVPNStatus::kDisconnected, kEventBound));
    }

    bool Ping() {
        return world_
                   ->Exec(world_->client_ns(), {"/usr/bin/ping", "-c", "1", "-W", "2", kHostBehind})
                   .status == 0;
    }

    // Whether the gateway's one session carries the client's data by UDP.
    std::optional<bool> SessionUdp() {
        const std::optional<std::string> answer = world_->Control(R"({"cmd":"sessions"})");
        const nlohmann::json j = nlohmann::json::parse(answer.value_or(""), nullptr, false);
        if (j.is_discarded() || !j.contains("sessions") || j["sessions"].size() != 1) {
            return std::nullopt;
        }
        const nlohmann::json &session = j["sessions"][0];
        return session.value("udp", false) && !session.value("tls_only", true);
    }

    // Drops every UDP datagram between the client's namespace and the
    // gateway's tunnel port, both ways; TCP (and so TLS) still passes.
    void BlockUdp(bool block) {
        const std::string nft = FindProgram({"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"});
        ASSERT_FALSE(nft.empty()) << "no nft (nftables; scripts/setup installs it)";
        std::vector<std::vector<std::string>> steps;
        if (block) {
            steps = {{nft, "add", "table", "inet", "pelke2e"},
                     {nft, "add", "chain", "inet", "pelke2e", "out", "{", "type", "filter", "hook",
                      "output", "priority", "0", ";", "}"},
                     {nft, "add", "chain", "inet", "pelke2e", "in", "{", "type", "filter", "hook",
                      "input", "priority", "0", ";", "}"},
                     {nft, "add", "rule", "inet", "pelke2e", "out", "ip", "daddr", kGatewayTls,
                      "udp", "dport", "4433", "drop"},
                     {nft, "add", "rule", "inet", "pelke2e", "in", "ip", "saddr", kGatewayTls,
                      "udp", "sport", "4433", "drop"}};
        } else {
            steps = {{nft, "delete", "table", "inet", "pelke2e"}};
        }
        for (const std::vector<std::string> &argv : steps) {
            const ToolResult r = world_->Exec(world_->client_ns(), argv);
            ASSERT_EQ(r.status, 0) << r.output;
        }
    }

    std::unique_ptr<World> world_;
    Manager manager_;
};

TEST_F(EndToEndConnectionFaults, ARestartedGatewayEndsTheTunnelAndANewConnectLogsInAgain) {
    ASSERT_NO_FATAL_FAILURE(Connect("0"));
    ASSERT_TRUE(Ping());
    const auto restarted = Clock::now();
    std::string why;
    ASSERT_TRUE(world_->RestartGateway(&why)) << why;
    // The restarted gateway takes each reconnect's connection and closes it
    // at the VIP request of a session it does not know.
    ASSERT_TRUE(Until([] { return ResultCode() == kReconnectFailed; }, kReconnectBound))
        << "result: " << ResultRecordJson().value_or("(none)");
    const double seconds = Seconds(Clock::now() - restarted);
    RecordProperty("seconds_from_restart_to_result", std::to_string(seconds));
    std::printf("gateway restart -> 0xb0002 in the app's result item: %.1f s\n", seconds);
    EXPECT_EQ(
        nlohmann::json::parse(ResultRecordJson().value_or("{}")),
        (nlohmann::json{
            {"source", "appex"}, {"type", "cnem"}, {"result", std::to_string(kReconnectFailed)}}));
    EXPECT_FALSE(Ping()) << "the gateway no longer carries the session";
    // The app's Reconnect: off, then on, which logs in anew.
    ASSERT_NO_FATAL_FAILURE(Disconnect());
    ASSERT_NO_FATAL_FAILURE(Connect("0"));
    EXPECT_TRUE(Ping());
    ASSERT_NO_FATAL_FAILURE(Disconnect());
}

struct UdpBlockedCase {
    const char *name;
    const char *transfer_mode;
    bool falls_back;  // else the tunnel ends with the UDP tunnel's failure
};

TEST_F(EndToEndConnectionFaults, UdpBlockedAfterTheStartIsNoticed) {
    const std::vector<UdpBlockedCase> cases = {
        {"adaptive: goes on over TLS", "2", true},
        {"UDP only: ends", "1", false},
    };
    for (const UdpBlockedCase &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NO_FATAL_FAILURE(Connect(k.transfer_mode));
        ASSERT_TRUE(Ping());
        ASSERT_EQ(SessionUdp(), std::optional<bool>(true));
        ASSERT_NO_FATAL_FAILURE(BlockUdp(true));
        const auto blocked = Clock::now();
        if (k.falls_back) {
            ASSERT_TRUE(Until([&] { return Ping() && SessionUdp() == std::optional<bool>(false); },
                              kUdpBound));
            std::printf("UDP blocked -> traffic over TLS (adaptive): %.1f s\n",
                        Seconds(Clock::now() - blocked));
            EXPECT_EQ(manager_->connection().status(), NEVPNStatus::kConnected);
            EXPECT_EQ(ResultCode(), kTunnelUp) << "no result: the tunnel goes on";
        } else {
            ASSERT_TRUE(Until([] { return ResultCode() == kUdpTunnelFailed; }, kUdpBound))
                << "result: " << ResultRecordJson().value_or("(none)");
            std::printf("UDP blocked -> 0x70002 in the app's result item (UDP only): %.1f s\n",
                        Seconds(Clock::now() - blocked));
            EXPECT_EQ(nlohmann::json::parse(ResultRecordJson().value_or("{}")),
                      (nlohmann::json{{"source", "appex"},
                                      {"type", "cnem"},
                                      {"result", std::to_string(kUdpTunnelFailed)}}));
            // The extension ends the tunnel itself: nothing passes any more.
            ASSERT_TRUE(WaitStatus(manager_, NEVPNStatus::kDisconnected, kEventBound))
                << "status: " << static_cast<int>(manager_->connection().status());
            std::printf("UDP blocked -> tunnel ended by the extension (UDP only): %.1f s\n",
                        Seconds(Clock::now() - blocked));
        }
        ASSERT_NO_FATAL_FAILURE(BlockUdp(false));
        ASSERT_NO_FATAL_FAILURE(Disconnect());
    }
}

}  // namespace
}  // namespace pelk::e2e
