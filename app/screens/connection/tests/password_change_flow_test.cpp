// The password changes as a person meets them on the main screen: after a
// first login, through the login form the main screen opened and the
// password form that form opened. It ends with one login form for the new
// password over a main screen that is on screen and presents again.
#include "app/screens/connection/connection_results.h"
#include "app/screens/connection/tests/main_screen_test_support.h"
#include "app/services/localized_text.h"

namespace pelk::app::test {
namespace {

using ios::NEVPNStatus;

class PasswordChangeFlowTest : public MainScreenTest {
protected:
    // One profile without a stored password, switched on; the extension's
    // results lead the main screen to its login form.
    void upToTheLoginForm() {
        addProfiles(1, false);
        showMain();
        poll();
        driver.toggle(0, 0);
        pollWith("vpn0", NEVPNStatus::kConnecting);
        control_->setRunning(true);
        writeResult("firstConnect", 0, ios::Value(ios::Dictionary{{"CauthType", ios::Value("0")}}));
        writeResult("linkSel", 0);
        ASSERT_TRUE(settleUntil([&] { return presentedForm<LoginViewController>() != nullptr; }));
    }

    void typeInto(const std::string &label, const std::string &text) {
        driver.focus(label);
        driver.clear_field();
        driver.paste(text);
    }

    bool switchOn() { return screen_->vpnSwichCell()->swichButton->is_on(); }

    void ok() { driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK")); }

    // Fills the password form on screen and submits it; the change succeeds.
    void changePassword() {
        control_->setPasswordResult(kModifyPasswordSucceeded);
        typeInto(tableText("UI_CHANGEPWD_OLDPASSWORD_TIP"), "Old-pass1");
        typeInto(tableText("UI_CHANGEPWD_NEWPASSWORD_TIP"), "New-pass2");
        typeInto(tableText("UI_CHANGEPWD_CONFIRMPASSWORD_TIP"), "New-pass2");
        driver.tap_row(3, 0);
        ASSERT_TRUE(settleUntilAlert());
        EXPECT_EQ(alertMessage(), tableText("UI_CHANGEPWD_SUBMIT_SUCCESS"));
        ok();
        driver.settle();
    }

    // The login form's user logs in for the first time; the gateway asks
    // for a new password, which the password form then sets.
    void firstLoginThenChange() {
        typeInto(tableText("UI_LOGINKEY_LABEL_USERNAME"), "alice");
        typeInto(tableText("UI_LOGINKEY_LABEL_PASSWORD"), "Old-pass1");
        driver.tap_bar_button(tableText("UI_LOGIN"));
        ASSERT_TRUE(settleUntil([] { return authRequest().has_value(); }));
        writeResult("auth", ext::kLoginFirstLoginOfUser, ios::Value(ios::Dictionary{}));
        ASSERT_TRUE(settleUntilAlert());
        EXPECT_EQ(alertMessage(), tableText("AUTH_MSGCODE_LOGIN_USER_FIRST_LOGIN_ERROR"));
        ok();
        ASSERT_EQ(driver.title(), tableText("UI_CHANGEPWD_TITLE"));
        changePassword();
    }

    // The main screen is in the window and presents what it is asked to: a
    // main screen that believes it is off screen shows nothing any more.
    void expectTheMainScreenPresents() {
        ASSERT_NE(nav_->view()->window(), nullptr) << "the main screen left the window";
        ASSERT_EQ(nav_->presented_view_controller(), nullptr);
        pollWith("vpn0", NEVPNStatus::kConnected);
        writeResult("cnem", 0xb0000);
        driver.advance(ConnectViewController::kMonitorInterval);
        ASSERT_TRUE(settleUntilAlert());
        EXPECT_EQ(alertMessage(), tableText("UI_MAIN_OFFLINE_FORCED"));
    }
};

// A first login: the login form's refusal opens the password form, whose
// success closes both forms and leaves one login form, for the new
// password, over a working main screen; the tunnel that waits for that
// login is not stopped.
TEST_F(PasswordChangeFlowTest, AFirstLoginsChangeAsksOnceForTheNewPassword) {
    upToTheLoginForm();
    const std::shared_ptr<LoginViewController> first = presentedForm<LoginViewController>();
    firstLoginThenChange();
    const std::shared_ptr<LoginViewController> next = presentedForm<LoginViewController>();
    ASSERT_NE(next, nullptr) << "no login form for the new password";
    EXPECT_NE(next, first);
    EXPECT_EQ(driver.title(), "vpn0");
    EXPECT_EQ(next->currentConfig().connectionName(), "vpn0");
    EXPECT_EQ(control_->count("disconnect"), 0u) << "the waiting tunnel was stopped";
    EXPECT_TRUE(switchOn());
    EXPECT_TRUE(consoleLinesWith("login form not shown").empty());

    // The new password logs in through the tunnel that waits.
    typeInto(tableText("UI_LOGINKEY_LABEL_PASSWORD"), "New-pass2");
    driver.tap_bar_button(tableText("UI_LOGIN"));
    ASSERT_TRUE(settleUntil([] { return authRequest().has_value(); }));
    EXPECT_EQ(control_->count("connect vpn0"), 1u) << "only the switch started a tunnel";
    writeResult("auth", 0x20000, ios::Value(ios::Dictionary{}));
    writeResult("cnem", 0x70000);
    ASSERT_TRUE(settleUntil([&] { return nav_->presented_view_controller() == nullptr; }));
    EXPECT_FALSE(ConnectViewController::connectionWaiterFlag());
    expectTheMainScreenPresents();
}

// The tunnel that waits for the new password ends under the form (its
// extension killed): the login starts a tunnel of its own, which the
// status poll does not answer with a second login form over the first;
// the login connects, the form closes, and the next connection gets its
// waiter again.
TEST_F(PasswordChangeFlowTest, TheFormsOwnTunnelAfterTheChangeOpensNoSecondForm) {
    upToTheLoginForm();
    firstLoginThenChange();
    const std::shared_ptr<LoginViewController> form = presentedForm<LoginViewController>();
    ASSERT_NE(form, nullptr);
    control_->setRunning(false);
    pollWith("vpn0", NEVPNStatus::kDisconnected);

    typeInto(tableText("UI_LOGINKEY_LABEL_PASSWORD"), "New-pass2");
    driver.tap_bar_button(tableText("UI_LOGIN"));
    ASSERT_TRUE(settleUntil([&] { return control_->count("connect vpn0") == 2; }))
        << "the login did not start a tunnel of its own";
    control_->setRunning(true);
    pollWith("vpn0", NEVPNStatus::kConnecting);
    // The new extension asks for credentials as every start does.
    writeResult("firstConnect", 0, ios::Value(ios::Dictionary{{"CauthType", ios::Value("0")}}));
    writeResult("linkSel", 0);
    ASSERT_TRUE(settleUntil([] { return ConnectViewController::runningWaiters() == 0; }));
    driver.settle();
    EXPECT_EQ(form->navigation_controller()->presented_view_controller(), nullptr)
        << "a second login form opened over the first";

    writeResult("auth", 0x20000, ios::Value(ios::Dictionary{}));
    writeResult("cnem", 0x70000);
    ASSERT_TRUE(settleUntil([&] { return nav_->presented_view_controller() == nullptr; }))
        << "the form stayed after its login connected";
    EXPECT_FALSE(ConnectViewController::connectionWaiterFlag());
    expectTheMainScreenPresents();
}

}  // namespace
}  // namespace pelk::app::test
