#include "tests/e2e/e2e_tunnel_fixture.h"

#include <stdlib.h>

#include <cstdio>
#include <optional>

#include "ios_layer/network_extension/service_client.h"

namespace pelk::e2e {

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
        GTEST_SKIP() << unavailable;
    }
    std::string why;
    world_ = World::Create(&why, ExtraTunnel(), ExtraListener(), Hosts());
    ASSERT_TRUE(world_) << why;
    ::setenv("PELK_HOME", world_->home().c_str(), 1);
    ::setenv("PELK_RUNTIME_DIR", world_->runtime().c_str(), 1);
    BecomeApp();
    manager_ = SaveConfiguration(MakeProfile("0"), &why);
    ASSERT_TRUE(manager_) << why;
}

void TunnelFixture::TearDown() {
    ios::ne::ServiceClient::shared().disconnect();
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
    DeleteResultRecord();
    ASSERT_TRUE(Start(manager_, *options, &why)) << why;
    ASSERT_TRUE(WaitStatus(manager_, ios::NEVPNStatus::kConnected, kEventBound))
        << "result: " << ResultRecordJson().value_or("(none)");
}

void TunnelFixture::Disconnect() {
    manager_->connection().stop_vpn_tunnel();
    ASSERT_TRUE(WaitStatus(manager_, ios::NEVPNStatus::kDisconnected, kEventBound));
}

std::optional<nlohmann::json> TunnelFixture::Session() const {
    const std::optional<std::string> answer = world_->Control(R"({"cmd":"sessions"})");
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
    return session->value("udp", false) && !session->value("tls_only", true);
}

}  // namespace pelk::e2e
