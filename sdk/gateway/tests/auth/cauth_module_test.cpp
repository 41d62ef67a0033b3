#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/client/cadm.h"
#include "sdk/gateway/auth/cauth_login.h"
#include "sdk/gateway/auth/cauth_module.h"
#include "sdk/gateway/authflow/cauth_flow.h"
#include "tools/gateway/lib/gateway_server.h"
#include "sdk/gateway/netc/netc_ssl.h"
#include "sdk/gateway/tests/netc/netc_test_util.h"
#include "sdk/core/client/sched_mreg.h"
#include "tools/gateway/lib/tls_pki.h"
#include "sdk/gateway/tests/netc/tls_test_kit.h"
#include "sdk/gateway/tests/proxy/proxy_test_kit.h"
#include "sdk/gateway/proxy/proxy_dispatch.h"
#include "platform/clock/vos_cputick.h"
#include "sdk/core/client/wsdk_client.h"
#include "platform/tests/support/eventually.h"

namespace {

using namespace pelk::gw;

// The engine's tasks run until the process ends; the library's clean-up at
// exit would free its locks under the event loop still using them.
const bool g_no_crypto_atexit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Environment mode and module mask (PREF, AUTH, CNEM) of the client layer.
constexpr uint32_t kMode = 6;
constexpr uint32_t kModules = sched_module_bit(SCHED_MOD_PREF) | sched_module_bit(SCHED_MOD_AUTH) |
                              sched_module_bit(SCHED_MOD_CNEM);
const wsdk_env_cfg kConfig{{0, 0, 0, 0, kModules, 0}};

struct Event {
    uint32_t module;
    uint32_t type;
    uint32_t code;
};

std::mutex g_lock;
std::vector<Event> g_events;

// A marker event of a type no module reports: the callback reads the
// client's state on CADM, the task that moves it, after every event queued
// before the marker.
constexpr uint32_t kMarkerType = CLIENT_MSGTYPE_NUM - 1;
std::atomic<uint32_t> g_state_seen{0};
// A second marker, whose callback runs a step of the test on CADM, the task
// that owns the reply timers.
constexpr uint32_t kRunType = CLIENT_MSGTYPE_NUM - 2;
std::function<void()> g_on_cadm;
std::atomic<bool> g_ran_on_cadm{false};

void Record(wsdk_client *client, uint32_t module, uint32_t type, uint32_t code) {
    if (type == kMarkerType) {
        g_state_seen = sched_stable_curstate(client);
        return;
    }
    if (type == kRunType) {
        g_on_cadm();
        g_ran_on_cadm = true;
        return;
    }
    const std::lock_guard lock(g_lock);
    g_events.push_back({module, type, code});
}

std::vector<Event> Events() {
    const std::lock_guard lock(g_lock);
    return g_events;
}

bool Eventually(const std::function<bool()> &pred) {
    return pelk_test::Eventually(pred, std::chrono::seconds(20), std::chrono::milliseconds(2));
}

// Reply timers that never fire on their own: the test fires them, on CADM
// as the event loop would, and sees which ones were cancelled.
struct FakeTimer {
    uint32_t id;
    uintptr_t token;
    bool cancelled;
};
std::mutex g_timer_lock;
std::vector<FakeTimer> g_timers;

uint32_t FakeArm(uint32_t /*seconds*/, uintptr_t token) {
    const std::lock_guard lock(g_timer_lock);
    g_timers.push_back({static_cast<uint32_t>(g_timers.size() + 1), token, false});
    return g_timers.back().id;
}

void FakeCancel(uint32_t id) {
    const std::lock_guard lock(g_timer_lock);
    for (FakeTimer &t : g_timers) {
        t.cancelled = t.cancelled || t.id == id;
    }
}

std::vector<FakeTimer> Timers() {
    const std::lock_guard lock(g_timer_lock);
    return g_timers;
}

// Logins requested through the client: request 12 on CADM, the reply read on
// CADM when the event loop sees it, the result back as a type 2 or 3 event.
class CauthModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_no_crypto_atexit);
        std::string error;
        auto pem = make_test_pki("gateway.test", {"127.0.0.1"}, error);
        ASSERT_TRUE(pem) << error;
        state_.write(NETC_GATEWAY_CA_FILE, pem->ca_cert);
        ASSERT_EQ(setenv("PELK_HOME", state_.path().c_str(), 1), 0);
        vosGetCpuTick_SetCallBack(&vosMonotonicCpuTick);

        Config c;
        c.listeners.push_back(ListenerConfig{});
        if (silent_on_) {
            Fault silent;
            silent.on = *silent_on_;
            silent.action = FaultAction::kSilent;
            c.listeners[0].faults.push_back(silent);
        }
        AccountConfig demo;
        demo.user = "demo";
        demo.password = "Demo-pass1";
        demo.user_id = 1001;
        demo.host_id_required = host_id_required_;
        c.accounts.push_back(demo);
        gw_ = std::make_unique<Gateway>(c, *pem);
        ASSERT_TRUE(gw_->start(error)) << error;

        if (follow_ups_) {
            CAUTH_Flow_Install();  // the follow-up requests, then the module
        } else {
            CAUTH_Module_Install();
        }
        ASSERT_EQ(wsdk_env_init(kMode, &kConfig), 0);
        client_ = wsdk_client_new();
        ASSERT_NE(client_, nullptr);
        for (uint32_t type = 0; type < CLIENT_MSGTYPE_NUM; ++type) {
            ASSERT_EQ(wsdk_client_regmsgcb(client_, type, &Record), 0);
        }
    }
    void TearDown() override { gw_->stop(); }

    void SetText(uint32_t id, const std::string &text) {
        ASSERT_EQ(
            wsdk_client_setopt(client_, id, text.c_str(), static_cast<uint32_t>(text.size() + 1)),
            0);
    }
    void SetNumber(uint32_t id, uint32_t value) {
        ASSERT_EQ(wsdk_client_setopt(client_, id, &value, sizeof(value)), 0);
    }
    void Configure(uint32_t login_type, const std::string &user, const std::string &password) {
        SetText(CLIENT_OPT_USER, user);
        SetText(CLIENT_OPT_PASSWORD, password);
        SetText(CLIENT_OPT_GATEWAY, "127.0.0.1:" + std::to_string(gw_->port(0)));
        SetNumber(CLIENT_OPT_AUTH_TYPE, 0);
        SetNumber(CLIENT_OPT_CERT_CHECK, 1);
        SetNumber(CLIENT_OPT_LOGIN_TYPE, login_type);
        SetNumber(CLIENT_OPT_SELECT_LANGUAGE, 0);
    }
    uint32_t StateOnCadm() {
        g_state_seen = 0;
        EXPECT_EQ(cadm_bizmsg_callback(client_->id, SCHED_MOD_AUTH, kMarkerType, 0), 0);
        EXPECT_TRUE(Eventually([] { return g_state_seen.load() != 0; }));
        return g_state_seen.load();
    }
    // Runs `step` on CADM after everything queued there before it.
    void OnCadm(std::function<void()> step) {
        g_on_cadm = std::move(step);
        g_ran_on_cadm = false;
        EXPECT_EQ(cadm_bizmsg_callback(client_->id, SCHED_MOD_AUTH, kRunType, 0), 0);
        EXPECT_TRUE(Eventually([] { return g_ran_on_cadm.load(); }));
    }
    // What a firing timer runs, with `token`, on CADM.
    uint32_t FireOnCadm(uintptr_t token) {
        uint32_t rc = 2;
        OnCadm([&] { rc = cauth_reply_timer_fire(token); });
        return rc;
    }
    Event LogIn() {
        EXPECT_EQ(wsdk_client_ioctl(client_, WSDK_IOCTL_LOGIN, nullptr), 0);
        EXPECT_TRUE(Eventually([] {
            for (const Event &e : Events()) {
                if (e.type == CLIENT_MSGTYPE_LOGIN_OK || e.type == CLIENT_MSGTYPE_LOGIN_FAIL) {
                    return true;
                }
            }
            return false;
        }));
        auto events = Events();
        return events.empty() ? Event{} : events.back();
    }

    netc_test::TempDir state_;
    std::unique_ptr<Gateway> gw_;
    wsdk_client *client_ = nullptr;
    // The request kind the gateway takes and never answers, keeping its
    // connection open; the account asks for the host identity step; the
    // follow-up requests (password change, host identity step) are served.
    std::optional<RequestKind> silent_on_;
    bool host_id_required_ = false;
    bool follow_ups_ = false;
};

// The gateway takes every login and never answers it, keeping the
// connection open.
class CauthSilentGatewayTest : public CauthModuleTest {
protected:
    void SetUp() override {
        if (!silent_on_) {
            silent_on_ = RequestKind::kLogin;
        }
        cauth_set_reply_deadline_ms(1000);
        CauthModuleTest::SetUp();
    }
    void TearDown() override {
        cauth_set_reply_deadline_ms(0);
        CauthModuleTest::TearDown();
    }
    size_t Seen(RequestKind kind) {
        size_t n = 0;
        for (const auto &r : gw_->log().snapshot()) {
            n += r.kind == request_kind_name(kind) ? 1 : 0;
        }
        return n;
    }
    size_t LoginsSeen() { return Seen(RequestKind::kLogin); }
    void ClearEvents() {
        const std::lock_guard lock(g_lock);
        g_events.clear();
    }
    // The first event of `type` (a default one when none came in time).
    Event Await(uint32_t type) {
        std::optional<Event> seen;
        EXPECT_TRUE(Eventually([&] {
            for (const Event &e : Events()) {
                if (e.type == type) {
                    seen = e;
                    return true;
                }
            }
            return false;
        }));
        return seen.value_or(Event{});
    }
};

// A follow-up request the gateway takes and never answers (it answers the
// login): the request, its slot, what it ends with and the client's state.
struct SilentFollowUp {
    const char *name;
    RequestKind silent_on;
    bool host_id_required;
    uint32_t slot;
    uint32_t type;  // of the report that ends it
    uint32_t code;
    uint32_t state;  // of the client afterwards
};

void PrintTo(const SilentFollowUp &c, std::ostream *os) {
    *os << c.name;
}

class CauthSilentFollowUpTest : public CauthSilentGatewayTest,
                                public ::testing::WithParamInterface<SilentFollowUp> {
protected:
    void SetUp() override {
        silent_on_ = GetParam().silent_on;
        host_id_required_ = GetParam().host_id_required;
        follow_ups_ = true;
        CauthSilentGatewayTest::SetUp();
    }
    // Sends the request once: the password change from a logged-in client,
    // the host identity step as the login that asks for it.
    Event Request() {
        ClearEvents();
        if (GetParam().slot == CAUTH_SLOT_HOSTID) {
            Configure(1, "demo", "Demo-pass1");
            return LogIn();
        }
        SetText(CLIENT_OPT_PASSWORD, "Demo-pass1");
        SetText(CLIENT_OPT_NEW_PASSWORD, "Demo-pass2");
        EXPECT_EQ(wsdk_client_ioctl(client_, WSDK_IOCTL_MODIFY_PWD, nullptr), 0);
        return Await(CLIENT_MSGTYPE_MODIFY_PWD);
    }
};

TEST_F(CauthModuleTest, AcceptedLoginMovesTheClientToBiz) {
    Configure(1, "demo", "Demo-pass1");
    Event e = LogIn();
    EXPECT_EQ(e.module, SCHED_MOD_AUTH);
    EXPECT_EQ(e.type, CLIENT_MSGTYPE_LOGIN_OK);
    EXPECT_EQ(e.code, 0x20000u);
    EXPECT_EQ(StateOnCadm(), SCHED_STATE_BIZ);
    ASSERT_NE(Cauth_API_GetUserInfo(client_), nullptr);
    EXPECT_EQ(Cauth_API_GetUserInfo(client_)->uiUserId, 1001u);
    EXPECT_EQ(Cauth_API_GetLoginType(client_), 1u);
    EXPECT_EQ(CAUTH_API_Get_Ctx(client_)->szPassword[0], '\0') << "wiped once sent";
}

TEST_F(CauthModuleTest, FormLoginReportsThroughTheClient) {
    Configure(0, "demo", "Demo-pass1");
    Event e = LogIn();
    EXPECT_EQ(e.type, CLIENT_MSGTYPE_LOGIN_OK);
    EXPECT_EQ(e.code, 0x20000u);
    ASSERT_NE(Cauth_API_GetPlugInInfo(client_), nullptr);
    EXPECT_EQ(Cauth_API_GetPlugInInfo(client_)->uiUserId, 1001u);
    EXPECT_EQ(Cauth_API_GetPlugInInfo(client_)->uiRandomId, 77u);
}

TEST_F(CauthModuleTest, RefusedLoginReturnsTheClientToInit) {
    Configure(1, "demo", "wrong");
    Event e = LogIn();
    EXPECT_EQ(e.type, CLIENT_MSGTYPE_LOGIN_FAIL);
    EXPECT_EQ(e.code, 0x30007u);
    EXPECT_EQ(StateOnCadm(), SCHED_STATE_INIT);
    EXPECT_EQ(Cauth_API_GetUserInfo(client_), nullptr);
}

// The reply handler runs only once the gateway sends something, so a login
// the gateway leaves unanswered ends at the reply deadline: reported as no
// answer (not as a refusal or a failed connection), its connection closed,
// the client back where a new login may start, and that login reaches the
// gateway in its turn.
TEST_F(CauthSilentGatewayTest, AnUnansweredLoginEndsAtTheDeadlineAndTheNextOneGoesOut) {
    for (size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE("login " + std::to_string(round));
        {
            const std::lock_guard lock(g_lock);
            g_events.clear();
        }
        Configure(1, "demo", "Demo-pass1");
        const Event e = LogIn();
        EXPECT_EQ(e.type, CLIENT_MSGTYPE_LOGIN_FAIL);
        EXPECT_EQ(e.code, 0x30012u);
        EXPECT_EQ(StateOnCadm(), SCHED_STATE_INIT);
        EXPECT_EQ(Cauth_API_GetUserInfo(client_), nullptr);
        EXPECT_EQ(g_stCauthEvent[1].pstSock, nullptr) << "the connection is closed";
        EXPECT_EQ(LoginsSeen(), round);
    }
    // The timer of a login that has ended is stale.
    EXPECT_EQ(cauth_reply_timer_fire((uintptr_t{1} << 4) | 1), 1u);
}

// The module's reply timers replaced by fakes for one test; the module's own
// are put back at its end.
struct FakeReplyTimers {
    FakeReplyTimers() {
        {
            const std::lock_guard lock(g_timer_lock);
            g_timers.clear();
        }
        cauth_set_reply_timer(&FakeArm, &FakeCancel);
    }
    ~FakeReplyTimers() { (void)CAUTH_Module_Register(nullptr); }
    FakeReplyTimers(const FakeReplyTimers &) = delete;
    FakeReplyTimers &operator=(const FakeReplyTimers &) = delete;
};

constexpr uint32_t SlotOf(uintptr_t token) {
    return static_cast<uint32_t>(token & 0xF);
}

// A login whose answer came has ended: its reply timer is cancelled rather
// than left armed in the event loop until the deadline, and a fire of it
// that was already on its way finds nothing to end.
TEST_F(CauthModuleTest, AnAnsweredLoginLeavesNoReplyTimerArmed) {
    const FakeReplyTimers fakes;
    struct Case {
        const char *password;
        uint32_t type;
        uint32_t code;
        uint32_t state;
    };
    const std::vector<Case> cases = {
        {"wrong", CLIENT_MSGTYPE_LOGIN_FAIL, 0x30007, SCHED_STATE_INIT},
        {"Demo-pass1", CLIENT_MSGTYPE_LOGIN_OK, 0x20000, SCHED_STATE_BIZ},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.password);
        {
            const std::lock_guard lock(g_lock);
            g_events.clear();
        }
        Configure(1, "demo", c.password);
        const Event e = LogIn();
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.code, c.code);
        const std::vector<FakeTimer> armed = Timers();
        ASSERT_EQ(armed.size(), i + 1) << "one reply timer a login";
        EXPECT_TRUE(armed.back().cancelled) << "the answer stops the login's reply timer";
        EXPECT_EQ(FireOnCadm(armed.back().token), 1u) << "a late fire ends nothing";
        EXPECT_EQ(StateOnCadm(), c.state);
        EXPECT_EQ(Events().size(), 1u) << "the answer's report and nothing after it";
    }
}

// A timer's fire may already be on its way when its request ends (the
// cancel comes too late to stop it) and be delivered after the next login
// went out on the same slot: it belongs to the ended request and leaves the
// next login alone, which ends only by its own timer.
TEST_F(CauthSilentGatewayTest, ALateFireOfAnEndedLoginsTimerLeavesTheNextLoginAlone) {
    const FakeReplyTimers fakes;
    Configure(1, "demo", "Demo-pass1");
    ASSERT_EQ(wsdk_client_ioctl(client_, WSDK_IOCTL_LOGIN, nullptr), 0);
    ASSERT_TRUE(Eventually([] { return Timers().size() == 1; }));
    const uintptr_t first = Timers()[0].token;
    EXPECT_EQ(FireOnCadm(first), 0u) << "the first login ends unanswered";
    EXPECT_EQ(Await(CLIENT_MSGTYPE_LOGIN_FAIL).code, 0x30012u);
    EXPECT_EQ(StateOnCadm(), SCHED_STATE_INIT);

    ClearEvents();
    ASSERT_EQ(wsdk_client_ioctl(client_, WSDK_IOCTL_LOGIN, nullptr), 0);
    ASSERT_TRUE(Eventually([] { return Timers().size() == 2; }));
    const uintptr_t second = Timers()[1].token;
    ASSERT_EQ(SlotOf(second), SlotOf(first));
    ASSERT_TRUE(Eventually([&] { return LoginsSeen() == 2; }));
    uint32_t rc = 2;
    bool open = false;
    OnCadm([&] {
        rc = cauth_reply_timer_fire(first);
        open = g_stCauthEvent[SlotOf(first)].pstSock != nullptr;
    });
    EXPECT_EQ(rc, 1u) << "the fire of the ended login is stale";
    EXPECT_TRUE(open) << "the second login's connection stays open";
    EXPECT_EQ(StateOnCadm(), SCHED_STATE_LOGIN);
    EXPECT_TRUE(Events().empty()) << "nothing is reported for the second login";

    EXPECT_EQ(FireOnCadm(second), 0u) << "its own timer ends the second login";
    EXPECT_EQ(Await(CLIENT_MSGTYPE_LOGIN_FAIL).code, 0x30012u);
    EXPECT_EQ(StateOnCadm(), SCHED_STATE_INIT);
    EXPECT_EQ(g_stCauthEvent[SlotOf(second)].pstSock, nullptr);
}

// The host identity packet and the password change are read by handlers
// that run only once the gateway sends something: unanswered, each ends at
// the reply deadline as no answer, its connection closed, and the next one
// reaches the gateway.
TEST_P(CauthSilentFollowUpTest, AnUnansweredRequestEndsAtTheDeadlineAndTheNextOneGoesOut) {
    const SilentFollowUp &c = GetParam();
    if (c.slot == CAUTH_SLOT_MODIFY_PWD) {
        Configure(1, "demo", "Demo-pass1");
        ASSERT_EQ(LogIn().type, CLIENT_MSGTYPE_LOGIN_OK);
    }
    for (size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE("request " + std::to_string(round));
        const Event e = Request();
        EXPECT_EQ(e.module, SCHED_MOD_AUTH);
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(CAUTH_API_Get_Ctx(client_)->uiResultCode, c.code);
        EXPECT_EQ(g_stCauthEvent[c.slot].pstSock, nullptr) << "the connection is closed";
        EXPECT_EQ(Seen(c.silent_on), round);
        EXPECT_EQ(StateOnCadm(), c.state);
        EXPECT_EQ(Events().size(), 1u) << "one report, nothing after it";
    }
    if (c.slot == CAUTH_SLOT_HOSTID) {
        // The login failed: its user info is gone, as after a failed reply.
        EXPECT_EQ(CAUTH_API_Get_Ctx(client_)->uiStatus, static_cast<uint32_t>(CAUTH_STATUS_FAILED));
        EXPECT_EQ(Cauth_API_GetUserInfo(client_), nullptr);
    } else {
        // Still logged in: the password change does not end the session.
        EXPECT_NE(Cauth_API_GetUserInfo(client_), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CauthSilentFollowUpTest,
    ::testing::Values(SilentFollowUp{"HostIdentityStep", RequestKind::kHostIdentity, true,
                                     CAUTH_SLOT_HOSTID, CLIENT_MSGTYPE_LOGIN_FAIL, 0x30012,
                                     SCHED_STATE_INIT},
                      SilentFollowUp{"PasswordChange", RequestKind::kModifyPassword, false,
                                     CAUTH_SLOT_MODIFY_PWD, CLIENT_MSGTYPE_MODIFY_PWD, 0x40012,
                                     SCHED_STATE_BIZ}),
    [](const ::testing::TestParamInfo<SilentFollowUp> &info) { return info.param.name; });

TEST_F(CauthModuleTest, BadOptionsAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char *name;
        uint32_t id;
        std::string text;  // empty: set the auth type instead
        uint32_t auth_type;
    };
    const std::vector<Case> cases = {
        {"user name of 384 bytes", CLIENT_OPT_USER, std::string(384, 'u'), 0},
        {"gateway without port", CLIENT_OPT_GATEWAY, "127.0.0.1", 0},
        {"unknown auth type", CLIENT_OPT_AUTH_TYPE, "", 7},
    };
    for (const auto &c : cases) {
        Configure(1, "demo", "Demo-pass1");
        if (c.text.empty()) {
            SetNumber(c.id, c.auth_type);
        } else {
            SetText(c.id, c.text);
        }
        {
            const std::lock_guard lock(g_lock);
            g_events.clear();
        }
        Event e = LogIn();
        EXPECT_EQ(e.type, CLIENT_MSGTYPE_LOGIN_FAIL) << c.name;
        EXPECT_EQ(e.code, 0x30001u) << c.name;
        EXPECT_EQ(StateOnCadm(), SCHED_STATE_INIT) << c.name;
    }
    for (const auto &r : gw_->log().snapshot()) {
        EXPECT_NE(r.kind, "login");
    }
    EXPECT_EQ(Cauth_API_GetLoginType(nullptr), 2u);
}

// Auth type 3 asks for the host identity step at once, which the follow-up
// requests carry out; a client layer without them installed (as here) says
// so and reports the login as failed, and nothing reaches the gateway.
TEST_F(CauthModuleTest, AuthTypeThreeWithoutTheFollowUpStepsFailsTheLogin) {
    Configure(1, "demo", "Demo-pass1");
    SetNumber(CLIENT_OPT_AUTH_TYPE, 3);
    netc_test::LogRecorder log;
    Event e = LogIn();
    EXPECT_EQ(e.module, SCHED_MOD_AUTH);
    EXPECT_EQ(e.type, CLIENT_MSGTYPE_LOGIN_FAIL);
    EXPECT_EQ(e.code, 0x30001u);
    EXPECT_TRUE(log.contains("[Auth login process failed][reason:auth slave error]")) << log.all();
    EXPECT_EQ(StateOnCadm(), SCHED_STATE_INIT);
    EXPECT_TRUE(gw_->log().snapshot().empty());
}

// The login's connections take the client's proxy (option 1) as the first
// connect and the tunnel do: tinyproxy with and without Basic
// authentication stands between the client and the gateway. One case a
// process: the process has one client, and an accepted login leaves it in Biz.
struct ProxyCase {
    const char *name;
    bool basic_auth;
    const char *user;
    const char *password;
    uint32_t type;
    uint32_t code;
};

void PrintTo(const ProxyCase &c, std::ostream *os) {
    *os << c.name;
}

class CauthProxyTest : public CauthModuleTest, public ::testing::WithParamInterface<ProxyCase> {
protected:
    // The engine's proxy clients, as the adapter installs them at start.
    void SetUp() override {
        CauthModuleTest::SetUp();
        NETC_Proxy_Register();
    }
    void TearDown() override {
        NETC_Set_ProxyOps(nullptr);
        CauthModuleTest::TearDown();
    }
};

TEST_P(CauthProxyTest, LoginGoesThroughTheClientsHttpProxy) {
    const ProxyCase &c = GetParam();
    std::string conf =
        "Port {port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nAllow 127.0.0.1\n"
        "LogLevel Info\n";
    if (c.basic_auth) {
        conf += "BasicAuth alice s3cret\n";
    }
    proxy_test::ProxyProcess proxy("/usr/bin/tinyproxy", {"-d", "-c", "{conf}"}, conf);
    ASSERT_TRUE(proxy.failure().empty()) << "tinyproxy cannot run here: " << proxy.failure();
    Configure(1, "demo", "Demo-pass1");
    ProxyInfo info{};
    info.usType = NETC_PROXY_HTTP_CONNECT;
    info.usPort = proxy.port();
    std::snprintf(info.szHost, sizeof info.szHost, "127.0.0.1");
    std::snprintf(info.szUser, sizeof info.szUser, "%s", c.user);
    std::snprintf(info.szPassword, sizeof info.szPassword, "%s", c.password);
    ASSERT_EQ(wsdk_client_setopt(client_, CLIENT_OPT_PROXY, &info, sizeof info), 0);

    Event e = LogIn();
    EXPECT_EQ(e.module, SCHED_MOD_AUTH);
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(StateOnCadm(),
              c.type == CLIENT_MSGTYPE_LOGIN_OK ? SCHED_STATE_BIZ : SCHED_STATE_INIT);
    size_t logins = 0;
    for (const auto &r : gw_->log().snapshot()) {
        logins += r.kind == "login" ? 1 : 0;
    }
    // Only a login that really goes through the proxy is stopped by it.
    EXPECT_EQ(logins, c.type == CLIENT_MSGTYPE_LOGIN_OK ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Tinyproxy, CauthProxyTest,
    ::testing::Values(
        ProxyCase{"OpenProxy", false, "", "", CLIENT_MSGTYPE_LOGIN_OK, 0x20000},
        ProxyCase{"BasicGoodCredentials", true, "alice", "s3cret", CLIENT_MSGTYPE_LOGIN_OK,
                  0x20000},
        ProxyCase{"BasicWrongPassword", true, "alice", "wrong", CLIENT_MSGTYPE_LOGIN_FAIL, 0x30001},
        ProxyCase{"BasicNoCredentials", true, "", "", CLIENT_MSGTYPE_LOGIN_FAIL, 0x30001}),
    [](const ::testing::TestParamInfo<ProxyCase> &info) { return std::string(info.param.name); });

}  // namespace
