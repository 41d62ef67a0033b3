// The call: ICRQ, the ICRP check table, ICCN and the completion up-call,
// CDN both ways, data up to the PPP up-call; and the timers on a second
// thread against the receive path.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "sdk/l2tp_ppp/l2tp/l2tp_lock.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_session.h"
#include "sdk/l2tp_ppp/tests/l2tp/l2tp_test_util.h"

namespace {

using namespace l2tp_test;

// The test plays the LNS. peer_ns_ is its own send number, raised by one for a numbered message,
// while the fixed Nr values count ours: SCCRQ 0, SCCCN 1, ICRQ 2, ICCN 3. The helpers therefore
// have to run in handshake order: StartLayer, then the SCCRP, then the ICRP.
class L2tpSessionTest : public L2tpTest {
protected:
    uint16_t Tid() const { return static_cast<uint16_t>(g_ulTunnelID); }
    // Runs up to the ICRQ; the SCCCN and ICRQ are returned.
    std::vector<Bytes> UpToIcrq() {
        // StartLayer has already taken the SCCRQ, so the Take below returns just the two messages
        // that the SCCRP sets off.
        StartLayer();
        EXPECT_EQ(SendSccrp(GoodSccrp()), 0u);
        return Take();
    }
    uint32_t Icrp(const std::vector<PeerAvp> &avps, bool past_end = false) {
        // Nr 3 acknowledges everything up to the ICRQ, which went out with Ns 2. It stays 3 even
        // when the ICCN has been sent.
        Bytes m = PeerCtrl(Tid(), g_usLocalCallID, peer_ns_++, 3, L2TP_MSG_ICRP, avps);
        if (past_end) {
            // This needs a last AVP with a two-byte value, which takes 8 bytes: 6 of header and 2
            // of value. The low length byte sits at offset 1, so 8 becomes 12 while 8 bytes are
            // left. The length in the message header is not touched, so the AVP alone is wrong.
            const size_t last = m.size() - 8;
            m[last + 1] = static_cast<uint8_t>(m[last + 1] + 4);
        }
        return Deliver(m);
    }
    size_t Completions() {
        size_t n = 0;
        // Step 5 is the completion up-call. The count covers everything since the last reset of
        // the record, so it also shows a completion that came twice or too early.
        for (const auto &s : GetSeen().steps) {
            n += s.first == 5 ? 1 : 0;
        }
        return n;
    }
};

TEST_F(L2tpSessionTest, IcrqCarriesTheCallAndTheIccnTheConfiguredValues) {
    const auto sent = UpToIcrq();
    ASSERT_EQ(sent.size(), 2u);
    const Bytes &icrq = sent[1];
    EXPECT_EQ(MessageTypeOf(icrq), L2TP_MSG_ICRQ);
    auto avps = AvpsOf(icrq);
    EXPECT_EQ(Be16(avps[L2TP_AVP_CALL_ID], 0), g_usLocalCallID);
    EXPECT_EQ(ToHex(avps[L2TP_AVP_CALL_SERIAL]), ToHex(U32Value(g_usLocalCallID)));
    EXPECT_EQ(ToHex(avps[L2TP_AVP_BEARER_TYPE]), "00000003");
    EXPECT_EQ(ToHex(avps[L2TP_AVP_PHY_CHANNEL]), "00000000");
    EXPECT_EQ(std::string(avps[L2TP_AVP_DIALED_NUMBER].begin(), avps[L2TP_AVP_DIALED_NUMBER].end()),
              "8888");
    // The IP and UDP headers take 28 bytes. In the control header behind them, flags, length and
    // tunnel id come first, which puts the session id at offset 6.
    EXPECT_EQ(Be16(icrq, 28 + 6), 0) << "no peer session id yet";
    // The SCCRQ took Ns 0 and the SCCCN Ns 1.
    EXPECT_EQ(NsOf(icrq), 2);
    EXPECT_TRUE(UdpChecksumGood(icrq));
    EXPECT_EQ(Completions(), 0u);

    ASSERT_EQ(Icrp({{L2TP_AVP_CALL_ID, U16Value(9)}}), 0u);
    const auto iccn = Take();
    ASSERT_EQ(iccn.size(), 1u);
    EXPECT_EQ(MessageTypeOf(iccn[0]), L2TP_MSG_ICCN);
    EXPECT_EQ(Be16(iccn[0], 28 + 6), 9) << "session id is the peer's call id";
    avps = AvpsOf(iccn[0]);
    // The count comes before the lookups, because operator[] on the map would add an empty entry
    // for a missing AVP. The fifth entry is the Message Type.
    EXPECT_EQ(avps.size(), 5u);
    EXPECT_EQ(ToHex(avps[L2TP_AVP_TX_SPEED]), "00000000");
    EXPECT_EQ(ToHex(avps[L2TP_AVP_FRAMING_TYPE]), "00000003");
    EXPECT_EQ(ToHex(avps[L2TP_AVP_PRIVATE_GROUP]), "00000000");
    EXPECT_EQ(ToHex(avps[L2TP_AVP_RX_SPEED]), "00000000");
    EXPECT_EQ(g_pstCall->uiState, L2TP_CALL_ESTABLISHED);
    EXPECT_EQ(g_pstCall->pstCallRequest, nullptr) << "the request copy goes with the ICCN";
    EXPECT_EQ(Completions(), 1u);
    EXPECT_TRUE(Failures().empty());
}

TEST_F(L2tpSessionTest, DataSequencingConfiguredAsksForIt) {
    StartLayer();
    {
        // The call record exists once StartLayer returns, before the SCCRP arrives. Both values
        // have to be in place before the ICRP, since that message sets off the ICCN, and UpToIcrq
        // would leave no room to set them.
        const L2TP_LockGuard guard(L2TP_Lock());
        g_stVpdnGroup.ulDataSeq = 1;
        g_pstCall->usReorderLimit = 4;
    }
    ASSERT_EQ(SendSccrp(GoodSccrp()), 0u);
    (void)Take();
    ASSERT_EQ(Icrp({{L2TP_AVP_CALL_ID, U16Value(9)}}), 0u);
    const auto iccn = Take();
    ASSERT_EQ(iccn.size(), 1u);
    auto avps = AvpsOf(iccn[0]);
    EXPECT_EQ(Be16(avps[L2TP_AVP_RECV_WIN_SIZE], 0), 4);
    EXPECT_EQ(avps.count(L2TP_AVP_SEQ_REQUIRED), 1u);
    // The ICRP carried no receive window here, so sequencing comes from the configured value, and
    // usDynamicSeq stays 0.
    EXPECT_EQ(g_pstCall->ulDataSeq, 1u);
    EXPECT_EQ(g_pstCall->usDynamicSeq, 0u);
}

// kIccn means the call comes up. kCdn3 means a CDN with result code 3 and the call freed, with the
// tunnel kept. kIgnored means that nothing is sent and the call goes on waiting for a reply.
enum class Outcome { kIccn, kCdn3, kIgnored };

struct IcrpCase {
    const char *name;
    std::vector<PeerAvp> avps;
    bool past_end;
    Outcome outcome;
    // This and sequencing are compared for kIccn alone; the other outcomes leave them 0.
    uint16_t peer_call;
    uint64_t sequencing;
};

TEST_F(L2tpSessionTest, IcrpCases) {
    // Several rows come in pairs that differ in the M bit, the third value of an AVP. With M a bad
    // AVP costs the call; without it the id 65535 is accepted, an unknown AVP is skipped and an
    // overlong one makes the layer drop the whole ICRP. Bearer Type plays the unknown AVP: the
    // ICRQ carries it, but an ICRP that has it with M is refused.
    const std::vector<IcrpCase> cases = {
        {"session id 65535 with M",
         {{L2TP_AVP_CALL_ID, U16Value(0xFFFF)}},
         false,
         Outcome::kCdn3,
         0,
         0},
        {"session id 65535 without M",
         {{L2TP_AVP_CALL_ID, U16Value(0xFFFF), false}},
         false,
         Outcome::kIccn,
         0xFFFF,
         0},
        {"receive window switches sequencing on",
         {{L2TP_AVP_CALL_ID, U16Value(9)}, {L2TP_AVP_RECV_WIN_SIZE, U16Value(8)}},
         false,
         Outcome::kIccn,
         9,
         1},
        {"AVP past the end",
         {{L2TP_AVP_CALL_ID, U16Value(9)}, {L2TP_AVP_RECV_WIN_SIZE, U16Value(8)}},
         true,
         Outcome::kCdn3,
         0,
         0},
        {"AVP past the end without M",
         {{L2TP_AVP_CALL_ID, U16Value(9)}, {L2TP_AVP_RECV_WIN_SIZE, U16Value(8), false}},
         true,
         Outcome::kIgnored,
         0,
         0},
        {"hidden AVP before a Random Vector",
         {{L2TP_AVP_CALL_ID, U16Value(9)}, {L2TP_AVP_RX_SPEED, Bytes(6, 1), true, true}},
         false,
         Outcome::kCdn3,
         0,
         0},
        {"unknown AVP without M is skipped",
         {{L2TP_AVP_CALL_ID, U16Value(9)}, {L2TP_AVP_BEARER_TYPE, U32Value(1), false}},
         false,
         Outcome::kIccn,
         9,
         0},
        {"unknown AVP with M",
         {{L2TP_AVP_CALL_ID, U16Value(9)}, {L2TP_AVP_BEARER_TYPE, U32Value(1)}},
         false,
         Outcome::kCdn3,
         0,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The framework runs SetUp and TearDown once for the whole test, so the loop runs them
        // itself to give a case a fresh layer. TearDown goes first because the framework's SetUp
        // has already run, and the last SetUp is matched by the framework's TearDown. SetUp does
        // not touch taken_, so that is put back by hand.
        TearDown();
        SetUp();
        taken_ = 0;
        (void)UpToIcrq();
        // Kept from before the ICRP, so that the check of the CDN does not depend on the global
        // once the call has been cleared.
        const uint16_t local_call = g_usLocalCallID;
        // The receive path returns 0 for a refused or ignored ICRP too, so the outcome has to be
        // read from the messages sent and the call state.
        ASSERT_EQ(Icrp(c.avps, c.past_end), 0u);
        const auto sent = Take();
        switch (c.outcome) {
            case Outcome::kIccn:
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_EQ(MessageTypeOf(sent[0]), L2TP_MSG_ICCN);
                ASSERT_NE(g_pstCall, nullptr);
                EXPECT_EQ(g_pstCall->usPeerCallID, c.peer_call);
                EXPECT_EQ(g_pstCall->ulDataSeq, c.sequencing);
                EXPECT_EQ(Completions(), 1u);
                break;
            case Outcome::kCdn3: {
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_EQ(MessageTypeOf(sent[0]), L2TP_MSG_CDN);
                auto avps = AvpsOf(sent[0]);
                // The result code is the first two bytes of the AVP value.
                EXPECT_EQ(Be16(avps[L2TP_AVP_RESULT_CODE], 0), 3);
                EXPECT_EQ(Be16(avps[L2TP_AVP_CALL_ID], 0), local_call);
                EXPECT_EQ(g_pstCall, nullptr);
                ASSERT_EQ(Failures().size(), 1u);
                EXPECT_EQ(Failures()[0],
                          (std::pair<uint64_t, std::string>{0x80018, "L2TP Check ICRP Failure!"}));
                EXPECT_EQ(Completions(), 0u);
                ASSERT_NE(g_pstTunnel, nullptr);
                EXPECT_EQ(g_pstTunnel->uiState, L2TP_TUNNEL_ESTABLISHED) << "the tunnel stays";
                break;
            }
            case Outcome::kIgnored:
                EXPECT_TRUE(sent.empty());
                ASSERT_NE(g_pstCall, nullptr);
                // This is the state the ICRQ left, so a later good ICRP is still awaited.
                EXPECT_EQ(g_pstCall->uiState, L2TP_CALL_WAIT_REPLY);
                EXPECT_TRUE(Failures().empty());
                break;
        }
    }
}

TEST_F(L2tpSessionTest, SecondIcrpClearsTheActiveCall) {
    StartLayer();
    EstablishCall();
    // EstablishCall used the peer's Ns 0 and 1, so this goes out with Ns 2 and counts as a new
    // message, not as a repeat of the first ICRP.
    ASSERT_EQ(Icrp({{L2TP_AVP_CALL_ID, U16Value(9)}}), 0u);
    const auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(MessageTypeOf(sent[0]), L2TP_MSG_CDN);
    // A wrong state gives result code 2, where an ICRP that fails its checks gives 3. The header
    // can carry 9 because the first ICRP had already supplied the peer's call id.
    EXPECT_EQ(Be16(AvpsOf(sent[0])[L2TP_AVP_RESULT_CODE], 0), 2);
    EXPECT_EQ(Be16(sent[0], 28 + 6), 9);
    EXPECT_EQ(g_pstCall, nullptr);
    ASSERT_EQ(Failures().size(), 1u);
    EXPECT_EQ(Failures()[0],
              (std::pair<uint64_t, std::string>{0x80019, "L2TP clean call active!"}));
}

TEST_F(L2tpSessionTest, PeerCdnFreesTheCallOnce) {
    StartLayer();
    EstablishCall();
    const uint16_t local_call = g_usLocalCallID;
    // Nr 4 acknowledges the ICCN, which had Ns 3. The call id is our saved copy, since it is used
    // again below after the call is gone.
    const Bytes cdn = PeerCtrl(Tid(), local_call, peer_ns_++, 4, L2TP_MSG_CDN,
                               {{L2TP_AVP_RESULT_CODE, U16Value(1)},
                                {L2TP_AVP_CALL_ID, U16Value(9)},
                                {12, Bytes{0, 16, 0}, false}});
    ASSERT_EQ(Deliver(cdn), 0u);
    EXPECT_EQ(g_pstCall, nullptr);
    EXPECT_NE(g_pstTunnel, nullptr);
    EXPECT_TRUE(Failures().empty()) << "a peer CDN is not reported";
    // A second CDN finds no call.
    EXPECT_EQ(Deliver(PeerCtrl(Tid(), local_call, peer_ns_++, 4, L2TP_MSG_CDN,
                               {{L2TP_AVP_RESULT_CODE, U16Value(1)}})),
              1u);
    // Data for the gone call is dropped; PPP hears nothing.
    EXPECT_EQ(Deliver(PeerData(Tid(), local_call, {0xC0, 0x21})), 1u);
    EXPECT_TRUE(PppFrames().empty());
    // The stop still closes the tunnel cleanly.
    EXPECT_EQ(L2TP_Release(), 0u);
    EXPECT_EQ(g_pstTunnel, nullptr);
}

TEST_F(L2tpSessionTest, DataReachesThePppUpCallAndPppFramesGoDown) {
    StartLayer();
    EstablishCall();
    // The frame is an LCP Configure-Request with its address and control bytes FF 03 in front. It
    // has to come out with those bytes still there.
    const Bytes lcp{0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04};
    ASSERT_EQ(Deliver(PeerData(Tid(), g_usLocalCallID, lcp)), 0u);
    ASSERT_EQ(PppFrames().size(), 1u);
    EXPECT_EQ(PppFrames()[0], lcp);
    // Down: a frame from PPP leaves with the peer's ids.
    ASSERT_EQ(L2TP_ProcessDataDown(Packet(lcp), lcp.size()), 0u);
    const auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    // This data header has neither length nor sequence fields, just the version 2, so the ids
    // follow the flags directly. 7 is the tunnel id from GoodSccrp and 9 the call id from the
    // ICRP.
    EXPECT_EQ(Be16(sent[0], 28), 0x0002);
    EXPECT_EQ(Be16(sent[0], 30), 7);
    EXPECT_EQ(Be16(sent[0], 32), 9);
}

// The stop sends the StopCCN and frees everything. Over IPsec it first
// waits, at most a second, for the LNS to acknowledge the StopCCN (the SAs
// go right after the stop): the acknowledgement arrives on another thread
// while the stop waits, and is taken by the tunnel before it is freed.
TEST_F(L2tpSessionTest, StopSendsStopCcnAndFreesEverything) {
    enum class Ack { kFromTheLns, kNone };
    struct Case {
        const char *name;
        // With 3 the stop's message goes through the IPsec double, with 1 through the socket
        // double.
        uint64_t vpn_type;
        Ack ack;
        const char *logged;  // the stop's line about the acknowledgement, or none
    };
    const Case cases[] = {
        {"over IPsec, acknowledged", 3, Ack::kFromTheLns, "[L2TP Stop][stopCCN acknowledged]"},
        {"over IPsec, no answer", 3, Ack::kNone,
         "[L2TP Stop][no acknowledgement of the stopCCN within 1000 ms]"},
        {"L2TP only: no wait", 1, Ack::kNone, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        StartLayer();
        EstablishCall();
        // Set after the handshake, which runs over the IPsec double in all three cases; the stop
        // alone sees the case's type.
        GetSeen().vpn_type = c.vpn_type;
        // Both values are copied before the thread starts, so the thread does not read globals
        // that the stop is changing.
        const uint16_t tid = Tid();
        const uint16_t peer_ns = peer_ns_;
        std::thread lns;
        if (c.ack == Ack::kFromTheLns) {
            // The LNS acknowledges the StopCCN once it has seen it.
            lns = std::thread([tid, peer_ns] {
                // The limit lets the thread end if no StopCCN shows up; without it the join below
                // would hang.
                for (int i = 0; i < 10000; ++i) {
                    const auto sent = GetSeen().Ipsec();
                    // Until the stop has sent its message, the last one recorded is the ICCN.
                    if (!sent.empty() && MessageTypeOf(sent.back()) == L2TP_MSG_STOPCCN) {
                        // Nr names the next number expected, so a StopCCN with Ns 4 is
                        // acknowledged with 5. The acknowledgement has no body and uses up no
                        // number of the peer's, so peer_ns is sent as it stands.
                        const auto nr = static_cast<uint16_t>(NsOf(sent.back()) + 1);
                        (void)Deliver(PeerCtrl(tid, 0, peer_ns, nr, L2TP_MSG_NONE));
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        EXPECT_EQ(L2TP_Release(), 0u) << log_.Dump();
        if (lns.joinable()) {
            lns.join();
        }
        // The socket double records the bare L2TP message, so WithHead puts 28 bytes in front
        // before the type is read at its usual offset. A size of one also shows that the stop
        // sends no separate CDN.
        const std::vector<Bytes> sent = c.vpn_type == 3 ? Take() : GetSeen().sock;
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(MessageTypeOf(c.vpn_type == 3 ? sent[0] : WithHead(sent[0])), L2TP_MSG_STOPCCN);
        EXPECT_EQ(g_pstTunnel, nullptr);
        EXPECT_EQ(g_pstCall, nullptr);
        EXPECT_EQ(clock_.LiveTimers(), 0u);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log_.Has(23, c.ack == Ack::kNone ? 2 : 1, c.logged)) << log_.Dump();
        } else {
            EXPECT_EQ(log_.Count(23, 1, "[L2TP Stop][stopCCN acknowledged]") +
                          log_.Count(23, 2, "[L2TP Stop][no acknowledgement"),
                      0u)
                << log_.Dump();
        }
        // The next round's handshake has to go through the IPsec double again, where Take finds
        // its messages.
        GetSeen().vpn_type = 3;
    }
}

// The timers (delayed acknowledgement, hello, retransmission, delayed
// clear) fire on a second thread while the receive path takes messages and
// data: every record is touched under the L2TP lock, and callbacks for a
// tunnel freed meanwhile do nothing.
TEST_F(L2tpSessionTest, TimersAgainstTheReceivePath) {
    StartLayer();
    EstablishCall();
    // The timer thread may run at most one second of clock time ahead of the
    // receive loop: unpaced, a starved receive loop would let the hello and
    // its retransmissions go unanswered until the tunnel gives up.
    constexpr uint64_t kStepMs = 10;
    // With these values the timer thread can take 100 steps of 10 ms before it has to wait for the
    // receive loop.
    constexpr uint64_t kPaceMs = 1000;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> allowed_ms{kPaceMs};
    std::thread timer([&] {
        uint64_t advanced_ms = 0;
        while (!done.load()) {
            // The step is checked before it is taken, so the clock does not pass the allowance.
            if (advanced_ms + kStepMs > allowed_ms.load()) {
                std::this_thread::yield();
                continue;
            }
            clock_.Advance(kStepMs);
            advanced_ms += kStepMs;
        }
    });
    const uint16_t tid = Tid();
    const uint16_t sid = g_usLocalCallID;
    size_t delivered = 0;
    for (int i = 0; i < 300; ++i) {
        uint16_t nr = 0;
        {
            // Nr is read under the lock and acknowledges what has been sent so far, hellos
            // included, which keeps the tunnel from giving up. If a timer sends another message
            // before the delivery, Nr is merely one behind and the next round makes up for it.
            const L2TP_LockGuard guard(L2TP_Lock());
            if (g_pstTunnel == nullptr) {
                break;
            }
            nr = static_cast<uint16_t>(g_pstTunnel->ulNs);
        }
        (void)Deliver(PeerCtrl(tid, 0, peer_ns_++, nr, L2TP_MSG_HELLO));
        // A frame counts when the receive path accepts it, and the total is compared with what PPP
        // got.
        delivered += Deliver(PeerData(tid, sid, {static_cast<uint8_t>(i)})) == 0 ? 1 : 0;
        // A round adds one second: after i = 0 the allowance is 2000 ms, after i = 1 it is 3000
        // ms.
        allowed_ms.store(static_cast<uint64_t>(i + 2) * kPaceMs);
    }
    // The pacing ends here, so the clock can run on until the delayed clear is due.
    allowed_ms.store(UINT64_MAX / 2);
    // The peer stops the tunnel; the delayed clear runs on the timer thread.
    (void)Deliver(
        PeerCtrl(tid, 0, peer_ns_++, 0, L2TP_MSG_STOPCCN,
                 {{L2TP_AVP_TUNNEL_ID, U16Value(7)}, {L2TP_AVP_RESULT_CODE, U16Value(1)}}));
    // The lock is dropped before the yield, so that the timer callback can take it and free the
    // tunnel. The round limit turns a tunnel that stays into a failed check below instead of a
    // hang.
    for (int i = 0; i < 100000; ++i) {
        {
            const L2TP_LockGuard guard(L2TP_Lock());
            if (g_pstTunnel == nullptr) {
                break;
            }
        }
        std::this_thread::yield();
    }
    // The thread is joined before the lock is taken: a callback waiting for a lock held here would
    // keep the join from returning.
    done.store(true);
    timer.join();
    const L2TP_LockGuard guard(L2TP_Lock());
    EXPECT_EQ(g_pstTunnel, nullptr);
    // Without this the comparison below would also hold if nothing had been delivered.
    EXPECT_GT(delivered, 0u);
    EXPECT_EQ(PppFrames().size(), delivered);
}

}  // namespace
