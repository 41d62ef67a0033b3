// The IKE module entries: configuration out of the controller's record (the
// secret moved and wiped), start-up results, control requests, notices,
// log wrappers and datagrams in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/compat/vos_kzq.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/module/ike_module.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ike/transport/ike_transport.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"

namespace {

using namespace ike;

std::vector<std::pair<uint64_t, std::string>> g_notified;
int g_cert_calls = 0;
int g_cert_result = 1;
int g_started = 0;

uint32_t Notify(uint64_t code, const char *text) {
    g_notified.emplace_back(code, text);
    return 0;
}
int CertInit() {
    g_cert_calls++;
    return g_cert_result;
}
int Start() {
    g_started++;
    return 0;
}
uint32_t SendPacket(IPSC_SendMsg *m, void *) {
    (void)VOS_Free(m->pData);
    return 0;
}

class IkeModule : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartPlatformForTest();
        g_notified.clear();
        g_cert_calls = 0;
        g_cert_result = 1;
        g_started = 0;
        g_IKEOuterFunc = IKE_OUTER_FUNC_S{};
        g_stIKEEngineHooks = IKE_ENGINE_HOOKS_S{};
        g_stIKEEngineHooks.pfCertInit = CertInit;
        g_stIKEEngineHooks.pfStartNegotiation = Start;
        IKE_SetOuterEntries(SendPacket, nullptr);
        std::memset(&g_stIPSECConfig, 0, sizeof(g_stIPSECConfig));
        *g_pstSocketCfg = IPSC_SOCKET_CFG_S{};
    }
    IKE_CFG_S Config(uint16_t auth) {
        IKE_CFG_S c{};
        c.stPolicy.usAuthMethod = auth;
        c.stPeer.ulPeerAddr = 0x010012c6;  // 198.18.0.1
        c.stPeer.ulLocalAddr = 0x020012c6;
        std::strcpy(c.stPeer.acPreSharedSecret, "psk");
        return c;
    }
    pelk::ipsc::ManualClock clock_;
    pelk::ipsc::ScopedClock use_{&clock_};
    pelk::ipsc::LogRecorder log_;
};

TEST_F(IkeModule, ReadConfigMovesTheSecretAndCopiesThePolicy) {
    IPSC_CONFIG_S &c = g_stIPSECConfig;
    std::strcpy(c.szPreSharedKey, "s3cret-psk");
    std::strcpy(c.szLnsAddr, "198.18.0.9");
    std::strcpy(c.szLocalGatewayName, "gw-\xe4\xb8\xad");  // U+4E2D
    std::strcpy(c.szRemoteGatewayName, "remote");
    c.uiIkeIdType = 2;
    c.uiIkeCipher = 7;
    c.uiIkeHash = 2;
    c.uiIkeAuthMethod = 1;
    c.uiDhGroup = 2;
    c.uiPhase1Mode = 4;
    c.uiIkeSaLifetime = 28800;
    g_pstSocketCfg->ulPeerAddr = 0x010012c6;
    g_pstSocketCfg->ulLocalAddr = 0x020012c6;
    IKE_ReadConfig(&c);
    EXPECT_STREQ(g_stIKECfg.stPeer.acPreSharedSecret, "s3cret-psk");
    EXPECT_EQ(std::string(c.szPreSharedKey, sizeof(c.szPreSharedKey)),
              std::string(sizeof(c.szPreSharedKey), '\0'));
    EXPECT_STREQ(g_stIKECfg.stPeer.acLocalName, "gw-\xd6\xd0");  // GBK of U+4E2D
    EXPECT_STREQ(g_stIKECfg.stPeer.acRemoteName, "remote");
    EXPECT_EQ(g_stIKECfg.stPeer.ulPeerAddr, 0x010012c6u);
    EXPECT_EQ(g_stIKECfg.stPeer.ulLocalAddr, 0x020012c6u);
    EXPECT_EQ(g_stIKECfg.stPeer.ulServerAddr, 0x090012c6u);
    EXPECT_EQ(g_stIKECfg.stPeer.ulExchangeType, 4u);
    EXPECT_EQ(g_stIKECfg.stPeer.ulNatTraversal, 1u);
    EXPECT_EQ(g_stIKECfg.stPolicy.ulPolicyNum, 1u);
    EXPECT_EQ(g_stIKECfg.stPolicy.usEncAlg, 7);
    EXPECT_EQ(g_stIKECfg.stPolicy.usHashAlg, 2);
    EXPECT_EQ(g_stIKECfg.stPolicy.usDhGroup, 2);
    EXPECT_EQ(g_stIKECfg.stPolicy.ulLifetime, 28800u);
    EXPECT_EQ(g_stIKECfg.ulHeartbeatInterval, 0u);

    // Another ID type leaves both names empty.
    std::strcpy(c.szPreSharedKey, "again");
    c.uiIkeIdType = 1;
    IKE_ReadConfig(&c);
    EXPECT_STREQ(g_stIKECfg.stPeer.acLocalName, "");
    EXPECT_STREQ(g_stIKECfg.stPeer.acRemoteName, "");
    EXPECT_STREQ(c.szPreSharedKey, "");

    IKE_ReadConfig(nullptr);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "[IKE Read configure failed][reason:invalid parameter]"));
}

TEST_F(IkeModule, ProcessMsgKinds) {
    EXPECT_EQ(IKE_ProcessMsg(nullptr), IKE_PROCESS_MSG_INVALID);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "[IKE Process Msg failed][reason:invalid parameter]"));
    IKE_PROCESS_MSG_S port{IKE_MSG_GET_L2TP_PORT, 0};
    EXPECT_EQ(IKE_ProcessMsg(&port), 0u);  // no negotiation yet
    for (uint64_t kind : {1u, 2u, 4u, 99u}) {
        IKE_PROCESS_MSG_S m{kind, 0x1234};
        EXPECT_EQ(IKE_ProcessMsg(&m), IKE_PROCESS_MSG_INVALID);
    }
    EXPECT_EQ(g_IKEOuterFunc.pfNotify, nullptr);
    IKE_PROCESS_MSG_S reg{IKE_MSG_REG_NOTIFY, reinterpret_cast<uint64_t>(&Notify)};
    EXPECT_EQ(IKE_ProcessMsg(&reg), 0u);
    EXPECT_EQ(g_IKEOuterFunc.pfNotify, &Notify);
    g_usLocalPort = 0xa506;
    EXPECT_EQ(IKE_ProcessMsg(&port), 0xa506u);
    g_usLocalPort = 0;
}

TEST_F(IkeModule, LogErrorReachesTheNotifyCallback) {
    log_error(0x8000f, "ike main mode negotiate failed");
    EXPECT_TRUE(g_notified.empty());  // nothing registered: only stored
    EXPECT_STREQ(g_acIKENotifyMsg, "ike main mode negotiate failed");
    g_IKEOuterFunc.pfNotify = Notify;
    log_error(0, "ignored");
    log_error(0x80011, nullptr);
    EXPECT_TRUE(g_notified.empty());
    log_error(0x80011, "ike quick mode negotiate failed");
    ASSERT_EQ(g_notified.size(), 1u);
    EXPECT_EQ(g_notified[0].first, 0x80011u);
    EXPECT_EQ(g_notified[0].second, "ike quick mode negotiate failed");
}

TEST_F(IkeModule, InitResults) {
    g_IKEOuterFunc.pfNotify = Notify;
    EXPECT_EQ(IKE_Init(nullptr), IKE_INIT_NO_CONFIG);
    struct C {
        uint16_t auth;
        int cert;
        uint32_t result;
        uint64_t code;
    };
    for (C c :
         {C{1, 0, IKE_INIT_OK, 0}, C{3, 1, IKE_INIT_OK, 0}, C{3, 0, IKE_INIT_NO_CA, 0x80013},
          C{3, -2, IKE_INIT_CA_DUPLICATE, 0x80014}, C{3, -1, IKE_INIT_CA_LOAD_FAILED, 0x80012}}) {
        SCOPED_TRACE(c.result);
        g_notified.clear();
        g_cert_calls = 0;
        g_started = 0;
        g_cert_result = c.cert;
        IKE_CFG_S cfg = Config(c.auth);
        EXPECT_EQ(IKE_Init(&cfg), c.result);
        EXPECT_EQ(g_cert_calls, c.auth == 3 ? 1 : 0);
        EXPECT_EQ(g_started, c.result == IKE_INIT_OK ? 1 : 0);
        EXPECT_EQ(g_notified.empty(), c.code == 0);
        if (c.code != 0) {
            EXPECT_EQ(g_notified[0].first, c.code);
        }
        EXPECT_EQ(g_IKEOuterFunc.pfSendPacket, &SendPacket);
        // The engine runs on the configured ends.
        EXPECT_EQ(g_dst.sin_addr[0], 198);
        EXPECT_EQ(g_dst.sin_addr[3], 1);
        EXPECT_EQ(g_src.sin_addr[3], 2);
        EXPECT_EQ(VID_NAT_TRAVERSAL0[0], 0x4a);
        EXPECT_EQ(VID_NAT_TRAVERSAL2[15], 0x1f);
        EXPECT_EQ(IKE_Release(), 0u);
        // Teardown leaves no event, SA or exchange behind, and no secret.
        EXPECT_EQ(timer_event_count(), 0u);
        EXPECT_EQ(sa_count(), 0u);
        EXPECT_EQ(ike_peer_S.acPreSharedSecret[0], '\0');
    }
}

TEST_F(IkeModule, DatagramsAndTicksEnterTheEngine) {
    IKE_CFG_S cfg = Config(1);
    ASSERT_EQ(IKE_Init(&cfg), IKE_INIT_OK);
    auto heap = [](std::vector<uint8_t> b) {
        auto *p = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, b.size()));
        std::memcpy(p, b.data(), b.size());
        return p;
    };
    EXPECT_EQ(IKE_ProcessDataUp(heap({0xff}), 1), 0u);
    EXPECT_EQ(IKE_ProcessDataUp(heap({1, 2, 3, 4, 5}), 5), IKE_DATA_UP_FAILED);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "bad message length"));
    uint32_t events = timer_event_count();
    clock_.Advance(361000);
    IKE_ProcessTimer();  // the cookie secret's renewal fires and re-arms
    EXPECT_EQ(timer_event_count(), events);
    IKE_PFKEY_NOTIFY_S n{IKE_PFKEY_ACQUIRE, 0, 0, 0, 0};
    EXPECT_EQ(IKE_ProcessPFK(&n), 0u);
    n.ulMsgType = 7;
    EXPECT_EQ(IKE_ProcessPFK(&n), 1u);
    EXPECT_EQ(IKE_ProcessPFK(nullptr), IKE_PROCESS_MSG_INVALID);
    EXPECT_EQ(IKE_AddrInterfaceInit(), 0u);
    EXPECT_EQ(g_IKEOuterFunc.pfNotify, &IKE_SendNotify);
    EXPECT_EQ(IKE_SendNotify(0x80011, nullptr), 1u);
    IKE_DeleteAllSA_Proc();
    EXPECT_EQ(IKE_Release(), 0u);
}

TEST_F(IkeModule, DebugBufferDump) {
    std::vector<uint8_t> data(40);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<uint8_t>(i);
    }
    log_debug_buf("hdr", data.data(), data.size());
    log_debug_buf(nullptr, data.data(), data.size());
    std::vector<std::string> lines;
    for (const auto &l : log_.Lines()) {
        if (l.text.find("[IKE Debug]") != std::string::npos) {
            lines.push_back(l.text);
        }
    }
    if (DDM_Log_IsEnable(DDM_MOD_IKE, DDM_LOG_DEBUG) == 0) {
        EXPECT_TRUE(lines.empty());
        return;
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("hdr 00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617 18191a1b "
                            "1c1d1e1f]"),
              std::string::npos);
    EXPECT_NE(lines[1].find("hdr 20212223 24252627]"), std::string::npos);
}

// A tick thread and a receive thread enter the engine at once, as the
// platform's timer and the event loop do: the spl section serializes them.
int g_refusals = 0;
void CountRefusal(const message *, uint16_t, const drop_proto *) {
    g_refusals++;  // inside the spl section
}

TEST(IkeModuleThreads, TickAndDatagramsFromTwoThreads) {
    pelk::ipsc::StartPlatformForTest();
    IKE_SetOuterEntries(SendPacket, nullptr);
    IKE_CFG_S cfg{};
    cfg.stPolicy.usAuthMethod = 1;
    ASSERT_EQ(IKE_Init(&cfg), IKE_INIT_OK);
    message_notification_hook = CountRefusal;
    constexpr int kRounds = 300;
    std::thread tick([] {
        for (int i = 0; i < kRounds; i++) {
            IKE_ProcessTimer();
        }
    });
    std::thread rx([] {
        for (int i = 0; i < kRounds; i++) {
            uint8_t dgram[28] = {1,  2,  3, 4,    5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                                 15, 16, 0, 0x10, 2, 0, 0, 0, 0, 0,  0,  0,  0,  28};
            auto *p = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, sizeof(dgram)));
            std::memcpy(p, dgram, sizeof(dgram));
            (void)IKE_ProcessDataUp(p, sizeof(dgram));
        }
    });
    tick.join();
    rx.join();
    uint32_t level = 0;
    (void)VOS_SplImp(&level);
    EXPECT_EQ(g_refusals, kRounds);  // every one: INVALID_COOKIE
    (void)VOS_SplX(level);
    message_notification_hook = nullptr;
    EXPECT_EQ(IKE_Release(), 0u);
}

}  // namespace
