// The main screen's status poll and connected monitor through the driver:
// the row following each status, the poll's log lines and loads, the
// service's line, the network probe, the monitor's tunnel events and the
// reconnection.
#include "app/screens/connection/tests/main_screen_connect_support.h"
#include "app/screens/profiles/form_keys.h"

namespace pelk::app::test {
namespace {

using ios::NEVPNStatus;

TEST_F(MainScreenConnectTest, TheSwitchRowFollowsEachStatus) {
    addProfiles(1);
    showMain();
    VPNManager::shareInstance()->setIsNeedPresentNoti(true);
    struct Case {
        int status;
        const char *label;  // nullptr: as before
        bool on;
        bool enabled;
        ui::Color addRow;
    };
    const ui::Color blue = ui::Color::rgb255(21, 126, 251);
    const ui::Color gray = ui::Color::gray();
    const std::vector<Case> cases{
        {1, "UI_STATES_DISCONNECTED", false, true, blue},
        {2, "UI_STATES_CONNECTING", true, false, gray},
        {3, "UI_STATES_CONNECTED", true, true, gray},
        {5, "UI_STATES_DISCONNECTING", false, false, gray},
        // 0 shows the status the last poll saw, 4 and unknown numbers
        // change nothing.
        {0, nullptr, false, false, gray},
        {4, nullptr, false, false, gray},
        {99, nullptr, false, false, gray},
        {1, "UI_STATES_DISCONNECTED", false, true, blue},
    };
    std::string lastLabel;
    for (const Case &c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status));
        setStatus("vpn0", static_cast<NEVPNStatus>(c.status));
        poll();
        const std::string label = c.label ? tableText(c.label) : lastLabel;
        EXPECT_EQ(stateLabel(), label);
        lastLabel = label;
        const ui::RowInfo row = driver.row(0, 0);
        EXPECT_EQ(row.switch_on, c.on);
        EXPECT_EQ(row.switch_enabled, c.enabled);
        EXPECT_EQ(screen_->titleCell()->nameLabel->text_color(), c.addRow);
    }
    EXPECT_FALSE(VPNManager::shareInstance()->isNeedPresentNoti())
        << "a disconnected status withdraws the connected notice";
    EXPECT_FALSE(consoleLinesWith("vpn state changed to disconnecting 5").empty());
}

// The poll sees the status every 0.3 s; its lines are written when the
// status changes, and a screen left idle writes nothing at all.
TEST_F(MainScreenConnectTest, APollThatSeesNothingNewWritesNoLine) {
    addProfiles(1);
    showMain();
    auto count = [&](const std::string &text) {
        const std::string log = logText();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    struct Step {
        NEVPNStatus status;
        size_t disconnectedLines;  // "vpn state changed to disconnected 1" so far
        size_t connectedLines;     // "vpn state changed to connected 3" so far
        size_t cancels;            // the notice withdrawn ("'begin") so far
        size_t connectedNotes;     // "已经连接" so far
    };
    const std::vector<Step> steps = {
        {NEVPNStatus::kDisconnected, 1, 0, 1, 0},
        {NEVPNStatus::kConnected, 1, 1, 1, 1},
        {NEVPNStatus::kDisconnected, 2, 1, 2, 1},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE("status " + std::to_string(static_cast<int>(step.status)));
        setStatus("vpn0", step.status);
        poll();
        poll();
        const size_t before = logText().size();
        for (int i = 0; i < 20; ++i) {
            poll();
        }
        if (step.status == NEVPNStatus::kDisconnected) {
            EXPECT_EQ(logText().size(), before) << logText().substr(before);
        }
        EXPECT_EQ(count("vpn state changed to disconnected 1"), step.disconnectedLines);
        EXPECT_EQ(count("状态未连接，时间 = "), step.disconnectedLines);
        EXPECT_EQ(count("vpn state changed to connected 3"), step.connectedLines);
        EXPECT_EQ(count("状态已经连接，时间 = "), step.connectedLines);
        EXPECT_EQ(count("'begin"), step.cancels);
        EXPECT_EQ(count("已经连接，时间 = ") - count("状态已经连接，时间 = "), step.connectedNotes);
    }

    // The poll's console line is written once for its timer, not at each
    // of the many polls.
    EXPECT_EQ(consoleLinesWith("vpnConditionMonitor timer : ").size(), 1u);

    // A connected notice asked for between two polls that both saw the
    // tunnel down is still withdrawn.
    VPNManager::shareInstance()->setIsNeedPresentNoti(true);
    poll();
    EXPECT_FALSE(VPNManager::shareInstance()->isNeedPresentNoti());
    EXPECT_EQ(count("'begin"), 3u);
}

// A new poll timer (the switch restarts it) writes its line once more.
TEST_F(MainScreenConnectTest, ThePollsConsoleLineComesOncePerTimer) {
    addProfiles(1);
    showMain();
    for (int i = 0; i < 50; ++i) {
        poll();
    }
    EXPECT_EQ(consoleLinesWith("vpnConditionMonitor timer : ").size(), 1u);
    driver.toggle(0, 0);
    for (int i = 0; i < 50; ++i) {
        poll();
    }
    const std::vector<std::string> lines = consoleLinesWith("vpnConditionMonitor timer : ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(", thread : main"), std::string::npos) << lines[1];
}

TEST_F(MainScreenConnectTest, OnePollLoadIsInFlightAtATime) {
    addProfiles(1);
    fake_->loadAllFault.silent = true;
    showMain();
    driver.advance_seconds(3);
    EXPECT_EQ(fake_->loadAllCalls(), 1) << "ten ticks, one unanswered load";
    // A load that never answers holds the poll back only for the
    // framework's bound.
    driver.advance_seconds(30);
    EXPECT_EQ(fake_->loadAllCalls(), 2);
}

// Without the service no tunnel runs: the row shows it as disconnected,
// with the switch free, and the screen names the service to start; when
// the service is back the line goes and the row follows the service again.
// A read that fails for another reason changes nothing.
TEST_F(MainScreenConnectTest, WithoutTheServiceTheRowIsDisconnectedAndTheScreenSaysWhatToStart) {
    addProfiles(1);
    showMain();
    pollWith("vpn0", NEVPNStatus::kConnected);
    setStatus("vpn0", NEVPNStatus::kDisconnecting);
    poll();
    ASSERT_EQ(stateLabel(), tableText("UI_STATES_DISCONNECTING"));
    auto serviceLine = [&]() -> std::string {
        auto header = std::dynamic_pointer_cast<ui::Label>(screen_->tableView()->header_view(0));
        return header ? header->text() : "";
    };
    EXPECT_EQ(serviceLine(), "");

    fake_->loadAllFault.error =
        ios::NEError::vpn(ios::NEVPNError::kConfigurationReadWriteFailed, "busy");
    poll();
    EXPECT_EQ(stateLabel(), tableText("UI_STATES_DISCONNECTING")) << "another failure changed it";
    EXPECT_EQ(serviceLine(), "");

    fake_->loadAllFault.error =
        ios::NEError::service_unreachable_error(ios::NEVPNError::kConfigurationReadWriteFailed);
    poll();
    EXPECT_EQ(stateLabel(), tableText("UI_STATES_DISCONNECTED"));
    EXPECT_EQ(driver.row(0, 0).switch_on, false);
    EXPECT_EQ(driver.row(0, 0).switch_enabled, true);
    EXPECT_EQ(serviceLine(), tableText("UI_VPN_SERVICE_NOT_RUNNING"));
    EXPECT_NE(driver.snapshot().find(tableText("UI_VPN_SERVICE_NOT_RUNNING")), std::string::npos)
        << driver.snapshot();
    for (int i = 0; i < 20; ++i) {
        poll();
    }
    const std::string log = logText();
    // Said once while the cause stays.
    const size_t first = log.find(": no tunnel runs");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find(": no tunnel runs", first + 1), std::string::npos);

    // A service that runs but refuses this user: the line says so and what
    // to do instead, not what to start.
    fake_->loadAllFault.error = ios::NEError::service_refused_error(
        ios::NEVPNError::kConfigurationReadWriteFailed, "it serves another user");
    poll();
    EXPECT_EQ(stateLabel(), tableText("UI_STATES_DISCONNECTED"));
    EXPECT_EQ(serviceLine(), tableText("UI_VPN_SERVICE_REFUSES_USER"));
    EXPECT_EQ(driver.snapshot().find(tableText("UI_VPN_SERVICE_NOT_RUNNING")), std::string::npos)
        << driver.snapshot();
    // The log's second line names the new cause.
    EXPECT_NE(logText().find(": no tunnel runs : ", first + 1), std::string::npos);
    EXPECT_NE(logText().find("it serves another user"), std::string::npos) << logText();

    // The service's folder is one this user may not enter: the line names
    // the folder and its owner, and claims no service that runs.
    fake_->loadAllFault.error =
        ios::NEError::folder_forbidden_error(ios::NEVPNError::kConfigurationReadWriteFailed,
                                             "/run/pelk", "alice (uid 1001)", "no entry");
    poll();
    std::string folderLine = tableText("UI_VPN_SERVICE_FOLDER_FORBIDDEN");
    folderLine.replace(folderLine.find("{folder}"), 8, "/run/pelk");
    folderLine.replace(folderLine.find("{owner}"), 7, "alice (uid 1001)");
    EXPECT_EQ(serviceLine(), folderLine);
    EXPECT_EQ(driver.snapshot().find(tableText("UI_VPN_SERVICE_REFUSES_USER")), std::string::npos)
        << driver.snapshot();

    fake_->loadAllFault.error.reset();
    pollWith("vpn0", NEVPNStatus::kConnected);
    EXPECT_EQ(stateLabel(), tableText("UI_STATES_CONNECTED"));
    EXPECT_EQ(serviceLine(), "");
    EXPECT_EQ(driver.snapshot().find(tableText("UI_VPN_SERVICE_NOT_RUNNING")), std::string::npos);
}

// A tunnel that ends because its extension ended says so once, in the
// chosen language; the polls after it, and a tunnel stopped as asked, say
// nothing.
TEST_F(MainScreenConnectTest, ATunnelWhoseExtensionEndedSaysSoOnce) {
    addProfiles(1);
    const ios::NEError ended = ios::NEError::connection(ios::NEVPNConnectionError::kPluginFailed,
                                                        "the extension ended (-9)");
    for (const char *language : {"en", "zh-Hans"}) {
        SCOPED_TRACE(language);
        ios::UserDefaults::standard().set_object(kAppLanguageKey,
                                                 ios::Value(std::string(language)));
        showMain();
        pollWith("vpn0", NEVPNStatus::kConnected);
        fake_->endTunnel(identifierOf("vpn0"), ended);
        poll();
        ASSERT_TRUE(settleUntilAlert());
        EXPECT_EQ(alertMessage(), tableText("UI_TUNNEL_EXTENSION_ENDED", language));
        EXPECT_EQ(stateLabel(), tableText("UI_STATES_DISCONNECTED", language));
        EXPECT_EQ(driver.row(0, 0).switch_on, false);
        driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK", language));
        ASSERT_FALSE(driver.alert().has_value());
        for (int i = 0; i < 10; ++i) {
            poll();
        }
        EXPECT_FALSE(driver.alert().has_value()) << alertMessage();
    }
    ios::UserDefaults::standard().remove_object(kAppLanguageKey);

    pollWith("vpn0", NEVPNStatus::kConnected);
    setStatus("vpn0", NEVPNStatus::kDisconnecting);
    pollWith("vpn0", NEVPNStatus::kDisconnected);
    EXPECT_EQ(stateLabel(), tableText("UI_STATES_DISCONNECTED"));
    EXPECT_FALSE(driver.alert().has_value()) << alertMessage();
    const std::string log = logText();
    const size_t first = log.find("the tunnel ended with its extension");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("the extension ended (-9)", first), std::string::npos);
}

TEST_F(MainScreenConnectTest, TheProbeAsksNothingWithoutAPageAndBacksOffWithOne) {
    addProfiles(1);
    showMain();
    driver.advance_seconds(5);
    EXPECT_TRUE(probe_->pages().empty());

    probe_ = std::make_shared<ScriptedProbe>(3);
    ios::UserDefaults::standard().set_object(kNetworkProbePageKey,
                                             ios::Value("https://198.18.0.1/"));
    showMain();
    EXPECT_EQ(probe_->pages().size(), 1u);
    struct Step {
        double seconds;
        size_t requests;
    };
    // Failures retry after 1, 2 and 4 s (at 1, 3 and 7 s); the fourth
    // request succeeds.
    for (const Step &s :
         std::vector<Step>{{0.5, 1}, {1.0, 2}, {1.0, 2}, {1.0, 3}, {3.0, 3}, {1.0, 4}, {60, 4}}) {
        driver.advance_seconds(s.seconds);
        EXPECT_EQ(probe_->pages().size(), s.requests);
    }
    EXPECT_EQ(probe_->pages().front(), "https://198.18.0.1/");
}

TEST_F(MainScreenConnectTest, AListThatIsNoArrayShowsOnlyTheAddRow) {
    for (const ios::Value &stored :
         {ios::Value("vpn0"), ios::Value(ios::Dictionary{{"connectionName", ios::Value("x")}})}) {
        ASSERT_EQ(ext::KeyChainManager::getInstance().save(ext::kVpnInfoKey, stored),
                  ios::errSecSuccess);
        showMain();
        poll();
        EXPECT_EQ(screen_->tableView()->number_of_rows(0), 0);
        EXPECT_EQ(screen_->tableView()->number_of_rows(1), 0);
        EXPECT_EQ(screen_->currentConfig(), std::nullopt);
        EXPECT_NO_THROW(driver.row(tableText("UI_STATES_ADDVPNCONFIG")));
    }
}

// A tunnel event left by a connection the monitor never watched is no
// event of the connection now up.
TEST_F(MainScreenConnectTest, TheMonitorTakesNoEventOfAnEarlierConnection) {
    addProfiles(1);
    for (const bool pollFirst : {true, false}) {
        SCOPED_TRACE(pollFirst ? "after a poll" : "up before the first poll");
        control_ = std::make_shared<FakeTunnelControl>();
        setDefaultTunnelControl(control_);
        setStatus("vpn0", NEVPNStatus::kDisconnected);
        writeResult("cnem", 0xb0000);
        showMain();
        if (pollFirst) {
            poll();
        }
        pollWith("vpn0", NEVPNStatus::kConnected);
        ASSERT_TRUE(screen_->connectedMonitorRunning());
        monitorTick();
        monitorTick();
        EXPECT_EQ(driver.alert(), std::nullopt) << alertMessage();
        EXPECT_EQ(control_->count("disconnect"), 0u);
        // This connection's own event is reported.
        writeResult("cnem", 0xb0000);
        monitorTick();
        ASSERT_TRUE(settleUntilAlert());
        EXPECT_EQ(alertMessage(), tableText("UI_MAIN_OFFLINE_FORCED"));
        driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
        pollWith("vpn0", NEVPNStatus::kDisconnected);
    }
}

TEST_F(MainScreenConnectTest, TheMonitorReportsEachTunnelEventOnceAndStops) {
    struct Case {
        uint32_t code;
        const char *message;
        const char *button;
    };
    addProfiles(1);
    for (const Case &c : std::vector<Case>{
             {0xb0000, "UI_MAIN_OFFLINE_FORCED", "UI_CHANGEPWD_PUSHBUTTON_OK"},
             {0xb0004, "UI_MAIN_CNEM_DHCP_ERROR", "UI_CHANGEPWD_PUSHBUTTON_OK"},
             {0xb0002, "UI_PROXYSETTING_RECONNECTION_FAILED", "UI_PROXYSETTING_RECONNECTION_CLICK"},
             // The UDP tunnel stopped carrying traffic.
             {0x70002, "UI_MAIN_CNEM_UDP_BLOCKED", "UI_CHANGEPWD_PUSHBUTTON_OK"},
             // The gateway took the running tunnel's address back.
             {0x70001, "UI_MAIN_CNEM_DHCP_ERROR", "UI_CHANGEPWD_PUSHBUTTON_OK"}}) {
        SCOPED_TRACE(c.message);
        ASSERT_NO_FATAL_FAILURE(showConnected());
        // Other tunnel results are left alone.
        writeResult("cnem", 0x70000, ios::Value("1"));
        monitorTick();
        EXPECT_EQ(driver.alert(), std::nullopt);
        EXPECT_TRUE(ext::KeyChainManager::getInstance().load(ext::kTransBridgeForUIKey));

        writeResult("cnem", c.code);
        for (int i = 0; i < 3; ++i) {
            poll();  // the polls go on seeing "connected"
        }
        monitorTick();
        ASSERT_TRUE(driver.alert().has_value());
        EXPECT_EQ(alertMessage(), tableText(c.message));
        EXPECT_EQ(driver.alert()->actions, std::vector<std::string>{tableText(c.button)});
        EXPECT_EQ(alertController()->actions().front().style, ui::AlertActionStyle::kCancel);
        EXPECT_FALSE(ext::KeyChainManager::getInstance().load(ext::kTransBridgeForUIKey));
        EXPECT_EQ(control_->count("disconnect"), 1u);
        EXPECT_FALSE(screen_->connectedMonitorRunning());
        driver.tap_alert_action(tableText(c.button));
        // Stopped: a second event in the same connected period is not read.
        writeResult("cnem", c.code);
        poll();
        monitorTick();
        EXPECT_EQ(driver.alert(), std::nullopt);
        EXPECT_EQ(control_->count("connect vpn0"), c.code == 0xb0002 ? 1u : 0u);
    }
}

// A running tunnel whose reconnection the system refused its settings
// (another service's tunnel took the host's network meanwhile, a route the
// kernel refused) could not start again: the monitor tells that with its
// cause, not as an address the gateway took back.
TEST_F(MainScreenConnectTest, TheMonitorTellsAReconnectionsRefusedSettingsByTheirCause) {
    addProfiles(1);
    for (const auto &[cause, message] : std::vector<std::pair<const char *, const char *>>{
             {"hostNetworkInUse", "UI_START_REFUSED_NETWORK_IN_USE"},
             {"settings: the route was refused", "CNEM_MSGCODE_START_FAIL"}}) {
        SCOPED_TRACE(cause);
        ASSERT_NO_FATAL_FAILURE(showConnected());
        writeResult("cnem", 0x70001,
                    ios::Value(ios::Dictionary{{"SettingsRefused", ios::Value(cause)}}));
        monitorTick();
        ASSERT_TRUE(settleUntilAlert());
        EXPECT_EQ(alertMessage(), tableText(message));
        EXPECT_GE(control_->count("disconnect"), 1u);
        EXPECT_FALSE(screen_->connectedMonitorRunning());
        driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
        EXPECT_EQ(driver.alert(), std::nullopt);
    }
}

// A UDP tunnel that fails on the way up is the waiter's failure to start
// (CNEM_MSGCODE_START_FAIL), also while the monitor of an earlier
// connected period still runs; once that connection is up, the same
// result is the monitor's.
TEST_F(MainScreenConnectTest, AUdpTunnelFailingOnTheWayUpIsTheWaitersAndOnceUpTheMonitors) {
    const std::string ok = tableText("UI_CHANGEPWD_PUSHBUTTON_OK");
    connectAndWait(true);
    for (const Record &r : std::vector<Record>{{"firstConnect", kOk, authType("0")},
                                               {"linkSel", kOk, std::nullopt},
                                               {"auth", 0x20000, std::nullopt},
                                               {"cnem", 0x70000, ios::Value("1")}}) {
        write(r);
    }
    ASSERT_TRUE(settleUntil([] { return !ConnectViewController::connectionWaiterFlag(); }));
    pollWith("vpn0", NEVPNStatus::kConnected);
    ASSERT_TRUE(screen_->connectedMonitorRunning());
    // Switched off and on again: the monitor goes on looking.
    driver.toggle(0, 0);
    pollWith("vpn0", NEVPNStatus::kDisconnected);
    driver.toggle(0, 0);
    pollWith("vpn0", NEVPNStatus::kConnecting);
    ASSERT_TRUE(ConnectViewController::connectionWaiterFlag());
    const size_t disconnects = control_->count("disconnect");
    for (const Record &r : std::vector<Record>{{"firstConnect", kOk, authType("0")},
                                               {"linkSel", kOk, std::nullopt},
                                               {"auth", 0x20000, std::nullopt},
                                               {"cnem", 0x70002, std::nullopt}}) {
        write(r);
        monitorTick();
    }
    // Told as UDP that carries nothing here, not as a start that failed.
    ASSERT_TRUE(settleUntilAlert());
    EXPECT_EQ(alertMessage(), tableText("UI_MAIN_CNEM_UDP_BLOCKED_AT_START"));
    EXPECT_EQ(control_->count("disconnect"), disconnects);
    driver.tap_alert_action(ok);
    monitorTick();
    EXPECT_EQ(driver.alert(), std::nullopt) << alertMessage();
    EXPECT_EQ(control_->count("disconnect"), disconnects + 1);
    EXPECT_TRUE(screen_->connectedMonitorRunning());

    // The next connection comes up; its UDP tunnel then stops.
    pollWith("vpn0", NEVPNStatus::kDisconnected);
    driver.toggle(0, 0);
    pollWith("vpn0", NEVPNStatus::kConnecting);
    for (const Record &r : std::vector<Record>{{"firstConnect", kOk, authType("0")},
                                               {"linkSel", kOk, std::nullopt},
                                               {"auth", 0x20000, std::nullopt},
                                               {"cnem", 0x70000, ios::Value("1")}}) {
        write(r);
        monitorTick();
    }
    ASSERT_TRUE(settleUntil([] { return !ConnectViewController::connectionWaiterFlag(); }));
    pollWith("vpn0", NEVPNStatus::kConnected);
    writeResult("cnem", 0x70002);
    monitorTick();
    ASSERT_TRUE(settleUntilAlert());
    EXPECT_EQ(alertMessage(), tableText("UI_MAIN_CNEM_UDP_BLOCKED"));
    EXPECT_EQ(control_->count("disconnect"), disconnects + 2);
    EXPECT_FALSE(screen_->connectedMonitorRunning());
    driver.tap_alert_action(ok);
}

TEST_F(MainScreenConnectTest, TwoReconnectionsStartOneReconnectionWaiter) {
    addProfiles(1);
    showMain();
    poll();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        pollWith("vpn0", NEVPNStatus::kConnected);
        ASSERT_TRUE(screen_->connectedMonitorRunning());
        writeResult("cnem", 0xb0002);
        monitorTick();
        ASSERT_EQ(alertMessage(), tableText("UI_PROXYSETTING_RECONNECTION_FAILED"));
        driver.tap_alert_action(tableText("UI_PROXYSETTING_RECONNECTION_CLICK"));
        EXPECT_EQ(control_->count("connect vpn0"), static_cast<size_t>(round));
        EXPECT_EQ(ConnectViewController::reconnectWaitersStarted(), 1);
        if (round == 1) {
            // The reconnection's first connect fails: the waiter's alert.
            writeResult("firstConnect", 0x10001);
            ASSERT_TRUE(settleUntil([&] { return driver.alert().has_value(); }));
            EXPECT_EQ(alertMessage(), tableText("PREF_MSGCODE_FIRSTCONN_FAIL"));
            EXPECT_EQ(alertController()->actions().front().style, ui::AlertActionStyle::kDefault);
            const size_t before = control_->count("disconnect");
            driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
            EXPECT_EQ(control_->count("disconnect"), before + 1);
            EXPECT_FALSE(switchOn());
            EXPECT_TRUE(settleUntil([] { return ConnectViewController::runningWaiters() == 0; }));
        }
        pollWith("vpn0", NEVPNStatus::kDisconnected);
    }
}

}  // namespace
}  // namespace pelk::app::test
