// The app's login and password-change flows end to end, when something
// changed under them: pelkclient --script in the client's namespace beside
// pelkvpnd and the extension, pelk-gateway in its own. A first login's
// password change and then a login with the new password that connects; a
// change from the detail screen of a connected profile and then a login
// that reaches the gateway and brings the tunnel up again; a login form
// whose tunnel ended under it (the service restarted, the extension killed)
// whose Login then connects within seconds; a tunnel that could not start
// (Quick mode where UDP is dropped, then a gateway that refuses the
// connection), ended with its alert, and the next Login that starts a
// fresh one and is told at once; a gateway that never answers a login or
// a password change, and the next one that still reaches it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_app_fixture.h"

namespace pelk::e2e {
namespace {

// A login whose tunnel ended under its form connects within this (the
// login's own wait is 30 s, or 150 s when the form starts the tunnel).
constexpr std::chrono::seconds kLoginBound{25};

class AppLoginEndToEnd : public AppFixture {
protected:
    AppLoginEndToEnd() : AppFixture(kAllRoutes) {}

    // The gateway's logins of user, whatever became of them (its request log).
    size_t LoginsSeen(const std::string &user) {
        size_t n = 0;
        std::istringstream log(world_->ReadFile(world_->folder() + "/gateway.log"));
        for (std::string line; std::getline(log, line);) {
            if (Contains(line, "kind=login") && Contains(line, "UserName=\"" + user + "\"")) {
                ++n;
            }
        }
        return n;
    }
    // Whether an extension process runs in the client's namespace.
    bool ExtensionRuns() {
        for (const pid_t pid : world_->Pids(world_->client_ns())) {
            if (world_->ReadFile("/proc/" + std::to_string(pid) + "/comm") == "pelkclient-vpn\n") {
                return true;
            }
        }
        return false;
    }
    // Every login the gateway saw.
    size_t AnyLoginsSeen() {
        return CountOf(world_->ReadFile(world_->folder() + "/gateway.log"), "kind=login");
    }
    // A new world whose gateway's TLS listener carries extra_listener.
    void NewWorld(const std::string &extra_listener) {
        app_.reset();
        world_.reset();
        std::string why;
        world_ = World::Create(&why, kAllRoutes, extra_listener);
        ASSERT_TRUE(world_) << why;
    }

    // The gateway's logins of user that it accepted (its request log).
    size_t AcceptedLogins(const std::string &user) {
        size_t n = 0;
        std::istringstream log(world_->ReadFile(world_->folder() + "/gateway.log"));
        for (std::string line; std::getline(log, line);) {
            if (Contains(line, "kind=login") && Contains(line, "UserName=\"" + user + "\"") &&
                Contains(line, "account=\"ok\"")) {
                ++n;
            }
        }
        return n;
    }
};

// The password form on screen, filled and submitted with Enter.
std::string SubmitPasswordChange(const std::string &oldPassword, const std::string &newPassword) {
    return "wait-for @UI_CHANGEPWD_OLDPASSWORD_TIP 30\n"
           "type @UI_CHANGEPWD_OLDPASSWORD_TIP " +
           oldPassword +
           "\n"
           "type @UI_CHANGEPWD_NEWPASSWORD_TIP " +
           newPassword +
           "\n"
           "type @UI_CHANGEPWD_CONFIRMPASSWORD_TIP " +
           newPassword +
           "\n"
           "return\n";
}

// The password form on screen, filled and submitted with Enter, and its
// success answered.
std::string ChangePassword(const std::string &oldPassword, const std::string &newPassword) {
    return SubmitPasswordChange(oldPassword, newPassword) +
           "wait-for @UI_CHANGEPWD_SUBMIT_SUCCESS 60\n"
           "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n";
}

// The gateway answers the account's first login with "change your password"
// (-11): the login form's alert opens the password form, whose success
// closes both forms and leaves one login form for the new password; that
// login brings up the tunnel that waited for it. Afterwards the main screen
// still shows its alerts and its next login form.
TEST_F(AppLoginEndToEnd, AFirstLoginsChangeThenTheNewPasswordConnects) {
    StartApp("firstlogin", AddProfile("first1") +
                               "pause 1\n"
                               "toggle @UI_STATES\n"
                               "wait-for @UI_LOGIN 60\n"
                               "type @UI_LOGINKEY_LABEL_USERNAME first\n"
                               "type @UI_LOGINKEY_LABEL_PASSWORD First-pass1\n"
                               "tap @UI_LOGIN\n"
                               "wait-for @AUTH_MSGCODE_LOGIN_USER_FIRST_LOGIN_ERROR 60\n"
                               "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n" +
                               ChangePassword("First-pass1", "Second-pass2") +
                               "wait-for @UI_LOGINKEY_LABEL_PASSWORD 30\n"
                               "dump\n"
                               "type @UI_LOGINKEY_LABEL_USERNAME first\n"
                               "type @UI_LOGINKEY_LABEL_PASSWORD Second-pass2\n"
                               "tap @UI_LOGIN\n"
                               "wait-gone @UI_LOGINKEY_LABEL_PASSWORD 60\n"
                               "wait-for @UI_STATES_CONNECTED 60\n"
                               "expect-not @AUTH_MSGCODE_LOGIN_USER_FIRST_LOGIN_ERROR\n"
                               "dump\n"
                               // The main screen still presents: the switch
                               // off, then on again asks for the password.
                               "pause 1\n"
                               "toggle @UI_STATES\n"
                               "wait-for @UI_STATES_DISCONNECTED 60\n"
                               "pause 1\n"
                               "toggle @UI_STATES\n"
                               "wait-for @UI_LOGINKEY_LABEL_PASSWORD 60\n"
                               "tap @UI_CHANGEPWD_PUSHBUTTON_CANCEL\n"
                               "wait-for @UI_STATES_DISCONNECTED 60\n");
    ASSERT_TRUE(AppPrinted("VPN  Connected  [ON]")) << world_->ReadFile(output_);
    EXPECT_TRUE(Ping());
    const std::string out = Finish();
    EXPECT_TRUE(Contains(out, "script passed")) << out;
    // Asked once for the new password, then once more at the next switch-on.
    EXPECT_EQ(AcceptedLogins("first"), 2u) << world_->ReadFile(world_->folder() + "/gateway.log");
    const std::string console =
        world_->ReadFile(world_->home() + "/containers/PelkClient/console.log");
    EXPECT_FALSE(Contains(console, "is not on screen")) << console;
    EXPECT_FALSE(Contains(console, "login form not shown")) << console;
}

// Connected; the detail screen's Change Password; then the login form that
// follows logs in with the new password: the login reaches the gateway and
// the tunnel is up again afterwards.
TEST_F(AppLoginEndToEnd, ADetailScreenChangeThenTheNewPasswordLogsInAndTheTunnelIsUp) {
    const std::string toChange = UpToConnected("detail1") +
                                 "pause 1\n"
                                 "detail detail1\n"
                                 "wait-for @UI_CHANGEPWD_TITLE 30\n"
                                 "tap @UI_CHANGEPWD_TITLE\n";
    const std::string toLogin = toChange + ChangePassword("E2e-pass1", "E2e-pass2") +
                                "wait-for @UI_LOGINKEY_LABEL_PASSWORD 30\n"
                                "type @UI_LOGINKEY_LABEL_USERNAME e2e\n"
                                "type @UI_LOGINKEY_LABEL_PASSWORD E2e-pass2\n"
                                "tap @UI_LOGIN\n";
    const int tapLine = StepsIn(toLogin);
    StartApp("detailchange", toLogin +
                                 "wait-gone @UI_LOGINKEY_LABEL_PASSWORD 60\n"
                                 "dump\n"
                                 "expect @UI_STATES_CONNECTED\n"
                                 "expect-not @AUTH_MSGCODE_LOGIN_CONNECTION_FAIL\n");
    ASSERT_TRUE(AppPrinted(Line(tapLine, "tap"))) << world_->ReadFile(output_);
    const size_t before = AcceptedLogins("e2e");
    const std::string out = Finish();
    EXPECT_TRUE(Contains(out, "script passed")) << out;
    EXPECT_EQ(before, 1u);
    EXPECT_EQ(AcceptedLogins("e2e"), 2u) << "the new password never reached the gateway";
    EXPECT_TRUE(Ping());
    EXPECT_FALSE(Contains(out, "Login failed")) << out;
}

// The login form is up when its tunnel ends under it: the service restarts,
// or the extension is killed (its alert shows over the form). Login then
// connects within seconds: the credentials reach the tunnel that waits for
// them, rather than a wait of minutes for an answer no one sends. The time
// from the tap to the closed form is printed.
TEST_F(AppLoginEndToEnd, ALoginFormWhoseTunnelEndedUnderItConnectsAtLogin) {
    struct Case {
        const char *name;
        bool restartService;
    };
    for (const Case &c : {Case{"service restarted", true}, Case{"extension killed", false}}) {
        SCOPED_TRACE(c.name);
        if (app_) {
            app_.reset();
            world_.reset();
            std::string why;
            world_ = World::Create(&why, kAllRoutes);
            ASSERT_TRUE(world_) << why;
        }
        const std::string form =
            UpToTheFilledLoginForm("under1") + "expect @UI_LOGINKEY_LABEL_PASSWORD\n";
        const int formLine = StepsIn(form);
        // The restart gives the form no sign: the script waits for the file
        // the test writes once the new service answers. A killed extension
        // says so over the form.
        const std::string restarted = world_->folder() + "/service-restarted";
        const std::string afterEnd = c.restartService ? "wait-file \"" + restarted + "\" 60\n"
                                                      : "wait-for @UI_TUNNEL_EXTENSION_ENDED 60\n"
                                                        "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n";
        const std::string toTap = form + afterEnd + "tap @UI_LOGIN\n";
        const int tapLine = StepsIn(toTap);
        StartApp("under", toTap +
                              "wait-gone @UI_LOGINKEY_LABEL_PASSWORD 200\n"
                              "dump\n"
                              "wait-for @UI_STATES_CONNECTED 60\n"
                              "dump\n");
        ASSERT_TRUE(AppPrinted(Line(formLine, "expect"))) << world_->ReadFile(output_);
        if (c.restartService) {
            world_->StopService();
            std::string why;
            ASSERT_TRUE(world_->StartService(&why)) << why;
            std::ofstream(restarted) << "restarted\n";
        } else {
            pid_t extension = -1;
            for (const pid_t pid : world_->Pids(world_->client_ns())) {
                if (world_->ReadFile("/proc/" + std::to_string(pid) + "/comm") ==
                    "pelkclient-vpn\n") {
                    extension = pid;
                }
            }
            ASSERT_GT(extension, 0) << "no pelkclient-vpn runs";
            ASSERT_EQ(::kill(extension, SIGKILL), 0);
        }
        ASSERT_TRUE(AppPrinted(Line(tapLine, "tap"))) << world_->ReadFile(output_);
        const auto tapped = std::chrono::steady_clock::now();
        ASSERT_TRUE(AppPrinted(Line(tapLine + 2, "dump"))) << world_->ReadFile(output_);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - tapped);
        std::printf("%s: login to closed form %lld ms\n", c.name,
                    static_cast<long long>(ms.count()));
        EXPECT_LE(ms, kLoginBound);
        const std::string out = Finish();
        EXPECT_TRUE(Contains(out, "script passed")) << out;
        EXPECT_FALSE(Contains(out, "did not answer in time")) << out;
        EXPECT_TRUE(Contains(out, "VPN  Connected  [ON]")) << out;
        EXPECT_TRUE(Ping());
        // One console line a wait, not five a second.
        const std::string console =
            world_->ReadFile(world_->home() + "/containers/PelkClient/console.log");
        EXPECT_LT(CountOf(console, "wait for appex result"), 20u);
    }
}

// UDP from the gateway is dropped from before the start: a Quick (UDP only)
// profile logs in and its tunnel cannot start. The login form says so and
// ends that tunnel, whose extension takes no credentials any more: no
// extension runs behind the alert. The next Login starts a fresh tunnel,
// reaches the gateway and is told the same within seconds, never "the
// gateway did not answer" after the login's 30 s wait. Then the gateway's
// port refuses connections: the Login after that is told at once that the
// gateway cannot be reached (its tunnel's first connect failed), and that
// tunnel ends too. The time from each tap to its alert is printed.
TEST_F(AppLoginEndToEnd, ATunnelThatCouldNotStartEndsAndTheNextLoginIsToldAtOnce) {
    // A whole start (about 7 s here: the first connect, the login, 2 s of
    // unanswered UDP probes) with the slack of a loaded sanitizer build,
    // under the login's 30 s wait that the failure once ran into.
    constexpr auto kAlertBound = std::chrono::seconds(25);
    const std::string nft = FindProgram({"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"});
    ASSERT_FALSE(nft.empty()) << "no nft (nftables; scripts/setup installs it)";
    auto run = [&](const std::vector<std::vector<std::string>> &commands) {
        for (const std::vector<std::string> &argv : commands) {
            const ToolResult r = world_->Exec(world_->client_ns(), argv);
            ASSERT_EQ(r.status, 0) << r.output;
        }
    };
    ASSERT_NO_FATAL_FAILURE(run({{nft, "add", "table", "inet", "pelke2e"},
                                 {nft, "add", "chain", "inet", "pelke2e", "in", "{", "type",
                                  "filter", "hook", "input", "priority", "0", ";", "}"},
                                 {nft, "add", "rule", "inet", "pelke2e", "in", "ip", "saddr",
                                  kGatewayTls, "udp", "sport", "4433", "drop"}}));
    const std::string blocked =
        "wait-for @UI_MAIN_CNEM_UDP_BLOCKED_AT_START 90\n"
        "dump\n"
        "expect-not @AUTH_MSGCODE_LOGIN_NO_ANSWER\n";
    // The script holds an alert until the test has done its part behind it.
    const std::string looked = world_->folder() + "/extension-looked-for";
    const std::string refusing = world_->folder() + "/gateway-refuses";
    const std::string first =
        UpToTheFilledLoginForm("quick1", "UI_PROFILEINFO_COMBOBOX_QUICKTUNNELMODE") +
        "tap @UI_LOGIN\n";
    const std::string second = first + blocked + "wait-file \"" + looked +
                               "\" 120\n"
                               "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n"
                               "tap @UI_LOGIN\n";
    const std::string third = second + blocked + "wait-file \"" + refusing +
                              "\" 120\n"
                              "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n"
                              "tap @UI_LOGIN\n";
    // The gateway's port now answers with a reset: a refused connection.
    StartApp("startfailed", third +
                                "wait-for @PREF_MSGCODE_FIRSTCONN_REFUSED 90\n"
                                "dump\n"
                                "expect-not @AUTH_MSGCODE_LOGIN_NO_ANSWER\n"
                                "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n"
                                "tap @UI_CHANGEPWD_PUSHBUTTON_CANCEL\n"
                                "wait-for @UI_STATES_DISCONNECTED 60\n");
    for (const int tap : {StepsIn(first), StepsIn(second), StepsIn(third)}) {
        ASSERT_TRUE(AppPrinted(Line(tap, "tap"))) << world_->ReadFile(output_);
        const auto tapped = std::chrono::steady_clock::now();
        ASSERT_TRUE(AppPrinted(Line(tap + 2, "dump"))) << world_->ReadFile(output_);
        const auto took = std::chrono::steady_clock::now() - tapped;
        std::printf("login at line %d: alert after %.1f s\n", tap, Seconds(took));
        EXPECT_LE(took, kAlertBound);
        EXPECT_TRUE(Eventually([&] { return !ExtensionRuns(); }))
            << "the tunnel that could not start still runs behind its alert";
        if (tap == StepsIn(first)) {
            std::ofstream(looked) << "looked\n";
        } else if (tap == StepsIn(second)) {
            ASSERT_NO_FATAL_FAILURE(
                run({{nft, "add", "chain", "inet", "pelke2e", "out", "{", "type", "filter", "hook",
                      "output", "priority", "0", ";", "}"},
                     {nft, "add", "rule", "inet", "pelke2e", "out", "ip", "daddr", kGatewayTls,
                      "tcp", "dport", "4433", "reject", "with", "tcp", "reset"}}));
            std::ofstream(refusing) << "refusing\n";
        }
    }
    const std::string out = Finish();
    EXPECT_TRUE(Contains(out, "script passed")) << out;
    EXPECT_FALSE(Contains(out, "did not answer in time")) << out;
    EXPECT_EQ(AcceptedLogins(kUser), 2u) << world_->ReadFile(world_->folder() + "/gateway.log");
}

// The gateway takes every login and never answers it. The first Login ends
// with "did not answer in time" within the engine's own bound, and a Login
// after its alert reaches the gateway (it counts two logins), again with
// the true text: never a second "did not answer" for a login the gateway
// never got. The time from each tap to its alert is printed.
TEST_F(AppLoginEndToEnd, AnUnansweredLoginEndsAndTheNextLoginReachesTheGateway) {
    ASSERT_NO_FATAL_FAILURE(NewWorld(R"("faults": [{"on": "login", "action": "silent"}])"));
    const std::string first = UpToTheFilledLoginForm("mute1") + "tap @UI_LOGIN\n";
    const int firstTap = StepsIn(first);
    const std::string second = first +
                               "wait-for @AUTH_MSGCODE_LOGIN_NO_ANSWER 120\n"
                               "dump\n"
                               "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n"
                               "type @UI_LOGINKEY_LABEL_USERNAME e2e\n"
                               "type @UI_LOGINKEY_LABEL_PASSWORD E2e-pass1\n"
                               "tap @UI_LOGIN\n";
    const int secondTap = StepsIn(second);
    StartApp("silent", second +
                           "wait-for @AUTH_MSGCODE_LOGIN_NO_ANSWER 120\n"
                           "dump\n"
                           "expect-not @UI_LOGIN_EARLIER_UNDERWAY\n"
                           "expect-not @AUTH_MSGCODE_LOGIN_FAIL\n"
                           "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n"
                           "tap @UI_CHANGEPWD_PUSHBUTTON_CANCEL\n"
                           "wait-for @UI_STATES_DISCONNECTED 60\n");
    for (const int tap : {firstTap, secondTap}) {
        ASSERT_TRUE(AppPrinted(Line(tap, "tap"))) << world_->ReadFile(output_);
        const auto tapped = std::chrono::steady_clock::now();
        ASSERT_TRUE(AppPrinted(Line(tap + 2, "dump"))) << world_->ReadFile(output_);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - tapped);
        std::printf("login at line %d: alert after %lld ms\n", tap,
                    static_cast<long long>(ms.count()));
    }
    const std::string out = Finish();
    EXPECT_TRUE(Contains(out, "script passed")) << out;
    EXPECT_EQ(LoginsSeen("e2e"), 2u) << world_->ReadFile(world_->folder() + "/gateway.log");
    EXPECT_TRUE(Contains(ExtensionLog(), "no answer in")) << "the engine ended the login";
}

// Connected; the gateway takes every password change and never answers it.
// The change from the detail screen ends within the engine's own bound
// (well before the form's 60 s wait) with the text that says the gateway
// did not answer and that the change may have been made, never the failed
// change's; the form keeps what was typed, and a second submit of it reaches
// the gateway and ends the same way. The time from each submit to its alert
// is printed.
TEST_F(AppLoginEndToEnd, AnUnansweredPasswordChangeSaysSoAndTheNextOneReachesTheGateway) {
    ASSERT_NO_FATAL_FAILURE(
        NewWorld(R"("faults": [{"on": "modify_password", "action": "silent"}])"));
    const std::string noAnswer =
        "wait-for @AUTH_NORMAL_MSGCODE_MODIFYPWD_NO_ANSWER 45\n"
        "dump\n"
        "expect-not @AUTH_NORMAL_MSGCODE_MODIFYPWD_FAILL\n"
        "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n";
    const std::string first = UpToConnected("mpwd1") +
                              "pause 1\n"
                              "detail mpwd1\n"
                              "wait-for @UI_CHANGEPWD_TITLE 30\n"
                              "tap @UI_CHANGEPWD_TITLE\n" +
                              SubmitPasswordChange("E2e-pass1", "E2e-pass2");
    const int firstSubmit = StepsIn(first);
    const std::string second = first + noAnswer +
                               "wait-for @UI_CHANGEPWD_SUBMIT 30\n"
                               "tap @UI_CHANGEPWD_SUBMIT\n";
    const int secondSubmit = StepsIn(second);
    StartApp("mutechange", second + noAnswer +
                               "wait-for @UI_CHANGEPWD_SUBMIT 30\n"
                               "expect-not @UI_CHANGEPWD_SUBMIT_SUCCESS\n");
    for (const auto &[submit, verb] : {std::pair{firstSubmit, "return"}, {secondSubmit, "tap"}}) {
        ASSERT_TRUE(AppPrinted(Line(submit, verb))) << world_->ReadFile(output_);
        const auto submitted = std::chrono::steady_clock::now();
        ASSERT_TRUE(AppPrinted(Line(submit + 2, "dump"))) << world_->ReadFile(output_);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - submitted);
        std::printf("password change at line %d: alert after %lld ms\n", submit,
                    static_cast<long long>(ms.count()));
    }
    const std::string out = Finish();
    EXPECT_TRUE(Contains(out, "script passed")) << out;
    const std::string gatewayLog = world_->ReadFile(world_->folder() + "/gateway.log");
    EXPECT_EQ(CountOf(gatewayLog, "kind=modify_password"), 2u) << gatewayLog;
    EXPECT_TRUE(Contains(ExtensionLog(), "no answer in")) << "the engine ended the change";
}

// The profile names the gateway by a host name (the service's mount
// namespace resolves it to the gateway), and the gateway's certificate
// names another host: the login's certificate check fails, and the person
// reads that the certificate could not be verified, never that the gateway
// refused the login. No credentials reach the gateway.
TEST_F(AppLoginEndToEnd, ACertificateNamingAnotherHostIsToldAsTheCertificate) {
    // pelkvpnd and the extensions it starts live in a mount namespace of
    // their own: the name is known there only.
    const std::string hosts = world_->folder() + "/hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n" << kGatewayTls << " gw.example.test\n";
    const ToolResult bound = RunTool({"/usr/bin/nsenter", "-t", std::to_string(world_->vpnd_pid()),
                                      "-m", "/usr/bin/mount", "--bind", hosts, "/etc/hosts"});
    ASSERT_EQ(bound.status, 0) << bound.output;
    const std::string out = RunApp("named",
                                   "tap @UI_STATES_ADDVPNCONFIG\n"
                                   "type \"Connection Name\" named1\n"
                                   "type \"Gateway Address\" gw.example.test\n"
                                   "type Port 4433\n"
                                   "tap Save\n"
                                   "wait-for @UI_STATES_DISCONNECTED 30\n"
                                   "wait-for named1 30\n"
                                   "pause 1\n"
                                   "toggle @UI_STATES\n"
                                   "wait-for @UI_LOGIN 60\n"
                                   "type @UI_LOGINKEY_LABEL_USERNAME e2e\n"
                                   "type @UI_LOGINKEY_LABEL_PASSWORD E2e-pass1\n"
                                   "tap @UI_LOGIN\n"
                                   "wait-for @AUTH_MSGCODE_LOGIN_CERT_VERIFY 90\n"
                                   "dump\n"
                                   "expect-not @AUTH_MSGCODE_LOGIN_FAIL\n"
                                   "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n"
                                   "tap @UI_CHANGEPWD_PUSHBUTTON_CANCEL\n"
                                   "wait-for @UI_STATES_DISCONNECTED 60\n");
    EXPECT_TRUE(Contains(out, "script passed")) << out;
    EXPECT_EQ(AnyLoginsSeen(), 0u) << "no credentials went to an unverified gateway";
    EXPECT_TRUE(Contains(ExtensionLog(), "hostname mismatch")) << ExtensionLog();
}

// A user name of 100 Chinese characters pasted into the form keeps 85 (255
// bytes), whose encoding does not fit the login request: the alert says
// the name is too long for the request, not that the connection failed,
// and nothing reaches the gateway.
TEST_F(AppLoginEndToEnd, AUserNameTheRequestCannotHoldIsToldAsSuch) {
    std::string name;
    for (int i = 0; i < 100; ++i) {
        name += "\xE4\xB8\xAD";
    }
    const std::string out =
        RunApp("longname", AddProfile("long1") +
                               "pause 1\n"
                               "toggle @UI_STATES\n"
                               "wait-for @UI_LOGIN 60\n"
                               "type @UI_LOGINKEY_LABEL_USERNAME \"" +
                               name +
                               "\"\n"
                               "type @UI_LOGINKEY_LABEL_PASSWORD E2e-pass1\n"
                               "tap @UI_LOGIN\n"
                               "wait-for @AUTH_MSGCODE_LOGIN_REQUEST_TOO_LONG 90\n"
                               "dump\n"
                               "expect-not @AUTH_MSGCODE_LOGIN_CONNECTION_FAIL\n"
                               "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n"
                               "tap @UI_CHANGEPWD_PUSHBUTTON_CANCEL\n"
                               "wait-for @UI_STATES_DISCONNECTED 60\n");
    EXPECT_TRUE(Contains(out, "script passed")) << out;
    EXPECT_EQ(AnyLoginsSeen(), 0u);
    EXPECT_TRUE(Contains(ExtensionLog(), "too long for the request")) << ExtensionLog();
}

}  // namespace
}  // namespace pelk::e2e
