// The default wiring of L2TP over IPsec: the controller's IPsec task ops
// are the task adapter and the data plane, the adapter's up-calls post the
// controller's steps, the IKE's PF_KEY requests reach the data plane and the
// data plane's notices the IKE, the PF_KEY glue starts the first
// negotiation, and the certificate folder reaches the IKE.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/cert/ike_cert.h"
#include "sdk/ike/module/ike_module.h"
#include "sdk/ike/quick/ike_pfkey.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsec/io/ipsec_module.h"
#include "sdk/ipsc/ctrl/ipsc_wiring.h"
#include "sdk/ipsc/sockets/ipsc_sock.h"
#include "sdk/ipsc/task/ipsec_task.h"
#include "sdk/ipsc/tests/ctrl/ipsc_test_util.h"

namespace {

using ipsc_test::Rec;

class IpscWiringTest : public ipsc_test::IpscTest {
protected:
    void SetUp() override {
        IpscTest::SetUp();
        IPSC_WireIpsec();
    }
    void TearDown() override {
        for (IPSC_BizCtrlMsg &m : Rec().queue) {
            if (m.pData != nullptr) {
                (void)VOS_Free(m.pData);
            }
        }
        Rec().queue.clear();
        IPSC_UnwireLayers();
        IPSC_SetCertFolder(nullptr);
        IpscTest::TearDown();
    }
};

TEST_F(IpscWiringTest, AdapterUpCallsPostTheControllersSteps) {
    ASSERT_EQ(IPSEC_SendNotify(0x8000F, "Phase 1 negotiation failed"), 0U);
    ASSERT_EQ(IPSEC_SendCompleteNotify(IPSEC_COMPLETE_CODE), 0U);
    ASSERT_EQ(Rec().queue.size(), 2U);
    const IPSC_BizCtrlMsg &notice = Rec().queue[0];
    EXPECT_EQ(notice.uiStep, static_cast<uint32_t>(IPSC_STEP_IPSEC_NOTICE));
    EXPECT_EQ(notice.ulCode, 0x8000FU);
    ASSERT_NE(notice.pData, nullptr);
    EXPECT_STREQ(static_cast<const char *>(notice.pData), "Phase 1 negotiation failed");
    const IPSC_BizCtrlMsg &ready = Rec().queue[1];
    EXPECT_EQ(ready.uiStep, static_cast<uint32_t>(IPSC_STEP_IPSEC_READY));
    EXPECT_EQ(ready.ulCode, 0U);
    EXPECT_EQ(ready.pData, nullptr);
}

TEST_F(IpscWiringTest, TaskOpsAreTheAdapterAndTheDataPlane) {
    // The data plane's start creates its timers on this clock.
    pelk::ipsc::ManualClock clock;
    const pelk::ipsc::ScopedClock use_clock(&clock);
    const IPSC_IPSEC_TASK_OPS_S ops = IPSC_DefaultIpsecTaskOps();
    EXPECT_EQ(ops.pfTaskRunInit, &IPSEC_TaskRun_Init);
    EXPECT_EQ(ops.pfTaskRunUnInit, &IPSEC_TaskRun_UnInit);
    ASSERT_NE(ops.pfReadConfig, nullptr);
    ASSERT_NE(ops.pfInit, nullptr);
    ASSERT_NE(ops.pfDataUp, nullptr);
    ASSERT_NE(ops.pfDataDown, nullptr);

    // The adapter's reading: the data plane's volume limit and the ESP word.
    IPSC_CONFIG_S config{};
    config.uiEspAlgFlag1 = 1U << 30;  // AES-128
    config.uiEspAlgFlag2 = 1U << 17;  // HMAC-SHA1
    config.uiIpsecSaLifetime = 3600;
    g_stIPSecCfg = IPSEC_CFG_S{};
    ASSERT_EQ(ops.pfReadConfig(&config), 0U);
    EXPECT_EQ(g_stIPSecCfg.ulLifeKBytes, IPSEC_TASK_LIFE_KBYTES);
    EXPECT_EQ(g_stIPSecCfg.ulLifeSeconds, 3600U);
    EXPECT_EQ(g_stIPSecCfg.stProposal.uiEspWord, (1U << 30) | (1U << 17) | 1U);

    // The data plane's start binds its outer slots to the socket layer and
    // the IKE, and its up-calls to the adapter.
    ASSERT_EQ(IPSEC_AddrInterfaceInit(), 0U);
    ASSERT_EQ(ops.pfInit(), 0U) << log_.Dump();
    EXPECT_NE(g_Interface.pfSend, nullptr);
    EXPECT_EQ(g_Interface.pfPfkeyNotice, &ike::IKE_ProcessPFK);
    EXPECT_EQ(g_Interface.pfComplete, &IPSEC_SendCompleteNotify);
    EXPECT_EQ(g_Interface.pfNotify, &IPSEC_SendNotify);
    EXPECT_EQ(g_Interface.pfRecvData, &RecvFromIPSec);
    (void)IPSEC_Release();
    g_stIPSecCfg = IPSEC_CFG_S{};
}

TEST_F(IpscWiringTest, IkePfkeyRequestsReachTheDataPlane) {
    // IKE_Init takes its outer entries before it reads the configuration:
    // without one it stops there, with the entries in place.
    EXPECT_NE(ike::IKE_Init(nullptr), 0U);
    EXPECT_EQ(ike::g_IKEOuterFunc.pfSendPacket, &IPSC_SendPacket);
    ASSERT_NE(ike::g_IKEOuterFunc.pfProcessPFK, nullptr);

    std::array<uint8_t, 32> bytes{};
    IKE_PFKEY_MSG_S request{};
    request.ucMsgType = IPSEC_PFKEY_RANDOM;
    request.ulRandCount = bytes.size();
    request.pucRandBuf = bytes.data();
    ASSERT_EQ(ike::g_IKEOuterFunc.pfProcessPFK(&request), 0U);
    EXPECT_TRUE(std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; }));
}

TEST_F(IpscWiringTest, PfkeyGlueStartsAndHandlesNegotiations) {
    EXPECT_EQ(ike::g_stIKEEngineHooks.pfStartNegotiation, &ike::pf_key_v2_acquire);
    EXPECT_EQ(ike::g_stIKEEngineHooks.pfAcquire, &ike::pf_key_v2_notice_acquire);
    EXPECT_EQ(ike::g_stIKEEngineHooks.pfExpire, &ike::pf_key_v2_notice_expire);

    IPSC_UnwireLayers();
    EXPECT_EQ(ike::g_stIKEEngineHooks.pfStartNegotiation, nullptr);
    EXPECT_EQ(ike::g_stIKEEngineHooks.pfAcquire, nullptr);
    EXPECT_EQ(ike::g_stIKEEngineHooks.pfExpire, nullptr);
    // Unwired, the adapter's up-calls post nothing and say so.
    EXPECT_EQ(IPSEC_SendNotify(0x8000F, "x"), 1U);
    EXPECT_EQ(IPSEC_SendCompleteNotify(IPSEC_COMPLETE_CODE), 1U);
    EXPECT_TRUE(Rec().queue.empty());
}

TEST_F(IpscWiringTest, CertificateFolderReachesTheIke) {
    const struct {
        const char *given;
        std::string expected;
    } cases[] = {{"/var/lib/pelk/certs", "/var/lib/pelk/certs"}, {"", ""}, {nullptr, ""}};
    for (const auto &c : cases) {
        IPSC_SetCertFolder("/previous");
        IPSC_SetCertFolder(c.given);
        EXPECT_EQ(std::string(ike::ike_cert_dir()), c.expected)
            << (c.given != nullptr ? c.given : "(null)");
    }
}

}  // namespace

namespace {

// The controller's connection state is the one the IKE's EXPIRE handler and
// renegotiations read, not a copy of its own: with a copy, every rekey was
// refused as "not connected".
TEST_F(IpscWiringTest, ConnectionStateIsTheIkes) {
    EXPECT_EQ(&g_bConnStatus, &ike::g_bConnStatus);
    EXPECT_EQ(&g_bIsPhase2Renegotiating, &ike::g_bIsPhase2Renegotiating);
    EXPECT_EQ(&g_uiSALifetimeSeconds, &ike::g_uiSALifetimeSeconds);
}

}  // namespace
