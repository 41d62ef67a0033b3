// Two services on one machine across the real processes: the world's
// pelkvpnd and a second one with a state folder of its own (as a second
// user runs it), in the client's namespace, both writing the same resolver
// file. While the first one's tunnel is up, the second one's start is
// refused with its own code; the first tunnel carries on, with no device or
// route of the second; once it has ended the second one connects, and after
// both the client is as it was, its resolver file too. A start of the
// second left at its login form holds the first one up in nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "extension/shared/keychain_manager.h"
#include "ios_layer/foundation/value_json.h"
#include "ios_layer/network_extension/service/vpnd_service.h"
#include "ios_layer/network_extension/service_client.h"
#include "tests/e2e/e2e_tunnel_fixture.h"

namespace pelk::e2e {
namespace {

using ios::NEVPNStatus;

class TwoServices : public TunnelFixture {
protected:
    // The second service, in the client's namespace, with the world's
    // resolver file; false with the reason when it does not come up.
    bool StartSecond(std::string *why) {
        second_home_ = world_->folder() + "/second";
        second_runtime_ = second_home_ + "/run";
        if (::mkdir(second_home_.c_str(), 0700) != 0) {
            *why = "mkdir " + second_home_;
            return false;
        }
        // The second service's extension trusts the test gateway as well.
        std::filesystem::copy_file(world_->home() + "/gateway-ca.pem",
                                   second_home_ + "/gateway-ca.pem");
        second_ =
            Child::Start({world_->client_ns(),
                          {PELK_VPND_PATH, "--provider", PELK_PROVIDER_PATH, "--dns", "file"},
                          {"PELK_HOME=" + second_home_, "PELK_RUNTIME_DIR=" + second_runtime_},
                          world_->folder() + "/pelkvpnd-second.out",
                          world_->resolv_conf(),
                          ""},
                         why);
        const std::string socket = second_runtime_ + "/" + ios::ne::kServiceSocketName;
        return second_ && Eventually([&] { return ios::ne::connect_unix(socket).valid(); });
    }

    // The app is the user of home, whose service serves runtime, from now
    // on: the app and the extension meet in the home's keychain.
    static void BeUserOf(const std::string &home, const std::string &runtime) {
        ios::ne::ServiceClient::shared().disconnect();
        ::setenv("PELK_HOME", home.c_str(), 1);
        ::setenv("PELK_RUNTIME_DIR", runtime.c_str(), 1);
    }

    // The second user's profile "2", with the gateway's other account: the
    // gateway keeps one login per account, so a login of the test account
    // would end root's.
    static Profile SecondUsersProfile() {
        Profile p = MakeProfile("2");
        p.user = kOtherUser;
        p.password = kOtherPassword;
        return p;
    }

    // The second service comes up and its user's profile starts with
    // start options without a password (the app's, for a profile without a
    // saved one; no form answers here); the gateway has answered its first
    // connect when this returns. The profile's options, its password
    // included, go to *options; the app is the second user's.
    void StartSecondAtItsLoginForm(Manager *second, ios::Dictionary *options) {
        std::string why;
        ASSERT_TRUE(StartSecond(&why)) << why;
        BeUserOf(second_home_, second_runtime_);
        *second = SaveConfiguration(SecondUsersProfile(), &why);
        ASSERT_TRUE(*second) << why;
        std::optional<ios::Dictionary> profile = StartOptions(SecondUsersProfile(), &why);
        ASSERT_TRUE(profile) << why;
        *options = *profile;
        (*profile)["passWord"] = ios::Value("");
        ios::NEError error;
        ASSERT_TRUE((*second)->connection().start_vpn_tunnel(*profile, &error)) << describe(error);
        const std::string gateway_log = world_->folder() + "/gateway.log";
        ASSERT_TRUE(Eventually([&] {
            return Contains(world_->ReadFile(gateway_log), "kind=first_connect");
        })) << world_->ReadFile(gateway_log);
    }

    // The second user's app asks the second service again, and so hears
    // its statuses.
    void AskTheSecondServiceAgain() {
        BeUserOf(second_home_, second_runtime_);
        std::promise<size_t> loaded;
        ios::NETunnelProviderManager::load_all_from_preferences(
            [&](std::vector<Manager> list, std::optional<ios::NEError>) {
                loaded.set_value(list.size());
            });
        ASSERT_EQ(loaded.get_future().wait_for(kEventBound), std::future_status::ready);
    }

    bool Ping() const {
        return world_
                   ->Exec(world_->client_ns(), {"/usr/bin/ping", "-c", "1", "-W", "5", kHostBehind})
                   .status == 0;
    }

    std::vector<LogFile> FailureLogs() const override {
        return {{"pelkvpnd", "pelkvpnd.out"}, {"the second pelkvpnd", "pelkvpnd-second.out"}};
    }

    void TearDown() override {
        ios::ne::ServiceClient::shared().disconnect();
        second_.reset();
        TunnelFixture::TearDown();
    }

    std::string second_home_, second_runtime_;
    std::unique_ptr<Child> second_;
};

TEST_F(TwoServices, WhileOneTunnelIsUpTheOtherServiceIsRefusedAndTheClientEndsAsItWas) {
    const std::string before = world_->ClientSnapshot();
    const std::string original = world_->ReadFile(world_->resolv_conf());
    std::string why;
    ASSERT_TRUE(StartSecond(&why)) << why;

    ASSERT_NO_FATAL_FAILURE(Connect("2"));
    ASSERT_TRUE(Ping());
    const std::string routes = world_->Ip(world_->client_ns(), {"-4", "route", "show"});
    const std::string links = world_->Ip(world_->client_ns(), {"-o", "link", "show"});
    const std::string resolv = world_->ReadFile(world_->resolv_conf());

    BeUserOf(second_home_, second_runtime_);
    Manager second = SaveConfiguration(MakeProfile("2"), &why);
    ASSERT_TRUE(second) << why;
    const std::optional<ios::Dictionary> options = StartOptions(MakeProfile("2"), &why);
    ASSERT_TRUE(options) << why;
    ios::NEError error;
    EXPECT_FALSE(second->connection().start_vpn_tunnel(*options, &error));
    EXPECT_TRUE(error.is(ios::VpnServiceError::kHostNetworkInUse)) << describe(error);
    EXPECT_TRUE(Contains(error.localized_description, std::to_string(world_->vpnd_pid())))
        << describe(error);
    // The first tunnel carries on as it was.
    EXPECT_EQ(world_->Ip(world_->client_ns(), {"-4", "route", "show"}), routes);
    EXPECT_EQ(world_->Ip(world_->client_ns(), {"-o", "link", "show"}), links);
    EXPECT_EQ(world_->ReadFile(world_->resolv_conf()), resolv);
    EXPECT_TRUE(Ping());

    BeUserOf(world_->home(), world_->runtime());
    ASSERT_NO_FATAL_FAILURE(Disconnect());
    EXPECT_EQ(world_->ReadFile(world_->resolv_conf()), original);

    // Once it has ended, the second service's tunnel comes up.
    BeUserOf(second_home_, second_runtime_);
    ASSERT_TRUE(second->connection().start_vpn_tunnel(*options, &error)) << describe(error);
    ASSERT_TRUE(WaitStatus(second, NEVPNStatus::kConnected, kEventBound));
    EXPECT_TRUE(Ping());
    EXPECT_TRUE(Contains(world_->ReadFile(world_->resolv_conf()), "nameserver 198.18.100.53\n"));
    second->connection().stop_vpn_tunnel();
    ASSERT_TRUE(WaitStatus(second, NEVPNStatus::kDisconnected, kEventBound));
    EXPECT_TRUE(Eventually([&] { return world_->ClientSnapshot() == before; }))
        << world_->ClientSnapshot();
    EXPECT_EQ(world_->ReadFile(world_->resolv_conf()), original);
}

// A second user switches on and leaves the login form open: the second
// service's extension is held at its wait for the form's credentials by
// start options without a password (the app's, for a profile without a
// saved one; no form answers here), once the gateway has answered its first
// connect. It has no settings and claims nothing: root's tunnel connects
// beside it and carries traffic and DNS, the only login the gateway sees;
// the waiting start is still waiting, and after both the client is as it
// was.
TEST_F(TwoServices, ASecondServicesStartLeftAtItsLoginFormHoldsNobodyUp) {
    const std::string before = world_->ClientSnapshot();
    const std::string original = world_->ReadFile(world_->resolv_conf());
    Manager second;
    ios::Dictionary options;
    ASSERT_NO_FATAL_FAILURE(StartSecondAtItsLoginForm(&second, &options));
    // Its login would come next, and never does.
    EXPECT_EQ(second->connection().status(), NEVPNStatus::kConnecting);
    EXPECT_EQ(AcceptedLogins(), 0u);

    BeUserOf(world_->home(), world_->runtime());
    ASSERT_NO_FATAL_FAILURE(Connect("2"));
    EXPECT_TRUE(Ping());
    EXPECT_TRUE(Contains(world_->ReadFile(world_->resolv_conf()), "nameserver 198.18.100.53\n"));
    EXPECT_EQ(AcceptedLogins(), 1u);
    ASSERT_NO_FATAL_FAILURE(Disconnect());
    EXPECT_EQ(world_->ReadFile(world_->resolv_conf()), original);

    // Still at its wait, as the app finds it once it asks the second
    // service again.
    ASSERT_NO_FATAL_FAILURE(AskTheSecondServiceAgain());
    EXPECT_EQ(second->connection().status(), NEVPNStatus::kConnecting);
    second->connection().stop_vpn_tunnel();
    ASSERT_TRUE(WaitStatus(second, NEVPNStatus::kDisconnected, kEventBound));
    EXPECT_EQ(AcceptedLogins(), 1u);
    EXPECT_TRUE(Eventually([&] { return world_->ClientSnapshot() == before; }))
        << world_->ClientSnapshot();
    EXPECT_EQ(world_->ReadFile(world_->resolv_conf()), original);
}

// A second user switches on and the login form opens; root's tunnel comes
// up; then the second user logs in. The gateway takes the login, but the
// second tunnel's settings are refused: root's tunnel holds the machine.
// The second user's app is told so in the tunnel's record (the cause is
// another service's connection), never that the tunnel came up, and the
// second tunnel ends; root's routes stay, and after both the client is as
// it was.
TEST_F(TwoServices, ALoginBegunBeforeTheOtherServicesTunnelCameUpIsToldAConnectionRuns) {
    const std::string before = world_->ClientSnapshot();
    const std::string original = world_->ReadFile(world_->resolv_conf());
    Manager second;
    ios::Dictionary options;
    ASSERT_NO_FATAL_FAILURE(StartSecondAtItsLoginForm(&second, &options));

    BeUserOf(world_->home(), world_->runtime());
    ASSERT_NO_FATAL_FAILURE(Connect("2"));
    ASSERT_TRUE(Ping());
    const std::string routes = world_->Ip(world_->client_ns(), {"-4", "route", "show"});

    // The second user's login form hands its credentials over, from an app
    // that has asked the second service again (and so hears its statuses).
    ASSERT_NO_FATAL_FAILURE(AskTheSecondServiceAgain());
    EXPECT_EQ(second->connection().status(), NEVPNStatus::kConnecting);
    ext::KeyChainManager &kc = ext::KeyChainManager::getInstance();
    const std::optional<uint64_t> mark = kc.latestVersion(ext::kTransBridgeForUIKey);
    ASSERT_TRUE(mark);
    const ios::Dictionary request{
        {"source", ios::Value("ui")},
        {"type", ios::Value("auth")},
        {"content", ios::Value(ios::Dictionary{{"username", options.at("userName")},
                                               {"password", options.at("passWord")}})}};
    ASSERT_EQ(kc.save(ext::kTransBridgeForAppexKey, ios::Value(request)), ios::errSecSuccess);
    ASSERT_TRUE(WaitStatus(second, NEVPNStatus::kDisconnected, kEventBound))
        << ResultRecordJson().value_or("no record");
    EXPECT_EQ(AcceptedLogins(), 1u) << "root's; the second user's is of the other account";
    const std::optional<std::vector<std::pair<uint64_t, ios::Value>>> results =
        kc.versionsAfter(ext::kTransBridgeForUIKey, *mark);
    ASSERT_TRUE(results);
    std::vector<std::string> told;
    for (const auto &[version, record] : *results) {
        told.push_back(ios::value_to_json(record).value_or("?"));
    }
    ASSERT_FALSE(told.empty());
    EXPECT_TRUE(Contains(told.back(), R"("result":"458753")")) << told.back();
    EXPECT_TRUE(Contains(told.back(), R"("SettingsRefused":"hostNetworkInUse")")) << told.back();
    for (const std::string &record : told) {
        EXPECT_FALSE(Contains(record, R"("result":"458752")")) << "told up: " << record;
    }

    // Root's tunnel is as it was, and carries its traffic.
    EXPECT_EQ(world_->Ip(world_->client_ns(), {"-4", "route", "show"}), routes);
    EXPECT_TRUE(Ping());
    BeUserOf(world_->home(), world_->runtime());
    ASSERT_NO_FATAL_FAILURE(Disconnect());
    EXPECT_TRUE(Eventually([&] { return world_->ClientSnapshot() == before; }))
        << world_->ClientSnapshot();
    EXPECT_EQ(world_->ReadFile(world_->resolv_conf()), original);
}

}  // namespace
}  // namespace pelk::e2e
