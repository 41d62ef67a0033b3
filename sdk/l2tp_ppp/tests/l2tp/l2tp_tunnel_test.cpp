// The control connection on the manual clock: the SCCRP check table, the
// SCCCN with tunnel authentication, a second SCCRP, the peer's StopCCN and
// the delayed clear, the hello timer.
#include "sdk/l2tp_ppp/l2tp/l2tp_lock.h"
#include "sdk/l2tp_ppp/tests/l2tp/l2tp_test_util.h"

namespace {

using namespace l2tp_test;

class L2tpTunnelTest : public L2tpTest {};

// What became of the tunnel after its SCCRP.
enum class After { kEstablished, kDropped, kClosed };

struct SccrpCase {
    const char *name;
    bool tunnel_auth;
    const char *secret;
    std::vector<PeerAvp> extra;  // after the good AVPs
    bool right_response;         // add the Challenge Response this side expects
    After after;
    uint64_t report;  // 0: none
    uint16_t window;  // send window when established
};

TEST_F(L2tpTunnelTest, SccrpCases) {
    const std::vector<SccrpCase> cases = {
        {"plain", false, "", {}, false, After::kEstablished, 0, 4},
        {"window 200 is cut to 128",
         false,
         "",
         {{L2TP_AVP_RECV_WIN_SIZE, U16Value(200)}},
         false,
         After::kEstablished,
         0,
         128},
        {"window 0 with M",
         false,
         "",
         {{L2TP_AVP_RECV_WIN_SIZE, U16Value(0)}},
         false,
         After::kClosed,
         0x8001B,
         0},
        {"window 0 without M",
         false,
         "",
         {{L2TP_AVP_RECV_WIN_SIZE, U16Value(0), false}},
         false,
         After::kDropped,
         0,
         0},
        {"response while authentication is off",
         false,
         "",
         {{L2TP_AVP_CHALLENGE_RESPONSE, Bytes(16, 1)}},
         false,
         After::kClosed,
         0x8001B,
         0},
        {"challenge while authentication is off",
         false,
         "",
         {{L2TP_AVP_CHALLENGE, Bytes(16, 2)}},
         false,
         After::kClosed,
         0x8001C,
         0},
        {"challenge with an empty secret",
         true,
         "",
         {{L2TP_AVP_CHALLENGE, Bytes(16, 2)}},
         true,
         After::kClosed,
         0x8001C,
         0},
        {"hidden AVP before any Random Vector, M",
         false,
         "",
         {{L2TP_AVP_FIRMWARE_REV, Bytes(8, 3), true, true}},
         false,
         After::kDropped,
         0,
         0},
        {"hidden AVP before any Random Vector, no M",
         false,
         "",
         {{L2TP_AVP_FIRMWARE_REV, Bytes(8, 3), false, true}},
         false,
         After::kDropped,
         0,
         0},
        {"Tie Breaker without M",
         false,
         "",
         {{L2TP_AVP_TIE_BREAKER, Bytes(8, 4), false}},
         false,
         After::kEstablished,
         0,
         4},
        {"Tie Breaker with M",
         false,
         "",
         {{L2TP_AVP_TIE_BREAKER, Bytes(8, 4)}},
         false,
         After::kClosed,
         0x8001B,
         0},
        {"Assigned Tunnel ID 65535 with M",
         false,
         "",
         {{L2TP_AVP_TUNNEL_ID, U16Value(0xFFFF)}},
         false,
         After::kClosed,
         0x8001B,
         0},
        {"Assigned Tunnel ID 0",
         false,
         "",
         {{L2TP_AVP_TUNNEL_ID, U16Value(0)}},
         false,
         After::kEstablished,
         0,
         4},
        {"framing capability 4 with M",
         false,
         "",
         {{L2TP_AVP_FRAMING_CAP, U32Value(4)}},
         false,
         After::kClosed,
         0x8001B,
         0},
        {"AVP past the end", false, "", {}, false, After::kDropped, 0, 0},
        {"right response", true, "tunnel-secret", {}, true, After::kEstablished, 0, 4},
        {"right response and a challenge",
         true,
         "tunnel-secret",
         {{L2TP_AVP_CHALLENGE, Bytes(16, 5)}},
         true,
         After::kEstablished,
         0,
         4},
        {"wrong response",
         true,
         "tunnel-secret",
         {{L2TP_AVP_CHALLENGE_RESPONSE, Bytes(16, 0)}},
         false,
         After::kClosed,
         0x8001B,
         0},
        {"no response to our challenge",
         true,
         "tunnel-secret",
         {},
         false,
         After::kClosed,
         0x8001B,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        taken_ = 0;
        StartLayer(c.tunnel_auth, c.secret);
        std::vector<PeerAvp> avps = GoodSccrp();
        avps.insert(avps.end(), c.extra.begin(), c.extra.end());
        if (c.right_response) {
            const auto *r = g_pstTunnel->stLocalChallenge.aucResponse;
            avps.push_back({L2TP_AVP_CHALLENGE_RESPONSE, Bytes(r, r + 16)});
        }
        Bytes message =
            PeerCtrl(static_cast<uint16_t>(g_ulTunnelID), 0, 0, 1, L2TP_MSG_SCCRP, avps);
        if (std::string(c.name) == "AVP past the end") {
            // The last AVP claims two bytes more than the message holds.
            const size_t last = message.size() - 8;
            message[last + 1] = static_cast<uint8_t>(message[last + 1] + 2);
        }
        (void)Deliver(message);
        const auto sent = Take();
        const auto reports = Failures();
        switch (c.after) {
            case After::kEstablished: {
                ASSERT_NE(g_pstTunnel, nullptr) << log_.Dump();
                EXPECT_EQ(g_pstTunnel->uiState, L2TP_TUNNEL_ESTABLISHED);
                EXPECT_EQ(g_pstTunnel->usSendWindow, c.window);
                ASSERT_EQ(sent.size(), 2u);
                EXPECT_EQ(MessageTypeOf(sent[0]), L2TP_MSG_SCCCN);
                const auto scccn = AvpsOf(sent[0]);
                EXPECT_EQ(scccn.count(L2TP_AVP_CHALLENGE_RESPONSE),
                          c.extra.empty() || c.extra[0].type != L2TP_AVP_CHALLENGE ? 0u : 1u);
                EXPECT_EQ(MessageTypeOf(sent[1]), L2TP_MSG_ICRQ);
                EXPECT_TRUE(reports.empty());
                break;
            }
            case After::kDropped:
                ASSERT_NE(g_pstTunnel, nullptr);
                EXPECT_EQ(g_pstTunnel->uiState, L2TP_TUNNEL_WAIT_CTL_REPLY);
                EXPECT_TRUE(sent.empty());
                EXPECT_TRUE(reports.empty());
                break;
            case After::kClosed:
                EXPECT_EQ(g_pstTunnel, nullptr);
                EXPECT_EQ(g_pstCall, nullptr);
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_EQ(MessageTypeOf(sent[0]), L2TP_MSG_STOPCCN);
                EXPECT_EQ(Be16(AvpsOf(sent[0])[L2TP_AVP_RESULT_CODE], 0), 2);
                EXPECT_EQ(Be16(AvpsOf(sent[0])[L2TP_AVP_TUNNEL_ID], 0), g_ulTunnelID);
                ASSERT_EQ(reports.size(), 1u);
                EXPECT_EQ(reports[0].first, c.report);
                EXPECT_EQ(clock_.LiveTimers(), 0u);
                break;
        }
    }
}

TEST_F(L2tpTunnelTest, ResponseWithTheSecretIsTheRfcDigest) {
    StartLayer(true, "tunnel-secret");
    const Bytes challenge = AvpsOf(GetSeen().Ipsec()[0])[L2TP_AVP_CHALLENGE];
    ASSERT_EQ(challenge.size(), 16u);
    Bytes input{2};
    for (char ch : std::string("tunnel-secret")) {
        input.push_back(static_cast<uint8_t>(ch));
    }
    input.insert(input.end(), challenge.begin(), challenge.end());
    const Bytes expected = Md5(input);
    std::vector<PeerAvp> avps = GoodSccrp();
    const Bytes peer_challenge(16, 9);
    avps.push_back({L2TP_AVP_CHALLENGE, peer_challenge});
    avps.push_back({L2TP_AVP_CHALLENGE_RESPONSE, expected});
    ASSERT_EQ(SendSccrp(avps), 0u);
    const auto sent = Take();
    ASSERT_EQ(sent.size(), 2u) << log_.Dump();
    // The SCCCN answers the peer's challenge: MD5(3 || secret || challenge).
    Bytes answer{3};
    for (char ch : std::string("tunnel-secret")) {
        answer.push_back(static_cast<uint8_t>(ch));
    }
    answer.insert(answer.end(), peer_challenge.begin(), peer_challenge.end());
    EXPECT_EQ(ToHex(AvpsOf(sent[0])[L2TP_AVP_CHALLENGE_RESPONSE]), ToHex(Md5(answer)));
    EXPECT_EQ(NsOf(sent[0]), 1);
    EXPECT_EQ(NrOf(sent[0]), 1) << "the SCCCN acknowledges the SCCRP";
    EXPECT_EQ(g_usTunnelID, 7);
    EXPECT_EQ(Be16(sent[0], 28 + 4), 7) << "header tunnel id is the peer's";
    EXPECT_STREQ(g_pstTunnel->szPeerHostName, "lns");
}

// A control message of 2047 bytes arrives in two buffer blocks (with its
// 28-byte head): it is made contiguous and checked whole; 2048 bytes are
// refused by the length check.
TEST_F(L2tpTunnelTest, LongestSccrpSpansBlocksAndPasses) {
    for (const size_t total : {size_t{2048}, size_t{2047}}) {
        SCOPED_TRACE(total);
        TearDown();
        SetUp();
        taken_ = 0;
        StartLayer();
        std::vector<PeerAvp> avps = GoodSccrp();
        avps.push_back({L2TP_AVP_VENDOR_NAME, Bytes(1000, 'v'), false});
        const size_t base =
            PeerCtrl(static_cast<uint16_t>(g_ulTunnelID), 0, 0, 1, L2TP_MSG_SCCRP, avps).size();
        avps.push_back({40, Bytes(total - base - 6, 0x5A), false});
        const Bytes message =
            PeerCtrl(static_cast<uint16_t>(g_ulTunnelID), 0, 0, 1, L2TP_MSG_SCCRP, avps);
        ASSERT_EQ(message.size(), total);
        const Bytes datagram = WithHead(message);
        MBUF *packet = Packet(datagram);
        ASSERT_NE(packet, nullptr);
        if (total == 2047) {
            EXPECT_LT(packet->stDataBlockDescriptor.ulDataLength, datagram.size())
                << "the datagram spans blocks";
        }
        const uint32_t rc = L2TP_ProcessDataUp(packet, datagram.size());
        ASSERT_NE(g_pstTunnel, nullptr);
        if (total == 2048) {
            EXPECT_EQ(rc, 1u);
            EXPECT_EQ(g_pstTunnel->uiState, L2TP_TUNNEL_WAIT_CTL_REPLY);
        } else {
            EXPECT_EQ(rc, 0u) << log_.Dump();
            EXPECT_EQ(g_pstTunnel->uiState, L2TP_TUNNEL_ESTABLISHED);
            EXPECT_EQ(std::string(g_pstTunnel->szPeerVendorName), std::string(127, 'v'));
        }
    }
}

TEST_F(L2tpTunnelTest, SecondSccrpClosesTheTunnel) {
    StartLayer();
    EstablishCall();
    ASSERT_EQ(SendSccrp(GoodSccrp()), 0u);
    const auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(MessageTypeOf(sent[0]), L2TP_MSG_STOPCCN);
    EXPECT_EQ(g_pstTunnel, nullptr);
    EXPECT_EQ(g_pstCall, nullptr);
    ASSERT_EQ(Failures().size(), 1u);
    EXPECT_EQ(Failures()[0],
              (std::pair<uint64_t, std::string>{0x80019, "L2TP Local clear tunnel!"}));
}

TEST_F(L2tpTunnelTest, PeerStopCcnLeavesTheTunnelForTheDelayedClear) {
    StartLayer();
    EstablishCall();
    const uint16_t tid = static_cast<uint16_t>(g_ulTunnelID);
    ASSERT_EQ(
        Deliver(PeerCtrl(tid, 0, peer_ns_++, 4, L2TP_MSG_STOPCCN,
                         {{L2TP_AVP_TUNNEL_ID, U16Value(7)}, {L2TP_AVP_RESULT_CODE, U16Value(1)}})),
        0u);
    ASSERT_NE(g_pstTunnel, nullptr);
    EXPECT_EQ(g_pstTunnel->uiState, L2TP_TUNNEL_CLEANED);
    EXPECT_EQ(g_pstCall, nullptr) << "calls cleared without CDN";
    EXPECT_TRUE(Take().empty());
    ASSERT_EQ(Failures().size(), 1u);
    EXPECT_EQ(Failures()[0].first, 0x8001Du);
    // The delayed acknowledgement still goes out.
    clock_.Advance(50);
    auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(IsZlb(sent[0]));
    EXPECT_EQ(NrOf(sent[0]), peer_ns_);
    // A repeat of the StopCCN is acknowledged at once, changes nothing.
    ASSERT_EQ(
        Deliver(PeerCtrl(tid, 0, static_cast<uint16_t>(peer_ns_ - 1), 4, L2TP_MSG_STOPCCN,
                         {{L2TP_AVP_TUNNEL_ID, U16Value(7)}, {L2TP_AVP_RESULT_CODE, U16Value(1)}})),
        1u);
    EXPECT_EQ(Take().size(), 1u);
    clock_.Advance(2949);
    ASSERT_NE(g_pstTunnel, nullptr);
    clock_.Advance(1);
    EXPECT_EQ(g_pstTunnel, nullptr) << "freed 3 s after the cleanup";
    EXPECT_EQ(Failures().size(), 1u);
}

TEST_F(L2tpTunnelTest, StopCcnWithNothingOutstandingFreesAtOnce) {
    StartLayer();
    EstablishCall();
    {
        const L2TP_LockGuard guard(L2TP_Lock());
        // Everything acknowledged and no acknowledgement due.
        ASSERT_EQ(L2TP_HandleCtrlAck(g_pstTunnel->ulNs, g_pstTunnel), 0u);
        (void)IPSC_Timer_Delete(g_pstTunnel->ulDelayAckTimer);
        g_pstTunnel->ulDelayAckTimer = 0;
        g_pstTunnel->uiState = L2TP_TUNNEL_ESTABLISHED;
        ASSERT_EQ(L2TP_CleanupTunnel(g_pstTunnel, 0), 0u);
    }
    EXPECT_EQ(g_pstTunnel, nullptr);
}

TEST_F(L2tpTunnelTest, HelloIntervalIsBounded) {
    const std::vector<std::pair<uint64_t, uint64_t>> cases = {
        {10, 60}, {60, 60}, {90, 90}, {200000, 100000}};
    for (const auto &[configured, runs] : cases) {
        SCOPED_TRACE(configured);
        TearDown();
        SetUp();
        taken_ = 0;
        StartLayer(false, "", configured);
        EXPECT_EQ(g_pstTunnel->ulHelloInterval, runs);
        EstablishCall();
        // Everything acknowledged: only the hello timer runs from here.
        ASSERT_EQ(Deliver(PeerCtrl(static_cast<uint16_t>(g_ulTunnelID), 0, peer_ns_,
                                   static_cast<uint16_t>(g_pstTunnel->ulNs), L2TP_MSG_NONE)),
                  1u);
        clock_.Advance(50);
        (void)Take();
        // The ICRP restarted the timer; 50 ms of the interval have passed.
        clock_.Advance(runs * 1000 - 51);
        EXPECT_TRUE(Take().empty());
        clock_.Advance(1);
        const auto sent = Take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(MessageTypeOf(sent[0]), L2TP_MSG_HELLO);
    }
}

TEST_F(L2tpTunnelTest, HelloGoesOutAfterAQuietIntervalAndIsRestartedBySessionEvents) {
    StartLayer();
    EstablishCall();
    // Acknowledge everything so that no retransmission runs.
    ASSERT_EQ(Deliver(PeerCtrl(static_cast<uint16_t>(g_ulTunnelID), 0, peer_ns_, 4, L2TP_MSG_NONE)),
              1u);
    clock_.Advance(50);
    (void)Take();
    clock_.Advance(59000);
    EXPECT_TRUE(Take().empty());
    clock_.Advance(1000);
    const auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(MessageTypeOf(sent[0]), L2TP_MSG_HELLO);
    EXPECT_EQ(NsOf(sent[0]), 4);
    // The peer's HELLO is acknowledged by the delayed ZLB only.
    ASSERT_EQ(
        Deliver(PeerCtrl(static_cast<uint16_t>(g_ulTunnelID), 0, peer_ns_++, 5, L2TP_MSG_HELLO)),
        0u);
    EXPECT_TRUE(Take().empty());
    clock_.Advance(50);
    const auto ack = Take();
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_TRUE(IsZlb(ack[0]));
}

int64_t g_vnic_state = -1;

TEST_F(L2tpTunnelTest, VirtualInterfaceDownStopsHellos) {
    StartLayer();
    EstablishCall();
    ASSERT_EQ(Deliver(PeerCtrl(static_cast<uint16_t>(g_ulTunnelID), 0, peer_ns_, 4, L2TP_MSG_NONE)),
              1u);
    clock_.Advance(50);
    (void)Take();
    L2TP_ControllerOps ops = L2TP_GetControllerOps();
    ops.pfVnicState = [] { return g_vnic_state; };
    L2TP_SetControllerOps(&ops);
    g_vnic_state = 2;  // up: hellos as usual
    clock_.Advance(60000);
    auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(MessageTypeOf(sent[0]), L2TP_MSG_HELLO);
    EXPECT_TRUE(Failures().empty());
    ASSERT_EQ(Deliver(PeerCtrl(static_cast<uint16_t>(g_ulTunnelID), 0, peer_ns_,
                               static_cast<uint16_t>(g_pstTunnel->ulNs), L2TP_MSG_NONE)),
              1u);
    g_vnic_state = 3;  // down
    clock_.Advance(60000);
    EXPECT_TRUE(Take().empty());
    ASSERT_FALSE(Failures().empty());
    EXPECT_EQ(Failures()[0],
              (std::pair<uint64_t, std::string>{
                  0x8002A, "An error occurred when the virtual NIC sends packets."}));
    // A HELLO from the peer while it is down is refused after its Ns counted.
    ASSERT_EQ(
        Deliver(PeerCtrl(static_cast<uint16_t>(g_ulTunnelID), 0, peer_ns_++, 5, L2TP_MSG_HELLO)),
        1u);
    EXPECT_EQ(Failures().back().second, "An error occurred when the virtual NIC receives packets.");
    g_vnic_state = -1;
}

}  // namespace
