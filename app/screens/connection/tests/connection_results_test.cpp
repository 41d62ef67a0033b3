// The result tables of the connection forms and the readers of the
// extension's records, without screens.
#include <gtest/gtest.h>

#include "app/screens/connection/connection_results.h"
#include "app/screens/connection/tests/connection_test_support.h"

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

TEST(ConnectionResults, EveryKeyOfTheTablesHasTextInBothLanguages) {
    std::vector<std::string> keys;
    for (uint32_t code : {0x30001u, 0x30005u, 0x30006u, 0x30008u, 0u}) {
        keys.push_back(loginFailureRow(code).alertKey);
    }
    for (uint32_t code = 0x40000; code <= 0x4000e; ++code) {
        keys.push_back(modifyPasswordAlertKey(code));
    }
    keys.push_back(kLoginNoAnswerKey);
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
