// The login form through the driver, with a fake tunnel control and the
// extension's results written into the shared keychain as the extension
// writes them.
#include <tuple>

#include "app/screens/connection/connection_results.h"
#include "app/screens/connection/tests/connection_test_support.h"
#include "ios_layer/uikit/terminal/terminal_view.h"

namespace pelk::app::test {
namespace {

constexpr uint32_t kAuthFailed = 0x30001;
constexpr uint32_t kTunnelFailed = 0x70001;

class LoginFormTest : public ConnectionScreenTest {
protected:
    void TearDown() override {
        form_.reset();
        ConnectionScreenTest::TearDown();
    }

    std::shared_ptr<LoginViewController> openLogin(const ConnectionConfiguration &config) {
        showOpener();
        form_ = std::make_shared<LoginViewController>();
        form_->setCurrentConfig(config);
        form_->setVpnTitleStr(config.connectionName().value_or(""));
        form_->setReturnBlock([this](const std::string &value) {
            blocks_.push_back(value);
            control_->note("block " + value);
        });
        opener_->present(BaseNavigationViewController::initWithRootViewController(form_), true);
        driver.settle();
        return form_;
    }

    std::string userLabel() { return tableText("UI_LOGINKEY_LABEL_USERNAME"); }
    std::string passwordLabel() { return tableText("UI_LOGINKEY_LABEL_PASSWORD"); }
    std::string loginTitle() { return tableText("UI_LOGIN"); }
    std::string loggingInTitle() { return tableText("UI_LOGINING"); }

    void enter(const std::string &user, const std::string &password) {
        driver.focus(userLabel());
        driver.clear_field();
        if (!user.empty()) {
            driver.paste(user);
        }
        driver.focus(passwordLabel());
        driver.clear_field();
        if (!password.empty()) {
            driver.paste(password);
        }
    }

    ui::FieldInfo field(long tag) {
        for (const ui::FieldInfo &f : driver.fields()) {
            if (f.tag == tag) {
                return f;
            }
        }
        ADD_FAILURE() << "no field with tag " << tag;
        return {};
    }

    // Taps the login button and waits for the request the form writes.
    ios::Dictionary tapLoginForRequest() {
        driver.tap_bar_button(loginTitle());
        EXPECT_TRUE(settleUntil([] { return authRequest().has_value(); }))
            << "no request was written";
        const std::optional<ios::Value> stored = authRequest();
        const ios::Dictionary *d = stored ? stored->as_dictionary() : nullptr;
        return d != nullptr ? *d : ios::Dictionary{};
    }

    static std::string requestPassword(const ios::Dictionary &request) {
        const ios::Dictionary *content = ios::dictionary_for_key(request, "content");
        const std::string *p = content ? ios::string_for_key(*content, "password") : nullptr;
        return p != nullptr ? *p : std::string();
    }

    bool formShown() { return driver.title() == "office"; }

    std::shared_ptr<LoginViewController> form_;
    std::vector<std::string> blocks_;
};

TEST_F(LoginFormTest, FocusFollowsTheStoredUserNameAndTheButtonFollowsBothFields) {
    struct Case {
        std::string stored;
        std::string shown;
        long focused;
    };
    for (const Case &c : std::vector<Case>{{"alice", "alice", LoginViewController::kPasswordTag},
                                           {"", "", LoginViewController::kUserNameTag},
                                           {"   ", "", LoginViewController::kUserNameTag},
                                           {"(null)", "", LoginViewController::kUserNameTag}}) {
        SCOPED_TRACE("stored user name '" + c.stored + "'");
        auto form = openLogin(profile("office", c.stored, ""));
        EXPECT_EQ(driver.title(), "office");
        EXPECT_EQ(
            driver.bar_buttons(),
            (std::vector<std::string>{tableText("UI_CHANGEPWD_PUSHBUTTON_CANCEL"), loginTitle()}));
        EXPECT_EQ(field(LoginViewController::kUserNameTag).text, c.shown);
        EXPECT_TRUE(field(LoginViewController::kPasswordTag).secure);
        EXPECT_TRUE(field(c.focused).editing);
        EXPECT_FALSE(form->loginButton()->enabled());
        EXPECT_EQ(form->loginButton()->title_color(), ui::Color::gray());
        EXPECT_FALSE(driver.row(tableText("UI_REMBERSWTCH")).switch_on.value_or(true));
    }

    // The button: a valid password and a valid user name.
    auto form = openLogin(profile("office", "", ""));
    driver.focus(passwordLabel());
    driver.type("   ");
    EXPECT_FALSE(form->loginButton()->enabled()) << "a password of spaces";
    driver.type("x");
    EXPECT_FALSE(form->loginButton()->enabled()) << "no user name";
    driver.focus(userLabel());
    driver.type("bob");
    EXPECT_TRUE(form->loginButton()->enabled());
    EXPECT_EQ(form->loginButton()->title_color(), linkBlueColor());
    driver.clear_field();
    EXPECT_FALSE(form->loginButton()->enabled());
    EXPECT_EQ(form->loginButton()->title_color(), ui::Color::gray());
}

TEST_F(LoginFormTest, APasswordEditReaching128BytesIsUndone) {
    auto form = openLogin(profile("office", "alice", ""));
    driver.focus(passwordLabel());
    const std::string full(127, 'p');
    driver.paste(full);
    EXPECT_EQ(field(LoginViewController::kPasswordTag).text, full);
    driver.type("q");
    EXPECT_EQ(field(LoginViewController::kPasswordTag).text, full);
    driver.backspace(2);
    const std::string shorter(125, 'p');
    driver.type("\xC3\xA9");  // 2 bytes: 127 in all, accepted
    EXPECT_EQ(field(LoginViewController::kPasswordTag).text, shorter + "\xC3\xA9");
    driver.type("\xE4\xB8\xAD");  // 3 more would make 130
    EXPECT_EQ(field(LoginViewController::kPasswordTag).text, shorter + "\xC3\xA9");
    EXPECT_TRUE(form->loginButton()->enabled());
}

TEST_F(LoginFormTest, ALongUserNameIsCutBetweenWholeCharactersAndNotWhileComposing) {
    struct Case {
        std::string name;
        std::string pasted;
        std::string kept;
    };
    const std::string e_acute = "e\xCC\x81";  // one character of 3 bytes
    const std::string zhong = "\xE4\xB8\xAD";
    const std::vector<Case> cases = {
        {"ascii", std::string(300, 'a'), std::string(255, 'a')},
        {"a wide character crossing 255", std::string(254, 'a') + zhong + std::string(43, 'b'),
         std::string(254, 'a')},
        {"a combining sequence crossing 255",
         std::string(253, 'a') + e_acute + std::string(44, 'c'), std::string(253, 'a')},
        {"exactly 255", std::string(252, 'a') + zhong + std::string(45, 'd'),
         std::string(252, 'a') + zhong},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        openLogin(profile("office", "", ""));
        driver.focus(userLabel());
        driver.paste(c.pasted);
        EXPECT_EQ(field(LoginViewController::kUserNameTag).text, c.kept);
    }
}

// Whether a field's composing range is in place when its change goes out
// (the form can only then tell a composition from typed text).
bool compositionVisibleInChange(ui::UiDriver &driver) {
    auto holder = std::make_shared<BaseViewController>();
    auto field = std::make_shared<ui::TextField>(ui::Rect(0, 0, 100, 30));
    bool seen = false;
    field->add_target(ui::kEditingChanged, [&seen](ui::Control &c) {
        seen = static_cast<ui::TextField &>(c).marked_text_range().has_value();
    });
    holder->view()->add_subview(field);
    driver.show(holder);
    field->become_first_responder();
    field->set_marked_text("z");
    return seen;
}

TEST_F(LoginFormTest, NothingIsCutWhileAUserNameIsComposed) {
    if (!compositionVisibleInChange(driver)) {
        GTEST_SKIP() << "this text field sends its change before the composition is in place";
    }
    openLogin(profile("office", "", ""));
    driver.focus(userLabel());
    driver.paste(std::string(250, 'a'));
    driver.compose(std::string(10, 'z'));
    EXPECT_EQ(field(LoginViewController::kUserNameTag).text.size(), 260u);
    driver.commit(std::string(4, 'Z') + "\xE4\xB8\xAD");
    EXPECT_EQ(field(LoginViewController::kUserNameTag).text,
              std::string(250, 'a') + std::string(4, 'Z'));
}

TEST_F(LoginFormTest, TheRequestCarriesExactlyTheCredentialsAndATunnelStartsOnlyWhenNoneRuns) {
    const std::string password = "S3cret \xE5\xAF\x86";
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "a tunnel runs" : "no tunnel runs");
        ext::KeyChainManager::getInstance().deleteItem(ext::kTransBridgeForAppexKey);
        control_->setRunning(running);
        const size_t connectsBefore = control_->count("connect office");
        openLogin(profile("office", "", ""));
        enter("alice", password);
        const ios::Dictionary request = tapLoginForRequest();
        EXPECT_EQ(driver.bar_buttons().back(), loggingInTitle());

        ASSERT_EQ(request.size(), 3u) << ios::describe(ios::Value(request));
        EXPECT_EQ(ios::string_for_key(request, "source") != nullptr
                      ? *ios::string_for_key(request, "source")
                      : "",
                  "ui");
        EXPECT_EQ(*ios::string_for_key(request, "type"), "auth");
        const ios::Dictionary *content = ios::dictionary_for_key(request, "content");
        ASSERT_NE(content, nullptr);
        EXPECT_EQ(content->size(), 2u);
        EXPECT_EQ(*ios::string_for_key(*content, "username"), "alice");
        const std::string hex = requestPassword(request);
        EXPECT_EQ(hex.size(), 64u);
        EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        EXPECT_EQ(opensslDecrypt(hex), password);
        EXPECT_EQ(control_->count("connect office") - connectsBefore, running ? 0u : 1u);
        if (!running) {
            // The tunnel the form starts takes the credentials with its
            // start: an extension that begins to wait for them clears any
            // request written before.
            const std::optional<ConnectionConfiguration> start = control_->lastStart();
            ASSERT_TRUE(start);
            EXPECT_EQ(start->userName(), std::optional<std::string>("alice"));
            EXPECT_EQ(opensslDecrypt(start->password().value_or("")), password);
            EXPECT_EQ(start->serverAddress(), std::optional<std::string>("198.18.0.1"));
        }
        EXPECT_EQ(logText().find(password), std::string::npos) << "the password reached the log";

        // A second tap while the form waits is ignored.
        const size_t lookups = control_->count("isTunnelRunning");
        driver.tap_bar_button(loggingInTitle());
        EXPECT_EQ(control_->count("isTunnelRunning"), lookups);

        writeResult("auth", kAuthFailed, ios::Value(ios::Dictionary{}));
        ASSERT_TRUE(settleUntilAlert());
        EXPECT_FALSE(authRequest().has_value()) << "the credentials rest after the wait";
        driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
    }
}

// The tunnel that was to take the credentials ends while the form waits
// (its extension killed, the service restarted): nobody would answer, so
// the login starts a tunnel of its own that takes them with its start.
TEST_F(LoginFormTest, ATunnelThatEndsDuringTheLoginGivesWayToOneThatTakesTheCredentials) {
    control_->setRunning(true);
    openLogin(profile("office", "", ""));
    enter("alice", "pw 1");
    tapLoginForRequest();
    EXPECT_EQ(control_->count("connect office"), 0u);
    control_->setRunning(false);
    ASSERT_TRUE(settleUntil([&] { return control_->count("connect office") == 1; }))
        << "the login waits for a tunnel that has ended";
    const std::optional<ConnectionConfiguration> start = control_->lastStart();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->userName(), std::optional<std::string>("alice"));
    EXPECT_EQ(opensslDecrypt(start->password().value_or("")), "pw 1");
    EXPECT_EQ(driver.bar_buttons().back(), loggingInTitle());
    writeResult("auth", ext::kLoginAccepted, ios::Value(ios::Dictionary{}));
    writeResult("cnem", kTunnelUp);
    ASSERT_TRUE(settleUntil([&] { return !formShown(); }));
    EXPECT_EQ(blocks_, std::vector<std::string>{"0"});
    EXPECT_FALSE(driver.alert().has_value());
}

TEST_F(LoginFormTest, EveryRefusedLoginHasItsAlertAndFollowUp) {
    struct Case {
        std::string name;
        std::optional<uint32_t> code;
        std::string key;
        std::string log;
        enum { kStays, kPasswordForm, kCloses } after;
    };
    const std::vector<Case> cases = {
        // The login's connection failed or closed: no refusal of the password.
        {"0x30001", 0x30001, "AUTH_MSGCODE_LOGIN_CONNECTION_FAIL", "auth failed", Case::kStays},
        {"0x30004", 0x30004, "AUTH_MSGCODE_LOGIN_FAIL", "userName or secret is error",
         Case::kStays},
        {"0x3000f", 0x3000f, "AUTH_MSGCODE_LOGIN_FAIL", "userName or secret is error",
         Case::kStays},
        {"0x30005", 0x30005, "AUTH_MSGCODE_LOGIN_USEROVERTOP_ERROR", "users is limited",
         Case::kStays},
        {"0x30006", 0x30006, "AUTH_MSGCODE_LOGIN_USER_FIRST_LOGIN_ERROR", "users is limited",
         Case::kPasswordForm},
        {"0x30008", 0x30008, "AUTH_MSGCODE_LOGIN_USEREXPIREWEAK_ERROR", "users is limited",
         Case::kCloses},
        {"host identity refused", 0x30002, "AUTH_MSGCODE_LOGIN_HOSTID_REJECTED", "auth failed",
         Case::kStays},
        {"certificate not verified", 0x3000b, "AUTH_MSGCODE_LOGIN_CERT_VERIFY", "auth failed",
         Case::kStays},
        {"request too long", 0x30011, "AUTH_MSGCODE_LOGIN_REQUEST_TOO_LONG", "auth failed",
         Case::kStays},
        {"no answer", 0x30012, "AUTH_MSGCODE_LOGIN_NO_ANSWER", "auth failed", Case::kStays},
        {"refused (-13)", 0x30007, "AUTH_MSGCODE_LOGIN_FAIL", "userName or secret is error",
         Case::kStays},
        {"other 0x70000", 0x70000, "AUTH_MSGCODE_LOGIN_FAIL", "userName or secret is error",
         Case::kStays},
        {"no result", std::nullopt, "AUTH_MSGCODE_LOGIN_FAIL", "userName or secret is error",
         Case::kStays},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ext::KeyChainManager::getInstance().deleteItem(ext::kVpnInfoKey);
        storeProfile(profile("office", "old", "STORED"));
        blocks_.clear();
        auto form = openLogin(profile("office", "", ""));
        enter("alice", "pw");
        tapLoginForRequest();
        writeResult("auth", c.code, ios::Value(ios::Dictionary{}));
        ASSERT_TRUE(settleUntilAlert());
        EXPECT_EQ(alertMessage(), tableText(c.key));
        EXPECT_EQ(driver.alert()->actions,
                  std::vector<std::string>{tableText("UI_CHANGEPWD_PUSHBUTTON_OK")});
        EXPECT_NE(logText().find(c.log), std::string::npos);
        driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
        EXPECT_EQ(form->loginButton()->title(), loginTitle());
        EXPECT_FALSE(form->loggingIn());
        const std::optional<ConnectionConfiguration> stored = storedProfile("office");
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored->userName(), "old") << "a refusal changes nothing stored";
        EXPECT_EQ(*stored->password(), "STORED");
        switch (c.after) {
            case Case::kStays:
                EXPECT_TRUE(formShown());
                EXPECT_TRUE(blocks_.empty());
                break;
            case Case::kPasswordForm:
                EXPECT_EQ(driver.title(), tableText("UI_CHANGEPWD_TITLE"));
                EXPECT_TRUE(blocks_.empty());
                break;
            case Case::kCloses:
                EXPECT_EQ(driver.title(), "Opener");
                EXPECT_EQ(blocks_, std::vector<std::string>{"1"});
                break;
        }
    }
}

TEST_F(LoginFormTest, ALoginStoresTheNameAndThePasswordOnlyWhenTheSwitchIsOnAsTheResultArrives) {
    struct Case {
        std::string name;
        bool onAtTap;
        bool onAtResult;
    };
    for (const Case &c : std::vector<Case>{{"off", false, false},
                                           {"on", true, true},
                                           {"turned on while waiting", false, true},
                                           {"turned off while waiting", true, false}}) {
        SCOPED_TRACE(c.name);
        ext::KeyChainManager::getInstance().deleteItem(ext::kVpnInfoKey);
        storeProfile(profile("office", "", ""));
        storeProfile(profile("lab", "carol", "LABPW"));
        blocks_.clear();
        auto form = openLogin(profile("office", "", ""));
        enter("alice", "pw-" + c.name);
        if (c.onAtTap) {
            driver.toggle(tableText("UI_REMBERSWTCH"));
        }
        const std::string hex = requestPassword(tapLoginForRequest());
        if (c.onAtTap != c.onAtResult) {
            driver.toggle(tableText("UI_REMBERSWTCH"));
        }
        EXPECT_EQ(form->switchStatus(), c.onAtResult);
        writeResult("auth", ext::kLoginAccepted,
                    ios::Value(ios::Dictionary{{"PwAlarmNotice", ios::Value("0")},
                                               {"PwAlarmTime", ios::Value("3")}}));
        writeResult("cnem", kTunnelUp, ios::Value("1"));
        ASSERT_TRUE(settleUntil([&] { return driver.title() == "Opener"; }));
        EXPECT_EQ(blocks_, std::vector<std::string>{"0"});
        EXPECT_FALSE(driver.alert());

        const std::optional<ConnectionConfiguration> stored = storedProfile("office");
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored->userName(), "alice");
        EXPECT_EQ(*stored->password(), c.onAtResult ? hex : "");
        EXPECT_EQ(form->currentConfig().userName(), std::optional<std::string>("alice"));
        EXPECT_EQ(form->currentConfig().password(),
                  std::optional<std::string>(c.onAtResult ? hex : ""));
        EXPECT_EQ(*storedProfile("lab")->password(), "LABPW") << "another profile";
        EXPECT_EQ(control_->count("notice office"), 0u);
    }
}

TEST_F(LoginFormTest, TheTunnelUpRecordPostsTheNoticeOnlyForRouteModesTwoAndThree) {
    struct Case {
        std::string name;
        std::optional<ios::Value> content;
        bool notice;
    };
    const std::vector<Case> cases = {
        {"3", ios::Value("3"), true},
        {"2", ios::Value("2"), true},
        {"1", ios::Value("1"), false},
        {"none", std::nullopt, false},
        {"a dictionary", ios::Value(ios::Dictionary{{"mode", ios::Value("3")}}), false},
        {"text that is no number", ios::Value("x3"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        blocks_.clear();
        const size_t before = control_->count("notice office");
        openLogin(profile("office", "", ""));
        enter("alice", "pw");
        tapLoginForRequest();
        writeResult("auth", ext::kLoginAccepted, ios::Value(ios::Dictionary{}));
        writeResult("cnem", kTunnelUp, c.content);
        ASSERT_TRUE(settleUntil([&] { return driver.title() == "Opener"; }));
        EXPECT_EQ(blocks_, std::vector<std::string>{"0"});
        EXPECT_EQ(control_->count("notice office") - before, c.notice ? 1u : 0u);
    }
}

TEST_F(LoginFormTest, ThePasswordAgeAlertReplacesEveryZeroAndClosesTheFormAtOk) {
    const std::string maturity = tableText("UI_LOGINKEY_MATURITY");
    ASSERT_NE(maturity.find('0'), std::string::npos);
    struct Case {
        std::string name;
        std::optional<ios::Value> content;
        std::optional<std::string> message;
    };
    const std::vector<Case> cases = {
        {"time 7",
         ios::Value(
             ios::Dictionary{{"PwAlarmNotice", ios::Value("1")}, {"PwAlarmTime", ios::Value("7")}}),
         replaceAll(maturity, "0", "7")},
        {"time 10 is put in whole",
         ios::Value(ios::Dictionary{{"PwAlarmNotice", ios::Value("1")},
                                    {"PwAlarmTime", ios::Value("10")}}),
         replaceAll(maturity, "0", "10")},
        {"no time", ios::Value(ios::Dictionary{{"PwAlarmNotice", ios::Value("1")}}), maturity},
        {"time of the wrong type",
         ios::Value(ios::Dictionary{{"PwAlarmNotice", ios::Value("1")},
                                    {"PwAlarmTime", ios::Value(int64_t{7})}}),
         maturity},
        {"notice 0",
         ios::Value(
             ios::Dictionary{{"PwAlarmNotice", ios::Value("0")}, {"PwAlarmTime", ios::Value("7")}}),
         std::nullopt},
        {"content of the wrong type", ios::Value("1"), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        blocks_.clear();
        openLogin(profile("office", "", ""));
        enter("alice", "pw");
        tapLoginForRequest();
        writeResult("auth", ext::kLoginAccepted, c.content);
        writeResult("cnem", kTunnelUp, ios::Value("1"));
        ASSERT_TRUE(settleUntil([&] { return !blocks_.empty(); }));
        EXPECT_EQ(blocks_, std::vector<std::string>{"0"}) << "the block comes before the OK";
        if (c.message) {
            ASSERT_TRUE(settleUntilAlert());
            EXPECT_EQ(alertMessage(), *c.message);
            EXPECT_TRUE(formShown()) << "the form closes only at OK";
            driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
        } else {
            EXPECT_TRUE(settleUntil([&] { return driver.title() == "Opener"; }));
            EXPECT_FALSE(driver.alert());
        }
        EXPECT_EQ(driver.title(), "Opener");
    }
}

// A tunnel start that fails after the login keeps the form and the stored
// credentials; its alert names a UDP tunnel that carried nothing (Quick
// mode on a network that blocks UDP), an address the gateway refused and
// settings refused because another VPN service's tunnel came up since the
// switch-on apart from any other failure (a refused route among them).
TEST_F(LoginFormTest, AFailedTunnelStartKeepsTheStoredCredentialsAndTheForm) {
    struct Case {
        uint32_t code;
        const char *key;
        std::optional<ios::Value> content;
    };
    auto refused = [](const char *cause) {
        return ios::Value(ios::Dictionary{{"SettingsRefused", ios::Value(cause)}});
    };
    for (const Case &c :
         {Case{kTunnelFailed, "CNEM_MSGCODE_START_FAIL", std::nullopt},
          Case{0x70002, "UI_MAIN_CNEM_UDP_BLOCKED_AT_START", std::nullopt},
          Case{0xb0004, "UI_MAIN_CNEM_DHCP_ERROR", std::nullopt},
          Case{0x70001, "UI_START_REFUSED_NETWORK_IN_USE", refused("hostNetworkInUse")},
          Case{0x70001, "CNEM_MSGCODE_START_FAIL", refused("route 198.18.7.0/24 refused")}}) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.code);
        ext::KeyChainManager::getInstance().deleteItem(ext::kTransBridgeForAppexKey);
        ext::KeyChainManager::getInstance().deleteItem(ext::kVpnInfoKey);
        storeProfile(profile("office", "", ""));
        auto form = openLogin(profile("office", "", ""));
        enter("alice", "pw");
        driver.toggle(tableText("UI_REMBERSWTCH"));
        const std::string hex = requestPassword(tapLoginForRequest());
        writeResult("auth", ext::kLoginAccepted, ios::Value(ios::Dictionary{}));
        writeResult("cnem", c.code, c.content);
        ASSERT_TRUE(settleUntilAlert());
        EXPECT_EQ(alertMessage(), tableText(c.key));
        EXPECT_EQ(form->loginButton()->title(), loggingInTitle());
        driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
        EXPECT_TRUE(formShown());
        EXPECT_EQ(form->loginButton()->title(), loginTitle());
        EXPECT_TRUE(blocks_.empty());
        const std::optional<ConnectionConfiguration> stored = storedProfile("office");
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored->userName(), "alice");
        EXPECT_EQ(*stored->password(), hex);
        EXPECT_NE(logText().find("network Extension failed"), std::string::npos);
    }
}

// A tunnel that could not start has ended its login and takes no
// credentials any more: the form ends it as it shows the failure, so the
// next Login starts a tunnel of its own (with the credentials in its start)
// and is told its own result at once, in the language of the moment, never
// left to wait for an answer from the failed one.
TEST_F(LoginFormTest, AFailedTunnelStartEndsThatTunnelAndTheNextLoginStartsAFreshOne) {
    // The tunnel the main screen started waits for the credentials.
    control_->setRunning(true);
    auto form = openLogin(profile("office", "", ""));
    // A Login handed to a tunnel that cannot answer would end only here.
    form->setResultWaitBound(std::chrono::hours(1));
    size_t starts = 0;
    for (const char *language : {"en", "zh-Hans"}) {
        SCOPED_TRACE(language);
        ios::UserDefaults::standard().set_object(kAppLanguageKey,
                                                 ios::Value(std::string(language)));
        ext::KeyChainManager::getInstance().deleteItem(ext::kTransBridgeForAppexKey);
        const size_t stops = control_->count("disconnect");
        enter("alice", "pw 2");
        driver.tap_bar_button(form->loginButton()->title());
        ASSERT_TRUE(settleUntil([] { return authRequest().has_value(); }));
        writeResult("auth", ext::kLoginAccepted, ios::Value(ios::Dictionary{}));
        writeResult("cnem", 0x70002);
        ASSERT_TRUE(settleUntilAlert());
        EXPECT_EQ(alertMessage(), tableText("UI_MAIN_CNEM_UDP_BLOCKED_AT_START", language));
        EXPECT_EQ(control_->count("disconnect"), stops + 1)
            << "the failed tunnel is left running as its failure is shown";
        EXPECT_EQ(control_->count("connect office"), starts);
        EXPECT_TRUE(blocks_.empty());
        // The service ends it.
        control_->setRunning(false);
        driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK", language));
        EXPECT_TRUE(formShown());
        EXPECT_EQ(form->loginButton()->title(), tableText("UI_LOGIN", language));
        // From here on each Login starts its own tunnel with the credentials.
        starts = 1;
    }
    const std::optional<ConnectionConfiguration> start = control_->lastStart();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->userName(), std::optional<std::string>("alice"));
    EXPECT_EQ(opensslDecrypt(start->password().value_or("")), "pw 2");
    EXPECT_NE(logText().find("login : the tunnel could not start : stopped"), std::string::npos);
}

// A Login that starts its own tunnel (none ran at the tap, or the one that
// did could not start) is told at once when that tunnel fails before the
// login: its first connect (the refused certificate by its cause) or its
// link selection. The tunnel ends as the failure is shown, and no wait for
// a login result that cannot come holds the form. Results of a start that
// goes on (and a failure before this Login's start) change nothing.
TEST_F(LoginFormTest, AStartThatFailsBeforeTheLoginIsToldAtOnceAndEnds) {
    const ios::Value password(ios::Dictionary{{"CauthType", ios::Value("0")}});
    const ios::Value expired(
        ios::Dictionary{{"CertRefused", ios::Value("certificate has expired")}});
    struct Case {
        const char *name;
        std::vector<std::tuple<const char *, uint32_t, std::optional<ios::Value>>> results;
        const char *key;
    };
    const std::vector<Case> cases = {
        {"first connect failed",
         {{"firstConnect", 0x10001, std::nullopt}},
         "PREF_MSGCODE_FIRSTCONN_FAIL"},
        {"certificate expired",
         {{"firstConnect", 0x10001, expired}},
         "PREF_MSGCODE_FIRSTCONN_CERT_EXPIRED"},
        {"link selection failed",
         {{"firstConnect", 0x10000, password}, {"linkSel", 0x10005, std::nullopt}},
         "PREF_MSGCODE_FIRSTCONN_FAIL"},
    };
    control_->setRunning(false);
    auto form = openLogin(profile("office", "", ""));
    // Only the failure can end these attempts in the test's time.
    form->setResultWaitBound(std::chrono::hours(1));
    // A failure kept from before this Login's start is none of its own.
    writeResult("firstConnect", 0x10001);
    size_t round = 0;
    for (const char *language : {"en", "zh-Hans"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(language) + ": " + c.name);
            ios::UserDefaults::standard().set_object(kAppLanguageKey,
                                                     ios::Value(std::string(language)));
            ++round;
            enter("alice", "pw");
            driver.tap_bar_button(form->loginButton()->title());
            ASSERT_TRUE(settleUntil([&] { return control_->count("connect office") == round; }));
            for (const auto &[type, code, content] : c.results) {
                writeResult(type, code, content);
            }
            ASSERT_TRUE(settleUntilAlert());
            EXPECT_EQ(alertMessage(), tableText(c.key, language));
            EXPECT_EQ(control_->count("disconnect"), round)
                << "the tunnel that failed is left running";
            driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK", language));
            EXPECT_TRUE(formShown());
            EXPECT_EQ(form->loginButton()->title(), tableText("UI_LOGIN", language));
            EXPECT_FALSE(authRequest().has_value());
            EXPECT_TRUE(settleUntil([] { return LoginViewController::runningAttempts() == 0; }));
        }
    }
    EXPECT_TRUE(blocks_.empty());

    // A start that gets past both goes on to its login and its tunnel.
    enter("alice", "pw");
    driver.tap_bar_button(form->loginButton()->title());
    ASSERT_TRUE(settleUntil([&] { return control_->count("connect office") == round + 1; }));
    writeResult("firstConnect", 0x10000, password);
    writeResult("linkSel", 0x10004);
    writeResult("auth", ext::kLoginAccepted, ios::Value(ios::Dictionary{}));
    writeResult("cnem", kTunnelUp);
    ASSERT_TRUE(settleUntil([&] { return !formShown(); }));
    EXPECT_FALSE(driver.alert().has_value());
    EXPECT_EQ(blocks_, std::vector<std::string>{"0"});
    EXPECT_EQ(control_->count("disconnect"), round);
}

TEST_F(LoginFormTest, CancelCallsTheBlockThenDisconnectsThenCloses) {
    openLogin(profile("office", "alice", ""));
    driver.tap_bar_button(tableText("UI_CHANGEPWD_PUSHBUTTON_CANCEL"));
    EXPECT_EQ(control_->calls(), (std::vector<std::string>{"block 1", "disconnect"}));
    EXPECT_EQ(driver.title(), "Opener");
    EXPECT_NE(logText().find("loginAction  cacel"), std::string::npos);
}

// The form on the terminal, keys as a person presses them: Enter in the
// user name goes on to the password, Enter in the password logs in; Esc
// ends an edit and keeps its text, and with no field edited cancels.
TEST_F(LoginFormTest, TheTerminalsKeysLogInAndCancel) {
    using ui::term::Key;
    openLogin(profile("office", "", ""));
    ui::term::TerminalView view(driver);
    auto press = [&](Key key, std::string text = {}) {
        view.render(80, 24);
        view.handle({key, std::move(text)});
        driver.settle();
        EXPECT_EQ(view.status(), "");
    };
    press(Key::kText, "bob");
    press(Key::kEnter);
    EXPECT_TRUE(field(LoginViewController::kPasswordTag).editing);
    press(Key::kText, "p");
    press(Key::kText, "w");
    press(Key::kEscape);
    EXPECT_FALSE(field(LoginViewController::kPasswordTag).editing);
    EXPECT_EQ(field(LoginViewController::kPasswordTag).text, "pw");
    EXPECT_TRUE(formShown());
    // Back into the password; Enter there is the login button.
    press(Key::kEnter);
    ASSERT_TRUE(field(LoginViewController::kPasswordTag).editing);
    press(Key::kEnter);
    ASSERT_TRUE(settleUntil([] { return authRequest().has_value(); })) << "no request written";
    const std::optional<ios::Value> stored = authRequest();
    const ios::Dictionary *request = stored ? stored->as_dictionary() : nullptr;
    ASSERT_NE(request, nullptr);
    const ios::Dictionary *content = ios::dictionary_for_key(*request, "content");
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(*ios::string_for_key(*content, "username"), "bob");
    EXPECT_EQ(form_->loginButton()->title(), loggingInTitle());

    // Esc with no field edited is the Cancel button.
    EXPECT_FALSE(driver.editing_field());
    press(Key::kEscape);
    EXPECT_EQ(blocks_, std::vector<std::string>{"1"});
    EXPECT_EQ(driver.title(), "Opener");
}

// A long profile name as the title is cut short on the terminal so that
// Cancel and Login keep their keys on the title bar (Login shown disabled
// while the password is empty).
TEST_F(LoginFormTest, ALongProfileNameLeavesTheBarButtonsOnTheTerminal) {
    const std::string name = "office_" + std::string(60, 'x');
    openLogin(profile(name, "alice", ""));
    ui::term::TerminalView view(driver);
    for (int width : {60, 80, 100}) {
        SCOPED_TRACE(width);
        const std::string bar = view.render(width, 24).front().text;
        EXPECT_TRUE(bar.ends_with("   [F2] Cancel   [F3] Login (disabled)")) << bar;
        EXPECT_TRUE(bar.starts_with("office_xxx")) << bar;
        EXPECT_LE(ui::term::display_width(bar), static_cast<size_t>(width)) << bar;
    }
}

// F3 on a disabled Login says what it waits for, in the form's words, and
// stops saying it once both fields hold text.
TEST_F(LoginFormTest, F3OnADisabledLoginSaysWhatItWaitsFor) {
    using ui::term::Key;
    openLogin(profile("office", "", ""));
    ui::term::TerminalView view(driver);
    view.set_text_lookup(localized_text_if_any);
    auto press = [&](Key key, std::string text = {}) {
        view.render(100, 30);
        view.handle({key, std::move(text)});
        driver.settle();
    };
    press(Key::kF3);
    EXPECT_EQ(view.status(), "Login cannot be used now. Type a user name and a password first.");
    EXPECT_TRUE(formShown());
    press(Key::kText, "bob");
    press(Key::kF3);
    EXPECT_EQ(view.status(), "Login cannot be used now. Type a user name and a password first.");
    press(Key::kEnter);
    press(Key::kText, "pw");
    EXPECT_TRUE(form_->loginButton()->enabled());
    EXPECT_EQ(form_->loginButton()->accessibility_hint(), "");
    EXPECT_FALSE(authRequest().has_value());
}

TEST_F(LoginFormTest, CancelWhileWaitingEndsTheWaitAndStoresNothing) {
    storeProfile(profile("office", "", ""));
    openLogin(profile("office", "", ""));
    enter("alice", "pw");
    tapLoginForRequest();
    driver.tap_bar_button(tableText("UI_CHANGEPWD_PUSHBUTTON_CANCEL"));
    EXPECT_EQ(blocks_, std::vector<std::string>{"1"});
    ASSERT_TRUE(settleUntil([] { return !authRequest().has_value(); }));
    writeResult("auth", ext::kLoginAccepted, ios::Value(ios::Dictionary{}));
    driver.settle();
    EXPECT_EQ(*storedProfile("office")->userName(), "");
    EXPECT_EQ(blocks_, std::vector<std::string>{"1"});
}

TEST_F(LoginFormTest, InvalidInputAtTheTapStartsNothingAndTakesTheFocus) {
    auto form = openLogin(profile("office", "", ""));
    enter("alice", "pw");
    tapLoginForRequest();
    writeResult("auth", kAuthFailed, ios::Value(ios::Dictionary{}));
    ASSERT_TRUE(settleUntilAlert());
    driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));

    // The earlier tap's name keeps the button on after the field is blanked.
    driver.focus(userLabel());
    driver.clear_field();
    driver.paste("   ");
    driver.focus(passwordLabel());
    ASSERT_TRUE(form->loginButton()->enabled());
    const size_t lookups = control_->count("isTunnelRunning");
    driver.tap_bar_button(loginTitle());
    EXPECT_EQ(control_->count("isTunnelRunning"), lookups);
    EXPECT_EQ(form->loginButton()->title(), loginTitle());
    EXPECT_TRUE(field(LoginViewController::kUserNameTag).editing);
    EXPECT_FALSE(authRequest());
    EXPECT_FALSE(form->loggingIn());
}

TEST_F(LoginFormTest, AWaitThatGetsNoResultEndsInTheFailureRow) {
    auto form = openLogin(profile("office", "", ""));
    form->setResultWaitBound(std::chrono::milliseconds(300));
    enter("alice", "pw");
    driver.tap_bar_button(loginTitle());
    ASSERT_TRUE(settleUntilAlert());
    // No answer came: the alert says so and blames no password.
    EXPECT_EQ(alertMessage(), tableText("AUTH_MSGCODE_LOGIN_NO_ANSWER"));
    EXPECT_FALSE(authRequest().has_value());
    EXPECT_NE(logText().find("auth failed"), std::string::npos);
    driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));

    // And the tunnel's wait after a login.
    enter("alice", "pw");
    driver.tap_bar_button(loginTitle());
    ASSERT_TRUE(settleUntil([] { return authRequest().has_value(); }));
    writeResult("auth", ext::kLoginAccepted, ios::Value(ios::Dictionary{}));
    ASSERT_TRUE(settleUntilAlert());
    EXPECT_EQ(alertMessage(), tableText("CNEM_MSGCODE_START_FAIL"));
}

// The extension took the credentials but no login result came in time: the
// login is still under way there, and takes no second one beside it. Login
// again says so and writes nothing, until that login's result has come;
// then the next Login hands the credentials over again.
TEST_F(LoginFormTest, ALoginAgainWhileTheEarlierOneIsUnderwaySaysSoAndSendsNothing) {
    control_->setRunning(true);
    auto form = openLogin(profile("office", "", ""));
    form->setResultWaitBound(std::chrono::milliseconds(300));
    enter("alice", "pw");
    tapLoginForRequest();
    // The extension takes the request (and deletes it) and logs in.
    ext::KeyChainManager::getInstance().deleteItem(ext::kTransBridgeForAppexKey);
    ASSERT_TRUE(settleUntilAlert());
    EXPECT_EQ(alertMessage(), tableText("AUTH_MSGCODE_LOGIN_NO_ANSWER"));
    driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));

    for (const char *language : {"zh-Hans", "en"}) {
        SCOPED_TRACE(language);
        ios::UserDefaults::standard().set_object(kAppLanguageKey,
                                                 ios::Value(std::string(language)));
        const size_t lookups = control_->count("isTunnelRunning");
        enter("alice", "pw");
        driver.tap_bar_button(form->loginButton()->title());
        ASSERT_TRUE(settleUntilAlert());
        EXPECT_EQ(alertMessage(), tableText("UI_LOGIN_EARLIER_UNDERWAY", language));
        EXPECT_FALSE(authRequest().has_value()) << "no credentials beside the earlier login";
        EXPECT_GT(control_->count("isTunnelRunning"), lookups);
        driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK", language));
        EXPECT_EQ(form->loginButton()->title(), tableText("UI_LOGIN", language));
        EXPECT_FALSE(form->loggingIn());
    }

    // The earlier login's result comes: the next Login goes out.
    writeResult("auth", 0x30012, ios::Value(ios::Dictionary{}));
    enter("alice", "pw");
    tapLoginForRequest();
    writeResult("auth", kAuthFailed, ios::Value(ios::Dictionary{}));
    ASSERT_TRUE(settleUntilAlert());
    EXPECT_EQ(alertMessage(), tableText("AUTH_MSGCODE_LOGIN_CONNECTION_FAIL"));
}

// A login whose credentials the extension never took (no extension reads
// them) ended without a login in the extension: the next Login goes out.
TEST_F(LoginFormTest, ALoginAgainAfterCredentialsNobodyTookGoesOut) {
    control_->setRunning(true);
    auto form = openLogin(profile("office", "", ""));
    form->setResultWaitBound(std::chrono::milliseconds(300));
    enter("alice", "pw");
    driver.tap_bar_button(loginTitle());
    ASSERT_TRUE(settleUntilAlert());
    EXPECT_EQ(alertMessage(), tableText("AUTH_MSGCODE_LOGIN_NO_ANSWER"));
    driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
    enter("alice", "pw");
    tapLoginForRequest();
}

// With no tunnel running the login starts one; a start that does not go out
// (no service) fails at once with its reason, long before the login's wait,
// writes no credentials, and leaves the form for another try.
TEST_F(LoginFormTest, ARefusedStartFailsTheLoginAtOnceWithItsReason) {
    const std::string reason = tableText("UI_VPN_SERVICE_NOT_RUNNING");
    control_->refuseStarts(reason);
    control_->setRunning(false);
    auto form = openLogin(profile("office", "", ""));
    // A wait this long would end the test's bound: only the refusal ends it.
    form->setResultWaitBound(std::chrono::hours(1));
    enter("alice", "pw");
    driver.tap_bar_button(loginTitle());
    ASSERT_TRUE(settleUntilAlert());
    EXPECT_EQ(alertMessage(), tableText("UI_START_REFUSED") + "\n" + reason);
    EXPECT_FALSE(authRequest().has_value());
    EXPECT_EQ(control_->count("connect office"), 1u);
    driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
    EXPECT_TRUE(formShown());
    const std::vector<std::string> bar = driver.bar_buttons();
    EXPECT_NE(std::find(bar.begin(), bar.end(), loginTitle()), bar.end());
    EXPECT_TRUE(settleUntil([] { return LoginViewController::runningAttempts() == 0; }));
}

TEST_F(LoginFormTest, AFailedEncryptionShowsTheLoginFailureAndWritesNoRequest) {
    bool created = false;
    ASSERT_TRUE(ext::LoadOrCreateHandOverKey(&created));
    ext::SetHandOverRandomSourceForTest([](unsigned char *, int) { return 0; });
    auto form = openLogin(profile("office", "", ""));
    enter("alice", "pw");
    driver.tap_bar_button(loginTitle());
    ASSERT_TRUE(settleUntilAlert());
    EXPECT_EQ(alertMessage(), tableText("AUTH_MSGCODE_LOGIN_FAIL"));
    EXPECT_EQ(form->loginButton()->title(), loginTitle());
    EXPECT_FALSE(authRequest());
    EXPECT_EQ(control_->count("connect office"), 0u);
    driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
    EXPECT_TRUE(formShown());
    EXPECT_FALSE(form->loggingIn());
}

TEST_F(LoginFormTest, ARefusedEditNeverPutsTheEncryptedTextIntoTheField) {
    auto form = openLogin(profile("office", "", ""));
    enter("alice", "pw");
    tapLoginForRequest();
    writeResult("auth", kAuthFailed, ios::Value(ios::Dictionary{}));
    ASSERT_TRUE(settleUntilAlert());
    driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
    driver.focus(passwordLabel());
    driver.paste(std::string(200, 'x'));
    EXPECT_EQ(field(LoginViewController::kPasswordTag).text, "pw");
    // The next attempt sends the typed password, not an encryption of hex.
    const std::string hex = requestPassword(tapLoginForRequest());
    EXPECT_EQ(opensslDecrypt(hex), "pw");
}

}  // namespace
}  // namespace pelk::app::test
