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

// PREF, AUTH and CNEM, as the adapter loads them.
constexpr uint32_t kStartMask = sched_module_bit(SCHED_MOD_PREF) |
                                sched_module_bit(SCHED_MOD_AUTH) | sched_module_bit(SCHED_MOD_CNEM);

// Short names of the states for the tables below.
constexpr uint32_t kInit = SCHED_STATE_INIT;
constexpr uint32_t kLogin = SCHED_STATE_LOGIN;
constexpr uint32_t kBiz = SCHED_STATE_BIZ;
constexpr uint32_t kLogout = SCHED_STATE_LOGOUT;

// One callback as the client saw it; the state is kept because it can differ from the state found
// after the dispatch.
struct Delivered {
    uint32_t module;
    uint32_t type;
    uint32_t code;
    uint32_t state;  // the client's state while the callback ran
};
// Filled by Record without a lock, which is enough while callbacks run on the test's own thread.
// Tests that count deliveries clear it before each input.
std::vector<Delivered> g_delivered;

// Samples the state inside the callback. For a successful login this stores Login, while State()
// after the dispatch already gives Biz.
void Record(wsdk_client *client, uint32_t module, uint32_t type, uint32_t code) {
    g_delivered.push_back({module, type, code, sched_stable_curstate(client)});
}

// The state machine on its own: this thread stands in for CADM, so PREF, AUTH
// and CADM requests run here; nothing creates a task.
class SchedFsmTest : public ::testing::Test {
protected:
    // The order matters: the register functions must be installed before sched_module_loads calls
    // them, and the modules must be loaded before a request can find its row.
    void SetUp() override {
        client_test::PreparePlatform();
        ASSERT_EQ(VOS_Start(), 0u);
        // Drops the rows an earlier test registered, so that the table holds just what the load
        // below puts in.
        sched_ioctl_reset();
        standin::Install();
        standin::Reset();
        ASSERT_EQ(sched_module_loads(kStartMask), 0);
        (void)VOS_AtomicSet(&local_tasktype, TSKM_TYPE_CADM);
        // Set by hand because wsdk_env_init is not called here.
        sdk_env.initialised = 1;
        client_ = wsdk_client_new();
        ASSERT_NE(client_, nullptr);
        // Covers the types 0 to CLIENT_MSGTYPE_NUM - 1, so that a missing delivery in a test means
        // the event was held back and not that nobody listened.
        for (uint32_t type = 0; type < CLIENT_MSGTYPE_NUM; ++type) {
            ASSERT_EQ(wsdk_client_regmsgcb(client_, type, &Record), 0);
        }
        // Start counting from here, so that lines logged while loading and registering don't enter
        // a test's totals.
        g_delivered.clear();
        LogCapture::Get().Clear();
    }
    // GoogleTest calls this even after a failed assertion in SetUp, so it must not rely on client_
    // being set.
    void TearDown() override { wsdk_env_reset(); }

    // Takes the module from the ioctl table, so an unregistered request carries module 0 and is
    // refused by the dispatch. The number must be below WSDK_IOCTL_NUM: beyond that the lookup
    // gives null, which is dereferenced here.
    int32_t Request(uint32_t ioctl) {
        const sched_rpc_msg request{SCHED_MSG_RPC, sched_ioctl_lookup(ioctl)->module, client_->id,
                                    ioctl, nullptr};
        const sched_stable_input input{SCHED_INPUT_RPC, &request};
        return sched_stable_run(client_, &input);
    }
    // Takes the module as given, without a lookup, so that a test can also report an event for an
    // id that has no row, such as 7.
    int32_t Event(uint32_t module, uint32_t type, uint32_t code = 0) {
        const cadm_bizev_msg event{SCHED_MSG_BIZEV, module, client_->id, type, code};
        const sched_stable_input input{SCHED_INPUT_BIZEV, &event};
        return sched_stable_run(client_, &input);
    }
    // Sets the state directly, with no input and no check of the value; that is how a test reaches
    // Logout in one step or stores a value that is no state.
    void MoveTo(uint32_t state) { fsm_movestate(client_->stable, state); }
    uint32_t State() { return sched_stable_curstate(client_); }
    // Counts lines of the FRAME log module at one level only. Transitions are logged at debug
    // level, so checks for them must pass the level explicitly.
    size_t Logged(const std::string &text, uint32_t level = DDM_LOG_ERROR) {
        return LogCapture::Get().Count(DDM_MOD_FRAME, level, text);
    }

    wsdk_client *client_ = nullptr;
};

// Uses sched_stable_update alone, so no gate, module or callback can influence the outcome. Each
// row sets its own starting state and therefore doesn't depend on the row before it.
TEST_F(SchedFsmTest, TransitionTable) {
    struct Case {
        uint32_t from;
        uint16_t kind;
        // A request number when kind is R, a message type when kind is E; the two number ranges
        // overlap, so key means nothing without kind.
        uint32_t key;
        uint32_t to;
    };
    constexpr uint16_t R = SCHED_INPUT_RPC;
    constexpr uint16_t E = SCHED_INPUT_BIZEV;
    // Rows with equal from and to are inputs the state ignores. A login result that arrives in
    // Init, for example, must not lead to Biz, and a second login in Login must not restart
    // anything.
    const std::vector<Case> cases = {
        {kInit, R, WSDK_IOCTL_LOGIN, kLogin},
        {kInit, R, WSDK_IOCTL_SMS, kLogin},
        {kInit, R, WSDK_IOCTL_IPSC_START, kBiz},
        {kInit, R, WSDK_IOCTL_FIRSTCONN, kInit},
        {kInit, R, WSDK_IOCTL_LOGOUT, kInit},
        {kInit, E, CLIENT_MSGTYPE_LOGIN_OK, kInit},
        {kInit, E, CLIENT_MSGTYPE_LOGOUT, kInit},
        {kLogin, E, CLIENT_MSGTYPE_LOGIN_OK, kBiz},
        {kLogin, E, CLIENT_MSGTYPE_LOGIN_FAIL, kInit},
        {kLogin, R, WSDK_IOCTL_LOGIN, kLogin},
        {kLogin, E, CLIENT_MSGTYPE_LOGOUT, kLogin},
        {kLogin, R, WSDK_IOCTL_LOGOUT, kLogin},
        {kBiz, R, WSDK_IOCTL_LOGOUT, kLogout},
        {kBiz, R, WSDK_IOCTL_IPSC_STOP, kLogout},
        {kBiz, R, WSDK_IOCTL_CNEM_START, kBiz},
        {kBiz, E, CLIENT_MSGTYPE_LOGIN_OK, kBiz},
        {kBiz, E, CLIENT_MSGTYPE_LOGIN_FAIL, kBiz},
        {kLogout, E, CLIENT_MSGTYPE_LOGOUT, kInit},
        {kLogout, R, WSDK_IOCTL_LOGOUT, kLogout},
        {kLogout, E, CLIENT_MSGTYPE_LOGIN_OK, kLogout},
        {kLogout, R, WSDK_IOCTL_IPSC_STOP, kLogout},
    };
    for (const Case &c : cases) {
        const std::string name =
            std::to_string(c.from) + (c.kind == R ? " ioctl " : " event ") + std::to_string(c.key);
        MoveTo(c.from);
        // Cleared after MoveTo, so that nothing logged while setting the start state is counted
        // below.
        LogCapture::Get().Clear();
        // Follows the leading fields of the messages built in Request and Event: message kind,
        // module, client id, then the request number or event type. The key therefore sits at
        // index 3 for both kinds.
        const uint32_t message[5] = {c.kind == R ? SCHED_MSG_RPC : SCHED_MSG_BIZEV, SCHED_MOD_AUTH,
                                     1, c.key, 0};
        sched_stable_update(client_->stable, c.kind, message);
        EXPECT_EQ(State(), c.to) << name;
        // A real change is logged once with both numbers, so Init (1) to Login (2) reads "state
        // update 1-->2". An input that leaves the state alone must log no such line.
        const std::string line = "[65535][update state][state update " + std::to_string(c.from) +
                                 "-->" + std::to_string(c.to) + "]";
        EXPECT_EQ(Logged(line, DDM_LOG_DEBUG), c.from != c.to ? 1u : 0u) << name;
    }
}

// A login request would move Init to Login, but 3 combines the bits of both and matches neither.
// The update then keeps the value as it is and logs one error.
TEST_F(SchedFsmTest, StateWithoutTableIsLogged) {
    // 3 is no state: states are single bits.
    MoveTo(3);
    const uint32_t message[5] = {SCHED_MSG_RPC, SCHED_MOD_AUTH, 1, WSDK_IOCTL_LOGIN, 0};
    sched_stable_update(client_->stable, SCHED_INPUT_RPC, message);
    EXPECT_EQ(State(), 3u);
    EXPECT_EQ(Logged("[65535][update state][state tbl is null]"), 1u);
}

// Follows a request through its whole path: the row lookup, the move to the state the request
// leads to, the check of that state against the row's mask, and the module's answer. A non-zero
// answer puts the old state back.
TEST_F(SchedFsmTest, RequestGatesAndReverts) {
    struct Case {
        const char *name;
        uint32_t from;
        uint32_t ioctl;
        // Rows that expect a refusal script 0 here, so the -1 they get can only come from the gate
        // and not from the module.
        int32_t module_result;  // scripted answer of the serving module
        // The module's own value is handed back unchanged: the refused SMS step returns 5, not a
        // general -1.
        int32_t expected;
        uint32_t to;
        const char *line;  // error line expected, or null
    };
    // Two rows traced: "login refused" goes from Init (1) to Login (2), AUTH answers -1 and the
    // state returns to 1. "logout in Login" has no transition, so the gate tests state 2 against
    // AUTH's mask of Init, Biz and Logout and refuses.
    const std::vector<Case> cases = {
        {"tunnel start in Init", kInit, WSDK_IOCTL_CNEM_START, 0, -1, kInit,
         "[65535][ioctl dispatch failed][reason:module(5) not run state(1) error]"},
        {"first connect in Biz", kBiz, WSDK_IOCTL_FIRSTCONN, 0, -1, kBiz,
         "[65535][ioctl dispatch failed][reason:module(1) not run state(4) error]"},
        {"unregistered request", kInit, WSDK_IOCTL_SERVICE_6, 0, -1, kInit,
         "[65535][ioctl dispatch failed][reason:get sched module 0 error]"},
        {"IPSC start without IPSC", kInit, WSDK_IOCTL_IPSC_START, 0, -1, kInit,
         "[65535][ioctl dispatch failed][reason:get sched module 0 error]"},
        {"IPSC stop without IPSC", kBiz, WSDK_IOCTL_IPSC_STOP, 0, -1, kBiz,
         "[65535][ioctl dispatch failed][reason:get sched module 0 error]"},
        {"login accepted", kInit, WSDK_IOCTL_LOGIN, 0, 0, kLogin, nullptr},
        {"login refused", kInit, WSDK_IOCTL_LOGIN, -1, -1, kInit, nullptr},
        {"SMS step refused", kInit, WSDK_IOCTL_SMS, 5, 5, kInit, nullptr},
        {"login in Login", kLogin, WSDK_IOCTL_LOGIN, 0, 0, kLogin, nullptr},
        {"logout in Biz", kBiz, WSDK_IOCTL_LOGOUT, 0, 0, kLogout, nullptr},
        {"logout failing in Biz", kBiz, WSDK_IOCTL_LOGOUT, -1, -1, kBiz, nullptr},
        {"logout in Init", kInit, WSDK_IOCTL_LOGOUT, 0, 0, kInit, nullptr},
        {"logout in Login", kLogin, WSDK_IOCTL_LOGOUT, 0, -1, kLogin,
         "[65535][ioctl dispatch failed][reason:module(3) not run state(2) error]"},
        {"first connect in Init", kInit, WSDK_IOCTL_FIRSTCONN, 0, 0, kInit, nullptr},
        {"first connect failing", kInit, WSDK_IOCTL_FIRSTCONN, 1, 1, kInit, nullptr},
        {"password change in Biz", kBiz, WSDK_IOCTL_MODIFY_PWD, 0, 0, kBiz, nullptr},
        {"CADM request in Logout", kLogout, WSDK_IOCTL_CADM_NOP, 0, 0, kLogout, nullptr},
    };
    for (const Case &c : cases) {
        // Forgets the calls of earlier rows, so that an empty call list below speaks of this row
        // alone.
        standin::Reset();
        // Is 0 for requests without a row. The script is then stored under module 0, where nothing
        // asks for it, and the result line below reads "biztype:0".
        const uint32_t module = sched_ioctl_lookup(c.ioctl)->module;
        standin::SetScript(module, c.ioctl, {c.module_result, {}, 0});
        MoveTo(c.from);
        LogCapture::Get().Clear();
        EXPECT_EQ(Request(c.ioctl), c.expected) << c.name;
        EXPECT_EQ(State(), c.to) << c.name;
        // A gate refusal must leave its own error line and must not reach the module at all.
        if (c.line != nullptr) {
            EXPECT_EQ(Logged(c.line), 1u) << c.name << "\n" << LogCapture::Get().Dump();
            EXPECT_TRUE(standin::Calls().empty()) << c.name;
        }
        // Logged once per request whatever the outcome, at debug level; an accepted login ends in
        // "ret:0".
        const std::string result =
            "[65535][ioctl dispatch failed][reason:biztype:" + std::to_string(module) +
            " ioctl:" + std::to_string(c.ioctl) + " ret:" + std::to_string(c.expected) + "]";
        EXPECT_EQ(Logged(result, DDM_LOG_DEBUG), 1u) << c.name;
    }
}

TEST_F(SchedFsmTest, ModuleRunsInTheStateTheRequestLeadsTo) {
    // AUTH allows login only in Login: the request moves the state first.
    standin::SetScript(SCHED_MOD_AUTH, WSDK_IOCTL_LOGIN, {0, {}, 0});
    ASSERT_EQ(Request(WSDK_IOCTL_LOGIN), 0);
    const std::vector<standin::Call> calls = standin::Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].module, SCHED_MOD_AUTH);
    EXPECT_EQ(calls[0].ioctl, WSDK_IOCTL_LOGIN);
    // The script reports no event, so the client waits in Login; a LOGIN_OK or LOGIN_FAIL event is
    // what takes it further.
    EXPECT_EQ(State(), SCHED_STATE_LOGIN);
}

// An event has no request row, so its gate goes by the states of the reporting module: CNEM passes
// in Biz and Logout and is refused in Init. An event that passes goes to the callback first and
// moves the state afterwards.
TEST_F(SchedFsmTest, EventGating) {
    struct Case {
        const char *name;
        uint32_t from;
        uint32_t module;
        uint32_t type;
        int32_t expected;
        // False means the event stopped at the gate: no callback and no transition.
        bool delivered;
        uint32_t to;
        const char *line;
    };
    const std::vector<Case> cases = {
        {"login succeeded", kLogin, SCHED_MOD_AUTH, CLIENT_MSGTYPE_LOGIN_OK, 0, true, kBiz,
         nullptr},
        {"login failed", kLogin, SCHED_MOD_AUTH, CLIENT_MSGTYPE_LOGIN_FAIL, 0, true, kInit,
         nullptr},
        {"login succeeded in Init", kInit, SCHED_MOD_AUTH, CLIENT_MSGTYPE_LOGIN_OK, 0, true, kInit,
         nullptr},
        {"logout finished", kLogout, SCHED_MOD_AUTH, CLIENT_MSGTYPE_LOGOUT, 0, true, kInit,
         nullptr},
        {"tunnel result in Biz", kBiz, SCHED_MOD_CNEM, CLIENT_MSGTYPE_TUNNEL, 0, true, kBiz,
         nullptr},
        {"tunnel result in Logout", kLogout, SCHED_MOD_CNEM, CLIENT_MSGTYPE_TUNNEL, 0, true,
         kLogout, nullptr},
        {"tunnel result in Init", kInit, SCHED_MOD_CNEM, CLIENT_MSGTYPE_TUNNEL, -1, false, kInit,
         "[65535][bizev dispatch failed][reason:module(5) not run state(1) error]"},
        {"PREF result in Login", kLogin, SCHED_MOD_PREF, CLIENT_MSGTYPE_PREF, -1, false, kLogin,
         "[65535][bizev dispatch failed][reason:module(1) not run state(2) error]"},
        // 7 is the id of no module.
        {"module without row", kBiz, 7, CLIENT_MSGTYPE_LOGIN_OK, -1, false, kBiz,
         "[65535][bizev dispatch failed][reason:sched module lookup(7) error]"},
    };
    for (const Case &c : cases) {
        MoveTo(c.from);
        g_delivered.clear();
        LogCapture::Get().Clear();
        // The code is non-zero, so that losing it on the way to the callback would show.
        EXPECT_EQ(Event(c.module, c.type, 0x20001), c.expected) << c.name;
        EXPECT_EQ(State(), c.to) << c.name;
        // Must be an ASSERT, since element 0 is read below and doesn't exist if nothing was
        // delivered.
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

// SetUp registers Record for client_ only, so this second client has no callback. The event must
// still return 0 and move Login to Biz, since the state may not depend on someone listening.
TEST_F(SchedFsmTest, EventWithoutCallbackStillMovesTheState) {
    wsdk_client *other = wsdk_client_new();
    ASSERT_NE(other, nullptr);
    fsm_movestate(other->stable, SCHED_STATE_LOGIN);
    // Built by hand because Event() addresses client_.
    const cadm_bizev_msg event{SCHED_MSG_BIZEV, SCHED_MOD_AUTH, other->id, CLIENT_MSGTYPE_LOGIN_OK,
                               0};
    const sched_stable_input input{SCHED_INPUT_BIZEV, &event};
    EXPECT_EQ(sched_stable_run(other, &input), 0);
    EXPECT_EQ(sched_stable_curstate(other), SCHED_STATE_BIZ);
}

// Covers each level that can be absent: the client, the input, and the message inside the input.
TEST_F(SchedFsmTest, MissingInputFails) {
    EXPECT_EQ(sched_stable_run(nullptr, nullptr), -1);
    EXPECT_EQ(sched_stable_run(client_, nullptr), -1);
    const sched_stable_input empty{SCHED_INPUT_RPC, nullptr};
    EXPECT_EQ(sched_stable_run(client_, &empty), -1);
    EXPECT_EQ(sched_ioctl_dispatch(client_, nullptr), -1);
    // Four calls have failed by now, but this line may appear only once.
    EXPECT_EQ(Logged("[65535][ioctl dispatch failed][reason:invalid parameter]"), 1u);
    // 0 is no state, as the states are single bits, so a null client can't be mistaken for one in
    // Init (1).
    EXPECT_EQ(sched_stable_curstate(nullptr), 0u);
}

}  // namespace
