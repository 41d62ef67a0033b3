// The adapter with the engine's real modules against the test gateway: first
// connect, link selection, login and logout, each answered by the
// notification the extension reads.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/adapter/ios_adapter.h"
#include "sdk/gateway/netc/netc_ssl.h"
#include "ios_layer/foundation/notification_center.h"
#include "sdk/adapter/oc_result.h"
#include "sdk/gateway/pref/pref_module.h"
#include "sdk/gateway/tests/pref/pref_test_kit.h"
#include "platform/clock/vos_cputick.h"
#include "platform/tests/support/temp_dir.h"

namespace {

using pelk::ios::Notification;
using pelk::ios::NotificationCenter;

// The result part of a "func=result" notification.
std::string Result(const std::string &posted) {
    return posted.substr(posted.find('=') + 1);
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pelk_test::UseProcessStateFolder("ios-engine"));
        std::string error;
        ASSERT_TRUE(
            pelk::gw::write_text_file(pelk_test::ProcessStateFolder() + "/" + NETC_GATEWAY_CA_FILE,
                                      pref_test::test_pem().ca_cert, false, error));
        vosGetCpuTick_SetCallBack(&vosMonotonicCpuTick);
        ios_engine_wire();
        // Frequent looks keep the suite quick; the controller still waits a
        // minute for a site, as a busy machine may need.
        PrefTimings t;
        t.poll_ms = 100;
        t.polls = 600;
        PREF_Set_Timings(t);
        token_ = NotificationCenter::default_center().add_observer(
            OC_NOTIFICATION_NAME, [this](const Notification &note) {
                const std::lock_guard lock(mu_);
                const std::string *func = pelk::ios::string_for_key(note.user_info, "func");
                const std::string *result = pelk::ios::string_for_key(note.user_info, "result");
                posted_.push_back((func != nullptr ? *func : "?") + "=" +
                                  (result != nullptr ? *result : "?"));
            });
    }
    void TearDown() override { NotificationCenter::default_center().remove_observer(token_); }

    // The next notification as "func=result", waiting generously (longer
    // than the engine's own limits); empty when none came.
    std::string Next() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < until) {
            {
                const std::lock_guard lock(mu_);
                if (!posted_.empty()) {
                    std::string s = posted_.front();
                    posted_.erase(posted_.begin());
                    return s;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }

    // First connect to the one site 127.0.0.1:port, answered by success.
    void FirstConnect(uint32_t port) {
        SslFirstConnInfo first{};
        first.siteList.listFlag = 1;
        std::snprintf(first.siteList.sites[0].address, SSL_SITE_ADDRESS_SIZE, "127.0.0.1");
        first.siteList.sites[0].port = port;
        first.siteList.siteCount = 1;
        ASSERT_EQ(ios_SSL_FirstConn(&first), 0u);
        EXPECT_EQ(Result(Next()), std::to_string(MSG_FIRSTCONN_SUCCESS));
    }
    void LogIn(const std::string &gateway, const char *user, const char *password) {
        SslLogInInfo login{};
        login.authType = 1;
        login.loginType = 1;
        std::snprintf(login.gatewayAddress, SSL_GATEWAY_ADDRESS_SIZE, "%s", gateway.c_str());
        std::snprintf(login.userName, SSL_USER_NAME_SIZE, "%s", user);
        std::snprintf(login.password, SSL_PASSWORD_SIZE, "%s", password);
        ASSERT_EQ(ios_SSL_LogIn(&login), 0u);
        EXPECT_EQ(Result(Next()), std::to_string(MSG_LOGIN_SUCCESS));
    }
    // The logout ends with "ssl_login_out" 44, whatever comes before it.
    void LogOut() {
        ASSERT_EQ(ios_SSL_LogOut(), 0u);
        std::string last;
        for (std::string s = Next(); !s.empty(); s = Next()) {
            last = s;
            if (s.rfind("ssl_login_out=", 0) == 0) {
                break;
            }
        }
        EXPECT_EQ(last, "ssl_login_out=44");
    }

    std::mutex mu_;
    std::vector<std::string> posted_;
    uint64_t token_ = 0;
};

TEST_F(EngineTest, ConnectsLogsInAndOutAgainstTheGateway) {
    pelk::gw::Config config;
    config.listeners = {pref_test::listener("127.0.0.1")};
    pelk::gw::AccountConfig account;
    account.user = "alice";
    account.password = "p&ss word%";
    account.user_id = 7;
    config.accounts = {account};
    auto gw = pref_test::start_gateway(config);
    const std::string gateway = "127.0.0.1:" + std::to_string(gw->port(0));

    FirstConnect(gw->port(0));

    SslLinkSelConnInfo link{};
    std::snprintf(link.serverAddress, SSL_SERVER_ADDRESS_SIZE, "127.0.0.1");
    link.serverPort = gw->port(0);
    ASSERT_EQ(ios_SSL_LinkSelConn(&link), 0u);
    EXPECT_EQ(Result(Next()), std::to_string(MSG_LINKSEL_SUCCESS));

    LogIn(gateway, "alice", "p&ss word%");

    LogOut();
}

}  // namespace

namespace {

// A gateway that asks for the host identity step: the login goes through the
// submit and verify exchange on CADM before it is reported.
TEST_F(EngineTest, LoginThroughTheHostIdentityStep) {
    pelk::gw::Config config;
    config.listeners = {pref_test::listener("127.0.0.1")};
    pelk::gw::AccountConfig account;
    account.user = "bob";
    account.password = "pw";
    account.host_id_required = true;
    config.accounts = {account};
    auto gw = pref_test::start_gateway(config);
    const std::string gateway = "127.0.0.1:" + std::to_string(gw->port(0));

    FirstConnect(gw->port(0));

    LogIn(gateway, "bob", "pw");

    LogOut();
}

}  // namespace
