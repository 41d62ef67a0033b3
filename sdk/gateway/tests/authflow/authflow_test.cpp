/*
 * Runs the requests that follow a login (logout, password change, SMS code and host identity)
 * against a test gateway in the same process, over TLS on the loopback address. The fixture starts
 * the gateway, and logged_in makes a full login, so that a case begins with a context that holds a
 * session. The test then sends a request, calls the receive callback itself where an event loop
 * would, and checks the reports, the status, the closed connections and the gateway's log.
 * Reports, exit codes and event slots are static or global, so each case has to take or close what
 * it caused before the next one starts.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/gateway/authflow/cauth_flow.h"
#include "sdk/gateway/auth/cauth_login.h"
#include "sdk/gateway/auth/cauth_module.h"
#include "tools/gateway/lib/gateway_server.h"
#include "sdk/gateway/netc/netc_ssl.h"
#include "sdk/gateway/tests/netc/netc_test_util.h"
#include "tools/gateway/lib/tls_pki.h"
#include "sdk/gateway/tests/netc/tls_test_kit.h"
#include "sdk/core/tskm/umap.h"
#include "platform/core/vos_compat_mem.h"
#include "platform/tests/support/child_process.h"
#include "sdk/core/client/wsdk_client.h"

namespace {

using namespace pelk::gw;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new netc_test::EngineEnv);

// Recorder::report fills this by position, so the fields must keep the order of the callback's
// parameters.
struct Report {
    uint32_t client_id;
    uint32_t module;
    uint32_t type;
    uint32_t code;
};

// Every report, through a slot callback or the direct reporter, and every
// business control code sent to CADM.
class Recorder {
public:
    // One function serves both ways a report can take: as the callback of the event slots and as
    // the reporter installed by SetUp. The lock allows calls from any thread.
    static int32_t report(uint32_t client_id, uint32_t module, uint32_t type, uint32_t code) {
        std::lock_guard lock(mu());
        reports().push_back({client_id, module, type, code});
        return 0;
    }
    static void exit_code(wsdk_client *client, uint32_t code) {
        std::lock_guard lock(mu());
        // A missing client is stored as id 0, which no client here uses, so a code sent without a
        // client still shows up.
        exits().push_back({client == nullptr ? 0 : client->id, code});
    }
    // The swap returns the collected reports and empties the list under one lock, so a report that
    // arrives meanwhile lands in this result or in the next, never in neither.
    static std::vector<Report> take_reports() {
        std::lock_guard lock(mu());
        std::vector<Report> out;
        out.swap(reports());
        return out;
    }
    static std::vector<std::pair<uint32_t, uint32_t>> take_exits() {
        std::lock_guard lock(mu());
        std::vector<std::pair<uint32_t, uint32_t>> out;
        out.swap(exits());
        return out;
    }

private:
    // The lock and the lists are built at their first use, so a callback does not depend on the
    // order in which globals are set up.
    static std::mutex &mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<Report> &reports() {
        static std::vector<Report> r;
        return r;
    }
    static std::vector<std::pair<uint32_t, uint32_t>> &exits() {
        static std::vector<std::pair<uint32_t, uint32_t>> e;
        return e;
    }
};

struct CtxFree {
    void operator()(CAuthCtx *c) const { CAUTH_CTX_Destroy(c); }
};
using CtxPtr = std::unique_ptr<CAuthCtx, CtxFree>;

// At namespace scope the record outlives the contexts that are given its address.
uint32_t g_client_record[4] = {1, 0, 0, 0};  // a client record starts with its id

// A context as the login procedure makes it: client 1, the recorder on the
// login and SMS slots.
CtxPtr new_ctx(uint32_t login_type) {
    CtxPtr ctx(CAUTH_CTX_Create());
    (void)CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_CLIENT, g_client_record);
    // The host identity slot is left out: a login that leads to that step hands its own callback
    // on, and StepBeforeAnyLoginFails registers one by hand.
    for (uint32_t slot : {0u, 1u, 2u, CAUTH_SLOT_SMS}) {
        (void)CAUTH_Auth_RegMsgCB(ctx.get(), slot, &Recorder::report);
    }
    (void)CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_LOGIN_TYPE, &login_type);
    const uint32_t auth_type = 0;
    (void)CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_AUTH_TYPE, &auth_type);
    return ctx;
}

// The certificates are made once, by the first caller, and shared by the gateways of all tests. If
// making them fails, the current test is marked as failed and the empty bundle is kept, so later
// tests do not try again.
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

constexpr const char *kPassword = "Demo-pass1";

// The accounts share the user id 1001 and the VTID 3, which the expected request lines and cookies
// spell out.
AccountConfig account(const std::string &user) {
    AccountConfig a;
    a.user = user;
    a.password = kPassword;
    a.user_id = 1001;
    a.vtid = 3;
    a.sms_code = "4711";
    return a;
}

// The count includes the entries "." and ".." and the descriptor that opendir itself holds. These
// extras are the same in each call, so two counts can be compared, but a single one is too high by
// three. If the directory cannot be opened the result is 0.
size_t open_descriptors() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) {
            ++n;
        }
        closedir(d);
    }
    return n;
}

// Waits (generously) until `done` holds.
bool eventually(const std::function<bool()> &done) {
    // The steady clock does not jump when the system time is set. The condition is tested before
    // the time, so one that already holds returns at once and the 30 seconds are spent only on a
    // failure.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string first_line(const std::string &request) {
    // A text without a line break comes back whole, because find then returns npos.
    return request.substr(0, request.find("\r\n"));
}

// Derived fixtures change the gateway by overriding config(). As SetUp and reconfigure both start
// from it, an override also holds after a case has changed the settings.
class AuthFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        state_.write(NETC_GATEWAY_CA_FILE, test_pem().ca_cert);
        // The client side gets a home directory of the test's own, with the CA of the test gateway
        // in it; it must be in place before the first login.
        ASSERT_EQ(setenv("PELK_HOME", state_.path().c_str(), 1), 0);
        cauth_flow_set_reporter(&Recorder::report);
        cauth_flow_set_exit_sender(&Recorder::exit_code);
        // Without a poster, each host identity step runs on the calling thread, so an exchange is
        // finished when the call returns.
        cauth_flow_set_step_poster(nullptr);
        // SetUp runs after construction, so this virtual call reaches the override of a derived
        // fixture; from a constructor it would not.
        start(config());
    }
    void TearDown() override {
        // gw_ is still empty when SetUp stopped at a failed setenv, and TearDown runs even then.
        if (gw_) {
            gw_->stop();
        }
        cauth_flow_set_reporter(nullptr);
        cauth_flow_set_exit_sender(nullptr);
        (void)Recorder::take_reports();
        (void)Recorder::take_exits();
    }
    // Called anew for each reconfigure and by some tests directly, so it returns a complete
    // configuration each time and keeps no state.
    virtual Config config() {
        Config c;
        ListenerConfig l;
        l.address = "127.0.0.1";
        c.listeners.push_back(l);
        c.accounts = {account("demo")};
        c.sub_paths = {"/vt1"};
        // The gateway gives each read of a client this long, the TLS handshake's
        // included. A sanitizer build on a busy machine can pause for seconds
        // between two handshake messages, and stop() ends waiting connections at
        // once, so a generous limit costs no time.
        c.io_timeout_ms = 60000;
        return c;
    }
    // Also replaces a gateway that is already running, stopping the old one first. Addresses have
    // to be made with gateway_text after this call, since it asks the current gateway for its
    // port.
    void start(Config c) {
        if (gw_) {
            gw_->stop();
        }
        gw_ = std::make_unique<Gateway>(std::move(c), test_pem());
        std::string error;
        ASSERT_TRUE(gw_->start(error)) << error;
    }
    // Starts from config() and not from the settings in force, so changes do not add up: a case
    // with an empty fault list clears the faults of the case before. The gateway object stays, and
    // with it its log.
    void reconfigure(const std::function<void(Config &)> &change) {
        Config c = config();
        change(c);
        gw_->set_config(std::move(c));
    }
    std::string gateway_text(const std::string &sub = "") const {
        return "127.0.0.1" + sub + ":" + std::to_string(gw_->port(0));
    }
    // A context logged in as `user`; the login's report is dropped.
    CtxPtr logged_in(const std::string &user, uint32_t login_type, const std::string &sub = "",
                     const std::string &password = kPassword) {
        CtxPtr ctx = new_ctx(login_type);
        EXPECT_EQ(cauth_ctx_set_gateway(ctx.get(), gateway_text(sub).c_str()), 0u);
        EXPECT_EQ(CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_USER, user.c_str()), 0u);
        EXPECT_EQ(CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_PASSWORD, password.c_str()), 0u);
        (void)cauth_login_run(ctx.get());
        // Taking the login's report here keeps it out of the checks on the request that follows.
        // Callers look at last_login_ to see whether the login worked; it is empty when the login
        // waits for the host identity step.
        last_login_ = Recorder::take_reports();
        return ctx;
    }
    // Gateway records of one kind, once `count` of them have arrived.
    std::vector<RequestRecord> records(const std::string &kind, size_t count) {
        // The gateway writes its log on its own side, so a record can appear after the client's
        // call has returned. When the wait ends without `count` records, the ones found so far are
        // returned, and the caller has to check the size.
        std::vector<RequestRecord> out;
        (void)eventually([&] {
            // Each round reads the whole log again; without this the records of earlier rounds
            // would count twice.
            out.clear();
            for (const auto &r : gw_->log().snapshot()) {
                if (r.kind == kind) {
                    out.push_back(r);
                }
            }
            return out.size() >= count;
        });
        return out;
    }
    // Counts at this moment, without waiting. It serves the tests that nothing was sent: count,
    // act, pause briefly and count again.
    size_t count_of(const std::string &kind) {
        size_t n = 0;
        for (const auto &r : gw_->log().snapshot()) {
            n += r.kind == kind ? 1 : 0;
        }
        return n;
    }
    // The slot table is global, so a connection left in any slot, not just in the one a case used,
    // would still be there for the next case.
    void expect_slots_closed(const std::string &name) {
        for (uint32_t slot = 0; slot < CAUTH_EVENT_SLOTS; ++slot) {
            EXPECT_EQ(g_stCauthEvent[slot].pstSock, nullptr) << name << ": slot " << slot;
        }
    }

    netc_test::TempDir state_;
    std::unique_ptr<Gateway> gw_;
    // Holds the reports of the latest logged_in call; the next call replaces them.
    std::vector<Report> last_login_;
};

// ---------------------------------------------------------------- logout

TEST_F(AuthFlowTest, LogoutRequestsEndTheSession) {
    struct Case {
        const char *name;
        uint32_t login_type;
        std::string sub;
        std::string request_line;
        std::string cookie_line;
    };
    // A form login names its session by UserID and SessionID in the query and sends just the
    // session cookie. A binary login has the VTID in the query and moves UserID into the cookie.
    // The sub path changes nothing but the front of the path.
    const std::vector<Case> cases = {
        {
            "form login",
            0,
            "",
            "GET /logout.html?VTID=0&UserID=1001&SessionID=77&SelectLanguage=2& HTTP/1.1",
            "\r\nCookie: JRV_SessionID=",
        },
        {
            "binary login",
            1,
            "",
            "GET /logout.html?VTID=3&SelectLanguage=2& HTTP/1.1",
            "\r\nCookie: UserID=1001&JRV_SessionID=",
        },
        {
            "form login below a sub path",
            0,
            "/vt1",
            "GET /vt1/logout.html?VTID=0&UserID=1001&SessionID=77&SelectLanguage=2& HTTP/1.1",
            "\r\nCookie: JRV_SessionID=",
        },
        {
            "binary login below a sub path",
            1,
            "/vt1",
            "GET /vt1/logout.html?VTID=3&SelectLanguage=2& HTTP/1.1",
            "\r\nCookie: UserID=1001&JRV_SessionID=",
        },
    };
    // The gateway's log is not cleared between the cases, so the total of logouts is awaited and
    // the newest record is the one checked.
    size_t done = 0;
    for (const auto &c : cases) {
        CtxPtr ctx = logged_in("demo", c.login_type, c.sub);
        ASSERT_EQ(last_login_.size(), 1u) << c.name;
        ASSERT_EQ(last_login_[0].code, AUTH_MSGCODE_LOGIN_OK) << c.name;
        if (c.login_type == 0) {
            ctx->pstUserInfo->uiVtId = 0;  // the form login carries no VTID
        }
        char buf[CAUTH_REQUEST_SIZE];
        uint32_t length = 0;
        // Packing into a local buffer first lets the text be checked; the logout further down is
        // then sent for real.
        ASSERT_EQ(CAUTH_Auth_LogOutPack(ctx.get(), buf, &length), 0u) << c.name;
        const std::string request(buf, length);
        EXPECT_EQ(length, std::strlen(buf)) << c.name;
        EXPECT_EQ(first_line(request), c.request_line) << c.name;
        const std::string sid(ctx->pstUserInfo->szSessionId);
        ASSERT_FALSE(sid.empty()) << c.name;
        // The cookie of a binary login ends with a semicolon, that of a form login does not. The
        // empty line searched for right behind it shows that Cookie is the last header.
        const std::string cookie = c.cookie_line + sid + (c.login_type == 0 ? "" : ";");
        EXPECT_NE(request.find(cookie + "\r\n\r\n"), std::string::npos) << c.name << request;
        // The OS field follows the closing bracket of the browser text directly, without a line
        // break.
        EXPECT_NE(request.find("SV1; .NET CLR 2.0.50727)OS="), std::string::npos) << c.name;
        EXPECT_NE(request.find("\r\nHost: 127.0.0.1\r\nCookie: "), std::string::npos) << c.name;

        EXPECT_EQ(cauth_logout_send(ctx.get()), 0u) << c.name;
        EXPECT_EQ(ctx->uiStatus, static_cast<uint32_t>(CAUTH_STATUS_LOGOUT_SENT)) << c.name;
        expect_slots_closed(c.name);
        auto logs = records("logout", ++done);
        ASSERT_EQ(logs.size(), done) << c.name;
        // "ended" is the gateway's own view: it knew the session and closed it, which the client's
        // status alone would not show.
        EXPECT_EQ(logs.back().field("session"), "ended") << c.name;
        EXPECT_EQ(logs.back().field("sub_path"), c.sub) << c.name;
        EXPECT_TRUE(Recorder::take_reports().empty()) << c.name << ": a logout reports nothing";
    }
}

TEST_F(AuthFlowTest, SubPathLogoutNamesTheHostNotTheAddress) {
    CtxPtr ctx = logged_in("demo", 1, "/vt1");
    std::strcpy(ctx->szHostName, "gateway.test");
    char buf[CAUTH_REQUEST_SIZE];
    uint32_t length = 0;
    ASSERT_EQ(CAUTH_Auth_LogOutPack(ctx.get(), buf, &length), 0u);
    EXPECT_NE(std::string(buf, length).find("\r\nHost: gateway.test\r\n"), std::string::npos);
    // Nothing but the sub path changes between the two packs, so it alone switches the Host line
    // from the host name to the gateway's address.
    ctx->szSubPath[0] = '\0';
    ASSERT_EQ(CAUTH_Auth_LogOutPack(ctx.get(), buf, &length), 0u);
    EXPECT_NE(std::string(buf, length).find("\r\nHost: 127.0.0.1\r\n"), std::string::npos);
}

TEST_F(AuthFlowTest, LogoutLeavesNoDescriptorBehind) {
    CtxPtr ctx = logged_in("demo", 1);
    ASSERT_EQ(last_login_.size(), 1u);
    // Settle the login's connection on both ends first.
    (void)records("login", 1);
    // Client and gateway share this process, so the count covers both ends of a connection. If the
    // login's connection were still closing here, the starting value would be too high and could
    // hide a leak.
    const size_t before = open_descriptors();
    for (size_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(cauth_logout_send(ctx.get()), 0u);
        (void)records("logout", i);
    }
    // The gateway closes its end in its own time, so the count is polled. One descriptor lost per
    // logout would leave it three above the start.
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; }))
        << "before " << before << ", after " << open_descriptors();
}

TEST_F(AuthFlowTest, LogoutFailuresStillStartTheExit) {
    // Within this test the name hides the server class Gateway; gw_ and start() are not affected,
    // as their types were settled in the fixture.
    enum class Gateway { kUp, kStopped, kDropsPackets };
    struct Case {
        const char *name;
        bool user_info;
        Gateway gateway;
    };
    const std::vector<Case> cases = {
        {"no user info", false, Gateway::kUp},
        {"gateway unreachable", true, Gateway::kStopped},
        {"gateway drops every packet", true, Gateway::kDropsPackets},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CtxPtr ctx = logged_in("demo", 1);
        if (!c.user_info) {
            std::free(ctx->pstUserInfo);
            // Cleared after the free, so that neither the logout nor the context's destruction
            // meets the freed block.
            ctx->pstUserInfo = nullptr;
        }
        // Declared outside the branch so that the listener lives until the checks of this case are
        // over.
        std::unique_ptr<netc_test::FullListener> dropping;
        if (c.gateway == Gateway::kStopped) {
            gw_->stop();
        } else if (c.gateway == Gateway::kDropsPackets) {
            dropping = std::make_unique<netc_test::FullListener>();
            // The login was made at the real gateway, so the context still has a session to end;
            // just the address it connects to is exchanged.
            ASSERT_EQ(cauth_ctx_set_gateway(ctx.get(), dropping->address().c_str()), 0u);
        }
        // A client record made by hand is enough, as the procedure finds the context under
        // SCHED_MOD_AUTH.
        wsdk_client client{};
        client.id = 1;
        client.ctxs[SCHED_MOD_AUTH].context = ctx.get();
        const size_t logouts = c.gateway == Gateway::kUp ? count_of("logout") : 0;
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(CAUTH_Logout_Proc(&client), 0u);
        // The end of a tunnel waits for its logout: a gateway that drops
        // packets holds it a few seconds at most, not for the connect's
        // attempts (25 s) and handshake.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
        EXPECT_EQ(ctx->uiStatus, static_cast<uint32_t>(CAUTH_STATUS_LOGOUT_FAILED));
        // One exit code is due even though the logout failed: the procedure returns 0 and the
        // shutdown goes on.
        auto exits = Recorder::take_exits();
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(exits[0], std::make_pair(1u, BIZCTL_EXIT_START));
        expect_slots_closed(c.name);
        if (c.gateway == Gateway::kUp) {
            // A request that is not sent cannot be waited for, so the pause gives one sent by
            // mistake the time to reach the log.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(count_of("logout"), logouts) << "nothing is sent";
        } else if (c.gateway == Gateway::kStopped) {
            // The next case begins with a login and needs a running gateway for it.
            start(config());
        }
    }
}

// A gateway that refuses the logout's connect has answered: the logout makes
// one connect, where a connect under a time limit otherwise tries a refusing
// address again until its limit (as the tunnel's reconnect must, for a port
// that comes back with its link). The connects are counted by the kernel of
// a network namespace in which the logout alone connects.
TEST_F(AuthFlowTest, ALogoutToARefusingGatewayConnectsOnce) {
    const std::string unavailable =
        pelk_test::NamespacesUnavailable("a network namespace of the test's own needs root");
    if (!unavailable.empty()) {
        GTEST_SKIP() << unavailable;
    }
    CtxPtr ctx = logged_in("demo", 1);
    // Nothing listens in the logout's namespace.
    ASSERT_EQ(cauth_ctx_set_gateway(ctx.get(), gateway_text().c_str()), 0u);
    wsdk_client client{};
    client.id = 1;
    client.ctxs[SCHED_MOD_AUTH].context = ctx.get();
    // Starts at a value that no count can have, so a logout that did not run cannot pass for one
    // without connects.
    long connects = -1;
    netc_test::LogRecorder log;
    const auto nothing_to_set_up = [] { return std::string(); };
    const auto logout = [&] {
        const long before = netc_test::active_opens();
        // In a lambda, ASSERT leaves just the lambda. The test goes on, with connects still at -1,
        // and fails at the check below.
        ASSERT_GE(before, 0);
        EXPECT_EQ(CAUTH_Logout_Proc(&client), 0u);
        connects = netc_test::active_opens() - before;
    };
    const std::string why = netc_test::in_own_loopback(nothing_to_set_up, logout);
    ASSERT_TRUE(why.empty()) << why;
    EXPECT_EQ(connects, 1) << log.all();
    const std::string refused = std::to_string(ECONNREFUSED);
    // Either message will do as long as it carries ECONNREFUSED; that tells a refused connect from
    // one that ran out of time.
    EXPECT_TRUE(log.contains("[SSL Connect failed][ErrorCode:" + refused + "]") ||
                log.contains("readble and writable:<" + refused + ">"))
        << log.all();
    EXPECT_EQ(ctx->uiStatus, static_cast<uint32_t>(CAUTH_STATUS_LOGOUT_FAILED));
    auto exits = Recorder::take_exits();
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0], std::make_pair(1u, BIZCTL_EXIT_START));
    expect_slots_closed("refused");
}

TEST_F(AuthFlowTest, LogoutWithoutContextStartsTheExitAndItsEndReports) {
    wsdk_client client{};
    client.id = 2;
    EXPECT_EQ(CAUTH_Logout_Proc(&client), 1u);
    EXPECT_EQ(CAUTH_Logout_Proc(nullptr), 1u);
    // Two calls but one exit code: a client without a context still has its exit started, while a
    // null client gets the return value 1 and nothing else.
    auto exits = Recorder::take_exits();
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0], std::make_pair(2u, BIZCTL_EXIT_START));

    // The other end of the exit: it reports the finished logout and sends BIZCTL_EXIT_END, and it
    // too works without a context.
    CAUTH_Logout_ExitOk(&client);
    auto reports = Recorder::take_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].client_id, 2u);
    EXPECT_EQ(reports[0].module, SCHED_MOD_AUTH);
    EXPECT_EQ(reports[0].type, CLIENT_MSGTYPE_LOGOUT);
    EXPECT_EQ(reports[0].code, static_cast<uint32_t>(AUTH_MSGCODE_LOGOUT_DONE));
    exits = Recorder::take_exits();
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0], std::make_pair(2u, BIZCTL_EXIT_END));
}

// ------------------------------------------------------- password change

class PasswordChangeTest : public AuthFlowTest {
protected:
    // Keeps the base accounts, so "demo" can still log in, and adds one account for each kind of
    // answer a password change can get.
    Config config() override {
        Config c = AuthFlowTest::config();
        auto add = [&](const std::string &user, const std::function<void(AccountConfig &)> &f) {
            AccountConfig a = account(user);
            f(a);
            c.accounts.push_back(a);
        };
        add("policy", [](AccountConfig &a) {
            a.policy = {.minlen = 8, .maxlen = 32, .complexity = 1, .namediff = 1};
        });
        // These accounts answer a change with a fixed result that their name repeats: "code10"
        // answers 10, whatever the passwords are.
        for (uint32_t code : {10u, 11u, 12u, 13u, 14u, 7u}) {
            add("code" + std::to_string(code),
                [code](AccountConfig &a) { a.modify_result = code; });
        }
        // The text of the answer is set directly here. It carries both OK and an error code, and
        // the case for it expects OK to win with 0x40000.
        add("okbody", [](AccountConfig &a) { a.modify_body = "ulResult=OK&ulErrorCode=8&"; });
        // The same text has two outcomes. After a form login the session has a number, the reply
        // would need a UserID, and the result is 0x40001. After a binary login the code counts,
        // giving 0x40008, and the minimum length 3 is stored.
        add("nouserid", [](AccountConfig &a) { a.modify_body = "ulErrorCode=8&minlen=3&"; });
        add("withuserid", [](AccountConfig &a) { a.modify_body = "ulErrorCode=8&UserID=1001&"; });
        add("nocode", [](AccountConfig &a) { a.modify_body = "nothing to see"; });
        return c;
    }
};

TEST_F(PasswordChangeTest, GatewayVerdicts) {
    struct Case {
        const char *name;
        std::string user;
        uint32_t login_type;
        std::string old_pw;
        std::string new_pw;
        uint32_t code;
        uint32_t minlen;  // policy fields after the reply (0: as the login left them)
        uint32_t maxlen;
    };
    // The rows depend on their order, because the "policy" account keeps its password from case to
    // case. The first row changes Demo-pass1 to Better-pass2, the refusals after it leave that in
    // force and name it as the old password, and the row with odd bytes replaces it. A refusal of
    // this account brings the policy along, so the lengths become 8 and 32; an accepted change
    // leaves them as they were.
    const std::vector<Case> cases = {
        {"changed", "policy", 1, kPassword, "Better-pass2", 0x40000, 0, 0},
        {"old password wrong", "policy", 1, "wrong", "Better-pass3", 0x40008, 8, 32},
        {"same as old", "policy", 1, "Better-pass2", "Better-pass2", 0x40005, 8, 32},
        {"same as user name", "policy", 1, "Better-pass2", "policy", 0x40006, 8, 32},
        {"too short", "policy", 1, "Better-pass2", "Ab1", 0x40002, 8, 32},
        {"too short after a form login", "policy", 0, "Better-pass2", "Ab1", 0x40002, 8, 32},
        {"no case mix", "policy", 1, "Better-pass2", "lowercase-only", 0x40007, 8, 32},
        {"odd bytes reach the gateway", "policy", 0, "Better-pass2", "Aa &+%#=?\xc3\xa9", 0x40000,
         0, 0},
        {"saving", "code10", 1, kPassword, "New-pass1", 0x4000a, 0, 0},
        {"strength high", "code11", 1, kPassword, "New-pass1", 0x4000b, 0, 0},
        {"strength middle", "code12", 0, kPassword, "New-pass1", 0x4000c, 0, 0},
        {"code 13", "code13", 1, kPassword, "New-pass1", 0x40001, 0, 0},
        {"strength low", "code14", 1, kPassword, "New-pass1", 0x4000d, 0, 0},
        {"code 7", "code7", 1, kPassword, "New-pass1", 0x40001, 0, 0},
        {"OK wins over a code", "okbody", 0, kPassword, "New-pass1", 0x40000, 0, 0},
        {"session id without UserID", "nouserid", 0, kPassword, "New-pass1", 0x40001, 0, 0},
        {"session id with UserID", "withuserid", 0, kPassword, "New-pass1", 0x40008, 0, 0},
        {"numeric-less session: no UserID needed", "nouserid", 1, kPassword, "New-pass1", 0x40008,
         3, 0},
        {"no code", "nocode", 1, kPassword, "New-pass1", 0x40001, 0, 0},
    };
    // Follows the password that the gateway holds for "policy", since each case logs in anew. It
    // moves on only when a change was accepted.
    std::string policy_pw = kPassword;
    for (const auto &c : cases) {
        CtxPtr ctx =
            logged_in(c.user, c.login_type, "", c.user == "policy" ? policy_pw : kPassword);
        ASSERT_EQ(last_login_.size(), 1u) << c.name;
        ASSERT_EQ(last_login_[0].code, AUTH_MSGCODE_LOGIN_OK) << c.name;
        // Read before the change, because a 0 in the table means that the lengths must still be
        // those the login left.
        const uint32_t login_min = ctx->pstUserInfo->uiPolicyMinLen;
        const uint32_t login_max = ctx->pstUserInfo->uiPolicyMaxLen;
        ASSERT_EQ(cauth_mpwd_send(ctx.get(), c.old_pw.c_str(), c.new_pw.c_str()), 0u) << c.name;
        EXPECT_EQ(ctx->szPassword[0], '\0') << c.name << ": old password kept after sending";
        EXPECT_EQ(ctx->szNewPassword[0], '\0') << c.name << ": new password kept after sending";
        // No event loop runs here, so the test calls the receive callback itself. It reads the
        // answer, reports the verdict and leaves the slot closed.
        EXPECT_EQ(CAUTH_ModifyPasswd_RecvDataMsgCB(0, 0, ctx.get()), 0) << c.name;
        expect_slots_closed(c.name);
        auto reports = Recorder::take_reports();
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0].type, CLIENT_MSGTYPE_MODIFY_PWD) << c.name;
        EXPECT_EQ(reports[0].code, c.code) << c.name;
        EXPECT_EQ(ctx->pstUserInfo->uiPolicyMinLen, c.minlen != 0 ? c.minlen : login_min) << c.name;
        EXPECT_EQ(ctx->pstUserInfo->uiPolicyMaxLen, c.maxlen != 0 ? c.maxlen : login_max) << c.name;
        if (c.user == "policy" && c.code == 0x40000) {
            policy_pw = c.new_pw;
        }
    }
    // The last accepted change really took: a login with it succeeds.
    CtxPtr ctx = logged_in("policy", 1, "", policy_pw);
    ASSERT_EQ(last_login_.size(), 1u);
    EXPECT_EQ(last_login_[0].code, AUTH_MSGCODE_LOGIN_OK);
}

TEST_F(PasswordChangeTest, RequestLayout) {
    struct Case {
        const char *name;
        uint32_t login_type;
        std::string cookie_start;
        std::string body;
    };
    // With a session number, UserID and SessionID go into the body and the cookie is called
    // SessionID. Without one, the body ends after the passwords and the cookie begins with UserID.
    // The new password goes out twice, as NewPassword and as ReNewPassword.
    const std::vector<Case> cases = {
        {"numeric session", 0, "\r\nCookie: SessionID=",
         "OldPassword=a%26b&NewPassword=c%2Bd&ReNewPassword=c%2Bd&UserID=1001&SessionID=77&"},
        {"no numeric session", 1, "\r\nCookie: UserID=1001&JRV_SessionID=",
         "OldPassword=a%26b&NewPassword=c%2Bd&ReNewPassword=c%2Bd&"},
    };
    for (const auto &c : cases) {
        CtxPtr ctx = logged_in("demo", c.login_type);
        // Both passwords hold a character that would break a form body, and they are set as
        // options so that the request can be packed without being sent.
        ASSERT_EQ(CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_PASSWORD, "a&b"), 0u);
        ASSERT_EQ(CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_NEW_PASSWORD, "c+d"), 0u);
        char buf[CAUTH_REQUEST_SIZE];
        uint32_t length = 0;
        ASSERT_EQ(CAUTH_ModifyPasswd_RequestPack(ctx.get(), buf, &length), 0u) << c.name;
        const std::string request(buf, length);
        EXPECT_EQ(length, std::strlen(buf)) << c.name;
        EXPECT_EQ(first_line(request), "POST /modifypw.html HTTP/1.1") << c.name;
        // The length is that of the escaped body, and the cookie line has to follow it directly.
        EXPECT_NE(request.find("*/*\r\nUser-Agent: JRV3000\r\nHost: 127.0.0.1\r\nContent-Length: " +
                               std::to_string(c.body.size()) + c.cookie_start),
                  std::string::npos)
            << c.name << request;
        const size_t end = request.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << c.name;
        EXPECT_EQ(request.substr(end + 4), c.body) << c.name;
    }
}

TEST_F(PasswordChangeTest, ParseResultTable) {
    struct Case {
        const char *name;
        const char *text;  // nullptr: no text
        uint32_t random_id;
        bool user_info;
        uint32_t code;
    };
    // Codes map by table: 1 gives 0x40002 and 6 gives 0x40007, but 9 gives 0x40009 and 14 gives
    // 0x4000d. A negative number or one too large for its type is a general failure, while a code
    // without digits reads as 0 and so as success. If the user record has a random id, the text
    // must also name a UserID for its code to count; without a user record no code counts.
    const std::vector<Case> cases = {
        {"no text", nullptr, 0, true, 0x40001},
        {"ok", "ulResult=OK", 0, true, 0x40000},
        {"code 1", "ulErrorCode=1", 0, true, 0x40002},
        {"code 6", "x ulErrorCode=6&", 0, true, 0x40007},
        {"code 9", "ulErrorCode=9", 0, true, 0x40009},
        {"code 14", "ulErrorCode=14", 0, true, 0x4000d},
        {"negative code", "ulErrorCode=-1", 0, true, 0x40001},
        {"huge code", "ulErrorCode=99999999999999999999", 0, true, 0x40001},
        {"no digits", "ulErrorCode=&", 0, true, 0x40000},
        {"no user info", "ulErrorCode=8&UserID=1", 0, false, 0x40001},
        {"numeric session without UserID", "ulErrorCode=8", 77, true, 0x40001},
        {"numeric session with UserID", "ulErrorCode=8&UserID=1", 77, true, 0x40008},
    };
    for (const auto &c : cases) {
        CtxPtr ctx = new_ctx(1);
        if (c.user_info) {
            // The zeroed record leaves the random id as the one field that differs between the
            // cases.
            ctx->pstUserInfo = static_cast<CauthUserInfo *>(std::calloc(1, sizeof(CauthUserInfo)));
            ctx->pstUserInfo->uiRandomId = c.random_id;
        }
        // strlen must not see a null pointer, so a missing text is passed with length 0.
        CAUTH_ModifyPasswd_ParseResult(ctx.get(), c.text,
                                       c.text == nullptr ? 0 : std::strlen(c.text));
        EXPECT_EQ(ctx->uiResultCode, c.code) << c.name;
    }
}

TEST_F(PasswordChangeTest, FailuresAreReported) {
    struct Case {
        const char *name;
        bool user_info;
        std::vector<Fault> faults;
        bool sent;  // the request reaches the wire
        std::string new_pw = "New-pass1";
    };
    // Both faults are tied to the password change, so the login before it gets through on the same
    // listener. One closes the connection in place of an answer, the other cuts the answer down to
    // no bytes.
    Fault close_fault{.on = RequestKind::kModifyPassword, .action = FaultAction::kClose};
    Fault truncated{.on = RequestKind::kModifyPassword, .truncate = 0};
    const std::vector<Case> cases = {
        {"missing user info", false, {}, false},
        {"gateway closes without an answer", true, {close_fault}, true},
        {"gateway sends nothing before closing", true, {truncated}, true},
        {"new password longer than its field", true, {}, false, std::string(128, 'A')},
    };
    for (const auto &c : cases) {
        // The list is replaced for each case, so the last one, which has no faults, is not hit by
        // those of the case before.
        reconfigure([&](Config &cfg) { cfg.listeners[0].faults = c.faults; });
        CtxPtr ctx = logged_in("demo", 1);
        if (!c.user_info) {
            std::free(ctx->pstUserInfo);
            ctx->pstUserInfo = nullptr;
        }
        const uint32_t rc = cauth_mpwd_send(ctx.get(), kPassword, c.new_pw.c_str());
        // A failure before sending shows in this return value, and there is no answer to read.
        // Once the request is out, this call succeeds and the receive callback has to fail
        // instead. Both ways end in one report with 0x40001.
        EXPECT_EQ(rc, c.sent ? 0u : 1u) << c.name;
        if (c.sent) {
            EXPECT_NE(CAUTH_ModifyPasswd_RecvDataMsgCB(0, 0, ctx.get()), 0) << c.name;
        }
        expect_slots_closed(c.name);
        EXPECT_EQ(ctx->szPassword[0], '\0') << c.name;
        auto reports = Recorder::take_reports();
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0].type, CLIENT_MSGTYPE_MODIFY_PWD) << c.name;
        EXPECT_EQ(reports[0].code, 0x40001u) << c.name;
    }
}

TEST_F(PasswordChangeTest, ProcRefusals) {
    wsdk_client client{};
    client.id = 1;
    EXPECT_EQ(CAUTH_Mpwd_Proc(&client), 1u) << "no context";
    EXPECT_TRUE(Recorder::take_reports().empty()) << "no context reports nothing";
    CtxPtr ctx = logged_in("demo", 1);
    client.ctxs[SCHED_MOD_AUTH].context = ctx.get();
    // The context is there now, but the client record has no options to take the passwords from.
    // Unlike the call without a context, this refusal is reported.
    EXPECT_EQ(CAUTH_Mpwd_Proc(&client), 1u) << "options missing";
    auto reports = Recorder::take_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, 0x40001u);
}

// --------------------------------------------------------------- SMS code

class SmsTest : public AuthFlowTest {
protected:
    Config config() override {
        Config c = AuthFlowTest::config();
        AccountConfig odd = account("odd");
        // These characters separate fields, start an escape or a fragment, or end the request
        // target. The gateway accepts the code only if each of them was escaped on the way.
        odd.sms_code = "12&3+4%5 #";
        c.accounts.push_back(odd);
        return c;
    }
};

TEST_F(SmsTest, CodesReportLikeALogin) {
    struct Case {
        const char *name;
        std::string user;
        uint32_t login_type;
        std::string code;
        uint32_t type;
        uint32_t result;
    };
    constexpr uint32_t kOk = CLIENT_MSGTYPE_LOGIN_OK;
    constexpr uint32_t kFail = CLIENT_MSGTYPE_LOGIN_FAIL;
    // A wrong code gives 0x30007 after a binary login and 0x3000d after a form login, because each
    // type's own reply parser reads the answer.
    const std::vector<Case> cases = {
        {"binary: right code", "demo", 1, "4711", kOk, 0x20000},
        {"binary: wrong code", "demo", 1, "4712", kFail, 0x30007},
        {"form: right code", "demo", 0, "4711", kOk, 0x20000},
        {"form: wrong code", "demo", 0, "4712", kFail, 0x3000d},
        {"odd bytes reach the gateway", "odd", 1, "12&3+4%5 #", kOk, 0x20000},
    };
    for (const auto &c : cases) {
        CtxPtr ctx = logged_in(c.user, c.login_type);
        ASSERT_EQ(last_login_.size(), 1u) << c.name;
        ASSERT_EQ(cauth_sms_send(ctx.get(), c.code.c_str()), 0u) << c.name;
        // Sending moves the context to auth type 4, so that the answer is reported through the SMS
        // slot and not the login's.
        EXPECT_EQ(ctx->uiAuthType, 4u) << c.name;
        EXPECT_EQ(ctx->szSmsCode[0], '\0') << c.name << ": code kept after sending";
        // The answer has the shape of a login reply, so the login type chooses the callback that
        // can read it.
        if (c.login_type != 0) {
            (void)CAUTH_Auth_RecvDataMsgCB(0, 0, ctx.get());
        } else {
            (void)CAUTH_Auth_PlugInRecvDataMsgCB(0, 0, ctx.get());
        }
        expect_slots_closed(c.name);
        auto reports = Recorder::take_reports();
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0].type, c.type) << c.name;
        EXPECT_EQ(reports[0].code, c.result) << c.name;
        auto logs = records("sms", 1);
        ASSERT_FALSE(logs.empty()) << c.name;
        EXPECT_EQ(logs.back().field("session"), "known") << c.name;
        EXPECT_EQ(logs.back().field("sms"), c.type == kOk ? "ok" : "wrong") << c.name;
    }
}

TEST_F(SmsTest, RequestLayout) {
    struct Case {
        const char *name;
        uint32_t login_type;
        std::string request_line;
        std::string cookie_start;
    };
    // The user's details follow the login type as in a logout: UserID and SessionID in the query
    // for a session with a number, UserID in the cookie otherwise. In both, the code a&b must be
    // escaped to a%26b, or it would end the SMSCode field.
    const std::vector<Case> cases = {
        {"numeric session", 0,
         "GET /checkrdsverificationcode.html?VTID=0&UserID=1001&SessionID=77&SMSCode=a%26b"
         "&SelectLanguage=2& HTTP/1.1",
         "\r\nCookie: JRV_SessionID="},
        {"no numeric session", 1,
         "GET /checkrdsverificationcode.html?VTID=3&SMSCode=a%26b&SelectLanguage=2& HTTP/1.1",
         "\r\nCookie: UserID=1001&JRV_SessionID="},
    };
    for (const auto &c : cases) {
        // The login goes through /vt1 on purpose: a request line that still starts at the root
        // shows that the sub path is left out.
        CtxPtr ctx = logged_in("demo", c.login_type, "/vt1");
        if (c.login_type == 0) {
            ctx->pstUserInfo->uiVtId = 0;
        }
        ASSERT_EQ(CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_SMS_CODE, "a&b"), 0u);
        char buf[CAUTH_REQUEST_SIZE];
        uint32_t length = 0;
        ASSERT_EQ(CAUTH_Auth_SMSPack(ctx.get(), buf, &length), 0u) << c.name;
        const std::string request(buf, length);
        EXPECT_EQ(first_line(request), c.request_line) << c.name << ": no sub path is used";
        const std::string sid(ctx->pstUserInfo->szSessionId);
        EXPECT_NE(request.find("\r\nHost: 127.0.0.1" + c.cookie_start + sid), std::string::npos)
            << c.name << request;
        EXPECT_EQ(request.substr(request.size() - 4), "\r\n\r\n") << c.name;
    }
}

TEST_F(SmsTest, RefusedBeforeSending) {
    struct Case {
        const char *name;
        std::string code;
        bool user_info;
    };
    // Control characters are refused, not escaped as an ampersand is. A code of 128 digits does
    // not fit its field and is refused as well, rather than sent in part.
    const std::vector<Case> cases = {
        {"CR LF in the code", "47\r\n11", true},
        {"tab in the code", "47\t11", true},
        {"DEL in the code", "47\x7f", true},
        {"missing user info", "4711", false},
        {"code longer than its field", std::string(128, '1'), true},
    };
    for (const auto &c : cases) {
        CtxPtr ctx = logged_in("demo", 1);
        if (!c.user_info) {
            std::free(ctx->pstUserInfo);
            ctx->pstUserInfo = nullptr;
        }
        // The log runs on across the cases, so the count from just before the call is what the
        // later one must equal.
        const size_t before = count_of("sms");
        EXPECT_EQ(cauth_sms_send(ctx.get(), c.code.c_str()), 1u) << c.name;
        expect_slots_closed(c.name);
        auto reports = Recorder::take_reports();
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0].type, CLIENT_MSGTYPE_LOGIN_FAIL) << c.name;
        EXPECT_EQ(reports[0].code, 0x30001u) << c.name;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(count_of("sms"), before) << c.name << ": nothing is sent";
    }
    wsdk_client client{};
    client.id = 1;
    EXPECT_EQ(CAUTH_SMS_Proc(&client), 1u);
    EXPECT_TRUE(Recorder::take_reports().empty()) << "no context reports nothing";
}

// ---------------------------------------------------------- host identity

class HostIdTest : public AuthFlowTest {
protected:
    Config config() override {
        Config c = AuthFlowTest::config();
        AccountConfig a = account("host");
        // With this set, the gateway's login answer asks for the host identity step, so a login as
        // "host" ends with the step running and no report yet.
        a.host_id_required = true;
        c.accounts.push_back(a);
        return c;
    }
};

TEST_F(HostIdTest, ExchangesEndWithOneReport) {
    struct Case {
        const char *name;
        std::vector<uint16_t> answers;
        std::vector<Fault> faults;
        std::vector<std::string> packets;  // what the gateway saw, in order
        uint32_t type;
        uint32_t code;
        uint32_t status;
    };
    // Both faults act on the host identity exchange alone; the login before it is answered as
    // usual.
    Fault no_marks{.on = RequestKind::kHostIdentity, .wrong_marks = true};
    Fault closed{.on = RequestKind::kHostIdentity, .action = FaultAction::kClose};
    // A gateway that answers 203 each time gets one submit and seven verifies; after the eighth
    // packet the client gives up and the step fails.
    const std::vector<std::string> eight = {"submit", "verify", "verify", "verify",
                                            "verify", "verify", "verify", "verify"};
    // An answer of 203 asks for a verify and 204 for another submit; 205 accepts. So 204, 203, 205
    // makes the packets submit, submit, verify. A 209 has a failure code of its own, 0x30002, and
    // the other answers end in 0x30001. The status is 5 after success, 6 when the step failed, and
    // 3 when no answer came and the login itself failed.
    const std::vector<Case> cases = {
        {"203 then 205", {203, 205}, {}, {"submit", "verify"}, 2, 0x20000, 5},
        {"204 asks for a new submit",
         {204, 203, 205},
         {},
         {"submit", "submit", "verify"},
         2,
         0x20000,
         5},
        {"accepted at once", {205}, {}, {"submit"}, 2, 0x20000, 5},
        {"rejected", {209}, {}, {"submit"}, 3, 0x30002, 6},
        {"rejected after verify", {203, 209}, {}, {"submit", "verify"}, 3, 0x30002, 6},
        {"206", {206}, {}, {"submit"}, 3, 0x30001, 6},
        {"207", {207}, {}, {"submit"}, 3, 0x30001, 6},
        {"208", {208}, {}, {"submit"}, 3, 0x30001, 6},
        {"unknown code", {300}, {}, {"submit"}, 3, 0x30001, 6},
        {"answer without marks", {205}, {no_marks}, {"submit"}, 3, 0x30001, 6},
        {"no answer fails the login", {205}, {closed}, {"submit"}, 3, 0x30001, 3},
        {"more rounds than the cap", {203}, {}, eight, 3, 0x30001, 6},
    };
    for (const auto &c : cases) {
        reconfigure([&](Config &cfg) {
            cfg.host_identity.answers = c.answers;
            cfg.listeners[0].faults = c.faults;
        });
        // Cleared for each case, so that the list of packets can be compared from its first entry.
        gw_->log().clear();
        CtxPtr ctx = logged_in("host", 1);
        ASSERT_TRUE(last_login_.empty()) << c.name << ": the login waits for the step";
        ASSERT_EQ(ctx->uiStatus, static_cast<uint32_t>(CAUTH_STATUS_HOSTID_RUNNING)) << c.name;
        ASSERT_EQ(ctx->uiAuthType, CAUTH_SLOT_HOSTID) << c.name;
        // No poster is set, so the whole exchange, each answer and the packet it asks for, runs
        // inside this call.
        EXPECT_EQ(cauth_hostid_run(ctx.get()), c.status == 5 ? 0u : 1u) << c.name;
        expect_slots_closed(c.name);
        auto reports = Recorder::take_reports();
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0].type, c.type) << c.name;
        EXPECT_EQ(reports[0].code, c.code) << c.name;
        EXPECT_EQ(ctx->uiStatus, c.status) << c.name;
        // The two failures differ in what they leave: without an answer the login fails and its
        // user record is gone, while a step that was refused keeps the record and just clears the
        // flag of the running step.
        if (c.status == CAUTH_STATUS_FAILED) {
            EXPECT_EQ(ctx->pstUserInfo, nullptr) << c.name << ": a failed login drops its record";
        } else {
            EXPECT_EQ(ctx->uiFlags & CAUTH_FLAG_HOSTID, 0u) << c.name;
            EXPECT_NE(ctx->pstUserInfo, nullptr) << c.name;
        }
        auto logs = records("host_identity", c.packets.size());
        ASSERT_EQ(logs.size(), c.packets.size()) << c.name;
        for (size_t i = 0; i < logs.size(); ++i) {
            EXPECT_EQ(logs[i].field("packet"), c.packets[i]) << c.name << " packet " << i;
            // The packet carries the result of the login, which was 0 here.
            EXPECT_EQ(logs[i].field("result_word"), "0") << c.name;
        }
    }
}

TEST_F(HostIdTest, PacketLayout) {
    struct Case {
        const char *name;
        int32_t result;
        uint16_t kind;
    };
    const std::vector<Case> cases = {
        {"submit, result 5", 5, CAUTH_HOSTID_SUBMIT},
        {"verify, result 0x01020304", 0x01020304, CAUTH_HOSTID_VERIFY},
        {"negative result", -2, CAUTH_HOSTID_SUBMIT},
    };
    // The call gets one byte less than the array has, so a zero remains at the end even if a long
    // name is cut without one.
    char name[256] = {};
    (void)gethostname(name, sizeof(name) - 1);
    for (const auto &c : cases) {
        CtxPtr ctx = new_ctx(1);
        ctx->pstUserInfo = static_cast<CauthUserInfo *>(std::calloc(1, sizeof(CauthUserInfo)));
        ctx->pstUserInfo->iResult = c.result;
        // Four bytes more than the packet, all filled with 0xEE: a write past the end changes
        // p[52], and a field that the packer skips cannot pass for a zero.
        uint8_t p[CAUTH_HOSTID_PACKET_SIZE + 4];
        std::memset(p, 0xEE, sizeof(p));
        uint32_t length = 0;
        ASSERT_EQ(CAUTH_HID_VerifySubmitIDPack(ctx.get(), c.kind, p, &length), 0u) << c.name;
        EXPECT_EQ(length, CAUTH_HOSTID_PACKET_SIZE) << c.name;
        EXPECT_EQ(ctx->uiStatus, static_cast<uint32_t>(CAUTH_STATUS_HOSTID_RUNNING)) << c.name;
        const uint8_t marks[8] = {0x34, 0x56, 0xDB, 0xCA, 0xAB, 0xCD, 0x34, 0x56};
        EXPECT_EQ(std::memcmp(p, marks, 8), 0) << c.name;
        // The result is in the packet twice, with the high byte first at 8 and the low byte first
        // at 16: 0x01020304 gives 01 02 03 04 and then 04 03 02 01. Shifting an unsigned value
        // gives the same bytes on any host, and -2 becomes 0xFFFFFFFE.
        const auto r = static_cast<uint32_t>(c.result);
        const uint8_t be[4] = {uint8_t(r >> 24), uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r)};
        const uint8_t le[4] = {uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16), uint8_t(r >> 24)};
        EXPECT_EQ(std::memcmp(p + 8, be, 4), 0) << c.name;
        // Bytes 12 and 13 are the kind, high byte first.
        EXPECT_EQ(p[12], 0) << c.name;
        EXPECT_EQ(p[13], c.kind) << c.name;
        EXPECT_EQ(p[14] | p[15], 0) << c.name;
        EXPECT_EQ(std::memcmp(p + 16, le, 4), 0) << c.name;
        for (size_t i = 20; i < 36; ++i) {
            EXPECT_EQ(p[i], 0) << c.name << ": host id byte " << i;
        }
        uint8_t want_name[16] = {};
        // The name field has 16 bytes. A shorter host name is padded with zeros; a longer one is
        // cut and then has no zero at its end.
        std::memcpy(want_name, name, strnlen(name, 16));
        EXPECT_EQ(std::memcmp(p + 36, want_name, 16), 0) << c.name;
        EXPECT_EQ(p[52], 0xEE) << c.name << ": written past the packet";
    }
    CtxPtr bare = new_ctx(1);
    uint8_t p[CAUTH_HOSTID_PACKET_SIZE];
    uint32_t length = 0;
    EXPECT_EQ(CAUTH_HID_VerifySubmitIDPack(bare.get(), 1, p, &length), 1u) << "no user info";
}

TEST_F(HostIdTest, AnswerCodes) {
    struct Case {
        const char *name;
        std::vector<uint8_t> answer;
        uint32_t code;
    };
    // Eight bytes of marks, four bytes that stay 0, and the code in bytes 12 and 13 with the high
    // byte first. Thirteen bytes therefore hold just half a code. Each failure gives 1, which none
    // of the gateway's answer codes in these tests uses.
    std::vector<uint8_t> ok = {0x34, 0x56, 0xDB, 0xCA, 0xAB, 0xCD, 0x34, 0x56, 0, 0, 0, 0, 0, 205};
    std::vector<uint8_t> bad_mark = ok;
    bad_mark[7] = 0x57;
    const std::vector<Case> cases = {
        {"205", ok, 205},
        {"marks wrong", bad_mark, 1},
        {"only the marks", std::vector<uint8_t>(ok.begin(), ok.begin() + 8), 1},
        {"code cut in half", std::vector<uint8_t>(ok.begin(), ok.begin() + 13), 1},
        {"empty", {}, 1},
    };
    CtxPtr ctx = new_ctx(1);
    for (const auto &c : cases) {
        EXPECT_EQ(CAUTH_HID_RecvVerifySubmitPack(ctx.get(), c.answer.data(), c.answer.size()),
                  c.code)
            << c.name;
    }
    EXPECT_EQ(CAUTH_HID_RecvVerifySubmitPack(nullptr, ok.data(), ok.size()), 1u);
}

// At namespace scope, so that the poster's lambda can reach it without a capture.
std::vector<std::pair<uint32_t, uint32_t>> g_posted;

TEST_F(HostIdTest, StepsArePostedWhenAPosterIsSet) {
    cauth_flow_set_step_poster(
        [](uint32_t client_id, uint32_t value) { g_posted.emplace_back(client_id, value); });
    CtxPtr ctx = logged_in("host", 1);
    ASSERT_EQ(ctx->uiAuthType, CAUTH_SLOT_HOSTID);
    // With a poster set, an answer sends nothing itself: 203 posts the value 0 for a verify and
    // 204 posts 1 for a new submit. The connection is closed before the posted step would run, and
    // no report is due yet.
    for (uint16_t code : {203, 204}) {
        g_posted.clear();
        std::vector<uint8_t> answer = {
            0x34,         0x56, 0xDB, 0xCA, 0xAB, 0xCD, 0x34, 0x56, 0, 0, 0, 0, uint8_t(code >> 8),
            uint8_t(code)};
        EXPECT_EQ(cauth_hostid_answer(ctx.get(), answer.data(), int32_t(answer.size())), 0u);
        ASSERT_EQ(g_posted.size(), 1u) << code;
        EXPECT_EQ(g_posted[0], std::make_pair(1u, code == 203 ? 0u : 1u)) << code;
        EXPECT_TRUE(Recorder::take_reports().empty()) << code;
        expect_slots_closed(std::to_string(code));
    }
    // The posted step runs only for a context in the host identity step.
    const uint32_t login_slot = 1;
    (void)CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_AUTH_TYPE, &login_slot);
    const size_t before = count_of("host_identity");
    CAUTH_Run(ctx.get(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count_of("host_identity"), before);
    cauth_flow_set_step_poster(nullptr);
}

TEST_F(HostIdTest, StepBeforeAnyLoginFails) {
    CtxPtr ctx = new_ctx(1);
    (void)CAUTH_Auth_RegMsgCB(ctx.get(), CAUTH_SLOT_HOSTID, &Recorder::report);
    // The gateway is set and running, so the missing user record is what makes the step fail, not
    // the connection.
    ASSERT_EQ(cauth_ctx_set_gateway(ctx.get(), gateway_text().c_str()), 0u);
    EXPECT_EQ(cauth_hostid_run(ctx.get()), 1u);
    EXPECT_EQ(ctx->uiStatus, static_cast<uint32_t>(CAUTH_STATUS_HOSTID_FAILED));
    auto reports = Recorder::take_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, 0x30001u);
    // A step value that is not known fails in the same way and adds one report of its own.
    EXPECT_EQ(CAUTH_Auth_HOSTID(ctx.get(), 7), 1u) << "unknown step value";
    EXPECT_EQ(Recorder::take_reports().size(), 1u);
}

}  // namespace

namespace {

TEST_F(SmsTest, SecretsStayOutOfTheLog) {
    // Started before the login, so that the search below covers all four requests.
    netc_test::LogRecorder log;
    CtxPtr ctx = logged_in("odd", 1);
    ASSERT_EQ(cauth_sms_send(ctx.get(), "12&3+4%5 #"), 0u);
    (void)CAUTH_Auth_RecvDataMsgCB(0, 0, ctx.get());
    ASSERT_EQ(cauth_mpwd_send(ctx.get(), kPassword, "Zq-secret-77"), 0u);
    (void)CAUTH_ModifyPasswd_RecvDataMsgCB(0, 0, ctx.get());
    EXPECT_EQ(cauth_logout_send(ctx.get()), 0u);
    const std::string all = log.all();
    // An empty log would pass each search below, so this makes sure that something was recorded.
    EXPECT_FALSE(all.empty());
    // The SMS code is searched for as typed and as escaped, since the request holds only the
    // escaped form. The cookie's name is in the list because its presence would mean that a
    // request's cookie was logged.
    for (const char *secret : {"Zq-secret-77", kPassword, "12&3", "12%263", "JRV_SessionID"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
}

}  // namespace

namespace {

// A client record with its option map, as the client layer keeps it, holding
// the AUTH context `ctx`.
class OptionClient {
public:
    explicit OptionClient(CAuthCtx *ctx) {
        client_.id = 1;
        client_.ctxs[SCHED_MOD_AUTH].context = ctx;
        // The result is kept for ok(), because ASSERT cannot be used in a constructor.
        ok_ = umap_init(&client_.options, CLIENT_OPT_NUM, sizeof(void *)) == 0;
    }
    ~OptionClient() {
        // The map holds pointers to blocks, so each block is given back with VOS_Free while the
        // map is taken down.
        umap_uninit(&client_.options, [](void *block) { (void)VOS_Free(block); });
    }
    bool ok() const { return ok_; }
    // The length includes the zero at the end, so the stored option can be read as a C string.
    bool set(uint32_t id, const std::string &text) {
        return wsdk_client_setopt(&client_, id, text.c_str(),
                                  static_cast<uint32_t>(text.size() + 1)) == 0;
    }
    bool set_number(uint32_t id, uint32_t value) {
        return wsdk_client_setopt(&client_, id, &value, sizeof(value)) == 0;
    }
    wsdk_client *get() { return &client_; }

private:
    wsdk_client client_{};
    bool ok_ = false;
};

TEST_F(SmsTest, ProcsReadTheClientOptions) {
    struct Case {
        const char *name;
        uint32_t request;  // WSDK_IOCTL_SMS or WSDK_IOCTL_MODIFY_PWD
        std::vector<std::pair<uint32_t, std::string>> options;
        uint32_t proc_rc;
        uint32_t type;
        uint32_t code;
    };
    constexpr uint32_t kSms = WSDK_IOCTL_SMS;
    constexpr uint32_t kMpwd = WSDK_IOCTL_MODIFY_PWD;
    // A missing or oversized option stops the procedure before sending: it returns 1 and reports a
    // failure of the request's own type. A wrong old password is only found by the gateway, so
    // there the procedure returns 0 and the 0x40008 comes with the answer.
    const std::vector<Case> cases = {
        {"SMS code", kSms, {{CLIENT_OPT_SMS_CODE, "4711"}}, 0, CLIENT_MSGTYPE_LOGIN_OK, 0x20000},
        {"SMS option missing", kSms, {}, 1, CLIENT_MSGTYPE_LOGIN_FAIL, 0x30001},
        {"SMS option longer than its field",
         kSms,
         {{CLIENT_OPT_SMS_CODE, std::string(128, '1')}},
         1,
         CLIENT_MSGTYPE_LOGIN_FAIL,
         0x30001},
        {"new password missing",
         kMpwd,
         {{CLIENT_OPT_PASSWORD, kPassword}},
         1,
         CLIENT_MSGTYPE_MODIFY_PWD,
         0x40001},
        {"old password from its option",
         kMpwd,
         {{CLIENT_OPT_PASSWORD, "wrong"}, {CLIENT_OPT_NEW_PASSWORD, "Other-pass9"}},
         0,
         CLIENT_MSGTYPE_MODIFY_PWD,
         0x40008},
        // Last: it changes the password of the account.
        {"password change",
         kMpwd,
         {{CLIENT_OPT_PASSWORD, kPassword}, {CLIENT_OPT_NEW_PASSWORD, "Other-pass9"}},
         0,
         CLIENT_MSGTYPE_MODIFY_PWD,
         0x40000},
    };
    for (const auto &c : cases) {
        CtxPtr ctx = logged_in("demo", 1);
        ASSERT_EQ(last_login_.size(), 1u) << c.name;
        // Keeps a plain pointer to the context; being declared after ctx, it is destroyed first.
        OptionClient client(ctx.get());
        ASSERT_TRUE(client.ok()) << c.name;
        for (const auto &[id, text] : c.options) {
            ASSERT_TRUE(client.set(id, text)) << c.name;
        }
        const uint32_t rc =
            c.request == kSms ? CAUTH_SMS_Proc(client.get()) : CAUTH_Mpwd_Proc(client.get());
        EXPECT_EQ(rc, c.proc_rc) << c.name;
        // An answer can be read only if the request went out.
        if (rc == 0) {
            if (c.request == kSms) {
                (void)CAUTH_Auth_RecvDataMsgCB(0, 0, ctx.get());
            } else {
                (void)CAUTH_ModifyPasswd_RecvDataMsgCB(0, 0, ctx.get());
            }
        }
        expect_slots_closed(c.name);
        auto reports = Recorder::take_reports();
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0].type, c.type) << c.name;
        EXPECT_EQ(reports[0].code, c.code) << c.name;
    }
}

// A login request with auth type 3 runs the host identity step at once, on
// the gateway and the user record the client's last login left in its
// context; a client that never logged in has no record to send. The
// follow-up requests are installed as the engine installs them at start.
TEST_F(HostIdTest, LoginWithAuthTypeThreeRunsTheStep) {
    struct Case {
        const char *name;
        bool logged_in;
        std::vector<uint16_t> answers;
        std::vector<std::string> packets;  // what the gateway saw, in order
        uint32_t type;
        uint32_t code;
        uint32_t status;
    };
    const std::vector<Case> cases = {
        {"accepted at once", true, {205}, {"submit"}, 2, 0x20000, 5},
        {"verified, then accepted", true, {203, 205}, {"submit", "verify"}, 2, 0x20000, 5},
        {"rejected", true, {209}, {"submit"}, 3, 0x30002, 6},
        {"no login before", false, {205}, {}, 3, 0x30001, 6},
    };
    // Connects the login procedure to the host identity step. The hooks are global and are taken
    // out again at the end of the test.
    CAUTH_Flow_Install();
    // No CADM task here: each step the gateway asks for runs on this thread.
    cauth_flow_set_step_poster(nullptr);
    for (const auto &c : cases) {
        // A gateway of its own: the answers start again from the first.
        Config cfg = config();
        cfg.host_identity.answers = c.answers;
        start(cfg);
        CtxPtr ctx = new_ctx(1);
        if (c.logged_in) {
            // The account "demo" does not need the step, so this login completes with its own
            // report, and the step below is started by the request alone. The assignment also
            // destroys the context made just before.
            ctx = logged_in("demo", 1);
            ASSERT_EQ(last_login_.size(), 1u) << c.name;
            ASSERT_EQ(last_login_[0].code, 0x20000u) << c.name;
        } else {
            ASSERT_EQ(cauth_ctx_set_gateway(ctx.get(), gateway_text().c_str()), 0u) << c.name;
        }
        OptionClient client(ctx.get());
        ASSERT_TRUE(client.ok()) << c.name;
        // The context still has auth type 0, so the later check for the host identity slot shows
        // that the procedure took the type from this option.
        ASSERT_TRUE(client.set_number(CLIENT_OPT_AUTH_TYPE, CAUTH_SLOT_HOSTID)) << c.name;
        // Created after the login, so that it holds just the lines of the request under test.
        netc_test::LogRecorder log;
        // The procedure returns 0 even where the step fails; the failure is told by the report and
        // the status.
        EXPECT_EQ(CAUTH_Login_Proc(client.get()), 0) << c.name;
        EXPECT_EQ(ctx->uiAuthType, CAUTH_SLOT_HOSTID) << c.name;
        // No event loop here: each answer is read, and the step it asks for
        // sent, until slot 3 holds no connection.
        while (g_stCauthEvent[CAUTH_SLOT_HOSTID].pstSock != nullptr) {
            (void)CAUTH_HID_RecvDataMsgCB(0, 0, ctx.get());
        }
        expect_slots_closed(c.name);
        auto reports = Recorder::take_reports();
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0].client_id, 1u) << c.name;
        EXPECT_EQ(reports[0].type, c.type) << c.name;
        EXPECT_EQ(reports[0].code, c.code) << c.name;
        EXPECT_EQ(ctx->uiStatus, c.status) << c.name;
        // The error line belongs to the case without a login alone. A step that the gateway
        // rejects is not an error of the procedure and must not write it.
        EXPECT_EQ(log.contains("[Auth login process failed][reason:auth slave error]"),
                  !c.logged_in)
            << c.name << "\n"
            << log.all();
        EXPECT_FALSE(log.contains("unknown auth type")) << c.name;
        auto logs = records("host_identity", c.packets.size());
        ASSERT_EQ(logs.size(), c.packets.size()) << c.name;
        for (size_t i = 0; i < logs.size(); ++i) {
            EXPECT_EQ(logs[i].field("packet"), c.packets[i]) << c.name << " packet " << i;
            EXPECT_EQ(logs[i].field("result_word"), "0") << c.name;
        }
    }
    // Both hooks would otherwise stay in place for the tests that run later in this process.
    cauth_set_flow_ops(nullptr);
    cauth_set_hostid_start(nullptr);
}

}  // namespace
