// Headers, the 28-byte head, sequence comparisons and the first check of a
// control message.
#include <cstring>

#include "sdk/l2tp_ppp/l2tp/l2tp_avp.h"
#include "sdk/l2tp_ppp/tests/l2tp/l2tp_test_util.h"

namespace {

using namespace l2tp_test;

TEST(L2tpSequence, CompareCountsForwardAtMost128) {
    struct Case {
        uint64_t a, b;
        int64_t expected;
    };
    const Case cases[] = {
        {5, 65530, 11}, {130, 2, 128},   {131, 2, -1},      {2, 5, -1},
        {7, 7, 0},      {0, 65535, 1},   {127, 65535, 128}, {128, 65535, -1},
        {65535, 0, -1}, {0, 65408, 128}, {0, 65407, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(L2TP_Compare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    }
}

TEST(L2tpSequence, ModCompareIsTheSignedSerialDifference) {
    struct Case {
        uint64_t a, b;
        int64_t expected;
    };
    const Case cases[] = {
        {3, 65533, 6},      {65533, 3, -6},     {10, 10, 0},       {32768, 0, 32768},
        {0, 32768, -32768}, {32769, 0, -32767}, {0, 32769, 32767}, {100, 50, 50},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(L2TP_Mod_Compare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    }
}

TEST(L2tpDataHeader, PutAndParseEveryForm) {
    struct Case {
        const char *name;
        uint64_t l, s, o, p, offset;
        const char *hex;
    };
    const Case cases[] = {
        {"plain", 0, 0, 0, 0, 0, "0002 1234 5678"},
        {"sequenced", 0, 1, 0, 0, 0, "0802 1234 5678 0007 0009"},
        {"priority", 0, 0, 0, 1, 0, "0102 1234 5678"},
        {"length", 1, 0, 0, 0, 0, "4002 0020 1234 5678"},
        {"length and sequence", 1, 1, 0, 0, 0, "4802 0020 1234 5678 0007 0009"},
        {"offset", 0, 0, 1, 0, 3, "0202 1234 5678 0003 000000"},
    };
    for (const Case &c : cases) {
        L2TP_PayloadHead head{};
        head.ulL = c.l;
        head.ulS = c.s;
        head.ulO = c.o;
        head.ulP = c.p;
        head.ulOffsetSize = c.offset;
        head.ulVersion = 2;
        head.ulLength = 0x20;
        head.ulTunnelID = 0x1234;
        head.ulSessionID = 0x5678;
        head.ulNs = 7;
        head.ulNr = 9;
        const Bytes expected = FromHex(c.hex);
        Bytes out(32, 0xEE);
        ASSERT_EQ(L2TP_PutPayloadHead(out.data(), out.size(), &head), expected.size()) << c.name;
        out.resize(expected.size());
        EXPECT_EQ(ToHex(out), ToHex(expected)) << c.name;
        EXPECT_EQ(L2TP_GetPayloadHeadLenFromHead(&head), expected.size()) << c.name;

        L2TP_PayloadHead parsed{};
        ASSERT_EQ(L2TP_GetPayloadHead(out.data(), out.size(), &parsed), expected.size()) << c.name;
        EXPECT_EQ(parsed.ulMalformed, 0u);
        EXPECT_EQ(parsed.ulTunnelID, 0x1234u) << c.name;
        EXPECT_EQ(parsed.ulSessionID, 0x5678u) << c.name;
        EXPECT_EQ(parsed.ulNs, c.s != 0 ? 7u : 0u) << c.name;
        EXPECT_EQ(parsed.ulP, c.p) << c.name;
        uint16_t tid = 0;
        uint16_t sid = 0;
        ASSERT_EQ(L2TP_GetIDFromPayloadHead(out.data(), out.size(), &tid, &sid), 0u);
        EXPECT_EQ(tid, 0x1234) << c.name;
        EXPECT_EQ(sid, 0x5678) << c.name;
        uint64_t p = 9, s = 9, ns = 0, nr = 0;
        EXPECT_EQ(L2TP_GetPayloadHeaderLenPF(out.data(), out.size(), &p, &s, &ns, &nr),
                  expected.size());
        EXPECT_EQ(s, c.s) << c.name;
        // Every shorter prefix is refused, never over-read.
        for (size_t n = 0; n < expected.size(); ++n) {
            EXPECT_EQ(L2TP_GetPayloadHead(out.data(), n, &parsed), 0u) << c.name << " at " << n;
        }
        EXPECT_EQ(L2TP_PutPayloadHead(out.data(), expected.size() - 1, &head), 0u);
    }
}

TEST(L2tpDataHeader, ReservedBitsMarkTheHeaderMalformed) {
    for (uint16_t bit : {0x1000, 0x0400, 0x0080, 0x0010}) {
        const Bytes h = {
            static_cast<uint8_t>(bit >> 8), static_cast<uint8_t>(0x02 | (bit & 0xFF)), 0, 1, 0, 2};
        L2TP_PayloadHead parsed{};
        ASSERT_EQ(L2TP_GetPayloadHead(h.data(), h.size(), &parsed), 6u);
        EXPECT_EQ(parsed.ulMalformed, 1u) << std::hex << bit;
    }
}

class L2tpHeadTest : public L2tpTest {};

TEST_F(L2tpHeadTest, PutNsNrFollowsTheLengthField) {
    struct Case {
        uint8_t first;
        size_t ns_at;
    };
    for (const Case c : {Case{0xC8, 8}, Case{0x08, 6}, Case{0x48, 8}, Case{0x88, 8}}) {
        Bytes d(28 + 16, 0);
        d[28] = c.first;
        MBUF *m = Packet(d);
        ASSERT_EQ(L2TP_PutNsNr(0x0102, 0x0304, m), 0u);
        const Bytes out = Flat(m);
        EXPECT_EQ(Be16(out, 28 + c.ns_at), 0x0102) << int(c.first);
        EXPECT_EQ(Be16(out, 28 + c.ns_at + 2), 0x0304) << int(c.first);
        (void)MBUF_Destroy(m);
    }
}

TEST_F(L2tpHeadTest, ControlHeadCarriesChecksumsAndCountsIdentifications) {
    L2TP_ParaInit();  // the open: identification 1000
    L2TP_Tunnel *tunnel = InstallTunnel();
    Bytes payload = FromHex("c802 000c 002a 0000 0000 0000");
    Bytes d(28, 0);
    d.insert(d.end(), payload.begin(), payload.end());
    std::vector<uint16_t> ids;
    for (int i = 0; i < 2; ++i) {
        MBUF *m = Packet(d);
        L2TP_PutIPUDPHead(tunnel, d.size(), m);
        const Bytes out = Flat(m);
        (void)MBUF_Destroy(m);
        EXPECT_EQ(out[0], 0x45);
        EXPECT_EQ(Be16(out, 2), d.size());
        EXPECT_EQ(Be16(out, 6), 0);
        EXPECT_EQ(out[8], 255);
        EXPECT_EQ(out[9], 17);
        EXPECT_EQ(ToHex(Bytes(out.begin() + 12, out.begin() + 20)), "c612000ac6120001");
        EXPECT_EQ(Be16(out, 20), 1701);
        EXPECT_EQ(Be16(out, 22), 1701);
        EXPECT_EQ(Be16(out, 24), d.size() - 20);
        EXPECT_NE(Be16(out, 26), 0);
        EXPECT_TRUE(IpChecksumGood(out));
        EXPECT_TRUE(UdpChecksumGood(out));
        ids.push_back(Be16(out, 4));
    }
    EXPECT_EQ(ids, (std::vector<uint16_t>{1000, 1001}));

    g_usIPHeadID = 65535;
    EXPECT_EQ(L2TP_NextIPHeadID(), 65535);
    EXPECT_EQ(L2TP_NextIPHeadID(), 1) << "0 is never used";
}

TEST_F(L2tpHeadTest, ComputedZeroUdpChecksumGoesOutAsAllOnes) {
    L2TP_Tunnel *tunnel = InstallTunnel();
    // Search a Nr that makes the sum come out 0 and check it is sent as
    // 0xFFFF, which still verifies.
    bool found = false;
    for (uint32_t nr = 0; nr <= 0xFFFF && !found; ++nr) {
        Bytes d(28, 0);
        const Bytes payload = {0xC8,
                               0x02,
                               0x00,
                               0x0C,
                               0x00,
                               0x2A,
                               0x00,
                               0x00,
                               0x00,
                               0x00,
                               static_cast<uint8_t>(nr >> 8),
                               static_cast<uint8_t>(nr)};
        d.insert(d.end(), payload.begin(), payload.end());
        g_usIPHeadID = 1000;
        MBUF *m = Packet(d);
        L2TP_PutIPUDPHead(tunnel, d.size(), m);
        const Bytes out = Flat(m);
        (void)MBUF_Destroy(m);
        Bytes zeroed = out;
        zeroed[26] = zeroed[27] = 0;
        const uint16_t pseudo_sum = static_cast<uint16_t>(~OnesSum(
            zeroed, 20, Be16(out, 24),
            Be16(out, 12) + Be16(out, 14) + Be16(out, 16) + Be16(out, 18) + 17 + Be16(out, 24)));
        if (pseudo_sum == 0) {
            found = true;
            EXPECT_EQ(Be16(out, 26), 0xFFFF);
            EXPECT_TRUE(UdpChecksumGood(out));
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(L2tpHeadTest, DataHeadHasNoUdpChecksumAndRefusesNothing) {
    L2TP_Tunnel *tunnel = InstallTunnel();
    g_stVpdnGroup.ulLocalAddr = 0xFFFFFFFF;  // broadcast source becomes 0
    Bytes d(28 + 8, 0x11);
    MBUF *m = Packet(d);
    L2TP_PutNoCksIPHead(tunnel, d.size(), m);
    const Bytes out = Flat(m);
    (void)MBUF_Destroy(m);
    EXPECT_EQ(Be16(out, 26), 0);
    EXPECT_EQ(ToHex(Bytes(out.begin() + 12, out.begin() + 16)), "00000000");
    EXPECT_TRUE(IpChecksumGood(out));
}

TEST_F(L2tpHeadTest, ControlHeadWithoutSourceAddressIsRefused) {
    L2TP_Tunnel *tunnel = InstallTunnel();
    g_stVpdnGroup.ulLocalAddr = 0;
    Bytes d(40, 0x22);
    MBUF *m = Packet(d);
    L2TP_PutIPUDPHead(tunnel, d.size(), m);
    const Bytes out = Flat(m);
    (void)MBUF_Destroy(m);
    EXPECT_EQ(out[9], 17);
    EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + 9)), "000000000000000000");
    EXPECT_TRUE(log_.Has(23, 3, "get invalid src addr failed by dest addr"));
}

TEST_F(L2tpHeadTest, FirstCheckOfAControlMessage) {
    const Bytes good = FromHex("c802 0014 0011 0000 0000 0000 8008 0000 0000 0006");
    struct Case {
        const char *name;
        Bytes bytes;
        uint32_t expected;
        const char *log;
    };
    Bytes v3 = good;
    v3[1] = 0x03;
    Bytes too_long = good;
    too_long[3] = 0x15;
    Bytes not_type = good;
    not_type[17] = 0x07;
    const Case cases[] = {
        {"good", good, 0, nullptr},
        {"zlb", FromHex("c802 000c 0011 0000 0000 0001"), 0, nullptr},
        {"version 3", v3, 1, "protocol version error when receive control message"},
        {"length one byte too long", too_long, 1, "length not equal in receive ctrl message"},
        {"first avp not message type", not_type, 1, "receive ctrl message type is not avp"},
        {"short header", FromHex("c802 000c 0011"), 1, "length not equal"},
        {"header and a piece of avp", FromHex("c802 000f 0011 0000 0000 0000 800800"), 1,
         "receive ctrl message type is not avp"},
    };
    for (const Case &c : cases) {
        log_.Clear();
        MBUF *m = Packet(c.bytes);
        EXPECT_EQ(L2TP_CheckCtrlMsg(m), c.expected) << c.name;
        if (c.log != nullptr) {
            EXPECT_TRUE(log_.Has(23, 3, c.log)) << c.name << "\n" << log_.Dump();
        }
        (void)MBUF_Destroy(m);
    }
    EXPECT_EQ(L2TP_CheckCtrlMsg(nullptr), 1u);
    EXPECT_TRUE(log_.Has(23, 3, "[Check ctrl msg failed][reason:invalid parameter][line:"));
}

TEST_F(L2tpHeadTest, LookupsOfAReceivedControlMessage) {
    L2TP_Tunnel *tunnel = InstallTunnel();
    g_usLocalCallID = 9;
    const Bytes mine = FromHex("c802 000c 0011 0009 0000 0000");
    const Bytes other = FromHex("c802 000c 0012 0008 0000 0000");
    MBUF *a = Packet(mine);
    MBUF *b = Packet(other);
    L2TP_Tunnel *found = nullptr;
    L2TP_Call *call = reinterpret_cast<L2TP_Call *>(1);
    EXPECT_EQ(L2TP_GetPTunnelFromCtrl(a, &found), 0u);
    EXPECT_EQ(found, tunnel);
    EXPECT_EQ(L2TP_GetPCallFromCtrl(a, &call), 0u);
    EXPECT_EQ(call, nullptr);
    EXPECT_EQ(L2TP_GetPTunnelFromCtrl(b, &found), 1u);
    EXPECT_EQ(found, nullptr);
    EXPECT_TRUE(log_.Has(23, 3, "invalid tunnelID"));
    EXPECT_EQ(L2TP_GetPCallFromCtrl(b, &call), 1u);
    EXPECT_TRUE(log_.Has(23, 2, "call number not in the acceptable range"));
    tunnel->uiState = L2TP_TUNNEL_UNUSED;
    EXPECT_EQ(L2TP_GetPTunnelFromCtrl(a, &found), 0u);
    EXPECT_EQ(found, nullptr) << "a tunnel in state 0 counts as absent";
    EXPECT_EQ(L2TP_RemoteTunnelNumberToControlDescriptorp(42, &found), 1);
    tunnel->uiState = L2TP_TUNNEL_ESTABLISHED;
    EXPECT_EQ(L2TP_RemoteTunnelNumberToControlDescriptorp(42, &found), 0);
    EXPECT_EQ(found, tunnel);
    EXPECT_EQ(L2TP_RemoteTunnelNumberToControlDescriptorp(43, &found), 1);
    (void)MBUF_Destroy(a);
    (void)MBUF_Destroy(b);
}

}  // namespace
