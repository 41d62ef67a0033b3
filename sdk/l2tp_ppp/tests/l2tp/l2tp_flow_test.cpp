// The input: classification and length checks, the control channel's
// Ns/Nr rules with the delayed acknowledgement, the repeated-Nr resend and
// the resynchronising HELLO, and data sequencing with reordering.
#include "sdk/l2tp_ppp/l2tp/l2tp_input.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_lock.h"
#include "sdk/l2tp_ppp/tests/l2tp/l2tp_test_util.h"

namespace {

using namespace l2tp_test;

class L2tpFlowTest : public L2tpTest {
protected:
    uint16_t Tid() const { return static_cast<uint16_t>(g_ulTunnelID); }
    uint16_t Sid() const { return g_usLocalCallID; }
    // A peer HELLO with the next Ns.
    uint32_t PeerHello(uint16_t ns, uint16_t nr) {
        return Deliver(PeerCtrl(Tid(), 0, ns, nr, L2TP_MSG_HELLO));
    }
    // First byte of each frame PPP received.
    std::vector<int> Frames() {
        std::vector<int> out;
        for (const auto &f : PppFrames()) {
            out.push_back(f.empty() ? -1 : f[0]);
        }
        return out;
    }
};

TEST_F(L2tpFlowTest, MessageLengthsAtTheBounds) {
    StartLayer();
    EstablishCall();
    // Data messages: a 6-byte header and a frame.
    const std::vector<std::pair<size_t, bool>> cases = {
        {6, false}, {7, true}, {2047, true}, {2048, false}};
    for (const auto &[length, passes] : cases) {
        SCOPED_TRACE(length);
        PppFrames().clear();
        const Bytes frame(length - 6, 0x21);
        const uint32_t rc = Deliver(PeerData(Tid(), Sid(), frame));
        EXPECT_EQ(rc, passes ? 0u : 1u);
        ASSERT_EQ(PppFrames().size(), passes ? 1u : 0u);
        if (passes) {
            EXPECT_EQ(PppFrames()[0], frame) << "the frame goes up without the L2TP header";
        }
    }
    EXPECT_TRUE(log_.Has(23, 3, "received message length too long or too short"));
}

TEST_F(L2tpFlowTest, ClassificationByFlags) {
    StartLayer();
    EstablishCall();
    // A data message with L: its length field must match.
    Bytes with_length{0x40, 0x02, 0x00, 0x0B, 0, 0, 0, 0, 0x21, 0x22, 0x23};
    with_length[4] = static_cast<uint8_t>(Tid() >> 8);
    with_length[5] = static_cast<uint8_t>(Tid());
    with_length[6] = static_cast<uint8_t>(Sid() >> 8);
    with_length[7] = static_cast<uint8_t>(Sid());
    EXPECT_EQ(Deliver(with_length), 0u);
    ASSERT_EQ(PppFrames().size(), 1u);
    EXPECT_EQ(PppFrames()[0], (Bytes{0x21, 0x22, 0x23}));
    Bytes wrong_length = with_length;
    wrong_length[3] = 0x0C;
    EXPECT_EQ(Deliver(wrong_length), 1u);
    EXPECT_TRUE(log_.Has(23, 3, "length filed isn't conform with the received length"));
    // T without L and S, and version 3, are neither control nor data.
    for (uint16_t flags : {uint16_t{0x8002}, uint16_t{0xC803}, uint16_t{0x0003}}) {
        Bytes m = PeerCtrl(Tid(), 0, peer_ns_, 4, L2TP_MSG_HELLO);
        m[0] = static_cast<uint8_t>(flags >> 8);
        m[1] = static_cast<uint8_t>(flags);
        EXPECT_EQ(Deliver(m), 1u) << flags;
    }
    EXPECT_EQ(log_.Count(23, 3, "receive invalid message, discard it"), 3u);
    EXPECT_EQ(PppFrames().size(), 1u);
    EXPECT_EQ(g_pstTunnel->ulRecvNext, peer_ns_) << "nothing refused was counted";
    // Data for another session or tunnel is dropped.
    EXPECT_EQ(Deliver(PeerData(Tid(), static_cast<uint16_t>(Sid() + 1), {1})), 1u);
    EXPECT_EQ(Deliver(PeerData(static_cast<uint16_t>(Tid() + 1), Sid(), {1})), 1u);
    EXPECT_EQ(PppFrames().size(), 1u);
}

TEST_F(L2tpFlowTest, WithoutATunnelOnlySccrqAndStopCcnGoOn) {
    StartLayer();
    const uint16_t other = static_cast<uint16_t>(g_ulTunnelID + 1);
    EXPECT_EQ(Deliver(PeerCtrl(other, 0, 0, 0, L2TP_MSG_HELLO,
                               {{L2TP_AVP_FIRMWARE_REV, U16Value(1), false}})),
              1u);
    EXPECT_TRUE(log_.Has(23, 2, "can not get control descriptor for this message"));
    // 20 bytes: a header and the Message Type only.
    EXPECT_EQ(Deliver(PeerCtrl(other, 0, 0, 0, L2TP_MSG_STOPCCN)), 1u);
    EXPECT_TRUE(log_.Has(23, 2, "receive control message too short"));
    // A StopCCN naming our peer's tunnel id is taken by its Assigned Tunnel ID.
    {
        const L2TP_LockGuard guard(L2TP_Lock());
        g_pstTunnel->usPeerTunnelID = 7;
    }
    EXPECT_EQ(
        Deliver(PeerCtrl(0, 0, 0, 1, L2TP_MSG_STOPCCN,
                         {{L2TP_AVP_TUNNEL_ID, U16Value(7)}, {L2TP_AVP_RESULT_CODE, U16Value(1)}})),
        0u);
    const auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(IsZlb(sent[0])) << "acknowledged at once";
    ASSERT_EQ(Failures().size(), 1u);
    EXPECT_EQ(Failures()[0].first, 0x8001Du);
}

TEST_F(L2tpFlowTest, ControlNsRules) {
    StartLayer();
    EstablishCall();
    (void)Take();
    clock_.Advance(50);
    (void)Take();
    const uint16_t next = peer_ns_;
    // One above: dropped without a word.
    EXPECT_EQ(PeerHello(static_cast<uint16_t>(next + 1), 3), 1u);
    clock_.Advance(50);
    EXPECT_TRUE(Take().empty());
    // One below: a ZLB at once, nothing processed.
    EXPECT_EQ(PeerHello(static_cast<uint16_t>(next - 1), 3), 1u);
    auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(IsZlb(sent[0]));
    EXPECT_EQ(NrOf(sent[0]), next);
    EXPECT_EQ(NsOf(sent[0]), g_pstTunnel->ulNs);
    EXPECT_EQ(g_pstTunnel->ulRecvNext, next);
    // A ZLB with the expected Ns: its Nr counts, the rest is dropped.
    const uint64_t outstanding_before = g_pstTunnel->ulNs - g_pstTunnel->ulSendLow;
    EXPECT_GT(outstanding_before, 0u);
    EXPECT_EQ(
        Deliver(PeerCtrl(Tid(), 0, next, static_cast<uint16_t>(g_pstTunnel->ulNs), L2TP_MSG_NONE)),
        1u);
    EXPECT_EQ(g_pstTunnel->ulSendLow, g_pstTunnel->ulNs);
    EXPECT_EQ(g_pstTunnel->ulRetransTimer, 0u);
    EXPECT_EQ(g_pstTunnel->ulRecvNext, next);
    clock_.Advance(50);
    EXPECT_TRUE(Take().empty());
}

TEST_F(L2tpFlowTest, DelayedAcknowledgementCoversMessagesWithin50Ms) {
    StartLayer();
    EstablishCall();
    clock_.Advance(50);
    (void)Take();
    const uint16_t nr = static_cast<uint16_t>(g_pstTunnel->ulNs);
    ASSERT_EQ(PeerHello(peer_ns_++, nr), 0u);
    clock_.Advance(20);
    ASSERT_EQ(PeerHello(peer_ns_++, nr), 0u);
    clock_.Advance(29);
    EXPECT_TRUE(Take().empty());
    clock_.Advance(1);
    auto sent = Take();
    ASSERT_EQ(sent.size(), 1u) << "one ZLB for both";
    EXPECT_TRUE(IsZlb(sent[0]));
    EXPECT_EQ(NrOf(sent[0]), peer_ns_);
    // A third one starts a new timer.
    ASSERT_EQ(PeerHello(peer_ns_++, nr), 0u);
    clock_.Advance(50);
    sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(NrOf(sent[0]), peer_ns_);
    // A message this side sends within the 50 ms carries the acknowledgement.
    ASSERT_EQ(PeerHello(peer_ns_++, nr), 0u);
    {
        const L2TP_LockGuard guard(L2TP_Lock());
        ASSERT_EQ(SendHello(g_pstTunnel), 0u);
    }
    sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(NrOf(sent[0]), peer_ns_);
    clock_.Advance(100);
    EXPECT_TRUE(Take().empty()) << "no ZLB follows";
}

TEST_F(L2tpFlowTest, NsRankedAcrossTheWrap) {
    StartLayer();
    EstablishCall();
    clock_.Advance(50);
    (void)Take();
    {
        const L2TP_LockGuard guard(L2TP_Lock());
        g_pstTunnel->ulRecvNext = 0;
        g_pstTunnel->ulNr = 0;
    }
    const uint16_t nr = static_cast<uint16_t>(g_pstTunnel->ulNs);
    // 65535 is the message just before 0: acknowledged again, not taken.
    EXPECT_EQ(PeerHello(65535, nr), 1u);
    auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(IsZlb(sent[0]));
    EXPECT_EQ(PeerHello(0, nr), 0u);
    EXPECT_EQ(g_pstTunnel->ulRecvNext, 1u);
}

struct AckCase {
    uint16_t send_low;
    uint16_t send_up;
    uint16_t nr;
    int resent_ns;  // -1: nothing resent
    int hello_ns;   // -1: no HELLO
};

TEST_F(L2tpFlowTest, RepeatedAndStaleAcknowledgements) {
    const std::vector<AckCase> cases = {
        {100, 140, 100, 100, -1},  {100, 139, 100, -1, -1}, {100, 110, 85, -1, 85},
        {100, 110, 90, -1, -1},    {100, 110, 200, -1, -1},  // beyond send-up
        {5, 20, 65530, -1, 65530},                           // 11 behind across the wrap
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nr);
        TearDown();
        SetUp();
        taken_ = 0;
        const L2TP_LockGuard guard(L2TP_Lock());
        L2TP_Tunnel *tunnel = InstallTunnel();
        tunnel->ulNs = c.send_low;
        tunnel->ulSendLow = c.send_low;
        tunnel->ulNr = 33;
        while (tunnel->ulNs != c.send_up) {
            ASSERT_EQ(SendHello(tunnel), 0u);
        }
        (void)Take();
        ASSERT_EQ(L2TP_HandleCtrlAck(c.nr, tunnel), 0u);
        const auto sent = Take();
        if (c.resent_ns < 0 && c.hello_ns < 0) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(MessageTypeOf(sent[0]), L2TP_MSG_HELLO);
            EXPECT_EQ(NsOf(sent[0]), c.resent_ns >= 0 ? c.resent_ns : c.hello_ns);
            EXPECT_EQ(NrOf(sent[0]), 33);
            EXPECT_TRUE(UdpChecksumGood(sent[0]));
        }
        EXPECT_EQ(tunnel->ulSendLow, c.send_low);
        EXPECT_EQ(tunnel->ulNs, c.send_up) << "a resynchronising HELLO is not counted";
    }
}

TEST_F(L2tpFlowTest, NewAcknowledgementReleasesSlotsAndRestartsTheTimer) {
    const L2TP_LockGuard guard(L2TP_Lock());
    L2TP_Tunnel *tunnel = InstallTunnel();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(SendHello(tunnel), 0u);
    }
    ASSERT_EQ(L2TP_HandleCtrlAck(3, tunnel), 0u);
    EXPECT_EQ(tunnel->ulSendLow, 3u);
    EXPECT_EQ(tunnel->apstSendRing[0], nullptr);
    EXPECT_EQ(tunnel->apstSendRing[2], nullptr);
    EXPECT_NE(tunnel->apstSendRing[3], nullptr);
    EXPECT_NE(tunnel->ulRetransTimer, 0u);
    ASSERT_EQ(L2TP_HandleCtrlAck(5, tunnel), 0u);
    EXPECT_EQ(tunnel->ulRetransTimer, 0u);
}

// --- Data sequencing -------------------------------------------------------------------

class L2tpReorderTest : public L2tpFlowTest {
protected:
    void Sequenced(uint16_t limit, uint16_t expected) {
        StartLayer();
        EstablishCall();
        const L2TP_LockGuard guard(L2TP_Lock());
        g_pstCall->ulDataSeq = 1;
        g_pstCall->usReorderLimit = limit;
        g_pstCall->ulDataNr = expected;
    }
    void Data(uint16_t ns) {
        (void)Deliver(PeerData(Tid(), Sid(), {static_cast<uint8_t>(ns)}, true, ns, 0));
    }
};

TEST_F(L2tpReorderTest, BufferedPacketsGoUpInOrder) {
    Sequenced(4, 10);
    Data(12);
    Data(11);
    EXPECT_TRUE(Frames().empty());
    Data(10);
    EXPECT_EQ(Frames(), (std::vector<int>{10, 11, 12}));
    EXPECT_EQ(g_pstCall->ulDataNr, 13u);
    EXPECT_EQ(g_pstCall->pstReorder, nullptr);
}

TEST_F(L2tpReorderTest, AFarPacketForcesTheGap) {
    Sequenced(4, 10);
    Data(11);
    Data(12);
    Data(13);
    Data(14);
    EXPECT_EQ(Frames(), (std::vector<int>{11, 12, 13, 14}));
    EXPECT_EQ(g_pstCall->ulDataNr, 15u);
    // A late 10 is still delivered; the expectation stays.
    Data(10);
    EXPECT_EQ(Frames().back(), 10);
    EXPECT_EQ(g_pstCall->ulDataNr, 15u);
}

TEST_F(L2tpReorderTest, AFarPacketAloneOnlyMovesTheExpectation) {
    Sequenced(4, 10);
    Data(14);
    EXPECT_TRUE(Frames().empty());
    EXPECT_EQ(g_pstCall->ulDataNr, 11u);
    ASSERT_NE(g_pstCall->pstReorder, nullptr);
    EXPECT_EQ(g_pstCall->pstReorder->ulNs, 14u);
    // Cleaning up the call frees what is buffered (the memory check of the
    // fixture sees it).
}

TEST_F(L2tpReorderTest, LimitZeroDeliversAheadAtOnce) {
    Sequenced(0, 10);
    Data(12);
    EXPECT_EQ(Frames(), (std::vector<int>{12}));
    EXPECT_EQ(g_pstCall->ulDataNr, 13u);
    Data(10);
    EXPECT_EQ(Frames(), (std::vector<int>{12, 10}));
    Data(12);
    EXPECT_EQ(Frames().size(), 3u) << "a repeat is late and still delivered";
}

TEST_F(L2tpReorderTest, PeerSwitchesSequencingOnAndOff) {
    StartLayer();
    EstablishCall();
    EXPECT_EQ(g_pstCall->ulDataSeq, 0u);
    {
        const L2TP_LockGuard guard(L2TP_Lock());
        g_pstCall->usReorderLimit = 4;
    }
    Data(0);
    EXPECT_EQ(g_pstCall->ulDataSeq, 1u);
    EXPECT_EQ(Frames(), (std::vector<int>{0}));
    Data(3);  // buffered
    ASSERT_NE(g_pstCall->pstReorder, nullptr);
    (void)Deliver(PeerData(Tid(), Sid(), {0x55}));
    EXPECT_EQ(g_pstCall->ulDataSeq, 0u);
    EXPECT_EQ(g_pstCall->pstReorder, nullptr) << "buffered packets released";
    EXPECT_EQ(Frames(), (std::vector<int>{0, 0x55}));
    // Once the ICCN asked for sequencing the peer cannot switch it off.
    {
        const L2TP_LockGuard guard(L2TP_Lock());
        g_pstCall->usDynamicSeq = 0;
    }
    Data(1);
    EXPECT_EQ(Frames().size(), 2u);
    EXPECT_TRUE(log_.Has(23, 3, "the call connection doesn't use sequence"));
}

}  // namespace
