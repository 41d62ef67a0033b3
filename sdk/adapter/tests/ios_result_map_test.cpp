// The mapping of reported results to notifications, driven directly with
// module contexts in a client record (no engine running). PREF's results are
// reached only through PREF's readers, so a client whose preference slot holds
// anything but a context PREF made reports no PREF success; the contents of
// those notifications are checked against the gateway in ios_engine_test.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <memory>
#include <vector>

#include "sdk/gateway/auth/cauth.h"
#include "ios_layer/foundation/notification_center.h"
#include "sdk/adapter/oc_result.h"
#include "sdk/adapter/ios_msg_callback.h"
#include "sdk/core/client/wsdk_client.h"

// Declared by hand here, so the parameter types must stay in step with the definition: C++ encodes
// them in the linked name, and a changed type would leave this declaration unresolved at link
// time.
void CSDK_IOS_MSG_CallBack(wsdk_client *client, uint32_t module, uint32_t type, uint32_t code);

namespace {

using pelk::ios::Dictionary;
using pelk::ios::Notification;
using pelk::ios::NotificationCenter;
using pelk::ios::Value;

// The module numbers serve twice: as the module argument of the callback and, for PREF and AUTH,
// as the index of the slot in client_.ctxs that holds the module's context.
constexpr uint32_t kPref = SCHED_MOD_PREF;
constexpr uint32_t kAuth = SCHED_MOD_AUTH;
constexpr uint32_t kCnem = SCHED_MOD_CNEM;

// Each test gets a fresh fixture whose observer gathers what is posted under OC_NOTIFICATION_NAME.
// The records it fills carry distinct values, so a field copied to the wrong key shows up in the
// comparison.
class ResultMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda holds a bare `this`, so the registration must not outlive the fixture; the
        // token kept here is what TearDown needs to end it.
        token_ = NotificationCenter::default_center().add_observer(
            OC_NOTIFICATION_NAME, [this](const Notification &note) {
                const std::lock_guard lock(mu_);
                posted_.push_back(note.user_info);
            });
        // This record is never placed in the client's PREF slot; the tests that need it pass it
        // straight to FirstConnResultOf.
        PrefFirstConnInfo &result = pref_result_;
        result.CauthType = 1;
        result.Verification = 2;
        result.VersionMS = 3;
        result.VersionLS = 4;
        std::strcpy(result.stBestSite.aucGatewayIP, "192.0.2.10");
        result.stBestSite.uiGatewayPort = 443;
        result.stBestSite.iGatewayTimeDelay = 25;
        result.stBestSite.uiGatewayStatus = 1;
        std::strcpy(result.VpnclientClientName, "client-a");

        // The two numbers come back as the texts "2" and "9" in the content of an accepted login.
        user_.usPwAlarmNotice = 2;
        user_.usPwAlarmTime = 9;
        auth_.pstUserInfo = &user_;
        client_.id = 1;
    }
    void TearDown() override { NotificationCenter::default_center().remove_observer(token_); }

    // Hands over what has been posted and leaves the list empty, so each case sees only its own
    // notifications. It does not wait: a notification has to be delivered before the call under
    // test returns.
    std::vector<Dictionary> Take() {
        const std::lock_guard lock(mu_);
        std::vector<Dictionary> out;
        out.swap(posted_);
        return out;
    }

    pelk::ios::ObserverToken token_ = 0;
    std::mutex mu_;
    std::vector<Dictionary> posted_;
    PrefFirstConnInfo pref_result_{};
    // What PREF keeps in a client's slot is its own small handle; a foreign
    // handle of the same size must never be read as a context.
    std::unique_ptr<uint64_t> pref_handle_ = std::make_unique<uint64_t>(0x50524546);
    CauthUserInfo user_{};
    CAuthCtx auth_{};
    wsdk_client client_{};
};

// Builds the expected form of a plain notification. The result is the code as decimal text, not
// hex: 0x10005 is 65536 + 5, hence "65541".
Dictionary Msg(const char *func, const char *result) {
    return Dictionary{{"func", Value(func)}, {"result", Value(result)}};
}

TEST_F(ResultMapTest, ResultsBecomeTheirNotifications) {
    // An accepted login is the one AUTH case here that carries content, a nested dictionary filled
    // from user_ through auth_.pstUserInfo.
    Dictionary login = Msg("ssl_login_result", "131072");
    login.emplace("content",
                  Value(Dictionary{{"PwAlarmNotice", Value("2")}, {"PwAlarmTime", Value("9")}}));

    // One report and what must come of it. The auth_ fields are loaded into the AUTH context
    // before the call, and an empty `want` means that nothing may be posted.
    struct Case {
        const char *name;
        uint32_t module;
        uint32_t type;
        uint32_t code;
        uint32_t auth_status;
        uint32_t auth_result;
        std::vector<Dictionary> want;
    };
    // The two login failure cases show the context deciding: event 0x30000 with context code
    // 0x30005 gives "196613" (3 * 65536 + 5), while a failure event over an accepted context gives
    // nothing.
    const std::vector<Case> cases = {
        // Successes need PREF's own context for their contents: without it
        // nothing is posted.
        {"first connect, no preference context", kPref, CLIENT_MSGTYPE_PREF, 0x10000, 0, 0, {}},
        {"first connect failed",
         kPref,
         CLIENT_MSGTYPE_PREF,
         0x10001,
         0,
         0,
         {OCResult_FirstConnect(0x10001, FirstConnResult{})}},
        {"link selected, no preference context", kPref, CLIENT_MSGTYPE_PREF, 0x10004, 0, 0, {}},
        {"link selection failed",
         kPref,
         CLIENT_MSGTYPE_PREF,
         0x10005,
         0,
         0,
         {Msg("linkSelResult", "65541")}},
        {"preference, other type", kPref, CLIENT_MSGTYPE_LOGIN_OK, 0x10000, 0, 0, {}},
        {"login accepted",
         kAuth,
         CLIENT_MSGTYPE_LOGIN_OK,
         0x20000,
         CAUTH_STATUS_ACCEPTED,
         0x20000,
         {login}},
        {"login event, context not accepted",
         kAuth,
         CLIENT_MSGTYPE_LOGIN_OK,
         0x20000,
         CAUTH_STATUS_FAILED,
         0x30001,
         {}},
        // The login result code comes from the context, not the event.
        {"login failed",
         kAuth,
         CLIENT_MSGTYPE_LOGIN_FAIL,
         0x30000,
         CAUTH_STATUS_FAILED,
         0x30005,
         {Msg("ssl_login_result", "196613")}},
        {"login failed event, context accepted",
         kAuth,
         CLIENT_MSGTYPE_LOGIN_FAIL,
         0x30001,
         CAUTH_STATUS_ACCEPTED,
         0,
         {}},
        {"password changed",
         kAuth,
         CLIENT_MSGTYPE_MODIFY_PWD,
         0x40000,
         0,
         0,
         {Msg("ssl_ModifyPWD_result", "262144")}},
        {"forced offline",
         kCnem,
         CLIENT_MSGTYPE_TUNNEL_ERROR,
         0xB0000,
         0,
         0,
         {Msg("cnem_start_result", "720896")}},
        {"dhcp renew failed",
         kCnem,
         CLIENT_MSGTYPE_TUNNEL_ERROR,
         0xB0004,
         0,
         0,
         {Msg("cnem_start_result", "720900")}},
        {"tunnel start failed",
         kCnem,
         CLIENT_MSGTYPE_TUNNEL,
         0x70001,
         0,
         0,
         {Msg("cnem_start_result", "458753")}},
        {"tunnel stopped", kCnem, CLIENT_MSGTYPE_TUNNEL, 0x70004, 0, 0, {}},
        {"ipsec module", SCHED_MOD_IPSC, CLIENT_MSGTYPE_IPSC_CONNECTING, 0x80000, 0, 0, {}},
    };
    // Only the PREF and AUTH slots are set, and PREF's holds the foreign handle. Its two failures
    // are still reported, since they need nothing from the context.
    client_.ctxs[kPref].context = pref_handle_.get();
    client_.ctxs[kAuth].context = &auth_;
    for (const Case &c : cases) {
        // Both fields are rewritten for every case, because auth_ is shared and a status left by
        // the previous case would change the outcome of the next.
        auth_.uiStatus = c.auth_status;
        auth_.uiResultCode = c.auth_result;
        CSDK_IOS_MSG_CallBack(&client_, c.module, c.type, c.code);
        EXPECT_EQ(Take(), c.want) << c.name;
    }
    // A null client must be tolerated and post nothing.
    CSDK_IOS_MSG_CallBack(nullptr, kPref, CLIENT_MSGTYPE_PREF, 0x10000);
    EXPECT_TRUE(Take().empty());
}

TEST_F(ResultMapTest, PreferenceRecordsBecomeTheirContents) {
    FirstConnResult best;
    best.CauthType = 1;
    best.Verification = 2;
    best.VersionMS = 3;
    best.VersionLS = 4;
    best.GatewayListIP = "192.0.2.10";
    best.GatewayListPort = 443;
    best.GatewayListDelay = 25;
    best.BestGatewayListFlag = 1;
    best.VpnclientClientName = "client-a";
    // Both sides go through the same dictionary builder, so this checks the record's conversion
    // alone: for example, stBestSite.uiGatewayStatus 1 must arrive as BestGatewayListFlag 1.
    // Nothing is posted on this path.
    EXPECT_EQ(OCResult_FirstConnect(0x10000, FirstConnResultOf(pref_result_)),
              OCResult_FirstConnect(0x10000, best));

    LinkSelCTX link{};
    link.LinkSelectRet = 1;
    std::strcpy(link.GatewayIP, "198.51.100.7");
    link.LinkSelectPort = 8443;
    // Unlike the first connect check above, this call posts by itself; 0 means it reported the
    // link.
    ASSERT_EQ(linkSelResult(0x10004, &link), 0u);
    const LinkSelResult want{1, "198.51.100.7", 8443};
    // Comparing whole lists also proves that exactly one notification came.
    EXPECT_EQ(Take(), std::vector<Dictionary>{OCResult_LinkSel(0x10004, &want)});
}

TEST_F(ResultMapTest, LinkWithoutTerminatorIsNotReported) {
    LinkSelCTX link{};
    link.LinkSelectRet = 1;
    // Fills the array to its last byte, so no terminator is left inside the field. The link is
    // then refused with 1 and not cut to size, unlike the first connect texts in the next test.
    std::memset(link.GatewayIP, 'x', sizeof link.GatewayIP);
    EXPECT_EQ(linkSelResult(0x10004, &link), 1u);
    EXPECT_TRUE(Take().empty());
}

TEST_F(ResultMapTest, UnterminatedFirstConnectTextsStayInTheirFields) {
    // Overwrites the terminated texts from SetUp, leaving both arrays without a zero byte.
    std::memset(pref_result_.stBestSite.aucGatewayIP, 'g',
                sizeof pref_result_.stBestSite.aucGatewayIP);
    std::memset(pref_result_.VpnclientClientName, 'n', sizeof pref_result_.VpnclientClientName);
    const Dictionary posted = OCResult_FirstConnect(0x10000, FirstConnResultOf(pref_result_));
    const Dictionary *content = pelk::ios::dictionary_for_key(posted, "content");
    // The pointer checks are ASSERTs because the lines after them dereference the results; an
    // EXPECT would carry on into a null pointer.
    ASSERT_NE(content, nullptr);
    const std::string *ip = pelk::ios::string_for_key(*content, "GatewayListIP");
    const std::string *name = pelk::ios::string_for_key(*content, "VpnclientClientName");
    ASSERT_NE(ip, nullptr);
    ASSERT_NE(name, nullptr);
    // The expected text is exactly as long as the array. A copy that ran on to the next zero byte
    // could take in bytes of the neighbouring fields, and one that kept room for a terminator
    // would be one character short.
    EXPECT_EQ(*ip, std::string(sizeof pref_result_.stBestSite.aucGatewayIP, 'g'));
    EXPECT_EQ(*name, std::string(sizeof pref_result_.VpnclientClientName, 'n'));
}

}  // namespace
