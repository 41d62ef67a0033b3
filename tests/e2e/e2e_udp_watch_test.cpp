// The UDP tunnel through what real networks and laptops do, across the real
// processes: one datagram lost on the path (nftables drops the first answer
// to a detect probe and counts it) leaves a quiet tunnel on UDP in the
// adaptive and the UDP-only mode, and a tunnel being set up comes up on UDP
// all the same; and a suspend longer than the gateway
// keeps the tunnel (service and extension stopped with SIGSTOP until the
// gateway has released it, its wait shortened) is followed by traffic in
// the tunnel's own mode within seconds of the resume, in the UDP-only mode
// with a static address and in the adaptive mode with a DHCP gateway,
// without a result for the app and without a new login.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_tunnel_fixture.h"

namespace pelk::e2e {
namespace {

using ios::NEVPNStatus;
using Clock = std::chrono::steady_clock;

// A detect probe and its answer: a 28-byte header, the 20-byte IPv4 header
// in clear and one encrypted 16-byte block, in a UDP datagram of 92 bytes.
constexpr const char *kProbeLength = "92";
// A quiet tunnel is probed at every keepalive tick (10 s); the slack is a
// loaded sanitizer build's.
constexpr std::chrono::seconds kProbeBound{2 * 10 + 40};
// The gateway's session ends 20 s after its client's last frame or datagram
// and the tunnel is released 5 s later; the slack is a loaded build's.
constexpr const char *kShortRelease = R"("idle_timeout_ms": 20000, "linger_ms": 5000)";
constexpr std::chrono::seconds kReleaseBound{25 + 35};
// After the resume: the keepalive finds the old connection gone (its tick is
// overdue, then the 5 s reconnect tick), the reconnect is confirmed, and the
// kept key goes unanswered for a second before the new one is asked for.
// The slack is a loaded sanitizer build's.
constexpr std::chrono::seconds kResumeBound{60};

class UdpWatchFixture : public TunnelFixture {
protected:
    // A failed test also prints the extension's tunnel lines.
    void TearDown() override {
        if (HasFailure() && world_) {
            std::printf("---- extension (tunnel lines) ----\n");
            std::istringstream log(ExtensionLog());
            for (std::string line; std::getline(log, line);) {
                if (line.find("Cnem") != std::string::npos ||
                    line.find("CNEM") != std::string::npos) {
                    std::printf("%s\n", line.c_str());
                }
            }
        }
        TunnelFixture::TearDown();
    }

    // In the client's namespace: the first answer to a detect probe that
    // arrives from the gateway's tunnel port is dropped (a quota that the
    // first one uses up), and the answers after it are counted.
    void DropOneProbeAnswer() {
        const std::string nft = Nft();
        ASSERT_FALSE(nft.empty()) << "no nft (nftables; scripts/setup installs it)";
        const std::vector<std::string> match = {"ip",   "saddr", kGatewayTls, "udp",       "sport",
                                                "4433", "ip",    "length",    kProbeLength};
        std::vector<std::string> drop = {nft, "add", "rule", "inet", "pelkwatch", "in"};
        drop.insert(drop.end(), match.begin(), match.end());
        // The quota is used up by the first answer (92 bytes of 150) and
        // over from the second on (184).
        for (const char *w : {"quota", "until", "150", "bytes", "counter", "drop"}) {
            drop.push_back(w);
        }
        std::vector<std::string> count = {nft, "add", "rule", "inet", "pelkwatch", "in"};
        count.insert(count.end(), match.begin(), match.end());
        count.push_back("counter");
        const std::vector<std::vector<std::string>> steps = {
            {nft, "add", "table", "inet", "pelkwatch"},
            {nft, "add", "chain", "inet", "pelkwatch", "in", "{", "type", "filter", "hook", "input",
             "priority", "0", ";", "}"},
            drop,
            count};
        ASSERT_NO_FATAL_FAILURE(MustRunInClient(steps));
    }

    // The packet counts of the two rules: dropped, then passed after it.
    std::optional<std::pair<long, long>> ProbeAnswers() const {
        const ToolResult r = world_->Exec(
            world_->client_ns(), {Nft(), "-j", "list", "chain", "inet", "pelkwatch", "in"});
        const nlohmann::json j = nlohmann::json::parse(r.output, nullptr, false);
        if (r.status != 0 || j.is_discarded() || !j.contains("nftables")) {
            return std::nullopt;
        }
        std::vector<long> counts;
        for (const nlohmann::json &item : j["nftables"]) {
            if (!item.contains("rule")) {
                continue;
            }
            for (const nlohmann::json &e : item["rule"].value("expr", nlohmann::json::array())) {
                if (e.contains("counter")) {
                    counts.push_back(e["counter"].value("packets", -1L));
                }
            }
        }
        if (counts.size() != 2) {
            return std::nullopt;
        }
        return std::make_pair(counts[0], counts[1]);
    }

    void RemoveRules() {
        ASSERT_NO_FATAL_FAILURE(
            MustRun(world_->client_ns(), {Nft(), "delete", "table", "inet", "pelkwatch"}));
    }

    // Whether the gateway holds no tunnel any more.
    bool Released() const {
        const std::optional<std::string> answer = world_->Control(R"({"cmd":"sessions"})");
        const nlohmann::json j = nlohmann::json::parse(answer.value_or(""), nullptr, false);
        return !j.is_discarded() && j.contains("sessions") && j["sessions"].empty();
    }

    // Stops service and extension until the gateway has released the
    // tunnel, then lets them go on; the moment of the resume.
    std::optional<Clock::time_point> Suspend() {
        const std::vector<pid_t> stopped = ServiceAndExtension();
        EXPECT_EQ(stopped.size(), 2u) << "pelkvpnd and pelkclient-vpn";
        for (const pid_t pid : stopped) {
            EXPECT_EQ(::kill(pid, SIGSTOP), 0);
        }
        const auto since = Clock::now();
        const bool released = Eventually([&] { return Released(); }, kReleaseBound);
        std::printf("suspended: the gateway released the tunnel after %.1f s\n",
                    Seconds(Clock::now() - since));
        for (const pid_t pid : stopped) {
            EXPECT_EQ(::kill(pid, SIGCONT), 0);
        }
        if (!released || stopped.size() != 2) {
            return std::nullopt;
        }
        return Clock::now();
    }
};

struct LossCase {
    const char *name;
    const char *transfer_mode;
};

class EndToEndUdpLoss : public UdpWatchFixture {};

TEST_F(EndToEndUdpLoss, OneLostDatagramLeavesTheTunnelOnUdp) {
    const std::vector<LossCase> cases = {{"adaptive", "2"}, {"UDP only", "1"}};
    for (const LossCase &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NO_FATAL_FAILURE(ConnectUp(k.transfer_mode));
        ASSERT_TRUE(Ping());
        ASSERT_EQ(SessionUdp(), std::optional<bool>(true));
        // The tunnel is quiet from now on: its watch probes it.
        ASSERT_NO_FATAL_FAILURE(DropOneProbeAnswer());
        ASSERT_TRUE(
            Eventually([&] { return ProbeAnswers() && ProbeAnswers()->first == 1; }, kProbeBound));
        const auto lost = Clock::now();
        // The next probe of the series is answered, and so is one of a
        // later series: the watch goes on, on UDP.
        ASSERT_TRUE(
            Eventually([&] { return ProbeAnswers() && ProbeAnswers()->second >= 2; }, kProbeBound))
            << "result: " << ResultRecordJson().value_or("(none)");
        std::printf("one probe answer lost: two later answers within %.1f s\n",
                    Seconds(Clock::now() - lost));
        EXPECT_EQ(ProbeAnswers()->first, 1) << "exactly one datagram lost";
        EXPECT_EQ(manager_->connection().status(), NEVPNStatus::kConnected);
        EXPECT_EQ(ResultCode(), kTunnelUp) << "no result: the tunnel goes on";
        EXPECT_EQ(SessionUdp(), std::optional<bool>(true));
        EXPECT_TRUE(Ping());
        ASSERT_NO_FATAL_FAILURE(RemoveRules());
        ASSERT_NO_FATAL_FAILURE(Disconnect());
    }
}

// The answer to the set-up's detect probe is lost (the first datagram of
// its kind from the gateway, before the tunnel is up): the set-up's second
// probe is answered, and the tunnel comes up on UDP in the quick and the
// adaptive mode.
TEST_F(EndToEndUdpLoss, OneLostSetUpProbeAnswerLeavesTheTunnelOnUdp) {
    const std::vector<LossCase> cases = {{"UDP only", "1"}, {"adaptive", "2"}};
    for (const LossCase &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NO_FATAL_FAILURE(DropOneProbeAnswer());
        const auto begun = Clock::now();
        ASSERT_NO_FATAL_FAILURE(ConnectUp(k.transfer_mode));
        std::printf("%s, set-up probe answer lost: connected in %.1f s\n", k.name,
                    Seconds(Clock::now() - begun));
        const std::optional<std::pair<long, long>> answers = ProbeAnswers();
        ASSERT_TRUE(answers);
        EXPECT_EQ(answers->first, 1) << "exactly one datagram lost";
        EXPECT_GE(answers->second, 1) << "the second probe was answered";
        EXPECT_EQ(SessionUdp(), std::optional<bool>(true));
        EXPECT_TRUE(Ping());
        EXPECT_EQ(SessionUdp(), std::optional<bool>(true));
        ASSERT_NO_FATAL_FAILURE(RemoveRules());
        ASSERT_NO_FATAL_FAILURE(Disconnect());
    }
}

// The gateway releases an idle tunnel 25 s after its client's last word.
class EndToEndSuspend : public UdpWatchFixture {
protected:
    std::string ExtraTunnel() const override { return kShortRelease; }

    void SuspendAndResume(const std::string &transfer_mode) {
        ASSERT_NO_FATAL_FAILURE(ConnectUp(transfer_mode));
        ASSERT_TRUE(Ping());
        ASSERT_EQ(SessionUdp(), std::optional<bool>(true));
        const size_t logins = AcceptedLogins();
        const std::optional<nlohmann::json> before = Session();
        ASSERT_TRUE(before);
        const std::optional<Clock::time_point> resumed = Suspend();
        ASSERT_TRUE(resumed) << "the gateway did not release the tunnel";
        ASSERT_TRUE(Eventually([&] { return Ping(); }, kResumeBound))
            << "result: " << ResultRecordJson().value_or("(none)");
        std::printf("resume -> traffic again: %.1f s\n", Seconds(Clock::now() - *resumed));
        // In the tunnel's own mode: the gateway carries the data by UDP.
        ASSERT_TRUE(
            Eventually([&] { return SessionUdp() == std::optional<bool>(true); }, kResumeBound));
        std::printf("resume -> the gateway sends by UDP again: %.1f s\n",
                    Seconds(Clock::now() - *resumed));
        EXPECT_EQ(manager_->connection().status(), NEVPNStatus::kConnected);
        EXPECT_EQ(ResultCode(), kTunnelUp) << "no result: the tunnel goes on";
        EXPECT_EQ(AcceptedLogins(), logins) << "no new login";
        const std::optional<nlohmann::json> after = Session();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->value("address", ""), before->value("address", "?"));
        EXPECT_TRUE(Ping());
        ASSERT_NO_FATAL_FAILURE(Disconnect());
    }
};

TEST_F(EndToEndSuspend, UdpOnlyModeCarriesTrafficAfterTheGatewayReleasedTheTunnel) {
    SuspendAndResume("1");
}

// The same gateway handing out the address by DHCP.
class EndToEndSuspendDhcp : public EndToEndSuspend {
protected:
    std::string ExtraTunnel() const override {
        return std::string(kShortRelease) + R"(, "address": "dhcp")";
    }
};

TEST_F(EndToEndSuspendDhcp, AdaptiveModeCarriesTrafficAfterTheGatewayReleasedTheTunnel) {
    SuspendAndResume("2");
}

}  // namespace
}  // namespace pelk::e2e
