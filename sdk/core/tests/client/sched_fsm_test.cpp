#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/core/tests/client/client_test_util.h"
#include "sdk/core/client/sched_mreg.h"
#include "sdk/core/tskm/sdk_env.h"
#include "sdk/core/tests/client/standin/standin_modules.h"
#include "sdk/core/tskm/tskm.h"
#include "platform/base/vos_atomic.h"
#include "platform/compat/vos_start.h"

namespace {

using client_test::LogCapture;

constexpr uint32_t kStartMask = 42;

struct Delivered {
    uint32_t module;
    uint32_t type;
    uint32_t code;
    uint32_t state;  // the client's state while the callback ran
};
std::vector<Delivered> g_delivered;

void Record(wsdk_client *client, uint32_t module, uint32_t type, uint32_t code) {
    g_delivered.push_back({module, type, code, sched_stable_curstate(client)});
}

// The state machine on its own: this thread stands in for CADM, so PREF, AUTH
// and CADM requests run here; nothing creates a task.
class SchedFsmTest : public ::testing::Test {
protected:
    void SetUp() override {
        client_test::PreparePlatform();
        ASSERT_EQ(VOS_Start(), 0u);
        sched_ioctl_reset();
        standin::Install();
        standin::Reset();
        ASSERT_EQ(sched_module_loads(kStartMask), 0);
        (void)VOS_AtomicSet(&local_tasktype, TSKM_TYPE_CADM);
        sdk_env.initialised = 1;
        client_ = wsdk_client_new();
        ASSERT_NE(client_, nullptr);
        for (uint32_t type = 0; type < CLIENT_MSGTYPE_NUM; ++type) {
            ASSERT_EQ(wsdk_client_regmsgcb(client_, type, &Record), 0);
        }
        g_delivered.clear();
        LogCapture::Get().Clear();
    }
    void TearDown() override { wsdk_env_reset(); }

    int32_t Request(uint32_t ioctl) {
        const sched_rpc_msg request{SCHED_MSG_RPC, sched_ioctl_lookup(ioctl)->module, client_->id,
                                    ioctl, nullptr};
        const sched_stable_input input{SCHED_INPUT_RPC, &request};
        return sched_stable_run(client_, &input);
    }
    int32_t Event(uint32_t module, uint32_t type, uint32_t code = 0) {
        const cadm_bizev_msg event{SCHED_MSG_BIZEV, module, client_->id, type, code};
        const sched_stable_input input{SCHED_INPUT_BIZEV, &event};
        return sched_stable_run(client_, &input);
    }
    void MoveTo(uint32_t state) { fsm_movestate(client_->stable, state); }
    uint32_t State() { return sched_stable_curstate(client_); }
    size_t Logged(const std::string &text, uint32_t level = DDM_LOG_ERROR) {
        return LogCapture::Get().Count(DDM_MOD_FRAME, level, text);
    }

    wsdk_client *client_ = nullptr;
};

TEST_F(SchedFsmTest, TransitionTable) {
    struct Case {
        uint32_t from;
        uint16_t kind;
        uint32_t key;
        uint32_t to;
    };
    constexpr uint16_t R = SCHED_INPUT_RPC;
    constexpr uint16_t E = SCHED_INPUT_BIZEV;
    const std::vector<Case> cases = {
        {1, R, 12, 2}, {1, R, 15, 2}, {1, R, 2, 4}, {1, R, 17, 1}, {1, R, 14, 1}, {1, E, 2, 1},
        {1, E, 10, 1}, {2, E, 2, 4},  {2, E, 3, 1}, {2, R, 12, 2}, {2, E, 10, 2}, {2, R, 14, 2},
        {4, R, 14, 8}, {4, R, 3, 8},  {4, R, 0, 4}, {4, E, 2, 4},  {4, E, 3, 4},  {8, E, 10, 1},
        {8, R, 14, 8}, {8, E, 2, 8},  {8, R, 3, 8},
    };
    for (const Case &c : cases) {
        const std::string name =
            std::to_string(c.from) + (c.kind == R ? " ioctl " : " event ") + std::to_string(c.key);
        MoveTo(c.from);
        LogCapture::Get().Clear();
        const uint32_t message[5] = {c.kind == R ? SCHED_MSG_RPC : SCHED_MSG_BIZEV, 3, 1, c.key, 0};
        sched_stable_update(client_->stable, c.kind, message);
        EXPECT_EQ(State(), c.to) << name;
        const std::string line = "[65535][update state][state update " + std::to_string(c.from) +
                                 "-->" + std::to_string(c.to) + "]";
        EXPECT_EQ(Logged(line, DDM_LOG_DEBUG), c.from != c.to ? 1u : 0u) << name;
    }
}

TEST_F(SchedFsmTest, StateWithoutTableIsLogged) {
    MoveTo(3);
    const uint32_t message[5] = {SCHED_MSG_RPC, 3, 1, 12, 0};
    sched_stable_update(client_->stable, SCHED_INPUT_RPC, message);
    EXPECT_EQ(State(), 3u);
    EXPECT_EQ(Logged("[65535][update state][state tbl is null]"), 1u);
}

TEST_F(SchedFsmTest, RequestGatesAndReverts) {
    struct Case {
        const char *name;
        uint32_t from;
        uint32_t ioctl;
        int32_t module_result;  // scripted answer of the serving module
        int32_t expected;
        uint32_t to;
        const char *line;  // error line expected, or null
    };
    const std::vector<Case> cases = {
        {"tunnel start in Init", 1, 0, 0, -1, 1,
         "[65535][ioctl dispatch failed][reason:module(5) not run state(1) error]"},
        {"first connect in Biz", 4, 17, 0, -1, 4,
         "[65535][ioctl dispatch failed][reason:module(1) not run state(4) error]"},
        {"unregistered request", 1, 4, 0, -1, 1,
         "[65535][ioctl dispatch failed][reason:get sched module 0 error]"},
        {"IPSC start without IPSC", 1, 2, 0, -1, 1,
         "[65535][ioctl dispatch failed][reason:get sched module 0 error]"},
        {"IPSC stop without IPSC", 4, 3, 0, -1, 4,
         "[65535][ioctl dispatch failed][reason:get sched module 0 error]"},
        {"login accepted", 1, 12, 0, 0, 2, nullptr},
        {"login refused", 1, 12, -1, -1, 1, nullptr},
        {"SMS step refused", 1, 15, 5, 5, 1, nullptr},
        {"login in Login", 2, 12, 0, 0, 2, nullptr},
        {"logout in Biz", 4, 14, 0, 0, 8, nullptr},
        {"logout failing in Biz", 4, 14, -1, -1, 4, nullptr},
        {"logout in Init", 1, 14, 0, 0, 1, nullptr},
        {"logout in Login", 2, 14, 0, -1, 2,
         "[65535][ioctl dispatch failed][reason:module(3) not run state(2) error]"},
        {"first connect in Init", 1, 17, 0, 0, 1, nullptr},
        {"first connect failing", 1, 17, 1, 1, 1, nullptr},
        {"password change in Biz", 4, 16, 0, 0, 4, nullptr},
        {"CADM request in Logout", 8, 22, 0, 0, 8, nullptr},
    };
    for (const Case &c : cases) {
        standin::Reset();
        const uint32_t module = sched_ioctl_lookup(c.ioctl)->module;
        standin::SetScript(module, c.ioctl, {c.module_result, {}, 0});
        MoveTo(c.from);
        LogCapture::Get().Clear();
        EXPECT_EQ(Request(c.ioctl), c.expected) << c.name;
        EXPECT_EQ(State(), c.to) << c.name;
        if (c.line != nullptr) {
            EXPECT_EQ(Logged(c.line), 1u) << c.name << "\n" << LogCapture::Get().Dump();
            EXPECT_TRUE(standin::Calls().empty()) << c.name;
        }
        const std::string result =
            "[65535][ioctl dispatch failed][reason:biztype:" + std::to_string(module) +
            " ioctl:" + std::to_string(c.ioctl) + " ret:" + std::to_string(c.expected) + "]";
        EXPECT_EQ(Logged(result, DDM_LOG_DEBUG), 1u) << c.name;
    }
}

TEST_F(SchedFsmTest, ModuleRunsInTheStateTheRequestLeadsTo) {
    // AUTH allows login only in Login: the request moves the state first.
    standin::SetScript(SCHED_MOD_AUTH, 12, {0, {}, 0});
    ASSERT_EQ(Request(12), 0);
    const std::vector<standin::Call> calls = standin::Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].module, SCHED_MOD_AUTH);
    EXPECT_EQ(calls[0].ioctl, 12u);
    EXPECT_EQ(State(), SCHED_STATE_LOGIN);
}

TEST_F(SchedFsmTest, EventGating) {
    struct Case {
        const char *name;
        uint32_t from;
        uint32_t module;
        uint32_t type;
        int32_t expected;
        bool delivered;
        uint32_t to;
        const char *line;
    };
    const std::vector<Case> cases = {
        {"login succeeded", 2, 3, 2, 0, true, 4, nullptr},
        {"login failed", 2, 3, 3, 0, true, 1, nullptr},
        {"login succeeded in Init", 1, 3, 2, 0, true, 1, nullptr},
        {"logout finished", 8, 3, 10, 0, true, 1, nullptr},
        {"tunnel result in Biz", 4, 5, 7, 0, true, 4, nullptr},
        {"tunnel result in Logout", 8, 5, 7, 0, true, 8, nullptr},
        {"tunnel result in Init", 1, 5, 7, -1, false, 1,
         "[65535][bizev dispatch failed][reason:module(5) not run state(1) error]"},
        {"PREF result in Login", 2, 1, 1, -1, false, 2,
         "[65535][bizev dispatch failed][reason:module(1) not run state(2) error]"},
        {"module without row", 4, 7, 2, -1, false, 4,
         "[65535][bizev dispatch failed][reason:sched module lookup(7) error]"},
    };
    for (const Case &c : cases) {
        MoveTo(c.from);
        g_delivered.clear();
        LogCapture::Get().Clear();
        EXPECT_EQ(Event(c.module, c.type, 0x20001), c.expected) << c.name;
        EXPECT_EQ(State(), c.to) << c.name;
        ASSERT_EQ(g_delivered.size(), c.delivered ? 1u : 0u) << c.name;
        if (c.delivered) {
            EXPECT_EQ(g_delivered[0].module, c.module) << c.name;
            EXPECT_EQ(g_delivered[0].type, c.type) << c.name;
            EXPECT_EQ(g_delivered[0].code, 0x20001u) << c.name;
            // The callback runs while the client is still in the state that produced the event.
            EXPECT_EQ(g_delivered[0].state, c.from) << c.name;
        }
        if (c.line != nullptr) {
            EXPECT_EQ(Logged(c.line), 1u) << c.name << "\n" << LogCapture::Get().Dump();
        }
    }
}

TEST_F(SchedFsmTest, EventWithoutCallbackStillMovesTheState) {
    wsdk_client *other = wsdk_client_new();
    ASSERT_NE(other, nullptr);
    fsm_movestate(other->stable, SCHED_STATE_LOGIN);
    const cadm_bizev_msg event{SCHED_MSG_BIZEV, SCHED_MOD_AUTH, other->id, 2, 0};
    const sched_stable_input input{SCHED_INPUT_BIZEV, &event};
    EXPECT_EQ(sched_stable_run(other, &input), 0);
    EXPECT_EQ(sched_stable_curstate(other), SCHED_STATE_BIZ);
}

TEST_F(SchedFsmTest, MissingInputFails) {
    EXPECT_EQ(sched_stable_run(nullptr, nullptr), -1);
    EXPECT_EQ(sched_stable_run(client_, nullptr), -1);
    const sched_stable_input empty{SCHED_INPUT_RPC, nullptr};
    EXPECT_EQ(sched_stable_run(client_, &empty), -1);
    EXPECT_EQ(sched_ioctl_dispatch(client_, nullptr), -1);
    EXPECT_EQ(Logged("[65535][ioctl dispatch failed][reason:invalid parameter]"), 1u);
    EXPECT_EQ(sched_stable_curstate(nullptr), 0u);
}

}  // namespace
