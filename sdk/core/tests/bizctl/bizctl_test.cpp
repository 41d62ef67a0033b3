#include "sdk/core/bizctl/bizctl.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "sdk/core/tests/bizctl/exit_standin.h"
#include "sdk/core/client/sched_mreg.h"
#include "sdk/core/tests/client/standin/standin_modules.h"
#include "sdk/core/tskm/tskm.h"
#include "sdk/core/client/wsdk_client.h"

namespace {

using exit_standin::Eventually;
using exit_standin::LogCapture;

constexpr uint32_t kMode = 6;
// PREF, AUTH and CNEM, as the adapter loads them.
constexpr uint32_t kModules = sched_module_bit(SCHED_MOD_PREF) | sched_module_bit(SCHED_MOD_AUTH) |
                              sched_module_bit(SCHED_MOD_CNEM);
const wsdk_env_cfg kConfig{{0, 0, 0, 0, kModules, 0}};

struct ExitEnd {
    uint32_t client_id;
    uint32_t result;
    uint32_t state;
    uint32_t status;
    uint32_t task_type;
};

std::mutex g_lock;
std::vector<ExitEnd> g_ends;

// Samples state, status and task at the moment the exit ends, since a later read by the test could
// see values that have moved on.
void RecordExitEnd(wsdk_client *client, uint32_t result) {
    const std::lock_guard lock(g_lock);
    g_ends.push_back(
        {client->id, result, sched_stable_curstate(client), client->status, tskm_get_selftype()});
}

std::vector<ExitEnd> Ends() {
    const std::lock_guard lock(g_lock);
    return g_ends;
}

class BizctlTest : public ::testing::Test {
protected:
    void SetUp() override {
        exit_standin::PreparePlatform();
        exit_standin::Install();
        bizctl_install(&RecordExitEnd);
        ASSERT_EQ(wsdk_env_init(kMode, &kConfig), 0);
        client_ = wsdk_client_new();
        ASSERT_NE(client_, nullptr);
    }
    void TearDown() override {
        bizctl_shutdown();
        // The wait is kept outside the fixture, so the 200 or 600000 set by a test would otherwise
        // outlive it.
        bizctl_exit_wait_set(0);
    }

    // Login accepted: the client moves to Biz.
    void LogIn() {
        // The scripted LOGIN_OK is a message apart from the ioctl's own result, so a 0 from the
        // ioctl does not yet mean Biz; the state is read after Flush.
        standin::SetScript(SCHED_MOD_AUTH, WSDK_IOCTL_LOGIN,
                           {0, {{CLIENT_MSGTYPE_LOGIN_OK, 0x20000}}, 0});
        ASSERT_EQ(wsdk_client_ioctl(client_, WSDK_IOCTL_LOGIN, nullptr), 0);
        Flush();
        ASSERT_EQ(sched_stable_curstate(client_), SCHED_STATE_BIZ);
    }
    // A request through CADM: every message queued to it before has been
    // handled when it returns.
    void Flush() { ASSERT_EQ(wsdk_client_ioctl(client_, WSDK_IOCTL_INFO_STATUS, nullptr), 0); }
    void StartTunnel() {
        ASSERT_EQ(wsdk_client_startservice(client_, WSDK_SERVICE_CNEM), 0);
        // CnemProc makes this context on the start request. Without it CNEM cannot be sent an exit
        // notice.
        ASSERT_NE(client_get_ctx(client_, SCHED_MOD_CNEM), nullptr);
    }
    // Exactly one exit end, with result 44, state Init and status 1 on CADM.
    void ExpectOneExitEnd() {
        ASSERT_TRUE(Eventually([] { return !Ends().empty(); }));
        // Nothing else may follow: settle any message still queued behind it.
        Flush();
        const std::vector<ExitEnd> ends = Ends();
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].client_id, client_->id);
        EXPECT_EQ(ends[0].result, BIZCTL_EXIT_END);
        EXPECT_EQ(ends[0].state, SCHED_STATE_INIT);
        EXPECT_EQ(ends[0].status, WSDK_CLIENT_NORMAL);
        EXPECT_EQ(ends[0].task_type, TSKM_TYPE_CADM);
        EXPECT_EQ(sched_stable_curstate(client_), SCHED_STATE_INIT);
    }

    wsdk_client *client_ = nullptr;
};

TEST_F(BizctlTest, LogoutWithoutTunnelEndsAtOnce) {
    LogIn();
    ASSERT_EQ(bizctl_logout(client_), 0);
    ExpectOneExitEnd();
    // CNEM has no context, so it gets no 41 and there is nothing to wait for.
    EXPECT_EQ(exit_standin::Get().notices.load(), 0u);
    EXPECT_EQ(LogCapture::Get().Count(DDM_MOD_CADM, DDM_LOG_INFO,
                                      "[65535][cadm bizctl process][the notice has been send to "
                                      "src biz 3 EXIT OK ret 0]"),
              1u);
}

// The full path: AUTH follows the logout request with 40, CADM sends 41 to CNEM, CNEM marks its
// context ended and reports 43, CADM sends 42 to AUTH, and AUTH closes with 44.
TEST_F(BizctlTest, LogoutWithTunnelWaitsForTheTunnelToEnd) {
    LogIn();
    StartTunnel();
    ASSERT_EQ(bizctl_logout(client_), 0);
    ExpectOneExitEnd();
    EXPECT_EQ(exit_standin::Get().notices.load(), 1u);
    EXPECT_EQ(ctx_get_status(client_, SCHED_MOD_CNEM), CLIENT_CTX_ENDED);
    EXPECT_EQ(
        LogCapture::Get().Count(DDM_MOD_CADM, DDM_LOG_INFO,
                                "[65535][cadm bizctl process][all biz module exit successful]"),
        1u);
}

TEST_F(BizctlTest, SilentModuleDoesNotHoldTheLogoutForever) {
    exit_standin::Get().cnem_reports = false;
    // CNEM counts the 41 but sends no 43, so the exit can complete only when this short wait runs
    // out.
    bizctl_exit_wait_set(200);
    LogIn();
    StartTunnel();
    ASSERT_EQ(bizctl_logout(client_), 0);
    ExpectOneExitEnd();
    EXPECT_EQ(exit_standin::Get().notices.load(), 1u);
    EXPECT_EQ(LogCapture::Get().Containing("exit wait timed out"), 1u);
}

TEST_F(BizctlTest, WaitHoldsUntilTheTunnelHasEnded) {
    exit_standin::Get().cnem_reports = false;
    // Long enough not to run out during the test, so progress comes only from the messages sent
    // below.
    bizctl_exit_wait_set(600000);
    LogIn();
    StartTunnel();
    ASSERT_EQ(bizctl_logout(client_), 0);
    ASSERT_TRUE(Eventually([] { return exit_standin::Get().notices.load() == 1; }));
    Flush();
    EXPECT_EQ(client_->status, WSDK_CLIENT_EXITING);
    // AUTH has a context too, yet only CNEM is waited for.
    EXPECT_EQ(client_->exit_set, sched_module_bit(SCHED_MOD_CNEM));

    // A 43 while the tunnel is still live keeps the wait going.
    ctx_send_updatestatus(client_, SCHED_MOD_CNEM, BIZCTL_STATUS_UPDATE);
    Flush();
    EXPECT_TRUE(Ends().empty());
    EXPECT_EQ(client_->status, WSDK_CLIENT_EXITING);

    // A second 40 tells the still-live tunnel again.
    ASSERT_EQ(cadm_bizctl_send(client_, SCHED_MOD_AUTH, SCHED_MOD_CADM, BIZCTL_EXIT_START), 0);
    ASSERT_TRUE(Eventually([] { return exit_standin::Get().notices.load() == 2; }));
    Flush();
    EXPECT_TRUE(Ends().empty());

    // The tunnel ends and says so: the exit completes.
    ctx_set_status(client_, SCHED_MOD_CNEM, CLIENT_CTX_ENDED);
    // The status is set before this 43 goes out: as shown above, a 43 that finds the context still
    // live leaves the wait in place.
    ctx_send_updatestatus(client_, SCHED_MOD_CNEM, BIZCTL_STATUS_UPDATE);
    ExpectOneExitEnd();
    // An ended module is not told again by a later exit.
    EXPECT_EQ(cadm_bizctl_send(client_, SCHED_MOD_CADM, SCHED_MOD_CNEM, BIZCTL_EXIT_NOTICE), -1);
}

TEST_F(BizctlTest, LogoutWithoutAuthContextStillEnds) {
    // Never logged in: AUTH keeps no context and starts no exit.
    ASSERT_EQ(bizctl_logout(client_), 0);
    // AuthProc sends 40 only when an AUTH context exists, so this end has to come about without
    // it.
    ExpectOneExitEnd();
}

TEST_F(BizctlTest, LogoutDuringLoginAbandonsIt) {
    // A login whose result never comes keeps the client in Login, where the
    // logout request itself is refused.
    standin::SetScript(SCHED_MOD_AUTH, WSDK_IOCTL_LOGIN, {0, {}, 0});
    ASSERT_EQ(wsdk_client_ioctl(client_, WSDK_IOCTL_LOGIN, nullptr), 0);
    Flush();
    ASSERT_EQ(sched_stable_curstate(client_), SCHED_STATE_LOGIN);
    // The nonzero result reports the refused request, not a failed exit: one exit end still
    // arrives and the client returns to Init.
    EXPECT_NE(bizctl_logout(client_), 0);
    ExpectOneExitEnd();
}

TEST_F(BizctlTest, RepeatedLogoutsEachEndOnce) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            // ExpectOneExitEnd wants exactly one entry, so round two would fail on round one's.
            // The braces release the lock early because Ends() and the hook take the same
            // non-recursive mutex.
            const std::lock_guard lock(g_lock);
            g_ends.clear();
        }
        LogIn();
        StartTunnel();
        ASSERT_EQ(bizctl_logout(client_), 0);
        ExpectOneExitEnd();
        // KeepContext leaves an existing context as it is, so the one ended in this round is made
        // live again by hand; an ended module would get no 41 in the next round.
        ctx_set_status(client_, SCHED_MOD_CNEM, CLIENT_CTX_STORED);
    }
}

TEST_F(BizctlTest, RefusesBadMessages) {
    const uint32_t word = 7;
    EXPECT_EQ(bizctl_new(WSDK_MODULE_NUM, BIZCTL_EXIT_START, nullptr, 0), nullptr);
    EXPECT_EQ(bizctl_new(SCHED_MOD_AUTH, BIZCTL_EXIT_START, nullptr, 4), nullptr);
    EXPECT_EQ(bizctl_new(SCHED_MOD_AUTH, BIZCTL_EXIT_START, &word, 4096), nullptr);

    bizctl_msg *message = bizctl_new(SCHED_MOD_AUTH, BIZCTL_STATUS_UPDATE, &word, sizeof word);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->source, SCHED_MOD_AUTH);
    EXPECT_EQ(message->length, sizeof word);

    struct Case {
        const char *name;
        wsdk_client *client;
        uint32_t target;
        bizctl_msg *message;
        int32_t want;
    };
    const std::vector<Case> cases = {
        {"no client", nullptr, SCHED_MOD_CADM, message, -1},
        {"no message", client_, SCHED_MOD_CADM, nullptr, -1},
        {"target out of range", client_, WSDK_MODULE_NUM, message, -1},
        {"target without a row", client_, SCHED_MOD_EXIT_SPARE, message, -1},
        {"target without context", client_, SCHED_MOD_CNEM, message, -1},
        {"CADM is always live", client_, SCHED_MOD_CADM, message, 0},
    };
    for (const Case &c : cases) {
        // The send does not take over the message: the same one serves several cases and is freed
        // once after the loop, even though the last case accepts it.
        EXPECT_EQ(sched_bizctl_send(c.client, c.target, c.message), c.want) << c.name;
    }
    bizctl_free(message);
    bizctl_free(nullptr);

    EXPECT_EQ(cadm_bizctl_proc(nullptr), -1);
    bizctl_msg unknown_client{SCHED_MSG_BIZCTL, SCHED_MOD_CADM,    5,
                              SCHED_MOD_AUTH,   BIZCTL_EXIT_START, 0};
    EXPECT_EQ(cadm_bizctl_proc(&unknown_client), -1);
    // Unknown codes, a 43 outside an exit, CADM's own codes without their
    // word and an exit from a source without a module change nothing.
    struct Other {
        uint32_t source;
        uint32_t code;
    };
    const std::vector<Other> others = {{SCHED_MOD_AUTH, 99},
                                       {SCHED_MOD_AUTH, BIZCTL_STATUS_UPDATE},
                                       {SCHED_MOD_CADM, BIZCTL_EXIT_EXPIRED},
                                       {SCHED_MOD_CADM, BIZCTL_LOGOUT_SETTLE},
                                       {SCHED_MOD_EXIT_SPARE, BIZCTL_EXIT_START},
                                       {12, BIZCTL_EXIT_START}};
    for (const Other &o : others) {
        bizctl_msg other{SCHED_MSG_BIZCTL, SCHED_MOD_CADM, client_->id, o.source, o.code, 0};
        // A 0 here means only that the message was queued; that CADM ignored it shows in the
        // checks after Flush.
        EXPECT_EQ(tskm_task_asyncsend(TSKM_TYPE_CADM, &other, sizeof other), 0) << o.code;
    }
    Flush();
    EXPECT_TRUE(Ends().empty());
    EXPECT_EQ(client_->status, WSDK_CLIENT_NORMAL);
    EXPECT_EQ(sched_stable_curstate(client_), SCHED_STATE_INIT);
}

}  // namespace
