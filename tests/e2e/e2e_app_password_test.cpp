// The app end to end with a password that changed under it: pelkclient
// --script beside pelkvpnd, the extension and pelk-gateway. A password
// remembered in the profile that the gateway no longer takes is refused
// once; the next switch-on asks for one in the login form, and the new
// password connects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "tests/e2e/e2e_env.h"

namespace pelk::e2e {
namespace {

// A script's run ends well within this; a login with its waits takes
// seconds.
constexpr std::chrono::seconds kScriptBound{240};
constexpr const char *kNewPassword = "E2e-pass2";

bool Contains(const std::string &haystack, const std::string &needle) {
    return haystack.find(needle) != std::string::npos;
}

size_t CountOf(const std::string &haystack, const std::string &needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

class AppPasswordEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string unavailable = World::Unavailable();
        if (!unavailable.empty()) {
            GTEST_SKIP() << unavailable;
        }
        if (::access(PELK_CLIENT_PATH, X_OK) != 0) {
            GTEST_SKIP() << PELK_CLIENT_PATH << " is missing: build target pelkclient";
        }
        std::string why;
        world_ = World::Create(&why);
        ASSERT_TRUE(world_) << why;
    }

    void TearDown() override {
        if (HasFailure() && world_) {
            std::printf("---- pelkvpnd ----\n%s\n---- gateway ----\n%s\n",
                        world_->ReadFile(world_->folder() + "/pelkvpnd.out").c_str(),
                        world_->ReadFile(world_->folder() + "/gateway.log").c_str());
        }
        world_.reset();
    }

    // Runs pelkclient through the script to its end; its output.
    std::string RunApp(const std::string &name, const std::string &script) {
        const std::string file = world_->folder() + "/" + name + ".pelk";
        std::ofstream(file) << script;
        const std::string output = world_->folder() + "/" + name + ".out";
        std::string why;
        std::unique_ptr<Child> app = Child::Start({world_->client_ns(),
                                                   {PELK_CLIENT_PATH, "--script", file},
                                                   {"PELK_HOME=" + world_->home(),
                                                    "PELK_RUNTIME_DIR=" + world_->runtime(),
                                                    "LC_ALL=C.UTF-8"},
                                                   output,
                                                   ""},
                                                  &why);
        EXPECT_TRUE(app) << why;
        if (!app) {
            return {};
        }
        const int status = app->Wait(kScriptBound);
        const std::string out = world_->ReadFile(output);
        EXPECT_EQ(status, 0) << name << ":\n" << out;
        return out;
    }

    std::unique_ptr<World> world_;
};

TEST_F(AppPasswordEndToEnd, ARememberedPasswordTheGatewayRefusesIsAskedForAndTheNewOneConnects) {
    // A profile logged in with "remember" on, then switched off.
    std::string out = RunApp("remember",
                             "tap @UI_STATES_ADDVPNCONFIG\n"
                             "type \"Connection Name\" stored\n"
                             "type \"Gateway Address\" " +
                                 std::string(kGatewayTls) +
                                 "\n"
                                 "type Port 4433\n"
                                 "tap Save\n"
                                 "wait-for @UI_STATES_DISCONNECTED 30\n"
                                 "wait-for stored 30\n"
                                 "pause 1\n"
                                 "toggle @UI_STATES\n"
                                 "wait-for @UI_LOGINKEY_LABEL_PASSWORD 60\n"
                                 "type @UI_LOGINKEY_LABEL_USERNAME e2e\n"
                                 "type @UI_LOGINKEY_LABEL_PASSWORD " +
                                 std::string(kPassword) +
                                 "\n"
                                 "toggle @UI_REMBERSWTCH\n"
                                 "tap @UI_LOGIN\n"
                                 "wait-for @UI_STATES_CONNECTED 60\n"
                                 "pause 1\n"
                                 "toggle @UI_STATES\n"
                                 "wait-for @UI_STATES_DISCONNECTED 60\n");
    ASSERT_TRUE(Contains(out, "script passed")) << out;

    // The account's password changes on the gateway.
    std::string why;
    ASSERT_TRUE(world_->SetAccountPassword(kNewPassword, &why)) << why;

    // The remembered password is refused once: the alert says the gateway
    // refused the login. The next switch-on opens the login form with the
    // user name kept, and the new password connects.
    out = RunApp("refused",
                 "wait-for @UI_STATES_DISCONNECTED 30\n"
                 "toggle @UI_STATES\n"
                 "wait-for @AUTH_MSGCODE_LOGIN_FAIL 60\n"
                 "dump\n"
                 "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n"
                 "wait-for @UI_STATES_DISCONNECTED 60\n"
                 "pause 1\n"
                 "toggle @UI_STATES\n"
                 "wait-for @UI_LOGINKEY_LABEL_PASSWORD 60\n"
                 "expect-not @AUTH_MSGCODE_LOGIN_FAIL\n"
                 "expect e2e\n"
                 "type @UI_LOGINKEY_LABEL_PASSWORD " +
                     std::string(kNewPassword) +
                     "\n"
                     "tap @UI_LOGIN\n"
                     "wait-for @UI_STATES_CONNECTED 60\n"
                     "dump\n"
                     "pause 1\n"
                     "toggle @UI_STATES\n"
                     "wait-for @UI_STATES_DISCONNECTED 60\n");
    ASSERT_TRUE(Contains(out, "script passed")) << out;
    EXPECT_TRUE(Contains(out, "VPN  Connected  [ON]")) << out;
    // The gateway heard the refused password once and the new one once.
    const std::string log = world_->ReadFile(world_->folder() + "/gateway.log");
    EXPECT_EQ(CountOf(log, "-13"), 1u) << log;
    for (const char *secret : {kPassword, kNewPassword}) {
        EXPECT_FALSE(Contains(out, secret)) << out;
    }
}

}  // namespace
}  // namespace pelk::e2e
