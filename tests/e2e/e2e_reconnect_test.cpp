// When the connection itself goes wrong while the tunnel is up, across the
// real processes: the gateway's process restarts (it forgets the login and
// the tunnel, and refuses the session on every reconnect), so the extension
// gives up after its reconnect attempts and the app's result item carries
// 0xb0002, after which a new connect logs in afresh; the path to the gateway
// goes silent (a firewall drops every packet), which is told as soon, and
// the tunnel then ends within seconds; a cut of 30 seconds heals by itself
// without a new login; a reconnect in the quick mode carries traffic from
// the gateway again at once; and UDP stops passing between client and
// gateway after the start, so the adaptive mode goes on over TLS and the
// UDP-only mode ends with the UDP tunnel's failure, the extension then
// ending the tunnel. And a gateway whose DHCP server refuses the address is
// told as such (0xb0004) at once, at a reconnect and at a new connect.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "extension/shared/keychain_manager.h"
#include "tests/e2e/e2e_tunnel_fixture.h"

namespace pelk::e2e {
namespace {

using ios::NEVPNStatus;
using Clock = std::chrono::steady_clock;

constexpr long kUdpTunnelFailed = 0x70002;
constexpr long kReconnectFailed = 0xb0002;
// The tunnel has no address: the gateway refused it, or the lease ran out.
constexpr long kNoAddress = 0xb0004;
// A lost link is found within 25 seconds of the last frame; then three
// attempts, each connecting for at most 12.5 seconds (or confirmed within
// the 5-second tick that follows), 5 seconds apart, and the slack of a
// loaded sanitizer build.
constexpr std::chrono::seconds kReconnectBound{25 + 3 * 13 + 2 * 5 + 26};
// A UDP tunnel that stops is found within two keepalive ticks and the
// probe's 2 seconds.
constexpr std::chrono::seconds kUdpBound{2 * 10 + 2 + 38};
// Once the app has the reconnect's failure and disconnects, the tunnel's end
// waits for the logout, whose connect to the silent gateway is limited to
// 3 s; the rest is the slack of a loaded sanitizer build.
constexpr std::chrono::seconds kEndAfterResultBound{10};
// A quick-mode reconnect tells the gateway its new UDP socket at once; the
// next keepalive tick, which would tell it too, is 10 s away.
constexpr std::chrono::seconds kDownloadResumesBound{5};

class EndToEndConnectionFaults : public TunnelFixture {
protected:
    // Drops packets between the client's namespace and the gateway, both
    // ways, in the client's namespace: those that `match` names (nft
    // expression words after the address), or every one when it is empty.
    // Dropped, not refused: the client hears nothing at all.
    void DropToGateway(bool drop, const std::vector<std::string> &match = {}) {
        const std::string nft = Nft();
        ASSERT_FALSE(nft.empty()) << "no nft (nftables; scripts/setup installs it)";
        std::vector<std::vector<std::string>> steps;
        if (drop) {
            std::vector<std::string> out = {nft,   "add", "rule",  "inet",     "pelke2e",
                                            "out", "ip",  "daddr", kGatewayTls};
            std::vector<std::string> in = {nft,  "add", "rule",  "inet",     "pelke2e",
                                           "in", "ip",  "saddr", kGatewayTls};
            for (size_t i = 0; i < match.size(); ++i) {
                out.push_back(match[i]);
                // The port a datagram goes to is the one an answer comes from.
                in.push_back(match[i] == "dport" ? "sport" : match[i]);
            }
            out.push_back("drop");
            in.push_back("drop");
            steps = {{nft, "add", "table", "inet", "pelke2e"},
                     {nft, "add", "chain", "inet", "pelke2e", "out", "{", "type", "filter", "hook",
                      "output", "priority", "0", ";", "}"},
                     {nft, "add", "chain", "inet", "pelke2e", "in", "{", "type", "filter", "hook",
                      "input", "priority", "0", ";", "}"},
                     out,
                     in};
        } else {
            steps = {{nft, "delete", "table", "inet", "pelke2e"}};
        }
        ASSERT_NO_FATAL_FAILURE(MustRunInClient(steps));
    }

    // Drops every UDP datagram between the client's namespace and the
    // gateway's tunnel port, both ways; TCP (and so TLS) still passes.
    void BlockUdp(bool block) { DropToGateway(block, {"udp", "dport", "4433"}); }
};

TEST_F(EndToEndConnectionFaults, ARestartedGatewayEndsTheTunnelAndANewConnectLogsInAgain) {
    ASSERT_NO_FATAL_FAILURE(ConnectUp("0"));
    ASSERT_TRUE(Ping());
    const auto restarted = Clock::now();
    std::string why;
    ASSERT_TRUE(world_->RestartGateway(&why)) << why;
    // The restarted gateway takes each reconnect's connection and closes it
    // at the VIP request of a session it does not know.
    ASSERT_TRUE(Eventually([] { return ResultCode() == kReconnectFailed; }, kReconnectBound))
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
    ASSERT_NO_FATAL_FAILURE(ConnectUp("0"));
    EXPECT_TRUE(Ping());
    ASSERT_NO_FATAL_FAILURE(Disconnect());
}

// A gateway that goes silent (every packet dropped, nothing refused) is told
// within about 75 s of its last frame: each reconnect attempt's connect ends
// after two and a half reconnect ticks, and the third failure reports
// 0xb0002. The app then disconnects, and the tunnel's end does not wait on
// the dead address.
TEST_F(EndToEndConnectionFaults,
       ASilentGatewayIsToldWithinSeventyFiveSecondsAndTheTunnelEndsSoonAfter) {
    ASSERT_NO_FATAL_FAILURE(ConnectUp("0"));
    // The echo reply is the gateway's last frame before the cut.
    ASSERT_TRUE(Ping());
    const auto last_frame = Clock::now();
    ASSERT_NO_FATAL_FAILURE(DropToGateway(true));
    ASSERT_TRUE(Eventually([] { return ResultCode() == kReconnectFailed; }, kReconnectBound))
        << "result: " << ResultRecordJson().value_or("(none)");
    const auto told = Clock::now();
    RecordProperty("seconds_from_last_frame_to_result", std::to_string(Seconds(told - last_frame)));
    std::printf("gateway silent: last frame -> 0xb0002 in the app's result item: %.1f s\n",
                Seconds(told - last_frame));
    EXPECT_EQ(
        nlohmann::json::parse(ResultRecordJson().value_or("{}")),
        (nlohmann::json{
            {"source", "appex"}, {"type", "cnem"}, {"result", std::to_string(kReconnectFailed)}}));
    // The app's answer to 0xb0002: disconnect.
    manager_->connection().stop_vpn_tunnel();
    ASSERT_TRUE(WaitStatus(manager_, NEVPNStatus::kDisconnected, kEventBound));
    const double ended = Seconds(Clock::now() - told);
    RecordProperty("seconds_from_result_to_disconnected", std::to_string(ended));
    std::printf("gateway silent: 0xb0002 -> disconnected: %.1f s\n", ended);
    EXPECT_LE(ended, static_cast<double>(kEndAfterResultBound.count()));
    // The path back, a new connect works.
    ASSERT_NO_FATAL_FAILURE(DropToGateway(false));
    ASSERT_NO_FATAL_FAILURE(ConnectUp("0"));
    EXPECT_TRUE(Ping());
    ASSERT_NO_FATAL_FAILURE(Disconnect());
}

// A cut of 30 seconds is shorter than the reconnect attempts: one of them
// finds the path back, on the same login and the same tunnel.
TEST_F(EndToEndConnectionFaults, AThirtySecondCutHealsWithoutANewLogin) {
    ASSERT_NO_FATAL_FAILURE(ConnectUp("0"));
    ASSERT_TRUE(Ping());
    const size_t logins = AcceptedLogins();
    const std::optional<nlohmann::json> before = Session();
    ASSERT_TRUE(before);
    ASSERT_NO_FATAL_FAILURE(DropToGateway(true));
    // The cut is the case's input, not a wait for an event.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    ASSERT_NO_FATAL_FAILURE(DropToGateway(false));
    const auto back = Clock::now();
    ASSERT_TRUE(Eventually([&] { return Ping(); }, kReconnectBound))
        << "result: " << ResultRecordJson().value_or("(none)");
    const double healed = Seconds(Clock::now() - back);
    RecordProperty("seconds_from_cut_end_to_traffic", std::to_string(healed));
    std::printf("30 s cut: end of the cut -> traffic again: %.1f s\n", healed);
    ASSERT_NO_FATAL_FAILURE(ExpectSameTunnel("30 s cut", logins, *before));
    ASSERT_NO_FATAL_FAILURE(Disconnect());
}

// After a reconnect in the quick mode the client's UDP socket is new: the
// gateway learns it at once, so traffic that only the gateway's side starts
// (the host behind it pings the client) passes again within seconds.
TEST_F(EndToEndConnectionFaults, AQuickModeReconnectCarriesTheGatewaysTrafficAtOnce) {
    ASSERT_NO_FATAL_FAILURE(ConnectUp("1"));
    ASSERT_TRUE(Ping());
    ASSERT_EQ(SessionUdp(), std::optional<bool>(true));
    const std::optional<nlohmann::json> before = Session();
    ASSERT_TRUE(before);
    const std::string vip = before->value("address", "");
    const std::string old_peer = before->value("peer", "");
    ASSERT_FALSE(vip.empty());
    auto ping_client = [&] {
        return world_->Exec(world_->host_ns(), {"/usr/bin/ping", "-c", "1", "-W", "1", vip})
                   .status == 0;
    };
    ASSERT_TRUE(ping_client());
    ASSERT_NE(world_->Control(R"({"cmd":"drop_link"})").value_or("").find("\"ok\":true"),
              std::string::npos);
    // The reconnect's new connection carries the session again.
    ASSERT_TRUE(Eventually([&] { return ReconnectedFrom(old_peer); }, kReconnectBound));
    const auto reconnected = Clock::now();
    ASSERT_TRUE(Eventually(ping_client, kUdpBound));
    const double resumed = Seconds(Clock::now() - reconnected);
    RecordProperty("seconds_from_reconnect_to_gateway_traffic", std::to_string(resumed));
    std::printf("quick mode: reconnect -> traffic from the gateway's side again: %.1f s\n",
                resumed);
    EXPECT_LE(resumed, static_cast<double>(kDownloadResumesBound.count()));
    EXPECT_EQ(ResultCode(), kTunnelUp);
    EXPECT_EQ(SessionUdp(), std::optional<bool>(true));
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
        ASSERT_NO_FATAL_FAILURE(ConnectUp(k.transfer_mode));
        ASSERT_TRUE(Ping());
        ASSERT_EQ(SessionUdp(), std::optional<bool>(true));
        ASSERT_NO_FATAL_FAILURE(BlockUdp(true));
        const auto blocked = Clock::now();
        if (k.falls_back) {
            ASSERT_TRUE(Eventually(
                [&] { return Ping() && SessionUdp() == std::optional<bool>(false); }, kUdpBound));
            std::printf("UDP blocked -> traffic over TLS (adaptive): %.1f s\n",
                        Seconds(Clock::now() - blocked));
            EXPECT_EQ(manager_->connection().status(), NEVPNStatus::kConnected);
            EXPECT_EQ(ResultCode(), kTunnelUp) << "no result: the tunnel goes on";
        } else {
            ASSERT_TRUE(Eventually([] { return ResultCode() == kUdpTunnelFailed; }, kUdpBound))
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

// The client's own firewall refuses UDP to the gateway from before the
// start (its sends fail at once): the set-up takes that as the verdict of
// an unanswered probe, without waiting for the time-out. The adaptive mode
// comes up over TLS; the UDP-only mode ends with the UDP tunnel's failure,
// which the app tells as UDP carrying nothing, not as a failed start.
TEST_F(EndToEndConnectionFaults, UdpRefusedFromBeforeTheStartIsTheUdpVerdict) {
    // The level the app keeps for the extension (none keeps every line out).
    ASSERT_EQ(ext::KeyChainManager::getInstance().save(ext::kLogLevelKey, ios::Value("3")), 0);
    ASSERT_NO_FATAL_FAILURE(BlockUdp(true));
    const std::vector<UdpBlockedCase> cases = {
        {"adaptive: comes up over TLS", "2", true},
        {"UDP only: ends", "1", false},
    };
    for (const UdpBlockedCase &k : cases) {
        SCOPED_TRACE(k.name);
        if (k.falls_back) {
            ASSERT_NO_FATAL_FAILURE(ConnectUp(k.transfer_mode));
            EXPECT_TRUE(Ping());
            EXPECT_EQ(SessionUdp(), std::optional<bool>(false));
            ASSERT_NO_FATAL_FAILURE(Disconnect());
            continue;
        }
        std::string why;
        const std::optional<ios::Dictionary> options =
            StartOptions(MakeProfile(k.transfer_mode), &why);
        ASSERT_TRUE(options) << why;
        DeleteResultRecord();
        ASSERT_TRUE(Start(manager_, *options, &why)) << why;
        ASSERT_TRUE(Eventually([] { return ResultCode() == kUdpTunnelFailed; }, kUdpBound))
            << "result: " << ResultRecordJson().value_or("(none)");
        // As after any failed start, the app ends the tunnel.
        ASSERT_NO_FATAL_FAILURE(Disconnect());
    }
    // Read once its writers have ended.
    EXPECT_EQ(world_->StopService(), 0);
    const std::string log = ExtensionLog();
    EXPECT_EQ(CountOf(log, "[Cnem udp detect][the probe could not leave: UDP does not pass]"), 2u)
        << log;
    EXPECT_EQ(CountOf(log, "[Cnem run failed]"), 0u) << log;
}

// A gateway whose DHCP server gives the tunnel its address.
class EndToEndAddressRefusal : public EndToEndConnectionFaults {
protected:
    std::string ExtraTunnel() const override { return R"("address": "dhcp")"; }

    // The gateway's DHCP records of `type` ("DISCOVER", "REQUEST") with the
    // answer `outcome` ("reply NAK"), when given.
    size_t DhcpRecords(const std::string &type, const std::string &outcome = "") const {
        size_t n = 0;
        std::istringstream log(world_->ReadFile(world_->folder() + "/gateway.log"));
        for (std::string line; std::getline(log, line);) {
            n += Contains(line, "kind=tunnel_dhcp") && Contains(line, "type=\"" + type + "\"") &&
                         (outcome.empty() || Contains(line, "outcome=\"" + outcome + "\""))
                     ? 1
                     : 0;
        }
        return n;
    }

    // The code of the first tunnel result other than the tunnel up.
    static std::optional<long> Outcome() {
        std::optional<long> code;
        const bool came = Eventually([&] {
            const nlohmann::json record =
                nlohmann::json::parse(ResultRecordJson().value_or("{}"), nullptr, false);
            if (!record.is_object() || record.value("type", "") != "cnem") {
                return false;
            }
            code = std::strtol(record.value("result", "0").c_str(), nullptr, 10);
            return *code != kTunnelUp;
        });
        return came ? code : std::nullopt;
    }
};

// The DHCP server refuses the address from now on. The reconnect after a
// dropped link asks for the address the tunnel had and is refused: the
// app's result item carries 0xb0004 (the address), not 0xb0002 (a lost
// connection), after that one attempt, and the extension ends the tunnel.
// A new connect while the refusal lasts is told the same after its second
// REQUEST (the exchange begins once more after the first refusal), not
// after the DISCOVER timer's ten tries 30 s on. Once the server gives the
// address again, a connect works.
TEST_F(EndToEndAddressRefusal, ARefusedAddressIsToldAsSuchAtAReconnectAndAtANewConnect) {
    ASSERT_NO_FATAL_FAILURE(ConnectUp("0"));
    ASSERT_TRUE(Ping());
    const std::string refuse = R"({"cmd":"fault","fault":{"on":"dhcp","action":"refuse"}})";
    ASSERT_NE(world_->Control(refuse).value_or("").find("\"ok\":true"), std::string::npos);
    const size_t discovers = DhcpRecords("DISCOVER");
    const auto dropped = Clock::now();
    ASSERT_NE(world_->Control(R"({"cmd":"drop_link"})").value_or("").find("\"ok\":true"),
              std::string::npos);
    EXPECT_EQ(Outcome(), std::optional<long>(kNoAddress))
        << "result: " << ResultRecordJson().value_or("(none)");
    std::printf("address refused at a reconnect -> result in the app's item: %.1f s\n",
                Seconds(Clock::now() - dropped));
    EXPECT_EQ(nlohmann::json::parse(ResultRecordJson().value_or("{}")),
              (nlohmann::json{
                  {"source", "appex"}, {"type", "cnem"}, {"result", std::to_string(kNoAddress)}}));
    ASSERT_TRUE(WaitStatus(manager_, NEVPNStatus::kDisconnected, kEventBound))
        << "the extension ends the tunnel itself";
    EXPECT_EQ(DhcpRecords("REQUEST", "reply NAK"), 1u);
    EXPECT_EQ(DhcpRecords("DISCOVER"), discovers) << "the reconnect asks for its own address";

    std::string why;
    const std::optional<ios::Dictionary> options = StartOptions(MakeProfile("0"), &why);
    ASSERT_TRUE(options) << why;
    DeleteResultRecord();
    const auto started = Clock::now();
    ASSERT_TRUE(Start(manager_, *options, &why)) << why;
    EXPECT_EQ(Outcome(), std::optional<long>(kNoAddress))
        << "result: " << ResultRecordJson().value_or("(none)");
    std::printf("address refused at a new connect -> result in the app's item: %.1f s\n",
                Seconds(Clock::now() - started));
    ASSERT_TRUE(WaitStatus(manager_, NEVPNStatus::kDisconnected, kEventBound));
    EXPECT_EQ(DhcpRecords("REQUEST", "reply NAK"), 3u);
    EXPECT_EQ(DhcpRecords("DISCOVER"), discovers + 2) << "one DISCOVER again, no timer's tries";

    ASSERT_NE(world_->Control(R"({"cmd":"clear_faults"})").value_or("").find("\"ok\":true"),
              std::string::npos);
    ASSERT_NO_FATAL_FAILURE(ConnectUp("0"));
    EXPECT_TRUE(Ping());
    ASSERT_NO_FATAL_FAILURE(Disconnect());
}

}  // namespace
}  // namespace pelk::e2e
