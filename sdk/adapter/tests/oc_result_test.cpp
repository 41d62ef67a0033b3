/*
 * Checks that the result functions turn a code and its values into one notification, with numbers
 * written out as decimal text. The fixture observes the default centre and appends each user info
 * to a list under a mutex; the table tests empty that list, call one function and compare what
 * arrived with a dictionary built by Msg. The list is read straight after the call with no
 * waiting, so the tests count on delivery being finished when the function returns. The last test
 * posts from a second thread and joins it before it reads.
 */
#include "sdk/adapter/oc_result.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ios_layer/foundation/notification_center.h"

namespace {

using pelk::ios::Dictionary;
using pelk::ios::Notification;
using pelk::ios::NotificationCenter;
using pelk::ios::ObserverToken;
using pelk::ios::Value;

// Captures every "sendMessageToOC" on the default centre.
class ResultNotifications : public ::testing::Test {
protected:
    void SetUp() override {
        // The callback holds a pointer to this fixture, so the registration must not outlive it;
        // the token kept here is what TearDown needs to end it.
        token_ = NotificationCenter::default_center().add_observer(
            OC_NOTIFICATION_NAME, [this](const Notification &note) {
                std::lock_guard<std::mutex> lock(mu_);
                posted_.push_back(note.user_info);
            });
        // Zero is the member's initial value, so a non-zero token shows that the registration gave
        // one.
        ASSERT_NE(token_, 0u);
    }
    void TearDown() override { NotificationCenter::default_center().remove_observer(token_); }

    // Hands out a copy made under the lock, so a test can index and compare it without holding mu_
    // against the callback.
    std::vector<Dictionary> Posted() {
        std::lock_guard<std::mutex> lock(mu_);
        return posted_;
    }

    ObserverToken token_ = 0;
    std::mutex mu_;
    std::vector<Dictionary> posted_;
};

Dictionary Msg(const char *func, const char *result) {
    return Dictionary{{"func", Value(func)}, {"result", Value(result)}};
}

// Content is nested under its own key. The two-argument form leaves that key out altogether, so a
// message expected without content does not equal one that carries an empty dictionary.
Dictionary Msg(const char *func, const char *result, Dictionary content) {
    Dictionary d = Msg(func, result);
    d.emplace("content", Value(std::move(content)));
    return d;
}

TEST_F(ResultNotifications, EachResultKindPostsItsUserInfo) {
    struct Case {
        const char *name;
        std::function<uint32_t()> send;
        Dictionary expected;
    };
    // The first four numbers differ from each other, so two of these fields swapped on the way to
    // the dictionary would fail the comparison.
    const FirstConnResult best{1, 2, 3, 4, "198.18.0.5", 443, 27, 1, "SSL VPN Client", {}, {}};
    const LinkSelResult link{1, "198.18.0.9", 8443};
    // A failed first connect keeps its nine values, empty.
    const Dictionary failedFirst{
        {"CauthType", Value("0")},         {"Verification", Value("0")},
        {"VersionMS", Value("0")},         {"VersionLS", Value("0")},
        {"GatewayListIP", Value("")},      {"GatewayListPort", Value("0")},
        {"GatewayListDelay", Value("0")},  {"BestGatewayListFlag", Value("0")},
        {"VpnclientClientName", Value("")}};
    // The cause is a tenth key beside the nine; it goes into a copy because failedFirst is also
    // the expected content of the case without a cause.
    Dictionary failedNoNetwork = failedFirst;
    failedNoNetwork.emplace("ConnectFailure", Value("noNetwork"));
    // Expected codes are spelled out as decimal text instead of being built from the constants, so
    // a changed constant shows up here: 0x30004 is "196612" and 0x4000D is "262157". The last case
    // has all 32 bits set, which read as a signed number is "-1".
    const std::vector<Case> cases = {
        {"first connect succeeded",
         [&] { return firstConnect_result(MSG_FIRSTCONN_SUCCESS, best); },
         Msg("firstConnect_result", "65536",
             {{"CauthType", Value("1")},
              {"Verification", Value("2")},
              {"VersionMS", Value("3")},
              {"VersionLS", Value("4")},
              {"GatewayListIP", Value("198.18.0.5")},
              {"GatewayListPort", Value("443")},
              {"GatewayListDelay", Value("27")},
              {"BestGatewayListFlag", Value("1")},
              {"VpnclientClientName", Value("SSL VPN Client")}})},
        {"first connect failed keeps nine empty values",
         [] { return firstConnect_result(MSG_FIRSTCONN_FAILED, FirstConnResult{}); },
         Msg("firstConnect_result", "65537", failedFirst)},
        {"first connect failed for a cause the host named carries it",
         [] {
             FirstConnResult failed;
             failed.ConnectFailure = kConnectFailureNoNetwork;
             return firstConnect_result(MSG_FIRSTCONN_FAILED, failed);
         },
         Msg("firstConnect_result", "65537", failedNoNetwork)},
        {"link selection succeeded", [&] { return linkSelResult(MSG_LINKSEL_SUCCESS, &link); },
         Msg("linkSelResult", "65540",
             {{"LinkSelectRet", Value("1")},
              {"GatewayIP", Value("198.18.0.9")},
              {"LinkSelectPort", Value("8443")}})},
        {"link selection failed has no content",
         [] {
             // The cast gives the null pointer a record type, which a bare nullptr does not carry.
             return linkSelResult(MSG_LINKSEL_FAILED, static_cast<const LinkSelResult *>(nullptr));
         },
         Msg("linkSelResult", "65541")},
        {"login succeeded with password alarm",
         [] { return ssl_login_result(MSG_LOGIN_SUCCESS, 1, 7); },
         Msg("ssl_login_result", "131072",
             {{"PwAlarmNotice", Value("1")}, {"PwAlarmTime", Value("7")}})},
        {"login succeeded, alarm values are unsigned 16-bit",
         [] { return ssl_login_result(MSG_LOGIN_SUCCESS, 0, 65535); },
         Msg("ssl_login_result", "131072",
             {{"PwAlarmNotice", Value("0")}, {"PwAlarmTime", Value("65535")}})},
        {"login failed has no content, alarm ignored",
         [] { return ssl_login_result(0x30004, 1, 7); }, Msg("ssl_login_result", "196612")},
        {"password change", [] { return ssl_ModifyPWD_result(MSG_MODIFYPWD_SUCCESS); },
         Msg("ssl_ModifyPWD_result", "262144")},
        {"password change refused", [] { return ssl_ModifyPWD_result(0x4000D); },
         Msg("ssl_ModifyPWD_result", "262157")},
        {"tunnel start failed", [] { return cnem_start_result(MSG_TUNNEL_START_FAILED); },
         Msg("cnem_start_result", "458753")},
        {"udp tunnel failed", [] { return cnem_start_result(MSG_TUNNEL_UDP_FAILED); },
         Msg("cnem_start_result", "458754")},
        {"forced offline", [] { return cnem_start_result(MSG_TUNNEL_FORCED_OFFLINE); },
         Msg("cnem_start_result", "720896")},
        {"dhcp renewal failed", [] { return cnem_start_result(MSG_TUNNEL_DHCP_RENEW_FAILED); },
         Msg("cnem_start_result", "720900")},
        {"logout", [] { return ssl_login_out(SSL_LOGOUT_RESULT); }, Msg("ssl_login_out", "44")},
        {"code above INT32_MAX prints as %d does", [] { return ssl_ModifyPWD_result(0xFFFFFFFF); },
         Msg("ssl_ModifyPWD_result", "-1")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty list, so the count below is that of this call alone.
        posted_.clear();
        EXPECT_EQ(c.send(), 0u);
        const auto got = Posted();
        // Must stop the test on a mismatch, since got[0] is read next.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.expected) << pelk::ios::describe(Value(got[0]));
    }
}

// The preference module's link record, as it lays it out.
struct PrefLinkRecord {
    uint32_t LinkSelectRet;
    // The field ends at offset 132, a multiple of four, so LinkSelectPort follows without padding
    // and a read running past the text would land in its bytes.
    char GatewayIP[128];
    uint32_t LinkSelectPort;
};

TEST_F(ResultNotifications, LinkRecordTextIsReadWithinItsField) {
    struct Case {
        const char *name;
        std::string ip;  // bytes written into GatewayIP
        uint32_t expected_return;
        size_t posts;
    };
    const std::vector<Case> cases = {
        {"terminated", "198.18.0.9", 0, 1},
        {"empty", "", 0, 1},
        {"unterminated is refused", std::string(128, '9'), 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        posted_.clear();
        PrefLinkRecord rec;
        std::memset(&rec, 0, sizeof(rec));
        rec.LinkSelectRet = 1;
        std::memcpy(rec.GatewayIP, c.ip.data(), c.ip.size());
        // All four bytes are 0x41, so the value is the same in either byte order; it is expected
        // below as "1094795585".
        rec.LinkSelectPort = 0x41414141;  // no zero byte right after the field
        EXPECT_EQ(linkSelResult(MSG_LINKSEL_SUCCESS, &rec), c.expected_return);
        const auto got = Posted();
        ASSERT_EQ(got.size(), c.posts);
        // A refused record returns 1 and posts nothing, so there is no entry to look at.
        if (c.posts == 1) {
            EXPECT_EQ(got[0], Msg("linkSelResult", "65540",
                                  {{"LinkSelectRet", Value("1")},
                                   {"GatewayIP", Value(c.ip)},
                                   {"LinkSelectPort", Value("1094795585")}}));
        }
    }
    posted_.clear();
    // The failure code needs no record: a null one still returns 0 and posts a message without
    // content.
    EXPECT_EQ(linkSelResult(MSG_LINKSEL_FAILED, static_cast<const PrefLinkRecord *>(nullptr)), 0u);
    ASSERT_EQ(Posted().size(), 1u);
    EXPECT_EQ(Posted()[0], Msg("linkSelResult", "65541"));
}

// Results are posted from the administration task while the extension's own
// threads come and go as observers; the sequence seen stays in event order.
TEST_F(ResultNotifications, SequenceFromAnotherThreadArrivesInOrder) {
    std::thread admin([] {
        firstConnect_result(MSG_FIRSTCONN_SUCCESS, FirstConnResult{});
        linkSelResult(MSG_LINKSEL_FAILED, static_cast<const LinkSelResult *>(nullptr));
        ssl_login_result(MSG_LOGIN_SUCCESS, 0, 0);
        cnem_start_result(MSG_TUNNEL_START_FAILED);
        ssl_login_out(SSL_LOGOUT_RESULT);
    });
    // After the join all five calls have returned, so the list is complete and one read is enough.
    admin.join();
    std::vector<std::string> funcs;
    for (const auto &d : Posted()) {
        // The result is dereferenced unchecked, so every posted dictionary has to hold "func".
        // Only the names are compared here; the values are covered by the table above.
        funcs.push_back(*pelk::ios::string_for_key(d, "func"));
    }
    EXPECT_EQ(funcs,
              (std::vector<std::string>{"firstConnect_result", "linkSelResult", "ssl_login_result",
                                        "cnem_start_result", "ssl_login_out"}));
}

}  // namespace
