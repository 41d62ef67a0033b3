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
    world_ = World::Create(&why, ExtraTunnel(), ExtraListener());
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
    std::string why;
    const std::optional<ios::Dictionary> options =
        StartOptions(MakeProfile(transfer_mode, gm), &why);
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

}  // namespace pelk::e2e
