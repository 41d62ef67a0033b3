// The first-connect request, the message head and the reply body.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes/byte_io.h"
#include "sdk/gateway/pref/pref_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the 16-byte head: two marks of 4 bytes, a 4-byte word, then type and body length as
// big-endian 16-bit values. The length is whatever the caller claims; no body needs to follow.
Bytes head(uint16_t type, uint16_t len) {
    pelk::ByteWriter w;
    w.bytes(NEM_CMD_MARK1, 4);
    w.bytes(NEM_CMD_MARK2, 4);
    w.u32be(0x01020304);
    w.u16be(type);
    w.u16be(len);
    return w.take();
}

// A body with recognisable values in every word the reader converts.
Bytes body(size_t len) {
    // Any length other than the long one yields the 520-byte form, so asking for 600 would not
    // give 600 bytes.
    pelk::ByteWriter w;
    w.u32be(2);           // auth type
    w.u32be(7);           // verification
    w.u32be(1);           // link backup
    w.u32be(0xC6120001);  // link 1: 198.18.0.1
    w.u32be(443);
    // Three more links of 8 bytes each, left zero; with link 1 they fill the four-entry table.
    w.zeros(8 * 3);
    w.u32be(0x00070001);
    w.u32be(0x00020003);
    std::string start = "20260101000000Z";
    w.bytes(start.data(), start.size());
    // The start time has 15 characters, so 17 zeros finish its 32-byte field; another 32 and 3 *
    // 132 = 396 follow, 445 in all. The words and links before the start time take 52 bytes, so
    // the two words after these zeros begin at 512 and end the short body at 520. The name field's
    // 256 bytes bring the long one to 776.
    w.zeros(32 - start.size() + 32 + 3 * 132);
    w.u32be(0xA0B0C0D0);  // reserved
    w.u32be(160);         // key usage
    if (len == FIRSTCONN_BODY_LONG) {
        std::string name = "gw-name";
        w.bytes(name.data(), name.size());
        w.zeros(256 - name.size());
    }
    return w.take();
}

TEST(PrefWire, RequestIsByteExact) {
    FirstConnRequest fields{};
    std::snprintf(fields.aucOSType, sizeof(fields.aucOSType), "IOS64");
    std::snprintf(fields.aucDomainName, sizeof(fields.aucDomainName), "vpn.example");
    uint8_t packet[FIRSTCONN_REQUEST_SIZE + 8];
    // A non-zero fill shows both faults: a byte the packer should have zeroed but skipped, and a
    // write into the 8 spare bytes behind the packet.
    std::memset(packet, 0xEE, sizeof(packet));
    uint32_t length = 0;
    ASSERT_EQ(SITE_FirstConn_RequestPack(&fields, packet, &length), 0u);
    ASSERT_EQ(length, 340u);
    // The last four bytes are type 29 and length 0x0144 = 324, which is the 340-byte packet
    // without its 16-byte head.
    const Bytes want_head = {0xFE, 0xFC, 0xEF, 0xBE, 0xC1, 0x92, 0xA4, 0xD6,
                             0xFF, 0xFF, 0xFF, 0xFF, 0x00, 29,   0x01, 0x44};
    EXPECT_EQ(Bytes(packet, packet + 16), want_head);
    // The texts sit in fixed fields: 64 bytes from offset 16, then 256 from offset 80, which puts
    // the closing four bytes at 336.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(packet + 16)), "IOS64");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(packet + 80)), "vpn.example");
    EXPECT_EQ(Bytes(packet + 336, packet + 340), (Bytes{0x00, 0x01, 0x00, 0x00}));
    EXPECT_EQ(packet[340], 0xEE) << "wrote past 340 bytes";
    // Starts right after the five letters of "IOS64", so the terminator and the rest of the field
    // are both covered.
    for (size_t i = 16 + 5; i < 80; ++i) {
        ASSERT_EQ(packet[i], 0) << "OSType not zero-filled at " << i;
    }
}

TEST(PrefWire, RequestTextsNeverFillTheirField) {
    FirstConnRequest fields;
    std::memset(&fields, 'x', sizeof(fields));  // no terminator anywhere
    uint8_t packet[FIRSTCONN_REQUEST_SIZE];
    uint32_t length = 0;
    ASSERT_EQ(SITE_FirstConn_RequestPack(&fields, packet, &length), 0u);
    // The last byte of each field, offsets 79 and 335, must be a terminator even though the source
    // text has none.
    EXPECT_EQ(packet[16 + 63], 0);
    EXPECT_EQ(packet[80 + 255], 0);
}

TEST(PrefWire, RequestRefusesMissingArguments) {
    FirstConnRequest fields{};
    uint8_t packet[FIRSTCONN_REQUEST_SIZE];
    uint32_t length = 0;
    EXPECT_EQ(SITE_FirstConn_RequestPack(nullptr, packet, &length), 1u);
    EXPECT_EQ(SITE_FirstConn_RequestPack(&fields, nullptr, &length), 1u);
    EXPECT_EQ(SITE_FirstConn_RequestPack(&fields, packet, nullptr), 1u);
}

TEST(PrefWire, HeadChecks) {
    struct Case {
        const char *name;
        Bytes bytes;
        NemHeadCheck want;
        uint32_t body_len;
    };
    // One flipped bit in the first byte of mark 1 and one in the last byte of mark 2: a comparison
    // that skipped either end of the eight mark bytes would let one of them through.
    Bytes bad1 = head(29, 776);
    bad1[0] ^= 1;
    Bytes bad2 = head(29, 776);
    bad2[7] ^= 0x80;
    Bytes short_head = head(29, 776);
    short_head.pop_back();
    const std::vector<Case> cases = {
        {"long body", head(29, 776), NemHeadCheck::kOk, 776},
        {"short body", head(29, 520), NemHeadCheck::kOk, 520},
        {"odd length is the body's problem", head(29, 600), NemHeadCheck::kOk, 600},
        {"type 28", head(28, 776), NemHeadCheck::kBadType, 0},
        {"mark 1", bad1, NemHeadCheck::kBadMarks, 0},
        {"mark 2", bad2, NemHeadCheck::kBadMarks, 0},
        {"15 bytes", short_head, NemHeadCheck::kShort, 0},
    };
    for (const Case &c : cases) {
        uint16_t type = 0;
        // Starts at zero, and the refused heads expect zero, so a length read from a head that is
        // then refused must not reach the caller.
        uint32_t len = 0;
        EXPECT_EQ(pref_parse_head(c.bytes, type, len), c.want) << c.name;
        EXPECT_EQ(len, c.body_len) << c.name;
    }
}

TEST(PrefWire, BodyWordsTurnToHostOrder) {
    for (size_t len : {FIRSTCONN_BODY_SHORT, FIRSTCONN_BODY_LONG}) {
        SCOPED_TRACE(len);
        FirstConnReply r;
        // Filled with non-zero bytes so that the zeros expected below, in the fourth link and in a
        // short body's client name, can only come from the parser.
        std::memset(&r, 0x55, sizeof(r));
        ASSERT_TRUE(pref_parse_body(body(len), r));
        EXPECT_EQ(r.uiCauthType, 2u);
        EXPECT_EQ(r.uiVerification, 7u);
        EXPECT_EQ(r.uiLinkBackup, 1u);
        EXPECT_EQ(r.astLinks[0].uiIP, 0xC6120001u);
        EXPECT_EQ(r.astLinks[0].uiPort, 443u);
        EXPECT_EQ(r.astLinks[3].uiIP, 0u);
        EXPECT_EQ(r.uiVersionMS, 0x00070001u);
        EXPECT_EQ(r.uiVersionLS, 0x00020003u);
        EXPECT_STREQ(r.stCertFilter.szStartTime, "20260101000000Z");
        EXPECT_EQ(r.stCertFilter.uiReserved, 0xA0B0C0D0u);
        EXPECT_EQ(r.stCertFilter.uiKeyUsage, 160u);
        if (len == FIRSTCONN_BODY_LONG) {
            EXPECT_STREQ(r.szClientName, "gw-name");
        } else {
            for (char ch : r.szClientName) {
                ASSERT_EQ(ch, 0) << "a short body leaves the client name zero";
            }
        }
    }
}

TEST(PrefWire, BodyOfEveryOtherLengthIsRefused) {
    Bytes full = body(FIRSTCONN_BODY_LONG);
    // Zeros extend the 776-byte body to 1024, so the lengths above the long form still lie inside
    // the buffer and are refused for their length, not for reading past the end.
    full.resize(1024, 0);
    FirstConnReply r;
    for (size_t len = 0; len <= full.size(); ++len) {
        if (len == FIRSTCONN_BODY_SHORT || len == FIRSTCONN_BODY_LONG) {
            continue;
        }
        ASSERT_FALSE(pref_parse_body({full.data(), len}, r)) << "length " << len;
    }
}

}  // namespace
