// The fixture the tunnel suites share: a World, this process made the app
// with the world's home and runtime folders, one saved configuration, and
// the profile's start and stop as the app does them. When a test failed,
// the service's output (and what a suite adds) is printed before the world
// ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_app.h"
#include "tests/e2e/e2e_env.h"

namespace pelk::e2e {

// MsgCode of the tunnel-up record.
inline constexpr long kTunnelUp = 0x70000;

// The test account's profile on the gateway's TLS listener, or on its GM-TLS
// one when gm.
Profile MakeProfile(const std::string &transfer_mode, bool gm = false);

class TunnelFixture : public ::testing::Test {
protected:
    // A file of the world's folder printed under its title when a test failed.
    struct LogFile {
        std::string title;
        std::string name;
    };

    void SetUp() override;
    void TearDown() override;

    // Members added to the gateway's "tunnel" configuration.
    virtual std::string ExtraTunnel() const { return ""; }
    // Members added to the gateway's TLS listener (its "faults").
    virtual std::string ExtraListener() const { return ""; }
    // The text of the client's /etc/hosts, or "" for the host's own.
    virtual std::string Hosts() const { return ""; }
    // What a failed test prints: the service's output.
    virtual std::vector<LogFile> FailureLogs() const { return {{"pelkvpnd", "pelkvpnd.out"}}; }

    // Starts the profile and waits until the tunnel is connected.
    void Connect(const std::string &transfer_mode, bool gm = false);
    // Starts `profile` and waits until the tunnel is connected.
    void ConnectTo(const Profile &profile);
    // Connect, and the result record tells the tunnel up.
    void ConnectUp(const std::string &transfer_mode);
    // Stops the tunnel and waits until it is disconnected.
    void Disconnect();

    // One ping from the client's namespace to the host behind the gateway,
    // answered within 2 s.
    bool Ping() const;
    // Pings to the host behind the gateway, five a second, from the client's
    // namespace, until StopPings or the test's end.
    void StartPings();
    void StopPings() { pinger_.reset(); }

    // The nft program (nftables), or "" where there is none.
    static std::string Nft();
    // The ss program (iproute2), or "" where there is none.
    static std::string Ss();
    // argv run inside ns; the test fails unless it exits 0.
    void MustRun(const std::string &ns, const std::vector<std::string> &argv) const;
    // Runs "ip <args>" for each step, until one fails; the word "sysctl"
    // in a step stands for that program.
    void IpSteps(const std::vector<std::vector<std::string>> &steps) const;
    // Each argv run in the client's namespace in turn, until one fails.
    void MustRunInClient(const std::vector<std::vector<std::string>> &steps) const;

    // The gateway's logins of the test account that it accepted (its request
    // log).
    size_t AcceptedLogins() const;
    // The service and the extension in the client's namespace.
    std::vector<pid_t> ServiceAndExtension() const;
    // What the extension's log files hold, all of them; read it once the
    // extension has ended.
    std::string ExtensionLog() const;

    // The gateway's one session, as its control socket reports it, or
    // nothing.
    std::optional<nlohmann::json> Session() const;
    // Whether the gateway's one session carries the client's data by UDP.
    std::optional<bool> SessionUdp() const;
    // Whether the gateway's session is connected again, on a connection
    // other than old_peer's.
    bool ReconnectedFrom(const std::string &old_peer) const;
    // After a fault healed, the tunnel is the one from before: no result for
    // the app, still connected, no new login since `logins`, and the session
    // and address of `before`.
    void ExpectSameTunnel(const std::string &what, size_t logins, const nlohmann::json &before);

    std::unique_ptr<World> world_;
    Manager manager_;
    std::unique_ptr<Child> pinger_;
};

}  // namespace pelk::e2e
