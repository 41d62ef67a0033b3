// The main screen's result waiters through the driver: every row of the
// result table, a refused first connect told by its cause, results that
// answer no connection of theirs, waits that run out, and the alerts the
// results bring over a form or another alert.
#include <openssl/x509_vfy.h>

#include <set>

#include "app/screens/connection/connection_results.h"
#include "app/screens/connection/tests/main_screen_connect_support.h"
#include "app/screens/profiles/form_keys.h"
#include "app/services/tests/unreadable_results.h"

namespace pelk::app::test {
namespace {

using ios::NEVPNStatus;

// Every row of the result table, from the records the extension writes to
// what the user sees and what the button does.
TEST_F(MainScreenConnectTest, EveryResultLeadsToItsRow) {
    // The table text carries a "0" where the number of days belongs. An expected alert for seven
    // days is therefore the same text with "0" replaced by "7", while a result without a time
    // shows the text with its "0" untouched.
    const std::string maturity = tableText("UI_LOGINKEY_MATURITY");
    // Both values are strings, not numbers, in the form the records carry them. The notice alone
    // brings the alert; the time only fills in the day count.
    const ios::Value alarm7(
        ios::Dictionary{{"PwAlarmNotice", ios::Value("1")}, {"PwAlarmTime", ios::Value("7")}});
    const ios::Value alarmNoTime(ios::Dictionary{{"PwAlarmNotice", ios::Value("1")}});
    // The two steps that have to succeed before a login is tried, shared by the rows from 5 on
    // that go past link selection. Login method "0" is the one the app carries on with; "1" ends
    // in the other-mode alert of row 3.
    const std::vector<Record> loginOk{{"firstConnect", kOk, authType("0")},
                                      {"linkSel", kOk, std::nullopt}};
    // Both lists are taken by value, so the head that grows here is a copy and loginOk stays two
    // records long for the next row.
    auto with = [&](std::vector<Record> head, std::vector<Record> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // Chooses how a row is checked. kNothing needs the waiter to have ended without an alert,
    // kAlert checks the alert and taps its button, and kLogin expects the login form at once with
    // no alert before it.
    enum class Then { kNothing, kAlert, kLogin };
    // The rows fill this aggregate by position, so a new field has to go at the end or every row
    // shifts. Trailing fields left out take the defaults, which describe a connection that keeps
    // its switch, its tunnel and its stored password.
    struct Case {
        const char *name;
        bool saved;
        std::vector<Record> records;
        Then then;
        std::string message;
        std::string button;
        ui::AlertActionStyle style = ui::AlertActionStyle::kDefault;
        // The waiter flag while the alert is still open. The failure alerts hold it until their
        // button is tapped, but the tunnel-up alerts of row 5 come with the flag already cleared.
        // It is compared for kAlert rows only.
        bool flagBeforeButton = true;
        // After the button (or at once without one).
        bool switchOn = true;
        // An exact count, not a minimum. It can be absolute because each row gets a new
        // FakeTunnelControl that starts with no calls.
        size_t disconnects = 0;
        bool loginForm = false;
        // Whether the tunnel control was given one notice for vpn0. In the table this goes with a
        // successful "cnem" record that has a route mode as content; the successful row without
        // content expects none.
        bool notice = false;
        // The stored password, compared both before the button and at the end. An empty string
        // means that the result blanked it or that the row began with nothing saved.
        std::optional<std::string> password = "secret";
    };
    const std::string ok = tableText("UI_CHANGEPWD_PUSHBUTTON_OK");
    // A failed first connect and a failed link selection share this text, so rows 1, 4 and 10
    // cannot be told apart by the message alone.
    const std::string firstFail = tableText("PREF_MSGCODE_FIRSTCONN_FAIL");
    const std::string loginFail = tableText("AUTH_MSGCODE_LOGIN_FAIL");
    // Rows with the same text can still differ in what follows. For example, 0x30004 and 0x30007
    // both show the login failure and blank the password, but after OK the first opens the login
    // form with no disconnect, while the second disconnects once and opens no form.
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
    // The rows share one fixture, so each pass first takes down what the previous row left: its
    // screen, waiters, flags, call counts, stored password and tunnel status.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Another controller is shown first so that the old main screen is no longer on display
        // when the test lets go of it.
        driver.show(std::make_shared<ui::ViewController>());
        screen_.reset();
        // The count of waiters is static and outlives the screen. Resetting the process state
        // while an old waiter still runs would let that waiter change the flags under the next
        // row.
        ASSERT_TRUE(settleUntil([] { return ConnectViewController::runningWaiters() == 0; }));
        ConnectViewController::resetProcessStateForTest();
        control_ = std::make_shared<FakeTunnelControl>();
        setDefaultTunnelControl(control_);
        // The profile is created on the first pass only. Later passes store it again, because a
        // row may have blanked its password: row 8 leaves "", and the first row 9 needs "secret"
        // back.
        if (fake_->records().empty()) {
            addProfiles(1, c.saved);
        } else {
            storeProfile(profile("vpn0", "user0", c.saved ? "secret" : ""));
        }
        // The status has to go back before the screen appears. Otherwise the previous row's
        // "connecting" would still stand and the later step to kConnecting would be no change.
        setStatus("vpn0", NEVPNStatus::kDisconnected);
        showMain();
        poll();
        // The order matters: the switch-on sets the mark from which results count, and the poll
        // that then sees "connecting" starts the waiter. The records are written after both.
        driver.toggle(0, 0);
        pollWith("vpn0", NEVPNStatus::kConnecting);
        // Without a waiter nobody would read the records, and a kNothing row could pass without
        // having tested anything.
        ASSERT_TRUE(ConnectViewController::connectionWaiterFlag());
        for (const Record &r : c.records) {
            write(r);
        }
        ASSERT_TRUE(settleUntilOutcome());
        if (c.then == Then::kNothing) {
            // A missing alert proves nothing while the waiter is still at work, so its end is
            // awaited before looking.
            ASSERT_TRUE(settleUntil([] { return ConnectViewController::runningWaiters() == 0; }));
            EXPECT_EQ(driver.alert(), std::nullopt) << alertMessage();
        } else if (c.then == Then::kAlert) {
            ASSERT_TRUE(driver.alert().has_value());
            EXPECT_EQ(alertMessage(), c.message);
            EXPECT_EQ(driver.alert()->title, std::nullopt);
            // Comparing the whole list also proves that there is exactly one button.
            EXPECT_EQ(driver.alert()->actions, std::vector<std::string>{c.button});
            EXPECT_EQ(alertController()->actions().front().style, c.style);
            EXPECT_EQ(ConnectViewController::connectionWaiterFlag(), c.flagBeforeButton);
            // A refused login blanks the password when the result arrives, not when the user taps
            // OK. Checking here and again at the end holds both moments to the same value.
            EXPECT_EQ(storedPassword(), c.password) << "before the button";
            driver.tap_alert_action(c.button);
        }
        // The login form of row 11 settles the waiter when it answers.
        EXPECT_EQ(ConnectViewController::connectionWaiterFlag(), c.then == Then::kLogin);
        // Row 1 raises this flag while its alert is open. If it stayed up after the button, a
        // later failed connect would get neither a waiter nor an alert.
        EXPECT_FALSE(ConnectViewController::firstConnFailAlertFlag());
        EXPECT_EQ(presentedForm<LoginViewController>() != nullptr, c.loginForm);
        if (c.loginForm) {
            // The form has to be for the profile that was connecting, both in its title and in the
            // configuration it will log in with.
            EXPECT_EQ(driver.title(), "vpn0");
            EXPECT_EQ(presentedForm<LoginViewController>()->currentConfig().connectionName(),
                      "vpn0");
        }
        // The switch is off only after the rows with the first-connect text (1, 4 and 10). Rows
        // such as 6 and 7 do stop the tunnel, but at this point their switch still stands on.
        EXPECT_EQ(switchOn(), c.switchOn);
        EXPECT_EQ(control_->count("disconnect"), c.disconnects);
        EXPECT_EQ(control_->count("notice vpn0"), c.notice ? 1u : 0u);
        EXPECT_EQ(storedPassword(), c.password);
    }
}

// The engine's record of a first connect whose gateway certificate was
// refused: the library's text of the verdict under "CertRefused".
ios::Value certRefused(int verdict) {
    // The text is asked of OpenSSL and not spelled out here, so the record matches whatever
    // wording the linked library has for the verdict.
    return ios::Value(
        ios::Dictionary{{"CertRefused", ios::Value(X509_verify_cert_error_string(verdict))}});
}

// The engine's record of a first connect the host refused for a cause it
// named: its word under "ConnectFailure".
ios::Value connectFailure(const char *word) {
    // The word is passed on unchecked, so a case can also write one that the screen does not know.
    return ios::Value(ios::Dictionary{{"ConnectFailure", ios::Value(word)}});
}

// One content of a failed first connect and the text it has to lead to. The text is held as a
// table key, not as a string, because the test looks it up once for each language.
struct CertCase {
    const char *name;
    // Without a value the record is written with no content at all, which is a different case from
    // content that holds something unusable.
    std::optional<ios::Value> content;
    const char *key;
};

// Each verdict the person can act on, and what has no text of its own.
std::vector<CertCase> certCases() {
    // Five different verdicts lead to this one text, since each comes down to an issuer that is
    // not trusted or cannot be found.
    constexpr const char *kUntrusted = "PREF_MSGCODE_FIRSTCONN_CERT_UNTRUSTED_ISSUER";
    constexpr const char *kOtherName = "PREF_MSGCODE_FIRSTCONN_CERT_OTHER_NAME";
    // The fallbacks have two levels. A verdict that is text but unknown still gets the general
    // certificate text, while one that is not text counts as no certificate refused and gets the
    // general first-connect text. Causes match exactly, so "noNetwork!" is unknown, and when both
    // keys are present the certificate wins over the cause.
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
    // One profile serves all the cases: a failed first connect leaves its stored password alone,
    // so nothing has to be stored again between them.
    addProfiles(1);
    for (const char *language : {"en", "zh-Hans"}) {
        // The language is set before the screen is built and stays for the whole inner loop. The
        // alert and its button are then both looked up in that language.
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
            // The tunnel control is not replaced between these cases, so its count keeps growing.
            // The number before the result is kept and the OK has to add exactly one to it.
            const size_t disconnects = control_->count("disconnect");
            write({"firstConnect", 0x10001, c.content});
            ASSERT_TRUE(settleUntilAlert());
            EXPECT_EQ(alertMessage(), tableText(c.key, language));
            // The button is found by its label, so the tap itself fails if the button is not in
            // the chosen language.
            driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK", language));
            EXPECT_FALSE(switchOn());
            EXPECT_EQ(control_->count("disconnect"), disconnects + 1);
        }
    }
    // Each cause reads differently from the others and from the general text.
    std::set<std::string> texts;
    // The insert reports false for a text already in the set. Ten keys in two languages have to
    // give twenty different texts, so this catches two causes that read alike and also an entry
    // left untranslated, which would read the same in both languages.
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
    // The tunnel is shown as up without the switch being touched, so the result that follows is
    // picked up by the monitor's tick and not by a waiter of the main connection.
    pollWith("vpn0", NEVPNStatus::kConnected);
    writeResult("cnem", 0xb0002);
    monitorTick();
    ASSERT_EQ(alertMessage(), tableText("UI_PROXYSETTING_RECONNECTION_FAILED"));
    // This button starts the new first connect. The result below is written only afterwards, so it
    // belongs to the reconnection and not to the session that was lost.
    driver.tap_alert_action(tableText("UI_PROXYSETTING_RECONNECTION_CLICK"));
    writeResult("firstConnect", 0x10001, certRefused(X509_V_ERR_CERT_NOT_YET_VALID));
    ASSERT_TRUE(settleUntilAlert());
    EXPECT_EQ(alertMessage(), tableText("PREF_MSGCODE_FIRSTCONN_CERT_NOT_YET_VALID"));
    driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
    EXPECT_FALSE(switchOn());
    // The reconnection has a waiter of its own, and it has to end along with its alert.
    EXPECT_TRUE(settleUntil([] { return ConnectViewController::runningWaiters() == 0; }));
}

// The flag of the first-connect alert works as a lock: it goes up with the alert and comes down
// with its button. A connection that starts in between gets no waiter, so its failure cannot put a
// second alert on top.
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
    // Going through "disconnected" first makes this a new start to the poll, not the old
    // connection still under way.
    pollWith("vpn0", NEVPNStatus::kConnecting);
    EXPECT_EQ(ConnectViewController::runningWaiters(), 0);
    write({"firstConnect", 0x10001, std::nullopt});
    // There is no waiter to wait for, so the driver is left to settle, which gives a wrongly
    // raised second alert the chance to show itself.
    driver.settle();
    EXPECT_EQ(alertMessage(), tableText("PREF_MSGCODE_FIRSTCONN_FAIL"));
    driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
    EXPECT_EQ(driver.alert(), std::nullopt) << "one alert only";
    EXPECT_FALSE(ConnectViewController::connectionWaiterFlag());
    EXPECT_FALSE(ConnectViewController::firstConnFailAlertFlag());
}

// The waiter starts only at the poll, but it counts results from the mark set at the switch-on. If
// it counted from its own start, it would pass over this answer and sit out its whole wait.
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

// The results an earlier connection left in the kept versions (a refused
// login among them) never answer a later one, however soon the switch is
// turned on after the screen appeared and however many results are kept.
TEST_F(MainScreenConnectTest, AConnectionTakesNoResultOfAnEarlierOne) {
    // Two marks can separate old results from new ones: one taken by a poll and one taken at the
    // switch-on. The cases take away one or the other, and the last takes away both.
    struct Case {
        const char *name;
        // Each earlier connection writes four records, so five of them leave twenty behind.
        int earlierConnections;
        bool pollFirst;
        // The switch's mark cannot be read.
        bool unreadableAtSwitch;
        // The alert the connection ends with ("" for none).
        std::string alert;
    };
    // With the switch's mark unreadable, the poll's earlier one is enough, since no result was
    // written in between. With neither, the connection has to fail: starting from version 0 would
    // take the old refused login as its own.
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
        // The old first two records equal the new ones, but the last two differ: 0x30007 and
        // 0x70001 here against 0x20000 and 0x70000 below. A waiter that took an old login or
        // tunnel result would therefore show itself by an alert.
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
            // The results cannot be read while this object lives. Only a switch-on inside the
            // block goes without its mark; by the time the poll starts the waiter, they can be
            // read again.
            const UnreadableResults unreadable;
            ASSERT_TRUE(unreadable.made());
            if (c.unreadableAtSwitch) {
                driver.toggle(0, 0);
            }
        }
        // The other cases switch on after the block has ended, so their mark is read as usual.
        if (!c.unreadableAtSwitch) {
            driver.toggle(0, 0);
        }
        pollWith("vpn0", NEVPNStatus::kConnecting);
        // A connection that succeeds at every step and has no password age to report, so the right
        // ending is no alert at all.
        for (const Record &r : std::vector<Record>{{"firstConnect", kOk, authType("0")},
                                                   {"linkSel", kOk, std::nullopt},
                                                   {"auth", 0x20000, std::nullopt},
                                                   {"cnem", 0x70000, ios::Value("1")}}) {
            write(r);
        }
        // Either ending stops the wait. A wrong alert then fails the checks below at once and does
        // not have to run into a timeout here.
        ASSERT_TRUE(settleUntil([&] {
            return driver.alert().has_value() || ConnectViewController::runningWaiters() == 0;
        }));
        if (c.alert.empty()) {
            EXPECT_EQ(driver.alert(), std::nullopt) << alertMessage();
            EXPECT_FALSE(ConnectViewController::connectionWaiterFlag());
            // Several failure rows stop the tunnel after their alert, so a count of zero also
            // shows that none of them ran on an old result.
            EXPECT_EQ(control_->count("disconnect"), 0u);
        } else {
            EXPECT_EQ(alertMessage(), c.alert);
            driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
        }
        pollWith("vpn0", NEVPNStatus::kDisconnected);
    }
}

TEST_F(MainScreenConnectTest, AWaitThatRunsOutTakesItsFailureRowAndClearsTheFlag) {
    // The wait that is to run out has 100 ms; those whose records the test
    // writes have a minute, so that a slow machine never runs them out first.
    using std::chrono::milliseconds;
    // The records that do arrive, the longer bounds for exactly those, and the text of the step
    // that is left without an answer.
    struct Case {
        const char *name;
        std::vector<Record> records;
        // Bounds by result type. A type not named here falls back to the short general bound: in
        // the second case "firstConnect" and "linkSel" have a minute each, "auth" has no entry,
        // and so it runs out after 100 ms.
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
        // The bounds belong to the screen object, so they are set after showMain has made it and
        // before the poll starts a waiter that uses them.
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
        // A flag left up by the wait that ran out would keep this connection from getting a
        // waiter.
        EXPECT_TRUE(ConnectViewController::connectionWaiterFlag());
    }
}

TEST_F(MainScreenConnectTest, RecordsOfAnotherSourceAreNoResults) {
    connectAndWait(true);
    // This looks like a failed first connect in everything but its source: "65537" is 0x10001 in
    // decimal. If it were taken, the first-connect failure would show in place of the text
    // expected at the end.
    ios::Dictionary forged{{"source", ios::Value("ui")},
                           {"type", ios::Value("firstConnect")},
                           {"result", ios::Value("65537")}};
    ASSERT_EQ(
        ext::KeyChainManager::getInstance().save(ext::kTransBridgeForUIKey, ios::Value(forged)),
        ios::errSecSuccess);
    // A value that is not even a dictionary has to be passed over as well, without ending the
    // wait.
    ASSERT_EQ(ext::KeyChainManager::getInstance().save(ext::kTransBridgeForUIKey,
                                                       ios::Value("not a record")),
              ios::errSecSuccess);
    // The genuine record comes last and leads to another text, so the message tells which of the
    // three was used.
    write({"firstConnect", kOk, authType("1")});
    ASSERT_TRUE(settleUntilOutcome());
    EXPECT_EQ(alertMessage(), tableText("UI_PROXYSETTING_OTHER_MODE"));
}

// What is already on the screen decides twice: whether an alert may be shown, and whether a new
// connection gets a waiter. An open form lets the alert through but holds back the waiter; an open
// alert holds back the next alert but not the waiter.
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
    // The form has to stay presented underneath; the alert neither closes nor replaces it.
    EXPECT_NE(presentedForm<LoginViewController>(), nullptr);
    // The open form answers for a tunnel that comes up connecting: no
    // waiter of the poll's, whose login form would come over it.
    pollWith("vpn0", NEVPNStatus::kDisconnected);
    pollWith("vpn0", NEVPNStatus::kConnecting);
    EXPECT_EQ(ConnectViewController::runningWaiters(), 0);
    // The alert lies on top, so it is closed first; only then can the form's Cancel be reached.
    driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
    driver.tap_bar_button(tableText("UI_CHANGEPWD_PUSHBUTTON_CANCEL"));
    // The form's closing is awaited, because the second half of the test needs the main screen
    // with nothing over it.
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
    // With no form open, the same change to "connecting" does start a waiter here, although an
    // alert is showing.
    ASSERT_TRUE(ConnectViewController::connectionWaiterFlag());
    write({"firstConnect", kOk, authType("1")});
    ASSERT_TRUE(settleUntil([] { return ConnectViewController::runningWaiters() == 0; }));
    // The flag is awaited separately, as it need not fall in the same step in which the waiter's
    // count reaches zero.
    EXPECT_TRUE(settleUntil([] { return !ConnectViewController::connectionWaiterFlag(); }));
    EXPECT_EQ(alertMessage(), tableText("UI_MAIN_OFFLINE_FORCED"));
    driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
    // Closing the first alert must not bring up a second one that was held back behind it.
    EXPECT_EQ(driver.alert(), std::nullopt);
}

// The tunnel-up outcome writes its three console diagnostics: the maturity
// text, the days of "PwAlarmTime" ("(null)" without one) and the message.
TEST_F(MainScreenConnectTest, TheTunnelUpOutcomeWritesItsDiagnostics) {
    const std::string maturity = tableText("UI_LOGINKEY_MATURITY");
    // The last field is the message that was built. It is empty when the login result had no
    // content, and in that case no alert is expected either.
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
        // The capture is emptied only after the old waiters have ended, so a late line of the
        // previous case cannot be counted here.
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
        // Only the message line is awaited, and the other two are read right after it, so all
        // three have to be there by the time it appears.
        ASSERT_TRUE(settleUntil([] { return ConsoleCapture::has("lastTimeStr="); }));
        // Whole lists are compared, so each line has to be written exactly once. The maturity text
        // is logged with its "0" still in place, even in the seven-day case.
        EXPECT_EQ(consoleLinesWith("timeTip="), std::vector<std::string>{"timeTip=" + maturity});
        // The search for "timeStr=" expects a single line although "lastTimeStr=" is logged too:
        // the capital T there keeps it from matching.
        EXPECT_EQ(consoleLinesWith("timeStr="), std::vector<std::string>{"timeStr=" + c.timeStr});
        EXPECT_EQ(consoleLinesWith("lastTimeStr="),
                  std::vector<std::string>{"lastTimeStr=" + c.lastTimeStr});
        // The seven-day case leaves its alert open and has to close it before the next case; the
        // case without content has none to close.
        if (driver.alert()) {
            driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
        }
    }
}

}  // namespace
}  // namespace pelk::app::test
