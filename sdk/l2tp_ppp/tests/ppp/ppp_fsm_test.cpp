// The option-negotiation automaton: retransmission on the manual clock,
// identifiers, the nak loop, termination, rejects, and the table itself.
#include "sdk/l2tp_ppp/ppp/ppp_fsm.h"
#include "sdk/l2tp_ppp/ppp/ppp_timer.h"
#include "sdk/l2tp_ppp/tests/ppp/ppp_test_util.h"

namespace {

using namespace ppp_test;

class PppFsmTest : public PppTest {};

TEST_F(PppFsmTest, SilentPeerGetsFiveRequestsThreeSecondsApartThenTimeOut) {
    Open(1);
    std::vector<Sent> requests = TakeOf(0xC021);
    for (int i = 0; i < 4; ++i) {
        clock_.Advance(2999);
        EXPECT_EQ(TakeOf(0xC021).size(), 0u) << "early resend " << i;
        clock_.Advance(1);
        auto again = TakeOf(0xC021);
        ASSERT_EQ(again.size(), 1u);
        requests.push_back(again[0]);
    }
    ASSERT_EQ(requests.size(), 5u);
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].code, 1);
        EXPECT_EQ(requests[i].id, i) << "identifier of request " << i;
        if (i > 0) {
            EXPECT_NE(requests[i].data, requests[i - 1].data) << "a fresh magic number each time";
        }
    }
    EXPECT_EQ(LcpState(), PPP_STATE_REQSENT);
    EXPECT_TRUE(Notices().empty());
    clock_.Advance(3000);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(LcpState(), PPP_STATE_STOPPED);
    EXPECT_EQ(g_stPppInfo.lPhase, PPP_PHASE_DEAD) << "finished reached the core";
    const auto notices = Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].first, 0x80023u);
    EXPECT_EQ(notices[0].second, "PPP packet send time out.");
    EXPECT_EQ(PPP_TimersRunning(), 0u);
    // Every request paused through the delay seam.
    const std::lock_guard lock(GetSeen().mu);
    EXPECT_EQ(GetSeen().delays, std::vector<uint32_t>(5, 500));
}

TEST_F(PppFsmTest, AckWithAWrongIdentifierIsDroppedWithoutAnEvent) {
    Open(1);
    const Sent request = TakeOf(0xC021).at(0);
    log_.Clear();
    Inject(Frame(0xC021, 2, static_cast<uint8_t>(request.id + 1), request.data));
    EXPECT_EQ(LcpState(), PPP_STATE_REQSENT);
    EXPECT_TRUE(
        log_.Has(24, 3, "[FSM receive conf ACK failed][reason:wrong id, packet discarded]"));
    EXPECT_FALSE(log_.Has(24, 0, "RCA(Receive Config Ack)"));
    Inject(Frame(0xC021, 2, request.id, request.data));
    EXPECT_EQ(LcpState(), PPP_STATE_ACKRCVD);
}

TEST_F(PppFsmTest, AckOfRequest255IsAcceptedAfterTheCounterWraps) {
    Open(1);
    (void)Take();
    {
        const std::lock_guard lock(PPP_Lock());
        g_stPppInfo.pstLcpInfo->stFsm.ucPktId = 255;
    }
    clock_.Advance(3000);
    const Sent request = TakeOf(0xC021).at(0);
    EXPECT_EQ(request.id, 255);
    EXPECT_EQ(g_stPppInfo.pstLcpInfo->stFsm.ucPktId, 0);
    Inject(Frame(0xC021, 2, 255, request.data));
    EXPECT_EQ(LcpState(), PPP_STATE_ACKRCVD);
}

TEST_F(PppFsmTest, EleventhNakGoesOutAsRejectWithTheNakList) {
    Open(1);
    (void)Take();
    for (int i = 1; i <= 11; ++i) {
        Inject(Frame(0xC021, 1, static_cast<uint8_t>(i), FromHex("01 04 00 28")));
        auto replies = TakeOf(0xC021);
        ASSERT_EQ(replies.size(), 1u) << "request " << i;
        EXPECT_EQ(replies[0].id, i);
        EXPECT_EQ(replies[0].data, FromHex("01 04 00 2E")) << "request " << i;
        EXPECT_EQ(replies[0].code, i <= 10 ? 3 : 4) << "request " << i;
    }
}

TEST_F(PppFsmTest, TerminateRequestInOpenedAcksStopsAndTimesOut) {
    Open(1);
    (void)OpenLcp();
    Inject(Frame(0xC021, 5, 0x77, {}));
    const auto lcp = TakeOf(0xC021);
    ASSERT_EQ(lcp.size(), 1u);
    EXPECT_EQ(lcp[0].code, 6);
    EXPECT_EQ(lcp[0].id, 0x77);
    EXPECT_TRUE(lcp[0].data.empty());
    EXPECT_EQ(LcpState(), PPP_STATE_STOPPING);
    EXPECT_EQ(g_stPppInfo.lPhase, PPP_PHASE_TERMINATE) << "the down callback ran";
    EXPECT_EQ(g_stPppInfo.pstIpcpInfo, nullptr);
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0],
              (std::pair<uint64_t, std::string>{0x80025, "PPP Receive Term-Request."}));
    clock_.Advance(3000);
    EXPECT_EQ(LcpState(), PPP_STATE_STOPPED);
    EXPECT_EQ(g_stPppInfo.lPhase, PPP_PHASE_DEAD);
    ASSERT_EQ(Notices().size(), 2u);
    EXPECT_EQ(Notices()[1].first, 0x80023u);
}

TEST_F(PppFsmTest, ProtocolRejectOfIpcpStopsOnlyIpcp) {
    Open(1);
    (void)OpenLcp();
    ASSERT_EQ(IpcpState(), PPP_STATE_REQSENT);
    Inject(Frame(0xC021, 8, 9, FromHex("80 21 01 02 00 04")));
    EXPECT_EQ(IpcpState(), PPP_STATE_STOPPED);
    EXPECT_EQ(LcpState(), PPP_STATE_OPENED);
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0], (std::pair<uint64_t, std::string>{0x80027, "PPP Reject- Happend"}));
    EXPECT_EQ(PPP_TimersRunning(), 1u) << "only LCP's echo timer is left";
}

TEST_F(PppFsmTest, CodeRejectsArePermittedOnlyForTheLastRequestsOtherCodes) {
    struct Case {
        const char *name;
        Bytes rejected;
        bool catastrophic;
    };
    const std::vector<Case> cases = {
        {"configure-request", FromHex("01 00 00 04"), true},
        {"older identifier", FromHex("05 7F 00 04"), true},
        {"too short", FromHex("05"), true},
        {"last terminate-request", FromHex("05 00 00 04"), false},
    };
    for (const Case &c : cases) {
        ResetSeen();
        Open(1);
        (void)Take();
        Bytes rejected = c.rejected;
        if (!c.catastrophic) {
            rejected[1] = static_cast<uint8_t>(g_stPppInfo.pstLcpInfo->stFsm.ucPktId - 1);
        }
        Inject(Frame(0xC021, 7, 3, rejected));
        EXPECT_EQ(LcpState(), c.catastrophic ? PPP_STATE_STOPPED : PPP_STATE_REQSENT) << c.name;
        EXPECT_EQ(Notices().size(), c.catastrophic ? 1u : 0u) << c.name;
        (void)PPP_Release();
    }
}

TEST_F(PppFsmTest, UnknownCodeToIpcpIsCodeRejectedWhole) {
    Open(1);
    (void)OpenLcp();
    const Bytes packet = FromHex("09 05 00 0A 01 02 03 04 05 06");
    Bytes frame = {0xFF, 0x03, 0x80, 0x21};
    frame.insert(frame.end(), packet.begin(), packet.end());
    Inject(frame);
    const auto ipcp = TakeOf(0x8021);
    ASSERT_EQ(ipcp.size(), 1u);
    EXPECT_EQ(ipcp[0].code, 7);
    EXPECT_EQ(ipcp[0].data, packet);
}

TEST_F(PppFsmTest, MalformedPacketsAreDroppedWithTheirLine) {
    struct Case {
        Bytes packet;
        const char *line;
    };
    const std::vector<Case> cases = {
        {FromHex("01 01 00"), "invalid recive packet length"},
        {FromHex("01 01 00 09 01 04"),
         "the length of effective packet is not equal with the actual"},
        {FromHex("01 01 00 03"), "invalid packet length"},
    };
    Open(1);
    (void)Take();
    for (const Case &c : cases) {
        Bytes frame = {0xFF, 0x03, 0xC0, 0x21};
        frame.insert(frame.end(), c.packet.begin(), c.packet.end());
        Inject(frame);
        EXPECT_TRUE(log_.Has(24, 3, c.line)) << c.line;
        EXPECT_TRUE(Take().empty());
        EXPECT_EQ(LcpState(), PPP_STATE_REQSENT);
    }
}

TEST(PppFsmTable, JudgingHalvesOfConfigureRequestRowsAgree) {
    // The actions before a request is judged are taken from the RCR+ row; the
    // RCR- row must not differ there, or a Nak would run other actions.
    constexpr uint16_t before =
        PPP_ACT_RESETCI | PPP_ACT_NAK0 | PPP_ACT_IRC | PPP_ACT_ZRC | PPP_ACT_SCR;
    for (uint8_t s = 0; s < PPP_STATE_COUNT; ++s) {
        EXPECT_EQ(g_astPppFsmTable[PPP_EVENT_RCR_PLUS][s].usActions & before,
                  g_astPppFsmTable[PPP_EVENT_RCR_MINUS][s].usActions & before)
            << "state " << int{s};
    }
    // The timer runs exactly in the states RFC 1661 gives it.
    for (uint8_t e = 0; e < PPP_EVENT_RXR; ++e) {
        for (uint8_t s = 0; s < PPP_STATE_COUNT; ++s) {
            const PPP_FsmTransition &t = g_astPppFsmTable[e][s];
            if (t.ucNext == PPP_STATE_OPENED || t.ucNext == PPP_STATE_CLOSED ||
                t.ucNext == PPP_STATE_STOPPED) {
                if (t.ucNext != s && (t.usActions & PPP_ACT_ILLEGAL) == 0) {
                    EXPECT_NE(t.usActions & PPP_ACT_STOPTIMER, 0) << int{e} << "/" << int{s};
                }
            }
        }
    }
}

}  // namespace
