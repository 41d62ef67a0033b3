// Outages of the network itself under a running tunnel, across the real
// processes, each healing on the same login and the same address:
// - the client's uplink taken down (its routes go with it) for 20 or 40 s,
//   then up again with the default route restored, in the quick, adaptive
//   and reliable modes, with pings running;
// - the tunnel's TCP connection reset at the gateway (ss -K) right after the
//   keepalive tick found traffic, the phase in which a lost channel would
//   otherwise wait longest: the engine replaces the connection at once;
// - the service and the extension stopped (a lid) for longer than the DHCP
//   lease's T2, while the gateway drops the idle connection: the reconnect's
//   ACK renews the lease, and the tunnel never says that it has no address.
// What each case measured is printed and recorded as a property.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "extension/shared/keychain_manager.h"
#include "tests/e2e/e2e_tunnel_fixture.h"

namespace pelk::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The client's uplink in its namespace, its router, and the gateway's port.
constexpr const char *kUplink = "up0";
constexpr const char *kRouter = "198.18.1.1";
constexpr const char *kGatewayPort = "4433";
// The address result of the engine: the tunnel ended for want of an address.
constexpr long kNoAddressCode = 0xb0004;
// A lid: the gateway drops the idle connection after 10 s and keeps the
// tunnel long after; the lease (T1 20 s, T2 35 s, 45 s) is shorter than the
// lid.
constexpr const char *kLidTunnel =
    R"("idle_timeout_ms": 10000, "linger_ms": 300000, "address": "dhcp",)"
    R"( "dhcp": {"lease_s": 45, "t1_s": 20, "t2_s": 35})";
constexpr std::chrono::seconds kLid{50};
// In a UDP mode the TLS channel carries only the keepalive and its answer,
// one every 15 s (the 10 s tick, then the 5 s reconnect tick that finds the
// answer); an outage begun a second before a keepalive is found 5 s later,
// the earliest it can be.
constexpr std::chrono::seconds kKeepalivePeriod{15};
constexpr std::chrono::seconds kBeforeKeepalive{1};
// Answers that follow the one before by this much at least are keepalive
// answers, not the set-up's frames.
constexpr std::chrono::seconds kAnswerSpacing{13};

class EndToEndOutage : public TunnelFixture {
protected:
    void ConnectUp(const std::string &transfer_mode) {
        ASSERT_NO_FATAL_FAILURE(TunnelFixture::ConnectUp(transfer_mode));
        ASSERT_TRUE(Ping());
    }

    // Traffic passes again within a bound only a failure reaches; then the
    // tunnel is the one from before: no result, the same login and address.
    void ExpectHealed(const std::string &what, Clock::time_point since, size_t logins,
                      const nlohmann::json &before) {
        ASSERT_TRUE(Eventually([&] { return Ping(); }))
            << what << ": result " << ResultRecordJson().value_or("(none)");
        const double healed = Seconds(Clock::now() - since);
        RecordProperty("seconds_to_traffic: " + what, std::to_string(healed));
        std::printf("%s: traffic again after %.1f s\n", what.c_str(), healed);
        ASSERT_NO_FATAL_FAILURE(ExpectSameTunnel(what, logins, before));
    }

    // A counter, in the client's namespace, of the gateway's TLS segments
    // that carry data.
    void WatchTls() {
        const std::string nft = Nft();
        ASSERT_FALSE(nft.empty()) << "no nft (nftables; scripts/setup installs it)";
        ASSERT_NO_FATAL_FAILURE(MustRunInClient(
            {{nft, "add", "table", "inet", "pelkoutage"},
             {nft, "add", "chain", "inet", "pelkoutage", "in", "{", "type", "filter", "hook",
              "input", "priority", "-10", ";", "}"},
             {nft, "add", "rule", "inet", "pelkoutage", "in", "ip", "saddr", kGatewayTls, "tcp",
              "sport", kGatewayPort, "ip", "length", "gt", "60", "counter"}}));
    }

    long TlsSegments() const {
        const ToolResult r =
            world_->Exec(world_->client_ns(), {Nft(), "list", "table", "inet", "pelkoutage"});
        const size_t at = r.output.find("packets ");
        return at == std::string::npos ? -1 : std::stol(r.output.substr(at + 8));
    }

    // Waits for a keepalive answer of a UDP tunnel: its time.
    std::optional<Clock::time_point> KeepaliveAnswer() const {
        return SpacedChange([&] { return TlsSegments(); }, kAnswerSpacing);
    }

    bool ExtensionRunning() const {
        for (const pid_t pid : world_->Pids(world_->client_ns())) {
            if (world_->ReadFile("/proc/" + std::to_string(pid) + "/comm") == "pelkclient-vpn\n") {
                return true;
            }
        }
        return false;
    }
};

struct UplinkCase {
    const char *name;
    const char *transfer_mode;
    std::chrono::seconds down;
};

// The uplink goes down: its addresses stay, its routes go, and every connect
// to the gateway fails at once with "network unreachable" until the link is
// up and the default route is back. In the UDP modes it goes down a second
// before a keepalive, so that the loss is found as early as it can be and
// the attempts have the most of the outage to fail in; the reliable mode
// carries the pings on TLS, where every tick finds traffic.
TEST_F(EndToEndOutage, AnUplinkDownAndUpAgainHeals) {
    const std::vector<UplinkCase> cases = {
        {"quick, 20 s down", "1", std::chrono::seconds(20)},
        {"adaptive, 20 s down", "2", std::chrono::seconds(20)},
        {"reliable, 20 s down", "0", std::chrono::seconds(20)},
        {"quick, 40 s down", "1", std::chrono::seconds(40)},
        {"adaptive, 40 s down", "2", std::chrono::seconds(40)},
        {"reliable, 40 s down", "0", std::chrono::seconds(40)},
    };
    for (const UplinkCase &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NO_FATAL_FAILURE(ConnectUp(k.transfer_mode));
        ASSERT_NO_FATAL_FAILURE(StartPings());
        const size_t logins = AcceptedLogins();
        const std::optional<nlohmann::json> before = Session();
        ASSERT_TRUE(before);
        const std::string cl = world_->client_ns();
        if (std::string(k.transfer_mode) != "0") {
            ASSERT_NO_FATAL_FAILURE(WatchTls());
            const std::optional<Clock::time_point> answer = KeepaliveAnswer();
            ASSERT_TRUE(answer) << "no keepalive answers every " << kKeepalivePeriod.count()
                                << " s";
            std::this_thread::sleep_until(*answer + kKeepalivePeriod - kBeforeKeepalive);
        }
        ASSERT_NO_FATAL_FAILURE(MustRun(cl, {"ip", "link", "set", kUplink, "down"}));
        // The outage's length is the case's input, not a wait for an event.
        std::this_thread::sleep_for(k.down);
        ASSERT_NO_FATAL_FAILURE(MustRun(cl, {"ip", "link", "set", kUplink, "up"}));
        ASSERT_NO_FATAL_FAILURE(
            MustRun(cl, {"ip", "route", "replace", "default", "via", kRouter, "dev", kUplink}));
        ASSERT_NO_FATAL_FAILURE(ExpectHealed(k.name, Clock::now(), logins, *before));
        StopPings();
        ASSERT_NO_FATAL_FAILURE(Disconnect());
        (void)world_->Exec(cl, {Nft(), "delete", "table", "inet", "pelkoutage"});
    }
}

// Reliable mode with pings: every keepalive tick finds traffic, so a channel
// left to the keepalive would be noticed only a tick and a reconnect tick
// later. The reset comes right after the tunnel is up and carrying.
TEST_F(EndToEndOutage, AConnectionResetAtTheGatewayIsReplacedAtOnce) {
    // The extension's level that keeps the engine's lines in its file.
    ASSERT_EQ(ext::KeyChainManager::getInstance().save(ext::kLogLevelKey, ios::Value("3")), 0);
    ASSERT_NO_FATAL_FAILURE(ConnectUp("0"));
    ASSERT_NO_FATAL_FAILURE(StartPings());
    const size_t logins = AcceptedLogins();
    const std::optional<nlohmann::json> before = Session();
    ASSERT_TRUE(before);
    ASSERT_NO_FATAL_FAILURE(MustRun(
        world_->gateway_ns(),
        {"ss", "-K", "-t", "state", "established", "sport", "=", std::string(":") + kGatewayPort}));
    const auto reset = Clock::now();
    ASSERT_TRUE(Eventually([&] { return ReconnectedFrom(before->value("peer", "")); }))
        << "result " << ResultRecordJson().value_or("(none)");
    std::printf("reset -> new connection at the gateway: %.1f s\n", Seconds(Clock::now() - reset));
    ASSERT_NO_FATAL_FAILURE(ExpectHealed("reset at the gateway", reset, logins, *before));
    StopPings();
    ASSERT_NO_FATAL_FAILURE(Disconnect());
    // Read once its writer has ended.
    ASSERT_TRUE(Eventually([&] { return !ExtensionRunning(); }));
    const std::string log = ExtensionLog();
    // The closed channel itself started the reconnect; no keepalive had to
    // find the silence first.
    EXPECT_EQ(CountOf(log, "[SSL channel closed, reconnect now]"), 1u) << log;
    EXPECT_EQ(CountOf(log, "[Cnem reconnect][current reconnect times"), 0u) << log;
}

class EndToEndLid : public EndToEndOutage {
protected:
    std::string ExtraTunnel() const override { return kLidTunnel; }
};

// A lid longer than T2 and than the lease: service and extension stopped,
// the gateway drops the idle connection meanwhile. On the resume the lease's
// timers fire at once and the renewals find no connection; the reconnect's
// REQUEST gets the address again and renews the lease.
TEST_F(EndToEndLid, ALidLongerThanTheLeaseKeepsTheAddress) {
    ASSERT_NO_FATAL_FAILURE(ConnectUp("2"));
    ASSERT_NO_FATAL_FAILURE(StartPings());
    const size_t logins = AcceptedLogins();
    const std::optional<nlohmann::json> before = Session();
    ASSERT_TRUE(before);
    const std::vector<pid_t> stopped = ServiceAndExtension();
    ASSERT_EQ(stopped.size(), 2u) << "pelkvpnd and pelkclient-vpn";
    for (const pid_t pid : stopped) {
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    }
    // The lid's length is the case's input.
    std::this_thread::sleep_for(kLid);
    const std::optional<nlohmann::json> during = Session();
    for (const pid_t pid : stopped) {
        ASSERT_EQ(::kill(pid, SIGCONT), 0);
    }
    const auto resumed = Clock::now();
    ASSERT_TRUE(during);
    EXPECT_FALSE(during->value("connected", true)) << "the gateway dropped the idle connection";
    ASSERT_NO_FATAL_FAILURE(ExpectHealed("lid longer than the lease", resumed, logins, *before));
    // The renewed lease holds: its next renewal at T1 is answered, and
    // nothing ended the tunnel meanwhile.
    const size_t acks = CountOf(world_->ReadFile(world_->folder() + "/gateway.log"), "reply ACK");
    ASSERT_TRUE(Eventually([&] {
        return CountOf(world_->ReadFile(world_->folder() + "/gateway.log"), "reply ACK") > acks;
    })) << "result "
        << ResultRecordJson().value_or("(none)");
    EXPECT_TRUE(Ping());
    EXPECT_EQ(ResultCode(), kTunnelUp);
    EXPECT_NE(ResultCode(), kNoAddressCode);
    StopPings();
    ASSERT_NO_FATAL_FAILURE(Disconnect());
}

}  // namespace
}  // namespace pelk::e2e
