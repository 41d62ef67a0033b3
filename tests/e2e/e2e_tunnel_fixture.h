// The fixture the tunnel suites share: a World, this process made the app
// with the world's home and runtime folders, one saved configuration, and
// the profile's start and stop as the app does them. When a test failed,
// the service's output (and what a suite adds) is printed before the world
// ends.
#pragma once

#include <gtest/gtest.h>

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
    // Stops the tunnel and waits until it is disconnected.
    void Disconnect();

    // The gateway's one session, as its control socket reports it, or
    // nothing.
    std::optional<nlohmann::json> Session() const;
    // Whether the gateway's one session carries the client's data by UDP.
    std::optional<bool> SessionUdp() const;

    std::unique_ptr<World> world_;
    Manager manager_;
};

}  // namespace pelk::e2e
