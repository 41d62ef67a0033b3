// The send window, retransmission on the manual clock, ZLB acknowledgements
// and data output.
#include "platform/core/vos_compat_mem.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_lock.h"
#include "sdk/l2tp_ppp/tests/l2tp/l2tp_test_util.h"

namespace {

using namespace l2tp_test;

class L2tpOutputTest : public L2tpTest {};

TEST_F(L2tpOutputTest, FullWindowRefusesAndResendsItEveryThirtiethRefusal) {
    L2TP_Tunnel *tunnel = InstallTunnel(4);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(SendHello(tunnel), 0u);
    }
    auto sent = Take();
    ASSERT_EQ(sent.size(), 4u);
    for (uint16_t i = 0; i < 4; ++i) {
        EXPECT_EQ(NsOf(sent[i]), i);
        EXPECT_EQ(MessageTypeOf(sent[i]), L2TP_MSG_HELLO);
        EXPECT_TRUE(UdpChecksumGood(sent[i]));
    }
    EXPECT_EQ(tunnel->ulNs, 4u);

    // The first refusal resends the whole window, oldest first.
    EXPECT_EQ(SendHello(tunnel), 1u);
    sent = Take();
    ASSERT_EQ(sent.size(), 4u);
    for (uint16_t i = 0; i < 4; ++i) {
        EXPECT_EQ(NsOf(sent[i]), i);
    }
    EXPECT_TRUE(log_.Has(23, 3, "[Send control message failed][reason:compare error]"));
    // The next 29 only refuse.
    for (int i = 0; i < 29; ++i) {
        EXPECT_EQ(SendHello(tunnel), 1u);
    }
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(tunnel->ulNs, 4u);
    // The 31st resends again.
    EXPECT_EQ(SendHello(tunnel), 1u);
    EXPECT_EQ(Take().size(), 4u);
    EXPECT_EQ(L2TP_RefusedSends(), 31u);
}

TEST_F(L2tpOutputTest, RetransmissionResendsTheWindowWithTheCurrentNrAndFreshIds) {
    L2TP_Tunnel *tunnel = InstallTunnel();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(SendHello(tunnel), 0u);
    }
    const auto first = Take();
    ASSERT_EQ(first.size(), 3u);
    tunnel->ulNr = 5;  // messages received meanwhile
    clock_.Advance(999);
    EXPECT_TRUE(Take().empty());
    clock_.Advance(1);
    const auto again = Take();
    ASSERT_EQ(again.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(NsOf(again[i]), i);
        EXPECT_EQ(NrOf(first[i]), 0);
        EXPECT_EQ(NrOf(again[i]), 5) << "a resend carries the Nr of now";
        EXPECT_NE(Be16(again[i], 4), Be16(first[i], 4)) << "and a fresh identification";
        EXPECT_TRUE(IpChecksumGood(again[i]));
        EXPECT_TRUE(UdpChecksumGood(again[i]));
    }
    EXPECT_EQ(Be16(again[0], 4), Be16(first[2], 4) + 1);
    EXPECT_EQ(tunnel->usRetransRounds, 1);
}

TEST_F(L2tpOutputTest, TenRoundsWithoutAcknowledgementEndTheTunnel) {
    L2TP_Tunnel *tunnel = InstallTunnel();
    ASSERT_EQ(SendHello(tunnel), 0u);
    ASSERT_EQ(SendHello(tunnel), 0u);
    (void)Take();
    for (int round = 1; round <= 10; ++round) {
        clock_.Advance(1000);
        const auto resent = Take();
        ASSERT_EQ(resent.size(), 2u) << "round " << round;
        ASSERT_NE(g_pstTunnel, nullptr);
    }
    EXPECT_TRUE(GetSeen().steps.empty());
    clock_.Advance(1000);
    const auto last = Take();
    ASSERT_EQ(last.size(), 1u) << "one StopCCN, never retransmitted";
    const Bytes &stop = last[0];
    EXPECT_EQ(MessageTypeOf(stop), L2TP_MSG_STOPCCN);
    EXPECT_EQ(Be16(stop, 28 + 4), 42) << "to the peer's tunnel";
    EXPECT_EQ(NsOf(stop), 2);
    // Message Type, Assigned Tunnel ID 17, Result Code 1 with error code 0.
    EXPECT_EQ(ToHex(Bytes(stop.begin() + 40, stop.end())),
              "80080000000000048008000000090011800a0000000100010000");
    EXPECT_EQ(g_pstTunnel, nullptr);
    ASSERT_EQ(GetSeen().steps.size(), 1u);
    EXPECT_EQ(GetSeen().steps[0], (std::pair<uint32_t, uint64_t>{6, 0x8001A}));
    EXPECT_EQ(GetSeen().step_texts[0], "L2TP Resend control message more than max times");
    EXPECT_EQ(clock_.LiveTimers(), 0u);
    clock_.Advance(5000);
    EXPECT_TRUE(Take().empty());
}

TEST_F(L2tpOutputTest, AnAcknowledgementResetsTheRounds) {
    L2TP_Tunnel *tunnel = InstallTunnel();
    ASSERT_EQ(SendHello(tunnel), 0u);
    for (int i = 0; i < 7; ++i) {
        clock_.Advance(1000);
    }
    EXPECT_EQ(tunnel->usRetransRounds, 7);
    ASSERT_EQ(L2TP_HandleCtrlAck(1, tunnel), 0u);
    EXPECT_EQ(tunnel->usRetransRounds, 0);
    EXPECT_EQ(tunnel->ulSendLow, 1u);
    EXPECT_EQ(tunnel->apstSendRing[0], nullptr);
    EXPECT_EQ(clock_.LiveTimers(), 0u) << "an empty window stops the timer";
    ASSERT_EQ(SendHello(tunnel), 0u);
    for (int i = 0; i < 10; ++i) {
        clock_.Advance(1000);
        ASSERT_EQ(g_pstTunnel, tunnel);
    }
    clock_.Advance(1000);
    EXPECT_EQ(g_pstTunnel, nullptr);
}

TEST_F(L2tpOutputTest, TimerIdsOutsideTheRangeOrOfAnotherTunnelDoNothing) {
    L2TP_Tunnel *tunnel = InstallTunnel();
    ASSERT_EQ(SendHello(tunnel), 0u);
    (void)Take();
    const kzqs_timer_id armed = tunnel->ulRetransTimer;
    for (uint64_t id : {0ULL, 201ULL, 18ULL}) {
        L2TP_CtrlAckTimeout(id);
        EXPECT_TRUE(Take().empty()) << id;
        EXPECT_EQ(tunnel->ulRetransTimer, armed) << id;
        EXPECT_EQ(tunnel->usRetransRounds, 0) << id;
    }
}

TEST_F(L2tpOutputTest, ADeliveryOfAReplacedTimerDoesNothing) {
    L2TP_Tunnel *tunnel = InstallTunnel();
    ASSERT_EQ(SendHello(tunnel), 0u);
    void *stale = L2TP_RetransTimerArg(tunnel);
    ASSERT_EQ(L2TP_HandleCtrlAck(1, tunnel), 0u);
    ASSERT_EQ(SendHello(tunnel), 0u);
    (void)Take();
    const kzqs_timer_id armed = tunnel->ulRetransTimer;
    L2TP_RetransTimerFired(stale);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(tunnel->ulRetransTimer, armed);
    L2TP_RetransTimerFired(L2TP_RetransTimerArg(tunnel));
    const auto resent = Take();
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(NsOf(resent[0]), 1);
}

TEST_F(L2tpOutputTest, AClosingTunnelSendsNothingAndStopsRetransmitting) {
    L2TP_Tunnel *tunnel = InstallTunnel();
    ASSERT_EQ(SendHello(tunnel), 0u);
    (void)Take();
    tunnel->uiState = L2TP_TUNNEL_STOP_SENT;
    EXPECT_EQ(SendHello(tunnel), 1u);
    clock_.Advance(1000);
    EXPECT_TRUE(Take().empty());
    EXPECT_TRUE(log_.Has(23, 2, "the tunnel state is abnormal"));
    EXPECT_EQ(clock_.LiveTimers(), 0u);
}

TEST_F(L2tpOutputTest, ZlbCarriesTheGivenCountersAndIsNotStored) {
    L2TP_Tunnel *tunnel = InstallTunnel();
    tunnel->ulNs = 3;
    tunnel->ulSendLow = 3;
    ASSERT_EQ(L2TP_SendZLBMsg(17, 0, 3, 9, nullptr, 1), 0u);
    auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 40u);
    EXPECT_EQ(ToHex(Bytes(sent[0].begin() + 28, sent[0].end())), "c802000c002a000000030009");
    EXPECT_TRUE(UdpChecksumGood(sent[0]));
    EXPECT_EQ(tunnel->ulNs, 3u);
    EXPECT_EQ(clock_.LiveTimers(), 0u);

    L2TP_Call call{};
    call.usPeerCallID = 0x77;
    g_pstCall = &call;
    ASSERT_EQ(L2TP_SendZLBMsg(17, 0, 3, 9, nullptr, 1), 0u);
    g_pstCall = nullptr;
    sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Be16(sent[0], 28 + 6), 0x77);

    L2TP_ParaInit();
    EXPECT_EQ(L2TP_SendZLBMsg(17, 0, 3, 9, nullptr, 1), 1u);
    EXPECT_TRUE(log_.Has(23, 3, "[Send ZLB message failed][reason:tunnel is null]"));
}

class L2tpDataOutputTest : public L2tpOutputTest {
protected:
    void SetUp() override {
        L2tpOutputTest::SetUp();
        tunnel_ = InstallTunnel();
        call_ = new L2TP_Call{};
        call_->uiState = L2TP_CALL_ESTABLISHED;
        call_->usLocalCallID = 17;
        call_->usPeerCallID = 0x55;
        call_->pstTunnel = tunnel_;
        g_pstCall = call_;
        g_usLocalCallID = 17;
    }
    L2TP_Tunnel *tunnel_ = nullptr;
    L2TP_Call *call_ = nullptr;
    const Bytes frame_ = FromHex("c02101010004");
};

TEST_F(L2tpDataOutputTest, SequencedFramesCarryTheirNsInATenByteHeader) {
    call_->ulDataSeq = 1;
    call_->ulDataNr = 4;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(L2TP_DataOutput(17, Packet(frame_)), 0u);
    }
    const auto sent = Take();
    ASSERT_EQ(sent.size(), 3u);
    for (uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].size(), 28 + 10 + frame_.size());
        EXPECT_EQ(
            ToHex(Bytes(sent[i].begin() + 28, sent[i].begin() + 38)),
            ToHex(FromHex("0802 002a 0055")) + ToHex(Bytes{0, static_cast<uint8_t>(i), 0, 4}));
        EXPECT_EQ(ToHex(Bytes(sent[i].begin() + 38, sent[i].end())), ToHex(frame_));
        EXPECT_EQ(Be16(sent[i], 26), 0) << "data go without UDP checksum";
        EXPECT_TRUE(IpChecksumGood(sent[i]));
    }
    EXPECT_EQ(call_->ulDataNs, 3u);
}

TEST_F(L2tpDataOutputTest, UnsequencedFramesHaveASixByteHeader) {
    ASSERT_EQ(L2TP_DataOutput(17, Packet(frame_)), 0u);
    const auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(ToHex(sent[0]).substr(56), "0002002a0055" + ToHex(frame_));
    EXPECT_EQ(Be16(sent[0], 2), 28 + 6 + frame_.size());
}

TEST_F(L2tpDataOutputTest, AFrameWithoutHeadroomOrInASharedBlockGetsABlockInFront) {
    ASSERT_EQ(L2TP_DataOutput(17, Packet(frame_, 0)), 0u);
    MBUF *shared = Packet(frame_);
    const bool counted =
        pelk::ipsc::ShareBlockForTest(shared->stDataBlockDescriptor.pucDataBlock) == 0;
    uint8_t *block = shared->stDataBlockDescriptor.pucDataBlock;
    ASSERT_EQ(L2TP_DataOutput(17, shared), 0u);
    if (counted) {
        (void)VOS_Free(block);  // the second holder lets go
    }
    const auto sent = Take();
    ASSERT_EQ(sent.size(), 2u);
    for (const Bytes &d : sent) {
        EXPECT_EQ(ToHex(d).substr(56), "0002002a0055" + ToHex(frame_));
    }
}

TEST_F(L2tpDataOutputTest, FramesOfACallNotEstablishedAreDropped) {
    call_->uiState = 8;
    EXPECT_EQ(L2TP_DataOutput(17, Packet(frame_)), 1u);
    EXPECT_TRUE(log_.Has(23, 3, "call 17 NOT established when data output"));
    call_->uiState = L2TP_CALL_ESTABLISHED;
    EXPECT_EQ(L2TP_DataOutput(0, Packet(frame_)), 1u);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(L2TP_ProcessDataDown(Packet(frame_), frame_.size()), 0u);
    EXPECT_EQ(Take().size(), 1u);
}

}  // namespace
