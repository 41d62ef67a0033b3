#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/core/tests/client/client_test_util.h"
#include "sdk/core/client/sched_mreg.h"
#include "sdk/core/tests/client/standin/standin_modules.h"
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

constexpr uint32_t kStartMask = 42;  // PREF, AUTH, CNEM

TEST_F(SchedTableTest, LoadingUnderTheStartMaskFillsTheIoctlTable) {
    ASSERT_EQ(sched_module_loads(kStartMask), 0);
    struct Row {
        uint32_t ioctl;
        uint32_t module;
        uint32_t task;
        uint32_t allowed;
    };
    const std::vector<Row> rows = {
        {0, 5, 3, 4},           {1, 5, 3, 4},           {12, 3, 0, 2},
        {14, 3, 0, 13},         {15, 3, 0, 2},          {16, 3, 0, 5},
        {17, 1, 0, 1},          {18, 3, 0, 1},          {20, 1, 0, 1},
        {21, 1, 0, 1},          {22, 2, 0, 0xFFFFFFFF}, {29, 2, 0, 0xFFFFFFFF},
        {30, 2, 0, 0xFFFFFFFF}, {34, 2, 0, 0xFFFFFFFF}, {35, 2, 0, 0xFFFFFFFF},
        {36, 2, 0, 0xFFFFFFFF}, {37, 2, 0, 0xFFFFFFFF}, {38, 2, 0, 0xFFFFFFFF},
    };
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
    // Everything else, IPSC's 2 and 3 included, stays empty.
    for (uint32_t ioctl = 0; ioctl < WSDK_IOCTL_NUM; ++ioctl) {
        if (!seen[ioctl]) {
            const ioctl_entry *entry = sched_ioctl_lookup(ioctl);
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->module, 0u) << ioctl;
            EXPECT_EQ(entry->allowed, 0u) << ioctl;
        }
    }
    EXPECT_EQ(sched_ioctl_lookup(39), nullptr);
    EXPECT_EQ(LogCapture::Get().Count(DDM_MOD_CADM, DDM_LOG_DEBUG,
                                      "[65535][cadm module register][start]"),
              1u);
}

TEST_F(SchedTableTest, IpscRegistersWhenItsBitIsSet) {
    ASSERT_EQ(sched_module_loads(kStartMask | (1u << SCHED_MOD_IPSC)), 0);
    EXPECT_EQ(sched_ioctl_lookup(2)->module, SCHED_MOD_IPSC);
    EXPECT_EQ(sched_ioctl_lookup(2)->task_type, 2u);
    EXPECT_EQ(sched_ioctl_lookup(3)->allowed, SCHED_STATE_BIZ | SCHED_STATE_LOGOUT);
}

int32_t g_register_calls = 0;
int32_t FailingRegister(const mreg_mod *) {
    ++g_register_calls;
    return -1;
}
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
    EXPECT_EQ(sched_ioctl_lookup(17)->module, SCHED_MOD_PREF);
    EXPECT_EQ(sched_ioctl_lookup(0)->module, 0u);
}

TEST_F(SchedTableTest, RegistrationRefusals) {
    struct Case {
        const char *name;
        uint32_t module;
        uint32_t ioctl;
        uint32_t allowed;
        int32_t expected;
    };
    const std::vector<Case> cases = {
        {"ioctl 39", SCHED_MOD_CADM, 39, SCHED_STATE_INIT, -1},
        {"module without row", 7, 10, SCHED_STATE_INIT, -1},
        {"module id 10", 10, 10, SCHED_STATE_INIT, -1},
        {"PREF in Login", SCHED_MOD_PREF, 10, SCHED_STATE_LOGIN, -1},
        {"CNEM in Init", SCHED_MOD_CNEM, 10, SCHED_STATE_INIT | SCHED_STATE_BIZ, -1},
        {"AUTH outside its four states", SCHED_MOD_AUTH, 10, 0x10, -1},
        {"CNEM in Logout", SCHED_MOD_CNEM, 10, SCHED_STATE_LOGOUT, 0},
        {"ioctl 38", SCHED_MOD_PREF, 38, SCHED_STATE_BIZ, 0},
    };
    for (const Case &c : cases) {
        sched_ioctl_reset();
        EXPECT_EQ(sched_ioctl_register(c.module, c.ioctl, c.allowed), c.expected) << c.name;
        if (c.ioctl < WSDK_IOCTL_NUM) {
            EXPECT_EQ(sched_ioctl_lookup(c.ioctl)->module, c.expected == 0 ? c.module : 0u)
                << c.name;
        }
    }
    // A later registration of the same number overwrites the row.
    ASSERT_EQ(sched_ioctl_register(SCHED_MOD_PREF, 10, SCHED_STATE_INIT), 0);
    ASSERT_EQ(sched_ioctl_register(SCHED_MOD_CNEM, 10, SCHED_STATE_BIZ), 0);
    EXPECT_EQ(sched_ioctl_lookup(10)->module, SCHED_MOD_CNEM);
    EXPECT_EQ(sched_ioctl_lookup(10)->task_type, 3u);
}

TEST_F(SchedTableTest, Lookups) {
    EXPECT_EQ(sched_module_lookup(SCHED_MOD_CNEM)->task_type, 3u);
    EXPECT_STREQ(sched_module_lookup(SCHED_MOD_AUTH)->name, "AUTH");
    EXPECT_EQ(sched_module_lookup(0), nullptr);
    EXPECT_EQ(sched_module_lookup(9), nullptr);
    EXPECT_EQ(LogCapture::Get().Count(DDM_MOD_FRAME, DDM_LOG_ERROR,
                                      "[65535][get sched module error][reason:invalid biztype]"),
              0u);
    EXPECT_EQ(sched_module_lookup(10), nullptr);
    EXPECT_EQ(LogCapture::Get().Count(DDM_MOD_FRAME, DDM_LOG_ERROR,
                                      "[65535][get sched module error][reason:invalid biztype]"),
              1u);

    EXPECT_STREQ(sched_task_lookup(1)->name, "VNET");
    EXPECT_EQ(sched_task_lookup(4), nullptr);
    EXPECT_EQ(LogCapture::Get().Count(DDM_MOD_FRAME, DDM_LOG_ERROR,
                                      "[65535][get sched task error][reason:invalid parameter]"),
              1u);
    EXPECT_EQ(sched_module_entries_set(SCHED_MOD_CADM, nullptr, nullptr), -1);
    EXPECT_EQ(sched_task_entries_set(TSKM_TYPE_CADM, nullptr, nullptr, nullptr), -1);
}

}  // namespace
