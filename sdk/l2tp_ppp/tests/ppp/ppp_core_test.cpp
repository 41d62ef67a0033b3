// The core: the PPP head, demultiplexing, Protocol-Reject, the data path,
// opening and closing.
#include <cstring>

#include "sdk/l2tp_ppp/ppp/ppp_timer.h"
#include "sdk/l2tp_ppp/tests/ppp/ppp_test_util.h"

namespace {

using namespace ppp_test;

class PppCoreTest : public PppTest {};

TEST_F(PppCoreTest, HeadsAreReadAsRfc1661Allows) {
    struct Case {
        const char *name;
        Bytes frame;
        uint32_t head;
        uint16_t protocol;
    };
    const std::vector<Case> cases = {
        {"full", FromHex("FF 03 C0 21 01"), 4, 0xC021},
        {"no address and control", FromHex("C0 21 01"), 2, 0xC021},
        {"compressed protocol", FromHex("21 45"), 1, 0x0021},
        {"compressed after FF 03", FromHex("FF 03 21 45"), 3, 0x0021},
        {"bad control", FromHex("FF 05 C0 21"), 0, 0},
        {"cut protocol", FromHex("FF 03 C0"), 0, 0},
        {"empty", {}, 0, 0},
    };
    for (const Case &c : cases) {
        PPP_Info cb{};
        uint16_t protocol = 0;
        EXPECT_EQ(PPP_Core_GetProtocol(&cb, c.frame.data(), static_cast<uint32_t>(c.frame.size()),
                                       &protocol),
                  c.head)
            << c.name;
        if (c.head != 0) {
            EXPECT_EQ(protocol, c.protocol) << c.name;
        }
    }
}

TEST_F(PppCoreTest, BadControlByteIsCountedAndNotAnswered) {
    Open(1);
    (void)OpenLcp();
    const uint32_t before = g_stPppInfo.ulBadAddressCount;
    Inject(FromHex("FF 05 C0 21 09 01 00 08 00 00 00 00"));
    EXPECT_EQ(g_stPppInfo.ulBadAddressCount, before + 1);
    EXPECT_TRUE(Take().empty());
}

TEST_F(PppCoreTest, UnknownProtocolInOpenedGetsAProtocolRejectOfExactlyItsNumber) {
    Open(1);
    (void)OpenLcp();
    const uint8_t next = g_stPppInfo.pstLcpInfo->stFsm.ucPktId;
    Inject(FromHex("FF 03 80 FD 01 01 00 04"));
    const auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].protocol, 0xC021);
    EXPECT_EQ(sent[0].code, 8);
    EXPECT_EQ(sent[0].id, next);
    EXPECT_EQ(sent[0].data, FromHex("80 FD"));
    EXPECT_EQ(g_stPppInfo.pstLcpInfo->stFsm.ucPktId, static_cast<uint8_t>(next + 1));
}

TEST_F(PppCoreTest, UnknownProtocolBeforeOpenedAndEarlyNcpFramesAreDroppedSilently) {
    Open(0);
    (void)Take();
    Inject(FromHex("FF 03 80 FD 01 01 00 04"));
    Inject(Frame(0x8021, 1, 1, FromHex("03 06 C6 33 64 01")));
    Inject(Frame(0xC023, 2, 1, FromHex("00")));  // PAP outside the authenticate phase
    EXPECT_TRUE(Take().empty());
}

TEST_F(PppCoreTest, PapFrameWithoutRecordInTheAuthenticatePhaseIsProtocolRejected) {
    Open(1);  // CHAP credentials: the peer asks for CHAP
    OpenLcpWithAuth(FromHex("03 05 C2 23 05"));
    ASSERT_EQ(g_stPppInfo.lPhase, PPP_PHASE_AUTHENTICATE);
    (void)Take();
    Inject(Frame(0xC023, 2, 1, FromHex("00")));
    const auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, 8);
    EXPECT_EQ(sent[0].data, FromHex("C0 23"));
}

TEST_F(PppCoreTest, NegotiationFramesAbove200BytesAreDropped) {
    Open(1);
    (void)OpenLcp();
    Bytes echo = Frame(0xC021, 9, 7, Bytes(192, 0xAB));  // 200 bytes in all
    ASSERT_EQ(echo.size(), 200u);
    Inject(echo);
    auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, 10);
    EXPECT_EQ(sent[0].data.size(), 192u);
    Bytes big = Frame(0xC021, 9, 8, Bytes(193, 0xAB));
    Inject(big);
    EXPECT_TRUE(Take().empty());
    EXPECT_TRUE(log_.Has(24, 3, "receive a too long negotiate packet,drop it"));
}

TEST_F(PppCoreTest, IpPacketsFlowOnlyWhileIpcpIsOpenedAndAreCounted) {
    Open(1);
    (void)OpenLcp();
    const Bytes ip = FromHex("45 00 00 14 00 00 00 00 40 11 00 00 C0 00 02 05 C6 33 64 01");
    Bytes frame = FromHex("FF 03 00 21");
    frame.insert(frame.end(), ip.begin(), ip.end());
    Inject(frame);
    ASSERT_EQ(PPP_ProcessDataDown(Packet(ip), ip.size()), 0u);
    {
        const std::lock_guard lock(GetSeen().mu);
        EXPECT_TRUE(GetSeen().ip_up.empty());
    }
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(g_stPppInfo.ulInPackets, 0u);

    OpenIpcp();
    (void)Take();
    Inject(frame);
    {
        const std::lock_guard lock(GetSeen().mu);
        ASSERT_EQ(GetSeen().ip_up.size(), 1u);
        EXPECT_EQ(GetSeen().ip_up[0], ip);
    }
    EXPECT_EQ(g_stPppInfo.ulInOctets, ip.size());
    EXPECT_EQ(g_stPppInfo.ulInPackets, 1u);
    // Outbound: in place when the headroom allows, in a block in front when not.
    for (uint64_t headroom : {100u, 0u}) {
        ASSERT_EQ(PPP_ProcessDataDown(Packet(ip, headroom), ip.size()), 0u);
        const auto sent = Take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].raw, frame) << "headroom " << headroom;
    }
    EXPECT_EQ(g_stPppInfo.ulOutPackets, 2u);
    EXPECT_EQ(g_stPppInfo.ulOutOctets, 2 * ip.size());
}

TEST_F(PppCoreTest, InvalidAuthModeFailsTheOpenAndLeavesNothingAllocated) {
    const uint64_t before = pelk::ipsc::EngineMemoryFree();
    PPP_ModuleCfg cfg{};
    std::strcpy(cfg.szUserName, "user");
    std::strcpy(cfg.szPassword, "pw");
    cfg.ulAuthMode = 2;
    EXPECT_EQ(PPP_Init(&cfg), 1u);
    EXPECT_TRUE(log_.Has(24, 3, "[Init configure info failed][reason:invalid auth mode]"));
    EXPECT_EQ(g_stPppInfo.pstLcpInfo, nullptr);
    EXPECT_EQ(g_stPppInfo.pstConfig, nullptr);
    EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), before);
    EXPECT_TRUE(Take().empty());
}

TEST_F(PppCoreTest, AfterReleaseNoTimerRunsAndNothingIsLeft) {
    Open(0);
    OpenLcpWithAuth(FromHex("03 04 C0 23"));  // PAP running, its timer armed
    ASSERT_NE(g_stPppInfo.pstPapInfo, nullptr);
    ASSERT_GT(PPP_TimersRunning(), 1u);
    ASSERT_EQ(PPP_Release(), 0u);
    EXPECT_EQ(PPP_TimersRunning(), 0u);
    EXPECT_EQ(clock_.LiveTimers(), 0u);
    EXPECT_EQ(g_stPppInfo.pstLcpInfo, nullptr);
    EXPECT_EQ(g_stPppInfo.pstPapInfo, nullptr);
    (void)Take();
    clock_.Advance(120000);
    EXPECT_TRUE(Take().empty());
}

TEST_F(PppCoreTest, SecondStartPastStartingChangesNothing) {
    Open(1);
    (void)Take();
    ASSERT_EQ(PPP_Start(), 0u);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(LcpState(), PPP_STATE_REQSENT);
}

TEST_F(PppCoreTest, MagicNumberIsNeverZero) {
    pelk::ipsc::ScriptedRandom zeros({0, 0, 0, 0});
    {
        pelk::ipsc::ScopedRandom use(&zeros);
        for (int i = 0; i < 100; ++i) {
            EXPECT_NE(PPP_GetMagicNumber(), 0u);
        }
    }
}

TEST_F(PppCoreTest, NegotiationResultBeforeIpcpWritesNothing) {
    PPP_NegoResult result{7, 7, 7, 7, 7, 7, 7};
    EXPECT_EQ(PPP_GetNegoResult(&result), 1u);
    EXPECT_EQ(result.ulOwnAddr, 7u);
    EXPECT_TRUE(log_.Has(24, 3, "[Get negotiation result failed][reason:invalid parameter]"));
}

}  // namespace
