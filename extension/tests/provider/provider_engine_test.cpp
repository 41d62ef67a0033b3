// The provider with the engine's real modules against the test gateway on
// loopback: first connect, link selection, login and tunnel start from the
// start options to the tunnel's settings, a refused password answered
// through the login form's credentials, and the stop through the logout.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <memory>
#include <string>

#include "extension/tests/provider/provider_test_kit.h"
#include "sdk/adapter/oc_result.h"
#include "sdk/gateway/netc/netc_ssl.h"
#include "sdk/gateway/pref/pref_module.h"
#include "sdk/gateway/tests/pref/pref_test_kit.h"
#include "tools/gateway/lib/gateway_server.h"

namespace pelk::ext::test {
namespace {

// The engine's threads outlive the test: the crypto library must not clean
// itself up at exit under them (only the first initialisation decides).
const bool g_no_crypto_atexit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

constexpr uint32_t kUserId = 7;
constexpr uint32_t kFirstAddress = 0xC612640A;  // 198.18.100.10, first of the gateway's pool

class ProviderEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.has_key());
        {
            // The recorder lives as long as the process: each test reads the
            // settings of its own tunnel only.
            const std::lock_guard lock(flow_recorder().mu);
            flow_recorder().settings.clear();
            flow_recorder().refuse.reset();
        }
        std::string error;
        ASSERT_TRUE(pelk::gw::write_text_file(home_.path() + "/" + NETC_GATEWAY_CA_FILE,
                                              pref_test::test_pem().ca_cert, false, error))
            << error;
        // Frequent looks keep the suite quick; a site still gets a minute.
        PrefTimings t;
        t.poll_ms = 100;
        t.polls = 600;
        PREF_Set_Timings(t);
    }

    // Starts the gateway with the given tunnel faults and makes the provider.
    void Begin(std::vector<pelk::gw::TunnelFault> faults = {}) {
        pelk::gw::Config config;
        config.tunnel.faults = std::move(faults);
        config.listeners = {pref_test::listener("127.0.0.1")};
        pelk::gw::AccountConfig account;
        account.user = "alice";
        account.password = "p&ss word";
        account.user_id = kUserId;
        config.accounts = {account};
        config.tunnel.dns = {0xC6120035};
        gw_ = pref_test::start_gateway(config);
        ASSERT_TRUE(gw_);

        ProviderOptions options;
        options.engine = MakeAdapterEnginePort();
        options.flow = RecordingFlow();
        options.install_crash_handler = false;
        options.log_folder = home_.log_folder();
        provider_ = std::make_unique<RecordedProvider>(std::move(options), "office");
    }

    Dictionary Profile(const std::string &password) {
        return Dictionary{{"connectionName", Value("office")},
                          {"connectionType", Value("SSL")},
                          {"userName", Value("alice")},
                          {"passWord", Value(home_.Encrypt(password))},
                          {"serverAddress", Value("127.0.0.1")},
                          {"serverPort", Value(std::to_string(gw_->port(0)))},
                          {"transferMode", Value("0")},
                          {"autoReconnect", Value("1")},
                          {"isSecurity", Value("0")}};
    }

    bool TunnelUp() {
        return Eventually([&] { return done_.start_count() > 0; }, 120) &&
               done_.last_start() == std::nullopt;
    }
    void ExpectTunnelSettings() {
        const std::lock_guard lock(flow_recorder().mu);
        ASSERT_EQ(flow_recorder().settings.size(), 1u);
        const cnemInfo &info = flow_recorder().settings[0];
        EXPECT_EQ(info.ulVirtualIP, kFirstAddress);
        EXPECT_EQ(info.ulMask, 0xFFFFFF00u);
        EXPECT_EQ(info.ulDNSNum, 1u);
        EXPECT_EQ(info.aulDNSServerIP[0], 0xC6120035u);
        EXPECT_EQ(AppResultItem(), TunnelUpRecord(info.ulRouteMode));
    }
    void StopAndWait() {
        provider_->stop_tunnel(ios::NEProviderStopReason::kUserInitiated, done_.stop());
        ASSERT_TRUE(Eventually([&] { return done_.stop_count() == 1; }, 120));
        const ProviderState s = provider_->state();
        EXPECT_FALSE(s.engineStarted);
        EXPECT_TRUE(provider_->cancels().empty());
    }

    ExtensionHome home_;
    std::unique_ptr<pelk::gw::Gateway> gw_;
    Completions done_;
    std::unique_ptr<RecordedProvider> provider_;
};

TEST_F(ProviderEngineTest, AppStartBringsTheTunnelUpAndTheStopLogsOut) {
    ASSERT_NO_FATAL_FAILURE(Begin());
    provider_->start_tunnel(Profile("p&ss word"), done_.start());
    ASSERT_TRUE(TunnelUp()) << (done_.last_start() ? ios::describe(*done_.last_start()) : "");
    ExpectTunnelSettings();
    const ProviderState s = provider_->state();
    EXPECT_EQ(ProfileText(s.optionConfig, kLinkSelServerAddressKey), "127.0.0.1");
    EXPECT_FALSE(s.waitingForCredentials);
    StopAndWait();
}

// The gateway refuses the stored password; the app start asks the login
// form, whose credentials log in.
TEST_F(ProviderEngineTest, RefusedPasswordIsAnsweredThroughTheLoginForm) {
    ASSERT_NO_FATAL_FAILURE(Begin());
    provider_->start_tunnel(Profile("stale"), done_.start());
    ASSERT_TRUE(Eventually([&] { return provider_->state().waitingForCredentials; }, 120));
    const std::optional<Dictionary> refused = AppResultItem();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(ProfileText(*refused, "type"), "auth");
    EXPECT_NE(ProfileText(*refused, "result"), std::to_string(MSG_LOGIN_SUCCESS));

    const Dictionary request{
        {"source", Value("ui")},
        {"type", Value("auth")},
        {"content", Value(Dictionary{{"username", Value("alice")},
                                     {"password", Value(home_.Encrypt("p&ss word"))}})}};
    ASSERT_EQ(KeyChainManager::getInstance().save(kTransBridgeForAppexKey, Value(request)), 0);
    ASSERT_TRUE(TunnelUp()) << (done_.last_start() ? ios::describe(*done_.last_start()) : "");
    ExpectTunnelSettings();
    EXPECT_EQ(KeyChainManager::getInstance().load(kTransBridgeForAppexKey), std::nullopt);
    StopAndWait();
}

// The gateway forces the user off: the profile no longer reconnects on its
// own, the engine logs out and is reset, and the tunnel is cancelled; the
// system's stop that follows has nothing left to wait for.
TEST_F(ProviderEngineTest, ForcedOfflineLogsOutResetsAndCancels) {
    pelk::gw::TunnelFault coalesced_vip;
    coalesced_vip.on = pelk::gw::TunnelEvent::kVip;
    coalesced_vip.coalesce = true;
    ASSERT_NO_FATAL_FAILURE(Begin({coalesced_vip}));
    const Dictionary lab{{"connectionName", Value("lab")}, {"autoReconnect", Value("1")}};
    ASSERT_EQ(KeyChainManager::getInstance().save(
                  kVpnInfoKey, Value(ios::Array{Value(lab), Value(Profile("p&ss word"))})),
              0);
    provider_->start_tunnel(Profile("p&ss word"), done_.start());
    ASSERT_TRUE(TunnelUp()) << (done_.last_start() ? ios::describe(*done_.last_start()) : "");

    const std::string answer = gw_->tunnel().control(R"({"cmd":"kick","session":7})");
    EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
    ASSERT_TRUE(Eventually([&] { return provider_->cancels().size() == 1; }, 120));
    EXPECT_EQ(provider_->cancels()[0], std::nullopt);
    EXPECT_EQ(AppResultItem(), (Dictionary{{"source", Value("appex")},
                                           {"type", Value("cnem")},
                                           {"result", Value(std::to_string(0xB0000))}}));
    const std::optional<Value> stored = KeyChainManager::getInstance().load(kVpnInfoKey);
    ASSERT_TRUE(stored && stored->as_array() && stored->as_array()->size() == 2);
    EXPECT_EQ(stored->as_array()->at(0), Value(lab));
    EXPECT_EQ(ProfileText(*stored->as_array()->at(1).as_dictionary(), kAutoReconnectKey), "0");
    EXPECT_FALSE(provider_->state().engineStarted);

    provider_->stop_tunnel(ios::NEProviderStopReason::kProviderFailed, done_.stop());
    ASSERT_TRUE(Eventually([&] { return done_.stop_count() == 1; }, 120));
}

}  // namespace
}  // namespace pelk::ext::test
