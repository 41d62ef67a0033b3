// The main screen and the tunnels that are not the person's: the one a
// fault report starts only for the extension's logs (no login), also while
// its stop hangs and as a tunnel of someone's takes the configuration after
// it, and the moments before the first poll has told whether any tunnel
// runs.
#include "app/screens/connection/tests/main_screen_test_support.h"
#include "app/screens/profiles/config_view_controller.h"
#include "app/screens/profiles/form_keys.h"
#include "app/screens/settings/set_view_controller.h"
#include "app/services/localized_text.h"
#include "ios_layer/uikit/terminal/terminal_view.h"
#include "platform/tests/support/recorder.h"

namespace pelk::app::test {
namespace {

using ios::NEVPNStatus;
using pelk_test::Recorder;

// The user defaults' key under which an earlier version of the app kept the
// log-only tunnel's name across runs.
constexpr std::string_view kLogOnlyKey = "logOnlyTunnel";

class MainScreenLogTunnelTest : public MainScreenTest {
protected:
    void TearDown() override {
        ios::UserDefaults::standard().remove_object(kLogOnlyKey);
        MainScreenTest::TearDown();
    }

    // What the status line of a terminal says after one act.
    std::string said(const std::function<void()> &act) {
        // A word an earlier test left unread is no answer to this act.
        (void)ui::Application::shared().take_announcement();
        ui::term::TerminalView view(driver);
        view.render(100, 30);
        act();
        driver.settle();
        view.render(100, 30);
        return view.status();
    }

    std::shared_ptr<ui::ViewController> pushedTop() {
        return nav_->view_controllers().size() > 1 ? nav_->top_view_controller() : nullptr;
    }

    // F3 on the main screen: the settings button (the last bar button).
    void tapSettings() { driver.tap_bar_button(driver.bar_buttons().back()); }

    // The configuration the main screen sets aside as the log-only tunnel.
    static std::optional<std::string> logOnlyMark() {
        return VPNManager::shareInstance()->logOnlyTunnel();
    }

    // Starts a collection; its result goes to ended.
    static void collect(Recorder<LogCollection> &ended) {
        VPNManager::shareInstance()->collectLogArchive(
            [&ended](LogCollection c) { ended.add(std::move(c)); });
    }
};

// A fault report taken while disconnected starts the enabled configuration
// for the logs. Neither while it runs nor while its stop drags on (an
// extension that does not end) does the row show a tunnel of the person's,
// and Settings opens.
TEST_F(MainScreenLogTunnelTest, TheTunnelStartedForTheLogsShowsAsNoTunnelAndHoldsNothing) {
    addProfiles(2);
    showMain();
    poll();
    const std::string id = identifierOf("vpn0");
    // The extension takes the request and never answers it.
    fake_->setResponder([](const FakeMessage &) { return std::nullopt; });
    Recorder<LogCollection> ended;
    collect(ended);
    ASSERT_TRUE(settleUntil([&] { return !fake_->messages().empty(); }));
    EXPECT_EQ(logOnlyMark(), "vpn0");
    for (const std::string language : {"en", "zh-Hans"}) {
        SCOPED_TRACE(language);
        setFormKey(kAppLanguageKey, language);
        poll();
        EXPECT_EQ(stateLabel(), tableText("UI_STATES_DISCONNECTED", language));
    }
    EXPECT_FALSE(screen_->vpnSwichCell()->swichButton->is_on());
    EXPECT_TRUE(consoleLinesWith("connecting method begin").empty());

    // The stop goes out when the collection ends; the extension hangs in it.
    fake_->stopHangs = true;
    setStatus("vpn0", NEVPNStatus::kDisconnecting);
    ASSERT_TRUE(ended.wait_for_count(1));
    ASSERT_FALSE(fake_->stops().empty());
    EXPECT_EQ(fake_->stops().front(), id);
    for (const std::string language : {"en", "zh-Hans"}) {
        SCOPED_TRACE(language);
        setFormKey(kAppLanguageKey, language);
        poll();
        EXPECT_EQ(stateLabel(), tableText("UI_STATES_DISCONNECTED", language));
        EXPECT_TRUE(screen_->vpnSwichCell()->swichButton->enabled());
    }
    setFormKey(kAppLanguageKey, "en");
    EXPECT_EQ(said([&] { tapSettings(); }), "");
    EXPECT_NE(std::dynamic_pointer_cast<SetViewController>(pushedTop()), nullptr);
    nav_->pop_to_root_view_controller(false);

    // Seen ended while no collection runs: forgotten.
    pollWith("vpn0", NEVPNStatus::kDisconnected);
    EXPECT_EQ(logOnlyMark(), std::nullopt);
    pollWith("vpn0", NEVPNStatus::kConnected);
    EXPECT_EQ(stateLabel(), tableText("UI_STATES_CONNECTED"));
}

// The person's start of the configuration a fault report's log-only tunnel
// holds, while that tunnel's stop hangs: the app sends no stop of its own
// (the service ends that tunnel for the start), and until it has ended the
// row shows no tunnel of the person's but the switch the person turned on,
// and Settings opens. The collection ends as its tunnel does. Then the
// person's tunnel shows as it comes.
TEST_F(MainScreenLogTunnelTest, ThePersonsStartNeverShowsTheLogOnlyTunnelsEnd) {
    addProfiles(1);
    setDefaultTunnelControl(vpnManagerTunnelControl());
    showMain();
    poll();
    fake_->setResponder([](const FakeMessage &) { return std::nullopt; });
    Recorder<LogCollection> ended;
    collect(ended);
    ASSERT_TRUE(settleUntil([&] { return !fake_->messages().empty(); }));
    fake_->stopHangs = true;
    fake_->startWaits = true;
    driver.toggle(0, 0);
    ASSERT_TRUE(settleUntil([&] { return fake_->starts().size() == 2; }));
    ASSERT_TRUE(fake_->starts()[1].options.has_value());
    EXPECT_EQ(fake_->starts()[1].options->at(kConnectionNameKey), ios::Value("vpn0"));

    // The service ends the log-only tunnel; its extension hangs in the stop.
    // The row shows the person's start on its way, never that tunnel's stop.
    pollWith("vpn0", NEVPNStatus::kDisconnecting);
    EXPECT_TRUE(screen_->vpnSwichCell()->swichButton->is_on());
    for (const std::string language : {"en", "zh-Hans"}) {
        SCOPED_TRACE(language);
        setFormKey(kAppLanguageKey, language);
        poll();
        EXPECT_EQ(stateLabel(), tableText("UI_STATES_CONNECTING", language));
        EXPECT_TRUE(screen_->vpnSwichCell()->swichButton->is_on());
    }
    setFormKey(kAppLanguageKey, "en");
    EXPECT_EQ(said([&] { tapSettings(); }), "");
    EXPECT_NE(std::dynamic_pointer_cast<SetViewController>(pushedTop()), nullptr);
    nav_->pop_to_root_view_controller(false);
    ASSERT_TRUE(ended.wait_for_count(1));
    EXPECT_EQ(ended.values()[0].extensionMissing, ExtensionLogsMissing::kExtensionStopped);
    EXPECT_TRUE(fake_->stops().empty()) << "the app stopped the configuration itself";

    // It has ended: the person's tunnel follows.
    pollWith("vpn0", NEVPNStatus::kDisconnected);
    EXPECT_EQ(stateLabel(), tableText("UI_STATES_DISCONNECTED"));
    pollWith("vpn0", NEVPNStatus::kConnecting);
    EXPECT_EQ(stateLabel(), tableText("UI_STATES_CONNECTING"));
    EXPECT_EQ(logOnlyMark(), std::nullopt);
    EXPECT_TRUE(fake_->stops().empty());
}

// A tunnel of someone's that takes the configuration after the collection's
// tunnel ended (another app of the same user on the same service, whose
// start ends the log-only tunnel between two polls) is shown as it is and
// left running. Nothing of the log-only tunnel outlives the run either: a
// name an earlier version kept in the user defaults names no tunnel.
TEST_F(MainScreenLogTunnelTest, ATunnelThatFollowsTheLogOnlyOneIsShownAndLeftRunning) {
    addProfiles(1);
    const std::string id = identifierOf("vpn0");
    showMain();
    poll();
    // No file to fetch: the collection ends at once and lets go of its
    // tunnel, whose stop hangs.
    fake_->setResponder([](const FakeMessage &) {
        return std::optional<std::optional<ios::Data>>(std::optional<ios::Data>());
    });
    fake_->stopHangs = true;
    Recorder<LogCollection> ended;
    collect(ended);
    ASSERT_TRUE(ended.wait_for_count(1));
    fake_->drain();
    EXPECT_EQ(fake_->stops(), std::vector<std::string>{id});
    poll();
    EXPECT_EQ(stateLabel(), tableText("UI_STATES_DISCONNECTED"));

    for (const NEVPNStatus s : {NEVPNStatus::kDisconnecting, NEVPNStatus::kDisconnected,
                                NEVPNStatus::kConnecting, NEVPNStatus::kConnected}) {
        setStatus("vpn0", s);
    }
    for (int i = 0; i < 3; ++i) {
        poll();
        EXPECT_EQ(stateLabel(), tableText("UI_STATES_CONNECTED"));
    }
    EXPECT_EQ(logOnlyMark(), std::nullopt);
    fake_->drain();
    EXPECT_EQ(fake_->stops(), std::vector<std::string>{id});

    // A new run.
    ios::UserDefaults::standard().set_object(kLogOnlyKey, ios::Value("vpn0"));
    VPNManager::resetInstance();
    VPNManager::shareInstance()->setTunnelManagers(fake_);
    showMain();
    for (int i = 0; i < 3; ++i) {
        poll();
        EXPECT_EQ(stateLabel(), tableText("UI_STATES_CONNECTED"));
    }
    fake_->drain();
    EXPECT_EQ(fake_->stops(), std::vector<std::string>{id});
}

// Before the first poll has answered, a tunnel may be up while the row
// still reads disconnected: a tap on the add row, a profile or its detail
// button changes nothing yet, and the status line says to wait. Once the
// poll has answered, the last such tap is taken as the state allows: with a
// tunnel up, refused with its reason; with none, the add form opens.
TEST_F(MainScreenLogTunnelTest, BeforeTheFirstPollNoProfileChangeIsTaken) {
    addProfiles(3);
    setStatus("vpn0", NEVPNStatus::kConnected);
    showMain();
    for (const std::string language : {"en", "zh-Hans"}) {
        SCOPED_TRACE(language);
        setFormKey(kAppLanguageKey, language);
        const std::string wait = tableText("UI_MAIN_WAIT_STATUS", language);
        EXPECT_EQ(said([&] { driver.tap_row(1, 1); }), wait);
        EXPECT_EQ(said([&] { driver.tap_accessory(1, 2); }), wait);
        EXPECT_EQ(pushedTop(), nullptr);
        EXPECT_EQ(said([&] { driver.tap_row(2, 0); }), wait);
        EXPECT_EQ(nav_->presented_view_controller(), nullptr);
    }
    setFormKey(kAppLanguageKey, "en");
    EXPECT_EQ(enabledConfiguration(), "vpn0");
    EXPECT_EQ(said([&] { poll(); }), tableText("UI_MAIN_OFF_FIRST_ADD"));
    EXPECT_EQ(stateLabel(), tableText("UI_STATES_CONNECTED"));
    EXPECT_EQ(nav_->presented_view_controller(), nullptr);
    EXPECT_EQ(enabledConfiguration(), "vpn0");
    EXPECT_TRUE(fake_->stops().empty());

    // No tunnel: the add tap made before the first poll opens the form then.
    driver.show(std::make_shared<ui::ViewController>());
    setStatus("vpn0", NEVPNStatus::kDisconnected);
    showMain();
    EXPECT_EQ(said([&] { driver.tap_row(2, 0); }), tableText("UI_MAIN_WAIT_STATUS"));
    EXPECT_EQ(nav_->presented_view_controller(), nullptr);
    poll();
    EXPECT_NE(presentedForm<ConfigViewController>(), nullptr);
}

}  // namespace
}  // namespace pelk::app::test
