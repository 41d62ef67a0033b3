// The main screen's connection half through the driver: the switch, the
// status poll, the result waiters with every row of the result table, the
// connected monitor and the reconnection.
#include <openssl/x509_vfy.h>

#include <set>

#include "app/screens/connection/connection_mark.h"
#include "app/screens/connection/connection_results.h"
#include "app/screens/connection/tests/main_screen_test_support.h"
#include "app/screens/profiles/form_keys.h"
#include "app/services/localized_text.h"
#include "app/services/tests/unreadable_results.h"

namespace pelk::app::test {
namespace {

using ios::NEVPNStatus;

constexpr uint32_t kOk = 0;

// A tunnel control that notes, at each start, what the start could see.
class StartWitness : public FakeTunnelControl {
public:
    void connect(const ConnectionConfiguration &config) override {
        bridgeAtStart = ext::KeyChainManager::getInstance().load(ext::kTransBridgeForUIKey);
        const auto all = VPNManager::shareInstance()->getAllConnnectionConfigurations();
        autoReconnectAtStart = all && !all->empty() && all->front().autoReconnect();
        FakeTunnelControl::connect(config);
    }
    std::optional<ios::Value> bridgeAtStart;
    bool autoReconnectAtStart = false;
};

struct Record {
    std::string type;
    std::optional<uint32_t> code;
    std::optional<ios::Value> content;
};

ios::Value authType(const std::string &t) {
    return ios::Value(ios::Dictionary{{"CauthType", ios::Value(t)}});
}

class MainScreenConnectTest : public MainScreenTest {
protected:
    // One profile, shown, its switch turned on and the system reporting the
    // connection as connecting; the waiter runs.
    void connectAndWait(bool savedCredentials) {
        addProfiles(1, savedCredentials);
        showMain();
        poll();
        driver.toggle(0, 0);
        pollWith("vpn0", NEVPNStatus::kConnecting);
    }

    // A fresh tunnel control, the profile's connection reported connected
    // on a shown screen: the connected monitor runs.
    void showConnected() {
        control_ = std::make_shared<FakeTunnelControl>();
        setDefaultTunnelControl(control_);
        setStatus("vpn0", NEVPNStatus::kDisconnected);
        showMain();
        poll();
        pollWith("vpn0", NEVPNStatus::kConnected);
        ASSERT_TRUE(screen_->connectedMonitorRunning());
    }

    static void write(const Record &r) { writeResult(r.type, r.code, r.content); }

    // Until an alert or a form is above the screen, or no waiter runs.
    bool settleUntilOutcome() {
        return settleUntil([&] {
            return nav_->presented_view_controller() != nullptr ||
                   ConnectViewController::runningWaiters() == 0;
        });
    }

    // The connected monitor's look: one second of the connected period.
    void monitorTick() {
        driver.advance(ConnectViewController::kMonitorInterval);
        EXPECT_TRUE(settleUntil([&] { return true; }));
    }

    // The main screen's switch, also while a form covers the screen.
    bool switchOn() { return screen_->vpnSwichCell()->swichButton->is_on(); }

    std::optional<std::string> storedPassword() {
        const auto p = storedProfile("vpn0");
        return p ? p->password() : std::nullopt;
    }
};

TEST_F(MainScreenConnectTest, TheSwitchClearsOldResultsAndMarksTheProfileBeforeTheStart) {
    ConnectionConfiguration c = profile("vpn0", "u", "p");
    c.setAutoReconnect(false);
    storeProfile(c);
    fake_->add(FakeRecord{"", "vpn0", true,
                          ios::NETunnelProviderProtocol{"198.18.0.1", "vpn0", "", {}, false},
                          NEVPNStatus::kDisconnected});
    auto witness = std::make_shared<StartWitness>();
    setDefaultTunnelControl(witness);
    writeResult("cnem", 0xb0000);
    showMain();
    poll();
    witness->holdStarts();
    driver.toggle(0, 0);
    EXPECT_EQ(witness->calls(), std::vector<std::string>{"connect vpn0"});
    EXPECT_FALSE(witness->bridgeAtStart.has_value()) << "the old result was still there";
    EXPECT_TRUE(witness->autoReconnectAtStart);
    EXPECT_TRUE(storedProfile("vpn0")->autoReconnect());
    EXPECT_TRUE(screen_->dateSouceArray()->front().autoReconnect());
    EXPECT_EQ(screen_->currentConfig()->connectionName(), "vpn0");

    // The poll saw "disconnected" before the service had the start: the
    // switch stays as the user put it.
    poll();
    EXPECT_TRUE(switchOn());
    witness->releaseStarts();
    EXPECT_EQ(witness->calls(), std::vector<std::string>{"connect vpn0"});
}

// The row reads "connecting" from the switch-on: polls that see no tunnel
// before the service has the start leave it so. The service's status then
// shows as it comes; a start the service refused, or one that ended before
// any poll saw it running, reads "disconnected" again with the switch off.
TEST_F(MainScreenConnectTest, TheRowReadsConnectingFromTheSwitchOn) {
    const std::string connecting = tableText("UI_STATES_CONNECTING");
    const std::string disconnected = tableText("UI_STATES_DISCONNECTED");
    enum class Then { kServiceConnects, kEndsUnseen, kRefused };
    struct Case {
        const char *name;
        Then then;
        std::string label;  // after the outcome
        bool on;
    };
    const std::vector<Case> cases{
        {"the service reports it connecting", Then::kServiceConnects, connecting, true},
        {"it ends before any poll sees it", Then::kEndsUnseen, disconnected, false},
        {"the service refuses it", Then::kRefused, disconnected, false},
    };
    addProfiles(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The screen of the case before goes, and its waiter with it.
        driver.show(std::make_shared<ui::ViewController>());
        nav_.reset();
        screen_.reset();
        ASSERT_TRUE(settleUntil([] { return ConnectViewController::runningWaiters() == 0; }));
        ConnectViewController::resetProcessStateForTest();
        control_ = std::make_shared<FakeTunnelControl>();
        setDefaultTunnelControl(control_);
        setStatus("vpn0", NEVPNStatus::kDisconnected);
        showMain();
        poll();
        ASSERT_EQ(stateLabel(), disconnected);
        if (c.then == Then::kRefused) {
            control_->refuseStarts("the service said no");
        } else {
            control_->holdStarts();
        }
        driver.toggle(0, 0);
        if (c.then != Then::kRefused) {
            // At once, before any poll, and while polls see no tunnel yet.
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(stateLabel(), connecting) << "poll " << i;
                EXPECT_EQ(driver.row(0, 0).switch_on, true);
                EXPECT_EQ(driver.row(0, 0).switch_enabled, false);
                poll();
            }
            control_->releaseStarts();
            if (c.then == Then::kServiceConnects) {
                setStatus("vpn0", NEVPNStatus::kConnecting);
            }
        }
        poll();
        EXPECT_EQ(stateLabel(), c.label);
        EXPECT_EQ(driver.row(0, 0).switch_on, c.on);
        EXPECT_EQ(driver.row(0, 0).switch_enabled, !c.on);
        EXPECT_EQ(ConnectViewController::connectionWaiterFlag(), c.then == Then::kServiceConnects);
        if (c.then == Then::kRefused) {
            ASSERT_TRUE(settleUntilAlert());
            driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
        }
        // The next polls keep what the service says.
        poll();
        EXPECT_EQ(stateLabel(), c.label);
    }
}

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

// The switch never shows a running state beside a switch that is off: a
// stop the screen asked for (the switch, an alert's OK, the login form's
// Cancel) shows as under way until the service reports it.
TEST_F(MainScreenConnectTest, TheRowNeverShowsAStateTheSwitchContradicts) {
    const std::vector<std::string> running{tableText("UI_STATES_CONNECTING"),
                                           tableText("UI_STATES_CONNECTED")};
    auto consistent = [&] {
        const bool on = driver.row(0, 0).switch_on.value_or(false);
        const bool runs = std::find(running.begin(), running.end(), stateLabel()) != running.end();
        return on == runs;
    };
    addProfiles(1);
    showMain();
    pollWith("vpn0", NEVPNStatus::kConnected);
    ASSERT_TRUE(consistent());
    driver.toggle(0, 0);
    EXPECT_TRUE(consistent()) << stateLabel();
    EXPECT_EQ(stateLabel(), tableText("UI_STATES_DISCONNECTING"));
    poll();  // the service has not seen the stop yet
    EXPECT_TRUE(consistent()) << stateLabel();
    EXPECT_EQ(driver.row(0, 0).switch_on, false);
    pollWith("vpn0", NEVPNStatus::kDisconnecting);
    EXPECT_TRUE(consistent()) << stateLabel();
    pollWith("vpn0", NEVPNStatus::kDisconnected);
    EXPECT_EQ(stateLabel(), tableText("UI_STATES_DISCONNECTED"));

    // An alert's OK that stops the connection while it is still connecting.
    driver.toggle(0, 0);
    pollWith("vpn0", NEVPNStatus::kConnecting);
    ASSERT_EQ(stateLabel(), tableText("UI_STATES_CONNECTING"));
    writeResult("firstConnect", 0x10001);
    ASSERT_TRUE(settleUntilAlert());
    driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
    EXPECT_TRUE(consistent()) << stateLabel();
    poll();
    EXPECT_TRUE(consistent()) << stateLabel();
    pollWith("vpn0", NEVPNStatus::kDisconnected);
    EXPECT_TRUE(consistent()) << stateLabel();
    // A new start is shown as it runs again.
    driver.toggle(0, 0);
    pollWith("vpn0", NEVPNStatus::kConnecting);
    EXPECT_EQ(stateLabel(), tableText("UI_STATES_CONNECTING"));
    EXPECT_EQ(driver.row(0, 0).switch_on, true);
}

TEST_F(MainScreenConnectTest, EachEntryIntoConnectingStartsOneWaiter) {
    addProfiles(1);
    showMain();
    poll();
    driver.toggle(0, 0);
    pollWith("vpn0", NEVPNStatus::kConnecting);
    poll();
    EXPECT_EQ(consoleLinesWith("connecting method begin").size(), 1u) << "two polls, one entry";
    EXPECT_TRUE(ConnectViewController::connectionWaiterFlag());
    EXPECT_EQ(ConnectViewController::runningWaiters(), 1);

    // The user tries again before any result: the running waiter takes the
    // second connection's results.
    pollWith("vpn0", NEVPNStatus::kDisconnected);
    driver.toggle(0, 0);
    pollWith("vpn0", NEVPNStatus::kConnecting);
    EXPECT_EQ(consoleLinesWith("connecting method begin").size(), 2u);
    EXPECT_EQ(ConnectViewController::runningWaiters(), 1);

    for (const Record &r : std::vector<Record>{{"firstConnect", kOk, authType("0")},
                                               {"linkSel", kOk, std::nullopt},
                                               {"auth", 0x20000, std::nullopt},
                                               {"cnem", 0x70000, ios::Value("1")}}) {
        write(r);
    }
    EXPECT_TRUE(settleUntil([] { return ConnectViewController::runningWaiters() == 0; }));
    EXPECT_FALSE(ConnectViewController::connectionWaiterFlag());
    EXPECT_EQ(driver.alert(), std::nullopt);
    EXPECT_EQ(control_->count("notice vpn0"), 0u) << "route mode 1 posts no notice";
}

TEST_F(MainScreenConnectTest, AConnectionTheSystemStartsWithoutAutomaticReconnectionIsStopped) {
    ConnectionConfiguration c = profile("vpn0", "u", "p");
    c.setAutoReconnect(false);
    storeProfile(c);
    fake_->add(FakeRecord{"", "vpn0", true,
                          ios::NETunnelProviderProtocol{"198.18.0.1", "vpn0", "", {}, false},
                          NEVPNStatus::kDisconnected});
    showMain();
    poll();
    pollWith("vpn0", NEVPNStatus::kConnecting);
    EXPECT_EQ(control_->calls(), std::vector<std::string>{"disconnect"});
    EXPECT_FALSE(ConnectViewController::connectionWaiterFlag());
    EXPECT_EQ(ConnectViewController::runningWaiters(), 0);
}

TEST_F(MainScreenConnectTest, TheLogCollectionsOwnStartGetsNoWaiterAndIsNotStopped) {
    ConnectionConfiguration c = profile("vpn0", "u", "p");
    c.setAutoReconnect(false);
    storeProfile(c);
    fake_->add(FakeRecord{"", "vpn0", true,
                          ios::NETunnelProviderProtocol{"198.18.0.1", "vpn0", "", {}, false},
                          NEVPNStatus::kDisconnected});
    fake_->startStaysConnecting = true;
    showMain();
    poll();
    VPNManager::shareInstance()->setLogCollectionBound(std::chrono::seconds(2));
    VPNManager::shareInstance()->sendMessage(std::string(kActionClickButton), nullptr);
    ASSERT_TRUE(settleUntil([&] {
        const auto r = fake_->records();
        return !r.empty() && r.front().status == NEVPNStatus::kConnecting;
    }));
    ASSERT_TRUE(VPNManager::shareInstance()->isGettingLogDatas());
    poll();
    // Not the person's tunnel: the row shows none.
    EXPECT_EQ(stateLabel(), tableText("UI_STATES_DISCONNECTED"));
    EXPECT_FALSE(ConnectViewController::connectionWaiterFlag());
    EXPECT_EQ(control_->count("disconnect"), 0u);
    EXPECT_TRUE(settleUntil([] { return !VPNManager::shareInstance()->isGettingLogDatas(); }));
}

// Every row of the result table, from the records the extension writes to
// what the user sees and what the button does.
TEST_F(MainScreenConnectTest, EveryResultLeadsToItsRow) {
    const std::string maturity = tableText("UI_LOGINKEY_MATURITY");
    const ios::Value alarm7(
        ios::Dictionary{{"PwAlarmNotice", ios::Value("1")}, {"PwAlarmTime", ios::Value("7")}});
    const ios::Value alarmNoTime(ios::Dictionary{{"PwAlarmNotice", ios::Value("1")}});
    const std::vector<Record> loginOk{{"firstConnect", kOk, authType("0")},
                                      {"linkSel", kOk, std::nullopt}};
    auto with = [&](std::vector<Record> head, std::vector<Record> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    enum class Then { kNothing, kAlert, kLogin };
    struct Case {
        const char *name;
        bool saved;
        std::vector<Record> records;
        Then then;
        std::string message;
        std::string button;
        ui::AlertActionStyle style = ui::AlertActionStyle::kDefault;
        bool flagBeforeButton = true;
        // After the button (or at once without one).
        bool switchOn = true;
        size_t disconnects = 0;
        bool loginForm = false;
        bool notice = false;
        std::optional<std::string> password = "secret";
    };
    const std::string ok = tableText("UI_CHANGEPWD_PUSHBUTTON_OK");
    const std::string firstFail = tableText("PREF_MSGCODE_FIRSTCONN_FAIL");
    const std::string loginFail = tableText("AUTH_MSGCODE_LOGIN_FAIL");
    const std::vector<Case> cases{
        {"1 first connect failed",
         true,
         {{"firstConnect", 0x10001, std::nullopt}},
         Then::kAlert,
         firstFail,
         ok,
         ui::AlertActionStyle::kDefault,
         true,
         false,
         1},
        {"2 no login method",
         true,
         {{"firstConnect", kOk, ios::Value(ios::Dictionary{})}},
         Then::kNothing,
         "",
         "",
         ui::AlertActionStyle::kDefault,
         false,
         true,
         0},
        {"2 no result and no content",
         true,
         {{"firstConnect", std::nullopt, std::nullopt}},
         Then::kNothing,
         "",
         "",
         ui::AlertActionStyle::kDefault,
         false,
         true,
         0},
        {"3 another login method",
         true,
         {{"firstConnect", kOk, authType("1")}},
         Then::kAlert,
         tableText("UI_PROXYSETTING_OTHER_MODE"),
         ok,
         ui::AlertActionStyle::kDefault,
         true,
         true,
         1},
        {"4 link selection failed",
         true,
         {{"firstConnect", kOk, authType("0")}, {"linkSel", 0x10005, std::nullopt}},
         Then::kAlert,
         firstFail,
         ok,
         ui::AlertActionStyle::kDefault,
         true,
         false,
         1},
        {"5 tunnel up, password expires in 7 days, route mode 3", true,
         with(loginOk, {{"auth", 0x20000, alarm7}, {"cnem", 0x70000, ios::Value("3")}}),
         Then::kAlert, replaceAll(maturity, "0", "7"), ok, ui::AlertActionStyle::kDefault, false,
         true, 0, false, true},
        {"5 tunnel up, route mode 2, no password age", true,
         with(loginOk, {{"auth", 0x20000, std::nullopt}, {"cnem", 0x70000, ios::Value("2")}}),
         Then::kNothing, "", "", ui::AlertActionStyle::kDefault, false, true, 0, false, true},
        {"5 tunnel up, age without time: the text as it stands", true,
         with(loginOk, {{"auth", 0x20000, alarmNoTime}, {"cnem", 0x70000, std::nullopt}}),
         Then::kAlert, maturity, ok, ui::AlertActionStyle::kDefault, false, true, 0},
        {"6 tunnel start failed", true,
         with(loginOk, {{"auth", 0x20000, std::nullopt}, {"cnem", 0x70001, std::nullopt}}),
         Then::kAlert, tableText("CNEM_MSGCODE_START_FAIL"), ok, ui::AlertActionStyle::kDefault,
         true, true, 1},
        {"6 tunnel start failed: another service's tunnel came up since the switch-on", true,
         with(loginOk,
              {{"auth", 0x20000, std::nullopt},
               {"cnem", 0x70001,
                ios::Value(ios::Dictionary{{"SettingsRefused", ios::Value("hostNetworkInUse")}})}}),
         Then::kAlert, tableText("UI_START_REFUSED_NETWORK_IN_USE"), ok,
         ui::AlertActionStyle::kDefault, true, true, 1},
        {"6 tunnel start failed: the gateway refused the address", true,
         with(loginOk, {{"auth", 0x20000, std::nullopt}, {"cnem", 0xb0004, std::nullopt}}),
         Then::kAlert, tableText("UI_MAIN_CNEM_DHCP_ERROR"), ok, ui::AlertActionStyle::kDefault,
         true, true, 1},
        {"7 password expired", true, with(loginOk, {{"auth", 0x30008, std::nullopt}}), Then::kAlert,
         tableText("AUTH_MSGCODE_LOGIN_USEREXPIREWEAK_ERROR"), ok, ui::AlertActionStyle::kDefault,
         true, true, 1},
        {"8 wrong password: blanked, then the login form", true,
         with(loginOk, {{"auth", 0x30004, std::nullopt}}), Then::kAlert, loginFail, ok,
         ui::AlertActionStyle::kDefault, true, true, 0, true, false, ""},
        // The gateway's other refusals of the credentials blank the stored
        // password too; OK stops the tunnel, the next switch-on asks.
        {"9 refused by the gateway (-13)", true, with(loginOk, {{"auth", 0x30007, std::nullopt}}),
         Then::kAlert, loginFail, ok, ui::AlertActionStyle::kDefault, true, true, 1, false, false,
         ""},
        {"9 refused by the gateway (-19)", true, with(loginOk, {{"auth", 0x30010, std::nullopt}}),
         Then::kAlert, loginFail, ok, ui::AlertActionStyle::kDefault, true, true, 1, false, false,
         ""},
        {"9 refused by the gateway (-35)", true, with(loginOk, {{"auth", 0x3000e, std::nullopt}}),
         Then::kAlert, loginFail, ok, ui::AlertActionStyle::kDefault, true, true, 1, false, false,
         ""},
        {"9 refused by the gateway (-100)", true, with(loginOk, {{"auth", 0x3000a, std::nullopt}}),
         Then::kAlert, loginFail, ok, ui::AlertActionStyle::kDefault, true, true, 1, false, false,
         ""},
        {"9 host identity refused: the password stays", true,
         with(loginOk, {{"auth", 0x30002, std::nullopt}}), Then::kAlert,
         tableText("AUTH_MSGCODE_LOGIN_HOSTID_REJECTED"), ok, ui::AlertActionStyle::kDefault, true,
         true, 1},
        {"9 the gateway's certificate failed: no password is blamed", true,
         with(loginOk, {{"auth", 0x3000b, std::nullopt}}), Then::kAlert,
         tableText("AUTH_MSGCODE_LOGIN_CERT_VERIFY"), ok, ui::AlertActionStyle::kDefault, true,
         true, 1},
        {"9 the login's connection failed: no password is blamed", true,
         with(loginOk, {{"auth", 0x30001, std::nullopt}}), Then::kAlert,
         tableText("AUTH_MSGCODE_LOGIN_CONNECTION_FAIL"), ok, ui::AlertActionStyle::kDefault, true,
         true, 1},
        {"10 link selection failed, nothing saved",
         false,
         {{"firstConnect", kOk, authType("0")}, {"linkSel", 0x10005, std::nullopt}},
         Then::kAlert,
         firstFail,
         ok,
         ui::AlertActionStyle::kDefault,
         true,
         false,
         1,
         false,
         false,
         ""},
        {"11 nothing saved: the login form", false, loginOk, Then::kLogin, "", "",
         ui::AlertActionStyle::kDefault, true, true, 0, true, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        driver.show(std::make_shared<ui::ViewController>());
        screen_.reset();
        ASSERT_TRUE(settleUntil([] { return ConnectViewController::runningWaiters() == 0; }));
        ConnectViewController::resetProcessStateForTest();
        control_ = std::make_shared<FakeTunnelControl>();
        setDefaultTunnelControl(control_);
        if (fake_->records().empty()) {
            addProfiles(1, c.saved);
        } else {
            storeProfile(profile("vpn0", "user0", c.saved ? "secret" : ""));
        }
        setStatus("vpn0", NEVPNStatus::kDisconnected);
        showMain();
        poll();
        driver.toggle(0, 0);
        pollWith("vpn0", NEVPNStatus::kConnecting);
        ASSERT_TRUE(ConnectViewController::connectionWaiterFlag());
        for (const Record &r : c.records) {
            write(r);
        }
        ASSERT_TRUE(settleUntilOutcome());
        if (c.then == Then::kNothing) {
            ASSERT_TRUE(settleUntil([] { return ConnectViewController::runningWaiters() == 0; }));
            EXPECT_EQ(driver.alert(), std::nullopt) << alertMessage();
        } else if (c.then == Then::kAlert) {
            ASSERT_TRUE(driver.alert().has_value());
            EXPECT_EQ(alertMessage(), c.message);
            EXPECT_EQ(driver.alert()->title, std::nullopt);
            EXPECT_EQ(driver.alert()->actions, std::vector<std::string>{c.button});
            EXPECT_EQ(alertController()->actions().front().style, c.style);
            EXPECT_EQ(ConnectViewController::connectionWaiterFlag(), c.flagBeforeButton);
            EXPECT_EQ(storedPassword(), c.password) << "before the button";
            driver.tap_alert_action(c.button);
        }
        // The login form of row 11 settles the waiter when it answers.
        EXPECT_EQ(ConnectViewController::connectionWaiterFlag(), c.then == Then::kLogin);
        EXPECT_FALSE(ConnectViewController::firstConnFailAlertFlag());
        EXPECT_EQ(presentedForm<LoginViewController>() != nullptr, c.loginForm);
        if (c.loginForm) {
            EXPECT_EQ(driver.title(), "vpn0");
            EXPECT_EQ(presentedForm<LoginViewController>()->currentConfig().connectionName(),
                      "vpn0");
        }
        EXPECT_EQ(switchOn(), c.switchOn);
        EXPECT_EQ(control_->count("disconnect"), c.disconnects);
        EXPECT_EQ(control_->count("notice vpn0"), c.notice ? 1u : 0u);
        EXPECT_EQ(storedPassword(), c.password);
    }
}

// The engine's record of a first connect whose gateway certificate was
// refused: the library's text of the verdict under "CertRefused".
ios::Value certRefused(int verdict) {
    return ios::Value(
        ios::Dictionary{{"CertRefused", ios::Value(X509_verify_cert_error_string(verdict))}});
}

// The engine's record of a first connect the host refused for a cause it
// named: its word under "ConnectFailure".
ios::Value connectFailure(const char *word) {
    return ios::Value(ios::Dictionary{{"ConnectFailure", ios::Value(word)}});
}

struct CertCase {
    const char *name;
    std::optional<ios::Value> content;
    const char *key;
};

// Each verdict the person can act on, and what has no text of its own.
std::vector<CertCase> certCases() {
    constexpr const char *kUntrusted = "PREF_MSGCODE_FIRSTCONN_CERT_UNTRUSTED_ISSUER";
    constexpr const char *kOtherName = "PREF_MSGCODE_FIRSTCONN_CERT_OTHER_NAME";
    return {
        {"self-signed", certRefused(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT),
         "PREF_MSGCODE_FIRSTCONN_CERT_SELF_SIGNED"},
        {"a chain to a root nobody trusts", certRefused(X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN),
         kUntrusted},
        {"an issuer nobody knows", certRefused(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY),
         kUntrusted},
        {"a leaf without its issuer", certRefused(X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE),
         kUntrusted},
        {"an issuer missing from the chain", certRefused(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT),
         kUntrusted},
        {"a root not trusted for this use", certRefused(X509_V_ERR_CERT_UNTRUSTED), kUntrusted},
        {"expired", certRefused(X509_V_ERR_CERT_HAS_EXPIRED),
         "PREF_MSGCODE_FIRSTCONN_CERT_EXPIRED"},
        {"not valid yet", certRefused(X509_V_ERR_CERT_NOT_YET_VALID),
         "PREF_MSGCODE_FIRSTCONN_CERT_NOT_YET_VALID"},
        {"another host name", certRefused(X509_V_ERR_HOSTNAME_MISMATCH), kOtherName},
        {"another address", certRefused(X509_V_ERR_IP_ADDRESS_MISMATCH), kOtherName},
        {"revoked: the general text", certRefused(X509_V_ERR_CERT_REVOKED),
         "PREF_MSGCODE_FIRSTCONN_CERT"},
        {"a verdict nobody wrote: the general text",
         ios::Value(ios::Dictionary{{"CertRefused", ios::Value("self-signed certificate!")}}),
         "PREF_MSGCODE_FIRSTCONN_CERT"},
        {"no certificate refused", std::nullopt, "PREF_MSGCODE_FIRSTCONN_FAIL"},
        {"a verdict that is no text", ios::Value(ios::Dictionary{{"CertRefused", ios::Value(18)}}),
         "PREF_MSGCODE_FIRSTCONN_FAIL"},
        // A connect the host refused names its cause and no certificate.
        {"no route: no network", connectFailure("noNetwork"), "PREF_MSGCODE_FIRSTCONN_NO_NETWORK"},
        {"an IPv6-only network", connectFailure("ipv4Needed"),
         "PREF_MSGCODE_FIRSTCONN_IPV4_NEEDED"},
        {"nothing listening", connectFailure("refused"), "PREF_MSGCODE_FIRSTCONN_REFUSED"},
        {"a cause nobody wrote", connectFailure("noNetwork!"), "PREF_MSGCODE_FIRSTCONN_FAIL"},
        {"a cause that is no text",
         ios::Value(ios::Dictionary{{"ConnectFailure", ios::Value(101)}}),
         "PREF_MSGCODE_FIRSTCONN_FAIL"},
        {"a refused certificate beside a cause",
         ios::Value(ios::Dictionary{{"CertRefused", ios::Value(X509_verify_cert_error_string(
                                                        X509_V_ERR_CERT_HAS_EXPIRED))},
                                    {"ConnectFailure", ios::Value("refused")}}),
         "PREF_MSGCODE_FIRSTCONN_CERT_EXPIRED"},
    };
}

// A first connect refused for the gateway's certificate, or refused by the
// host for a cause it named (no route, nothing listening), names the one
// cause the engine found, in the person's language; the OK still switches
// off and stops the tunnel.
TEST_F(MainScreenConnectTest, ARefusedCertificateIsToldByItsCause) {
    addProfiles(1);
    for (const char *language : {"en", "zh-Hans"}) {
        setFormKey(kAppLanguageKey, std::string(language));
        for (const CertCase &c : certCases()) {
            SCOPED_TRACE(std::string(language) + ": " + c.name);
            driver.show(std::make_shared<ui::ViewController>());
            screen_.reset();
            ASSERT_TRUE(settleUntil([] { return ConnectViewController::runningWaiters() == 0; }));
            ConnectViewController::resetProcessStateForTest();
            setStatus("vpn0", NEVPNStatus::kDisconnected);
            showMain();
            poll();
            driver.toggle(0, 0);
            pollWith("vpn0", NEVPNStatus::kConnecting);
            const size_t disconnects = control_->count("disconnect");
            write({"firstConnect", 0x10001, c.content});
            ASSERT_TRUE(settleUntilAlert());
            EXPECT_EQ(alertMessage(), tableText(c.key, language));
            driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK", language));
            EXPECT_FALSE(switchOn());
            EXPECT_EQ(control_->count("disconnect"), disconnects + 1);
        }
    }
    // Each cause reads differently from the others and from the general text.
    std::set<std::string> texts;
    for (const char *key :
         {"PREF_MSGCODE_FIRSTCONN_CERT", "PREF_MSGCODE_FIRSTCONN_CERT_SELF_SIGNED",
          "PREF_MSGCODE_FIRSTCONN_CERT_UNTRUSTED_ISSUER", "PREF_MSGCODE_FIRSTCONN_CERT_EXPIRED",
          "PREF_MSGCODE_FIRSTCONN_CERT_NOT_YET_VALID", "PREF_MSGCODE_FIRSTCONN_CERT_OTHER_NAME",
          "PREF_MSGCODE_FIRSTCONN_NO_NETWORK", "PREF_MSGCODE_FIRSTCONN_IPV4_NEEDED",
          "PREF_MSGCODE_FIRSTCONN_REFUSED", "PREF_MSGCODE_FIRSTCONN_FAIL"}) {
        for (const char *language : {"en", "zh-Hans"}) {
            EXPECT_TRUE(texts.insert(tableText(key, language)).second) << key << " " << language;
        }
    }
}

// The reconnection's own first connect tells a refused certificate by its
// cause too.
TEST_F(MainScreenConnectTest, TheReconnectionsRefusedCertificateIsToldByItsCause) {
    addProfiles(1);
    showMain();
    poll();
    pollWith("vpn0", NEVPNStatus::kConnected);
    writeResult("cnem", 0xb0002);
    monitorTick();
    ASSERT_EQ(alertMessage(), tableText("UI_PROXYSETTING_RECONNECTION_FAILED"));
    driver.tap_alert_action(tableText("UI_PROXYSETTING_RECONNECTION_CLICK"));
    writeResult("firstConnect", 0x10001, certRefused(X509_V_ERR_CERT_NOT_YET_VALID));
    ASSERT_TRUE(settleUntilAlert());
    EXPECT_EQ(alertMessage(), tableText("PREF_MSGCODE_FIRSTCONN_CERT_NOT_YET_VALID"));
    driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
    EXPECT_FALSE(switchOn());
    EXPECT_TRUE(settleUntil([] { return ConnectViewController::runningWaiters() == 0; }));
}

// A password the gateway now refuses is not sent again: after the alert
// the next switch-on asks for one, with the user name kept.
TEST_F(MainScreenConnectTest, AStoredPasswordTheGatewayRefusesIsAskedForAtTheNextSwitchOn) {
    connectAndWait(true);
    write({"firstConnect", kOk, authType("0")});
    write({"linkSel", kOk, std::nullopt});
    write({"auth", 0x30007, std::nullopt});
    ASSERT_TRUE(settleUntilOutcome());
    ASSERT_EQ(alertMessage(), tableText("AUTH_MSGCODE_LOGIN_FAIL"));
    driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
    EXPECT_EQ(presentedForm<LoginViewController>(), nullptr) << "asked only at the next switch-on";
    EXPECT_EQ(storedPassword(), "");
    pollWith("vpn0", NEVPNStatus::kDisconnected);
    ASSERT_TRUE(settleUntil([] { return ConnectViewController::runningWaiters() == 0; }));

    driver.toggle(0, 0);
    pollWith("vpn0", NEVPNStatus::kConnecting);
    write({"firstConnect", kOk, authType("0")});
    write({"linkSel", kOk, std::nullopt});
    ASSERT_TRUE(settleUntilOutcome());
    const auto form = presentedForm<LoginViewController>();
    ASSERT_NE(form, nullptr) << alertMessage();
    EXPECT_EQ(form->currentConfig().userName(), "user0");
    EXPECT_EQ(form->currentConfig().password().value_or(""), "");
}

TEST_F(MainScreenConnectTest, TheLoginFormsAnswerSettlesTheWaiter) {
    connectAndWait(false);
    write({"firstConnect", kOk, authType("0")});
    write({"linkSel", kOk, std::nullopt});
    ASSERT_TRUE(settleUntilOutcome());
    ASSERT_NE(presentedForm<LoginViewController>(), nullptr);
    EXPECT_TRUE(ConnectViewController::connectionWaiterFlag());
    // Cancel: "1", the switch goes off and the tunnel stops.
    driver.tap_bar_button(tableText("UI_CHANGEPWD_PUSHBUTTON_CANCEL"));
    EXPECT_FALSE(ConnectViewController::connectionWaiterFlag());
    EXPECT_FALSE(switchOn());
    EXPECT_GE(control_->count("disconnect"), 1u);
    EXPECT_FALSE(consoleLinesWith("vpn login cancel").empty());
}

TEST_F(MainScreenConnectTest, WhileTheFirstConnectAlertIsOpenNoSecondOneComes) {
    connectAndWait(true);
    write({"firstConnect", 0x10001, std::nullopt});
    ASSERT_TRUE(settleUntilOutcome());
    ASSERT_TRUE(driver.alert().has_value());
    EXPECT_TRUE(ConnectViewController::firstConnFailAlertFlag());
    // The user's next try fails too while the alert is still open: the
    // open alert's outcome is not settled, so no second waiter and no
    // second alert.
    pollWith("vpn0", NEVPNStatus::kDisconnected);
    pollWith("vpn0", NEVPNStatus::kConnecting);
    EXPECT_EQ(ConnectViewController::runningWaiters(), 0);
    write({"firstConnect", 0x10001, std::nullopt});
    driver.settle();
    EXPECT_EQ(alertMessage(), tableText("PREF_MSGCODE_FIRSTCONN_FAIL"));
    driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
    EXPECT_EQ(driver.alert(), std::nullopt) << "one alert only";
    EXPECT_FALSE(ConnectViewController::connectionWaiterFlag());
    EXPECT_FALSE(ConnectViewController::firstConnFailAlertFlag());
}

TEST_F(MainScreenConnectTest, AResultWrittenBeforeThePollNoticedTheStartIsNotLost) {
    addProfiles(1);
    showMain();
    poll();
    driver.toggle(0, 0);
    // The extension answers before the next poll sees "connecting".
    write({"firstConnect", kOk, authType("1")});
    pollWith("vpn0", NEVPNStatus::kConnecting);
    ASSERT_TRUE(settleUntilOutcome());
    EXPECT_EQ(alertMessage(), tableText("UI_PROXYSETTING_OTHER_MODE"));
}

// The app quits (or is ended) while the login form is open, and is started
// again while the extension still waits for the credentials: the new run
// reads the connection's results from its start and opens the form, instead
// of waiting for a first connect that came before it began.
TEST_F(MainScreenConnectTest, AnAppStartedWhileItsConnectionWaitsForTheLoginShowsTheForm) {
    addProfiles(1, false);
    showMain();
    poll();
    driver.toggle(0, 0);
    pollWith("vpn0", NEVPNStatus::kConnecting);
    write({"firstConnect", kOk, authType("0")});
    write({"linkSel", kOk, std::nullopt});
    ASSERT_TRUE(settleUntilOutcome());
    ASSERT_NE(presentedForm<LoginViewController>(), nullptr);

    // The first run goes, form and all; the connection stays.
    driver.show(std::make_shared<ui::ViewController>());
    nav_.reset();
    screen_.reset();
    ASSERT_TRUE(settleUntil([] { return ConnectViewController::runningWaiters() == 0; }));
    ConnectViewController::resetProcessStateForTest();
    ASSERT_EQ(control_->count("disconnect"), 0u);

    showMain();
    // A wait that took only what comes from now on would run out here.
    screen_->setResultWaitBound(std::chrono::milliseconds(2000));
    poll();
    ASSERT_TRUE(settleUntilOutcome());
    EXPECT_EQ(driver.alert(), std::nullopt) << alertMessage();
    ASSERT_NE(presentedForm<LoginViewController>(), nullptr);
    EXPECT_EQ(presentedForm<LoginViewController>()->currentConfig().connectionName(), "vpn0");
    EXPECT_EQ(control_->count("disconnect"), 0u);

    // Once the connection has ended, a later run takes none of its results.
    pollWith("vpn0", NEVPNStatus::kDisconnected);
    EXPECT_FALSE(ios::UserDefaults::standard().object_for_key(kConnectionMarkKey));
}

// A start that does not go out (the service refuses it) says why, and the
// switch shows what runs: nothing.
TEST_F(MainScreenConnectTest, ARefusedStartShowsItsReasonAndTurnsTheSwitchOff) {
    control_->refuseStarts("the configuration is not enabled");
    addProfiles(1);
    showMain();
    poll();
    driver.toggle(0, 0);
    ASSERT_TRUE(settleUntilAlert());
    EXPECT_EQ(alertMessage(),
              tableText("UI_START_REFUSED") + "\n" + "the configuration is not enabled");
    EXPECT_FALSE(screen_->vpnSwichCell()->swichButton->is_on());
    EXPECT_TRUE(screen_->vpnSwichCell()->swichButton->enabled());
    EXPECT_EQ(control_->count("connect vpn0"), 1u);
    driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
    poll();
    EXPECT_EQ(stateLabel(), tableText("UI_STATES_DISCONNECTED"));
    EXPECT_FALSE(screen_->vpnSwichCell()->swichButton->is_on());
    EXPECT_FALSE(ConnectViewController::connectionWaiterFlag());
}

// Through the VPN manager: a start that does not go out says why in the
// person's words and language, never with the framework's error names.
TEST_F(MainScreenConnectTest, ARefusedStartSaysWhyInThePersonsWordsAndLanguage) {
    setDefaultTunnelControl(vpnManagerTunnelControl());
    addProfiles(1);
    const ios::NEError unreachable =
        ios::NEError::service_unreachable_error(ios::NEVPNError::kConnectionFailed);
    struct Case {
        const char *name;
        std::function<void()> arrange;
        const char *reasonKey;
    };
    const std::vector<Case> cases{
        {"no service to read the configurations from",
         [&] { fake_->loadAllFault.error = unreachable; }, "UI_VPN_SERVICE_NOT_RUNNING"},
        {"the service went before the start", [&] { fake_->startError = unreachable; },
         "UI_VPN_SERVICE_NOT_RUNNING"},
        {"the service refuses this user",
         [&] {
             fake_->loadAllFault.error = ios::NEError::service_refused_error(
                 ios::NEVPNError::kConnectionFailed, "it serves another user");
         },
         "UI_VPN_SERVICE_REFUSES_USER"},
        {"the service refused the start",
         [&] {
             fake_->startError =
                 ios::NEError::vpn(ios::NEVPNError::kConnectionFailed, "no extension");
         },
         "UI_START_REFUSED_BY_SERVICE"},
        // Refusals a second try meets again name what mends them.
        {"another configuration is enabled",
         [&] {
             fake_->startError =
                 ios::NEError::vpn(ios::NEVPNError::kConfigurationDisabled, "not enabled");
         },
         "UI_START_REFUSED_NOT_ENABLED"},
        {"the configuration went from the service",
         [&] {
             fake_->startError =
                 ios::NEError::vpn(ios::NEVPNError::kConfigurationStale, "no such configuration");
         },
         "UI_START_REFUSED_NO_CONFIGURATION"},
        {"the configuration cannot be used",
         [&] {
             fake_->startError =
                 ios::NEError::vpn(ios::NEVPNError::kConfigurationInvalid, "no provider");
         },
         "UI_START_REFUSED_NO_CONFIGURATION"},
        {"another service's tunnel holds the machine's network",
         [&] {
             fake_->startError = ios::NEError::service(ios::VpnServiceError::kHostNetworkInUse,
                                                       "held by process 42");
         },
         "UI_START_REFUSED_NETWORK_IN_USE"},
    };
    for (const char *language : {"en", "zh-Hans"}) {
        ios::UserDefaults::standard().set_object(kAppLanguageKey,
                                                 ios::Value(std::string(language)));
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(language) + ": " + c.name);
            fake_->loadAllFault = {};
            fake_->startError.reset();
            c.arrange();
            showMain();
            poll();
            driver.toggle(0, 0);
            ASSERT_TRUE(settleUntilAlert());
            const std::string message = alertMessage();
            EXPECT_EQ(message, tableText("UI_START_REFUSED", language) + "\n" +
                                   tableText(c.reasonKey, language));
            EXPECT_EQ(message.find("Domain"), std::string::npos) << message;
            driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK", language));
            EXPECT_EQ(driver.row(0, 0).switch_on, false);
        }
    }
    ios::UserDefaults::standard().remove_object(kAppLanguageKey);
}

// The results an earlier connection left in the kept versions (a refused
// login among them) never answer a later one, however soon the switch is
// turned on after the screen appeared and however many results are kept.
TEST_F(MainScreenConnectTest, AConnectionTakesNoResultOfAnEarlierOne) {
    struct Case {
        const char *name;
        int earlierConnections;
        bool pollFirst;
        // The switch's mark cannot be read.
        bool unreadableAtSwitch;
        // The alert the connection ends with ("" for none).
        std::string alert;
    };
    const std::vector<Case> cases{
        {"switched on before the first poll answered", 1, false, false, ""},
        {"earlier results fill the kept window", 5, false, false, ""},
        {"switched on after a poll", 1, true, false, ""},
        {"the switch's mark unreadable, the poll's stands", 1, true, true, ""},
        {"no mark at all: an error, never version 0", 1, false, true,
         tableText("PREF_MSGCODE_FIRSTCONN_FAIL")},
    };
    addProfiles(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConnectViewController::resetProcessStateForTest();
        control_ = std::make_shared<FakeTunnelControl>();
        setDefaultTunnelControl(control_);
        setStatus("vpn0", NEVPNStatus::kDisconnected);
        for (int i = 0; i < c.earlierConnections; ++i) {
            write({"firstConnect", kOk, authType("0")});
            write({"linkSel", kOk, std::nullopt});
            write({"auth", 0x30007, std::nullopt});
            write({"cnem", 0x70001, std::nullopt});
        }
        showMain();
        if (c.pollFirst) {
            poll();
        }
        {
            const UnreadableResults unreadable;
            ASSERT_TRUE(unreadable.made());
            if (c.unreadableAtSwitch) {
                driver.toggle(0, 0);
            }
        }
        if (!c.unreadableAtSwitch) {
            driver.toggle(0, 0);
        }
        pollWith("vpn0", NEVPNStatus::kConnecting);
        for (const Record &r : std::vector<Record>{{"firstConnect", kOk, authType("0")},
                                                   {"linkSel", kOk, std::nullopt},
                                                   {"auth", 0x20000, std::nullopt},
                                                   {"cnem", 0x70000, ios::Value("1")}}) {
            write(r);
        }
        ASSERT_TRUE(settleUntil([&] {
            return driver.alert().has_value() || ConnectViewController::runningWaiters() == 0;
        }));
        if (c.alert.empty()) {
            EXPECT_EQ(driver.alert(), std::nullopt) << alertMessage();
            EXPECT_FALSE(ConnectViewController::connectionWaiterFlag());
            EXPECT_EQ(control_->count("disconnect"), 0u);
        } else {
            EXPECT_EQ(alertMessage(), c.alert);
            driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
        }
        pollWith("vpn0", NEVPNStatus::kDisconnected);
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

TEST_F(MainScreenConnectTest, AWaitThatRunsOutTakesItsFailureRowAndClearsTheFlag) {
    // The wait that is to run out has 100 ms; those whose records the test
    // writes have a minute, so that a slow machine never runs them out first.
    using std::chrono::milliseconds;
    struct Case {
        const char *name;
        std::vector<Record> records;
        ConnectViewController::ResultWaitBounds written;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no first connect", {}, {}, tableText("PREF_MSGCODE_FIRSTCONN_FAIL")},
        {"no login result",
         {{"firstConnect", kOk, authType("0")}, {"linkSel", kOk, std::nullopt}},
         {{"firstConnect", milliseconds(60'000)}, {"linkSel", milliseconds(60'000)}},
         // No answer is no refused password.
         tableText("AUTH_MSGCODE_LOGIN_NO_ANSWER")},
    };
    addProfiles(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConnectViewController::resetProcessStateForTest();
        setStatus("vpn0", NEVPNStatus::kDisconnected);
        showMain();
        screen_->setResultWaitBound(milliseconds(100), c.written);
        poll();
        driver.toggle(0, 0);
        pollWith("vpn0", NEVPNStatus::kConnecting);
        for (const Record &r : c.records) {
            write(r);
        }
        ASSERT_TRUE(settleUntilOutcome());
        EXPECT_EQ(alertMessage(), c.message);
        driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
        EXPECT_FALSE(ConnectViewController::connectionWaiterFlag());
        // The next connection has a waiter of its own.
        pollWith("vpn0", NEVPNStatus::kDisconnected);
        pollWith("vpn0", NEVPNStatus::kConnecting);
        EXPECT_TRUE(ConnectViewController::connectionWaiterFlag());
    }
}

TEST_F(MainScreenConnectTest, RecordsOfAnotherSourceAreNoResults) {
    connectAndWait(true);
    ios::Dictionary forged{{"source", ios::Value("ui")},
                           {"type", ios::Value("firstConnect")},
                           {"result", ios::Value("65537")}};
    ASSERT_EQ(
        ext::KeyChainManager::getInstance().save(ext::kTransBridgeForUIKey, ios::Value(forged)),
        ios::errSecSuccess);
    ASSERT_EQ(ext::KeyChainManager::getInstance().save(ext::kTransBridgeForUIKey,
                                                       ios::Value("not a record")),
              ios::errSecSuccess);
    write({"firstConnect", kOk, authType("1")});
    ASSERT_TRUE(settleUntilOutcome());
    EXPECT_EQ(alertMessage(), tableText("UI_PROXYSETTING_OTHER_MODE"));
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

TEST_F(MainScreenConnectTest, AResultAlertShowsOverAnOpenFormAndNeverOverAnotherAlert) {
    addProfiles(1);
    showMain();
    poll();
    pollWith("vpn0", NEVPNStatus::kConnected);
    // The login form is open (after a password change) when the gateway
    // ends the session: the alert comes above the form.
    ios::NotificationCenter::default_center().post(kModifySuccessNotification);
    driver.settle();
    ASSERT_NE(presentedForm<LoginViewController>(), nullptr);
    writeResult("cnem", 0xb0000);
    monitorTick();
    EXPECT_EQ(alertMessage(), tableText("UI_MAIN_OFFLINE_FORCED"));
    EXPECT_NE(presentedForm<LoginViewController>(), nullptr);
    // The open form answers for a tunnel that comes up connecting: no
    // waiter of the poll's, whose login form would come over it.
    pollWith("vpn0", NEVPNStatus::kDisconnected);
    pollWith("vpn0", NEVPNStatus::kConnecting);
    EXPECT_EQ(ConnectViewController::runningWaiters(), 0);
    driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
    driver.tap_bar_button(tableText("UI_CHANGEPWD_PUSHBUTTON_CANCEL"));
    ASSERT_TRUE(settleUntil([&] { return nav_->presented_view_controller() == nullptr; }));
    EXPECT_FALSE(ConnectViewController::connectionWaiterFlag()) << "the closed form kept the mark";

    // The same alert over the main screen.
    pollWith("vpn0", NEVPNStatus::kConnected);
    writeResult("cnem", 0xb0000);
    monitorTick();
    ASSERT_EQ(alertMessage(), tableText("UI_MAIN_OFFLINE_FORCED"));

    // A waiter's result while that alert is still open is not stacked on
    // it; the flag its button would clear is cleared, so the next
    // connection gets its waiter.
    pollWith("vpn0", NEVPNStatus::kDisconnected);
    pollWith("vpn0", NEVPNStatus::kConnecting);
    ASSERT_TRUE(ConnectViewController::connectionWaiterFlag());
    write({"firstConnect", kOk, authType("1")});
    ASSERT_TRUE(settleUntil([] { return ConnectViewController::runningWaiters() == 0; }));
    EXPECT_TRUE(settleUntil([] { return !ConnectViewController::connectionWaiterFlag(); }));
    EXPECT_EQ(alertMessage(), tableText("UI_MAIN_OFFLINE_FORCED"));
    driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
    EXPECT_EQ(driver.alert(), std::nullopt);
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

// The tunnel-up outcome writes its three console diagnostics: the maturity
// text, the days of "PwAlarmTime" ("(null)" without one) and the message.
TEST_F(MainScreenConnectTest, TheTunnelUpOutcomeWritesItsDiagnostics) {
    const std::string maturity = tableText("UI_LOGINKEY_MATURITY");
    struct Case {
        const char *name;
        std::optional<ios::Value> content;
        std::string timeStr;
        std::string lastTimeStr;
    };
    const std::vector<Case> cases{
        {"seven days",
         ios::Value(
             ios::Dictionary{{"PwAlarmNotice", ios::Value("1")}, {"PwAlarmTime", ios::Value("7")}}),
         "7", replaceAll(maturity, "0", "7")},
        {"no content", std::nullopt, "(null)", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        driver.show(std::make_shared<ui::ViewController>());
        screen_.reset();
        ASSERT_TRUE(settleUntil([] { return ConnectViewController::runningWaiters() == 0; }));
        ConnectViewController::resetProcessStateForTest();
        ConsoleCapture::clear();
        if (fake_->records().empty()) {
            addProfiles(1, true);
        }
        setStatus("vpn0", NEVPNStatus::kDisconnected);
        showMain();
        poll();
        driver.toggle(0, 0);
        pollWith("vpn0", NEVPNStatus::kConnecting);
        for (const Record &r : std::vector<Record>{{"firstConnect", kOk, authType("0")},
                                                   {"linkSel", kOk, std::nullopt},
                                                   {"auth", 0x20000, c.content},
                                                   {"cnem", 0x70000, std::nullopt}}) {
            write(r);
        }
        ASSERT_TRUE(settleUntil([] { return ConsoleCapture::has("lastTimeStr="); }));
        EXPECT_EQ(consoleLinesWith("timeTip="), std::vector<std::string>{"timeTip=" + maturity});
        EXPECT_EQ(consoleLinesWith("timeStr="), std::vector<std::string>{"timeStr=" + c.timeStr});
        EXPECT_EQ(consoleLinesWith("lastTimeStr="),
                  std::vector<std::string>{"lastTimeStr=" + c.lastTimeStr});
        if (driver.alert()) {
            driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
        }
    }
}

}  // namespace
}  // namespace pelk::app::test
