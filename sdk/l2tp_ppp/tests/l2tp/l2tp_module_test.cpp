// The controller's entries: configuration, ids, up-call registration, the
// service below (IPsec data plane or the L2TP-only socket), the socket
// receive path, start and stop.
#include <arpa/inet.h>

#include <cstring>

#include "sdk/l2tp_ppp/l2tp/l2tp_lock.h"
#include "sdk/l2tp_ppp/tests/l2tp/l2tp_test_util.h"

namespace {

using namespace l2tp_test;

class L2tpModuleTest : public L2tpTest {
protected:
    IPSC_CONFIG_S Config(uint32_t auth, const char *host = "lac-host") {
        IPSC_CONFIG_S c{};
        std::strcpy(c.szLnsAddr, "198.18.0.1");
        std::strcpy(c.szHostName, host);
        c.uiTunnelAuthSwitch = auth;
        std::strcpy(c.szTunnelPassword, "tunnel-secret");
        return c;
    }
    static bool AllZero(const char *p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (p[i] != 0) {
                return false;
            }
        }
        return true;
    }
    // The AVP types of a control datagram in order.
    static std::vector<uint16_t> AvpTypes(const Bytes &d) {
        std::vector<uint16_t> out;
        for (size_t at = 40; at + 6 <= d.size();) {
            const size_t len = Be16(d, at) & 0x3FF;
            out.push_back(Be16(d, at + 4));
            if (len < 6) {
                break;
            }
            at += len;
        }
        return out;
    }
};

TEST_F(L2tpModuleTest, ReadConfigTakesTheSettingsAndWipesThePassword) {
    struct Case {
        const char *name;
        uint32_t auth;
        const char *host;
        bool route_fails;
        uint32_t rc;
        const char *password;
    };
    const std::string host49(49, 'h');
    const std::string host50(50, 'h');
    const Case cases[] = {
        {"authentication on", 1, "lac-host", false, 0, "tunnel-secret"},
        {"switch 2 is kept but takes no password", 2, "lac-host", false, 0, ""},
        {"authentication off", 0, "lac-host", false, 0, ""},
        {"host name of 49", 1, host49.c_str(), false, 0, "tunnel-secret"},
        {"host name of 50 is refused", 1, host50.c_str(), false, 1, ""},
        {"no route to the LNS", 1, "lac-host", true, 1, ""},
    };
    for (const Case &c : cases) {
        GetSeen().Reset();
        GetSeen().route_fails = c.route_fails;
        IPSC_CONFIG_S config = Config(c.auth, c.host);
        EXPECT_EQ(L2TP_ReadConfig(&config), c.rc) << c.name;
        EXPECT_TRUE(AllZero(config.szTunnelPassword, sizeof config.szTunnelPassword)) << c.name;
        if (c.rc != 0) {
            continue;
        }
        EXPECT_EQ(g_stL2TPCfg.ulTunnelAuth, c.auth) << c.name;
        EXPECT_STREQ(g_stL2TPCfg.szPassword, c.password) << c.name;
        EXPECT_STREQ(g_stL2TPCfg.szHostName, c.host) << c.name;
        EXPECT_EQ(g_stL2TPCfg.aulLnsAddr[0], kLnsAddr);
        EXPECT_EQ(g_stL2TPCfg.ulLocalAddr, kLocalAddr);
        EXPECT_EQ(g_stL2TPCfg.usLnsNum, 1);
        EXPECT_EQ(g_stL2TPCfg.ulHelloInterval, 60u);
        EXPECT_EQ(g_stL2TPCfg.ulHideAvp, 0u);
    }
    ASSERT_EQ(GetSeen().reports.size(), 1u);
    EXPECT_EQ(GetSeen().reports[0].first, 0x80001u);
    EXPECT_EQ(GetSeen().reports[0].second, "get local IP by route table error");
    EXPECT_EQ(L2TP_ReadConfig(nullptr), 1u);
    EXPECT_TRUE(log_.Has(23, 3, "[Read configure failed][reason:invalid parameter][line:"));
    EXPECT_FALSE(log_.Dump().find("tunnel-secret") != std::string::npos);
}

TEST_F(L2tpModuleTest, LocalIdsComeFromOneRandomByte) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint16_t previous;
        uint16_t expected;
    };
    const Case cases[] = {
        {{0}, 0, 1},    {{200}, 0, 1},   {{57}, 0, 57}, {{199}, 199, 200},
        {{255}, 3, 55}, {{255}, 55, 56}, {{1}, 1, 2},
    };
    for (const Case &c : cases) {
        pelk::ipsc::ScriptedRandom scripted(c.bytes);
        pelk::ipsc::ScopedRandom use(&scripted);
        g_usCallID = c.previous;
        L2TP_GetLocalID();
        EXPECT_EQ(g_usCallID, c.expected) << int(c.bytes[0]) << " after " << c.previous;
        EXPECT_EQ(g_ulTunnelID, c.expected);
        EXPECT_EQ(scripted.drawn(), 1u);
    }
    pelk::ipsc::ScriptedRandom failing({9});
    failing.set_fail(true);
    pelk::ipsc::ScopedRandom use(&failing);
    L2TP_GetLocalID();
    EXPECT_EQ(g_usCallID, 1);
    EXPECT_EQ(g_ulTunnelID, 1u);
    EXPECT_TRUE(log_.Has(23, 2, "[L2TP Get local ID][get rand error]"));
}

TEST_F(L2tpModuleTest, ProcessMsgRegistersThreeTypesOnly) {
    const L2TP_ServiceFn service = g_L2TP2Service;
    const L2TP_MsgReg bad{3, reinterpret_cast<L2TP_Callback>(&L2TP_SendComplete)};
    EXPECT_EQ(L2TP_ProcessMsg(&bad), 1u);
    EXPECT_EQ(g_L2TP2Service, service);
    EXPECT_EQ(g_L2TP2Service, &L2TP_SendPacket);
    EXPECT_EQ(g_L2TPComplete, &L2TP_SendComplete);
    EXPECT_EQ(g_L2TPNotify, &L2TP_SendNotify);
    EXPECT_EQ(L2TP_ProcessMsg(nullptr), 1u);
    EXPECT_TRUE(log_.Has(23, 3, "[L2TP Process message failed][reason:invalid parameter]"));
}

// A packet handed down is the service wrapper's from the call on: without a
// service it ends there (the leak check of the sanitizer run holds it to
// that), and the callers free nothing of their own.
TEST_F(L2tpModuleTest, APacketHandedDownWithoutAServiceEndsInTheWrapper) {
    const L2TP_ServiceFn service = g_L2TP2Service;
    g_L2TP2Service = nullptr;
    EXPECT_EQ(L2TP2Service(Packet(Bytes(40, 0x45))), 1u);
    EXPECT_EQ(L2TP2Service(nullptr), 1u);
    g_L2TP2Service = service;
    EXPECT_TRUE(log_.Has(23, 3, "[Send to service failed][reason:invalid parameter]"));
    EXPECT_TRUE(GetSeen().ipsec.empty());
    EXPECT_TRUE(GetSeen().sock.empty());
}

TEST_F(L2tpModuleTest, SendPacketGoesToIpsecWholeOrToTheSocketStripped) {
    Bytes datagram(28, 0x45);
    const Bytes payload = FromHex("c802000c002a000000010002");
    datagram.insert(datagram.end(), payload.begin(), payload.end());

    GetSeen().vpn_type = 3;
    EXPECT_EQ(L2TP_SendPacket(Packet(datagram)), 0u);
    ASSERT_EQ(GetSeen().ipsec.size(), 1u);
    EXPECT_EQ(GetSeen().ipsec[0], datagram);
    EXPECT_TRUE(GetSeen().sock.empty());

    GetSeen().vpn_type = 1;
    EXPECT_EQ(L2TP_SendPacket(Packet(datagram)), 0u);
    ASSERT_EQ(GetSeen().sock.size(), 1u);
    EXPECT_EQ(GetSeen().sock[0], payload);

    // A datagram spread over blocks is made contiguous first.
    MBUF *chained = Packet(Bytes(datagram.begin(), datagram.begin() + 30), 0);
    ASSERT_NE(MBUF_AppendMemorySpace(chained, 2048, 0x17), nullptr);
    ASSERT_EQ(MBUF_CutTail(chained, 2048), 0u);
    ASSERT_EQ(MBUF_CopyDataFromBufferToMBuf(chained, 30, datagram.size() - 30, datagram.data() + 30,
                                            0x17),
              0u);
    EXPECT_EQ(L2TP_SendPacket(chained), 0u);
    ASSERT_EQ(GetSeen().sock.size(), 2u);
    EXPECT_EQ(GetSeen().sock[1], payload);

    GetSeen().sock_send_fails = true;
    EXPECT_EQ(L2TP_Sock_Send(Packet(datagram)), 1u);
    EXPECT_EQ(L2TP_Sock_Send(Packet(Bytes(20, 1))), 1u) << "no room for the head";
    EXPECT_EQ(L2TP_SendPacket(nullptr), 1u);
}

TEST_F(L2tpModuleTest, SocketReceiveRebuildsTheHead) {
    L2TP_SockRecord record{};
    record.uiPeerAddr = kLnsAddr;
    record.usPeerPort = htons(1701);
    record.uiLocalAddr = kLocalAddr;
    record.usLocalPort = htons(1702);
    const Bytes payload = FromHex("c802000c0011000000000001");
    L2TP_Sock_Receive(payload.data(), static_cast<int64_t>(payload.size()), &record);
    ASSERT_EQ(GetSeen().dispatched.size(), 1u);
    const Bytes &d = GetSeen().dispatched[0];
    ASSERT_EQ(d.size(), payload.size() + 28);
    EXPECT_EQ(ToHex(Bytes(d.begin(), d.begin() + 28)),
              "45000028000000000411"
              "0000"
              "c6120001"
              "c612000a"
              "06a5"
              "06a6"
              "0014"
              "0000");
    EXPECT_EQ(Bytes(d.begin() + 28, d.end()), payload);

    L2TP_Sock_Receive(payload.data(), -1, &record);
    L2TP_Sock_Receive(payload.data(), 2021, &record);
    L2TP_Sock_Receive(payload.data(), 4, nullptr);
    EXPECT_EQ(GetSeen().dispatched.size(), 1u);
    EXPECT_TRUE(log_.Has(23, 3, "[Receive L2TP CB failed][reason:invalid parameter]"));
}

TEST_F(L2tpModuleTest, TaskStartOpensTheSocketOnlyWithoutIpsec) {
    GetSeen().vpn_type = 3;
    EXPECT_EQ(L2TP_TaskRun_Init(), 0u);
    EXPECT_EQ(GetSeen().opens, 0);
    GetSeen().vpn_type = 1;
    EXPECT_EQ(L2TP_TaskRun_Init(), 0u);
    EXPECT_EQ(GetSeen().opens, 1);
    EXPECT_EQ(g_stL2TPSockinfo.uiPeerAddr, kLnsAddr);
    L2TP_TaskRun_UnInit();
    EXPECT_EQ(GetSeen().closes, 1);
    EXPECT_EQ(g_stL2TPSockinfo.uiPeerAddr, 0u);
    GetSeen().sock_open_fails = true;
    EXPECT_EQ(L2TP_TaskRun_Init(), 1u);
    EXPECT_TRUE(log_.Has(23, 3, "[Init L2TP task failed][reason:init l2tp UDP error]"));
}

TEST_F(L2tpModuleTest, InitSendsTheSccrqAndReleaseTheStopccn) {
    pelk::ipsc::ScriptedRandom scripted({57, 0x10, 0x20, 0x30});
    pelk::ipsc::ScopedRandom use(&scripted);
    IPSC_CONFIG_S config = Config(1);
    ASSERT_EQ(L2TP_ReadConfig(&config), 0u);
    g_stL2TPCfg.usLocalPort = 1701;
    ASSERT_EQ(L2TP_Init(&g_stL2TPCfg), 0u);
    EXPECT_TRUE(AllZero(g_stL2TPCfg.szPassword, sizeof g_stL2TPCfg.szPassword));
    ASSERT_NE(g_pstTunnel, nullptr);
    EXPECT_EQ(g_pstTunnel->uiState, L2TP_TUNNEL_WAIT_CTL_REPLY);
    EXPECT_EQ(g_ulTunnelID, 57u);

    auto sent = GetSeen().Ipsec();
    ASSERT_EQ(sent.size(), 1u);
    const Bytes &sccrq = sent[0];
    EXPECT_EQ(Be16(sccrq, 4), 1000) << "the first datagram after the open";
    EXPECT_TRUE(UdpChecksumGood(sccrq));
    EXPECT_EQ(ToHex(Bytes(sccrq.begin() + 28, sccrq.begin() + 40)),
              ToHex(FromHex("c802")) +
                  ToHex(Bytes{static_cast<uint8_t>((sccrq.size() - 28) >> 8),
                              static_cast<uint8_t>(sccrq.size() - 28)}) +
                  "000000000000" + "0000");
    EXPECT_EQ(AvpTypes(sccrq), (std::vector<uint16_t>{0, 2, 7, 8, 3, 9, 10, 11}));
    // The challenge is fresh random bytes and the expected answer is
    // MD5(2 || secret || challenge).
    const size_t challenge_at = sccrq.size() - 16;
    const Bytes challenge(sccrq.begin() + static_cast<long>(challenge_at), sccrq.end());
    EXPECT_EQ(ToHex(challenge), "10203039102030391020303910203039");
    Bytes expected = {2};
    const std::string secret = "tunnel-secret";
    expected.insert(expected.end(), secret.begin(), secret.end());
    expected.insert(expected.end(), challenge.begin(), challenge.end());
    EXPECT_EQ(ToHex(g_pstTunnel->stLocalChallenge.aucResponse, 16), ToHex(Md5(expected)));
    EXPECT_EQ(log_.Dump().find("tunnel-secret"), std::string::npos);
    EXPECT_EQ(log_.Dump().find(ToHex(Md5(expected))), std::string::npos);

    ASSERT_EQ(L2TP_Release(), 0u);
    sent = GetSeen().Ipsec();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(MessageTypeOf(sent[1]), L2TP_MSG_STOPCCN);
    EXPECT_EQ(ToHex(Bytes(sent[1].end() - 4, sent[1].end())), "00020000") << "result code 2";
    EXPECT_EQ(g_pstTunnel, nullptr);
    EXPECT_EQ(g_usTunnelID, 0);
    EXPECT_EQ(clock_.LiveTimers(), 0u);
    // Without a tunnel a stop does nothing and keeps the ids.
    EXPECT_EQ(L2TP_Stop(), 0u);
    EXPECT_EQ(g_ulTunnelID, 57u);
}

TEST_F(L2tpModuleTest, AStopWhoseStopccnCannotLeaveStillFreesTheTunnel) {
    {
        const L2TP_LockGuard guard(L2TP_Lock());
        L2TP_Tunnel *tunnel = InstallTunnel(2);
        ASSERT_EQ(SendHello(tunnel), 0u);
        ASSERT_EQ(SendHello(tunnel), 0u);
    }
    EXPECT_EQ(L2TP_Release(), 1u) << "the full window refuses the StopCCN";
    EXPECT_TRUE(log_.Has(23, 2, "[L2TP Stop][send stopCCN failed]"));
    EXPECT_EQ(g_pstTunnel, nullptr);
    EXPECT_EQ(g_usTunnelID, 0);
    EXPECT_EQ(clock_.LiveTimers(), 0u);
    for (const Bytes &d : GetSeen().Ipsec()) {
        EXPECT_NE(MessageTypeOf(d), L2TP_MSG_STOPCCN);
    }
}

TEST_F(L2tpModuleTest, TaskStopWipesEverySecretCopy) {
    IPSC_CONFIG_S config = Config(1);
    ASSERT_EQ(L2TP_ReadConfig(&config), 0u);
    ASSERT_EQ(L2TP_Init(&g_stL2TPCfg), 0u);
    EXPECT_STREQ(g_stVpdnGroup.szPassword, "tunnel-secret");
    L2TP_TaskRun_UnInit();
    EXPECT_TRUE(AllZero(g_stVpdnGroup.szPassword, sizeof g_stVpdnGroup.szPassword));
    EXPECT_TRUE(AllZero(g_stL2TPCfg.szPassword, sizeof g_stL2TPCfg.szPassword));
    EXPECT_EQ(g_pstTunnel, nullptr);
}

TEST_F(L2tpModuleTest, StartFailuresAreReported) {
    L2TP_Config config{};
    config.usLnsNum = 5;
    std::strcpy(config.szPassword, "pw");
    EXPECT_EQ(L2TP_Init(&config), 1u);
    EXPECT_TRUE(log_.Has(23, 3, "lns ip address number max"));
    EXPECT_TRUE(AllZero(config.szPassword, sizeof config.szPassword));

    // A host name the Host Name AVP cannot carry fails the SCCRQ.
    config = L2TP_Config{};
    config.usLnsNum = 1;
    config.aulLnsAddr[0] = kLnsAddr;
    config.ulLocalAddr = kLocalAddr;
    std::memset(config.szHostName, 'h', 60);
    EXPECT_EQ(L2TP_Init(&config), 1u);
    EXPECT_EQ(g_pstTunnel, nullptr);
    // The call-up reports first, the start after it; the controller passes
    // only the first failure of a connection to the client.
    ASSERT_EQ(GetSeen().steps.size(), 2u);
    EXPECT_EQ(GetSeen().steps[0], (std::pair<uint32_t, uint64_t>{6, 0x8001F}));
    EXPECT_EQ(GetSeen().step_texts[0], "L2TP call up failed!");
    EXPECT_EQ(GetSeen().steps[1], (std::pair<uint32_t, uint64_t>{6, 0x8001F}));
    EXPECT_EQ(GetSeen().step_texts[1], " L2TP Negotiate Start Failed!");
    EXPECT_EQ(std::string(g_acNotifyMsg), " L2TP Negotiate Start Failed!");
    EXPECT_TRUE(GetSeen().Ipsec().empty());
    EXPECT_EQ(L2TP_Init(nullptr), 1u);
}

TEST_F(L2tpModuleTest, UpCallsPostTheirSteps) {
    EXPECT_EQ(L2TPComplete(0x2000), 0u);
    const std::string long_text(600, 'x');
    L2TP_Send_ErrorCodeNofity(0x8001D, long_text.c_str());
    L2TP_Send_ErrorCodeNofity(0x8001D, nullptr);
    ASSERT_EQ(GetSeen().steps.size(), 2u);
    EXPECT_EQ(GetSeen().steps[0], (std::pair<uint32_t, uint64_t>{5, 0}));
    EXPECT_EQ(GetSeen().steps[1], (std::pair<uint32_t, uint64_t>{6, 0x8001D}));
    EXPECT_EQ(GetSeen().step_texts[1].size(), 511u);
    EXPECT_TRUE(log_.Has(23, 3, "[Send notify  failed][reason:invalid parameter]"));
    MBUF *frame = Packet(Bytes{1});
    EXPECT_EQ(L2TP2PPP(frame, 1), 1u) << "no PPP registered: the caller keeps the frame";
    (void)MBUF_Destroy(frame);
    EXPECT_TRUE(log_.Has(23, 3, "[Send to ppp failed][reason:invalid parameter]"));
}

TEST_F(L2tpModuleTest, AReceivedAcknowledgementEmptiesTheWindow) {
    GetSeen().vpn_type = 1;
    {
        const L2TP_LockGuard guard(L2TP_Lock());
        L2TP_Tunnel *tunnel = InstallTunnel();
        ASSERT_EQ(SendHello(tunnel), 0u);
        ASSERT_EQ(SendHello(tunnel), 0u);
    }
    L2TP_SetControllerOps(nullptr);
    RegisterDoubles();
    L2TP_ControllerOps ops = L2TP_GetControllerOps();
    ops.pfRecvDispatch = nullptr;  // straight into L2TP_ProcessDataUp
    L2TP_SetControllerOps(&ops);
    L2TP_SockRecord record{};
    const Bytes zlb = FromHex("c802000c0011000000000002");
    L2TP_Sock_Receive(zlb.data(), static_cast<int64_t>(zlb.size()), &record);
    EXPECT_EQ(g_pstTunnel->ulSendLow, 2u);
    EXPECT_EQ(clock_.LiveTimers(), 0u);
    const Bytes wrong = FromHex("c802000c0012000000000002");
    L2TP_Sock_Receive(wrong.data(), static_cast<int64_t>(wrong.size()), &record);
    EXPECT_TRUE(log_.Has(23, 3, "invalid tunnelID"));
}

}  // namespace
