// The gateway's binary messages against fixtures laid out by hand, byte by
// byte, from the message layouts (not from the encoders).
#include "tools/gateway/lib/wire_format.h"

#include <gtest/gtest.h>

#include <cstring>

namespace pelk::gw {
namespace {

using Bytes = std::vector<uint8_t>;

void put_be32(Bytes &b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 24);
    b[at + 1] = static_cast<uint8_t>(v >> 16);
    b[at + 2] = static_cast<uint8_t>(v >> 8);
    b[at + 3] = static_cast<uint8_t>(v);
}
void put_be16(Bytes &b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void put_text(Bytes &b, size_t at, const char *text) {
    std::memcpy(&b[at], text, std::strlen(text));
}

Bytes head_fixture(uint16_t type, uint16_t length) {
    Bytes b(16, 0);
    const uint8_t marks[8] = {0xFE, 0xFC, 0xEF, 0xBE, 0xC1, 0x92, 0xA4, 0xD6};
    std::memcpy(b.data(), marks, 8);
    put_be32(b, 8, 0xFFFFFFFF);
    put_be16(b, 12, type);
    put_be16(b, 14, length);
    return b;
}

FirstConnectReply sample_reply() {
    FirstConnectReply r;
    r.auth_type = 1;
    r.verification = 2;
    r.link_backup = 1;
    r.links[0] = {*link_word_from_text("198.18.0.2"), 4433};
    r.links[2] = {*link_word_from_text("198.19.255.1"), 443};
    r.version_ms = 0x00070001;
    r.version_ls = 0x00020003;
    r.cert_filter.start_time = "20260101000000Z";
    r.cert_filter.end_time = "20270101000000Z";
    r.cert_filter.issuers = {"CN=Issuer A", "CN=Issuer B", ""};
    r.cert_filter.reserved = 0x11223344;
    r.cert_filter.key_usage = 0xA0;
    r.client_name = "Pelk Client";
    return r;
}

Bytes sample_reply_fixture(size_t body_len) {
    Bytes b = head_fixture(29, static_cast<uint16_t>(body_len));
    Bytes body(body_len, 0);
    put_be32(body, 0, 1);
    put_be32(body, 4, 2);
    put_be32(body, 8, 1);
    const uint8_t link1[8] = {198, 18, 0, 2, 0, 0, 0x11, 0x51};
    const uint8_t link3[8] = {198, 19, 255, 1, 0, 0, 0x01, 0xBB};
    std::memcpy(&body[12], link1, 8);
    std::memcpy(&body[28], link3, 8);
    put_be32(body, 44, 0x00070001);
    put_be32(body, 48, 0x00020003);
    put_text(body, 52, "20260101000000Z");
    put_text(body, 84, "20270101000000Z");
    put_text(body, 116, "CN=Issuer A");
    put_text(body, 248, "CN=Issuer B");
    put_be32(body, 512, 0x11223344);
    put_be32(body, 516, 0xA0);
    if (body_len == 776) {
        put_text(body, 520, "Pelk Client");
    }
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

TEST(FirstConnectReplyTest, MatchesTheLayoutByteForByte) {
    struct Case {
        const char *name;
        bool long_body;
        size_t body_len;
    };
    const std::vector<Case> cases = {
        {"776-byte body with client name", true, 776},
        {"520-byte body without client name", false, 520},
    };
    for (const Case &c : cases) {
        FirstConnectReply r = sample_reply();
        r.long_body = c.long_body;
        EXPECT_EQ(encode_first_connect_reply(r), sample_reply_fixture(c.body_len)) << c.name;
    }
}

TEST(FirstConnectReplyTest, ShapesBendOnlyWhatTheyName) {
    struct Case {
        const char *name;
        ReplyShape shape;
        Bytes expected;
    };
    Bytes wrong = sample_reply_fixture(776);
    for (size_t i = 0; i < 8; ++i) {
        wrong[i] = static_cast<uint8_t>(~wrong[i]);
    }
    Bytes type28 = sample_reply_fixture(776);
    put_be16(type28, 12, 28);
    Bytes len600 = sample_reply_fixture(776);
    len600.resize(16 + 600);
    put_be16(len600, 14, 600);
    Bytes len900 = sample_reply_fixture(776);
    len900.resize(16 + 900, 0);
    put_be16(len900, 14, 900);
    const std::vector<Case> cases = {
        {"wrong marks", {true, std::nullopt, std::nullopt}, wrong},
        {"header type 28", {false, uint16_t{28}, std::nullopt}, type28},
        {"body cut to 600", {false, std::nullopt, uint16_t{600}}, len600},
        {"body padded to 900", {false, std::nullopt, uint16_t{900}}, len900},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(encode_first_connect_reply(sample_reply(), c.shape), c.expected) << c.name;
    }
}

TEST(FirstConnectReplyTest, LongClientNameKeepsATerminator) {
    FirstConnectReply r = sample_reply();
    r.client_name = std::string(300, 'n');
    Bytes out = encode_first_connect_reply(r);
    ASSERT_EQ(out.size(), 16u + 776u);
    EXPECT_EQ(out[16 + 520 + 254], 'n');
    EXPECT_EQ(out[16 + 520 + 255], 0);
}

Bytes request_fixture(const char *os, const char *domain) {
    Bytes b = head_fixture(29, 324);
    Bytes payload(324, 0);
    put_text(payload, 0, os);
    put_text(payload, 64, domain);
    put_be16(payload, 320, 1);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

TEST(FirstConnectRequestTest, ParsesTheClientRequest) {
    Bytes req = request_fixture("IOS64", "198.18.0.1");
    ASSERT_EQ(req.size(), 340u);
    std::string error;
    auto head = parse_nem_head(std::span<const uint8_t>(req).first(16), error);
    ASSERT_TRUE(head) << error;
    EXPECT_EQ(head->session_id, 0xFFFFFFFFu);
    EXPECT_EQ(head->cmd_type, 29);
    EXPECT_EQ(head->length, 324);
    auto body = parse_first_connect_payload(std::span<const uint8_t>(req).subspan(16), error);
    ASSERT_TRUE(body) << error;
    EXPECT_EQ(body->os_type, "IOS64");
    EXPECT_EQ(body->domain_name, "198.18.0.1");
    EXPECT_EQ(encode_first_connect_request(*body), req);
}

TEST(FirstConnectRequestTest, RefusesBrokenPayloads) {
    struct Case {
        const char *name;
        size_t at;  // byte of the payload to change
        uint8_t value;
    };
    const std::vector<Case> cases = {
        {"trailer not 1", 321, 2},
        {"trailing zero not zero", 323, 1},
        {"OS type fills its field", 63, 'x'},
        {"domain fills its field", 319, 'x'},
    };
    const Bytes good = request_fixture("IOS64", "gw.test");
    for (const Case &c : cases) {
        Bytes bad = good;
        if (c.at == 63) {
            std::memset(&bad[16], 'x', 64);
        } else if (c.at == 319) {
            std::memset(&bad[16 + 64], 'x', 256);
        } else {
            bad[16 + c.at] = c.value;
        }
        std::string error;
        EXPECT_FALSE(parse_first_connect_payload(std::span<const uint8_t>(bad).subspan(16), error))
            << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
    // Every truncation and one byte too many.
    for (size_t len = 0; len <= 325; ++len) {
        if (len == 324) {
            continue;
        }
        Bytes cut = good;
        cut.resize(16 + len, 0);
        std::string error;
        EXPECT_FALSE(parse_first_connect_payload(std::span<const uint8_t>(cut).subspan(16), error))
            << len;
    }
}

TEST(NemHeadTest, RefusesWrongMarksAndSizes) {
    Bytes good = head_fixture(29, 324);
    for (size_t i = 0; i < 8; ++i) {
        Bytes bad = good;
        bad[i] ^= 0x01;
        std::string error;
        EXPECT_FALSE(parse_nem_head(bad, error)) << "mark byte " << i;
    }
    for (size_t len = 0; len < 16; ++len) {
        std::string error;
        EXPECT_FALSE(parse_nem_head(std::span<const uint8_t>(good).first(len), error)) << len;
    }
}

TEST(LoginRecordTest, MatchesTheLayoutByteForByte) {
    LoginRecord rec;
    rec.result = -11;
    rec.vtid = 3;
    rec.random_id = 77;
    rec.version_ms = 0x00070001;
    rec.version_ls = 0x00020003;
    rec.gateway_host_id_status = 1;
    rec.user_host_id_status = 1;
    rec.host_check_status = 2;
    rec.user_id = 5;
    rec.pw_alarm_notice = 7;
    rec.pw_alarm_time = 30;
    rec.pw_change_allowed = 1;
    rec.refused = 1;
    rec.policy_minlen = 8;
    rec.policy_maxlen = 32;
    rec.policy_complexity = 1;
    rec.policy_namediff = 1;
    rec.tunnel_flag = 0x5A;
    rec.session_text = "abc123";

    Bytes b(1024, 0);
    put_be32(b, 0, 0xF0F0F0F0);
    const size_t i = 4;  // image offsets follow the mark
    put_be32(b, i + 0, 0xFFFFFFF5);
    put_be32(b, i + 4, 3);
    put_be32(b, i + 8, 77);
    put_be32(b, i + 12, 0x00070001);
    put_be32(b, i + 16, 0x00020003);
    put_be32(b, i + 20, 1);
    put_be32(b, i + 24, 1);
    put_be32(b, i + 28, 2);
    put_be32(b, i + 40, 5);
    put_be16(b, i + 44, 7);
    put_be16(b, i + 46, 30);
    put_be16(b, i + 48, 1);
    put_be16(b, i + 50, 1);
    put_be32(b, i + 52, 8);
    put_be32(b, i + 56, 32);
    put_be32(b, i + 68, 1);
    put_be32(b, i + 76, 1);
    b[i + 82] = 0x5A;
    put_text(b, i + 84, "abc123");
    EXPECT_EQ(encode_login_record(rec), b);

    Bytes wrong = b;
    put_be32(wrong, 0, 0x0F0F0F0F);
    EXPECT_EQ(encode_login_record(rec, true), wrong);
}

TEST(HostIdTest, ParsesThePacketLayout) {
    // Login result word 5 and a host name that fills its 16 bytes.
    Bytes b(52, 0);
    const uint8_t marks[8] = {0x34, 0x56, 0xDB, 0xCA, 0xAB, 0xCD, 0x34, 0x56};
    std::memcpy(b.data(), marks, 8);
    const uint8_t be5[4] = {0, 0, 0, 5};
    const uint8_t le5[4] = {5, 0, 0, 0};
    std::memcpy(&b[8], be5, 4);
    put_be16(b, 12, 1);
    std::memcpy(&b[16], le5, 4);
    std::memcpy(&b[36], "host-name-of-16b", 16);

    std::string error;
    auto p = parse_host_id_packet(b, error);
    ASSERT_TRUE(p) << error;
    EXPECT_EQ(p->result_word, 5u);
    EXPECT_EQ(p->kind, kHostIdSubmit);
    EXPECT_EQ(p->host_name, "host-name-of-16b");
    EXPECT_EQ(encode_host_id_packet(*p), b);

    struct Case {
        const char *name;
        size_t at;
        uint8_t value;
    };
    const std::vector<Case> bad = {
        {"first mark", 0, 0x35},
        {"eighth mark", 7, 0x57},
        {"kind 3", 13, 3},
        {"kind 0", 13, 0},
        {"little-endian word differs", 16, 6},
    };
    for (const Case &c : bad) {
        Bytes m = b;
        m[c.at] = c.value;
        EXPECT_FALSE(parse_host_id_packet(m, error)) << c.name;
    }
    for (size_t len = 0; len < 52; ++len) {
        EXPECT_FALSE(parse_host_id_packet(std::span<const uint8_t>(b).first(len), error)) << len;
    }
}

TEST(HostIdTest, AnswerCarriesMarksAndCode) {
    struct Case {
        uint16_t code;
        bool wrong;
    };
    for (const Case &c : std::vector<Case>{{203, false}, {205, false}, {209, true}}) {
        Bytes a = encode_host_id_answer(c.code, 5, c.wrong);
        ASSERT_EQ(a.size(), 52u);
        const uint8_t marks[8] = {0x34, 0x56, 0xDB, 0xCA, 0xAB, 0xCD, 0x34, 0x56};
        EXPECT_EQ(std::memcmp(a.data(), marks, 8) == 0, !c.wrong) << c.code;
        EXPECT_EQ((a[12] << 8) | a[13], c.code);
        EXPECT_EQ(a[11], 5);
    }
}

// Every single-bit flip of good messages: the parsers answer, never read
// outside the buffer (the sanitizer builds catch that), and accept a flipped
// message only where the flipped bit lies in free text.
TEST(MutationTest, BitFlipsOfGoodMessages) {
    const Bytes request = request_fixture("IOS64", "198.18.0.1");
    HostIdPacket packet;
    packet.kind = kHostIdVerify;
    packet.result_word = 5;
    packet.result_word_le = 5;
    packet.host_name = "client";
    const Bytes hid = encode_host_id_packet(packet);
    for (size_t bit = 0; bit < request.size() * 8; ++bit) {
        Bytes m = request;
        m[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        std::string error;
        auto head = parse_nem_head(std::span<const uint8_t>(m).first(16), error);
        auto body = parse_first_connect_payload(std::span<const uint8_t>(m).subspan(16), error);
        if (bit / 8 < 8) {
            EXPECT_FALSE(head) << "bit " << bit;
        }
        if (bit / 8 >= 16 + 320) {
            EXPECT_FALSE(body) << "bit " << bit;
        }
    }
    for (size_t bit = 0; bit < hid.size() * 8; ++bit) {
        Bytes m = hid;
        m[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        std::string error;
        auto p = parse_host_id_packet(m, error);
        // Bytes 14 and 15 are padding; marks, words and kind are checked.
        if (bit / 8 < 14 || (bit / 8 >= 16 && bit / 8 < 20)) {
            EXPECT_FALSE(p) << "bit " << bit;
        }
    }
}

TEST(LinkWordTest, KeepsDottedOrderOnTheWire) {
    struct Case {
        const char *text;
        std::optional<uint32_t> word;
    };
    const std::vector<Case> cases = {
        {"198.18.0.2", 0xC6120002u}, {"127.0.0.1", 0x7F000001u},  {"0.0.0.0", 0u},
        {"198.18.0", std::nullopt},  {"300.1.1.1", std::nullopt}, {"host", std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(link_word_from_text(c.text), c.word) << c.text;
    }
}

}  // namespace
}  // namespace pelk::gw
