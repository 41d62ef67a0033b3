/*
 * Gives each tunnel test a working client and gateway, drives the client's tunnel and reads back
 * what happened. SetUp builds the world and saves one configuration; starts and stops then go
 * through that manager, while the profile passed to ConnectTo supplies the start options. The
 * queries take their evidence from the gateway's request log, its control socket, /proc and the
 * extension's log files. A failed ASSERT returns only from the helper it stands in, so callers
 * wrap these helpers in ASSERT_NO_FATAL_FAILURE.
 */
#include "tests/e2e/e2e_tunnel_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <system_error>

#include "ios_layer/network_extension/service_client.h"

namespace pelk::e2e {

// The gateway address and is_security change together: with gm the profile gets kGatewayGm and
// "1", otherwise kGatewayTls and "0".
Profile MakeProfile(const std::string &transfer_mode, bool gm) {
    Profile p;
    p.server = gm ? kGatewayGm : kGatewayTls;
    p.is_security = gm ? "1" : "0";
    p.user = kUser;
    p.password = kPassword;
    p.transfer_mode = transfer_mode;
    return p;
}

void TunnelFixture::SetUp() {
    const std::string unavailable = World::Unavailable();
    if (!unavailable.empty()) {
        // The skip returns from SetUp and the test body does not run, but gtest still calls
        // TearDown, which then finds world_ null.
        GTEST_SKIP() << unavailable;
    }
    std::string why;
    world_ = World::Create(&why, ExtraTunnel(), ExtraListener(), Hosts());
    ASSERT_TRUE(world_) << why;
    ::setenv("PELK_HOME", world_->home().c_str(), 1);
    ::setenv("PELK_RUNTIME_DIR", world_->runtime().c_str(), 1);
    BecomeApp();
    // Mode "0" is only what is saved; ConnectTo builds its start options from its own profile, so
    // one manager serves every mode.
    manager_ = SaveConfiguration(MakeProfile("0"), &why);
    ASSERT_TRUE(manager_) << why;
}

void TunnelFixture::TearDown() {
    // The pings run in the world's namespace and the app talks to its service, so both end before
    // the world does.
    pinger_.reset();
    ios::ne::ServiceClient::shared().disconnect();
    // The logs lie in the world's folder and must be read before world_ is reset.
    if (HasFailure() && world_) {
        for (const LogFile &log : FailureLogs()) {
            std::printf("---- %s ----\n%s\n", log.title.c_str(),
                        world_->ReadFile(world_->folder() + "/" + log.name).c_str());
        }
    }
    world_.reset();
    ::unsetenv("PELK_HOME");
    ::unsetenv("PELK_RUNTIME_DIR");
}

void TunnelFixture::Connect(const std::string &transfer_mode, bool gm) {
    ConnectTo(MakeProfile(transfer_mode, gm));
}

void TunnelFixture::ConnectTo(const Profile &profile) {
    std::string why;
    const std::optional<ios::Dictionary> options = StartOptions(profile, &why);
    ASSERT_TRUE(options) << why;
    // Without this, a record left by an earlier connect in the same test could pass for this one's
    // in ResultCode.
    DeleteResultRecord();
    ASSERT_TRUE(Start(manager_, *options, &why)) << why;
    ASSERT_TRUE(WaitStatus(manager_, ios::NEVPNStatus::kConnected, kEventBound))
        << "result: " << ResultRecordJson().value_or("(none)");
}

void TunnelFixture::Disconnect() {
    manager_->connection().stop_vpn_tunnel();
    ASSERT_TRUE(WaitStatus(manager_, ios::NEVPNStatus::kDisconnected, kEventBound));
}

void TunnelFixture::ConnectUp(const std::string &transfer_mode) {
    ASSERT_NO_FATAL_FAILURE(Connect(transfer_mode));
    ASSERT_EQ(ResultCode(), kTunnelUp);
}

bool TunnelFixture::Ping() const {
    return world_->Exec(world_->client_ns(), {"/usr/bin/ping", "-c", "1", "-W", "2", kHostBehind})
               .status == 0;
}

void TunnelFixture::StartPings() {
    std::string why;
    pinger_ = Child::Start({world_->client_ns(),
                            {"/usr/bin/ping", "-q", "-i", "0.2", "-W", "1", kHostBehind},
                            {},
                            world_->folder() + "/pinger.out",
                            "",
                            ""},
                           &why);
    ASSERT_TRUE(pinger_) << why;
}

std::string TunnelFixture::Nft() {
    return FindProgram({"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"});
}

std::string TunnelFixture::Ss() {
    return FindProgram({"/usr/bin/ss", "/bin/ss", "/usr/sbin/ss", "/sbin/ss"});
}

// Each step is copied because it is edited: {"netns", "exec", ns, "sysctl", "-w", x} gets the ip
// program in front and the full path of sysctl in place of that word. Only a whole word equal to
// "sysctl" is replaced.
void TunnelFixture::IpSteps(const std::vector<std::vector<std::string>> &steps) const {
    const std::string sysctl = FindProgram({"/usr/sbin/sysctl", "/sbin/sysctl"});
    for (std::vector<std::string> argv : steps) {
        std::replace(argv.begin(), argv.end(), std::string("sysctl"), sysctl);
        argv.insert(argv.begin(), pelk_test::IpProgram());
        const ToolResult r = RunTool(argv);
        std::string command;
        for (const std::string &word : argv) {
            command += word + " ";
        }
        ASSERT_EQ(r.status, 0) << command << ": " << r.output;
    }
}

void TunnelFixture::MustRun(const std::string &ns, const std::vector<std::string> &argv) const {
    const ToolResult r = world_->Exec(ns, argv);
    ASSERT_EQ(r.status, 0) << r.output;
}

void TunnelFixture::MustRunInClient(const std::vector<std::vector<std::string>> &steps) const {
    for (const std::vector<std::string> &argv : steps) {
        ASSERT_NO_FATAL_FAILURE(MustRun(world_->client_ns(), argv));
    }
}

// Counts from the start of the log, so a test compares it with an earlier count. All three marks
// must stand on one line, and the closing quote keeps a longer user name from matching.
size_t TunnelFixture::AcceptedLogins() const {
    size_t n = 0;
    std::istringstream log(world_->ReadFile(world_->folder() + "/gateway.log"));
    for (std::string line; std::getline(log, line);) {
        if (Contains(line, "kind=login") &&
            Contains(line, "UserName=\"" + std::string(kUser) + "\"") &&
            Contains(line, "account=\"ok\"")) {
            ++n;
        }
    }
    return n;
}

std::vector<pid_t> TunnelFixture::ServiceAndExtension() const {
    std::vector<pid_t> out;
    for (const pid_t pid : world_->Pids(world_->client_ns())) {
        const std::string comm = world_->ReadFile("/proc/" + std::to_string(pid) + "/comm");
        // The kernel ends comm with a newline and cuts names to 15 characters; "pelkclient-vpn"
        // has 14 and fits whole.
        if (comm == "pelkvpnd\n" || comm == "pelkclient-vpn\n") {
            out.push_back(pid);
        }
    }
    return out;
}

std::string TunnelFixture::ExtensionLog() const {
    std::string text;
    std::error_code ec;
    // With the error_code overloads a folder that cannot be walked ends the loop instead of
    // throwing, and the text gathered so far is returned.
    for (auto it = std::filesystem::recursive_directory_iterator(world_->home(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file() &&
            Contains(it->path().filename().string(), "PelkClient_PelkClientCS.log")) {
            text += world_->ReadFile(it->path().string());
        }
    }
    return text;
}

std::optional<nlohmann::json> TunnelFixture::Session() const {
    const std::optional<std::string> answer = world_->Control(R"({"cmd":"sessions"})");
    // Parsing without exceptions turns a missing or malformed answer into a discarded value, so
    // callers can poll while the gateway is not ready. Two sessions also give nothing, as neither
    // could be called the one.
    const nlohmann::json j = nlohmann::json::parse(answer.value_or(""), nullptr, false);
    if (j.is_discarded() || !j.contains("sessions") || j["sessions"].size() != 1) {
        return std::nullopt;
    }
    return j["sessions"][0];
}

std::optional<bool> TunnelFixture::SessionUdp() const {
    const std::optional<nlohmann::json> session = Session();
    if (!session) {
        return std::nullopt;
    }
    // The defaults lean against UDP: a session with "udp" true but no "tls_only" field counts as
    // not on UDP.
    return session->value("udp", false) && !session->value("tls_only", true);
}

bool TunnelFixture::ReconnectedFrom(const std::string &old_peer) const {
    const std::optional<nlohmann::json> now = Session();
    return now && now->value("connected", false) && now->value("peer", "") != old_peer;
}

void TunnelFixture::ExpectSameTunnel(const std::string &what, size_t logins,
                                     const nlohmann::json &before) {
    // The record from the connect must still be the latest, so a later result with another code
    // fails here.
    EXPECT_EQ(ResultCode(), kTunnelUp) << what << ": no result, the tunnel went on";
    EXPECT_EQ(manager_->connection().status(), ios::NEVPNStatus::kConnected) << what;
    EXPECT_EQ(AcceptedLogins(), logins) << what << ": no new login";
    const std::optional<nlohmann::json> after = Session();
    ASSERT_TRUE(after) << what;
    // The two defaults differ, so a field absent from both reports fails instead of comparing
    // equal.
    EXPECT_EQ(after->value("session_id", 0u), before.value("session_id", 1u)) << what;
    EXPECT_EQ(after->value("address", ""), before.value("address", "?")) << what;
}

}  // namespace pelk::e2e
