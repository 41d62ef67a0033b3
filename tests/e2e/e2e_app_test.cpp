// The app end to end: pelkclient --script in the client's namespace beside
// pelkvpnd and the extension, pelk-gateway in its own, each script a run of
// the app as a person works it. A profile is added and switched on, the
// login form takes the password with "remember" on, the state reads
// connected, the connected notice shows 3 s after the app went to the
// background (badge 1, cleared when opened) and a ping crosses the tunnel; the detailed-logging
// switch makes the extension write DEBUG lines, a fault report leaves a mail whose archive holds
// both inner archives, and the switch goes off; the next switch-on logs in with the stored
// password; a gateway kick-out shows its alert; a wrong password shows the login refusal; and the
// password is in no file of the state folder in clear.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/support/eventually.h"
#include "tests/e2e/e2e_app_fixture.h"

namespace pelk::e2e {
namespace {

class AppEndToEnd : public AppFixture {
protected:
    AppEndToEnd() : AppFixture(kAllRoutes) {}

    // The extension's process in the client's namespace; -1 when none runs.
    pid_t ExtensionPid() {
        pid_t extension = -1;
        for (const pid_t pid : world_->Pids(world_->client_ns())) {
            if (world_->ReadFile("/proc/" + std::to_string(pid) + "/comm") == "pelkclient-vpn\n") {
                extension = pid;
            }
        }
        return extension;
    }

    // Enough log files in the extension's folder that their transfer to
    // the app lasts seconds.
    void FillExtensionLogFolder() {
        const std::string extLog = world_->home() + "/PelkClientVpn/Documents/PelkClient/log";
        std::filesystem::create_directories(extLog);
        const std::string lines(256 * 1024, 'x');
        for (int i = 0; i < 200; ++i) {
            std::ofstream(extLog + "/" + std::to_string(i) + "_PelkClient_PelkClientCS.log")
                << lines;
        }
    }

    // What the app wrote to its own log file.
    std::string AppLog() {
        return world_->ReadFile(world_->home() +
                                "/PelkClient/Documents/PelkClient/log/PelkClient_PelkClientUI.log");
    }

    // Waits for the app to print step, then prints and records the time
    // since `since` under `property`; fails past bound.
    void ExpectPrintedWithin(const std::string &step, std::chrono::steady_clock::time_point since,
                             std::chrono::seconds bound, const char *property) {
        ASSERT_TRUE(AppPrinted(step)) << world_->ReadFile(output_);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - since);
        std::printf("%s: %lld ms\n", property, static_cast<long long>(ms.count()));
        RecordProperty(property, static_cast<int>(ms.count()));
        EXPECT_LE(ms, bound);
    }

    // The app's printout says `words` exactly once.
    void ExpectSaidOnce(const std::string &out, const std::string &words) {
        const size_t first = out.find(words);
        ASSERT_NE(first, std::string::npos) << out;
        EXPECT_EQ(out.find(words, first + 1), std::string::npos) << "said again:\n" << out;
    }

    // The end of a script that waits for the alert `messageKey` (up to
    // 120 s), dismisses it and checks that the row stays disconnected.
    static std::string AlertThenDisconnected(const std::string &messageKey) {
        return "wait-for @" + messageKey +
               " 120\n"
               "dump\n"
               "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n"
               "wait-for @UI_STATES_DISCONNECTED 30\n"
               "pause 3\n"
               "dump\n"
               "expect @UI_STATES_DISCONNECTED\n";
    }

    // Waits until the extension started for a report has begun sending its
    // logs to the app, then stops it (SIGSTOP) mid-transfer; its pid goes to
    // *extension for the test to end or resume it.
    void HangTheReportsExtension(pid_t *extension) {
        ASSERT_TRUE(
            pelk_test::Eventually([&] { return (*extension = ExtensionPid()) > 0; }, kEventBound))
            << "no pelkclient-vpn runs";
        ASSERT_TRUE(pelk_test::Eventually(
            [&] { return Contains(AppLog(), "l3vpn sendProviderMessageCallBack responseData"); },
            kEventBound));
        ASSERT_EQ(::kill(*extension, SIGSTOP), 0);
    }

    // Waits until the extension process `pid` has ended.
    bool ExtensionEnds(pid_t pid) const {
        return pelk_test::Eventually(
            [&] {
                return world_->ReadFile("/proc/" + std::to_string(pid) + "/comm") !=
                       "pelkclient-vpn\n";
            },
            kEventBound);
    }

    // Drops every UDP datagram between the client's namespace and the
    // gateway's tunnel port, both ways; TCP (and so TLS) still passes.
    // What the client sends is refused at its own output (its sends fail).
    void BlockUdp() {
        const std::string nft = FindProgram({"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"});
        ASSERT_FALSE(nft.empty()) << "no nft (nftables; scripts/setup installs it)";
        const std::vector<std::vector<std::string>> steps = {
            {nft, "add", "table", "inet", "pelke2e"},
            {nft, "add", "chain", "inet", "pelke2e", "out", "{", "type", "filter", "hook", "output",
             "priority", "0", ";", "}"},
            {nft, "add", "chain", "inet", "pelke2e", "in", "{", "type", "filter", "hook", "input",
             "priority", "0", ";", "}"},
            {nft, "add", "rule", "inet", "pelke2e", "out", "ip", "daddr", kGatewayTls, "udp",
             "dport", "4433", "drop"},
            {nft, "add", "rule", "inet", "pelke2e", "in", "ip", "saddr", kGatewayTls, "udp",
             "sport", "4433", "drop"}};
        for (const std::vector<std::string> &argv : steps) {
            const ToolResult r = world_->Exec(world_->client_ns(), argv);
            ASSERT_EQ(r.status, 0) << r.output;
        }
    }
};

TEST_F(AppEndToEnd, APersonConnectsLogsInReportsAFaultAndIsKickedOut) {
    // 1. A new profile, switched on: the login form, "remember" on.
    std::string out = RunApp("connect", AddProfile("app1") +
                                            "dump\n"
                                            "pause 1\n"
                                            "toggle @UI_STATES\n"
                                            "wait-for @UI_LOGIN 60\n"
                                            "type @UI_LOGINKEY_LABEL_USERNAME e2e\n"
                                            "type @UI_LOGINKEY_LABEL_PASSWORD E2e-pass1\n"
                                            "toggle @UI_REMBERSWTCH\n"
                                            "dump\n"
                                            "tap @UI_LOGIN\n"
                                            "wait-for @UI_STATES_CONNECTED 60\n"
                                            "dump\n"
                                            // The connected notice, 3 s after
                                            // the app went to the background.
                                            "background\n"
                                            "wait-for \"notice cnemNotification badge 1\" 30\n"
                                            "expect-badge 1\n"
                                            "dump\n"
                                            "notice\n"
                                            "pause 0.2\n"
                                            "expect-badge 0\n");
    ASSERT_TRUE(Contains(out, "script passed")) << out;
    EXPECT_TRUE(Contains(out, "Remember password  [ON]")) << out;
    EXPECT_TRUE(Contains(out, "VPN  Connected  [ON]")) << out;
    EXPECT_FALSE(Contains(out, "E2e-pass1")) << out;
    EXPECT_TRUE(Contains(out, "** notice cnemNotification badge 1: app1 ")) << out;
    const std::string notices = world_->home() + "/containers/PelkClient/notifications.log";
    EXPECT_TRUE(Contains(world_->ReadFile(notices), "notice cnemNotification badge 1: app1 "));
    struct stat st {};
    ASSERT_EQ(::stat(notices.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(Ping());
    // The extension writes its notices but no DEBUG lines at level 3.
    EXPECT_FALSE(Contains(ExtensionLog(), "[DEBUG]"));

    // 2. The detailed-logging switch and a fault report, then the switch
    // goes off.
    out = RunApp("report",
                 "wait-for @UI_STATES_CONNECTED 30\n"
                 "tap Settings\n"
                 "tap @UI_BREAKDOWN_TITLE\n"
                 "toggle @UI_FEEDBACK_START_LOG\n"
                 "dump\n"
                 "tap @UI_FEEDBACK_LOG\n"
                 "wait-for \"attachment(s)\" 60\n"
                 "dump\n"
                 "mail-to support@example.org\n"
                 "mail send\n"
                 "wait-gone \"attachment(s)\" 30\n"
                 "back\n"
                 "back\n"
                 "pause 1\n"
                 "toggle @UI_STATES\n"
                 "wait-for @UI_STATES_DISCONNECTED 60\n");
    EXPECT_TRUE(Contains(out, "Detailed logging  [ON]")) << out;
    const std::vector<std::string> outbox = FilesUnder(world_->home() + "/mail/outbox");
    ASSERT_EQ(outbox.size(), 1u) << out << ::testing::PrintToString(FilesUnder(world_->home()));
    const std::string attachment = world_->folder() + "/report.zip";
    const ToolResult mail = RunTool({PELK_PYTHON3, PELK_READ_MAIL_SCRIPT, outbox[0], attachment});
    ASSERT_EQ(mail.status, 0) << mail.output;
    EXPECT_TRUE(Contains(mail.output, "\"content_type\": \"application/zip\"")) << mail.output;
    const ToolResult listing = RunTool({PELK_UNZIP, "-l", attachment});
    EXPECT_TRUE(Contains(listing.output, "PelkClientUI.zip")) << listing.output;
    EXPECT_TRUE(Contains(listing.output, "PelkClientCS.zip")) << listing.output;

    // 3. The next switch-on logs in with the stored password: no form.
    // Then the gateway ends the session.
    StartApp("kick",
             "pause 1\n"
             "toggle @UI_STATES\n"
             "wait-for @UI_STATES_CONNECTED 60\n"
             "expect-not @UI_LOGINKEY_LABEL_PASSWORD\n"
             "wait-for @UI_MAIN_OFFLINE_FORCED 30\n"
             "dump\n"
             "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n"
             "wait-for @UI_STATES_DISCONNECTED 60\n");
    ASSERT_TRUE(AppPrinted("wait-for @UI_MAIN_OFFLINE_FORCED")) << world_->ReadFile(output_);
    EXPECT_TRUE(Ping());
    const auto kicked = std::chrono::steady_clock::now();
    const std::optional<std::string> answer = world_->Control(R"({"cmd":"kick"})");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(Contains(*answer, "\"ok\":true")) << *answer;
    EXPECT_TRUE(AppPrinted("> line 6: dump")) << world_->ReadFile(output_);
    // The alert follows the extension's record at the monitor's next look
    // (1 s); the time is reported, not asserted.
    const auto kick_to_alert = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - kicked);
    RecordProperty("kick_to_alert_ms", static_cast<int>(kick_to_alert.count()));
    std::printf("kick-out to alert: %lld ms\n", static_cast<long long>(kick_to_alert.count()));
    EXPECT_EQ(app_->Wait(kScriptBound), 0) << world_->ReadFile(output_);
    out = world_->ReadFile(output_);
    EXPECT_FALSE(Contains(out, "Username")) << out;
    // Started at level 4, the extension wrote DEBUG lines.
    EXPECT_TRUE(Contains(ExtensionLog(), "[DEBUG]")) << "no DEBUG line from the extension";

    // 4. A wrong password: the login refusal.
    out = RunApp("wrong", AddProfile("app2") +
                              "pause 1\n"
                              "tap app2\n"
                              "pause 1\n"
                              "toggle @UI_STATES\n"
                              "wait-for @UI_LOGIN 60\n"
                              "type @UI_LOGINKEY_LABEL_USERNAME e2e\n"
                              "type @UI_LOGINKEY_LABEL_PASSWORD Wrong-pass9\n"
                              "tap @UI_LOGIN\n"
                              "wait-for @AUTH_MSGCODE_LOGIN_FAIL 60\n"
                              "dump\n"
                              "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n"
                              "tap @UI_CHANGEPWD_PUSHBUTTON_CANCEL\n"
                              "wait-for @UI_STATES_DISCONNECTED 60\n");
    EXPECT_TRUE(Contains(out, "the gateway refused the login")) << out;

    // 5. No file of the state folder holds a password in clear.
    for (const std::string &f : FilesUnder(world_->home())) {
        const std::string text = world_->ReadFile(f);
        EXPECT_FALSE(Contains(text, "E2e-pass1")) << f;
        EXPECT_FALSE(Contains(text, "Wrong-pass9")) << f;
    }
}

// One round of the sequence that once let a result of an earlier login
// reach a later connection: a new profile, a wrong password in the login
// form, then the right one with "remember" on, and the switch off.
std::string LoginRound(const std::string &name, bool tunnelUp) {
    std::string script;
    if (tunnelUp) {
        script +=
            "wait-for @UI_STATES_CONNECTED 30\n"
            "pause 1\n"
            "toggle @UI_STATES\n"
            "wait-for @UI_STATES_DISCONNECTED 60\n";
    }
    return script + AddProfile(name) +
           "pause 1\n"
           "tap " +
           name +
           "\n"
           "pause 1\n"
           "toggle @UI_STATES\n"
           "wait-for @UI_LOGIN 60\n"
           "type @UI_LOGINKEY_LABEL_USERNAME e2e\n"
           "type @UI_LOGINKEY_LABEL_PASSWORD Wrong-pass9\n"
           "tap @UI_LOGIN\n"
           "wait-for @AUTH_MSGCODE_LOGIN_FAIL 60\n"
           "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n"
           "pause 0.6\n"
           "type @UI_LOGINKEY_LABEL_PASSWORD E2e-pass1\n"
           "toggle @UI_REMBERSWTCH\n"
           "tap @UI_LOGIN\n"
           "wait-for @UI_STATES_CONNECTED 60\n"
           "pause 1\n"
           "toggle @UI_STATES\n"
           "wait-for @UI_STATES_DISCONNECTED 60\n";
}

TEST_F(AppEndToEnd, AnEarlierLoginsResultNeverReachesALaterConnection) {
    const char *env = std::getenv("PELK_E2E_APP_ROUNDS");
    const int rounds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 10;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = "loop" + std::to_string(round);
        std::string out = RunApp(name + "-form", LoginRound(name, round > 1));
        ASSERT_TRUE(Contains(out, "script passed")) << out;
        // A fresh start switches on at once, before its first status poll
        // has answered: the stored password logs in, no form and no alert.
        out = RunApp(name + "-stored",
                     "wait-for @UI_STATES_DISCONNECTED 30\n"
                     "toggle @UI_STATES\n"
                     "wait-for @UI_STATES_CONNECTED 60\n"
                     // The waiter has every result of the connection by
                     // now; an alert it raised would be on screen.
                     "pause 3\n"
                     "dump\n"
                     "expect-not @AUTH_MSGCODE_LOGIN_FAIL\n"
                     "expect-not @UI_LOGINKEY_LABEL_PASSWORD\n"
                     "expect @UI_STATES_CONNECTED\n");
        ASSERT_TRUE(Contains(out, "script passed")) << out;
        EXPECT_FALSE(Contains(out, "the gateway refused the login")) << out;
        EXPECT_TRUE(Contains(out, "VPN  Connected  [ON]")) << out;
        // The tunnel stays up after the app has gone.
        EXPECT_TRUE(Ping());
    }
}

// Every way a person stops a connection that has no tunnel yet leaves
// "Disconnecting" soon: a connection that never logged in has no session to
// log out of, and one that did is logged out at once, or once the login it
// sent has had its answer. Each path's time from the last tap to
// "Disconnected" is printed; a path fails only 10 s past what it waits for.
TEST_F(AppEndToEnd, EveryStopBeforeTheTunnelLeavesDisconnectingSoon) {
    constexpr auto kStopBound = std::chrono::seconds(10);
    // How long the extension waits for the answer of a login it sent before
    // it logs out: a logout before the answer would leave the session the
    // answer opens at the gateway.
    constexpr auto kLoginAnswerWait = std::chrono::seconds(5);
    // A login the gateway never answers keeps the form on "Logging in...".
    const std::string silentLogin = R"("faults": [{"on": "login", "action": "silent"}])";
    struct Case {
        const char *name;
        std::string listener;
        std::string port;
        // After the profile is switched on; its last line is the stop.
        std::string steps;
        // The stop found no session (no logout was asked for).
        bool noSession;
        // What the stop waits for by design.
        std::chrono::seconds waits{0};
    };
    const std::string form =
        "wait-for @UI_LOGIN 60\n"
        "type @UI_LOGINKEY_LABEL_USERNAME e2e\n";
    const std::vector<Case> cases = {
        {"cancel on the login form", "", "4433",
         "wait-for @UI_LOGIN 60\n"
         "tap @UI_CHANGEPWD_PUSHBUTTON_CANCEL\n",
         true},
        {"cancel while logging in", silentLogin, "4433",
         form + "type @UI_LOGINKEY_LABEL_PASSWORD E2e-pass1\n"
                "tap @UI_LOGIN\n"
                "wait-for @UI_LOGINING 30\n"
                "pause 1\n"
                "tap @UI_CHANGEPWD_PUSHBUTTON_CANCEL\n",
         false, kLoginAnswerWait},
        {"cancel after a refused login", "", "4433",
         form + "type @UI_LOGINKEY_LABEL_PASSWORD Wrong-pass9\n"
                "tap @UI_LOGIN\n"
                "wait-for @AUTH_MSGCODE_LOGIN_FAIL 60\n"
                "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n"
                "tap @UI_CHANGEPWD_PUSHBUTTON_CANCEL\n",
         false},
        {"OK after a failed connect", "", "4499",
         "wait-for @PREF_MSGCODE_FIRSTCONN_REFUSED 60\n"
         "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n",
         true},
    };
    std::string report;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        app_.reset();
        world_.reset();
        std::string why;
        world_ = World::Create(&why, R"("route_mode": 2)", c.listener);
        ASSERT_TRUE(world_) << why;
        const std::string before = AddProfile("stop1", c.port) +
                                   "pause 1\n"
                                   "toggle @UI_STATES\n" +
                                   c.steps;
        const int stopLine = static_cast<int>(std::count(before.begin(), before.end(), '\n'));
        StartApp("stop", before +
                             "wait-for @UI_STATES_DISCONNECTED 60\n"
                             "dump\n");
        const std::string waitLine = "> line " + std::to_string(stopLine + 1) + ": wait-for";
        const std::string dumpLine = "> line " + std::to_string(stopLine + 2) + ": dump";
        ASSERT_TRUE(AppPrinted(waitLine)) << world_->ReadFile(output_);
        const auto stopped = std::chrono::steady_clock::now();
        ASSERT_TRUE(AppPrinted(dumpLine)) << world_->ReadFile(output_);
        const auto stop_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - stopped);
        std::printf("stop path \"%s\": %lld ms to disconnected\n", c.name,
                    static_cast<long long>(stop_ms.count()));
        report += std::string(report.empty() ? "" : "; ") + c.name + " " +
                  std::to_string(stop_ms.count()) + " ms";
        EXPECT_EQ(app_->Wait(kScriptBound), 0) << world_->ReadFile(output_);
        const std::string log = ExtensionLog();
        EXPECT_LE(stop_ms, kStopBound + c.waits) << log;
        EXPECT_FALSE(Contains(log, "stopTunnel logout did not end in time")) << log;
        EXPECT_EQ(Contains(log, "stopTunnel no session : stopped at once"), c.noSession) << log;
    }
    RecordProperty("stop_paths", report);
}

// The app quits while the login form is open and is started again: the new
// run shows the form of the connection that waits for it (the gateway was
// reached, so no alert blames the network), and the login brings the tunnel
// up.
TEST_F(AppEndToEnd, AnAppStartedWhileItsConnectionWaitsForTheLoginShowsTheForm) {
    std::string out = RunApp("quit", AddProfile("again") +
                                         "pause 1\n"
                                         "toggle @UI_STATES\n"
                                         "wait-for @UI_LOGIN 60\n"
                                         "expect @UI_LOGINKEY_LABEL_PASSWORD\n");
    ASSERT_TRUE(Contains(out, "script passed")) << out;
    const auto started = std::chrono::steady_clock::now();
    StartApp("restart",
             "wait-for @UI_LOGINKEY_LABEL_PASSWORD 30\n"
             "dump\n"
             "type @UI_LOGINKEY_LABEL_USERNAME e2e\n"
             "type @UI_LOGINKEY_LABEL_PASSWORD E2e-pass1\n"
             "tap @UI_LOGIN\n"
             "wait-for @UI_STATES_CONNECTED 60\n"
             "pause 1\n"
             "dump\n"
             "expect-not @PREF_MSGCODE_FIRSTCONN_FAIL\n");
    ASSERT_TRUE(AppPrinted("> line 2: dump")) << world_->ReadFile(output_);
    const auto form_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::printf("start to the login form: %lld ms\n", static_cast<long long>(form_ms.count()));
    RecordProperty("start_to_form_ms", static_cast<int>(form_ms.count()));
    EXPECT_EQ(app_->Wait(kScriptBound), 0) << world_->ReadFile(output_);
    out = world_->ReadFile(output_);
    EXPECT_TRUE(Contains(out, "VPN  Connected  [ON]")) << out;
    EXPECT_FALSE(Contains(out, "Cannot reach the gateway")) << out;
    EXPECT_TRUE(Ping());
}

// A gateway that closes the login's connection, or never answers it: the
// alert says what happened, never that the password was wrong, and the
// form's "Logging in..." lasts the login's bound (30 s), not minutes.
TEST_F(AppEndToEnd, ALoginWithoutAnAnswerIsNoWrongPassword) {
    struct Case {
        const char *name;
        std::string action;
        const char *alertKey;
    };
    const std::vector<Case> cases = {
        {"connection closed", "close", "AUTH_MSGCODE_LOGIN_CONNECTION_FAIL"},
        {"no answer", "silent", "AUTH_MSGCODE_LOGIN_NO_ANSWER"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        app_.reset();
        world_.reset();
        std::string why;
        world_ = World::Create(&why, R"("route_mode": 2)",
                               R"("faults": [{"on": "login", "action": ")" + c.action + R"("}])");
        ASSERT_TRUE(world_) << why;
        const std::string toTap = AddProfile("mute") +
                                  "pause 1\n"
                                  "toggle @UI_STATES\n"
                                  "wait-for @UI_LOGIN 60\n"
                                  "type @UI_LOGINKEY_LABEL_USERNAME e2e\n"
                                  "type @UI_LOGINKEY_LABEL_PASSWORD E2e-pass1\n"
                                  "tap @UI_LOGIN\n";
        const int tapLine = static_cast<int>(std::count(toTap.begin(), toTap.end(), '\n'));
        StartApp("login", toTap + "wait-for @" + c.alertKey +
                              " 90\n"
                              "dump\n"
                              "expect-not @AUTH_MSGCODE_LOGIN_FAIL\n"
                              "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n"
                              "tap @UI_CHANGEPWD_PUSHBUTTON_CANCEL\n"
                              "wait-for @UI_STATES_DISCONNECTED 60\n");
        ASSERT_TRUE(AppPrinted("> line " + std::to_string(tapLine + 1) + ": wait-for"))
            << world_->ReadFile(output_);
        const auto tapped = std::chrono::steady_clock::now();
        ASSERT_TRUE(AppPrinted("> line " + std::to_string(tapLine + 2) + ": dump"))
            << world_->ReadFile(output_);
        const auto alert_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - tapped);
        std::printf("login \"%s\": alert after %lld ms\n", c.name,
                    static_cast<long long>(alert_ms.count()));
        EXPECT_EQ(app_->Wait(kScriptBound), 0) << world_->ReadFile(output_);
        const std::string out = world_->ReadFile(output_);
        EXPECT_FALSE(Contains(out, "the gateway refused the login")) << out;
    }
}

// The VPN service stops while the tunnel is up: the row leaves the running
// state for "Disconnected" and the main screen says what to start; a
// switch-on then fails at once with that text. The time from the stop to
// the line is printed; the test fails only past 30 s.
TEST_F(AppEndToEnd, WithTheServiceStoppedTheMainScreenSaysWhatToStart) {
    constexpr auto kBound = std::chrono::seconds(30);
    const std::string toStop = UpToConnected("gone");
    const int stopLine = StepsIn(toStop) + 1;
    StartApp("servicegone", toStop +
                                "wait-for @UI_VPN_SERVICE_NOT_RUNNING 60\n"
                                "dump\n"
                                "expect @UI_STATES_DISCONNECTED\n"
                                "toggle @UI_STATES\n"
                                "wait-for @UI_START_REFUSED 20\n"
                                "dump\n"
                                "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n"
                                "expect @UI_STATES_DISCONNECTED\n");
    ASSERT_TRUE(AppPrinted("> line " + std::to_string(stopLine) + ": wait-for"))
        << world_->ReadFile(output_);
    const auto stopped = std::chrono::steady_clock::now();
    world_->StopService();
    ASSERT_NO_FATAL_FAILURE(ExpectPrintedWithin("> line " + std::to_string(stopLine + 1) + ": dump",
                                                stopped, kBound, "service_gone_line_ms"));
    EXPECT_EQ(app_->Wait(kScriptBound), 0) << world_->ReadFile(output_);
    const std::string out = world_->ReadFile(output_);
    EXPECT_TRUE(Contains(out, "The VPN service is not running. Start pelkvpnd.")) << out;
    EXPECT_TRUE(Contains(out, "VPN  Disconnected  [OFF]")) << out;
    EXPECT_FALSE(Contains(out, "Disconnecting")) << out;
    EXPECT_FALSE(Contains(out, "Domain")) << out;
}

// The service stops while the login form is up: Login fails at once with
// the text that names the service, and never waits for a gateway that was
// never asked. The time from the tap to the alert is printed; the test fails
// only past 20 s (the login's own wait is 150 s).
TEST_F(AppEndToEnd, ALoginWithoutTheServiceFailsAtOnceWithWhatToStart) {
    constexpr auto kBound = std::chrono::seconds(20);
    const std::string toStop =
        UpToTheFilledLoginForm("late") + "expect @UI_LOGINKEY_LABEL_PASSWORD\n";
    const int stopLine = StepsIn(toStop);
    // The script waits on the form until the test says the service has
    // stopped (the stop returns once pelkvpnd has exited).
    const std::string stopped = world_->folder() + "/service-stopped";
    StartApp("loginnoservice", toStop + "wait-file \"" + stopped +
                                   "\" 60\n"
                                   "tap @UI_LOGIN\n"
                                   "wait-for @UI_START_REFUSED 60\n"
                                   "dump\n"
                                   "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n"
                                   "expect @UI_LOGIN\n");
    ASSERT_TRUE(AppPrinted("> line " + std::to_string(stopLine) + ": expect"))
        << world_->ReadFile(output_);
    world_->StopService();
    std::ofstream(stopped) << "stopped\n";
    const std::string tapLine = "> line " + std::to_string(stopLine + 2) + ": tap";
    ASSERT_TRUE(AppPrinted(tapLine)) << world_->ReadFile(output_);
    const auto tapped = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(ExpectPrintedWithin("> line " + std::to_string(stopLine + 4) + ": dump",
                                                tapped, kBound, "login_no_service_ms"));
    EXPECT_EQ(app_->Wait(kScriptBound), 0) << world_->ReadFile(output_);
    const std::string out = world_->ReadFile(output_);
    EXPECT_TRUE(Contains(out, "The VPN service is not running. Start pelkvpnd.")) << out;
    EXPECT_FALSE(Contains(out, "did not answer in time")) << out;
    EXPECT_FALSE(Contains(out, "Domain")) << out;
}

// The extension is killed while the tunnel is up: the row goes to
// "Disconnected" and the main screen says once, in the person's words, that
// the connection ended because the extension stopped. The time from the kill
// to the alert is printed; the test fails only past 30 s.
TEST_F(AppEndToEnd, AKilledExtensionEndsTheTunnelWithWordsOnce) {
    constexpr auto kBound = std::chrono::seconds(30);
    const std::string toKill = UpToConnected("killed");
    const int killLine = StepsIn(toKill) + 1;
    StartApp("extensionkilled", toKill +
                                    "wait-for @UI_TUNNEL_EXTENSION_ENDED 60\n"
                                    "dump\n"
                                    "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n"
                                    "pause 2\n"
                                    "dump\n"
                                    "expect @UI_STATES_DISCONNECTED\n");
    ASSERT_TRUE(AppPrinted("> line " + std::to_string(killLine) + ": wait-for"))
        << world_->ReadFile(output_);
    const pid_t extension = ExtensionPid();
    ASSERT_GT(extension, 0) << "no pelkclient-vpn runs";
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(extension, SIGKILL), 0);
    ASSERT_NO_FATAL_FAILURE(ExpectPrintedWithin("> line " + std::to_string(killLine + 1) + ": dump",
                                                killed, kBound, "extension_killed_alert_ms"));
    EXPECT_EQ(app_->Wait(kScriptBound), 0) << world_->ReadFile(output_);
    const std::string out = world_->ReadFile(output_);
    const std::string words =
        "The VPN connection ended because the VPN extension stopped unexpectedly.";
    ASSERT_NO_FATAL_FAILURE(ExpectSaidOnce(out, words));
    EXPECT_TRUE(Contains(out, "VPN  Disconnected  [OFF]")) << out;
    EXPECT_FALSE(Contains(out, "Domain")) << out;
    // The service's own account, read once it has stopped writing.
    world_->StopService();
    EXPECT_TRUE(
        Contains(world_->ReadFile(world_->folder() + "/pelkvpnd.out"), "extension ended (-9)"));
}

// UDP stops passing after a Quick (UDP only) tunnel came up: the
// extension ends the tunnel and the main screen says once what happened and
// what to do; the row is disconnected. The time from the block to the alert
// is printed; the test fails only past the bound.
TEST_F(AppEndToEnd, AUdpTunnelThatStopsIsSaidOnceAndDisconnects) {
    // Two keepalive ticks, the probe's 2 seconds, the monitor's second and
    // the slack of a loaded sanitizer build.
    constexpr auto kBound = std::chrono::seconds(2 * 10 + 2 + 1 + 37);
    const std::string upToBlock = UpToConnected("quick", "UI_PROFILEINFO_COMBOBOX_QUICKTUNNELMODE");
    const int waitLine = StepsIn(upToBlock) + 1;
    StartApp("udpstopped", upToBlock + AlertThenDisconnected("UI_MAIN_CNEM_UDP_BLOCKED"));
    ASSERT_TRUE(AppPrinted("> line " + std::to_string(waitLine) + ": wait-for"))
        << world_->ReadFile(output_);
    ASSERT_TRUE(Ping()) << "the tunnel carries traffic before the block";
    ASSERT_NO_FATAL_FAILURE(BlockUdp());
    const auto blocked = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(ExpectPrintedWithin("> line " + std::to_string(waitLine + 1) + ": dump",
                                                blocked, kBound, "udp_blocked_alert_ms"));
    EXPECT_EQ(app_->Wait(kScriptBound), 0) << world_->ReadFile(output_);
    const std::string out = world_->ReadFile(output_);
    const std::string words = "UDP to the gateway stopped carrying traffic";
    ASSERT_NO_FATAL_FAILURE(ExpectSaidOnce(out, words));
    EXPECT_TRUE(Contains(out, "VPN  Disconnected  [OFF]")) << out;
}

// The gateway takes the running tunnel's address back (IP UNAVAILABLE):
// the extension ends the tunnel at once, with its device, routes and DNS,
// and the main screen says the tunnel has no address; the row never stays
// on Connected over the dead tunnel. The time from the gateway's frame to
// the alert is printed; the test fails only past the bound.
TEST_F(AppEndToEnd, AnAddressTheGatewayTakesBackEndsTheTunnelAndIsSaid) {
    constexpr auto kBound = std::chrono::seconds(30);
    const std::string before = world_->ClientSnapshot();
    const std::string original = world_->ReadFile(world_->resolv_conf());
    const std::string upToTakeBack = UpToConnected("ipgone");
    const int waitLine = StepsIn(upToTakeBack) + 1;
    StartApp("ipunavailable", upToTakeBack + AlertThenDisconnected("UI_MAIN_CNEM_DHCP_ERROR"));
    ASSERT_TRUE(AppPrinted("> line " + std::to_string(waitLine) + ": wait-for"))
        << world_->ReadFile(output_);
    ASSERT_TRUE(Ping()) << "the tunnel carries traffic before the address is taken back";
    const auto taken = std::chrono::steady_clock::now();
    const std::optional<std::string> answer = world_->Control(R"({"cmd":"ip_unavailable"})");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(Contains(*answer, "\"ok\":true")) << *answer;
    ASSERT_NO_FATAL_FAILURE(ExpectPrintedWithin("> line " + std::to_string(waitLine + 1) + ": dump",
                                                taken, kBound, "ip_unavailable_alert_ms"));
    // The tunnel is gone from the machine: no device, no route, the
    // resolver as it was. The time from the gateway's frame to the device's
    // end is printed.
    ASSERT_TRUE(pelk_test::Eventually(
        [&] {
            return !Contains(world_->Ip(world_->client_ns(), {"-o", "link", "show"}), "pelktun0");
        },
        kEventBound));
    const auto gone = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - taken);
    std::printf("ip_unavailable_tunnel_gone_ms: %lld ms\n", static_cast<long long>(gone.count()));
    RecordProperty("ip_unavailable_tunnel_gone_ms", static_cast<int>(gone.count()));
    EXPECT_TRUE(
        pelk_test::Eventually([&] { return world_->ClientSnapshot() == before; }, kEventBound))
        << world_->ClientSnapshot();
    EXPECT_EQ(world_->ReadFile(world_->resolv_conf()), original);
    EXPECT_EQ(app_->Wait(kScriptBound), 0) << world_->ReadFile(output_);
    const std::string out = world_->ReadFile(output_);
    const std::string words = "The tunnel could not obtain an address.";
    ASSERT_NO_FATAL_FAILURE(ExpectSaidOnce(out, words));
    EXPECT_TRUE(Contains(ExtensionLog(), "IP UNAVAILABLE")) << ExtensionLog();
}

// A network that lets no UDP through, from before the start: a Quick (UDP
// only) profile's probes leave the client and no answer comes back. The
// login succeeds, the tunnel cannot start, and the login form says that UDP
// carries nothing here and which modes use TLS, not only that the tunnel
// could not be started; Cancel leaves no connection.
TEST_F(AppEndToEnd, AQuickTunnelOnANetworkWithoutUdpSaysSoAtTheStart) {
    const std::string nft = FindProgram({"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"});
    ASSERT_FALSE(nft.empty()) << "no nft (nftables; scripts/setup installs it)";
    for (const std::vector<std::string> &argv : std::vector<std::vector<std::string>>{
             {nft, "add", "table", "inet", "pelke2e"},
             {nft, "add", "chain", "inet", "pelke2e", "in", "{", "type", "filter", "hook", "input",
              "priority", "0", ";", "}"},
             {nft, "add", "rule", "inet", "pelke2e", "in", "ip", "saddr", kGatewayTls, "udp",
              "sport", "4433", "drop"}}) {
        const ToolResult r = world_->Exec(world_->client_ns(), argv);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    const std::string out = RunApp(
        "udpblocked", UpToTheFilledLoginForm("quick", "UI_PROFILEINFO_COMBOBOX_QUICKTUNNELMODE") +
                          "tap @UI_LOGIN\n"
                          "wait-for @UI_MAIN_CNEM_UDP_BLOCKED_AT_START 90\n"
                          "dump\n"
                          "expect-not @CNEM_MSGCODE_START_FAIL\n"
                          "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n"
                          "tap @UI_CHANGEPWD_PUSHBUTTON_CANCEL\n"
                          "wait-for @UI_STATES_DISCONNECTED 60\n");
    EXPECT_TRUE(Contains(out, "script passed")) << out;
    EXPECT_TRUE(Contains(ExtensionLog(), "UDPS Tunnel connect failed")) << ExtensionLog();
}

// Quitting the app (SIGTERM, as a session's end sends it) while a fault
// report waits on an extension that hangs: the app stops the tunnel it
// started for the logs, that tunnel ends, and the next start shows no
// connection. The time from the signal to the app's end is printed.
TEST_F(AppEndToEnd, QuittingDuringAReportOnAHungExtensionLeavesNoConnection) {
    ASSERT_TRUE(Contains(RunApp("profile", AddProfile("hung")), "script passed"));
    // Enough log files in the extension's folder that their transfer lasts
    // past the stop of the extension.
    FillExtensionLogFolder();
    StartApp("reporthung",
             "tap Settings\n"
             "tap @UI_BREAKDOWN_TITLE\n"
             "tap @UI_FEEDBACK_LOG\n"
             "wait-for @UI_FEEDBACK_LOG_COLLECTING 30\n"
             "wait-for \"1 attachment(s)\" 200\n");
    ASSERT_TRUE(AppPrinted(Line(5, "wait-for"))) << world_->ReadFile(output_);
    pid_t extension = -1;
    ASSERT_NO_FATAL_FAILURE(HangTheReportsExtension(&extension));
    const auto quit = std::chrono::steady_clock::now();
    const int status = app_->Stop(std::chrono::seconds(60));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - quit);
    std::printf("quit_during_hung_report_ms: %lld ms\n", static_cast<long long>(ms.count()));
    RecordProperty("quit_during_hung_report_ms", static_cast<int>(ms.count()));
    EXPECT_EQ(status, 128 + SIGTERM) << world_->ReadFile(output_);
    EXPECT_TRUE(Contains(AppLog(), "the tunnel started for the logs is stopped at exit"));
    // The service ends the hung extension of the stopped tunnel.
    EXPECT_TRUE(ExtensionEnds(extension)) << "the extension started for the logs still runs";
    // The next start, once its poll has answered, shows no connection.
    const std::string out = RunApp("afterquit",
                                   "pause 2\n"
                                   "dump\n"
                                   "expect @UI_STATES_DISCONNECTED\n");
    EXPECT_TRUE(Contains(out, "script passed")) << out;
    EXPECT_FALSE(Contains(out, "VPN  Connected")) << out;
    (void)::kill(extension, SIGCONT);
}

// A switch-on while a fault report waits on the extension it started for
// the logs, which hangs: the row never shows that tunnel's stop as the
// person's, and the person's tunnel starts without waiting for a logout the
// log-only tunnel has none of (pelkvpnd gives the person's own stop 20 s).
// The time from the switch to the login form is printed; the test fails past
// 15 s.
TEST_F(AppEndToEnd, ASwitchOnDuringAReportOnAHungExtensionStartsThePersonsTunnel) {
    constexpr auto kBound = std::chrono::seconds(15);
    const std::string upToReport = AddProfile("hungstart") +
                                   "tap Settings\n"
                                   "tap @UI_BREAKDOWN_TITLE\n"
                                   "tap @UI_FEEDBACK_LOG\n"
                                   "wait-for @UI_FEEDBACK_LOG_COLLECTING 30\n";
    const int collectingLine = StepsIn(upToReport);
    FillExtensionLogFolder();
    // The script waits on the report until the test has stopped the
    // extension, then goes back to the main screen and switches on.
    const std::string stopped = world_->folder() + "/extension-stopped";
    StartApp("switchonhung", upToReport + "wait-file \"" + stopped +
                                 "\" 60\n"
                                 "back\n"
                                 "back\n"
                                 "expect @UI_STATES_DISCONNECTED\n"
                                 "toggle @UI_STATES\n"
                                 "expect-not @UI_STATES_DISCONNECTING\n"
                                 "pause 1\n"
                                 "expect-not @UI_STATES_DISCONNECTING\n"
                                 "wait-for @UI_LOGIN 60\n"
                                 "dump\n");
    ASSERT_TRUE(AppPrinted(Line(collectingLine, "wait-for"))) << world_->ReadFile(output_);
    pid_t extension = -1;
    ASSERT_NO_FATAL_FAILURE(HangTheReportsExtension(&extension));
    std::ofstream(stopped) << "stopped\n";
    const int toggleLine = collectingLine + 5;
    ASSERT_TRUE(AppPrinted(Line(toggleLine, "toggle"))) << world_->ReadFile(output_);
    const auto toggled = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(ExpectPrintedWithin(Line(toggleLine + 5, "dump"), toggled, kBound,
                                                "switch_on_during_hung_report_ms"));
    EXPECT_EQ(app_->Wait(kScriptBound), 0) << world_->ReadFile(output_);
    const std::string out = world_->ReadFile(output_);
    EXPECT_FALSE(Contains(out, "VPN  Disconnecting")) << out;
    EXPECT_TRUE(Contains(AppLog(), "the person's start ends the tunnel started for the logs"));
    // The service ended the hung extension of the log-only tunnel.
    EXPECT_TRUE(ExtensionEnds(extension)) << "the extension started for the logs still runs";
    (void)::kill(extension, SIGCONT);
}

// A fault report with the VPN service stopped, and one whose service is
// killed while the extension's files come: each mail carries the app's own
// logs (log.zip holding "PelkClientUI.zip" alone) and says which logs are
// missing and why; the log row says the logs are being collected while it
// waits. The mails are read back with Python's email parser and unzip. The
// time from the kill to the mail is printed; the test fails only past 20 s
// (a wait's bound is 30 s).
class FaultReportWithoutTheService : public AppEndToEnd {
protected:
    // The one mail in the outbox: its body, and the names in its archive.
    void ReadMail(std::string *body, std::string *entries) {
        const std::vector<std::string> outbox = FilesUnder(world_->home() + "/mail/outbox");
        ASSERT_EQ(outbox.size(), 1u) << ::testing::PrintToString(FilesUnder(world_->home()));
        const std::string attachment = world_->folder() + "/report.zip";
        const ToolResult mail =
            RunTool({PELK_PYTHON3, PELK_READ_MAIL_SCRIPT, outbox[0], attachment});
        ASSERT_EQ(mail.status, 0) << mail.output;
        *body = mail.output;
        EXPECT_TRUE(Contains(mail.output, "\"content_type\": \"application/zip\"")) << mail.output;
        const ToolResult listing = RunTool({PELK_UNZIP, "-Z1", attachment});
        EXPECT_EQ(listing.status, 0) << listing.output;
        *entries = listing.output;
        // The app's own log is in its archive.
        const std::string inner = world_->folder() + "/inner.zip";
        ASSERT_EQ(RunTool({"/bin/sh", "-c",
                           "'" + std::string(PELK_UNZIP) + "' -p '" + attachment +
                               "' PelkClientUI.zip > '" + inner + "'"})
                      .status,
                  0);
        EXPECT_TRUE(
            Contains(RunTool({PELK_UNZIP, "-Z1", inner}).output, "PelkClient_PelkClientUI.log"));
    }

    static std::string Report(const std::string &waits) {
        return "tap Settings\n"
               "tap @UI_BREAKDOWN_TITLE\n"
               "tap @UI_FEEDBACK_LOG\n" +
               waits +
               "wait-for \"1 attachment(s)\" 90\n"
               "dump\n"
               "mail-to support@example.org\n"
               "mail send\n"
               "wait-gone \"attachment(s)\" 30\n";
    }
};

TEST_F(FaultReportWithoutTheService, TheMailCarriesTheAppsLogsAndSaysTheServiceIsNotRunning) {
    world_->StopService();
    const std::string out = RunApp("reportnoservice", Report(""));
    ASSERT_TRUE(Contains(out, "script passed")) << out;
    std::string body, entries;
    ASSERT_NO_FATAL_FAILURE(ReadMail(&body, &entries));
    EXPECT_EQ(entries, "PelkClientUI.zip\n");
    EXPECT_TRUE(Contains(body, "The attached archive holds the logs of the app only")) << body;
    EXPECT_TRUE(Contains(body,
                         "The logs of the VPN extension are missing: the VPN service is "
                         "not running (start pelkvpnd and report again)."))
        << body;
    EXPECT_FALSE(Contains(body, "the logs of the app and of the VPN extension")) << body;
}

TEST_F(FaultReportWithoutTheService, AServiceKilledDuringTheCollectionIsNoticedAtOnce) {
    constexpr auto kBound = std::chrono::seconds(20);
    // An enabled profile, for the log-only start; and enough log files in
    // the extension's folder that their transfer lasts past the kill.
    ASSERT_TRUE(Contains(RunApp("profile", AddProfile("logs")), "script passed"));
    FillExtensionLogFolder();
    const std::string script = Report("wait-for @UI_FEEDBACK_LOG_COLLECTING 30\n");
    StartApp("reportkilled", script);
    // The row said it collects; then the first file arrived.
    ASSERT_TRUE(AppPrinted(Line(5, "wait-for"))) << world_->ReadFile(output_);
    ASSERT_TRUE(pelk_test::Eventually(
        [&] { return Contains(AppLog(), "l3vpn sendProviderMessageCallBack responseData"); },
        kEventBound));
    const pid_t vpnd = world_->vpnd_pid();
    ASSERT_EQ(world_->ReadFile("/proc/" + std::to_string(vpnd) + "/comm"), "pelkvpnd\n");
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(vpnd, SIGKILL), 0);
    ASSERT_NO_FATAL_FAILURE(
        ExpectPrintedWithin(Line(6, "dump"), killed, kBound, "fault_report_service_killed_ms"));
    world_->StopService();
    EXPECT_EQ(app_->Wait(kScriptBound), 0) << world_->ReadFile(output_);
    std::string body, entries;
    ASSERT_NO_FATAL_FAILURE(ReadMail(&body, &entries));
    EXPECT_EQ(entries, "PelkClientUI.zip\n");
    EXPECT_TRUE(Contains(body,
                         "The logs of the VPN extension are missing: the VPN service "
                         "stopped during the collection."))
        << body;
    EXPECT_FALSE(Contains(body, "the logs of the app and of the VPN extension")) << body;
}

}  // namespace
}  // namespace pelk::e2e
