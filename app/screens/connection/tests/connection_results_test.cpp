// The result tables of the connection forms and the readers of the
// extension's records, without screens.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/screens/connection/connect_result_alerts.h"
#include "app/screens/connection/connection_results.h"
#include "app/screens/connection/tests/connection_test_support.h"
#include "extension/shared/login_results.h"

namespace pelk::app::test {
namespace {

TEST(ConnectionResults, TheLoginFailureTable) {
    struct Case {
        uint32_t code;
        long level;
        std::string log;
        std::string key;
        LoginFollowUp followUp;
    };
    const std::vector<Case> cases = {
        {0x30001, 1, "auth failed", "AUTH_MSGCODE_LOGIN_CONNECTION_FAIL", LoginFollowUp::kStay},
        {0x30004, 1, "userName or secret is error", "AUTH_MSGCODE_LOGIN_FAIL",
         LoginFollowUp::kStay},
        {0x3000f, 1, "userName or secret is error", "AUTH_MSGCODE_LOGIN_FAIL",
         LoginFollowUp::kStay},
        {0x30005, 3, "users is limited", "AUTH_MSGCODE_LOGIN_USEROVERTOP_ERROR",
         LoginFollowUp::kStay},
        {0x30006, 3, "users is limited", "AUTH_MSGCODE_LOGIN_USER_FIRST_LOGIN_ERROR",
         LoginFollowUp::kOpenPasswordChange},
        {0x30008, 3, "users is limited", "AUTH_MSGCODE_LOGIN_USEREXPIREWEAK_ERROR",
         LoginFollowUp::kCloseCancelled},
        {0, 1, "userName or secret is error", "AUTH_MSGCODE_LOGIN_FAIL", LoginFollowUp::kStay},
        {0x30007, 1, "userName or secret is error", "AUTH_MSGCODE_LOGIN_FAIL",
         LoginFollowUp::kStay},
        {0xFFFFFFFF, 1, "userName or secret is error", "AUTH_MSGCODE_LOGIN_FAIL",
         LoginFollowUp::kStay},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        const LoginFailureRow row = loginFailureRow(c.code);
        EXPECT_EQ(row.logLevel, c.level);
        EXPECT_EQ(row.logText, c.log);
        EXPECT_EQ(row.alertKey, c.key);
        EXPECT_EQ(row.followUp, c.followUp);
    }
}

// Which results end the start of a tunnel the login form started, before
// its login, and with which text: only the extension's failed first
// connect (its certificate's cause when it names one) and failed link
// selection; a success, another type or a record not from the extension
// lets the login go on.
TEST(ConnectionResults, AStartEndsBeforeTheLoginOnlyAtAFailedFirstConnectOrLinkSelection) {
    auto record = [](const char *source, const char *type, const char *result,
                     std::optional<ios::Value> content = std::nullopt) {
        ios::Dictionary d{{"source", ios::Value(source)},
                          {"type", ios::Value(type)},
                          {"result", ios::Value(result)}};
        if (content) {
            d["content"] = *content;
        }
        return d;
    };
    const ios::Value otherName(ios::Dictionary{{"CertRefused", ios::Value("hostname mismatch")}});
    struct Case {
        const char *name;
        ios::Dictionary record;
        const char *key;
    };
    const std::vector<Case> cases = {
        {"first connect failed", record("appex", "firstConnect", "65537"),
         "PREF_MSGCODE_FIRSTCONN_FAIL"},
        {"certificate of another name", record("appex", "firstConnect", "65537", otherName),
         "PREF_MSGCODE_FIRSTCONN_CERT_OTHER_NAME"},
        {"link selection failed", record("appex", "linkSel", "65541"),
         "PREF_MSGCODE_FIRSTCONN_FAIL"},
        {"first connect succeeded", record("appex", "firstConnect", "65536"), nullptr},
        {"link selected", record("appex", "linkSel", "65540"), nullptr},
        {"the link selection's code as a first connect's", record("appex", "firstConnect", "65541"),
         nullptr},
        {"the first connect's code as a link selection's", record("appex", "linkSel", "65537"),
         nullptr},
        {"a login result", record("appex", "auth", "65537"), nullptr},
        {"not from the extension", record("ui", "firstConnect", "65537"), nullptr},
        {"no type",
         ios::Dictionary{{"source", ios::Value("appex")}, {"result", ios::Value("65537")}},
         nullptr},
        {"a number for a type",
         ios::Dictionary{{"source", ios::Value("appex")},
                         {"type", ios::Value(int64_t{1})},
                         {"result", ios::Value("65537")}},
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *key = startStageFailureKey(c.record);
        EXPECT_EQ(key == nullptr ? std::string("(none)") : std::string(key),
                  c.key == nullptr ? std::string("(none)") : std::string(c.key));
        if (key != nullptr) {
            EXPECT_FALSE(tableText(key, "en").empty());
            EXPECT_FALSE(tableText(key, "zh-Hans").empty());
        }
    }
}

// A failed first connect whose cause the host told is told by that cause,
// in both languages: a gateway that did not answer or ended the connection
// on a network with a route to it is neither "no network" nor a
// certificate, and neither is a name not found; only a refused
// certificate's verdict names the certificate.
TEST(ConnectionResults, AFailedFirstConnectIsToldByItsCauseAndNamesACertificateOnlyForAVerdict) {
    const auto failed = [](ios::Dictionary content) {
        return ios::Dictionary{{"source", ios::Value("appex")},
                               {"type", ios::Value("firstConnect")},
                               {"result", ios::Value("65537")},
                               {"content", ios::Value(std::move(content))}};
    };
    const auto cause = [&failed](const char *word) {
        return failed(ios::Dictionary{{"ConnectFailure", ios::Value(word)}});
    };
    struct Case {
        const char *name;
        ios::Dictionary record;
        const char *key;
        bool namesCertificate;
    };
    const std::vector<Case> cases = {
        {"no answer on a working network", cause("noAnswer"), "PREF_MSGCODE_FIRSTCONN_NO_ANSWER",
         false},
        {"a name not found on a network", cause("nameNotFound"),
         "PREF_MSGCODE_FIRSTCONN_NAME_NOT_FOUND", false},
        {"no route", cause("noNetwork"), "PREF_MSGCODE_FIRSTCONN_NO_NETWORK", false},
        {"IPv6 alone", cause("ipv4Needed"), "PREF_MSGCODE_FIRSTCONN_IPV4_NEEDED", false},
        {"nothing listening", cause("refused"), "PREF_MSGCODE_FIRSTCONN_REFUSED", false},
        {"a refused certificate before a cause",
         failed(ios::Dictionary{{"CertRefused", ios::Value("certificate has expired")},
                                {"ConnectFailure", ios::Value("noAnswer")}}),
         "PREF_MSGCODE_FIRSTCONN_CERT_EXPIRED", true},
    };
    const struct {
        const char *language;
        const char *certificate;
    } languages[] = {{"en", "certificate"}, {"zh-Hans", "证书"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *key = startStageFailureKey(c.record);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(std::string(key), c.key);
        for (const auto &l : languages) {
            const std::string text = tableText(key, l.language);
            ASSERT_FALSE(text.empty()) << l.language;
            EXPECT_EQ(text.find(l.certificate) != std::string::npos, c.namesCertificate)
                << l.language << ": " << text;
        }
    }
    // The gateway that did not answer is not told as no network.
    for (const auto &l : languages) {
        EXPECT_NE(tableText("PREF_MSGCODE_FIRSTCONN_NO_ANSWER", l.language),
                  tableText("PREF_MSGCODE_FIRSTCONN_NO_NETWORK", l.language));
    }
}

// Every result the engine can send for a login, and the results of the
// connect steps around it, walked to the text the person reads: on the
// login form, and on the main screen for a profile with stored
// credentials. Only the gateway's refusals ask to check the user name and
// password; every other result names its own cause.
TEST(ConnectionResults, EveryResultTheEngineSendsIsToldByItsOwnCause) {
    constexpr const char *kRefused = "AUTH_MSGCODE_LOGIN_FAIL";
    constexpr const char *kCert = "AUTH_MSGCODE_LOGIN_CERT_VERIFY";
    struct Case {
        uint32_t code;
        const char *formKey;  // nullptr: no alert (the login succeeded)
        const char *mainKey;
    };
    const std::vector<Case> login = {
        {0x20000, nullptr, nullptr},
        {0x30001, "AUTH_MSGCODE_LOGIN_CONNECTION_FAIL", "AUTH_MSGCODE_LOGIN_CONNECTION_FAIL"},
        {0x30002, "AUTH_MSGCODE_LOGIN_HOSTID_REJECTED", "AUTH_MSGCODE_LOGIN_HOSTID_REJECTED"},
        {0x30003, "AUTH_MSGCODE_LOGIN_HOSTID_RUNNING", "AUTH_MSGCODE_LOGIN_HOSTID_RUNNING"},
        {0x30005, "AUTH_MSGCODE_LOGIN_USEROVERTOP_ERROR", "AUTH_MSGCODE_LOGIN_USEROVERTOP_ERROR"},
        {0x30006, "AUTH_MSGCODE_LOGIN_USER_FIRST_LOGIN_ERROR",
         "AUTH_MSGCODE_LOGIN_USER_FIRST_LOGIN_ERROR"},
        {0x30007, kRefused, kRefused},
        {0x30008, "AUTH_MSGCODE_LOGIN_USEREXPIREWEAK_ERROR",
         "AUTH_MSGCODE_LOGIN_USEREXPIREWEAK_ERROR"},
        {0x30009, kCert, kCert},
        {0x3000a, kRefused, kRefused},
        {0x3000b, kCert, kCert},
        {0x3000c, kCert, kCert},
        {0x3000d, kRefused, kRefused},
        {0x3000e, kRefused, kRefused},
        {0x30010, kRefused, kRefused},
        {0x30011, "AUTH_MSGCODE_LOGIN_REQUEST_TOO_LONG", "AUTH_MSGCODE_LOGIN_REQUEST_TOO_LONG"},
        {0x30012, "AUTH_MSGCODE_LOGIN_NO_ANSWER", "AUTH_MSGCODE_LOGIN_NO_ANSWER"},
        // Refusals the app's tables name beside the engine's.
        {0x30004, kRefused, kRefused},
        {0x3000f, kRefused, kRefused},
    };
    for (const ext::LoginResultRow &row : ext::kLoginResults) {
        EXPECT_TRUE(std::any_of(login.begin(), login.end(),
                                [&row](const Case &c) { return c.code == row.code; }))
            << std::hex << row.code << " is named but not walked here";
    }
    for (const Case &c : login) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.code);
        if (c.formKey == nullptr) {
            EXPECT_EQ(c.code, ext::kLoginAccepted);
            continue;
        }
        EXPECT_STREQ(loginFailureRow(c.code).alertKey, c.formKey);
        EXPECT_STREQ(authFailureMessageKey(c.code), c.mainKey);
        for (const char *language : {"en", "zh-Hans"}) {
            EXPECT_FALSE(tableText(c.formKey, language).empty()) << language;
        }
    }
    // The steps before and after the login on the main screen.
    struct Step {
        const char *name;
        ResultRow row;
        const char *key;
    };
    const std::vector<Step> steps = {
        {"firstConnect 0x10001", *firstConnectRow({{"result", ios::Value("65537")}}),
         "PREF_MSGCODE_FIRSTCONN_FAIL"},
        {"linkSel 0x10005", ResultRow::kLinkSelFailedSaved, "PREF_MSGCODE_FIRSTCONN_FAIL"},
        {"cnem other than 0x70000", ResultRow::kTunnelFailed, "CNEM_MSGCODE_START_FAIL"},
        {"cnem 0xb0002",
         *connectedEventRow(ios::Value(
             ios::Dictionary{{"type", ios::Value("cnem")}, {"result", ios::Value("720898")}})),
         "UI_PROXYSETTING_RECONNECTION_FAILED"},
        {"cnem 0xb0000",
         *connectedEventRow(ios::Value(
             ios::Dictionary{{"type", ios::Value("cnem")}, {"result", ios::Value("720896")}})),
         "UI_MAIN_OFFLINE_FORCED"},
        {"cnem 0xb0004",
         *connectedEventRow(ios::Value(
             ios::Dictionary{{"type", ios::Value("cnem")}, {"result", ios::Value("720900")}})),
         "UI_MAIN_CNEM_DHCP_ERROR"},
        {"cnem 0x70002 while up",
         *connectedEventRow(ios::Value(ios::Dictionary{{"type", ios::Value("cnem")},
                                                       {"result", ios::Value("458754")}}),
                            true),
         "UI_MAIN_CNEM_UDP_BLOCKED"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_STREQ(resultAlertRow(s.row).messageKey, s.key);
        for (const char *language : {"en", "zh-Hans"}) {
            EXPECT_FALSE(tableText(s.key, language).empty()) << language;
        }
    }
}

// Every login result each reader acts on, and codes no table names, with
// what each reader makes of it: whether the gateway opened a session,
// whether the extension retries it, whether the stored password goes, the
// login form's row, and the main screen's row and text.
TEST(ConnectionResults, EveryLoginResultIsReadTheSameByEveryReader) {
    constexpr long kErr = 1;
    constexpr long kNotice = 3;
    constexpr const char *kFailed = "auth failed";
    constexpr const char *kWrong = "userName or secret is error";
    constexpr const char *kLimited = "users is limited";
    constexpr const char *kRefused = "AUTH_MSGCODE_LOGIN_FAIL";
    constexpr const char *kCert = "AUTH_MSGCODE_LOGIN_CERT_VERIFY";
    constexpr LoginFollowUp kStay = LoginFollowUp::kStay;
    struct Case {
        uint32_t code;
        bool refusesCredentials;
        long level;
        const char *log;
        const char *formKey;
        LoginFollowUp followUp;
        ResultRow mainRow;
        const char *mainKey;
    };
    const std::vector<Case> cases = {
        {0x20000, false, kErr, kWrong, kRefused, kStay, ResultRow::kLoginFailed, kRefused},
        {0x30001, false, kErr, kFailed, "AUTH_MSGCODE_LOGIN_CONNECTION_FAIL", kStay,
         ResultRow::kLoginFailed, "AUTH_MSGCODE_LOGIN_CONNECTION_FAIL"},
        {0x30002, false, kErr, kFailed, "AUTH_MSGCODE_LOGIN_HOSTID_REJECTED", kStay,
         ResultRow::kLoginFailed, "AUTH_MSGCODE_LOGIN_HOSTID_REJECTED"},
        {0x30003, false, kErr, kFailed, "AUTH_MSGCODE_LOGIN_HOSTID_RUNNING", kStay,
         ResultRow::kLoginFailed, "AUTH_MSGCODE_LOGIN_HOSTID_RUNNING"},
        {0x30004, true, kErr, kWrong, kRefused, kStay, ResultRow::kWrongPassword, kRefused},
        {0x30005, false, kNotice, kLimited, "AUTH_MSGCODE_LOGIN_USEROVERTOP_ERROR", kStay,
         ResultRow::kLoginFailed, "AUTH_MSGCODE_LOGIN_USEROVERTOP_ERROR"},
        {0x30006, false, kNotice, kLimited, "AUTH_MSGCODE_LOGIN_USER_FIRST_LOGIN_ERROR",
         LoginFollowUp::kOpenPasswordChange, ResultRow::kLoginFailed,
         "AUTH_MSGCODE_LOGIN_USER_FIRST_LOGIN_ERROR"},
        {0x30007, true, kErr, kWrong, kRefused, kStay, ResultRow::kLoginFailed, kRefused},
        {0x30008, false, kNotice, kLimited, "AUTH_MSGCODE_LOGIN_USEREXPIREWEAK_ERROR",
         LoginFollowUp::kCloseCancelled, ResultRow::kPasswordExpired,
         "AUTH_MSGCODE_LOGIN_USEREXPIREWEAK_ERROR"},
        {0x30009, false, kErr, kFailed, kCert, kStay, ResultRow::kLoginFailed, kCert},
        {0x3000a, true, kErr, kWrong, kRefused, kStay, ResultRow::kLoginFailed, kRefused},
        {0x3000b, false, kErr, kFailed, kCert, kStay, ResultRow::kLoginFailed, kCert},
        {0x3000c, false, kErr, kFailed, kCert, kStay, ResultRow::kLoginFailed, kCert},
        {0x3000d, false, kErr, kWrong, kRefused, kStay, ResultRow::kLoginFailed, kRefused},
        {0x3000e, true, kErr, kWrong, kRefused, kStay, ResultRow::kLoginFailed, kRefused},
        {0x3000f, false, kErr, kWrong, kRefused, kStay, ResultRow::kLoginFailed, kRefused},
        {0x30010, true, kErr, kWrong, kRefused, kStay, ResultRow::kLoginFailed, kRefused},
        {0x30011, false, kErr, kFailed, "AUTH_MSGCODE_LOGIN_REQUEST_TOO_LONG", kStay,
         ResultRow::kLoginFailed, "AUTH_MSGCODE_LOGIN_REQUEST_TOO_LONG"},
        {0x30012, false, kErr, kFailed, kLoginNoAnswerKey, kStay, ResultRow::kLoginFailed,
         kLoginNoAnswerKey},
        {0x30013, false, kErr, kWrong, kRefused, kStay, ResultRow::kLoginFailed, kRefused},
        {0x30000, false, kErr, kWrong, kRefused, kStay, ResultRow::kLoginFailed, kRefused},
        {0x40000, false, kErr, kWrong, kRefused, kStay, ResultRow::kLoginFailed, kRefused},
        {0, false, kErr, kWrong, kRefused, kStay, ResultRow::kLoginFailed, kRefused},
        {0xFFFFFFFF, false, kErr, kWrong, kRefused, kStay, ResultRow::kLoginFailed, kRefused},
    };
    // The extension's readings: a session the gateway opened, and a failure
    // the same credentials may pass on a later try.
    const std::vector<uint32_t> opensSession = {0x20000, 0x30006, 0x30008};
    const std::vector<uint32_t> transient = {0x30001, 0x30003, 0x30005, 0x30012};
    auto holds = [](const std::vector<uint32_t> &codes, uint32_t code) {
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.code);
        EXPECT_EQ(ext::LoginOpensSession(c.code), holds(opensSession, c.code));
        EXPECT_EQ(ext::LoginFailureIsTransient(c.code), holds(transient, c.code));
        EXPECT_EQ(ext::LoginRefusesCredentials(c.code), c.refusesCredentials);
        const LoginFailureRow row = loginFailureRow(c.code);
        EXPECT_EQ(row.logLevel, c.level);
        EXPECT_STREQ(row.logText, c.log);
        EXPECT_STREQ(row.alertKey, c.formKey);
        EXPECT_EQ(row.followUp, c.followUp);
        EXPECT_EQ(authFailureRow(c.code), c.mainRow);
        EXPECT_STREQ(authFailureMessageKey(c.code), c.mainKey);
    }
}

TEST(ConnectionResults, EveryKeyOfTheTablesHasTextInBothLanguages) {
    std::vector<std::string> keys;
    for (uint32_t code : {0x30001u, 0x30005u, 0x30006u, 0x30008u, 0u}) {
        keys.push_back(loginFailureRow(code).alertKey);
    }
    for (uint32_t code = 0x40000; code <= 0x4000e; ++code) {
        keys.push_back(modifyPasswordAlertKey(code));
    }
    keys.push_back(kLoginNoAnswerKey);
    keys.push_back("UI_LOGIN_EARLIER_UNDERWAY");
    keys.push_back(modifyPasswordLocalCheck("", "", ""));
    keys.push_back(modifyPasswordLocalCheck("o", "", ""));
    keys.push_back(modifyPasswordLocalCheck("o", "a", "b"));
    for (const std::string &key : keys) {
        for (const char *language : {"en", "zh-Hans"}) {
            EXPECT_FALSE(tableText(key, language).empty()) << key << " in " << language;
        }
    }
}

TEST(ConnectionResults, TheContentReadsAsAnIntegerOnlyFromTextOrANumber) {
    struct Case {
        std::string name;
        std::optional<ios::Value> content;
        std::optional<long> value;
        bool notice;
    };
    const std::vector<Case> cases = {
        {"3", ios::Value("3"), 3, true},
        {"2", ios::Value("2"), 2, true},
        {"1", ios::Value("1"), 1, false},
        {"leading blanks and digits after", ios::Value("  2x"), 2, true},
        {"sign", ios::Value("-3"), -3, false},
        {"no digits", ios::Value("abc"), 0, false},
        {"empty", ios::Value(""), 0, false},
        {"huge", ios::Value("99999999999999999999999"), LONG_MAX, false},
        {"a number", ios::Value(int64_t{3}), 3, true},
        {"a dictionary", ios::Value(ios::Dictionary{}), std::nullopt, false},
        {"data", ios::Value(ios::Data{'3'}), std::nullopt, false},
        {"a bool", ios::Value(true), std::nullopt, false},
        {"absent", std::nullopt, std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ios::Dictionary record{{"type", ios::Value("cnem")}, {"result", ios::Value("458752")}};
        if (c.content) {
            record["content"] = *c.content;
        }
        EXPECT_EQ(contentAsInteger(record), c.value);
        EXPECT_EQ(tunnelUpPostsNotice(record), c.notice);
    }
}

TEST(ConnectionResults, ReplaceAllPutsInEachTextOnce) {
    EXPECT_EQ(replaceAll("in 0 days (0)", "0", "7"), "in 7 days (7)");
    EXPECT_EQ(replaceAll("100", "0", "00"), "10000");
    EXPECT_EQ(replaceAll("none", "0", "7"), "none");
    EXPECT_EQ(replaceAll("", "0", "7"), "");
    EXPECT_EQ(replaceAll("abc", "", "7"), "abc");
}

}  // namespace
}  // namespace pelk::app::test
