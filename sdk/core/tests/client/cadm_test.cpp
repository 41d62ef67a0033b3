#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/core/client/cadm.h"
#include "sdk/core/tests/client/client_test_util.h"
#include "sdk/core/client/sched_mreg.h"
#include "sdk/core/tskm/sdk_env.h"
#include "sdk/core/tests/client/standin/standin_modules.h"
#include "sdk/core/tskm/tskm.h"
#include "platform/base/vos_atomic.h"
#include "platform/compat/vos_start.h"

namespace {

using client_test::LogCapture;

// CADM's handlers called directly; this thread plays the task whose type is
// stored in local_tasktype.
class CadmTest : public ::testing::Test {
protected:
    void SetUp() override {
        client_test::PreparePlatform();
        ASSERT_EQ(VOS_Start(), 0u);
        sched_ioctl_reset();
        standin::Install();
        standin::Reset();
        ASSERT_EQ(
            sched_module_loads(sched_module_bit(SCHED_MOD_PREF) | sched_module_bit(SCHED_MOD_AUTH) |
                               sched_module_bit(SCHED_MOD_CNEM)),
            0);
        // wsdk_client_new gives null while this flag is 0, so it is set by hand here in place of
        // wsdk_env_init.
        sdk_env.initialised = 1;
        client_ = wsdk_client_new();
        ASSERT_NE(client_, nullptr);
        // Start-up may log too; clearing last lets each test count only its own lines.
        LogCapture::Get().Clear();
    }
    void TearDown() override { wsdk_env_reset(); }

    static void ActAs(uint32_t type) { (void)VOS_AtomicSet(&local_tasktype, type); }
    static size_t Logged(uint32_t module, const std::string &text) {
        return LogCapture::Get().Count(module, DDM_LOG_ERROR, text);
    }

    wsdk_client *client_ = nullptr;
};

TEST_F(CadmTest, EventProcessingRefusals) {
    ActAs(TSKM_TYPE_CADM);
    EXPECT_EQ(cadm_bizev_proc(nullptr), -1);
    EXPECT_EQ(Logged(DDM_MOD_CADM, "[65535][Biz event process failed][reason:invalid parameter]"),
              1u);

    cadm_bizev_msg event{SCHED_MSG_BIZEV, SCHED_MOD_AUTH, 4, CLIENT_MSGTYPE_LOGIN_OK, 0};
    EXPECT_EQ(cadm_bizev_proc(&event), -1);
    EXPECT_EQ(
        Logged(DDM_MOD_CADM, "[65535][Biz event process failed][reason:client(4) cann't found]"),
        1u);

    // The client id is now valid, which leaves the calling task as the one reason to refuse; VNET
    // is the task(1) of the log line.
    ActAs(TSKM_TYPE_VNET);
    event.client_id = client_->id;
    EXPECT_EQ(cadm_bizev_proc(&event), -1);
    EXPECT_EQ(Logged(DDM_MOD_CADM,
                     "[65535][Biz event process failed][reason:current task(1) is not cadm "
                     "task,cann't process biz msg]"),
              1u);

    // On CADM the event passes the state machine: login succeeded in Login.
    fsm_movestate(client_->stable, SCHED_STATE_LOGIN);
    ActAs(TSKM_TYPE_CADM);
    EXPECT_EQ(cadm_bizev_proc(&event), 0);
    EXPECT_EQ(sched_stable_curstate(client_), SCHED_STATE_BIZ);
}

TEST_F(CadmTest, ModuleProcessRefusals) {
    EXPECT_EQ(cadm_module_proc(nullptr), -1);
    EXPECT_EQ(Logged(DDM_MOD_CADM, "[65535][cadm module process failed][reason:invalid parameter]"),
              1u);
    // The first word is the message type: 9 has no handler and comes back in the log text.
    uint32_t unknown[5] = {9, SCHED_MOD_CADM, 1, 0, 0};
    EXPECT_EQ(cadm_module_proc(unknown), -1);
    EXPECT_EQ(
        Logged(DDM_MOD_CADM, "[65535][cadm module process failed][reason:unknown msg type(9)]"),
        1u);
    // Information requests give 0 until their handler is installed.
    sched_rpc_msg request{SCHED_MSG_RPC, SCHED_MOD_CADM, client_->id, WSDK_IOCTL_CADM_NOP, nullptr};
    EXPECT_EQ(cadm_module_proc(&request), 0);
    request.client_id = 5;
    EXPECT_EQ(cadm_module_proc(&request), -1);
}

TEST_F(CadmTest, SyncHandlerNeedsAKnownClient) {
    ActAs(TSKM_TYPE_CADM);
    sched_rpc_msg request{SCHED_MSG_RPC, SCHED_MOD_PREF, 3, WSDK_IOCTL_FIRSTCONN, nullptr};
    EXPECT_EQ(cadm_ioctl_syncresp(&request, sizeof request), -1);
    EXPECT_EQ(cadm_ioctl_syncresp(nullptr, sizeof request), -1);
    request.client_id = client_->id;
    // A length one byte below the structure is refused although the message itself is good.
    EXPECT_EQ(cadm_ioctl_syncresp(&request, sizeof request - 1), -1);
    EXPECT_EQ(cadm_ioctl_syncresp(&request, sizeof request), 0);
    // Exactly one recorded call shows that the three refused ones before it stopped short of PREF.
    ASSERT_EQ(standin::Calls().size(), 1u);
    EXPECT_EQ(standin::Calls()[0].ioctl, WSDK_IOCTL_FIRSTCONN);
}

TEST_F(CadmTest, ModuleMessagesRunOnlyOnTheModulesTask) {
    struct Case {
        const char *name;
        uint32_t self;
        uint32_t module;
        int32_t expected;
    };
    // PREF is served by CADM's own task while CNEM has a task of its own, so the CNEM message
    // passes on one task and fails on the other. Module 7 has no row and 10 is one past the last
    // id.
    const std::vector<Case> cases = {
        {"PREF on CADM", TSKM_TYPE_CADM, SCHED_MOD_PREF, 0},
        {"CNEM on CNEM", TSKM_TYPE_CNEM, SCHED_MOD_CNEM, 0},
        {"CNEM on CADM", TSKM_TYPE_CADM, SCHED_MOD_CNEM, -1},
        {"AUTH on VNET", TSKM_TYPE_VNET, SCHED_MOD_AUTH, -1},
        {"module without row", TSKM_TYPE_CADM, 7, -1},
        {"module id 10", TSKM_TYPE_CADM, WSDK_MODULE_NUM, -1},
    };
    for (const Case &c : cases) {
        ActAs(c.self);
        // Message words in order: type, module, client id, control code.
        uint32_t message[4] = {SCHED_MSG_BIZCTL, c.module, client_->id, BIZCTL_EXIT_NOTICE};
        EXPECT_EQ(sched_bizctl_dispatch(message), c.expected) << c.name;
    }
    EXPECT_EQ(sched_bizctl_dispatch(nullptr), -1);
}

uint32_t g_sent_module = 0;
uint32_t g_sent_code = 0;
// Takes the place of the real sender and records the last module and code; it runs inside
// ctx_send_updatestatus, so the test can read the globals without waiting.
int32_t SendBizctl(wsdk_client *, uint32_t module, uint32_t /*kind*/, uint32_t code) {
    g_sent_module = module;
    g_sent_code = code;
    return 0;
}

TEST_F(CadmTest, ContextStatusUpdatesGoToCadm) {
    ctx_send_updatestatus(client_, SCHED_MOD_CNEM, BIZCTL_STATUS_UPDATE);  // nothing installed yet
    cadm_bizctl_send_set(&SendBizctl);
    ctx_send_updatestatus(client_, SCHED_MOD_CADM, BIZCTL_STATUS_UPDATE);
    ctx_send_updatestatus(client_, WSDK_MODULE_NUM, BIZCTL_STATUS_UPDATE);
    // Still 0 means that neither CADM itself nor the out-of-range module 10 reached SendBizctl.
    EXPECT_EQ(g_sent_module, 0u);
    ctx_send_updatestatus(client_, SCHED_MOD_CNEM, BIZCTL_STATUS_UPDATE);
    EXPECT_EQ(g_sent_module, SCHED_MOD_CNEM);
    EXPECT_EQ(g_sent_code, BIZCTL_STATUS_UPDATE);
    cadm_bizctl_send_set(nullptr);
}

}  // namespace
