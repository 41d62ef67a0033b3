#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/core/tests/client/client_test_util.h"
#include "sdk/core/client/sched_mreg.h"
#include "sdk/core/tests/client/standin/standin_modules.h"
#include "sdk/core/tskm/tskm.h"
#include "platform/compat/vos_start.h"

namespace {

using client_test::LogCapture;

class SchedTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        client_test::PreparePlatform();
        ASSERT_EQ(VOS_Start(), 0u);
        sched_ioctl_reset();
        standin::Install();
        LogCapture::Get().Clear();
    }
};

// PREF, AUTH and CNEM, as the adapter loads them.
constexpr uint32_t kStartMask = sched_module_bit(SCHED_MOD_PREF) |
                                sched_module_bit(SCHED_MOD_AUTH) | sched_module_bit(SCHED_MOD_CNEM);
// The module ids are 1 (PREF), 3 (AUTH) and 5 (CNEM), so the mask is 2 + 8 + 32.
static_assert(kStartMask == 42);
// A request number that no module registers.
constexpr uint32_t kUnusedIoctl = 10;

// CADM's rows are expected although the mask has no bit for CADM: it registers regardless, while
// IPSC stays out until its bit is set.
TEST_F(SchedTableTest, LoadingUnderTheStartMaskFillsTheIoctlTable) {
    ASSERT_EQ(sched_module_loads(kStartMask), 0);
    struct Row {
        uint32_t ioctl;
        uint32_t module;
        uint32_t task;
        // A set of state bits, not one state. Logout, for instance, is allowed in Init, Biz and
        // Logout but not in Login.
        uint32_t allowed;
    };
    constexpr uint32_t kCadm = TSKM_TYPE_CADM;
    constexpr uint32_t kCnem = TSKM_TYPE_CNEM;
    constexpr uint32_t kInit = SCHED_STATE_INIT;
    constexpr uint32_t kLogin = SCHED_STATE_LOGIN;
    constexpr uint32_t kBiz = SCHED_STATE_BIZ;
    constexpr uint32_t kLogout = SCHED_STATE_LOGOUT;
    constexpr uint32_t kAll = SCHED_STATE_ALL;
    const std::vector<Row> rows = {
        {WSDK_IOCTL_CNEM_START, SCHED_MOD_CNEM, kCnem, kBiz},
        {WSDK_IOCTL_CNEM_STOP, SCHED_MOD_CNEM, kCnem, kBiz},
        {WSDK_IOCTL_LOGIN, SCHED_MOD_AUTH, kCadm, kLogin},
        {WSDK_IOCTL_LOGOUT, SCHED_MOD_AUTH, kCadm, kInit | kBiz | kLogout},
        {WSDK_IOCTL_SMS, SCHED_MOD_AUTH, kCadm, kLogin},
        {WSDK_IOCTL_MODIFY_PWD, SCHED_MOD_AUTH, kCadm, kInit | kBiz},
        {WSDK_IOCTL_FIRSTCONN, SCHED_MOD_PREF, kCadm, kInit},
        {WSDK_IOCTL_CERT_INFO, SCHED_MOD_AUTH, kCadm, kInit},
        {WSDK_IOCTL_ALL_SITES, SCHED_MOD_PREF, kCadm, kInit},
        {WSDK_IOCTL_LINK_SEL, SCHED_MOD_PREF, kCadm, kInit},
        {WSDK_IOCTL_CADM_NOP, SCHED_MOD_CADM, kCadm, kAll},
        {WSDK_IOCTL_INFO_LOGIN, SCHED_MOD_CADM, kCadm, kAll},
        {WSDK_IOCTL_INFO_STATUS, SCHED_MOD_CADM, kCadm, kAll},
        {WSDK_IOCTL_INFO_BEST_SITE, SCHED_MOD_CADM, kCadm, kAll},
        {WSDK_IOCTL_INFO_ALL_SITES, SCHED_MOD_CADM, kCadm, kAll},
        {WSDK_IOCTL_INFO_LINK_SEL, SCHED_MOD_CADM, kCadm, kAll},
        {WSDK_IOCTL_INFO_PWD_POLICY, SCHED_MOD_CADM, kCadm, kAll},
        {WSDK_IOCTL_INFO_HOST_ID, SCHED_MOD_CADM, kCadm, kAll},
    };
    // Marks the numbers checked against a row, so that the loop below can demand that all others
    // are empty.
    std::vector<bool> seen(WSDK_IOCTL_NUM, false);
    for (const Row &row : rows) {
        const ioctl_entry *entry = sched_ioctl_lookup(row.ioctl);
        ASSERT_NE(entry, nullptr) << row.ioctl;
        EXPECT_EQ(entry->module, row.module) << row.ioctl;
        EXPECT_EQ(entry->task_type, row.task) << row.ioctl;
        EXPECT_EQ(entry->ioctl, row.ioctl) << row.ioctl;
        EXPECT_EQ(entry->allowed, row.allowed) << row.ioctl;
        seen[row.ioctl] = true;
    }
    // Everything else, IPSC's start and stop included, stays empty.
    for (uint32_t ioctl = 0; ioctl < WSDK_IOCTL_NUM; ++ioctl) {
        if (!seen[ioctl]) {
            const ioctl_entry *entry = sched_ioctl_lookup(ioctl);
            // An empty row is still a valid pointer, with module 0. Callers must therefore test
            // the module to learn whether a request is registered; null means only that the number
            // is out of range.
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->module, 0u) << ioctl;
            EXPECT_EQ(entry->allowed, 0u) << ioctl;
        }
    }
    EXPECT_EQ(sched_ioctl_lookup(WSDK_IOCTL_NUM), nullptr);
    // Exactly one line shows that CADM's own register function ran once during the load.
    EXPECT_EQ(LogCapture::Get().Count(DDM_MOD_CADM, DDM_LOG_DEBUG,
                                      "[65535][cadm module register][start]"),
              1u);
}

TEST_F(SchedTableTest, IpscRegistersWhenItsBitIsSet) {
    ASSERT_EQ(sched_module_loads(kStartMask | sched_module_bit(SCHED_MOD_IPSC)), 0);
    EXPECT_EQ(sched_ioctl_lookup(WSDK_IOCTL_IPSC_START)->module, SCHED_MOD_IPSC);
    EXPECT_EQ(sched_ioctl_lookup(WSDK_IOCTL_IPSC_START)->task_type, TSKM_TYPE_IPSC);
    // Stopping must be allowed in Logout as well, because the stop request itself moves Biz to
    // Logout before the gate checks the state.
    EXPECT_EQ(sched_ioctl_lookup(WSDK_IOCTL_IPSC_STOP)->allowed,
              SCHED_STATE_BIZ | SCHED_STATE_LOGOUT);
}

// Shared by the two register functions below, so its value tells how far the loading got.
int32_t g_register_calls = 0;
int32_t FailingRegister(const mreg_mod *) {
    ++g_register_calls;
    return -1;
}
// Would succeed if it were called, and the count would then be 2 instead of 1.
int32_t CountingRegister(const mreg_mod *) {
    ++g_register_calls;
    return 0;
}

TEST_F(SchedTableTest, FailingRegisterStopsTheLoading) {
    // Table order: CADM, PREF, AUTH, IPSC, CNEM. AUTH fails, CNEM is not reached.
    ASSERT_EQ(sched_module_entries_set(SCHED_MOD_AUTH, &FailingRegister, nullptr), 0);
    ASSERT_EQ(sched_module_entries_set(SCHED_MOD_CNEM, &CountingRegister, nullptr), 0);
    g_register_calls = 0;
    EXPECT_EQ(sched_module_loads(kStartMask), -1);
    EXPECT_EQ(g_register_calls, 1);
    // What PREF registered before the failure stays in the table: a failed load isn't rolled back.
    EXPECT_EQ(sched_ioctl_lookup(WSDK_IOCTL_FIRSTCONN)->module, SCHED_MOD_PREF);
    EXPECT_EQ(sched_ioctl_lookup(WSDK_IOCTL_CNEM_START)->module, 0u);
}

// A registration needs a request number in range, a module that has a row, and a mask that lies
// within that module's own states. One foreign bit refuses the whole mask: CNEM with Init and Biz
// fails, although Biz alone is fine.
TEST_F(SchedTableTest, RegistrationRefusals) {
    struct Case {
        const char *name;
        uint32_t module;
        uint32_t ioctl;
        uint32_t allowed;
        int32_t expected;
    };
    const std::vector<Case> cases = {
        {"ioctl 39", SCHED_MOD_CADM, WSDK_IOCTL_NUM, SCHED_STATE_INIT, -1},
        // 7 is the id of no module.
        {"module without row", 7, kUnusedIoctl, SCHED_STATE_INIT, -1},
        {"module id 10", WSDK_MODULE_NUM, kUnusedIoctl, SCHED_STATE_INIT, -1},
        {"PREF in Login", SCHED_MOD_PREF, kUnusedIoctl, SCHED_STATE_LOGIN, -1},
        {"CNEM in Init", SCHED_MOD_CNEM, kUnusedIoctl, SCHED_STATE_INIT | SCHED_STATE_BIZ, -1},
        {"AUTH outside its four states", SCHED_MOD_AUTH, kUnusedIoctl, 0x10, -1},
        {"CNEM in Logout", SCHED_MOD_CNEM, kUnusedIoctl, SCHED_STATE_LOGOUT, 0},
        {"ioctl 38", SCHED_MOD_PREF, WSDK_IOCTL_NUM - 1, SCHED_STATE_BIZ, 0},
    };
    for (const Case &c : cases) {
        // Empties the table for each case, so that after a refusal the row must still show module
        // 0.
        sched_ioctl_reset();
        EXPECT_EQ(sched_ioctl_register(c.module, c.ioctl, c.allowed), c.expected) << c.name;
        // Number 39 is past the last row, so its lookup gives null and can't be dereferenced.
        if (c.ioctl < WSDK_IOCTL_NUM) {
            EXPECT_EQ(sched_ioctl_lookup(c.ioctl)->module, c.expected == 0 ? c.module : 0u)
                << c.name;
        }
    }
    // A later registration of the same number overwrites the row.
    ASSERT_EQ(sched_ioctl_register(SCHED_MOD_PREF, kUnusedIoctl, SCHED_STATE_INIT), 0);
    ASSERT_EQ(sched_ioctl_register(SCHED_MOD_CNEM, kUnusedIoctl, SCHED_STATE_BIZ), 0);
    EXPECT_EQ(sched_ioctl_lookup(kUnusedIoctl)->module, SCHED_MOD_CNEM);
    // The task type isn't passed in but comes from the module's row, so it changes together with
    // the module.
    EXPECT_EQ(sched_ioctl_lookup(kUnusedIoctl)->task_type, TSKM_TYPE_CNEM);
}

TEST_F(SchedTableTest, Lookups) {
    EXPECT_EQ(sched_module_lookup(SCHED_MOD_CNEM)->task_type, TSKM_TYPE_CNEM);
    EXPECT_STREQ(sched_module_lookup(SCHED_MOD_AUTH)->name, "AUTH");
    // Ids 0 and 9 are valid but name no module.
    EXPECT_EQ(sched_module_lookup(0), nullptr);
    // Id 9 is within range, so its null comes without a log line; id 10 below gives null and one
    // error.
    EXPECT_EQ(sched_module_lookup(WSDK_MODULE_NUM - 1), nullptr);
    EXPECT_EQ(LogCapture::Get().Count(DDM_MOD_FRAME, DDM_LOG_ERROR,
                                      "[65535][get sched module error][reason:invalid biztype]"),
              0u);
    EXPECT_EQ(sched_module_lookup(WSDK_MODULE_NUM), nullptr);
    EXPECT_EQ(LogCapture::Get().Count(DDM_MOD_FRAME, DDM_LOG_ERROR,
                                      "[65535][get sched module error][reason:invalid biztype]"),
              1u);

    EXPECT_STREQ(sched_task_lookup(TSKM_TYPE_VNET)->name, "VNET");
    EXPECT_EQ(sched_task_lookup(TSKM_TYPE_NONE), nullptr);
    EXPECT_EQ(LogCapture::Get().Count(DDM_MOD_FRAME, DDM_LOG_ERROR,
                                      "[65535][get sched task error][reason:invalid parameter]"),
              1u);
    // The entries of CADM can't be replaced, neither for the module nor for the task; Install
    // accordingly sets none for it.
    EXPECT_EQ(sched_module_entries_set(SCHED_MOD_CADM, nullptr, nullptr), -1);
    EXPECT_EQ(sched_task_entries_set(TSKM_TYPE_CADM, nullptr, nullptr, nullptr), -1);
}

}  // namespace
