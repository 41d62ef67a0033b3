// Golden control messages and data frames through the hostile-input entry:
// each good one accepted, every truncation and every single bit flip run
// without an over-read (ASan), the bad inputs refused with their texts, and
// the committed seed corpus equal to the golden messages.
#include <fstream>
#include <iterator>

#include "sdk/l2tp_ppp/fuzz/l2tp/l2tp_fuzz_entry.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_avp.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_parse.h"
#include "sdk/l2tp_ppp/tests/l2tp/l2tp_test_util.h"

namespace {

using namespace l2tp_test;
using pelk::l2tp_fuzz::GoldenMessages;
using pelk::l2tp_fuzz::RunCtrlParser;
using pelk::l2tp_fuzz::RunDataHeader;
using pelk::l2tp_fuzz::RunMessageChecks;
using pelk::l2tp_fuzz::RunReceivePath;

bool IsData(const std::string &name) {
    return name.rfind("data", 0) == 0;
}

class L2tpMutationTest : public L2tpTest {};

TEST_F(L2tpMutationTest, GoldenMessagesPass) {
    for (const auto &g : GoldenMessages()) {
        const int rc = IsData(g.name) ? RunDataHeader(g.bytes.data(), g.bytes.size())
                                      : RunCtrlParser(g.bytes.data(), g.bytes.size());
        EXPECT_EQ(rc, 0) << g.name << "\n" << log_.Dump();
    }
}

TEST_F(L2tpMutationTest, TruncationsAreRefusedAndFlipsNeverOverRead) {
    for (const auto &g : GoldenMessages()) {
        const Bytes &good = g.bytes;
        for (size_t n = 0; n < good.size(); ++n) {
            // A heap copy of exactly n bytes: ASan reports any read past it.
            const Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
            RunReceivePath(cut.data(), cut.size());
            (void)RunMessageChecks(cut.data(), cut.size());
            if (IsData(g.name)) {
                (void)RunDataHeader(cut.data(), cut.size());
            } else {
                EXPECT_EQ(RunCtrlParser(cut.data(), cut.size()), 1) << g.name << " cut at " << n;
            }
        }
        for (size_t bit = 0; bit < good.size() * 8; ++bit) {
            Bytes flipped = good;
            flipped[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
            (void)RunCtrlParser(flipped.data(), flipped.size());
            (void)RunDataHeader(flipped.data(), flipped.size());
            (void)RunMessageChecks(flipped.data(), flipped.size());
            RunReceivePath(flipped.data(), flipped.size());
        }
    }
}

TEST_F(L2tpMutationTest, TheReceivePathAcknowledgesAndLeavesNothingBehind) {
    // An acknowledgement of both outstanding messages, and one of a tunnel
    // that is not ours.
    log_.Clear();
    const Bytes ack = FromHex("c802000c0011000000000002");
    RunReceivePath(ack.data(), ack.size());
    EXPECT_TRUE(log_.Has(23, 0, "process ack Nr 2 from peer")) << log_.Dump();
    EXPECT_TRUE(log_.Has(23, 0, "send window empty, turn off the ack timer")) << log_.Dump();
    const Bytes other = FromHex("c802000c0012000000000002");
    RunReceivePath(other.data(), other.size());
    EXPECT_TRUE(log_.Has(23, 3, "invalid tunnelID"));
    EXPECT_EQ(g_pstTunnel, nullptr);
    EXPECT_EQ(clock_.LiveTimers(), 0u);
}

TEST_F(L2tpMutationTest, BadControlInputIsRefusedWithItsText) {
    const Bytes type = FromHex("8008 0000 0000 0002");
    auto msg = [&](const Bytes &avps) {
        Bytes m = FromHex("c802 0000 0011 0000 0000 0000");
        m.insert(m.end(), avps.begin(), avps.end());
        m[2] = static_cast<uint8_t>(m.size() >> 8);
        m[3] = static_cast<uint8_t>(m.size());
        return m;
    };
    auto with = [&](const char *hex) {
        Bytes avps = type;
        const Bytes more = FromHex(hex);
        avps.insert(avps.end(), more.begin(), more.end());
        return msg(avps);
    };
    Bytes v3 = with("");
    v3[1] = 0x03;
    Bytes long_field = with("");
    long_field[3] += 1;
    using F = L2TP_WalkFault;
    struct Case {
        const char *name;
        Bytes bytes;
        const char *text;
        F fault;
    };
    const Case cases[] = {
        {"version 3", v3, "protocol version error when receive control message", F::kStop},
        {"length field longer than the packet", long_field, "length not equal in receive ctrl",
         F::kStop},
        {"first avp not message type", msg(FromHex("8008 0000 0009 0001")),
         "receive ctrl message type is not avp", F::kStop},
        {"reserved avp bits", with("8408 0000 0009 0001"),
         "invalid zero check when receive start control reply", F::kDrop},
        {"avp length below 6", with("8005 0000 0009 00"),
         "invalid avp length when receive start control reply", F::kDrop},
        {"avp past the message", with("800a 0000 0009 0001"),
         "invalid avp length when receive start control reply", F::kDrop},
        {"hidden avp without random vector",
         with("c016 0000 0007 00112233445566778899aabbccddeeff"),
         "AVP in hidden but no random vector", F::kDrop},
        {"message type too short", msg(FromHex("8007 0000 0000 00")),
         "invalid avp length when receive start control reply", F::kDrop},
    };
    const L2TP_Tunnel tunnel = pelk::l2tp_fuzz::MakeParseTunnel();
    for (const Case &c : cases) {
        log_.Clear();
        EXPECT_EQ(RunCtrlParser(c.bytes.data(), c.bytes.size()), 1) << c.name;
        EXPECT_TRUE(log_.Has(23, 3, c.text)) << c.name << "\n" << log_.Dump();
        MBUF *m = Packet(c.bytes);
        L2TP_CtrlHead ctrl{};
        uint16_t type = 0;
        F fault = F::kNone;
        EXPECT_EQ(L2TP_WalkCtrlAvps(&tunnel, m, g_stSccrpCheckTexts, &ctrl, &type, nullptr, &fault),
                  1u);
        EXPECT_EQ(fault, c.fault) << c.name;
        (void)MBUF_Destroy(m);
    }
    // A value the check refuses stops the tunnel only when its AVP has M.
    for (const auto &[hex, fault] :
         {std::pair{"8008 0000 0009 0001", F::kStop}, std::pair{"0008 0000 0009 0001", F::kDrop}}) {
        MBUF *m = Packet(with(hex));
        L2TP_CtrlHead ctrl{};
        uint16_t type = 0;
        F got = F::kNone;
        EXPECT_EQ(L2TP_WalkCtrlAvps(
                      &tunnel, m, g_stSccrpCheckTexts, &ctrl, &type,
                      [](const L2TP_ParsedAvp &) { return 1u; }, &got),
                  1u);
        EXPECT_EQ(got, fault) << hex;
        (void)MBUF_Destroy(m);
    }
}

TEST_F(L2tpMutationTest, HiddenAvpsOfTheGoldenReplyRestore) {
    const auto golden = GoldenMessages();
    const auto it = std::find_if(golden.begin(), golden.end(),
                                 [](const auto &g) { return g.name == "sccrp_hidden"; });
    ASSERT_NE(it, golden.end());
    MBUF *m = Packet(it->bytes);
    const L2TP_Tunnel tunnel = pelk::l2tp_fuzz::MakeParseTunnel();
    L2TP_CtrlHead ctrl{};
    uint16_t type = 0;
    std::vector<std::pair<uint64_t, Bytes>> seen;
    L2TP_WalkFault fault = L2TP_WalkFault::kNone;
    EXPECT_EQ(L2TP_WalkCtrlAvps(
                  &tunnel, m, g_stSccrpCheckTexts, &ctrl, &type,
                  [&](const L2TP_ParsedAvp &avp) {
                      seen.emplace_back(avp.head.ulAttrType,
                                        Bytes(avp.value, avp.value + avp.length));
                      return 0u;
                  },
                  &fault),
              0u);
    (void)MBUF_Destroy(m);
    EXPECT_EQ(type, L2TP_MSG_SCCRP);
    EXPECT_EQ(ctrl.lRandomVectorLen, 32);
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[3].first, L2TP_AVP_HOST_NAME);
    EXPECT_EQ(std::string(seen[3].second.begin(), seen[3].second.end()), "lns.example");
    EXPECT_EQ(ToHex(seen[4].second), "002a");
    // With another secret the hidden host name does not come out.
    L2TP_Tunnel wrong = tunnel;
    std::strcpy(wrong.szSecret, "another-secret");
    m = Packet(it->bytes);
    seen.clear();
    (void)L2TP_WalkCtrlAvps(
        &wrong, m, g_stSccrpCheckTexts, &ctrl, &type,
        [&](const L2TP_ParsedAvp &avp) {
            seen.emplace_back(avp.head.ulAttrType, Bytes(avp.value, avp.value + avp.length));
            return 0u;
        },
        &fault);
    (void)MBUF_Destroy(m);
    for (const auto &[t, v] : seen) {
        if (t == L2TP_AVP_HOST_NAME) {
            EXPECT_NE(std::string(v.begin(), v.end()), "lns.example");
        }
    }
}

TEST_F(L2tpMutationTest, CommittedCorpusIsTheGoldenMessages) {
    const std::string folder = std::string(L2TP_CORPUS_DIR) + "/l2tp_ctrl_parser_fuzzer/";
    for (const auto &g : GoldenMessages()) {
        std::ifstream in(folder + g.name, std::ios::binary);
        ASSERT_TRUE(in) << "missing seed " << g.name << ": run l2tp_seed_writer";
        const Bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(ToHex(stored), ToHex(g.bytes)) << g.name;
    }
}

}  // namespace
