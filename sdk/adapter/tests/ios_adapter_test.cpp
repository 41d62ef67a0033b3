#include "sdk/adapter/ios_adapter.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/core/tests/bizctl/exit_standin.h"
#include "sdk/core/bizctl/bizctl.h"
#include "sdk/adapter/cadm_info.h"
#include "sdk/gateway/auth/cauth.h"
#include "sdk/gateway/netc/netc_proxy_info.h"
#include "ios_layer/foundation/notification_center.h"
#include "sdk/adapter/oc_result.h"
#include "sdk/core/client/sched_mreg.h"
#include "sdk/core/tests/client/standin/standin_modules.h"

namespace {

using exit_standin::Eventually;
using exit_standin::LogCapture;
using pelk::ios::Dictionary;
using pelk::ios::Notification;
using pelk::ios::NotificationCenter;
using pelk::ios::Value;

// Lives at file scope because the login context keeps only its address, so it has to outlast every
// client the tests create. Values set by one test remain for the next until they are overwritten.
CauthUserInfo g_user{};

// What the AUTH stand-in's login context says: accepted, with alarms 3 and 7.
void FillAuthContext(void *context) {
    // Only the two alarms are written here, so other fields a test puts into g_user before the
    // login survive.
    g_user.usPwAlarmNotice = 3;
    g_user.usPwAlarmTime = 7;
    auto *ctx = static_cast<CAuthCtx *>(context);
    ctx->pstUserInfo = &g_user;
    ctx->uiStatus = CAUTH_STATUS_ACCEPTED;
    ctx->uiResultCode = MSG_LOGIN_SUCCESS;
    ctx->uiLoginType = 1;
}

// A notification without "content". Comparisons cover the whole dictionary, so a result that
// unexpectedly carries content does not match.
Dictionary Msg(const char *func, const char *result) {
    return Dictionary{{"func", Value(func)}, {"result", Value(result)}};
}

// 44 is SSL_LOGOUT_RESULT as decimal text.
const Dictionary kLogoutEnd = Msg("ssl_login_out", "44");

// Counts raw directory entries, including "." and ".." and, for /proc/self/fd, the descriptor
// opened for the count itself. That surplus is the same on each call, so results are good for
// comparing with each other, not as absolute numbers. A directory that cannot be opened gives 0.
size_t CountEntries(const char *path) {
    DIR *dir = opendir(path);
    if (dir == nullptr) {
        return 0;
    }
    size_t n = 0;
    while (readdir(dir) != nullptr) {
        ++n;
    }
    closedir(dir);
    return n;
}

// A well-formed record with one site. The zero initialisation terminates the texts and leaves the
// other site rows empty, and siteCount has to agree with the rows filled.
SslFirstConnInfo FirstConnRecord() {
    SslFirstConnInfo info{};
    std::strcpy(info.gatewayAddress, "vpn.example.test:443");
    info.siteList.listFlag = 1;
    std::strcpy(info.siteList.sites[0].address, "192.0.2.10");
    info.siteList.sites[0].port = 443;
    info.siteList.siteCount = 1;
    return info;
}

// A well-formed login. The password text matters beyond the login: BadInputIsRefused searches the
// log for it.
SslLogInInfo LogInRecord() {
    SslLogInInfo info{};
    info.authType = 1;
    info.loginType = 1;
    std::strcpy(info.gatewayAddress, "vpn.example.test:443");
    std::strcpy(info.userName, "alice");
    std::strcpy(info.password, "secret");
    return info;
}

// Holds the recorder and the request helpers. Helpers that use ASSERT_ macros return void, as
// those macros require.
class AdapterTest : public ::testing::Test {
public:
    void SetUp() override {
        exit_standin::PreparePlatform();
        exit_standin::Install();
        exit_standin::Get().auth_ctx_size = sizeof(CAuthCtx);
        exit_standin::Get().auth_ctx_fill = &FillAuthContext;
        token_ = NotificationCenter::default_center().add_observer(
            OC_NOTIFICATION_NAME, [this](const Notification &note) {
                // The callback runs on whichever thread posts, usually the administration task,
                // while the test thread reads the same vector.
                const std::lock_guard lock(mu_);
                posted_.push_back(note.user_info);
            });
        ASSERT_NE(token_, 0u);
    }
    void TearDown() override {
        // The callback captures this fixture, so it is removed before the fixture goes away. Doing
        // it ahead of the reset also keeps anything posted during the reset out of the record.
        NotificationCenter::default_center().remove_observer(token_);
        Ios_CSDK_Reset();
    }

    std::vector<Dictionary> Posted() {
        // Hands out a copy, so the test can walk and compare it without holding the lock against
        // the posting thread.
        const std::lock_guard lock(mu_);
        return posted_;
    }
    void ClearPosted() {
        const std::lock_guard lock(mu_);
        posted_.clear();
    }
    // A request through CADM: every event queued to it before has been
    // handled, and its notification posted, when it returns.
    static void Flush() {
        // A status reply is a 4-byte length word plus a 4-byte status, so 8 is the smallest
        // capacity accepted; 7 is refused.
        uint8_t out[8];
        CadmInfoBuffer buffer{out, sizeof out};
        ASSERT_EQ(wsdk_client_ioctl(g_client, WSDK_IOCTL_INFO_STATUS, &buffer), 0);
    }

    // Waits for the logout's end and checks that it is the last notification.
    void ExpectLogoutEnd() {
        // The logout finishes after ios_SSL_LogOut has returned, so its end is polled for.
        ASSERT_TRUE(Eventually([this] {
            const auto posted = Posted();
            return !posted.empty() && posted.back() == kLogoutEnd;
        }));
        // Lets events still queued behind the logout's end post their notifications, so that a
        // late or second one is caught by the checks below. The count covers everything recorded,
        // so a caller that logs out repeatedly has to clear the record in between.
        Flush();
        size_t ends = 0;
        for (const Dictionary &d : Posted()) {
            ends += d == kLogoutEnd ? 1 : 0;
        }
        EXPECT_EQ(ends, 1u);
        EXPECT_EQ(Posted().back(), kLogoutEnd);
    }

    // Creates g_client on the first call and keeps the existing one on later calls. It does not
    // flush, so the result may not be recorded yet when it returns.
    void FirstConnect() {
        const SslFirstConnInfo info = FirstConnRecord();
        ASSERT_EQ(ios_SSL_FirstConn(&info), 0u);
        ASSERT_NE(g_client, nullptr);
    }
    void LogIn() {
        // The script has to be in place before the request. Its first number is what the module's
        // request returns (0 accepts, -1 refuses), and the list holds the events the module then
        // sends.
        standin::SetScript(SCHED_MOD_AUTH, WSDK_IOCTL_LOGIN,
                           {0, {{CLIENT_MSGTYPE_LOGIN_OK, MSG_LOGIN_SUCCESS}}, 0});
        const SslLogInInfo info = LogInRecord();
        ASSERT_EQ(ios_SSL_LogIn(&info), 0u);
        Flush();
    }

    pelk::ios::ObserverToken token_ = 0;
    // Guards posted_.
    std::mutex mu_;
    std::vector<Dictionary> posted_;
};

// Uses failure codes for first connect and link selection because these need no preference
// context; a first-connect success without one posts nothing, as ResultsWithoutNotification shows.
// The flush after each step fixes the order of the notifications.
TEST_F(AdapterTest, NotificationSequenceOfOneSession) {
    standin::SetScript(SCHED_MOD_PREF, WSDK_IOCTL_FIRSTCONN,
                       {0, {{CLIENT_MSGTYPE_PREF, MSG_FIRSTCONN_FAILED}}, 0});
    standin::SetScript(SCHED_MOD_PREF, WSDK_IOCTL_LINK_SEL,
                       {0, {{CLIENT_MSGTYPE_PREF, MSG_LINKSEL_FAILED}}, 0});
    standin::SetScript(SCHED_MOD_CNEM, WSDK_IOCTL_CNEM_START,
                       {0, {{CLIENT_MSGTYPE_TUNNEL, MSG_TUNNEL_UDP_FAILED}}, 0});
    FirstConnect();
    Flush();
    SslLinkSelConnInfo link{};
    std::strcpy(link.serverAddress, "192.0.2.10");
    ASSERT_EQ(ios_SSL_LinkSelConn(&link), 0u);
    Flush();
    LogIn();
    const SslStartNemInfo nem{htonl(1)};
    ASSERT_EQ(ios_SSL_StartNem(&nem), 0u);
    Flush();
    ASSERT_EQ(ios_SSL_LogOut(), 0u);
    ExpectLogoutEnd();

    // Codes appear as decimal text: 0x20000 is 131072, and below 0x10005 is 65541 and 0x70002 is
    // 458754. The alarms 3 and 7 come from FillAuthContext.
    Dictionary login = Msg("ssl_login_result", "131072");
    login.emplace("content",
                  Value(Dictionary{{"PwAlarmNotice", Value("3")}, {"PwAlarmTime", Value("7")}}));
    const std::vector<Dictionary> want = {
        OCResult_FirstConnect(MSG_FIRSTCONN_FAILED, FirstConnResult{}),
        Msg("linkSelResult", "65541"),
        login,
        Msg("cnem_start_result", "458754"),
        kLogoutEnd,
    };
    const std::vector<Dictionary> got = Posted();
    // Stops here on a different count, as the loop indexes both vectors by the wanted size.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i], want[i])
            << "notification " << i << ": " << pelk::ios::describe(Value(got[i]));
    }
    // The tunnel is told of the logout once, even though its start reported a UDP failure.
    EXPECT_EQ(exit_standin::Get().notices.load(), 1u);
}

// Each case builds its own session and resets it at the end, so no client state passes from one
// case to the next.
TEST_F(AdapterTest, LogoutEndsWithTheLogoutResultInEveryState) {
    struct Case {
        const char *name;
        std::function<void(AdapterTest &)> before;
        uint32_t notices;  // 41s the tunnel receives
    };
    const std::vector<Case> cases = {
        {"never logged in", [](AdapterTest &) {}, 0},
        {"logged in, no tunnel", [](AdapterTest &t) { t.LogIn(); }, 0},
        {"logged in, live tunnel",
         [](AdapterTest &t) {
             t.LogIn();
             const SslStartNemInfo nem{htonl(1)};
             ASSERT_EQ(ios_SSL_StartNem(&nem), 0u);
         },
         1},
        {"login still pending",
         [](AdapterTest &) {
             // An empty event list accepts the request but never answers it, which leaves the
             // login pending when the logout begins.
             standin::SetScript(SCHED_MOD_AUTH, WSDK_IOCTL_LOGIN, {0, {}, 0});
             const SslLogInInfo info = LogInRecord();
             ASSERT_EQ(ios_SSL_LogIn(&info), 0u);
         },
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FirstConnect();
        // The counter adds up over the cases, so it starts from 0 for each one.
        exit_standin::Get().notices = 0;
        c.before(*this);
        // Drops what first connect and login posted, so the size of 1 below shows that the logout
        // posts its end and nothing else.
        ClearPosted();
        ASSERT_EQ(ios_SSL_LogOut(), 0u);
        ExpectLogoutEnd();
        EXPECT_EQ(Posted().size(), 1u);
        EXPECT_EQ(sched_stable_curstate(g_client), SCHED_STATE_INIT);
        EXPECT_EQ(g_client->status, WSDK_CLIENT_NORMAL);
        EXPECT_EQ(exit_standin::Get().notices.load(), c.notices);
        Ios_CSDK_Reset();
    }
}

// A refusal is reported twice: the entry returns 1 and the matching failure is also posted. The
// client stays in the initial state each time, so the cases do not depend on one another.
TEST_F(AdapterTest, RefusedRequestsGiveOneAndTheirFailure) {
    FirstConnect();
    standin::SetScript(SCHED_MOD_AUTH, WSDK_IOCTL_LOGIN, {-1, {}, 0});
    standin::SetScript(SCHED_MOD_AUTH, WSDK_IOCTL_MODIFY_PWD, {-1, {}, 0});
    standin::SetScript(SCHED_MOD_PREF, WSDK_IOCTL_FIRSTCONN, {-1, {}, 0});
    standin::SetScript(SCHED_MOD_PREF, WSDK_IOCTL_LINK_SEL, {-1, {}, 0});
    const SslFirstConnInfo first = FirstConnRecord();
    const SslLogInInfo login = LogInRecord();
    const SslModifyPwdInfo pwd{"old", "new"};
    SslLinkSelConnInfo link{};
    const SslStartNemInfo nem{htonl(1)};

    struct Case {
        const char *name;
        std::function<uint32_t()> entry;
        Dictionary failure;
    };
    // The entries capture the records above by reference, so those have to stay alive while the
    // cases run. The texts are failure codes in decimal: 196609 is 0x30001, 262145 is 0x40001 and
    // 458753 is 0x70001.
    const std::vector<Case> cases = {
        {"first connect", [&] { return ios_SSL_FirstConn(&first); },
         OCResult_FirstConnect(MSG_FIRSTCONN_FAILED, FirstConnResult{})},
        {"link selection", [&] { return ios_SSL_LinkSelConn(&link); },
         Msg("linkSelResult", "65541")},
        {"login", [&] { return ios_SSL_LogIn(&login); }, Msg("ssl_login_result", "196609")},
        {"password change", [&] { return Ios_SSL_ModifyPWD(&pwd); },
         Msg("ssl_ModifyPWD_result", "262145")},
        // The tunnel runs only after a login: refused in Init.
        {"tunnel start", [&] { return ios_SSL_StartNem(&nem); },
         Msg("cnem_start_result", "458753")},
    };
    for (const Case &c : cases) {
        ClearPosted();
        EXPECT_EQ(c.entry(), 1u) << c.name;
        Flush();
        const auto posted = Posted();
        ASSERT_EQ(posted.size(), 1u) << c.name;
        EXPECT_EQ(posted[0], c.failure) << c.name;
        EXPECT_EQ(sched_stable_curstate(g_client), SCHED_STATE_INIT) << c.name;
    }
}

// Covers null records, text fields filled to the last byte without a terminator, and a site count
// that is too large. Each entry has to return 1 before a module is asked.
TEST_F(AdapterTest, BadInputIsRefused) {
    FirstConnect();
    SslFirstConnInfo first = FirstConnRecord();
    std::memset(first.gatewayAddress, 'a', sizeof first.gatewayAddress);
    SslFirstConnInfo many_sites = FirstConnRecord();
    // One more than the sixteen rows of the all-sites reply (2240 bytes at 140 a row).
    many_sites.siteList.siteCount = 17;
    SslLinkSelConnInfo link{};
    std::memset(link.serverAddress, 'a', sizeof link.serverAddress);
    SslLogInInfo login = LogInRecord();
    std::memset(login.userName, 'a', sizeof login.userName);
    SslLogInInfo login_pw = LogInRecord();
    std::memset(login_pw.password, 'p', sizeof login_pw.password);
    SslModifyPwdInfo pwd{};
    std::memset(pwd.newPassword, 'n', sizeof pwd.newPassword);

    struct Case {
        const char *name;
        std::function<uint32_t()> entry;
        const char *log;  // error line of module 6, or null
    };
    const std::vector<Case> cases = {
        {"null first connect", [] { return ios_SSL_FirstConn(nullptr); },
         "[65535][ios_csdk_init fail]"},
        {"null link selection", [] { return ios_SSL_LinkSelConn(nullptr); },
         "[65535][ssl link select fail][reason:parm is NULL]"},
        {"null login", [] { return ios_SSL_LogIn(nullptr); }, "[65535][ssl login fail]"},
        {"null tunnel start", [] { return ios_SSL_StartNem(nullptr); },
         "[65535][ssl start nem fail]"},
        {"null password change", [] { return Ios_SSL_ModifyPWD(nullptr); },
         "[65535][ssl ModifyPWD fail]"},
        {"unterminated gateway", [&] { return ios_SSL_FirstConn(&first); }, nullptr},
        {"17 sites", [&] { return ios_SSL_FirstConn(&many_sites); }, nullptr},
        {"unterminated server", [&] { return ios_SSL_LinkSelConn(&link); },
         "[65535][ssl link select fail]"},
        {"unterminated user", [&] { return ios_SSL_LogIn(&login); }, nullptr},
        {"unterminated password", [&] { return ios_SSL_LogIn(&login_pw); }, nullptr},
        {"unterminated new password", [&] { return Ios_SSL_ModifyPWD(&pwd); }, nullptr},
        {"null proxy", [] { return CSDK_ProxyInfo_Set(nullptr, g_client); }, nullptr},
    };
    // Taken after the first connect, whose own module calls are therefore not counted against the
    // refused requests.
    const size_t requests = standin::Calls().size();
    for (const Case &c : cases) {
        // The line is compared by its increase, so earlier occurrences of the same text do not
        // matter.
        const size_t before =
            c.log == nullptr ? 0 : LogCapture::Get().Count(DDM_MOD_CADM, DDM_LOG_ERROR, c.log);
        EXPECT_EQ(c.entry(), 1u) << c.name;
        if (c.log != nullptr) {
            EXPECT_EQ(LogCapture::Get().Count(DDM_MOD_CADM, DDM_LOG_ERROR, c.log), before + 1)
                << c.name;
        }
    }
    // Nothing refused reached a module.
    EXPECT_EQ(standin::Calls().size(), requests);
    // The login record with the unterminated user name still carries this password, so a log line
    // that printed the record would show up here.
    EXPECT_EQ(LogCapture::Get().Containing("secret"), 0u);
}

// Follows record fields into the client options and reads them back with client_get_optval:
// gateway text, first-connect word, tunnel mode and proxy.
TEST_F(AdapterTest, RecordsBecomeOptions) {
    SslFirstConnInfo info = FirstConnRecord();
    info.gatewayAddress[0] = '\0';
    info.reserved = 0x01020304;
    info.isSecurity = 1;
    ASSERT_EQ(ios_SSL_FirstConn(&info), 0u);
    EXPECT_EQ(get_gmalgorithm(), 1u);

    unsigned char gateway[4];
    // The filler shows how much was stored: an empty gateway overwrites just the first byte and
    // leaves the second at 0xEE.
    std::memset(gateway, 0xEE, sizeof gateway);
    ASSERT_EQ(client_get_optval(g_client, CLIENT_OPT_GATEWAY, gateway, sizeof gateway), 0);
    EXPECT_EQ(gateway[0], 0);
    EXPECT_EQ(gateway[1], 0xEE);  // a single zero byte
    uint32_t word = 0;
    ASSERT_EQ(client_get_optval(g_client, CLIENT_OPT_FIRSTCONN_WORD, &word, sizeof word), 0);
    EXPECT_EQ(word, 0x01020304u);

    // The tunnel start word travels in network order.
    standin::SetScript(SCHED_MOD_AUTH, WSDK_IOCTL_LOGIN,
                       {0, {{CLIENT_MSGTYPE_LOGIN_OK, MSG_LOGIN_SUCCESS}}, 0});
    const SslLogInInfo login = LogInRecord();
    ASSERT_EQ(ios_SSL_LogIn(&login), 0u);
    Flush();
    // These bytes are 1 in network order. Copied unconverted on a little-endian machine they would
    // read as 0x01000000, so the stored value 1 proves the conversion.
    const unsigned char bytes[4] = {0, 0, 0, 1};
    SslStartNemInfo nem{};
    std::memcpy(&nem, bytes, sizeof nem);
    ASSERT_EQ(ios_SSL_StartNem(&nem), 0u);
    ASSERT_EQ(client_get_optval(g_client, CLIENT_OPT_TUNNEL_MODE, &word, sizeof word), 0);
    EXPECT_EQ(word, 1u);

    struct ProxyCase {
        uint32_t record_type;
        uint16_t stored_type;
    };
    // Record types 1 and 3 both become HTTP CONNECT, 2 and 4 both become SOCKS5, and the values on
    // either side, 0 and 5, become no proxy.
    const std::vector<ProxyCase> proxies = {
        {1, NETC_PROXY_HTTP_CONNECT}, {3, NETC_PROXY_HTTP_CONNECT}, {2, NETC_PROXY_SOCKS5},
        {4, NETC_PROXY_SOCKS5},       {0, NETC_PROXY_NONE},         {5, NETC_PROXY_NONE},
    };
    for (const ProxyCase &c : proxies) {
        SslProxyInfo proxy{};
        proxy.proxyType = c.record_type;
        std::strcpy(proxy.proxyServer, "proxy.example.test");
        // 0x10000 + 3128 is 68664; its low 16 bits are 3128, which is the port expected back.
        proxy.proxyPort = 0x10000 + 3128;  // cut to 16 bits
        std::strcpy(proxy.proxyUser, "bob");
        std::strcpy(proxy.proxyPassword, "pw");
        ASSERT_EQ(CSDK_ProxyInfo_Set(&proxy, g_client), 0u);
        // A fresh zeroed record for each case, so a value read in the previous round cannot pass
        // for this one. Host, port and credentials are expected even where the type is stored as
        // none.
        ProxyInfo stored{};
        ASSERT_EQ(client_get_optval(g_client, CLIENT_OPT_PROXY, &stored, sizeof stored), 0);
        EXPECT_EQ(stored.usType, c.stored_type) << c.record_type;
        EXPECT_EQ(stored.usPort, 3128);
        EXPECT_STREQ(stored.szHost, "proxy.example.test");
        EXPECT_STREQ(stored.szUser, "bob");
        EXPECT_STREQ(stored.szPassword, "pw");
        // The proxy's host is kept as text, with no address filled in at this point.
        EXPECT_EQ(stored.ullProxyAddr, 0u);
    }
}

TEST_F(AdapterTest, SecondFirstConnectKeepsTheClient) {
    FirstConnect();
    wsdk_client *first = g_client;
    FirstConnect();
    EXPECT_EQ(g_client, first);
    // No client is registered under 2, so the repeated first connect did not create another one.
    EXPECT_EQ(env_client_lookup(2), nullptr);
    // The first call must not write this line, so one occurrence belongs to the second call.
    EXPECT_EQ(LogCapture::Get().Count(DDM_MOD_CADM, DDM_LOG_ERROR,
                                      "[65535]Ios_CSDK_StartupBiz is already ok"),
              1u);
}

// Feeds events straight into the callback on the test's own thread. Posting is synchronous, so the
// record can be read at once, without a flush.
TEST_F(AdapterTest, ResultsWithoutNotification) {
    FirstConnect();
    struct Case {
        const char *name;
        uint32_t module;
        uint32_t type;
        uint32_t code;
        const char *log;  // the line it leaves, or null
        uint32_t log_module;
    };
    const std::vector<Case> cases = {
        {"tunnel stopped", SCHED_MOD_CNEM, CLIENT_MSGTYPE_TUNNEL, 0x70003,
         "[65535]CSDK_IOS_MSG_CallBack msgcode error]", DDM_MOD_CADM},
        {"unknown tunnel code", SCHED_MOD_CNEM, CLIENT_MSGTYPE_TUNNEL_ERROR, 0xB0001,
         "[65535]CSDK_IOS_MSG_CallBack msgcode error]", DDM_MOD_CADM},
        {"sites reported", SCHED_MOD_PREF, CLIENT_MSGTYPE_PREF, MSG_SITES_REPORTED,
         "[65535]CSDK_IOS_MSG_CallBack msgcode error]", DDM_MOD_CADM},
        {"first connect without context", SCHED_MOD_PREF, CLIENT_MSGTYPE_PREF,
         MSG_FIRSTCONN_SUCCESS,
         "[65535]CSDK_IOS_MSG_CallBack error][reason : pstPrefConnCTX is NULL]", DDM_MOD_CADM},
        {"login result without context", SCHED_MOD_AUTH, CLIENT_MSGTYPE_LOGIN_OK, MSG_LOGIN_SUCCESS,
         "[65535][Get pstCAuthCtx Failed]", DDM_MOD_SITE},
        {"logout finished", SCHED_MOD_AUTH, CLIENT_MSGTYPE_LOGOUT, 0xA0000,
         "[65535]VOS_Que_Write error", DDM_MOD_ENV},
    };
    for (const Case &c : cases) {
        // Three cases expect the same text, so only the increase tells whether this case wrote it.
        const size_t before = LogCapture::Get().Count(c.log_module, DDM_LOG_ERROR, c.log);
        ClearPosted();
        CSDK_IOS_MSG_CallBack(g_client, c.module, c.type, c.code);
        // A logout event is passed to the second callback as well; the two calls together have to
        // add exactly one line.
        if (c.type == CLIENT_MSGTYPE_LOGOUT) {
            CSDK_MSG_CallBack(g_client, c.module, c.type, c.code);
        }
        EXPECT_TRUE(Posted().empty()) << c.name;
        EXPECT_EQ(LogCapture::Get().Count(c.log_module, DDM_LOG_ERROR, c.log), before + 1)
            << c.name;
    }
    // A failed-login event while the context does not say so posts nothing.
    LogIn();
    ClearPosted();
    // The code says the login failed, but the context filled at login still has the status
    // accepted.
    CSDK_IOS_MSG_CallBack(g_client, SCHED_MOD_AUTH, CLIENT_MSGTYPE_LOGIN_FAIL, 0x30001);
    EXPECT_TRUE(Posted().empty());
}

TEST_F(AdapterTest, SessionCyclesKeepThreadsAndDescriptors) {
    // Each cycle starts the environment, logs in and out and resets.
    constexpr int kCycles = 150;
    size_t threads = 0;
    size_t fds = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        FirstConnect();
        LogIn();
        // ExpectLogoutEnd wants exactly one logout end in the record, so the end left by the
        // previous cycle has to go first.
        ClearPosted();
        ASSERT_EQ(ios_SSL_LogOut(), 0u);
        ExpectLogoutEnd();
        Ios_CSDK_Reset();
        // The baseline is taken after the second cycle, so threads and descriptors that are
        // created once and then kept are already in it. The remaining 148 cycles may not change
        // either count.
        if (cycle == 1) {
            threads = CountEntries("/proc/self/task");
            fds = CountEntries("/proc/self/fd");
        }
    }
    EXPECT_EQ(CountEntries("/proc/self/task"), threads);
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
}

// Information requests: a buffer prefilled with 0xAB, so that what a reply
// leaves unwritten shows.
struct InfoReply {
    int32_t result = 0;
    std::vector<uint8_t> bytes;

    // The length word is in host order and does not count its own 4 bytes.
    uint32_t Length() const {
        uint32_t v = 0;
        std::memcpy(&v, bytes.data(), sizeof v);
        return v;
    }
    // Reads a big-endian word. The offset counts from behind the length word, so 0 is byte 4 of
    // the buffer.
    uint32_t Be32(size_t at) const {
        const uint8_t *p = bytes.data() + 4 + at;
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    // Checks bytes from up to, but not including, to. Unlike Be32, these offsets count from the
    // start of the buffer, hence the "4 +" in the calls. A written byte that happens to be 0xAB
    // would look untouched.
    bool Untouched(size_t from, size_t to) const {
        for (size_t i = from; i < to; ++i) {
            if (bytes[i] != 0xAB) {
                return false;
            }
        }
        return true;
    }
};

InfoReply Ask(uint32_t ioctl, uint32_t capacity) {
    InfoReply reply;
    // The 16 bytes beyond the capacity passed to the request reveal a reply that writes past it.
    reply.bytes.assign(capacity + 16, 0xAB);
    CadmInfoBuffer buffer{reply.bytes.data(), capacity};
    reply.result = wsdk_client_ioctl(g_client, ioctl, &buffer);
    return reply;
}

TEST_F(AdapterTest, InformationRepliesAndTheirCapacity) {
    FirstConnect();
    // Clears what earlier tests left in the shared record. The alarms are not set here, because
    // FillAuthContext supplies them.
    g_user = CauthUserInfo{};
    g_user.uiVersionMs = 0x01020304;
    g_user.uiVersionLs = 5;
    g_user.uiGwHostIdStatus = 6;
    g_user.uiUserHostIdStatus = 7;
    g_user.uiHostCheckStatus = 8;
    g_user.uiCacheCleanStatus = 9;
    g_user.usPwChangeAllowed = 1;
    g_user.uiPolicyMinLen = 8;
    g_user.uiPolicyMaxLen = 32;
    g_user.uiPolicyComplexity = 3;
    g_user.uiPolicyNameDiff = 1;
    LogIn();

    const InfoReply status = Ask(WSDK_IOCTL_INFO_STATUS, 8);
    EXPECT_EQ(status.result, 0);
    EXPECT_EQ(status.Length(), 4u);
    uint32_t word = 0;
    std::memcpy(&word, status.bytes.data() + 4, 4);
    EXPECT_EQ(word, WSDK_CLIENT_NORMAL);

    const InfoReply user = Ask(WSDK_IOCTL_INFO_LOGIN, 36);
    EXPECT_EQ(user.result, 0);
    // Eight 4-byte words; with the length word they need exactly the capacity of 36.
    EXPECT_EQ(user.Length(), 32u);
    EXPECT_EQ(user.Be32(0), 0x01020304u);
    EXPECT_EQ(user.Be32(20), 9u);
    EXPECT_EQ(user.Be32(24), 1u);
    // The last word packs two 16-bit values: 3 << 16 | 7 is 0x00030007.
    EXPECT_EQ(user.Be32(28), (3u << 16) | 7u);  // alarm notice, alarm time
    EXPECT_TRUE(user.Untouched(36, user.bytes.size()));

    const InfoReply policy = Ask(WSDK_IOCTL_INFO_PWD_POLICY, 32);
    EXPECT_EQ(policy.result, 0);
    EXPECT_EQ(policy.Length(), 28u);
    EXPECT_EQ(policy.Be32(0), 8u);
    EXPECT_EQ(policy.Be32(4), 32u);
    // Record offsets 8 to 15 are bytes 12 to 19 of the buffer. The reply's length of 28 includes
    // these gaps, so a reader must not take them for data.
    EXPECT_TRUE(policy.Untouched(4 + 8, 4 + 16));  // two words not written
    EXPECT_EQ(policy.Be32(16), 3u);
    EXPECT_TRUE(policy.Untouched(4 + 20, 4 + 24));
    EXPECT_EQ(policy.Be32(24), 1u);

    // Too small by one byte: refused, nothing written.
    struct Small {
        uint32_t ioctl;
        uint32_t capacity;
    };
    // Apart from the zero capacity, each value is one below the length word plus the record, such
    // as 415 against 4 + 412 and 2243 against 4 + 2240.
    const std::vector<Small> small = {
        {WSDK_IOCTL_INFO_STATUS, 7},       {WSDK_IOCTL_INFO_LOGIN, 35},
        {WSDK_IOCTL_INFO_PWD_POLICY, 31},  {WSDK_IOCTL_INFO_BEST_SITE, 415},
        {WSDK_IOCTL_INFO_ALL_SITES, 2243}, {WSDK_IOCTL_INFO_LINK_SEL, 139},
        {WSDK_IOCTL_INFO_STATUS, 0},
    };
    for (const Small &c : small) {
        const InfoReply reply = Ask(c.ioctl, c.capacity);
        // The capacity is checked before the preference context: the site requests give -1 here,
        // but 1 below, where the buffer is large enough.
        EXPECT_EQ(reply.result, -1) << c.ioctl << "/" << c.capacity;
        EXPECT_TRUE(reply.Untouched(0, reply.bytes.size())) << c.ioctl;
    }
    EXPECT_EQ(wsdk_client_ioctl(g_client, WSDK_IOCTL_INFO_STATUS, nullptr), -1);

    // Without a preference context the site replies are not available.
    for (const uint32_t ioctl :
         {WSDK_IOCTL_INFO_BEST_SITE, WSDK_IOCTL_INFO_ALL_SITES, WSDK_IOCTL_INFO_LINK_SEL}) {
        // 2244 is enough for the largest of the three replies, so the 1 comes from the absent
        // context and not from the size.
        const InfoReply reply = Ask(ioctl, 2244);
        EXPECT_EQ(reply.result, 1) << ioctl;
        EXPECT_TRUE(reply.Untouched(0, reply.bytes.size())) << ioctl;
    }
    const InfoReply host = Ask(WSDK_IOCTL_INFO_HOST_ID, 20);
    EXPECT_EQ(host.result, 0);
    EXPECT_EQ(host.Length(), 16u);
    EXPECT_TRUE(host.Untouched(20, host.bytes.size()));
    EXPECT_EQ(Ask(WSDK_IOCTL_INFO_HOST_ID, 19).result, -1);

    // The request that does nothing answers 0 without writing.
    const InfoReply other = Ask(WSDK_IOCTL_CADM_NOP, 64);
    EXPECT_EQ(other.result, 0);
    EXPECT_TRUE(other.Untouched(0, other.bytes.size()));
}

TEST_F(AdapterTest, InformationFromThePlugInLogin) {
    FirstConnect();
    LogIn();
    CauthPlugInInfo plugin{};
    plugin.uiUserId = 0x0A0B0C0D;
    plugin.uiRandomId = 2;
    // Fills the field to its last byte with no terminator, so the reply has to copy it by its
    // fixed width of 64 and not as a text.
    std::memset(plugin.szSessionId, 'S', sizeof plugin.szSessionId);
    std::strcpy(plugin.szLocation, "/portal");
    // This is the client's live context, so the changes below take effect with the next request.
    auto *ctx = static_cast<CAuthCtx *>(client_get_ctx(g_client, SCHED_MOD_AUTH));
    ASSERT_NE(ctx, nullptr);
    // Login type 0 makes the login request answer from the plug-in record; type 1, set further
    // down, makes it answer from the user record.
    ctx->uiLoginType = 0;
    ctx->pstPlugInInfo = &plugin;

    const InfoReply reply = Ask(WSDK_IOCTL_INFO_LOGIN, 1100);
    EXPECT_EQ(reply.result, 0);
    // 1096 bytes and the length word fill the capacity of 1100 exactly.
    EXPECT_EQ(reply.Length(), 1096u);
    EXPECT_EQ(reply.Be32(0), 0x0A0B0C0Du);
    EXPECT_EQ(reply.Be32(4), 2u);
    // The session id follows two 4-byte words, at 4 + 8 = 12 in the buffer, and the location
    // follows its 64 bytes at 76.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(reply.bytes.data()) + 12, 64),
              std::string(64, 'S'));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(reply.bytes.data()) + 76), "/portal");
    EXPECT_TRUE(reply.Untouched(1100, reply.bytes.size()));
    EXPECT_EQ(LogCapture::Get().Containing("SSSS"), 0u);  // the session id stays out of logs

    // Without user information request 37 still writes its length word.
    ctx->uiLoginType = 1;
    ctx->pstUserInfo = nullptr;
    const InfoReply policy = Ask(WSDK_IOCTL_INFO_PWD_POLICY, 32);
    // The result 1 goes with a length of 28 and no record bytes, so the length word alone does not
    // mean that data is present.
    EXPECT_EQ(policy.result, 1);
    EXPECT_EQ(policy.Length(), 28u);
    EXPECT_TRUE(policy.Untouched(4, policy.bytes.size()));
    const InfoReply user = Ask(WSDK_IOCTL_INFO_LOGIN, 36);
    EXPECT_EQ(user.result, 1);
    // plugin is a local of this test, so the context must not keep its address when the teardown
    // resets the client.
    ctx->pstPlugInInfo = nullptr;
}

}  // namespace
