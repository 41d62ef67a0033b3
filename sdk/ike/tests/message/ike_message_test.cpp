// The message record: header set-up, payload chaining, the NAT lists, copy
// from an offset, post-send hooks, field access and the byte helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/message/ike_constants.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsc_base/base/testing/ipsc_vectors.h"

namespace {

using namespace ike;
using pelk::ipsc::ToHex;

// Fixture that gives the tests an exchange with known cookies and a log recorder, and checks after
// each test that the engine memory is back at its starting level.
class IkeMessage : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartMemoryForTest();
        // The level is read after the memory has been started and before the test allocates, so
        // TearDown compares like with like.
        free_before_ = pelk::ipsc::EngineMemoryFree();
        for (int i = 0; i < 16; i++) {
            // Cookies run from 10 to 1f, so a swapped or shifted byte shows up in the hex
            // comparison.
            ex_.cookies[i] = static_cast<uint8_t>(0x10 + i);
        }
    }
    void TearDown() override {
        // A test has to free its messages, its copies and the buffers of refused adds, or it fails
        // here even when its own checks pass.
        EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_) << "a buffer leaked";
    }

    // Returns a message whose header is complete; the caller frees it. The exchange is attached
    // first because the header set-up needs it.
    message *NewWithHeader(uint8_t type = 2) {
        message *msg = message_alloc(nullptr, ISAKMP_HDR_SZ);
        EXPECT_NE(msg, nullptr);
        msg->exchange = &ex_;
        const uint8_t id[4] = {0xde, 0xad, 0xbe, 0xef};
        EXPECT_EQ(message_setup_header(msg, type, 1, id), 0);
        return msg;
    }

    // The buffer belongs to the caller until message_add_payload accepts it; from then on
    // message_free releases it.
    uint8_t *Payload(uint32_t size, uint8_t fill) {
        uint8_t *b = message_buffer_alloc(size);
        std::memset(b, fill, size);  // the generic header is overwritten on adding
        return b;
    }

    // The ISAKMP header is parts[0], and row is an index into isakmp_hdr_fld such as HDR_LENGTH.
    static uint32_t HdrNum(const message *m, int row) {
        return field_get_num(&isakmp_hdr_fld[row], m->parts[0].buf);
    }

    exchange ex_{};
    uint64_t free_before_ = 0;
    pelk::ipsc::LogRecorder log_;
};

TEST_F(IkeMessage, HeaderLengthGrowsAndTypesChain) {
    message *msg = message_alloc(nullptr, ISAKMP_HDR_SZ);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->part_count(), 1u);
    // A fresh message has a zeroed length; message_setup_header brings it to the 28 bytes of the
    // bare header.
    EXPECT_EQ(HdrNum(msg, HDR_LENGTH), 0u);
    msg->exchange = &ex_;
    const uint8_t id[4] = {1, 2, 3, 4};
    ASSERT_EQ(message_setup_header(msg, 2, 1, id), 0);
    EXPECT_EQ(HdrNum(msg, HDR_LENGTH), 28u);
    // Major version 1 sits in the high four bits and minor version 0 in the low four.
    EXPECT_EQ(HdrNum(msg, HDR_VERSION), 0x10u);
    EXPECT_EQ(HdrNum(msg, HDR_EXCH_TYPE), 2u);
    EXPECT_EQ(HdrNum(msg, HDR_FLAGS), 1u);
    EXPECT_EQ(ToHex(msg->parts[0].buf, 16), "101112131415161718191a1b1c1d1e1f");
    // The message ID occupies bytes 20 to 23, after the 16 cookie bytes and four one-byte fields.
    EXPECT_EQ(ToHex(msg->parts[0].buf + 20, 4), "01020304");

    // Filling with 0xee proves that adding rewrites the whole generic header, including the
    // reserved byte that is checked as 0 below.
    ASSERT_EQ(message_add_payload(msg, ISAKMP_PAYLOAD_SA, Payload(8, 0xee), 8, true), 0);
    ASSERT_EQ(message_add_payload(msg, ISAKMP_PAYLOAD_NONCE, Payload(20, 0xee), 20, true), 0);
    // 28 for the header plus 8 and 20 for the payloads.
    EXPECT_EQ(HdrNum(msg, HDR_LENGTH), 56u);
    EXPECT_EQ(msg->part_count(), 3u);
    // Byte 16 is the header's next payload field, so the first payload's type goes there and not
    // into the payload itself.
    EXPECT_EQ(msg->parts[0].buf[16], ISAKMP_PAYLOAD_SA);
    EXPECT_EQ(ToHex(msg->parts[1].buf, 4), "0a000008");  // next NONCE, reserved 0, length 8
    EXPECT_EQ(ToHex(msg->parts[2].buf, 4), "00000014");  // end of chain
    EXPECT_EQ(msg->payloads[ISAKMP_PAYLOAD_SA].size(), 1u);
    // The list entry points into the same buffer as the part, so a change made through one is seen
    // through the other.
    EXPECT_EQ(msg->payloads[ISAKMP_PAYLOAD_NONCE].front().p, msg->parts[2].buf);
    message_free(msg);
}

TEST_F(IkeMessage, LinkFlagClearKeepsPreviousTypeButMovesSlot) {
    message *msg = NewWithHeader();
    ASSERT_EQ(message_add_payload(msg, ISAKMP_PAYLOAD_HASH, Payload(24, 0), 24, true), 0);
    // With the link flag clear the HASH payload is not told about the SA, so its next type stays
    // 0.
    ASSERT_EQ(message_add_payload(msg, ISAKMP_PAYLOAD_SA, Payload(8, 0), 8, false), 0);
    EXPECT_EQ(msg->parts[1].buf[0], 0);  // not linked
    // next_type_slot is the byte that the next linked add fills with its type. It moves on even
    // without a link, which is why the NONCE below is recorded in the SA and not in the HASH.
    EXPECT_EQ(msg->next_type_slot, msg->parts[2].buf);
    ASSERT_EQ(message_add_payload(msg, ISAKMP_PAYLOAD_NONCE, Payload(8, 0), 8, true), 0);
    EXPECT_EQ(msg->parts[2].buf[0], ISAKMP_PAYLOAD_NONCE);
    message_free(msg);
}

TEST_F(IkeMessage, NatPayloadsLandInTheirOwnLists) {
    // Types 20 and 130 are the standard and the draft number of NAT-D, 21 and 131 those of NAT-OA.
    // Both numbers of a pair must end up in the same list.
    struct Case {
        uint8_t type;
        bool nat_d;
    } cases[] = {{20, true}, {130, true}, {21, false}, {131, false}};
    for (const Case &c : cases) {
        message *msg = NewWithHeader();
        ASSERT_EQ(message_add_payload(msg, c.type, Payload(24, 0), 24, true), 0);
        EXPECT_EQ(msg->nat_d_payloads.size(), c.nat_d ? 1u : 0u) << int(c.type);
        EXPECT_EQ(msg->nat_oa_payloads.size(), c.nat_d ? 0u : 1u) << int(c.type);
        // The lists indexed by type stay empty, so code looking for NAT payloads has to use the
        // two separate lists.
        for (const auto &list : msg->payloads) {
            EXPECT_TRUE(list.empty());
        }
        // The wire keeps the number that was passed in; a draft type is not mapped to the standard
        // one.
        EXPECT_EQ(msg->parts[0].buf[16], c.type);
        message_free(msg);
    }
}

TEST_F(IkeMessage, AddRefusesBadArgumentsAndLeavesMessage) {
    message *msg = NewWithHeader();
    uint8_t *buf = Payload(8, 0);
    // Type 0 marks the end of a payload chain, so it cannot name a payload.
    EXPECT_EQ(message_add_payload(msg, 0, buf, 8, true), -1);
    EXPECT_EQ(message_add_payload(msg, 17, buf, 8, true), -1);
    EXPECT_EQ(message_add_payload(msg, 1, nullptr, 8, true), -1);
    EXPECT_EQ(message_add_payload(nullptr, 1, buf, 8, true), -1);
    // A refused add changes neither the parts nor the header length, so the message can still be
    // used.
    EXPECT_EQ(msg->part_count(), 1u);
    EXPECT_EQ(HdrNum(msg, HDR_LENGTH), 28u);
    EXPECT_TRUE(log_.Has(IPSC_LOG_MOD_IKE, 3, "[Add payload failed][reason:invalid parameter]"));
    message_free(msg);
    // The refused calls did not take over buf. message_free does not release it, and without this
    // line TearDown would report a leak.
    ike::string_free(reinterpret_cast<char *>(buf));
}

TEST_F(IkeMessage, CopyFromOffsetSkipsFirstGenericHeader) {
    message *msg = NewWithHeader();
    uint8_t *a = Payload(24, 0);
    // Distinct bytes in the first body make a copy that starts at the wrong place visible.
    for (int i = 4; i < 24; i++) {
        a[i] = static_cast<uint8_t>(i);
    }
    uint8_t *b = Payload(20, 0x99);
    ASSERT_EQ(message_add_payload(msg, ISAKMP_PAYLOAD_HASH, a, 24, true), 0);
    ASSERT_EQ(message_add_payload(msg, ISAKMP_PAYLOAD_NONCE, b, 20, true), 0);
    // Offsets count from the end of the ISAKMP header, over 24 + 20 = 44 payload bytes. Offset 4
    // leaves 40, 24 begins at the second payload, 30 falls inside it, and 44 yields an empty copy
    // that is still not null.
    struct Case {
        uint32_t offset;
        uint32_t len;
    } cases[] = {{4, 40}, {0, 44}, {24, 20}, {30, 14}, {44, 0}};
    for (const Case &c : cases) {
        uint32_t len = 0;
        uint8_t *out = message_copy(msg, c.offset, &len);
        ASSERT_NE(out, nullptr) << c.offset;
        EXPECT_EQ(len, c.len);
        std::vector<uint8_t> want;
        // Starts at 1 because message_copy leaves out the ISAKMP header in parts[0].
        for (size_t i = 1; i < msg->parts.size(); i++) {
            want.insert(want.end(), msg->parts[i].buf, msg->parts[i].buf + msg->parts[i].len);
        }
        EXPECT_EQ(ToHex(out, len), ToHex(want.data() + c.offset, want.size() - c.offset));
        // The copy belongs to the caller and is released on every pass.
        ike::string_free(reinterpret_cast<char *>(out));
    }
    uint32_t len = 0;
    // One byte past the end is refused with null, which is how a caller tells it from the empty
    // copy at 44.
    EXPECT_EQ(message_copy(msg, 45, &len), nullptr);
    message_free(msg);
}

TEST_F(IkeMessage, ReplyKeepsExchangeAndPostSendRunsHooksOnce) {
    message *msg = NewWithHeader();
    message *reply = message_alloc_reply(msg);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->exchange, &ex_);
    EXPECT_EQ(reply->parts[0].len, 28u);
    EXPECT_EQ(message_alloc_reply(nullptr), nullptr);
    // Static so that the lambdas can use it without a capture, which they need to convert to
    // function pointers. It is reset by hand because its value would survive a repeated run.
    static int calls;
    calls = 0;
    auto h1 = [](message *) -> int16_t { return static_cast<int16_t>(++calls); };
    auto h2 = [](message *) -> int16_t { return static_cast<int16_t>(10 * ++calls); };
    ASSERT_EQ(message_register_post_send(reply, h1), 0);
    ASSERT_EQ(message_register_post_send(reply, h2), 0);
    // The result is the sum of the hook results and also proves the order: h1 returns 1 and then
    // h2 returns 10 * 2 = 20. The other way round it would be 10 + 2 = 12.
    EXPECT_EQ(message_post_send(reply), 1 + 20);
    // The hooks are used up by the first run, so a second call runs none and returns 0.
    EXPECT_EQ(message_post_send(reply), 0);
    EXPECT_EQ(calls, 2);
    message_free(reply);
    message_free(msg);
}

TEST_F(IkeMessage, SetupHeaderNeedsExchange) {
    message *msg = message_alloc(nullptr, ISAKMP_HDR_SZ);
    const uint8_t id[4] = {};
    // No exchange has been attached, so there are no cookies to write and the call fails.
    EXPECT_EQ(message_setup_header(msg, 2, 0, id), -1);
    EXPECT_TRUE(
        log_.Has(IPSC_LOG_MOD_IKE, 3, "[Setup message header failed][reason:invalid parameter]"));
    message_free(msg);
    // 10 bytes cannot hold the 28-byte ISAKMP header, so no message is made and there is nothing
    // to free.
    EXPECT_EQ(message_alloc(nullptr, 10), nullptr);
}

TEST(IkeField, NumbersOfEveryWidthAndBadLength) {
    uint8_t buf[8] = {};
    // The second and third columns are the offset and the length in bytes. Row D has a length of
    // 3, which the number functions do not support.
    const field rows[] = {
        {"A", 0, 1, FIELD_NUM, nullptr},
        {"B", 1, 2, FIELD_NUM, nullptr},
        {"C", 3, 4, FIELD_NUM, nullptr},
        {"D", 0, 3, FIELD_NUM, nullptr},
    };
    // Values wider than the field lose their high bits: 0x1ab is stored as ab and 0x12345 as 2345.
    // The bytes are written high byte first.
    field_set_num(&rows[0], buf, 0x1ab);
    field_set_num(&rows[1], buf, 0x12345);
    field_set_num(&rows[2], buf, 0xdeadbeef);
    EXPECT_EQ(ToHex(buf, 8), "ab2345deadbeef00");
    EXPECT_EQ(field_get_num(&rows[0], buf), 0xabu);
    EXPECT_EQ(field_get_num(&rows[1], buf), 0x2345u);
    EXPECT_EQ(field_get_num(&rows[2], buf), 0xdeadbeefu);
    pelk::ipsc::LogRecorder log;
    // A bad length reads as 0, which looks like a real zero; the log line is what tells them
    // apart.
    EXPECT_EQ(field_get_num(&rows[3], buf), 0u);
    EXPECT_TRUE(log.Has(IPSC_LOG_MOD_IKE, 3, "[Extract val failed][reason:invalid length]"));
    field_set_num(&rows[3], buf, 0xffffff);
    // A write with a bad length leaves the buffer as it was.
    EXPECT_EQ(ToHex(buf, 8), "ab2345deadbeef00");
    EXPECT_EQ(field_get_num(nullptr, buf), 0u);
}

TEST(IkeField, Hex2Raw) {
    // Digits are aligned to the right and padded with zeros, so an odd count works: abc in 4 bytes
    // becomes 00000abc. Nine digits exceed the eight that 4 bytes can hold and are refused.
    struct Case {
        const char *text;
        size_t len;
        int rc;
        const char *hex;
    } cases[] = {
        {"abc", 4, 0, "00000abc"}, {"ABCDEF01", 4, 0, "abcdef01"}, {"", 2, 0, "0000"},
        {"xyz", 4, -1, nullptr},   {"123456789", 4, -1, nullptr},  {"12 4", 4, -1, nullptr},
    };
    for (const Case &c : cases) {
        // The 0x77 fill reads as a row of 7s in hex, so a partial write before a failure would
        // show.
        std::vector<uint8_t> buf(c.len, 0x77);
        EXPECT_EQ(hex2raw(c.text, buf.data(), buf.size()), c.rc) << c.text;
        if (c.hex != nullptr) {
            EXPECT_EQ(ToHex(buf), c.hex) << c.text;
        } else {
            EXPECT_EQ(ToHex(buf), std::string(2 * c.len, '7')) << "buffer touched by " << c.text;
        }
    }
}

TEST(IkeField, BytesAndZeroTest) {
    uint8_t b[4];
    encode_32(b, 0x01020304);
    EXPECT_EQ(decode_32(b), 0x01020304u);
    encode_16(b, 0xa1b2);
    EXPECT_EQ(decode_16(b), 0xa1b2u);
    const uint8_t z[3] = {0, 0, 0};
    // The nonzero byte comes last, so a test that stops early would miss it.
    const uint8_t nz[3] = {0, 0, 1};
    EXPECT_EQ(zero_test(z, 3), 1);
    EXPECT_EQ(zero_test(nz, 3), 0);
}

TEST(IkeConstants, NamesAndValues) {
    // constant_name makes up a text for an unknown number, while constant_lookup returns null for
    // one.
    EXPECT_STREQ(constant_name(isakmp_exch_cst, 40), "<Unknown 40>");
    EXPECT_STREQ(constant_name(isakmp_exch_cst, 2), "ID_PROT");
    EXPECT_EQ(constant_value(ike_exch_cst, "quick_mode"), 32u);
    // 0 stands for a name that was not found, so it cannot be told from an entry whose value is 0.
    EXPECT_EQ(constant_value(ike_exch_cst, "nothing"), 0u);
    EXPECT_EQ(constant_lookup(isakmp_notify_cst, 5000), nullptr);
    EXPECT_STREQ(constant_lookup(isakmp_notify_cst, 16), "PAYLOAD_MALFORMED");
    EXPECT_STREQ(constant_lookup(isakmp_payload_cst, 14), "ATTRIBUTE");
    // The list ends with a null pointer. 24576 is present in both maps and the first map that has
    // it wins, so the order of the maps decides the name.
    const constant_map *const maps[] = {isakmp_notify_cst, ipsec_notify_cst, nullptr};
    EXPECT_STREQ(constant_name_maps(maps, 24576), "STATUS_DOI_MIN");
    EXPECT_STREQ(constant_name_maps(maps, 24578), "INITIAL_CONTACT");
    const constant_map *const ipsec_first[] = {ipsec_notify_cst, isakmp_notify_cst, nullptr};
    EXPECT_STREQ(constant_name_maps(ipsec_first, 24576), "RESPONDER_LIFETIME");
    EXPECT_STREQ(constant_name_maps(maps, 99999), "<Unknown 99999>");
    // A negative script marker is compared as a 64-bit unsigned number, so the caller has to widen
    // -4 with its sign.
    EXPECT_STREQ(constant_name(exchange_script_cst, static_cast<uint64_t>(-4)), "END");
    EXPECT_EQ(ike_attr_cst[0].link, ike_encrypt_cst);
}

TEST(IkeDump, RawDataNeverLogged) {
    pelk::ipsc::StartMemoryForTest();
    pelk::ipsc::LogRecorder log;
    // Debug lines are built only while level 0 is enabled.
    uint8_t saved = g_aucFilter[IPSC_LOG_MOD_IKE][0].load();
    g_aucFilter[IPSC_LOG_MOD_IKE][0] = 1;
    // Length 16, DOI 1, protocol 3, SPI size 4 and type 0x6002, which is 24578, followed by the
    // SPI cafebabe. The named fields must be logged and the SPI must not.
    uint8_t n[12 + 4] = {0, 0, 0, 16, 0, 0, 0, 1, 3, 4, 0x60, 0x02, 0xca, 0xfe, 0xba, 0xbe};
    field_dump_payload(isakmp_notify_fld, n);
    uint8_t k[8] = {0, 0, 0, 8, 0xca, 0xfe, 0xba, 0xbe};
    field_dump_payload(isakmp_ke_fld, k);
    exchange ex{};
    // Two neighbouring cookie bytes printed as hex would read caca, which the last loop searches
    // for.
    std::memset(ex.cookies, 0xca, sizeof(ex.cookies));
    message *msg = message_alloc(nullptr, ISAKMP_HDR_SZ);
    msg->exchange = &ex;
    const uint8_t id[4] = {0xca, 0xfe, 0xba, 0xbe};
    ASSERT_EQ(message_setup_header(msg, 2, 1, id), 0);
    message_dump_raw("out", msg);
    message_free(msg);
    g_aucFilter[IPSC_LOG_MOD_IKE][0] = saved;
    EXPECT_TRUE(log.Has(IPSC_LOG_MOD_IKE, 0, "[Dump field][MSG_TYPE: INITIAL_CONTACT]"))
        << log.Dump();
    EXPECT_TRUE(log.Has(IPSC_LOG_MOD_IKE, 0, "[Dump field][PROTO: IPSEC_ESP]")) << log.Dump();
    EXPECT_TRUE(log.Has(IPSC_LOG_MOD_IKE, 0, "exchange ID_PROT flags 1 length 28")) << log.Dump();
    // Searches each recorded line for the marker bytes used as SPI, key data, message ID and
    // cookies.
    for (const auto &line : log.Lines()) {
        EXPECT_EQ(line.text.find("cafebabe"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("caca"), std::string::npos) << line.text;
    }
}

}  // namespace
