/*
 * Runs the client layer with its real tasks and checks which thread serves what. A request goes
 * from the test thread to CADM, which refuses it or has the module handle it there or, for CNEM,
 * in the module's own task, and the result comes back as the return value. Events that modules
 * report take a separate way: they are queued to CADM, pass the client's state check and end in
 * Record, which stores them under g_lock. Since that can happen after the request has returned,
 * tests wait with Eventually before they look at deliveries.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/client/cadm.h"
#include "sdk/core/tests/client/client_test_util.h"
#include "sdk/core/client/sched_mreg.h"
#include "sdk/core/tskm/sdk_env.h"
#include "sdk/core/tests/client/standin/standin_modules.h"
#include "sdk/core/tskm/tskm.h"
#include "sdk/core/client/wsdk_client.h"

namespace {

using client_test::Eventually;
using client_test::LogCapture;

constexpr uint32_t kMode = 6;
// PREF, AUTH and CNEM, as the adapter loads them.
constexpr uint32_t kModules = sched_module_bit(SCHED_MOD_PREF) | sched_module_bit(SCHED_MOD_AUTH) |
                              sched_module_bit(SCHED_MOD_CNEM);
// The fifth word is the mask of modules to load; IPSC is left out, which is why its requests find
// module 0 in these tests.
const wsdk_env_cfg kConfig{{0, 0, 0, 0, kModules, 0}};

struct Delivered {
    uint32_t module;
    uint32_t type;
    uint32_t code;
    uint32_t task_type;
    std::thread::id thread;
    uint64_t sequence;
};

// Guards g_delivered: CADM's thread appends while the test thread reads.
std::mutex g_lock;
std::vector<Delivered> g_delivered;

void Record(wsdk_client * /*client*/, uint32_t module, uint32_t type, uint32_t code) {
    const std::lock_guard lock(g_lock);
    g_delivered.push_back({module, type, code, tskm_get_selftype(), std::this_thread::get_id(),
                           standin::NextSequence()});
}

// Hands out a copy, so callers can walk it while CADM goes on appending.
std::vector<Delivered> Delivered_() {
    const std::lock_guard lock(g_lock);
    return g_delivered;
}

bool TaskRunning(uint32_t type) {
    return tskm_task_checkvalid(type) != 0;
}

// The whole start: platform, task manager, modules (stand-ins), channel
// manager, CADM and VNET, then client 1 with a callback for every type.
class ClientEnvTest : public ::testing::Test {
protected:
    void SetUp() override {
        client_test::PreparePlatform();
        standin::Install();
        ASSERT_EQ(wsdk_env_init(kMode, &kConfig), 0) << LogCapture::Get().Dump();
        client_ = wsdk_client_new();
        ASSERT_NE(client_, nullptr);
        RegisterCallbacks(client_);
    }
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    static void RegisterCallbacks(wsdk_client *client) {
        for (uint32_t type = 0; type < CLIENT_MSGTYPE_NUM; ++type) {
            ASSERT_EQ(wsdk_client_regmsgcb(client, type, &Record), 0);
        }
    }
    static size_t Logged(uint32_t module, uint32_t level, const std::string &text) {
        return LogCapture::Get().Count(module, level, text);
    }
    // Login through AUTH (on CADM) and wait for its success event: the client is then in Biz.
    void LogIn() {
        // A script holds the result to return, the events to report and how long to go on working
        // after reporting them.
        standin::SetScript(SCHED_MOD_AUTH, WSDK_IOCTL_LOGIN,
                           {0, {{CLIENT_MSGTYPE_LOGIN_OK, 0x20000}}, 0});
        ASSERT_EQ(wsdk_client_ioctl(client_, WSDK_IOCTL_LOGIN, nullptr), 0);
        // The ioctl returns the module's result, not the login's outcome, which comes later as an
        // event.
        ASSERT_TRUE(Eventually([] {
            for (const Delivered &d : Delivered_()) {
                if (d.type == CLIENT_MSGTYPE_LOGIN_OK) {
                    return true;
                }
            }
            return false;
        }));
    }

    wsdk_client *client_ = nullptr;
};

// CNEM is loaded yet has no task, because that is created with the first request for it. IPSC is
// not loaded: its request row exists but names module 0.
TEST_F(ClientEnvTest, StartTopology) {
    EXPECT_EQ(sdk_env.initialised, 1u);
    EXPECT_TRUE(TaskRunning(TSKM_TYPE_CADM));
    EXPECT_TRUE(TaskRunning(TSKM_TYPE_VNET));
    EXPECT_EQ(tskm_task_lookup(TSKM_TYPE_IPSC), nullptr);
    EXPECT_EQ(tskm_task_lookup(TSKM_TYPE_CNEM), nullptr);
    EXPECT_EQ(client_->id, 1u);
    EXPECT_EQ(sched_stable_curstate(client_), SCHED_STATE_INIT);
    EXPECT_EQ(sched_ioctl_lookup(WSDK_IOCTL_CNEM_START)->module, SCHED_MOD_CNEM);
    EXPECT_EQ(sched_ioctl_lookup(WSDK_IOCTL_IPSC_START)->module, 0u);

    // A second start only logs.
    tskm_task *cadm = tskm_task_lookup(TSKM_TYPE_CADM);
    EXPECT_EQ(wsdk_env_init(kMode, &kConfig), 0);
    EXPECT_EQ(Logged(DDM_MOD_ENV, DDM_LOG_ERROR, "[65535]sdk environment ready init"), 1u);
    EXPECT_EQ(tskm_task_lookup(TSKM_TYPE_CADM), cadm);
}

// The environment is already running here. The missing "ready" line shows that bad arguments are
// refused before the check for a second start.
TEST_F(ClientEnvTest, BadStartArguments) {
    EXPECT_EQ(wsdk_env_init(7, &kConfig), -1);
    EXPECT_EQ(wsdk_env_init(0xFFFFFFFF, &kConfig), -1);
    EXPECT_EQ(wsdk_env_init(kMode, nullptr), -1);
    EXPECT_EQ(Logged(DDM_MOD_ENV, DDM_LOG_ERROR, "[65535]sdk environment ready init"), 0u);
}

TEST_F(ClientEnvTest, RequestServedInCadm) {
    // PREF reports its result while it still works on the request.
    standin::SetScript(SCHED_MOD_PREF, WSDK_IOCTL_FIRSTCONN,
                       {0, {{CLIENT_MSGTYPE_PREF, 0x10000}}, 50});
    // Returns once PREF has finished, while the event is delivered on its own, hence the wait
    // below. The 50 in the script keeps PREF busy after reporting, so a callback run straight from
    // the report would get a sequence below the call's done mark.
    ASSERT_EQ(wsdk_client_firstconn(client_), 0);
    ASSERT_TRUE(Eventually([] { return !Delivered_().empty(); }));

    const std::vector<standin::Call> calls = standin::Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].module, SCHED_MOD_PREF);
    EXPECT_EQ(calls[0].task_type, TSKM_TYPE_CADM);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());

    const std::vector<Delivered> delivered = Delivered_();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].module, SCHED_MOD_PREF);
    EXPECT_EQ(delivered[0].type, CLIENT_MSGTYPE_PREF);
    EXPECT_EQ(delivered[0].code, 0x10000u);
    EXPECT_EQ(delivered[0].task_type, TSKM_TYPE_CADM);
    EXPECT_EQ(delivered[0].thread, calls[0].thread);
    // Queued behind the request, not called from inside it.
    EXPECT_GT(delivered[0].sequence, calls[0].done);
    EXPECT_EQ(sched_stable_curstate(client_), SCHED_STATE_INIT);
}

TEST_F(ClientEnvTest, RequestServedInTheModuleTask) {
    LogIn();
    ASSERT_EQ(tskm_task_lookup(TSKM_TYPE_CNEM), nullptr);
    standin::SetScript(SCHED_MOD_CNEM, WSDK_IOCTL_CNEM_START,
                       {7, {{CLIENT_MSGTYPE_TUNNEL, 0x70003}}, 0});
    // CNEM's 7 travels back through CADM and becomes the caller's return value unchanged.
    EXPECT_EQ(wsdk_client_startservice(client_, WSDK_SERVICE_CNEM), 7);
    EXPECT_EQ(
        Logged(DDM_MOD_CADM, DDM_LOG_INFO, "[65535][wsdk client start service][service ID :5]"),
        1u);
    // A non-zero result is a failed request: the state stays (no transition anyway).
    EXPECT_EQ(sched_stable_curstate(client_), SCHED_STATE_BIZ);
    EXPECT_TRUE(TaskRunning(TSKM_TYPE_CNEM));
    tskm_task *cnem = tskm_task_lookup(TSKM_TYPE_CNEM);

    const std::vector<standin::Call> calls = standin::Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].task_type, TSKM_TYPE_CADM);  // the login
    EXPECT_EQ(calls[1].module, SCHED_MOD_CNEM);
    EXPECT_EQ(calls[1].ioctl, WSDK_IOCTL_CNEM_START);
    EXPECT_EQ(calls[1].task_type, TSKM_TYPE_CNEM);
    EXPECT_NE(calls[1].thread, calls[0].thread);

    // The event reported from CNEM's thread reaches the callback on CADM.
    ASSERT_TRUE(Eventually([] { return Delivered_().size() >= 2; }));
    // Entry 0 is the login event from LogIn, entry 1 the tunnel event.
    const Delivered tunnel = Delivered_()[1];
    EXPECT_EQ(tunnel.module, SCHED_MOD_CNEM);
    EXPECT_EQ(tunnel.code, 0x70003u);
    EXPECT_EQ(tunnel.thread, calls[0].thread);

    // The task is created once.
    standin::SetScript(SCHED_MOD_CNEM, WSDK_IOCTL_CNEM_STOP, {0, {}, 0});
    EXPECT_EQ(wsdk_client_ioctl(client_, WSDK_IOCTL_CNEM_STOP, nullptr), 0);
    // The same pointer shows that the second CNEM request used the existing task.
    EXPECT_EQ(tskm_task_lookup(TSKM_TYPE_CNEM), cnem);
}

TEST_F(ClientEnvTest, RefusedRequests) {
    struct Case {
        const char *name;
        uint32_t ioctl;
        const char *line;  // module 18 error line, or null
        bool sent;         // reached CADM
    };
    // The first three get as far as CADM and fail in its dispatch. The last two are out of range
    // (39 is the first number past the table) and are turned down before anything is sent, so no
    // send is traced.
    const std::vector<Case> cases = {
        {"tunnel start in Init", WSDK_IOCTL_CNEM_START,
         "[65535][ioctl dispatch failed][reason:module(5) not run state(1) error]", true},
        {"unregistered", WSDK_IOCTL_SERVICE_6,
         "[65535][ioctl dispatch failed][reason:get sched module 0 error]", true},
        {"IPSC not loaded", WSDK_IOCTL_IPSC_START,
         "[65535][ioctl dispatch failed][reason:get sched module 0 error]", true},
        {"number 39", WSDK_IOCTL_NUM, nullptr, false},
        {"number far out", 0xFFFFFFFF, nullptr, false},
    };
    for (const Case &c : cases) {
        // Two cases expect the same module 0 line exactly once, so earlier lines must go.
        LogCapture::Get().Clear();
        EXPECT_EQ(wsdk_client_ioctl(client_, c.ioctl, nullptr), -1) << c.name;
        if (c.line != nullptr) {
            EXPECT_EQ(Logged(DDM_MOD_FRAME, DDM_LOG_ERROR, c.line), 1u) << c.name << "\n"
                                                                        << LogCapture::Get().Dump();
        }
        const std::string trace =
            "[65535][ioctl syncrpc][send a rpc(" + std::to_string(c.ioctl) + ") to cadm task]";
        EXPECT_EQ(Logged(DDM_MOD_FRAME, DDM_LOG_DEBUG, trace), c.sent ? 1u : 0u) << c.name;
    }
    EXPECT_EQ(wsdk_client_ioctl(nullptr, WSDK_IOCTL_FIRSTCONN, nullptr), -1);
    EXPECT_EQ(wsdk_client_startservice(client_, 9), -1);
    EXPECT_EQ(
        Logged(DDM_MOD_CADM, DDM_LOG_INFO, "[65535][wsdk client start service][service ID :9]"),
        1u);
    EXPECT_TRUE(standin::Calls().empty());
    // The tunnel start failed on the state check before CNEM's task was created.
    EXPECT_EQ(tskm_task_lookup(TSKM_TYPE_CNEM), nullptr);
}

// Login can fail in two ways: the module returns -1, or it returns 0 and reports LOGIN_FAIL later.
// Both must bring the client back to Init, which the first connect probes.
TEST_F(ClientEnvTest, FailedLoginGoesBackToInit) {
    standin::SetScript(SCHED_MOD_AUTH, WSDK_IOCTL_LOGIN, {-1, {}, 0});
    EXPECT_EQ(wsdk_client_ioctl(client_, WSDK_IOCTL_LOGIN, nullptr), -1);
    // First connect is allowed only in Init.
    EXPECT_EQ(wsdk_client_firstconn(client_), 0);

    standin::SetScript(SCHED_MOD_AUTH, WSDK_IOCTL_LOGIN,
                       {0, {{CLIENT_MSGTYPE_LOGIN_FAIL, 0x30001}}, 0});
    EXPECT_EQ(wsdk_client_ioctl(client_, WSDK_IOCTL_LOGIN, nullptr), 0);
    ASSERT_TRUE(Eventually([] { return !Delivered_().empty(); }));
    // This request queues behind the failure event, so CADM has finished the state change when the
    // state is read below.
    EXPECT_EQ(wsdk_client_firstconn(client_), 0);
    EXPECT_EQ(sched_stable_curstate(client_), SCHED_STATE_INIT);
}

TEST_F(ClientEnvTest, BusinessMessageRefusals) {
    struct Case {
        const char *name;
        uint32_t client;
        uint32_t module;
        uint32_t type;
    };
    const std::vector<Case> cases = {
        {"module 10", 1, WSDK_MODULE_NUM, CLIENT_MSGTYPE_LOGIN_OK},
        {"type 14", 1, SCHED_MOD_AUTH, CLIENT_MSGTYPE_NUM},
        {"unknown client", 4, SCHED_MOD_AUTH, CLIENT_MSGTYPE_LOGIN_OK},
        {"client 0", 0, SCHED_MOD_AUTH, CLIENT_MSGTYPE_LOGIN_OK},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cadm_bizmsg_callback(c.client, c.module, c.type, 0), -1) << c.name;
        const std::string line =
            "[65535][Biz message failed][reason:process clientid:" + std::to_string(c.client) +
            " biztype:" + std::to_string(c.module) + " msgtype:" + std::to_string(c.type) + "]";
        EXPECT_EQ(Logged(DDM_MOD_CADM, DDM_LOG_ERROR, line), 1u) << c.name;
    }
    // Accepted ones arrive; a tunnel event in Init is dropped by the state gate.
    EXPECT_EQ(cadm_bizmsg_callback(1, SCHED_MOD_CNEM, CLIENT_MSGTYPE_TUNNEL_ERROR, 0xB0000), 0);
    // Like the call before it, this gives 0 once the event is queued; 0 says nothing about
    // delivery, which the state gate decides later in CADM.
    EXPECT_EQ(cadm_bizmsg_callback(1, SCHED_MOD_PREF, CLIENT_MSGTYPE_PREF, 0x10001), 0);
    ASSERT_TRUE(Eventually([] { return !Delivered_().empty(); }));
    // Both were handled in order: the dropped one first.
    EXPECT_EQ(Logged(DDM_MOD_FRAME, DDM_LOG_ERROR,
                     "[65535][bizev dispatch failed][reason:module(5) not run state(1) error]"),
              1u);
    const std::vector<Delivered> delivered = Delivered_();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].module, SCHED_MOD_PREF);
}

// A reset drops the clients but not the tasks, so the pointer of CADM's task must survive the
// reset and a second wsdk_env_init.
TEST_F(ClientEnvTest, ResetKeepsTheTasksAndStartsClientsAgain) {
    LogIn();
    const char password[] = "pw";
    ASSERT_EQ(wsdk_client_setopt(client_, CLIENT_OPT_PASSWORD, password, sizeof password), 0);
    // Wait until CADM has moved the client, so that nothing uses it any more.
    EXPECT_EQ(wsdk_client_ioctl(client_, WSDK_IOCTL_CADM_NOP, nullptr), 0);
    EXPECT_EQ(sched_stable_curstate(client_), SCHED_STATE_BIZ);
    tskm_task *cadm = tskm_task_lookup(TSKM_TYPE_CADM);

    wsdk_env_reset();
    EXPECT_EQ(env_client_lookup(1), nullptr);
    EXPECT_EQ(wsdk_env_init(kMode, &kConfig), 0);
    client_ = wsdk_client_new();
    ASSERT_NE(client_, nullptr);
    EXPECT_EQ(client_->id, 1u);
    EXPECT_EQ(sched_stable_curstate(client_), SCHED_STATE_INIT);
    EXPECT_EQ(tskm_task_lookup(TSKM_TYPE_CADM), cadm);
    EXPECT_TRUE(TaskRunning(TSKM_TYPE_VNET));
    // The new client is served as the first one was.
    EXPECT_EQ(wsdk_client_firstconn(client_), 0);
}

}  // namespace
