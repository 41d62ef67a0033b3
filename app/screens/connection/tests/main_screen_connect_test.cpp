// The main screen's switch-on through the driver: what the switch does
// before the start, the row from the switch-on to the service's first
// status, the waiter each start gets, a start the service refuses, and the
// login form the waiter opens.
#include "app/screens/connection/connection_mark.h"
#include "app/screens/connection/tests/main_screen_connect_support.h"
#include "app/screens/profiles/form_keys.h"

namespace pelk::app::test {
namespace {

using ios::NEVPNStatus;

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

}  // namespace
}  // namespace pelk::app::test
