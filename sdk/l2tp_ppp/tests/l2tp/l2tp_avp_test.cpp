// AVP bytes, tunnel authentication and hidden values.
#include <cstring>
#include <functional>

#include "sdk/l2tp_ppp/l2tp/l2tp_avp.h"
#include "sdk/l2tp_ppp/tests/l2tp/l2tp_test_util.h"

namespace {

using namespace l2tp_test;

// Runs one builder on a fresh message and returns what it wrote.
template <typename Fn>
Bytes Built(Fn build, uint32_t expected_rc = 0) {
    Bytes packet(L2TP_CTRL_PACKET_LEN, 0);
    uint8_t *position = packet.data() + L2TP_CTRL_AVP_OFFSET;
    uint64_t length = L2TP_CTRL_AVP_OFFSET;
    EXPECT_EQ(build(&position, &length), expected_rc);
    EXPECT_EQ(static_cast<uint64_t>(position - packet.data()), length);
    return {packet.begin() + L2TP_CTRL_AVP_OFFSET, packet.begin() + static_cast<long>(length)};
}

class L2tpAvpTest : public L2tpTest {};

TEST_F(L2tpAvpTest, BuildersWriteTheirBytes) {
    const uint8_t lcp[] = {0x01, 0x02, 0x03};
    struct Case {
        const char *name;
        std::function<uint32_t(uint8_t **, uint64_t *)> build;
        const char *hex;
    };
    const Case cases[] = {
        {"host name abcd", [](uint8_t **p, uint64_t *n) { return L2TP_AvpHostName(p, n, "abcd"); },
         "800a 0000 0007 61626364"},
        {"framing capabilities 3",
         [](uint8_t **p, uint64_t *n) { return L2TP_AvpFramingCapability(p, n, 3); },
         "800a 0000 0003 00000003"},
        {"message type sccrq",
         [](uint8_t **p, uint64_t *n) { return L2TP_AvpMessageType(p, n, 1); },
         "8008 0000 0000 0001"},
        {"result code 1", [](uint8_t **p, uint64_t *n) { return L2TP_AvpResultCode(p, n, 1); },
         "800a 0000 0001 0001 0000"},
        {"protocol version", [](uint8_t **p, uint64_t *n) { return L2TP_AvpProtocolVersion(p, n); },
         "8008 0000 0002 0100"},
        {"vendor name without M",
         [](uint8_t **p, uint64_t *n) { return L2TP_AvpVendorName(p, n, "TalVex"); },
         "000c 0000 0008 54616c566578"},
        {"assigned tunnel id", [](uint8_t **p, uint64_t *n) { return L2TP_AvpTunnelID(p, n, 17); },
         "8008 0000 0009 0011"},
        {"receive window", [](uint8_t **p, uint64_t *n) { return L2TP_AvpRecvWinSize(p, n, 128); },
         "8008 0000 000a 0080"},
        {"call id", [](uint8_t **p, uint64_t *n) { return L2TP_AvpCallID(p, n, 0x0102); },
         "8008 0000 000e 0102"},
        {"serial", [](uint8_t **p, uint64_t *n) { return L2TP_AvpCallSerialnum(p, n, 0x01020304); },
         "800a 0000 000f 01020304"},
        {"bearer type", [](uint8_t **p, uint64_t *n) { return L2TP_AvpBearerType(p, n, 3); },
         "800a 0000 0012 00000003"},
        {"framing type", [](uint8_t **p, uint64_t *n) { return L2TP_AvpFramingType(p, n, 1); },
         "800a 0000 0013 00000001"},
        {"dialed number", [](uint8_t **p, uint64_t *n) { return L2TP_AvpDialedNum(p, n, "8888"); },
         "800a 0000 0015 38383838"},
        {"tx speed", [](uint8_t **p, uint64_t *n) { return L2TP_AvpTxconnectSpeed(p, n, 9600); },
         "800a 0000 0018 00002580"},
        {"physical channel",
         [](uint8_t **p, uint64_t *n) { return L2TP_AvpPhyChannelnum(p, n, 5); },
         "000a 0000 0019 00000005"},
        {"initial lcp",
         [&](uint8_t **p, uint64_t *n) {
             return L2TP_AvpInitialReceivedLcpConfreq(p, n, lcp, sizeof lcp);
         },
         "0009 0000 001a 010203"},
        {"lcp of 0 bytes is left out",
         [&](uint8_t **p, uint64_t *n) { return L2TP_AvpLastSendLcpConfreq(p, n, lcp, 0); }, ""},
        {"lcp of 300 bytes is left out",
         [&](uint8_t **p, uint64_t *n) { return L2TP_AvpLastReceivedLcpConfreq(p, n, lcp, 300); },
         ""},
        {"proxy type", [](uint8_t **p, uint64_t *n) { return L2TP_AvpProxyAuthenType(p, n, 2); },
         "0008 0000 001d 0002"},
        {"proxy name", [](uint8_t **p, uint64_t *n) { return L2TP_AvpProxyAuthenName(p, n, "ab"); },
         "0008 0000 001e 6162"},
        {"proxy id", [](uint8_t **p, uint64_t *n) { return L2TP_AvpProxyAuthenID(p, n, 7); },
         "0008 0000 0020 0007"},
        {"private group", [](uint8_t **p, uint64_t *n) { return L2TP_AvpPrivateGroupID(p, n, 1); },
         "000a 0000 0025 00000001"},
        {"rx speed", [](uint8_t **p, uint64_t *n) { return L2TP_AvpRxconnectSpeed(p, n, 1); },
         "000a 0000 0026 00000001"},
        {"sequencing required",
         [](uint8_t **p, uint64_t *n) { return L2TP_AvpSeqnumRequired(p, n); }, "8006 0000 0027"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ToHex(Built(c.build)), ToHex(FromHex(c.hex))) << c.name;
    }
}

TEST_F(L2tpAvpTest, RefusedValuesWriteNothing) {
    const std::string name49(49, 'h');
    const std::string name50(50, 'h');
    EXPECT_EQ(Built([&](uint8_t **p, uint64_t *n) {
                  return L2TP_AvpHostName(p, n, name49.c_str());
              }).size(),
              55u);
    EXPECT_TRUE(
        Built([&](uint8_t **p, uint64_t *n) { return L2TP_AvpHostName(p, n, name50.c_str()); }, 1)
            .empty());
    EXPECT_TRUE(
        Built([](uint8_t **p, uint64_t *n) { return L2TP_AvpHostName(p, n, nullptr); }, 1).empty());
    // No AVP may run past the 1900-byte control packet.
    Bytes packet(L2TP_CTRL_PACKET_LEN, 0);
    uint8_t *position = packet.data() + L2TP_CTRL_PACKET_LEN - 7;
    uint64_t length = L2TP_CTRL_PACKET_LEN - 7;
    EXPECT_EQ(L2TP_AvpTunnelID(&position, &length, 1), 1u);
    EXPECT_EQ(length, L2TP_CTRL_PACKET_LEN - 7);
    EXPECT_EQ(L2TP_AvpSeqnumRequired(&position, &length), 0u);
    EXPECT_EQ(length, L2TP_CTRL_PACKET_LEN - 1);
}

TEST_F(L2tpAvpTest, ChallengeIsFreshPerTunnelAndTheResponseIsMd5OfTypeSecretChallenge) {
    L2TP_Tunnel a{};
    L2TP_Tunnel b{};
    std::strcpy(a.szSecret, "tunnel-secret");
    const Bytes first =
        Built([&](uint8_t **p, uint64_t *n) { return L2TP_AvpTunnelChallenge(p, n, &a); });
    const Bytes second =
        Built([&](uint8_t **p, uint64_t *n) { return L2TP_AvpTunnelChallenge(p, n, &b); });
    ASSERT_EQ(first.size(), 22u);
    EXPECT_EQ(ToHex(Bytes(first.begin(), first.begin() + 6)), "80160000000b");
    EXPECT_NE(ToHex(Bytes(first.begin() + 6, first.end())),
              ToHex(Bytes(second.begin() + 6, second.end())));
    EXPECT_EQ(a.stLocalChallenge.usInUse, 1);
    EXPECT_EQ(ToHex(Bytes(first.begin() + 6, first.end())),
              ToHex(a.stLocalChallenge.aucChallenge, 16));

    // The response this side answers an LNS's challenge with (SCCCN, type 3).
    a.stPeerChallenge.ulLength = 16;
    std::memcpy(a.stPeerChallenge.aucChallenge, first.data() + 6, 16);
    const Bytes response =
        Built([&](uint8_t **p, uint64_t *n) { return L2TP_AvpTunnelResponse(p, n, 3, &a); });
    Bytes md5_input = {3};
    const std::string secret = "tunnel-secret";
    md5_input.insert(md5_input.end(), secret.begin(), secret.end());
    md5_input.insert(md5_input.end(), first.begin() + 6, first.end());
    EXPECT_EQ(ToHex(response), "80160000000d" + ToHex(Md5(md5_input)));
    EXPECT_FALSE(log_.Has(23, 0, ToHex(Md5(md5_input)))) << "a response never reaches the log";
}

TEST_F(L2tpAvpTest, ChallengeDrawsSixteenBytesFromTheRandomSeam) {
    pelk::ipsc::ScriptedRandom scripted({0x5A, 0xA5});
    pelk::ipsc::ScopedRandom use(&scripted);
    L2TP_Tunnel t{};
    const Bytes avp =
        Built([&](uint8_t **p, uint64_t *n) { return L2TP_AvpTunnelChallenge(p, n, &t); });
    EXPECT_EQ(scripted.drawn(), 16u);
    EXPECT_EQ(ToHex(Bytes(avp.begin() + 6, avp.end())), "5aa55aa55aa55aa55aa55aa55aa55aa5");
    scripted.set_fail(true);
    L2TP_Tunnel u{};
    EXPECT_TRUE(
        Built([&](uint8_t **p, uint64_t *n) { return L2TP_AvpTunnelChallenge(p, n, &u); }, 1)
            .empty());
    EXPECT_EQ(u.stLocalChallenge.usInUse, 0);
}

// The hidden form written a second time, for comparison (RFC 2661 4.3).
Bytes HideByHand(uint16_t type, const std::string &secret, const Bytes &rv, const Bytes &value,
                 uint16_t claimed_length, size_t padded) {
    Bytes plain = {static_cast<uint8_t>(claimed_length >> 8), static_cast<uint8_t>(claimed_length)};
    plain.insert(plain.end(), value.begin(), value.end());
    plain.resize(padded, 0);
    Bytes in = {0, static_cast<uint8_t>(type)};
    in.insert(in.end(), secret.begin(), secret.end());
    in.insert(in.end(), rv.begin(), rv.end());
    Bytes digest = Md5(in);
    Bytes out;
    for (size_t block = 0; block < padded; block += 16) {
        Bytes c(16);
        for (size_t i = 0; i < 16; ++i) {
            c[i] = plain[block + i] ^ digest[i];
        }
        out.insert(out.end(), c.begin(), c.end());
        Bytes next(secret.begin(), secret.end());
        next.insert(next.end(), c.begin(), c.end());
        digest = Md5(next);
    }
    return out;
}

TEST_F(L2tpAvpTest, HiddenValuesHaveTheirPaddedLengthAndRestore) {
    L2TP_Tunnel tunnel{};
    std::strcpy(tunnel.szSecret, "tunnel-secret");
    Bytes rv(32);
    for (size_t i = 0; i < rv.size(); ++i) {
        rv[i] = static_cast<uint8_t>(i * 3 + 1);
    }
    struct Case {
        size_t n;
        uint64_t avp_length;
    };
    for (const Case c :
         {Case{0, 22}, Case{14, 22}, Case{15, 38}, Case{30, 38}, Case{31, 54}, Case{190, 198}}) {
        Bytes value(c.n);
        for (size_t i = 0; i < c.n; ++i) {
            value[i] = static_cast<uint8_t>(0x30 + i);
        }
        L2TP_AvpHead head{};
        head.ulM = 1;
        head.ulAttrType = L2TP_AVP_PROXY_AUTH_NAME;
        const Bytes avp = Built([&](uint8_t **p, uint64_t *n) {
            return L2TP_PutHiddenValue(&tunnel, &head, p, value.data(), value.size(), rv.data(),
                                       rv.size(), n) == c.avp_length - 6
                       ? 0u
                       : 1u;
        });
        ASSERT_EQ(avp.size(), c.avp_length) << c.n;
        EXPECT_EQ(Be16(avp, 0), 0xC000 | c.avp_length) << c.n;
        EXPECT_EQ(ToHex(Bytes(avp.begin() + 6, avp.end())),
                  ToHex(HideByHand(30, "tunnel-secret", rv, value, static_cast<uint16_t>(c.n),
                                   c.avp_length - 6)))
            << c.n;

        L2TP_CtrlHead ctrl{};
        ctrl.lRandomVectorLen = 32;
        std::memcpy(ctrl.aucRandomVector, rv.data(), 32);
        L2TP_AvpHead parsed{};
        ASSERT_EQ(L2TP_GetAVPHead(avp.data(), avp.size(), &parsed), 6u);
        uint8_t out[L2TP_AVP_VALUE_MAX] = {};
        uint64_t out_length = 999;
        ASSERT_EQ(L2TP_GetOriginalValue(&tunnel, &parsed, &ctrl, avp.data() + 6, avp.size() - 6,
                                        out, &out_length),
                  0u)
            << c.n;
        EXPECT_EQ(ToHex(out, out_length), ToHex(value)) << c.n;
    }
    L2TP_AvpHead head{};
    uint8_t big[191] = {};
    Bytes packet(L2TP_CTRL_PACKET_LEN);
    uint8_t *position = packet.data() + 40;
    uint64_t length = 40;
    EXPECT_EQ(
        L2TP_PutHiddenValue(&tunnel, &head, &position, big, sizeof big, rv.data(), 32, &length), 0u)
        << "values over 190 bytes are not hidden";
    EXPECT_EQ(length, 40u);
}

TEST_F(L2tpAvpTest, HiddenInnerLengthsAreChecked) {
    L2TP_Tunnel tunnel{};
    std::strcpy(tunnel.szSecret, "s3");
    const Bytes rv(16, 0x77);
    L2TP_CtrlHead ctrl{};
    ctrl.lRandomVectorLen = 16;
    std::memcpy(ctrl.aucRandomVector, rv.data(), 16);
    struct Case {
        const char *name;
        uint16_t claimed;
        size_t value_bytes;
        size_t padded;
        uint32_t rc;
        size_t restored;
    };
    const Case cases[] = {
        {"claims the whole part", 14, 14, 16, 0, 14},
        {"claims one byte more than its part", 15, 14, 16, 1, 0},
        {"claims far more", 400, 14, 16, 1, 0},
        {"longer than 256 yields 256", 300, 300, 304, 0, 256},
    };
    for (const Case &c : cases) {
        log_.Clear();
        const Bytes value(c.value_bytes, 0x61);
        const Bytes hidden = HideByHand(7, "s3", rv, value, c.claimed, c.padded);
        L2TP_AvpHead head{};
        head.ulH = 1;
        head.ulAttrType = 7;
        head.ulLength = hidden.size() + 6;
        uint8_t out[L2TP_AVP_VALUE_MAX];
        uint64_t n = 0;
        EXPECT_EQ(
            L2TP_GetOriginalValue(&tunnel, &head, &ctrl, hidden.data(), hidden.size(), out, &n),
            c.rc)
            << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(n, c.restored) << c.name;
        } else {
            EXPECT_TRUE(log_.Has(23, 3, "invalid value of message len in unpacked subformat"))
                << c.name;
        }
    }
    // No Random Vector, no restoration; a hidden part longer than the
    // message is never read.
    L2TP_CtrlHead none{};
    none.lRandomVectorLen = -1;
    L2TP_AvpHead head{};
    head.ulH = 1;
    head.ulLength = 22;
    uint8_t buf[16] = {};
    uint8_t out[L2TP_AVP_VALUE_MAX];
    uint64_t n = 0;
    EXPECT_EQ(L2TP_GetOriginalValue(&tunnel, &head, &none, buf, 16, out, &n), 1u);
    EXPECT_TRUE(log_.Has(23, 3, "got no random vector but find hidden AVP"));
    EXPECT_EQ(L2TP_GetOriginalValue(&tunnel, &head, &ctrl, buf, 15, out, &n), 1u);
    head.ulLength = 6;
    EXPECT_EQ(L2TP_GetOriginalValue(&tunnel, &head, &ctrl, buf, 16, out, &n), 1u);
    EXPECT_TRUE(log_.Has(23, 3, "invalid value of message length"));
}

TEST_F(L2tpAvpTest, ControlHeaderWriter) {
    Bytes h(12);
    EXPECT_EQ(L2TP_MakeCtrlMsgPacket(h.data(), 28 + 20, 0x2A, 3), 12u);
    EXPECT_EQ(ToHex(h), "c8020014002a000300000000");
    L2TP_CtrlHead parsed{};
    ASSERT_EQ(L2TP_GetCtrlMsgHead(h.data(), h.size(), &parsed), 12u);
    EXPECT_EQ(parsed.ulMalformed, 0u);
    EXPECT_EQ(parsed.ulLength, 20u);
    EXPECT_EQ(L2TP_GetCtrlMsgHead(h.data(), 11, &parsed), 0u);
}

TEST_F(L2tpAvpTest, Md5OfTheLayerIsMd5) {
    const Bytes data = {'a', 'b', 'c'};
    uint8_t digest[16];
    ASSERT_EQ(L2TP_MD5(data.data(), digest, data.size()), 0u);
    EXPECT_EQ(ToHex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
