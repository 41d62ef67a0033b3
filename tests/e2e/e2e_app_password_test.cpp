// The app end to end with passwords: pelkclient --script beside pelkvpnd,
// the extension and pelk-gateway. A password remembered in the profile that
// the gateway no longer takes is refused once; the next switch-on asks for
// one in the login form, and the new password connects. A password change
// without the service says what to start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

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
        app_.reset();
        world_.reset();
    }

    // Starts pelkclient with the script; its output goes to a file of its
    // own.
    void StartApp(const std::string &name, const std::string &script) {
        const std::string file = world_->folder() + "/" + name + ".pelk";
        std::ofstream(file) << script;
        output_ = world_->folder() + "/" + name + ".out";
        std::string why;
        app_ = Child::Start({world_->client_ns(),
                             {PELK_CLIENT_PATH, "--script", file},
                             {"PELK_HOME=" + world_->home(),
                              "PELK_RUNTIME_DIR=" + world_->runtime(), "LC_ALL=C.UTF-8"},
                             output_,
                             ""},
                            &why);
        ASSERT_TRUE(app_) << why;
    }

    // Waits for the running script to its end; its output.
    std::string Finish(const std::string &name) {
        if (!app_) {
            return {};
        }
        const int status = app_->Wait(kScriptBound);
        app_.reset();
        const std::string out = world_->ReadFile(output_);
        EXPECT_EQ(status, 0) << name << ":\n" << out;
        return out;
    }

    // Runs pelkclient through the script to its end; its output.
    std::string RunApp(const std::string &name, const std::string &script) {
        StartApp(name, script);
        return Finish(name);
    }

    // Waits until the running app's output shows text.
    bool AppPrinted(const std::string &text) {
        const auto deadline = std::chrono::steady_clock::now() + kEventBound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Contains(world_->ReadFile(output_), text)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::unique_ptr<World> world_;
    std::unique_ptr<Child> app_;
    std::string output_;
};

// A new profile "stored" switched on and logged in, "remember" on or off.
std::string UpToConnected(bool remember) {
    return "tap @UI_STATES_ADDVPNCONFIG\n"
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
           std::string(kPassword) + "\n" + (remember ? "toggle @UI_REMBERSWTCH\n" : "") +
           "tap @UI_LOGIN\n"
           "wait-for @UI_STATES_CONNECTED 60\n";
}

int StepsIn(const std::string &script) {
    return static_cast<int>(std::count(script.begin(), script.end(), '\n'));
}

TEST_F(AppPasswordEndToEnd, ARememberedPasswordTheGatewayRefusesIsAskedForAndTheNewOneConnects) {
    // A profile logged in with "remember" on, then switched off.
    std::string out = RunApp("remember", UpToConnected(true) +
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
    // The gateway heard the remembered password once after the change: the
    // logins were the first one, the refused one and the new password's.
    const std::string log = world_->ReadFile(world_->folder() + "/gateway.log");
    EXPECT_EQ(CountOf(log, "kind=login "), 3u) << log;
    EXPECT_EQ(CountOf(log, "account=\"wrong password\""), 1u) << log;
    for (const char *secret : {kPassword, kNewPassword}) {
        EXPECT_FALSE(Contains(out, secret)) << out;
    }
}

// The VPN service stops while the password change form is up: Submit says
// the service is not running, as the main screen does, not that the change
// failed.
TEST_F(AppPasswordEndToEnd, APasswordChangeWithoutTheServiceSaysWhatToStart) {
    // The detail button opens the edit screen once the running tunnel has
    // been looked up: the script waits for it.
    const std::string toStop = UpToConnected(false) +
                               "detail stored\n"
                               "wait-for @UI_CHANGEPWD_TITLE 30\n"
                               "tap @UI_CHANGEPWD_TITLE\n"
                               "wait-for @UI_CHANGEPWD_OLDPASSWORD_TIP 30\n"
                               "type @UI_CHANGEPWD_OLDPASSWORD_TIP " +
                               std::string(kPassword) +
                               "\n"
                               "type @UI_CHANGEPWD_NEWPASSWORD_TIP " +
                               kNewPassword +
                               "\n"
                               "type @UI_CHANGEPWD_CONFIRMPASSWORD_TIP " +
                               kNewPassword + "\n";
    const int stopLine = StepsIn(toStop);
    const std::string stopped = world_->folder() + "/service-stopped";
    StartApp("changenoservice", toStop + "wait-file \"" + stopped +
                                    "\" 60\n"
                                    "tap @UI_CHANGEPWD_SUBMIT\n"
                                    "wait-for @UI_VPN_SERVICE_NOT_RUNNING 30\n"
                                    "expect-not @AUTH_NORMAL_MSGCODE_MODIFYPWD_FAILL\n"
                                    "dump\n"
                                    "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n"
                                    "expect @UI_CHANGEPWD_SUBMIT\n");
    ASSERT_TRUE(AppPrinted("> line " + std::to_string(stopLine + 1) + ": wait-file"))
        << world_->ReadFile(output_);
    world_->StopService();
    std::ofstream(stopped) << "stopped\n";
    const std::string out = Finish("changenoservice");
    EXPECT_TRUE(Contains(out, "script passed")) << out;
    // The gateway was never asked to change the password.
    EXPECT_FALSE(
        Contains(world_->ReadFile(world_->folder() + "/gateway.log"), "kind=modify_password"));
}

}  // namespace
}  // namespace pelk::e2e
