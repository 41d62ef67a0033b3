// LCP: its request, the judging of the peer's options, Naks and Rejects of
// its own, loop-back detection and the echo watch.
#include "sdk/l2tp_ppp/ppp/ppp_lcp.h"
#include "sdk/l2tp_ppp/tests/ppp/ppp_test_util.h"

namespace {

using namespace ppp_test;

class PppLcpTest : public PppTest {
protected:
    // The reply to one peer request.
    Sent Reply(const Bytes &options) {
        (void)Take();
        Inject(Frame(0xC021, 1, ++peer_id_, options));
        auto sent = TakeOf(0xC021);
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? Sent{} : sent.back();
    }
};

TEST_F(PppLcpTest, FirstRequestIsMruAndMagic) {
    Open(1);
    const auto sent = TakeOf(0xC021);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, 1);
    ASSERT_EQ(sent[0].data.size(), 10u);
    EXPECT_EQ(Bytes(sent[0].data.begin(), sent[0].data.begin() + 6), FromHex("01 04 05 DC 05 06"));
    const Bytes magic(sent[0].data.begin() + 6, sent[0].data.end());
    EXPECT_NE(magic, Bytes(4, 0));
}

TEST_F(PppLcpTest, PeerRequestsAreJudgedOptionByOption) {
    struct Case {
        const char *name;
        uint32_t mode;
        Bytes request;
        uint8_t code;
        Bytes reply;  // empty: the request itself (Ack)
    };
    const std::vector<Case> cases = {
        {"mru 40", 1, FromHex("01 04 00 28"), 3, FromHex("01 04 00 2E")},
        {"mru 40 behind a rejected option", 1, FromHex("02 06 00 00 00 00 01 04 00 28"), 4,
         FromHex("02 06 00 00 00 00")},
        {"pap with chap credentials", 1, FromHex("03 04 C0 23"), 3, FromHex("03 05 C2 23 05")},
        {"chap 0x80", 1, FromHex("03 05 C2 23 80"), 3, FromHex("03 05 C2 23 05")},
        {"chap md5", 1, FromHex("03 05 C2 23 05 05 06 11 22 33 44"), 2, {}},
        {"pap with pap credentials", 0, FromHex("03 04 C0 23"), 2, {}},
        {"chap with pap credentials", 0, FromHex("03 05 C2 23 05"), 3, FromHex("03 04 C0 23")},
        {"compressions", 1, FromHex("07 02 08 02"), 2, {}},
        {"option of length 1", 1, FromHex("01 04 05 DC 07 01 08 02 05"), 4,
         FromHex("07 01 08 02 05")},
        {"option past the data", 1, FromHex("01 04 05 DC 05 09 00 00"), 4, FromHex("05 09 00 00")},
        {"mrru and endpoint rejected", 1, FromHex("11 04 05 DC 13 03 00 01 04 05 DC"), 4,
         FromHex("11 04 05 DC 13 03 00")},
        {"unknown type", 1, FromHex("21 02"), 4, FromHex("21 02")},
    };
    for (const Case &c : cases) {
        ResetSeen();
        Open(c.mode);
        const Sent reply = Reply(c.request);
        EXPECT_EQ(reply.code, c.code) << c.name;
        EXPECT_EQ(reply.id, peer_id_) << c.name;
        EXPECT_EQ(ToHex(reply.data), ToHex(c.reply.empty() ? c.request : c.reply)) << c.name;
        (void)PPP_Release();
    }
}

TEST_F(PppLcpTest, MruBehindARejectIsTakenIntoThePeerOptions) {
    Open(1);
    (void)Reply(FromHex("02 06 00 00 00 00 01 04 00 28"));
    EXPECT_NE(g_stPppInfo.pstLcpInfo->stHisOptions.usNeg & LCP_NEG_MRU, 0);
    EXPECT_EQ(g_stPppInfo.pstLcpInfo->stHisOptions.usMru, 40);
}

TEST_F(PppLcpTest, MagicZeroOrOwnIsNakedWithAFreshNumber) {
    Open(1);
    const Sent own = TakeOf(0xC021).at(0);
    const Bytes own_magic(own.data.begin() + 6, own.data.end());
    for (const Bytes &magic : {Bytes(4, 0), own_magic}) {
        Bytes option = FromHex("05 06");
        option.insert(option.end(), magic.begin(), magic.end());
        const Sent reply = Reply(option);
        EXPECT_EQ(reply.code, 3);
        ASSERT_EQ(reply.data.size(), 6u);
        EXPECT_EQ(reply.data[0], 5);
        const Bytes suggested(reply.data.begin() + 2, reply.data.end());
        EXPECT_NE(suggested, magic);
        EXPECT_NE(suggested, Bytes(4, 0));
    }
}

TEST_F(PppLcpTest, NakAreaNeverOverflows) {
    Open(1);
    // 48 PAP options, each naked with a 5-byte CHAP suggestion: 240 bytes of
    // Naks for a 192-byte request.
    Bytes request;
    for (int i = 0; i < 48; ++i) {
        request.insert(request.end(), {0x03, 0x04, 0xC0, 0x23});
    }
    const Sent reply = Reply(request);
    EXPECT_EQ(reply.code, 3);
    EXPECT_LE(reply.data.size(), 200u);
    EXPECT_EQ(reply.data.size() % 5, 0u);
    // A Reject under way wins over a full Nak area.
    request.insert(request.begin(), {0x21, 0x02});
    request.resize(190);
    const Sent rejected = Reply(request);
    EXPECT_EQ(rejected.code, 4);
    EXPECT_EQ(rejected.data, FromHex("21 02"));
}

TEST_F(PppLcpTest, NakOfOurMruIsTakenUpTo1500) {
    struct Case {
        uint16_t suggested;
        const char *expected;
    };
    for (const Case &c : {Case{1400, "01 04 05 78"}, Case{9000, "01 04 05 DC"}}) {
        ResetSeen();
        Open(1);
        const Sent request = TakeOf(0xC021).at(0);
        Inject(Frame(0xC021, 3, request.id,
                     {0x01, 0x04, static_cast<uint8_t>(c.suggested >> 8),
                      static_cast<uint8_t>(c.suggested)}));
        const auto next = TakeOf(0xC021);
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(ToHex(Bytes(next[0].data.begin(), next[0].data.begin() + 4)),
                  ToHex(FromHex(c.expected)));
        (void)PPP_Release();
    }
}

TEST_F(PppLcpTest, TenMagicNaksMeanALoopedLineAndCloseLcp) {
    Open(1);
    for (int i = 0; i < 10; ++i) {
        const auto sent = TakeOf(0xC021);
        ASSERT_EQ(sent.size(), 1u) << i;
        ASSERT_EQ(sent[0].code, 1) << i;
        Bytes nak = FromHex("05 06");
        nak.insert(nak.end(), sent[0].data.begin() + 6, sent[0].data.end());
        Inject(Frame(0xC021, 3, sent[0].id, nak));
        if (i < 9) {
            EXPECT_EQ(LcpState(), PPP_STATE_REQSENT) << i;
        }
    }
    EXPECT_TRUE(log_.Has(24, 3, "[LCP NAK ci failed][reason:serial line is looped back]"));
    EXPECT_NE(g_stPppInfo.ulStatus & PPP_STATUS_LOOPBACK, 0u);
    EXPECT_EQ(LcpState(), PPP_STATE_CLOSING);
}

TEST_F(PppLcpTest, WrongNaksAndRejectsAreDropped) {
    struct Case {
        uint8_t code;
        Bytes data;
        const char *line;
    };
    const std::vector<Case> cases = {
        {3, FromHex("01 04 05"), "[LCP NAK ci failed][reason:received wrong NAK]"},
        {3, FromHex("05 06 00 00"), "[LCP NAK ci failed][reason:received wrong NAK]"},
        {3, FromHex("01 04 05 DC 01 04 05 DC"), "[LCP NAK ci failed][reason:received wrong NAK]"},
        {4, FromHex("01 04 05 DD"), "[LCP reject ci failed][reason:received wrong reject]"},
        {4, FromHex("07 02"), "[LCP reject ci failed][reason:received wrong reject]"},
        {2, FromHex("01 04 05 DC"), "[LCP ACK ci failed][reason:received wrong ACK]"},
    };
    for (const Case &c : cases) {
        ResetSeen();
        log_.Clear();
        Open(1);
        const Sent request = TakeOf(0xC021).at(0);
        Inject(Frame(0xC021, c.code, request.id, c.data));
        EXPECT_TRUE(log_.Has(24, 3, c.line)) << ToHex(c.data);
        EXPECT_TRUE(Take().empty()) << ToHex(c.data);
        EXPECT_EQ(LcpState(), PPP_STATE_REQSENT);
        (void)PPP_Release();
    }
}

TEST_F(PppLcpTest, RejectOfMagicLeavesItOut) {
    Open(1);
    const Sent request = TakeOf(0xC021).at(0);
    Bytes reject(request.data.begin() + 4, request.data.end());
    Inject(Frame(0xC021, 4, request.id, reject));
    const auto next = TakeOf(0xC021);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].data, FromHex("01 04 05 DC"));
}

TEST_F(PppLcpTest, EchoRequestIsAnsweredWithOurMagic) {
    Open(1);
    (void)OpenLcp();
    Inject(Frame(0xC021, 9, 0x33, FromHex("AA BB CC DD 01 02")));
    const auto sent = TakeOf(0xC021);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, 10);
    EXPECT_EQ(sent[0].id, 0x33);
    const PPP_LcpOptions &got = g_stPppInfo.pstLcpInfo->stGotOptions;
    const Bytes magic = {static_cast<uint8_t>(got.ulMagic >> 24),
                         static_cast<uint8_t>(got.ulMagic >> 16),
                         static_cast<uint8_t>(got.ulMagic >> 8),
                         static_cast<uint8_t>(got.ulMagic),
                         0x01,
                         0x02};
    EXPECT_EQ(sent[0].data, magic);
}

TEST_F(PppLcpTest, SilentPeerGetsFourEchoesAndTheFifthTickCloses) {
    Open(1);
    OpenIpcp();
    (void)Take();
    for (int tick = 1; tick <= 4; ++tick) {
        clock_.Advance(10000);
        const auto sent = TakeOf(0xC021);
        ASSERT_EQ(sent.size(), 1u) << "tick " << tick;
        EXPECT_EQ(sent[0].code, 9);
        EXPECT_EQ(sent[0].id, tick);
        EXPECT_TRUE(Notices().empty());
    }
    clock_.Advance(10000);
    const auto sent = TakeOf(0xC021);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, 5) << "LCP closes with a Terminate-Request";
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0],
              (std::pair<uint64_t, std::string>{0x80023, "PPP Echo-Request Time Out."}));
}

TEST_F(PppLcpTest, AnEchoReplyOrAnyNegotiationFrameKeepsTheWatchQuiet) {
    Open(1);
    OpenIpcp();
    (void)Take();
    for (int tick = 1; tick <= 12; ++tick) {
        clock_.Advance(10000);
        const auto sent = TakeOf(0xC021);
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].code, 9);
        if (tick % 2 == 0) {
            Inject(Frame(0xC021, 10, sent[0].id, FromHex("01 02 03 04")));
        } else {
            Inject(Frame(0xC021, 11, 1, FromHex("01 02 03 04")));  // Discard-Request
        }
    }
    EXPECT_EQ(LcpState(), PPP_STATE_OPENED);
    EXPECT_TRUE(Notices().empty());
}

}  // namespace
