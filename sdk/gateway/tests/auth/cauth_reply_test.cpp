/*
 * Feeds prepared gateway replies to the parsers of the binary and the form login, and checks the
 * report, the status and the records they leave in the context. encode builds the binary reply
 * from a Record and redirect builds the HTTP text; both are passed in as memory, without a
 * connection. The reports land in a static recorder shared by the tests, so each case takes them
 * before the next one begins. Contexts of login type 1 go to the binary parser, those of type 0 to
 * the form parser.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes/byte_io.h"
#include "sdk/gateway/auth/cauth_login.h"
#include "sdk/gateway/tests/auth/cauth_test_util.h"

namespace {

using cauth_test::Reports;

// The defaults describe an accepted login, so a case names just the fields that differ, in the
// order of their declaration as designated initializers require.
struct Record {
    int32_t result = 0;
    uint32_t user_id = 1001;
    uint32_t random_id = 9;
    uint16_t alarm_notice = 3;
    uint16_t refused = 0;
    uint32_t host_id = 0;
    uint32_t cache_clean = 1;
    uint32_t mark = CAUTH_REPLY_MARK;
};

// The order of the writes is the layout, so a field put in the middle moves all that follow. The
// numbers beside the fields count from the end of the four-byte mark: random_id, noted as 8, is at
// byte 12 of the reply, and the session text, noted as 84, at byte 88.
std::vector<uint8_t> encode(const Record &r) {
    pelk::ByteWriter w;
    w.u32be(r.mark);
    w.u32be(static_cast<uint32_t>(r.result));
    w.u32be(7);            // VTID
    w.u32be(r.random_id);  // 8
    w.u32be(0x00070001);
    w.u32be(0x00020003);
    w.u32be(0);
    w.u32be(r.host_id);  // 24
    w.u32be(0);
    w.u32be(r.cache_clean);  // 32
    w.zeros(4);
    w.u32be(r.user_id);  // 40
    w.u16be(r.alarm_notice);
    w.u16be(0);
    w.u16be(1);
    w.u16be(r.refused);  // 50
    w.zeros(32);
    // Six bytes are the five characters and the zero that ends the text.
    w.bytes("sid-1", 6);  // 84
    w.zeros(CAUTH_BINARY_REPLY_SIZE - w.size());
    return w.take();
}

// The message types of the login reports.
constexpr uint32_t kOk = CLIENT_MSGTYPE_LOGIN_OK;
constexpr uint32_t kFail = CLIENT_MSGTYPE_LOGIN_FAIL;

TEST(CauthBinaryReply, GatewayAnswersMapToResults) {
    struct Case {
        const char *name;
        Record rec;
        size_t cut = CAUTH_BINARY_REPLY_SIZE;  // bytes of the reply that arrived
        uint32_t type;
        uint32_t code;
        uint32_t status;
        bool keeps_info;
    };
    // A result of 0 or above is accepted. The results -11 and -12 also log in, but with a code of
    // their own, and a refusal value of 1 turns even -11 into a failure. Among the failures, the
    // user record stays just for 0x3000a. The reply may end early as long as
    // CAUTH_BINARY_REPLY_MIN bytes have arrived; one byte less fails the login.
    const std::vector<Case> cases = {
        {"accepted", {.result = 0}, CAUTH_BINARY_REPLY_SIZE, kOk, 0x20000, 2, true},
        {"positive result", {.result = 5}, CAUTH_BINARY_REPLY_SIZE, kOk, 0x20000, 2, true},
        {"user limit", {.result = -3}, CAUTH_BINARY_REPLY_SIZE, kFail, 0x30005, 3, false},
        {"first login", {.result = -11}, CAUTH_BINARY_REPLY_SIZE, kOk, 0x30006, 2, true},
        {"expired or weak", {.result = -12}, CAUTH_BINARY_REPLY_SIZE, kOk, 0x30008, 2, true},
        {"refused -13", {.result = -13}, CAUTH_BINARY_REPLY_SIZE, kFail, 0x30007, 3, false},
        {"refused -19", {.result = -19}, CAUTH_BINARY_REPLY_SIZE, kFail, 0x30010, 3, false},
        {"refused -35", {.result = -35}, CAUTH_BINARY_REPLY_SIZE, kFail, 0x3000e, 3, false},
        {"refused -100", {.result = -100}, CAUTH_BINARY_REPLY_SIZE, kFail, 0x3000a, 3, true},
        {"unknown code", {.result = -7}, CAUTH_BINARY_REPLY_SIZE, kFail, 0x30001, 3, false},
        {"refusal flag over -11",
         {.result = -11, .refused = 1},
         CAUTH_BINARY_REPLY_SIZE,
         kFail,
         0x3000a,
         3,
         true},
        {"no mark", {.mark = 0x0F0F0F0F}, CAUTH_BINARY_REPLY_SIZE, kFail, 0x30001, 3, false},
        {"shorter than the mark", {}, 3, kFail, 0x30001, 3, false},
        {"ends before the refusal value", {}, CAUTH_BINARY_REPLY_MIN - 1, kFail, 0x30001, 3, false},
        {"ends after the refusal value", {}, CAUTH_BINARY_REPLY_MIN, kOk, 0x20000, 2, true},
        {"closed connection", {}, 0, kFail, 0x30001, 3, false},
    };
    for (const auto &c : cases) {
        auto ctx = cauth_test::login_ctx(1);
        auto bytes = encode(c.rec);
        // encode makes a full reply each time; the shorter length stands for a connection that
        // ended early, down to 0 bytes.
        ASSERT_EQ(cauth_binary_reply(ctx.get(), bytes.data(), static_cast<int32_t>(c.cut)), 0u)
            << c.name;
        auto reports = Reports::take();
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0].client_id, 1u) << c.name;
        EXPECT_EQ(reports[0].module, SCHED_MOD_AUTH) << c.name;
        EXPECT_EQ(reports[0].type, c.type) << c.name;
        EXPECT_EQ(reports[0].code, c.code) << c.name;
        EXPECT_EQ(ctx->uiStatus, c.status) << c.name;
        EXPECT_EQ(ctx->pstUserInfo != nullptr, c.keeps_info) << c.name;
    }
}

TEST(CauthBinaryReply, FieldsAreConvertedToHostOrder) {
    auto ctx = cauth_test::login_ctx(1);
    // The bytes of 0x01020304 all differ, so a missing conversion would show as 0x04030201 on a
    // little-endian host.
    auto bytes = encode({.user_id = 0x01020304, .random_id = 77, .alarm_notice = 0x0102});
    ASSERT_EQ(cauth_binary_reply(ctx.get(), bytes.data(), static_cast<int32_t>(bytes.size())), 0u);
    ASSERT_NE(ctx->pstUserInfo, nullptr);
    const CauthUserInfo &u = *ctx->pstUserInfo;
    EXPECT_EQ(u.uiUserId, 0x01020304u);
    EXPECT_EQ(u.uiRandomId, 77u);
    EXPECT_EQ(u.uiVtId, 7u);
    EXPECT_EQ(u.uiVersionMs, 0x00070001u);
    EXPECT_EQ(u.usPwAlarmNotice, 0x0102);
    EXPECT_EQ(u.usPwChangeAllowed, 1);
    // The record carries 1 here by default, so the 0 shows that the parser overwrites what the
    // gateway sent.
    EXPECT_EQ(u.uiCacheCleanStatus, 0u) << "cleared on this platform";
    EXPECT_STREQ(u.szSessionId, "sid-1");
}

TEST(CauthBinaryReply, HostIdentityRequestDefersTheReport) {
    // Static, so that the lambda can write it without a capture.
    static uint32_t started_with = 0;
    cauth_set_hostid_start([](uint32_t, uint32_t value) { started_with = value; });
    auto ctx = cauth_test::login_ctx(1);
    auto bytes = encode({.host_id = 1});
    ASSERT_EQ(cauth_binary_reply(ctx.get(), bytes.data(), static_cast<int32_t>(bytes.size())), 0u);
    EXPECT_TRUE(Reports::take().empty());
    EXPECT_EQ(ctx->uiStatus, static_cast<uint32_t>(CAUTH_STATUS_HOSTID_RUNNING));
    EXPECT_EQ(ctx->uiAuthType, CAUTH_SLOT_HOSTID);
    EXPECT_NE(ctx->uiFlags & CAUTH_FLAG_HOSTID, 0u);
    // login_ctx registers no callback on this slot; the login hands its own on, so that the later
    // report of the step reaches the same receiver.
    EXPECT_EQ(g_stCauthEvent[CAUTH_SLOT_HOSTID].pfnCallback, &Reports::callback);
    EXPECT_EQ(started_with, 1u);
    // The start hook outlives the contexts, so it is taken away again before other logins run.
    cauth_set_hostid_start(nullptr);

    // A refused login never starts the step.
    auto refused = cauth_test::login_ctx(1);
    bytes = encode({.result = -13, .host_id = 1});
    ASSERT_EQ(cauth_binary_reply(refused.get(), bytes.data(), static_cast<int32_t>(bytes.size())),
              0u);
    auto reports = Reports::take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, 0x30007u);
}

// Without registered callbacks the parser has no one to report to and returns 1, the same as for a
// null context.
TEST(CauthBinaryReply, WithoutEventTableNothingIsReported) {
    cauth_test::CtxPtr ctx(CAUTH_CTX_Create());
    auto bytes = encode({});
    EXPECT_EQ(cauth_binary_reply(ctx.get(), bytes.data(), static_cast<int32_t>(bytes.size())), 1u);
    EXPECT_EQ(cauth_binary_reply(nullptr, bytes.data(), static_cast<int32_t>(bytes.size())), 1u);
    EXPECT_TRUE(Reports::take().empty());
}

// The tail goes between the session id and the path, so "; secure" or nothing decides whether the
// parser takes the cookie. An empty location leaves out the whole header line.
std::string redirect(const std::string &location, const std::string &cookie_tail,
                     const std::string &body = "") {
    std::string text = "HTTP/1.1 302 Found\r\n";
    if (!location.empty()) {
        text += "Location: " + location + "\r\n";
    }
    text += "Set-Cookie: JRV_SessionID=abc123" + cookie_tail + "; path=/\r\n";
    return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(CauthFormReply, RedirectsMapToResults) {
    struct Case {
        const char *name;
        std::string text;
        uint32_t type;
        uint32_t code;
        uint32_t user_id;
        uint32_t random_id;
        std::string session;
        std::string location;
    };
    const std::string script = "<script>top.location.href=\"/index.html?UserID=9\";</script>";
    // The cookie decides, not the HTTP status: without "secure" the same 302 fails, the ids stay 0
    // and the Location header is not kept, while a location in the page's script is. A reply
    // without any session cookie keeps its Location. An empty reply gets the general 0x30001 in
    // place of 0x3000d.
    const std::vector<Case> cases = {
        {"accepted with RandomID", redirect("/index.html?UserID=5&RandomID=77", "; secure"), kOk,
         0x20000, 5, 77, "abc123", "/index.html?UserID=5&RandomID=77"},
        {"accepted without RandomID", redirect("/index.html?UserID=5", "; secure"), kOk, 0x20000, 5,
         0, "abc123", "/index.html?UserID=5"},
        {"accepted without Location", redirect("", "; secure"), kOk, 0x20000, 0, 0, "abc123", ""},
        {"relogin keeps its location",
         "HTTP/1.1 302 Found\r\nLocation: /relogin.html\r\nContent-Length: 0\r\n\r\n", kFail,
         0x3000d, 0, 0, "", "/relogin.html"},
        {"cookie without secure", redirect("/index.html?UserID=5", ""), kFail, 0x3000d, 0, 0, "",
         ""},
        {"cookie without secure, script location", redirect("", "", script), kFail, 0x3000d, 0, 0,
         "", "/index.html?UserID=9"},
        {"no cookie", "HTTP/1.1 200 OK\r\nLocation: /x\r\n\r\n", kFail, 0x3000d, 0, 0, "", "/x"},
        {"empty reply", "", kFail, 0x30001, 0, 0, "", ""},
    };
    for (const auto &c : cases) {
        auto ctx = cauth_test::login_ctx(0);
        ASSERT_EQ(cauth_form_reply(ctx.get(), c.text.c_str(), static_cast<int32_t>(c.text.size())),
                  0u)
            << c.name;
        auto reports = Reports::take();
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0].type, c.type) << c.name;
        EXPECT_EQ(reports[0].code, c.code) << c.name;
        // For an empty reply just the report is checked; the checks below need the records that a
        // parsed reply leaves.
        if (c.text.empty()) {
            continue;
        }
        ASSERT_NE(ctx->pstPlugInInfo, nullptr) << c.name;
        EXPECT_EQ(ctx->pstPlugInInfo->uiUserId, c.user_id) << c.name;
        EXPECT_EQ(ctx->pstPlugInInfo->uiRandomId, c.random_id) << c.name;
        EXPECT_EQ(std::string(ctx->pstPlugInInfo->szSessionId), c.session) << c.name;
        EXPECT_EQ(std::string(ctx->pstPlugInInfo->szLocation), c.location) << c.name;
        EXPECT_EQ(std::string(ctx->pstUserInfo->szSessionId), c.session) << c.name;
    }
}

TEST(CauthFormReply, OverlongPiecesAreNotTaken) {
    auto ctx = cauth_test::login_ctx(0);
    // Neither the 64 characters of the id nor the 1101 of the location are stored. The login still
    // succeeds, and the fields stay empty instead of holding a cut value that would name another
    // session or page.
    std::string sid(64, 's');
    std::string text = "HTTP/1.1 302 Found\r\nSet-Cookie: JRV_SessionID=" + sid +
                       "; secure\r\nLocation: /" + std::string(1100, 'l') + "\r\n\r\n";
    ASSERT_EQ(cauth_form_reply(ctx.get(), text.c_str(), static_cast<int32_t>(text.size())), 0u);
    auto reports = Reports::take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, 0x20000u);
    EXPECT_EQ(ctx->pstPlugInInfo->szSessionId[0], '\0');
    EXPECT_EQ(ctx->pstPlugInInfo->szLocation[0], '\0');
}

}  // namespace
