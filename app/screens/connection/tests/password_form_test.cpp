// The password-change form through the driver: pushed for a profile (as the
// profile edit form does through its factory hook) and opened from the
// login form after a first-login refusal.
#include "app/screens/connection/connection_results.h"
#include "app/screens/connection/tests/connection_test_support.h"
#include "ios_layer/uikit/terminal/terminal_view.h"

namespace pelk::app::test {
namespace {

// The tests here share one flow: put a form on screen, enter the three fields with fill(), tap
// with submit() and dismiss the alert with ok(). The result code is set on control_ before the
// submit, except where the change is held and completed by hand.
class PasswordFormTest : public ConnectionScreenTest {
protected:
    // Pushes the form the edit form's hook makes for the profile.
    std::shared_ptr<ModifyPasswordViewController> pushForm(const ConnectionConfiguration &config) {
        // The opener is the root under the form, so a pop to the root can be seen later by its
        // title "Opener".
        auto nav = showOpener();
        auto made = newModifyPasswordViewController(config);
        // The factory returns a more general type; the cast checks that it made this form and
        // gives access to config().
        auto form = std::dynamic_pointer_cast<ModifyPasswordViewController>(made);
        EXPECT_TRUE(form);
        EXPECT_EQ(form->config(), std::optional<ConnectionConfiguration>(config));
        nav->push_view_controller(made, true);
        driver.settle();
        return form;
    }

    void fill(const std::string &oldText, const std::string &newText,
              const std::string &confirmText) {
        // Fields are looked up by placeholder, so a mix-up between the old, new and confirmation
        // fields shows up in the recorded change or in the alert.
        const std::vector<std::pair<std::string, std::string>> fields = {
            {"UI_CHANGEPWD_OLDPASSWORD_TIP", oldText},
            {"UI_CHANGEPWD_NEWPASSWORD_TIP", newText},
            {"UI_CHANGEPWD_CONFIRMPASSWORD_TIP", confirmText}};
        for (const auto &[placeholder, text] : fields) {
            driver.focus(tableText(placeholder));
            // Several tests fill the same form again and again. Without the clear, a case with an
            // empty text would keep what the case before it entered, as nothing is pasted for it.
            driver.clear_field();
            if (!text.empty()) {
                driver.paste(text);
            }
        }
    }

    // The label doubles as the form's state: it changes at the tap and goes back at the alert's
    // OK.
    std::string submitLabel() { return driver.row(3, 0).text(); }
    void submit() { driver.tap_row(3, 0); }
    // Submits a change that goes out; its result arrives from a worker.
    void submitForResult() {
        // A local check raises its alert during the tap, so those tests call submit() alone; a
        // change that goes out needs the wait as well.
        submit();
        EXPECT_TRUE(settleUntilAlert()) << "no result alert";
    }
    void ok() { driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK")); }

    // A login form over the opener whose login the gateway answers with
    // "first login": after the alert's OK the change form is up, opened
    // from the login form. The returned form's block adds to blocks.
    std::shared_ptr<LoginViewController> openFromAFirstLogin(std::vector<std::string> &blocks) {
        // The order matters: the login form is presented and submitted, the request is seen, and
        // only then is the answer written, so that it answers this login.
        showOpener();
        auto login = std::make_shared<LoginViewController>();
        login->setCurrentConfig(profile("office", "alice", ""));
        login->setVpnTitleStr("office");
        // The block holds a reference to the caller's vector, so blocks must outlive the login
        // form; callers declare it before the form they get back.
        login->setReturnBlock([&blocks](const std::string &v) { blocks.push_back(v); });
        opener_->present(BaseNavigationViewController::initWithRootViewController(login), true);
        driver.settle();
        driver.focus(tableText("UI_LOGINKEY_LABEL_PASSWORD"));
        driver.paste("first");
        driver.tap_bar_button(tableText("UI_LOGIN"));
        EXPECT_TRUE(settleUntil([] { return authRequest().has_value(); }));
        writeResult("auth", ext::kLoginFirstLoginOfUser, ios::Value(ios::Dictionary{}));
        EXPECT_TRUE(settleUntilAlert());
        // The first-login alert has the same OK text as the change form's alerts, so the one
        // helper serves both.
        ok();
        return login;
    }
};

TEST_F(PasswordFormTest, TheFormShowsThreeSecureFieldsUnderTheirHeadersAndASubmitRow) {
    pushForm(profile("office", "alice", "HEX"));
    EXPECT_EQ(driver.title(), tableText("UI_CHANGEPWD_TITLE"));
    // A pushed form can be left by going back; the one opened from the login form has no bar
    // buttons at all.
    EXPECT_EQ(driver.bar_buttons(), std::vector<std::string>{"< Back"});
    const std::vector<ui::FieldInfo> fields = driver.fields();
    ASSERT_EQ(fields.size(), 3u);
    const char *placeholders[] = {"UI_CHANGEPWD_OLDPASSWORD_TIP", "UI_CHANGEPWD_NEWPASSWORD_TIP",
                                  "UI_CHANGEPWD_CONFIRMPASSWORD_TIP"};
    for (size_t i = 0; i < 3; ++i) {
        // Tags run from 1 to 3 in the order old, new, confirmation, one more than the index in the
        // list.
        EXPECT_EQ(fields[i].tag, static_cast<long>(i + 1));
        EXPECT_TRUE(fields[i].secure);
        EXPECT_EQ(fields[i].placeholder, tableText(placeholders[i]));
        EXPECT_EQ(fields[i].field->keyboard_type(), ui::KeyboardType::kAsciiCapable);
    }
    EXPECT_EQ(submitLabel(), tableText("UI_CHANGEPWD_SUBMIT"));
    // The headers are not fields, so they are looked for in the text of the whole screen.
    const std::string snapshot = driver.snapshot();
    for (const char *key : {"UI_CHANGEPWD_LABEL_OLDPWD", "UI_CHANGEPWD_LABEL_NEWPWD",
                            "UI_CHANGEPWD_LABEL_CONFIRMPWD"}) {
        EXPECT_NE(snapshot.find(tableText(key)), std::string::npos) << key;
    }
}

TEST_F(PasswordFormTest, EachFieldRefusesAnEditReaching128Bytes) {
    pushForm(profile("office", "alice", ""));
    for (const char *placeholder : {"UI_CHANGEPWD_OLDPASSWORD_TIP", "UI_CHANGEPWD_NEWPASSWORD_TIP",
                                    "UI_CHANGEPWD_CONFIRMPASSWORD_TIP"}) {
        SCOPED_TRACE(placeholder);
        driver.focus(tableText(placeholder));
        driver.paste(std::string(127, 'k'));
        // This is one character but two bytes in UTF-8: 127 + 2 = 129, so the edit is refused
        // whole and not cut in the middle of the character.
        driver.type("\xC3\xA9");
        EXPECT_EQ(driver.editing_field()->text(), std::string(127, 'k'));
        // A long paste is refused as a whole too. It is not shortened to fit, and it does not
        // replace what was there.
        driver.paste(std::string(300, 'z'));
        EXPECT_EQ(driver.editing_field()->text(), std::string(127, 'k'));
    }
}

TEST_F(PasswordFormTest, LocalChecksStopTheChangeWithTheirAlert) {
    struct Case {
        std::string oldText, newText, confirmText;
        const char *key;
    };
    // The cases fix which alert wins when several apply. An empty old password comes first,
    // whatever the others hold. Then a mismatch beats an empty new password: "o", "", "x" reports
    // the mismatch, and only two equal empty ones ask for the new password. "n " against "n" is a
    // mismatch because nothing is trimmed before comparing.
    const std::vector<Case> cases = {
        {"", "", "", "UI_CHANGEPWD_OLDPASSWORD_TIP"},
        {"", "n", "n", "UI_CHANGEPWD_OLDPASSWORD_TIP"},
        {"o", "", "", "UI_CHANGEPWD_NEWPASSWORD_TIP"},
        {"o", "", "x", "AUTH_NORMAL_MSGCODE_MODIFYPWD_RENEWPW_ERROR"},
        {"o", "x", "", "AUTH_NORMAL_MSGCODE_MODIFYPWD_RENEWPW_ERROR"},
        {"o", "new1", "new2", "AUTH_NORMAL_MSGCODE_MODIFYPWD_RENEWPW_ERROR"},
        {"o", "n ", "n", "AUTH_NORMAL_MSGCODE_MODIFYPWD_RENEWPW_ERROR"},
    };
    // One form serves all the cases, so each stopped change must also leave it ready for the next
    // submit.
    pushForm(profile("office", "alice", ""));
    for (const Case &c : cases) {
        SCOPED_TRACE("'" + c.oldText + "' '" + c.newText + "' '" + c.confirmText + "'");
        fill(c.oldText, c.newText, c.confirmText);
        submit();
        // There is no wait here: the local checks answer within the tap itself.
        ASSERT_TRUE(driver.alert());
        EXPECT_EQ(alertMessage(), tableText(c.key));
        // The label says a change is being submitted even when a local check stopped it; it is the
        // OK that puts it back.
        EXPECT_EQ(submitLabel(), tableText("UI_CHANGEPWD_SUBMITING"));
        EXPECT_FALSE(driver.editing_field()) << "editing ends at the tap";
        ok();
        EXPECT_EQ(submitLabel(), tableText("UI_CHANGEPWD_SUBMIT"));
        EXPECT_EQ(driver.title(), tableText("UI_CHANGEPWD_TITLE"));
    }
    EXPECT_EQ(control_->count("sendPasswordChange"), 0u);
    // Fields of spaces count as filled and go out untrimmed.
    control_->setPasswordResult(0x40008);
    // One space against two keeps the old and new passwords apart, so the recorded pair shows that
    // neither was trimmed or swapped.
    fill(" ", "  ", "  ");
    submitForResult();
    // Comparing the whole list also shows that this is the first change the control received.
    EXPECT_EQ(control_->changes(), (std::vector<std::pair<std::string, std::string>>{{" ", "  "}}));
    EXPECT_EQ(alertMessage(), tableText("AUTH_NORMAL_MSGCODE_MODIFYPWD_OLDPW_ERROR"));
}

TEST_F(PasswordFormTest, EveryResultCodeHasItsAlertAndOnlySuccessEndsTheForm) {
    // Codes without words of their own, such as 0x4000e, 0x30001, 0 and -1, fall back to the
    // general failure text. 0x40000 is left out because success would close the form the loop goes
    // on using.
    const std::vector<std::pair<int, const char *>> codes = {
        {0x40001, "AUTH_NORMAL_MSGCODE_MODIFYPWD_FAILL"},
        {0x40002, "AUTH_NORMAL_MSGCODE_MODIFYPWD_LEN_ERROR"},
        {0x40003, "AUTH_NORMAL_MSGCODE_MODIFYPWD_NUMNUM_ERROR"},
        {0x40004, "AUTH_NORMAL_MSGCODE_MODIFYPWD_CHARNUM_ERROR"},
        {0x40005, "AUTH_NORMAL_MSGCODE_MODIFYPWD_NEWOLDPW_SAME"},
        {0x40006, "AUTH_NORMAL_MSGCODE_MODIFYPWD_NAMEPW_SAME"},
        {0x40007, "AUTH_NORMAL_MSGCODE_MODIFYPWD_NOMIXLOWERUPPER"},
        {0x40008, "AUTH_NORMAL_MSGCODE_MODIFYPWD_OLDPW_ERROR"},
        {0x40009, "AUTH_NORMAL_MSGCODE_MODIFYPWD_RENEWPW_ERROR"},
        {0x4000a, "AUTH_NORMAL_MSGCODE_MODIFYPWD_FAIL_BECAUSE_SAVING"},
        {0x4000b, "AUTH_NORMAL_MSGCODE_MODIFYPWD_ISHIGH_ERROR"},
        {0x4000c, "AUTH_NORMAL_MSGCODE_MODIFYPWD_ISMIDDLE_ERROR"},
        {0x4000d, "AUTH_NORMAL_MSGCODE_MODIFYPWD_ISLOW_ERROR"},
        {0x4000e, "AUTH_NORMAL_MSGCODE_MODIFYPWD_FAILL"},
        // The gateway never answered: it may have made the change.
        {0x40012, "AUTH_NORMAL_MSGCODE_MODIFYPWD_NO_ANSWER"},
        {0x30001, "AUTH_NORMAL_MSGCODE_MODIFYPWD_FAILL"},
        {0, "AUTH_NORMAL_MSGCODE_MODIFYPWD_FAILL"},
        {-1, "AUTH_NORMAL_MSGCODE_MODIFYPWD_FAILL"},
        // The change never reached the service: the main screen's words.
        {kModifyPasswordNoService, "UI_VPN_SERVICE_NOT_RUNNING"},
        {kModifyPasswordNoTunnel, "UI_CHANGEPWD_NO_TUNNEL"},
    };
    storeProfile(profile("office", "alice", "HEX"));
    // Counting starts before the form exists, so a notification posted at any point in the loop
    // would be noticed.
    NotificationCount success(kModifySuccessNotification);
    pushForm(profile("office", "alice", "HEX"));
    for (const auto &[code, key] : codes) {
        SCOPED_TRACE(code);
        // The code must be in place before the tap, as the control answers the change with it.
        control_->setPasswordResult(code);
        fill("old", "new", "new");
        submitForResult();
        EXPECT_EQ(alertMessage(), tableText(key));
        ok();
        EXPECT_EQ(driver.title(), tableText("UI_CHANGEPWD_TITLE"));
        EXPECT_EQ(submitLabel(), tableText("UI_CHANGEPWD_SUBMIT"));
    }
    // After all the failures the stored password is untouched: only a success may blank it, since
    // after a failure the old one may still be right.
    EXPECT_EQ(*storedProfile("office")->password(), "HEX");
    EXPECT_EQ(success.count(), 0);
    // The table itself, for the codes the form cannot be shown.
    EXPECT_STREQ(modifyPasswordAlertKey(0x40000), "UI_CHANGEPWD_SUBMIT_SUCCESS");
    // This has the same 32 bits as -1 and gets the same general text.
    EXPECT_STREQ(modifyPasswordAlertKey(0xFFFFFFFF), "AUTH_NORMAL_MSGCODE_MODIFYPWD_FAILL");
}

// Return in the confirmation is the submit row, in the form pushed for a
// profile and in the one the login form presents (which has no bar button
// to submit with); on the terminal Enter goes from field to field and
// submits from the last.
TEST_F(PasswordFormTest, ReturnInTheConfirmationSubmits) {
    using ui::term::Key;
    struct Case {
        const char *name;
        bool pushed;
        bool terminal;
    };
    // The four cases cross how the form was opened with what sends the key, as each pair reaches
    // the submit in its own way.
    const std::vector<Case> cases = {{"pushed, driver", true, false},
                                     {"pushed, terminal", true, true},
                                     {"presented, driver", false, false},
                                     {"presented, terminal", false, true}};
    // A refusal gives every case the same alert to wait for, and no case ends in the closing that
    // follows a success.
    control_->setPasswordResult(0x40005);
    // The control lives through all the cases and its count keeps growing, so the expected total
    // is carried along: 1, 2, 3, then 4.
    size_t sent = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pushed) {
            pushForm(profile("office", "alice", ""));
        } else {
            // The presented form is built without a profile and is the root of its own navigation
            // controller, so there is nothing to go back to.
            showOpener();
            opener_->present(BaseNavigationViewController::initWithRootViewController(
                                 std::make_shared<ModifyPasswordViewController>()),
                             true);
            driver.settle();
        }
        ASSERT_EQ(driver.title(), tableText("UI_CHANGEPWD_TITLE"));
        if (c.terminal) {
            ui::term::TerminalView view(driver);
            auto press = [&](Key key, std::string text = {}) {
                // The screen is drawn before each key, so that the key meets what the key before
                // it left behind.
                view.render(80, 24);
                view.handle({key, std::move(text)});
                driver.settle();
                EXPECT_EQ(view.status(), "");
            };
            press(Key::kEnter);  // into the old password
            // Each round types a text and presses Enter. "old" moves on to the new password, the
            // first "new" moves on to the confirmation, and the Enter after the second "new"
            // submits.
            for (const char *text : {"old", "new", "new"}) {
                press(Key::kText, text);
                press(Key::kEnter);
            }
        } else {
            fill("old", "new", "new");
            // The Return goes to the field being edited, so the confirmation is focused
            // explicitly.
            driver.focus(tableText("UI_CHANGEPWD_CONFIRMPASSWORD_TIP"));
            // False means that the form handled the key itself; in the other two fields the same
            // call gives true.
            EXPECT_FALSE(driver.press_return()) << "the form takes the Return";
        }
        ASSERT_TRUE(settleUntilAlert()) << "nothing submitted\n" << driver.snapshot();
        // The count must rise by exactly one, so a Return that submitted twice would fail here.
        EXPECT_EQ(control_->count("sendPasswordChange"), ++sent);
        EXPECT_EQ(control_->changes().back(), (std::pair<std::string, std::string>{"old", "new"}));
        EXPECT_EQ(alertMessage(), tableText("AUTH_NORMAL_MSGCODE_MODIFYPWD_NEWOLDPW_SAME"));
        EXPECT_FALSE(driver.editing_field());
        ok();
    }

    // Return in the old or the new password moves on and submits nothing.
    pushForm(profile("office", "alice", ""));
    for (const char *placeholder :
         {"UI_CHANGEPWD_OLDPASSWORD_TIP", "UI_CHANGEPWD_NEWPASSWORD_TIP"}) {
        driver.focus(tableText(placeholder));
        // True in these fields: the Return is left to its usual effect of moving on. Both fields
        // are empty, so a submit by mistake would raise the local check's alert, which is ruled
        // out below.
        EXPECT_TRUE(driver.press_return());
    }
    driver.settle();
    EXPECT_FALSE(driver.alert());
    EXPECT_EQ(control_->count("sendPasswordChange"), sent);
}

TEST_F(PasswordFormTest, ASubmitWhileOneIsOutstandingIsIgnored) {
    // The control keeps the completion until the test calls it, which holds the form in its
    // submitting state long enough for a second tap.
    control_->holdPasswordChanges();
    pushForm(profile("office", "alice", ""));
    fill("old", "new", "new");
    submit();
    EXPECT_EQ(submitLabel(), tableText("UI_CHANGEPWD_SUBMITING"));
    submit();
    // The second tap is dropped and not queued: the count is still 1, and no further change goes
    // out when the first one is answered.
    EXPECT_EQ(control_->count("sendPasswordChange"), 1u);
    control_->completePasswordChange(0x40002);
    ASSERT_TRUE(settleUntilAlert());
    EXPECT_EQ(alertMessage(), tableText("AUTH_NORMAL_MSGCODE_MODIFYPWD_LEN_ERROR"));
    ok();
    // The OK makes the form accept a submit again. The fields are not filled a second time, so
    // this also shows that a refusal leaves their text in place.
    submit();
    EXPECT_EQ(control_->count("sendPasswordChange"), 2u);
}

TEST_F(PasswordFormTest, SuccessPushedForAProfileBlanksItsPasswordPostsAndPopsToTheRoot) {
    // The second profile is there to show that only the one the form was pushed for is changed.
    storeProfile(profile("lab", "carol", "LABHEX"));
    storeProfile(profile("office", "alice", "HEX"));
    control_->setPasswordResult(0x40000);
    NotificationCount success(kModifySuccessNotification);
    pushForm(profile("office", "alice", "HEX"));
    fill("old", "new", "new");
    submitForResult();
    EXPECT_EQ(alertMessage(), tableText("UI_CHANGEPWD_SUBMIT_SUCCESS"));
    // Success works in two steps. The stored password is blanked as the result arrives, before the
    // alert is answered; the notification and the pop wait for the OK.
    EXPECT_EQ(*storedProfile("office")->password(), "") << "blanked with the result";
    EXPECT_EQ(success.count(), 0) << "posted at OK";
    ok();
    EXPECT_EQ(success.count(), 1);
    EXPECT_EQ(driver.title(), "Opener");
    EXPECT_EQ(*storedProfile("lab")->password(), "LABHEX");
    EXPECT_EQ(*storedProfile("office")->userName(), "alice");
}

TEST_F(PasswordFormTest, SuccessForAProfileNotStoredChangesNothingStored) {
    storeProfile(profile("lab", "carol", "LABHEX"));
    control_->setPasswordResult(0x40000);
    NotificationCount success(kModifySuccessNotification);
    // The form's profile was never stored, so there is nothing to blank. The success must neither
    // touch another profile nor store this one, yet the notification is still posted.
    pushForm(profile("office", "alice", "HEX"));
    fill("old", "new", "new");
    submitForResult();
    ok();
    EXPECT_EQ(success.count(), 1);
    EXPECT_EQ(*storedProfile("lab")->password(), "LABHEX");
    EXPECT_FALSE(storedProfile("office"));
}

TEST_F(PasswordFormTest, OpenedFromTheLoginFormSuccessClosesBothFormsAndCallsTheBlock) {
    storeProfile(profile("office", "alice", "STORED"));
    control_->setPasswordResult(0x40000);
    NotificationCount success(kModifySuccessNotification);
    std::vector<std::string> blocks;
    auto login = openFromAFirstLogin(blocks);
    ASSERT_EQ(driver.title(), tableText("UI_CHANGEPWD_TITLE"));
    EXPECT_EQ(driver.bar_buttons(), std::vector<std::string>{}) << "no way out but a change";

    // A refusal keeps both.
    control_->setPasswordResult(0x40005);
    // A new password equal to the old one passes the local checks; the refusal comes from the
    // control's code.
    fill("first", "first", "first");
    submitForResult();
    ok();
    EXPECT_EQ(driver.title(), tableText("UI_CHANGEPWD_TITLE"));
    // The login form's block must stay silent while a change is still possible, as the opener
    // takes a call as the end of the login form.
    EXPECT_TRUE(blocks.empty());

    control_->setPasswordResult(0x40000);
    fill("first", "Second2", "Second2");
    submitForResult();
    EXPECT_EQ(alertMessage(), tableText("UI_CHANGEPWD_SUBMIT_SUCCESS"));
    ok();
    // The opener hears that the password changed, not a cancel: the tunnel
    // waits on for the login with the new password.
    EXPECT_EQ(blocks, std::vector<std::string>{kLoginReturnPasswordChanged});
    EXPECT_EQ(success.count(), 1);
    EXPECT_EQ(driver.title(), "Opener");
    // The opener presented the navigation controller that holds the login form, so with nothing
    // presented both forms are gone.
    EXPECT_FALSE(opener_->presented_view_controller());
    EXPECT_EQ(*storedProfile("office")->password(), "STORED") << "the form has no profile";
    EXPECT_EQ(control_->changes().back(),
              (std::pair<std::string, std::string>{"first", "Second2"}));
    // Lets go of the login form while blocks, which its block writes to, still exists.
    login.reset();
}

// Opened from the login form, the form has no way back; when the tunnel it
// was to change the password through has ended (or the service with it),
// no change can come, so the alert says why and its OK closes both forms.
TEST_F(PasswordFormTest, OpenedFromTheLoginFormWithoutATunnelTheAlertClosesBothForms) {
    // With the same two codes a form pushed for a profile stays up, as it can be left by going
    // back. Here the form has to close itself.
    const std::vector<std::pair<int, const char *>> cases = {
        {kModifyPasswordNoTunnel, "UI_CHANGEPWD_NO_TUNNEL"},
        {kModifyPasswordNoService, "UI_VPN_SERVICE_NOT_RUNNING"},
    };
    for (const auto &[code, key] : cases) {
        SCOPED_TRACE(key);
        // The counter and the blocks are new for each code, so the expectations below cover one
        // opening only.
        NotificationCount success(kModifySuccessNotification);
        std::vector<std::string> blocks;
        auto login = openFromAFirstLogin(blocks);
        ASSERT_EQ(driver.title(), tableText("UI_CHANGEPWD_TITLE"));

        control_->setPasswordResult(code);
        fill("first", "Second2", "Second2");
        submitForResult();
        EXPECT_EQ(alertMessage(), tableText(key));
        ok();
        EXPECT_EQ(driver.title(), "Opener") << "the forms stay with no way out";
        EXPECT_FALSE(opener_->presented_view_controller());
        // No password changed: the opener hears that the login is over, not
        // that a login with a new password is to follow.
        EXPECT_EQ(blocks, std::vector<std::string>{kLoginReturnCancelled});
        EXPECT_EQ(success.count(), 0);
        login.reset();
    }
}

}  // namespace
}  // namespace pelk::app::test
