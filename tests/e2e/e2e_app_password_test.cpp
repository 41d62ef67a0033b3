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

#include "tests/e2e/e2e_app_fixture.h"

namespace pelk::e2e {
namespace {

constexpr const char *kNewPassword = "E2e-pass2";

class AppPasswordEndToEnd : public AppFixture {};

// A new profile "stored" switched on and logged in, "remember" on or off.
std::string UpToConnectedStored(bool remember) {
    return AddProfile("stored") +
           "pause 1\n"
           "toggle @UI_STATES\n"
           "wait-for @UI_LOGINKEY_LABEL_PASSWORD 60\n"
           "type @UI_LOGINKEY_LABEL_USERNAME e2e\n"
           "type @UI_LOGINKEY_LABEL_PASSWORD " +
           std::string(kPassword) + "\n" + (remember ? "toggle @UI_REMBERSWTCH\n" : "") +
           "tap @UI_LOGIN\n"
           "wait-for @UI_STATES_CONNECTED 60\n";
}

TEST_F(AppPasswordEndToEnd, ARememberedPasswordTheGatewayRefusesIsAskedForAndTheNewOneConnects) {
    // A profile logged in with "remember" on, then switched off.
    std::string out = RunApp("remember", UpToConnectedStored(true) +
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
    const std::string toStop = UpToConnectedStored(false) +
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
    const std::string out = Finish();
    EXPECT_TRUE(Contains(out, "script passed")) << out;
    // The gateway was never asked to change the password.
    EXPECT_FALSE(
        Contains(world_->ReadFile(world_->folder() + "/gateway.log"), "kind=modify_password"));
}

}  // namespace
}  // namespace pelk::e2e
