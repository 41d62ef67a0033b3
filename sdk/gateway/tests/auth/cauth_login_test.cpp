/*
 * Runs logins of the gateway client against a gateway inside the test process and checks what
 * reaches the report callback, what stays in the context and what the gateway logged. The fixture
 * writes the test CA below PELK_HOME, then starts the gateway with accounts that stand for the
 * different outcomes. Its login() sets gateway, user and password, runs the login, checks that the
 * event slots hold no open socket and returns the reports. Login type 1 goes through the GET form
 * with a binary record, type 0 through the POST form with a redirect. Some tests swap the gateway,
 * the resolver or the network namespace to make a step fail.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/gateway/addr/cauth_addr.h"
#include "sdk/gateway/auth/cauth_login.h"
#include "sdk/gateway/tests/auth/cauth_test_util.h"
#include "tools/gateway/lib/gateway_server.h"
#include "sdk/gateway/netc/netc_ssl.h"
#include "sdk/gateway/tests/netc/netc_test_util.h"
#include "tools/gateway/lib/tls_pki.h"
#include "sdk/gateway/tests/netc/tls_test_kit.h"
#include "platform/tests/support/child_process.h"

namespace {

using cauth_test::Reports;
using namespace pelk::gw;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new netc_test::EngineEnv);

// Made once on first use and then shared, since the CA file written in SetUp and the certificate
// the gateway serves must come from the same bundle. If making it fails, the test is marked failed
// and an empty bundle is returned.
const PemBundle &test_pem() {
    static const PemBundle pem = [] {
        std::string error;
        auto p = make_test_pki("gateway.test", {"127.0.0.1"}, error);
        if (!p) {
            ADD_FAILURE() << error;
            return PemBundle{};
        }
        return *p;
    }();
    return pem;
}

// User name and password with every byte that could bend a request.
// The message types of the login reports.
constexpr uint32_t kOk = CLIENT_MSGTYPE_LOGIN_OK;
constexpr uint32_t kFail = CLIENT_MSGTYPE_LOGIN_FAIL;

const std::string kOddUser = "a b\r\n&%#=+\xc3\xa9";
// The "%25" tells whether the percent sign is escaped. Sent as it is, it would be decoded to a
// single "%" and the gateway would see a wrong password.
const std::string kOddPassword = "p&w%25 #=\r\n?\xe2\x82\xac";

// Gives 1001 as user id to each account, which is the id the tests look for in records and
// locations. The result is the value the gateway puts into its login reply.
AccountConfig account(const std::string &user, int32_t result = 0) {
    AccountConfig a;
    a.user = user;
    a.password = user == kOddUser ? kOddPassword : "Demo-pass1";
    a.user_id = 1001;
    a.result = result;
    return a;
}

Config gateway_config(std::vector<Fault> faults = {}) {
    Config c;
    ListenerConfig l;
    l.address = "127.0.0.1";
    l.faults = std::move(faults);
    c.listeners.push_back(l);
    c.accounts = {account("demo"), account(kOddUser)};
    // The account name carries its result: -3 becomes "code-3" and 5 becomes "code5". A new code
    // needs an entry here before a test can log in with it.
    for (int32_t code : {-3, -11, -12, -19, -35, -100, 5}) {
        c.accounts.push_back(account("code" + std::to_string(code), code));
    }
    // Keeps result 0 and sets just the refusal flag, so a client that looked at the result alone
    // would take this login as accepted.
    AccountConfig refused = account("locked");
    refused.refused = true;
    c.accounts.push_back(refused);
    AccountConfig no_random = account("norandom");
    no_random.form.location_random_id = false;
    c.accounts.push_back(no_random);
    AccountConfig insecure = account("insecure");
    insecure.form.secure_cookie = false;
    c.accounts.push_back(insecure);
    c.sub_paths = {"/vt1"};
    // The gateway gives each read of a client this long, the TLS handshake's
    // included. A sanitizer build on a busy machine can pause for seconds
    // between two handshake messages, and stop() ends waiting connections at
    // once, so a generous limit costs no time.
    c.io_timeout_ms = 60000;
    return c;
}

// Each test gets its own gateway and its own state directory. TearDown also takes leftover
// reports, so that they do not turn up in the next test.
class CauthLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The CA has to be in place before a login, because the client verifies the gateway
        // against it. setenv overwrites the value, which also repairs what a test that moved
        // PELK_HOME left behind.
        state_.write(NETC_GATEWAY_CA_FILE, test_pem().ca_cert);
        ASSERT_EQ(setenv("PELK_HOME", state_.path().c_str(), 1), 0);
        start(gateway_config());
    }
    void TearDown() override {
        // Null after a test that has stopped and dropped the gateway itself.
        if (gw_) {
            gw_->stop();
        }
        (void)Reports::take();
    }
    // Can be called again within a test to replace the gateway by one with another configuration;
    // the old one is stopped first.
    void start(Config config) {
        if (gw_) {
            gw_->stop();
        }
        gw_ = std::make_unique<Gateway>(std::move(config), test_pem());
        std::string error;
        ASSERT_TRUE(gw_->start(error)) << error;
    }
    std::string gateway_text(const std::string &sub = "") const {
        // Asks the running gateway for its port, so the text must be built anew after start() has
        // replaced the gateway.
        return "127.0.0.1" + sub + ":" + std::to_string(gw_->port(0));
    }
    // One login as the client runs it; the reports that reached the callback.
    std::vector<cauth_test::Report> login(CAuthCtx *ctx, const std::string &user,
                                          const std::string &password,
                                          const std::string &sub = "") {
        EXPECT_EQ(cauth_ctx_set_gateway(ctx, gateway_text(sub).c_str()), 0u);
        EXPECT_EQ(CAUTH_CTX_SetOPT(ctx, CAUTH_OPT_USER, user.c_str()), 0u);
        // Set for each login, because the context wipes the password once it has been sent.
        EXPECT_EQ(CAUTH_CTX_SetOPT(ctx, CAUTH_OPT_PASSWORD, password.c_str()), 0u);
        (void)cauth_login_run(ctx);
        // Whatever the outcome, a finished login must have closed and cleared the socket in its
        // slot; a pointer left here would be a leaked connection.
        for (uint32_t slot = 0; slot < CAUTH_EVENT_SLOTS; ++slot) {
            EXPECT_EQ(g_stCauthEvent[slot].pstSock, nullptr) << "slot " << slot << " left open";
        }
        return Reports::take();
    }

    // Declared before the gateway, so it is destroyed after it and the directory outlives the
    // server.
    netc_test::TempDir state_;
    std::unique_ptr<Gateway> gw_;
};

TEST_F(CauthLoginTest, GetLoginResults) {
    struct Case {
        const char *name;
        std::string user;
        std::string password;
        uint32_t type;
        uint32_t code;
    };
    // Type and code are separate facts. Results -11 and -12 are reported as successful logins
    // whose codes 0x30006 and 0x30008 ask for more, so the type alone does not tell a plain login.
    // A positive result counts like 0. Wrong password and unknown user share one code and cannot
    // be told apart.
    const std::vector<Case> cases = {
        {"accepted", "demo", "Demo-pass1", kOk, 0x20000},
        {"odd bytes reach the gateway unchanged", kOddUser, kOddPassword, kOk, 0x20000},
        {"wrong password", "demo", "wrong", kFail, 0x30007},
        {"unknown user", "nobody", "Demo-pass1", kFail, 0x30007},
        {"positive result", "code5", "Demo-pass1", kOk, 0x20000},
        {"user limit", "code-3", "Demo-pass1", kFail, 0x30005},
        {"first login", "code-11", "Demo-pass1", kOk, 0x30006},
        {"expired or weak", "code-12", "Demo-pass1", kOk, 0x30008},
        {"refused -19", "code-19", "Demo-pass1", kFail, 0x30010},
        {"refused -35", "code-35", "Demo-pass1", kFail, 0x3000e},
        {"refused -100", "code-100", "Demo-pass1", kFail, 0x3000a},
        {"refusal flag", "locked", "Demo-pass1", kFail, 0x3000a},
    };
    for (const auto &c : cases) {
        auto ctx = cauth_test::login_ctx(1);
        auto reports = login(ctx.get(), c.user, c.password);
        // Exactly one report per login. It is an ASSERT because the next lines read element 0.
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0].type, c.type) << c.name;
        EXPECT_EQ(reports[0].code, c.code) << c.name;
        // Holds for -11 and -12 too: the user info must be there for what follows such a login.
        if (c.type == kOk) {
            ASSERT_NE(ctx->pstUserInfo, nullptr) << c.name;
            EXPECT_EQ(ctx->pstUserInfo->uiUserId, 1001u) << c.name;
        }
    }
}

TEST_F(CauthLoginTest, PostLoginResults) {
    struct Case {
        const char *name;
        std::string user;
        std::string password;
        std::string sub;
        uint32_t type;
        uint32_t code;
        uint32_t random_id;
        std::string location;
    };
    // The outcome is read from the redirect. A location without RandomID is still a success and
    // gives 0 for it. A redirect to the relogin page and a cookie without the secure mark end in
    // the same code 0x3000d; they differ in the location, which stays empty for the cookie.
    const std::vector<Case> cases = {
        {"accepted", "demo", "Demo-pass1", "", kOk, 0x20000, 77,
         "/index.html?UserID=1001&RandomID=77"},
        {"below the public sub path", "demo", "Demo-pass1", "/vt1", kOk, 0x20000, 77,
         "/index.html?UserID=1001&RandomID=77"},
        {"odd bytes reach the gateway unchanged", kOddUser, kOddPassword, "", kOk, 0x20000, 77,
         "/index.html?UserID=1001&RandomID=77"},
        {"location without RandomID", "norandom", "Demo-pass1", "", kOk, 0x20000, 0,
         "/index.html?UserID=1001"},
        {"wrong password: relogin", "demo", "wrong", "", kFail, 0x3000d, 0, "/relogin.html"},
        {"cookie without secure", "insecure", "Demo-pass1", "", kFail, 0x3000d, 0, ""},
    };
    for (const auto &c : cases) {
        auto ctx = cauth_test::login_ctx(0);
        auto reports = login(ctx.get(), c.user, c.password, c.sub);
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0].type, c.type) << c.name;
        EXPECT_EQ(reports[0].code, c.code) << c.name;
        // Expected for failed logins as well, unlike pstUserInfo in the GET form.
        ASSERT_NE(ctx->pstPlugInInfo, nullptr) << c.name;
        EXPECT_EQ(ctx->pstPlugInInfo->uiRandomId, c.random_id) << c.name;
        EXPECT_EQ(std::string(ctx->pstPlugInInfo->szLocation), c.location) << c.name;
        if (c.type == kOk) {
            EXPECT_EQ(ctx->pstPlugInInfo->uiUserId, 1001u) << c.name;
            EXPECT_NE(ctx->pstPlugInInfo->szSessionId[0], '\0') << c.name;
        }
    }
    // The login results are the same with and without the sub path, so the gateway's own log has
    // to show that one request really came in below /vt1.
    auto records = gw_->log().snapshot();
    bool saw_sub = false;
    for (const auto &r : records) {
        saw_sub = saw_sub || r.field("sub_path") == "/vt1";
    }
    EXPECT_TRUE(saw_sub);
}

TEST_F(CauthLoginTest, BrokenRepliesFailTheLogin) {
    struct Case {
        const char *name;
        Fault fault;
        uint32_t login_type;
    };
    // Each row ends in 0x30001, the code for a failed exchange, and not in a refusal code. The
    // 40-byte row is long enough to hold the start of a record, so the client has to check the
    // length before it reads further.
    const std::vector<Case> cases = {
        {"closed without answer", {.on = RequestKind::kLogin, .action = FaultAction::kClose}, 1},
        {"closed without answer, form",
         {.on = RequestKind::kLogin, .action = FaultAction::kClose},
         0},
        {"three bytes", {.on = RequestKind::kLogin, .truncate = 3}, 1},
        {"record cut before its refusal value", {.on = RequestKind::kLogin, .truncate = 40}, 1},
        {"wrong mark", {.on = RequestKind::kLogin, .wrong_marks = true}, 1},
    };
    for (const auto &c : cases) {
        // Faults are part of the configuration a gateway is built with, so each row needs a new
        // one.
        start(gateway_config({c.fault}));
        auto ctx = cauth_test::login_ctx(c.login_type);
        auto reports = login(ctx.get(), "demo", "Demo-pass1");
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0].type, kFail) << c.name;
        EXPECT_EQ(reports[0].code, 0x30001u) << c.name;
        EXPECT_EQ(ctx->pstUserInfo, nullptr) << c.name;
    }
}

TEST_F(CauthLoginTest, SplitRecordIsReadToItsEnd) {
    // The reply arrives in pieces. A client that took the first read for the whole record would
    // report 0x30001; reading on gives the real result -11, reported as 0x30006.
    start(gateway_config({{.on = RequestKind::kLogin, .split = {1, 3, 50}}}));
    auto ctx = cauth_test::login_ctx(1);
    auto reports = login(ctx.get(), "code-11", "Demo-pass1");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, 0x30006u);
}

TEST_F(CauthLoginTest, UnverifiedGatewayIsReportedAsSuch) {
    netc_test::TempDir empty;
    // Points the client at a directory without a CA file, so the gateway's certificate cannot be
    // verified. `empty` lives to the end of the test.
    ASSERT_EQ(setenv("PELK_HOME", empty.path().c_str(), 1), 0);
    auto ctx = cauth_test::login_ctx(1);
    auto reports = login(ctx.get(), "demo", "Demo-pass1");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].type, kFail);
    // Has a code of its own, so the caller can tell a rejected certificate from the 0x30001 of a
    // gateway that cannot be reached.
    EXPECT_EQ(reports[0].code, 0x3000bu);
    EXPECT_EQ(NETC_Get_CertError(), 0) << "the reject code is cleared once reported";
    // Other records are allowed; what must be missing is a login request, since it would have
    // carried the password.
    for (const auto &r : gw_->log().snapshot()) {
        EXPECT_NE(r.kind, "login") << "no credentials went to an unverified gateway";
    }
}

TEST_F(CauthLoginTest, NothingIsSentWhenTheRequestCannotBeMade) {
    auto ctx = cauth_test::login_ctx(1);
    EXPECT_EQ(cauth_ctx_set_gateway(ctx.get(), "127.0.0.1"), 1u) << "no port";
    EXPECT_EQ(cauth_ctx_set_gateway(ctx.get(), "127.0.0.1:1\r\nX"), 1u);

    // A user name the request cannot hold is told as such, not as a failed
    // connection: 383 bytes escaped, and 85 characters of three bytes each
    // (a name the login form takes).
    std::string chinese;
    // 85 times three bytes are 255 raw bytes, and three times as many once each is written as %XX.
    for (int i = 0; i < 85; ++i) {
        chinese += "\xE4\xB8\xAD";
    }
    for (const std::string &name : {std::string(383, '&'), chinese}) {
        auto reports = login(ctx.get(), name, "Demo-pass1");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].type, kFail);
        EXPECT_EQ(reports[0].code, 0x30011u);
        // The context ends in the failed state although no request was built.
        EXPECT_EQ(ctx->uiStatus, static_cast<uint32_t>(CAUTH_STATUS_FAILED));
    }

    uint32_t bad_type = 5;
    (void)CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_AUTH_TYPE, &bad_type);
    // Fails without a report, since the callback is looked up by slot. The empty gateway log below
    // covers the earlier attempts of this test too.
    EXPECT_EQ(CAUTH_Auth_Master(ctx.get()), 1u);
    EXPECT_TRUE(Reports::take().empty()) << "slot 5 has no callback";
    EXPECT_TRUE(gw_->log().snapshot().empty());
}

TEST_F(CauthLoginTest, NoGatewayListening) {
    netc_test::ShortTimeouts quick(500);
    // Read before the gateway goes, so that the login aims at a port on which nobody listens any
    // more.
    uint16_t port = gw_->port(0);
    gw_->stop();
    gw_.reset();
    auto ctx = cauth_test::login_ctx(1);
    std::string text = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(cauth_ctx_set_gateway(ctx.get(), text.c_str()), 0u);
    (void)CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_USER, "demo");
    // Called directly because login() would ask the gateway for its port, and there is none.
    EXPECT_EQ(cauth_login_run(ctx.get()), 1u);
    auto reports = Reports::take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, 0x30001u);
}

// Through an HTTP proxy the gateway's name is the proxy's to resolve: the
// address stays "name:port", and nothing is looked up here.
TEST(CauthGatewayText, TheNameStaysANameForAnHttpProxy) {
    // Static, because a lambda used as a plain function pointer cannot capture. The same goes for
    // the entry, whose memory must also outlive the call.
    static std::atomic<int> asked{0};
    cauth_set_resolver([](const char *, void *) -> struct hostent * {
        static in_addr_t address = inet_addr("198.18.0.9");
        static char *list[2] = {reinterpret_cast<char *>(&address), nullptr};
        static struct hostent entry {};
        entry.h_addrtype = AF_INET;
        entry.h_length = 4;
        entry.h_addr_list = list;
        ++asked;
        return &entry;
    });
    struct Case {
        const char *text;
        bool proxy_resolves;
        const char *address;
        const char *host_name;
        const char *sub_path;
        bool looked_up;
    };
    // The sub path is cut from the address with and without a proxy. An address given as numbers
    // stays as it is and needs no look-up either.
    const std::vector<Case> cases = {
        {"gw.example:443", false, "198.18.0.9:443", "gw.example", "", true},
        {"gw.example:443", true, "gw.example:443", "gw.example", "", false},
        {"gw.example/vt1:8443", true, "gw.example:8443", "gw.example", "/vt1", false},
        {"198.18.0.7:443", true, "198.18.0.7:443", "198.18.0.7", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.proxy_resolves ? " through a proxy" : " direct"));
        auto ctx = cauth_test::login_ctx(1);
        asked = 0;
        ASSERT_EQ(cauth_ctx_set_gateway(ctx.get(), c.text, c.proxy_resolves), 0u);
        EXPECT_STREQ(ctx->szGateway, c.address);
        EXPECT_STREQ(ctx->szHostName, c.host_name);
        EXPECT_STREQ(ctx->szSubPath, c.sub_path);
        // Compares whether a look-up took place and not how many, as the direct way may ask more
        // than once.
        EXPECT_EQ(asked.load() > 0, c.looked_up);
    }
    cauth_set_resolver(nullptr);
}

TEST_F(CauthLoginTest, UnresolvableHostReachesNoGateway) {
    cauth_set_resolver([](const char *, void *) -> struct hostent * { return nullptr; });
    auto ctx = cauth_test::login_ctx(1);
    std::string text = "gw.unresolvable:" + std::to_string(gw_->port(0));
    // Setting the gateway succeeds even though the name has no address, and the host name is kept.
    // The failure comes later, from the login run.
    ASSERT_EQ(cauth_ctx_set_gateway(ctx.get(), text.c_str()), 0u);
    cauth_set_resolver(nullptr);
    EXPECT_STREQ(ctx->szHostName, "gw.unresolvable");
    (void)CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_USER, "demo");
    (void)CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_PASSWORD, "Demo-pass1");
    netc_test::ShortTimeouts quick(500);
    EXPECT_EQ(cauth_login_run(ctx.get()), 1u);
    auto reports = Reports::take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].type, kFail);
    EXPECT_EQ(reports[0].code, 0x30001u);
    EXPECT_TRUE(gw_->log().snapshot().empty());
}

// Three logins on one context. The refusal -100 keeps the user info, the next login must replace
// it (iResult goes from -100 to 0), and a wrong password must drop it.
TEST_F(CauthLoginTest, SecondLoginReusesTheContext) {
    auto ctx = cauth_test::login_ctx(1);
    auto first = login(ctx.get(), "code-100", "Demo-pass1");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].code, 0x3000au);
    ASSERT_NE(ctx->pstUserInfo, nullptr) << "kept for the refusal that keeps it";
    EXPECT_EQ(ctx->szPassword[0], '\0') << "password wiped once sent";

    auto second = login(ctx.get(), "demo", "Demo-pass1");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].code, 0x20000u);
    EXPECT_EQ(ctx->pstUserInfo->iResult, 0);
    // The context is back on the first slot of the event table after the second login.
    EXPECT_EQ(ctx->pstEvent, g_stCauthEvent);

    auto third = login(ctx.get(), "demo", "wrong");
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].code, 0x30007u);
    EXPECT_EQ(ctx->pstUserInfo, nullptr) << "dropped by a failed login";
}

TEST_F(CauthLoginTest, HostIdentityRequestHandsOver) {
    Config c = gateway_config();
    AccountConfig a = account("hostid");
    a.host_id_required = true;
    c.accounts.push_back(a);
    start(c);
    auto ctx = cauth_test::login_ctx(1);
    auto reports = login(ctx.get(), "hostid", "Demo-pass1");
    // No report yet, because the login is not decided: the context has moved to the host identity
    // slot and waits for that step.
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(ctx->uiStatus, static_cast<uint32_t>(CAUTH_STATUS_HOSTID_RUNNING));
    EXPECT_EQ(ctx->uiAuthType, CAUTH_SLOT_HOSTID);
}

// Runs `body` on a thread in a network namespace of its own, which has no
// route anywhere: a name look-up made there fails at once and no query
// leaves the machine.
void in_own_network(const std::function<void()> &body) {
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
            // Without the namespace the body must not run, as its look-up could then leave the
            // machine.
            return;
        }
        body();
    });
    t.join();
}

// The demo account's login, through an HTTP proxy at `proxy` port 3128.
void demo_through_proxy(CAuthCtx *ctx, const char *proxy) {
    (void)CAUTH_CTX_SetOPT(ctx, CAUTH_OPT_USER, "demo");
    (void)CAUTH_CTX_SetOPT(ctx, CAUTH_OPT_PASSWORD, "Demo-pass1");
    ctx->stProxy.usType = NETC_PROXY_HTTP_CONNECT;
    ctx->stProxy.usPort = 3128;
    std::snprintf(ctx->stProxy.szHost, sizeof ctx->stProxy.szHost, "%s", proxy);
}

// With a proxy set, the request build resolves the proxy host for the MAC
// address piece: a proxy name that does not resolve fails the login in the
// build, before any connection is tried, for both login forms.
TEST_F(CauthLoginTest, UnresolvableProxyFailsTheBuildBeforeAnythingIsSent) {
    const std::string why =
        pelk_test::NamespacesUnavailable("a network namespace of the test's own needs root");
    // Creating a network namespace needs privileges, so the test is skipped where they are
    // missing.
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    struct Case {
        const char *name;
        uint32_t login_type;
        const char *proxy;
        bool built;
    };
    // The proxy given as an address needs no name server, so the build gets through in the same
    // namespace. This shows that the failure comes from the name and not from the missing network.
    const std::vector<Case> cases = {
        {"GET, proxy name unknown", 1, "proxy.pelk.invalid", false},
        {"POST, proxy name unknown", 0, "proxy.pelk.invalid", false},
        {"GET, proxy address", 1, "198.18.0.1", true},
        {"POST, proxy address", 0, "198.18.0.1", true},
    };
    constexpr const char *kLookupFailed =
        "[Auth request failed][reasion:Get proxy Ip Address By Name error]";
    for (const Case &c : cases) {
        auto ctx = cauth_test::login_ctx(c.login_type);
        ASSERT_EQ(cauth_ctx_set_gateway(ctx.get(), gateway_text().c_str(), true), 0u) << c.name;
        demo_through_proxy(ctx.get(), c.proxy);
        char buf[CAUTH_REQUEST_SIZE];
        uint32_t len = 0;
        netc_test::LogRecorder log;
        uint32_t rc = 0;
        // The lambda writes to variables of this scope; in_own_network joins its thread before it
        // returns, so they are complete when read.
        in_own_network([&] {
            rc = c.login_type != 0 ? CAUTH_Auth_RequestPack(ctx.get(), buf, &len)
                                   : CAUTH_Auth_PlugInRequestPack(ctx.get(), buf, &len);
        });
        EXPECT_EQ(rc, c.built ? 0u : 1u) << c.name;
        EXPECT_EQ(log.contains(kLookupFailed), !c.built) << c.name << "\n" << log.all();
        if (c.built) {
            // The "&" right after the "=" means an empty value: without a route no MAC address is
            // found, and that alone does not fail the build.
            EXPECT_NE(std::string(buf, len).find("MacAddress=&"), std::string::npos) << c.name;
        }
    }

    // The whole login: the build fails, the failure is reported and no
    // connection is tried, neither to the proxy nor to the gateway.
    for (uint32_t login_type : {1u, 0u}) {
        auto ctx = cauth_test::login_ctx(login_type);
        ASSERT_EQ(cauth_ctx_set_gateway(ctx.get(), gateway_text().c_str(), true), 0u);
        demo_through_proxy(ctx.get(), "proxy.pelk.invalid");
        netc_test::LogRecorder log;
        uint32_t rc = 0;
        in_own_network([&] { rc = CAUTH_Auth_Master(ctx.get()); });
        EXPECT_EQ(rc, 1u) << login_type;
        EXPECT_TRUE(log.contains(kLookupFailed)) << login_type << "\n" << log.all();
        EXPECT_TRUE(log.contains(
            login_type != 0 ? "[Master auth failed][reason:auth request pack error]"
                            : "[Master auth failed][reason:plugin auth request pack error]"))
            << login_type;
        // The gateway's empty log would not prove this, since the gateway cannot be reached from
        // the namespace anyway. The missing send line is what shows that no attempt was made.
        EXPECT_FALSE(log.contains("[Auth send]")) << login_type << ": no connection was tried";
        auto reports = Reports::take();
        ASSERT_EQ(reports.size(), 1u) << login_type;
        EXPECT_EQ(reports[0].type, kFail) << login_type;
        // The same code as for a failed connection, which is why the log lines above are checked
        // to tell the two apart.
        EXPECT_EQ(reports[0].code, 0x30001u) << login_type;
        EXPECT_EQ(ctx->uiStatus, static_cast<uint32_t>(CAUTH_STATUS_FAILED)) << login_type;
        for (uint32_t slot = 0; slot < CAUTH_EVENT_SLOTS; ++slot) {
            EXPECT_EQ(g_stCauthEvent[slot].pstSock, nullptr) << "slot " << slot << " left open";
        }
    }
    EXPECT_TRUE(gw_->log().snapshot().empty());
}

}  // namespace
