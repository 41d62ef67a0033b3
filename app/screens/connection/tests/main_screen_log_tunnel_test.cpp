// The main screen and the tunnels that are not the person's: the one a
// fault report starts only for the extension's logs (no login), one an
// earlier run of the app left behind, and the moments before the first poll
// has told whether any tunnel runs.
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

// The user defaults' key under which the log-only tunnel's name is kept.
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

    static std::optional<std::string> logOnlyMark() {
        return ios::UserDefaults::standard().string_for_key(kLogOnlyKey);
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
    VPNManager::shareInstance()->collectLogArchive(
        [&ended](LogCollection c) { ended.add(std::move(c)); });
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

// A run of the app that was killed during a fault report leaves the
// tunnel it started for the logs: the next run shows no connection for it
// and stops it.
TEST_F(MainScreenLogTunnelTest, ALogOnlyTunnelAnEarlierRunLeftIsStoppedNotShownConnected) {
    addProfiles(2);
    const std::string id = identifierOf("vpn0");
    setStatus("vpn0", NEVPNStatus::kConnected);
    ios::UserDefaults::standard().set_object(kLogOnlyKey, ios::Value("vpn0"));
    // A new run: a new manager reads what the earlier one left.
    VPNManager::resetInstance();
    VPNManager::shareInstance()->setTunnelManagers(fake_);
    showMain();
    poll();
    EXPECT_EQ(stateLabel(), tableText("UI_STATES_DISCONNECTED"));
    EXPECT_FALSE(screen_->vpnSwichCell()->swichButton->is_on());
    ASSERT_TRUE(settleUntil([&] { return !fake_->stops().empty(); }));
    EXPECT_EQ(fake_->stops(), std::vector<std::string>{id});
    poll();
    EXPECT_EQ(stateLabel(), tableText("UI_STATES_DISCONNECTED"));
    EXPECT_EQ(logOnlyMark(), std::nullopt);
}

// The person's own start of the configuration a log-only tunnel holds ends
// that tunnel first: the service then starts the person's instead of taking
// the start for the one already running.
TEST_F(MainScreenLogTunnelTest, ThePersonsStartEndsTheLogOnlyTunnelFirst) {
    addProfiles(1);
    const std::string id = identifierOf("vpn0");
    setStatus("vpn0", NEVPNStatus::kConnected);
    ios::UserDefaults::standard().set_object(kLogOnlyKey, ios::Value("vpn0"));
    VPNManager::resetInstance();
    VPNManager::shareInstance()->setTunnelManagers(fake_);
    bool refused = false;
    Recorder<bool> done;
    VPNManager::shareInstance()->connectVPNByConnectionConfig(
        profile("vpn0", "user0", "secret"), [&done] { done.add(true); },
        [&refused](std::string) { refused = true; });
    ASSERT_TRUE(done.wait_for_count(1));
    fake_->drain();
    EXPECT_FALSE(refused);
    EXPECT_EQ(fake_->stops(), std::vector<std::string>{id});
    ASSERT_EQ(fake_->starts().size(), 1u);
    EXPECT_TRUE(fake_->starts()[0].options.has_value());
    EXPECT_EQ(logOnlyMark(), std::nullopt);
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
