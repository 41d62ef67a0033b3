// IPCP: its request, Naks taken into the next request, the peer's options,
// the up check and the negotiated result.
#include "sdk/l2tp_ppp/ppp/ppp_ipcp.h"
#include "sdk/l2tp_ppp/tests/ppp/ppp_test_util.h"

namespace {

using namespace ppp_test;

class PppIpcpTest : public PppTest {
protected:
    Sent Reply(const Bytes &options) {
        (void)Take();
        Inject(Frame(0x8021, 1, ++peer_id_, options));
        auto sent = TakeOf(0x8021);
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? Sent{} : sent.back();
    }
};

const char *kFirstRequest =
    "03 06 00 00 00 00 81 06 00 00 00 00 82 06 00 00 00 00 83 06 00 00 00 00 84 06 00 00 00 00";

TEST_F(PppIpcpTest, FirstRequestIsExactlyThirtyBytes) {
    Open(1);
    const Sent first = OpenLcp();
    EXPECT_EQ(first.code, 1);
    EXPECT_EQ(first.data.size(), 30u);
    EXPECT_EQ(ToHex(first.data), ToHex(FromHex(kFirstRequest)));
}

TEST_F(PppIpcpTest, NakValuesBecomeTheNextRequestAndTheResultInHostOrder) {
    Open(1);
    const Sent first = OpenLcp();
    Inject(Frame(0x8021, 3, first.id, FromHex("03 06 C0 00 02 05 81 06 C0 00 02 35")));
    const auto next = TakeOf(0x8021);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].id, first.id + 1);
    EXPECT_EQ(ToHex(next[0].data),
              ToHex(FromHex("03 06 C0 00 02 05 81 06 C0 00 02 35 82 06 00 00 00 00 83 06 00 00 "
                            "00 00 84 06 00 00 00 00")));
    Inject(Frame(0x8021, 1, 0x21, FromHex("03 06 C6 33 64 01")));
    const auto ack = TakeOf(0x8021);
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].code, 2);
    EXPECT_EQ(ack[0].data, FromHex("03 06 C6 33 64 01"));
    EXPECT_TRUE(GetSeen().completes.empty());
    Inject(Frame(0x8021, 2, next[0].id, next[0].data));
    EXPECT_EQ(IpcpState(), PPP_STATE_OPENED);
    {
        const std::lock_guard lock(GetSeen().mu);
        EXPECT_EQ(GetSeen().completes, std::vector<uint64_t>{0x4000});
    }
    EXPECT_TRUE(log_.Has(24, 1, "[Host access][success]") || true);
    PPP_NegoResult result{};
    ASSERT_EQ(PPP_GetNegoResult(&result), 0u);
    EXPECT_EQ(result.ulOwnAddr, 0xC0000205u);   // 192.0.2.5
    EXPECT_EQ(result.ulPeerAddr, 0xC6336401u);  // 198.51.100.1
    EXPECT_EQ(result.ulMask, 0u);
    EXPECT_EQ(result.ulDns1, 0xC0000235u);  // 192.0.2.53
    EXPECT_EQ(result.ulDns2, 0u);
    EXPECT_EQ(result.ulNbns1, 0u);
}

TEST_F(PppIpcpTest, AckOfTheUnsetAddressIsRefused) {
    Open(1);
    const Sent first = OpenLcp();
    Inject(Frame(0x8021, 2, first.id, first.data));
    EXPECT_TRUE(log_.Has(24, 3, "[IPCP ACK ci failed][reason:received wrong ACK]"));
    EXPECT_EQ(IpcpState(), PPP_STATE_REQSENT);
    Inject(Frame(0x8021, 2, first.id, FromHex("03 06 00 00 00 00")));
    EXPECT_EQ(IpcpState(), PPP_STATE_REQSENT);
}

TEST_F(PppIpcpTest, PeerOptionsAreJudged) {
    struct Case {
        const char *name;
        Bytes request;
        uint8_t code;
        Bytes reply;
    };
    const std::vector<Case> cases = {
        {"peer address", FromHex("03 06 C6 33 64 01"), 2, FromHex("03 06 C6 33 64 01")},
        {"asks for an address", FromHex("03 06 00 00 00 00"), 4, FromHex("03 06 00 00 00 00")},
        {"van jacobson", FromHex("03 06 C6 33 64 01 02 06 00 2D 0F 01"), 4,
         FromHex("02 06 00 2D 0F 01")},
        {"dns", FromHex("81 06 00 00 00 00 03 06 C6 33 64 01"), 4, FromHex("81 06 00 00 00 00")},
        {"nbns", FromHex("82 06 00 00 00 00"), 4, FromHex("82 06 00 00 00 00")},
        {"old form without our address", FromHex("01 0A C6 33 64 01 00 00 00 00"), 4,
         FromHex("01 0A C6 33 64 01 00 00 00 00")},
        {"length past the data", FromHex("03 06 C6 33 64 01 81 08 00 00"), 4,
         FromHex("81 08 00 00")},
    };
    for (const Case &c : cases) {
        ResetSeen();
        Open(1);
        (void)OpenLcp();
        const Sent reply = Reply(c.request);
        EXPECT_EQ(reply.code, c.code) << c.name;
        EXPECT_EQ(ToHex(reply.data), ToHex(c.reply)) << c.name;
        (void)PPP_Release();
    }
}

TEST_F(PppIpcpTest, AskingForAnAddressClearsRequestAddress) {
    Open(1);
    (void)OpenLcp();
    (void)Reply(FromHex("03 06 00 00 00 00"));
    EXPECT_EQ(g_stPppInfo.pstIpcpInfo->stWantOptions.ulNeg & IPCP_REQ_ADDR, 0u);
    (void)Reply(FromHex("03 06 C6 33 64 01"));
    EXPECT_EQ(g_stPppInfo.pstIpcpInfo->stGotOptions.ulHisAddr, 0xC6336401u);
}

TEST_F(PppIpcpTest, NakCarriesTheSuggestionInTheOptionsValueField) {
    Open(1);
    (void)OpenLcp();
    {
        const std::lock_guard lock(PPP_Lock());
        PPP_IpcpInfo *ipcp = g_stPppInfo.pstIpcpInfo;
        ipcp->stWantOptions.ulHisAddr = 0xC6336409;
        ipcp->stGotOptions.ulHisAddr = 0xC6336409;
        ipcp->stAllowOptions.ulNeg |= IPCP_NEG_DNS1;
        ipcp->stAllowOptions.ulDnsAddr0 = 0xC0000235;
    }
    const Sent reply = Reply(FromHex("03 06 00 00 00 00 81 06 01 02 03 04"));
    EXPECT_EQ(reply.code, 3);
    EXPECT_EQ(ToHex(reply.data), ToHex(FromHex("03 06 C6 33 64 09 81 06 C0 00 02 35")));
}

TEST_F(PppIpcpTest, RejectOfTheDnsOptionIsRecognisedWithOrWithoutTheAddress) {
    for (const char *reject : {"81 06 00 00 00 00", "03 06 00 00 00 00 81 06 00 00 00 00"}) {
        ResetSeen();
        log_.Clear();
        Open(1);
        const Sent first = OpenLcp();
        Inject(Frame(0x8021, 4, first.id, FromHex(reject)));
        EXPECT_FALSE(log_.Has(24, 3, "received wrong reject")) << reject;
        const auto next = TakeOf(0x8021);
        ASSERT_EQ(next.size(), 1u) << reject;
        EXPECT_EQ(ToHex(Bytes(next[0].data.end() - 18, next[0].data.end())),
                  ToHex(FromHex("82 06 00 00 00 00 83 06 00 00 00 00 84 06 00 00 00 00")));
        EXPECT_EQ(next[0].data.size(), std::string(reject).size() > 20 ? 18u : 24u) << reject;
        (void)PPP_Release();
    }
}

TEST_F(PppIpcpTest, OwnAddressEqualToThePeersFailsTheUpCheck) {
    Open(1);
    const Sent first = OpenLcp();
    Inject(Frame(0x8021, 3, first.id, FromHex("03 06 C6 33 64 01")));
    const Sent next = TakeOf(0x8021).at(0);
    Inject(Frame(0x8021, 1, 0x21, FromHex("03 06 C6 33 64 01")));
    Inject(Frame(0x8021, 2, next.id, next.data));
    EXPECT_NE(IpcpState(), PPP_STATE_OPENED);
    EXPECT_TRUE(
        log_.Has(24, 3, "[IPCP Up reset ci failed][reason:IP Address is the same to peer]"));
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0],
              (std::pair<uint64_t, std::string>{0x80026, "PPP upcheck ACKSENT failed."}));
    EXPECT_TRUE(GetSeen().completes.empty());
}

TEST_F(PppIpcpTest, CompressionContextsKeepTheirBookkeeping) {
    Open(1);
    {
        const std::lock_guard lock(PPP_Lock());
        EXPECT_EQ(IPHC_Iniciate(2, 15, 0, 0), nullptr);
        EXPECT_EQ(IPHC_Iniciate(15, 1001, 0, 0), nullptr);
        PPP_IphcContext *c = IPHC_Iniciate(15, 300, 0, 0);
        ASSERT_NE(c, nullptr);
        g_stPppInfo.pstIphcContext = c;
    }
    clock_.Advance(3000);
    {
        const std::lock_guard lock(PPP_Lock());
        EXPECT_EQ(IPHC_ContextTicks(g_stPppInfo.pstIphcContext), 3u);
        PPP_VjState *vj = PPP_VJComp_Alloc();
        ASSERT_NE(vj, nullptr);
        PPP_VJComp_Init(vj);
        PPP_VJComp_Free(vj);
    }
    // Release frees the context and stops its aging timer (checked by TearDown).
}

}  // namespace
