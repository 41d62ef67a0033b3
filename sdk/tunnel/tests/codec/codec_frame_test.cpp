// NemMsgHead, the control frames byte for byte, data frames and the taking
// apart of received frames.
#include <gtest/gtest.h>

#include "sdk/tunnel/codec/cnem_frame.h"
#include "sdk/tunnel/fuzz/codec/codec_peer.h"
#include "sdk/tunnel/tests/codec/codec_test_util.h"

namespace {

using pelk::tunnel::test::hex;
using pelk::tunnel::test::LogCapture;
using pelk::tunnel::test::to_hex;

// Encoded frames are compared with fixed hex text, while hex literals and frames from the peer
// helper go through the decoders. Decoding works in steps: CNEM_DecodeFrame splits the head from
// the payload, CNEM_FrameBody then applies the length field, and CNEM_DecodeUdpPort takes a
// payload already split off. Refusals show in the return code and, in several tests, in a log line
// or an output that keeps its old value. Loops that read the log clear it first, so a match cannot
// come from an earlier case. The four different bytes of the session id make a swapped byte order
// show.
constexpr uint32_t kSession = 0x01020304;

struct GoldenFrame {
    const char *name;
    // Filled while the case list is built, so the encoders have run before the first comparison.
    std::vector<uint8_t> built;
    const char *expected;
};

TEST(CnemFrame, ControlFramesAreByteExact) {
    const std::vector<GoldenFrame> cases = {
        {"vip request", CNEM_EncodeVip(kSession), "FEFCEFBE C192A4D6 01020304 0003 0000"},
        {"acl request", CNEM_EncodeAcl(kSession), "FEFCEFBE C192A4D6 01020304 0006 0004 00000000"},
        {"quit", CNEM_EncodeQuit(kSession), "FEFCEFBE C192A4D6 01020304 0004 0000"},
        {"keepalive", CNEM_EncodeKeepalive(kSession), "FEFCEFBE C192A4D6 01020304 0007 0000"},
        {"switch to tls", CNEM_EncodeSetUDPMode(kSession), "FEFCEFBE C192A4D6 01020304 0010 0000"},
        {"key request, TransMode 3", CNEM_EncodeUDPSModeKey(kSession, 3),
         "FEFCEFBE C192A4D6 01020304 000D 0004 00000004"},
        {"key request, TransMode 0", CNEM_EncodeUDPSModeKey(kSession, 0),
         "FEFCEFBE C192A4D6 01020304 000D 0000"},
        {"udp port request", CNEM_EncodeUDPPort(kSession), "FEFCEFBE C192A4D6 01020304 001A 0000"},
        // The generic request puts the word 4 only into a 4-byte payload
        // while the tunnel uses UDP.
        {"generic, length 4, TransMode 0", CNEM_EncodePacket(kSession, 13, 4, 0),
         "FEFCEFBE C192A4D6 01020304 000D 0004 00000000"},
        {"generic, length 4, TransMode 3", CNEM_EncodePacket(kSession, 6, 4, 3),
         "FEFCEFBE C192A4D6 01020304 0006 0004 00000004"},
        {"generic, length 2, TransMode 3", CNEM_EncodePacket(kSession, 26, 2, 3),
         "FEFCEFBE C192A4D6 01020304 001A 0002 0000"},
        {"first-connect session id", CNEM_EncodePacket(CNEM_SESSION_FIRSTCONN, 29, 0, 0),
         "FEFCEFBE C192A4D6 FFFFFFFF 001D 0000"},
    };
    for (const GoldenFrame &c : cases) {
        // The expected text goes through hex() and back, which drops its spaces and lowers its
        // case; a mismatch then prints as two comparable strings.
        EXPECT_EQ(to_hex(c.built), to_hex(hex(c.expected))) << c.name;
    }
    // The head is two 4-byte marks, a 4-byte session id, a 2-byte command and a 2-byte length, 16
    // bytes together. The ACL request adds one 4-byte word, giving 20.
    EXPECT_EQ(CNEM_EncodeVip(kSession).size(), 16u);
    EXPECT_EQ(CNEM_EncodeAcl(kSession).size(), 20u);
    // The port request carries no payload in any mode.
    EXPECT_EQ(CNEM_EncodeUDPPort(kSession), CNEM_EncodePacket(kSession, 26, 0, 3));
}

TEST(CnemFrame, DataFrameCarriesThePacketWithItsLength) {
    LogCapture log;
    std::vector<uint8_t> packet = pelk::tunnel::peer::ipv4_packet(40, 0xC6120001, 0xC6120A05);
    std::vector<uint8_t> frame;
    ASSERT_EQ(CNEM_EncodeDataFrame(kSession, packet, frame), 0u);
    // 16 bytes of head plus the 40-byte packet.
    ASSERT_EQ(frame.size(), 56u);
    // The head ends in command 0002 and length 0028, which is 40: the length counts the packet
    // without the head.
    EXPECT_EQ(to_hex(std::span(frame).first(16)),
              "fefcefbec192a4d6010203040002"
              "0028");
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), frame.begin() + 16));

    // The frame vector still holds the 56 bytes of the first call, so the size check below also
    // proves that the encoder replaces old content instead of appending to it.
    std::vector<uint8_t> largest(CNEM_PACKET_MAX, 0xAB);
    ASSERT_EQ(CNEM_EncodeDataFrame(kSession, largest, frame), 0u);
    EXPECT_EQ(frame.size(), CNEM_FRAME_MAX);
    // Bytes 12 to 15 are command and length. 0x3ff0 is 16368, and with the 16-byte head the
    // largest frame comes to 16384 bytes.
    EXPECT_EQ(to_hex(std::span(frame).subspan(12, 4)), "00023ff0");
    EXPECT_TRUE(log.lines().empty()) << log.dump();

    // An empty packet, one byte over the limit, and 65536, whose low 16 bits are 0: the limit has
    // to be tested on the full size, before it is narrowed to the 16-bit length field.
    for (size_t size : {size_t{0}, CNEM_PACKET_MAX + 1, size_t{65536}}) {
        log.clear();
        std::vector<uint8_t> kept = {1, 2, 3};
        std::vector<uint8_t> too_long(size, 0x11);
        EXPECT_EQ(CNEM_EncodeDataFrame(kSession, too_long, kept), 1u) << size;
        EXPECT_EQ(kept, (std::vector<uint8_t>{1, 2, 3})) << "output untouched on failure";
        EXPECT_TRUE(
            log.has("[65535][Cnem handle packet from vnic failed][reason:recv packet from "
                    "vnic failed]"))
            << size << "\n"
            << log.dump();
    }
}

TEST(CnemFrame, HeadDecodesEveryFieldAndReportsTheMarks) {
    // One byte more than a head. The last byte, 99, must still be unread after decoding, which
    // shows that exactly 16 bytes are consumed.
    const std::vector<uint8_t> bytes = hex("FEFCEFBE C192A4D6 A1B2C3D4 001A 0102 99");
    pelk::ByteReader r(bytes);
    NemMsgHead head{};
    ASSERT_TRUE(CNEM_DecodeNemMsgHead(r, head));
    EXPECT_EQ(head.ulSessionId, 0xA1B2C3D4u);
    EXPECT_EQ(head.CMDType, 26);
    EXPECT_EQ(head.usLength, 0x0102);
    EXPECT_TRUE(CNEM_NemMsgHead_MarksOk(head));
    EXPECT_EQ(r.remaining(), 1u);

    // The first and last byte of each 4-byte mark, so a comparison that covers just part of a mark
    // fails here.
    for (size_t at : {0u, 3u, 4u, 7u}) {
        std::vector<uint8_t> bad = bytes;
        bad[at] ^= 0x01;
        pelk::ByteReader rb(bad);
        // Wrong marks do not make decoding fail. A caller has to ask CNEM_NemMsgHead_MarksOk
        // separately before relying on the head.
        ASSERT_TRUE(CNEM_DecodeNemMsgHead(rb, head));
        EXPECT_FALSE(CNEM_NemMsgHead_MarksOk(head)) << "mark byte " << at;
    }

    // Fewer than 16 bytes: refused, nothing consumed.
    pelk::ByteReader short_reader(bytes.data(), 15);
    EXPECT_FALSE(CNEM_DecodeNemMsgHead(short_reader, head));
    EXPECT_EQ(short_reader.position(), 0u);
}

TEST(CnemFrame, ReceivedFrameSplitsIntoHeadAndEveryByteAfterIt) {
    LogCapture log;
    const std::vector<uint8_t> payload = {9, 8, 7, 6, 5};
    const std::vector<uint8_t> bytes = pelk::tunnel::peer::frame(kSession, CNEM_CMD_DATA, payload);
    CnemFrame frame{};
    // Lengths 0 to 15 are refused, and the log line names the length that arrived.
    for (size_t n = 0; n < CNEM_MSG_HEAD_SIZE; ++n) {
        log.clear();
        EXPECT_EQ(CNEM_DecodeFrame(std::span(bytes).first(n), frame), 1u) << n;
        EXPECT_TRUE(log.has("[reason:frame length " + std::to_string(n) + " < 16]")) << log.dump();
    }
    // A bare head is accepted although its length field still says 5. Splitting does not compare
    // that field with what arrived.
    ASSERT_EQ(CNEM_DecodeFrame(std::span(bytes).first(16), frame), 0u);
    EXPECT_TRUE(frame.payload.empty());

    // The length field does not cut a data frame's packet: all bytes count.
    std::vector<uint8_t> longer = bytes;
    longer.push_back(4);
    ASSERT_EQ(CNEM_DecodeFrame(longer, frame), 0u);
    EXPECT_EQ(frame.stHead.CMDType, CNEM_CMD_DATA);
    EXPECT_EQ(frame.stHead.usLength, 5);
    EXPECT_EQ(frame.payload.size(), 6u);
    // The payload is a view into the caller's buffer, not a copy. The buffer must outlive the
    // frame and must not be resized while the payload is in use, which is why the extra byte is
    // appended before decoding.
    EXPECT_EQ(frame.payload.data(), longer.data() + 16);
}

TEST(CnemFrame, BodyIsCutToTheLengthFieldAndNeverBeyondWhatArrived) {
    LogCapture log;
    struct Case {
        // Written into the head independently of the payload size, so the two can disagree: 5 of 9
        // arrived bytes gives a 5-byte body, while 6 of 5 is refused.
        uint16_t length_field;
        size_t arrived;
        bool ok;
    };
    const std::vector<Case> cases = {
        {0, 0, true}, {5, 5, true}, {5, 9, true}, {6, 5, false}, {0xFFFF, 300, false},
    };
    for (const Case &c : cases) {
        log.clear();
        std::vector<uint8_t> payload(c.arrived, 0x5A);
        std::vector<uint8_t> bytes = pelk::tunnel::peer::frame(kSession, CNEM_CMD_DHCP, payload);
        // The peer helper has already put the true length here. It is overwritten high byte first,
        // so 0xFFFF over 300 arrived bytes claims far more than the buffer holds.
        bytes[14] = static_cast<uint8_t>(c.length_field >> 8);
        bytes[15] = static_cast<uint8_t>(c.length_field);
        CnemFrame frame{};
        // Expected to succeed even for the mismatched cases; the disagreement is reported by
        // CNEM_FrameBody.
        ASSERT_EQ(CNEM_DecodeFrame(bytes, frame), 0u);
        std::span<const uint8_t> body;
        EXPECT_EQ(CNEM_FrameBody(frame, body) == 0, c.ok) << c.length_field << "/" << c.arrived;
        if (c.ok) {
            EXPECT_EQ(body.size(), c.length_field);
            // The body starts right behind the head in the same buffer, so it shares the lifetime
            // of the received bytes.
            EXPECT_EQ(body.data(), bytes.data() + 16);
        } else {
            EXPECT_TRUE(log.has("[reason:frame body " + std::to_string(c.arrived) + " < " +
                                std::to_string(c.length_field) + "]"))
                << log.dump();
        }
    }
}

TEST(CnemFrame, PortReplyGivesTheBigEndianPort) {
    LogCapture log;
    struct Case {
        std::vector<uint8_t> payload;
        int port;  // -1: refused
        const char *line;
    };
    // 0x1151 is 17 * 256 + 81 = 4433. Bytes after the first two are ignored, port 0 is refused
    // although its length is right, and replies of 0 or 1 byte are too short.
    const std::vector<Case> cases = {
        {hex("1151"), 4433, "[65535][Cnem handle packet from gateway][UdpPort is 4433]"},
        {hex("FFFF 0000"), 65535, "[UdpPort is 65535]"},
        {hex("0000"), -1, "[reason:udp port is 0]"},
        {hex("11"), -1, "[reason:udp port reply 1 < 2]"},
        {{}, -1, "[reason:udp port reply 0 < 2]"},
    };
    for (const Case &c : cases) {
        log.clear();
        // A start value that none of the cases decodes to, so a refused reply can be seen to leave
        // the port unwritten.
        uint16_t port = 7;
        const uint32_t rc = CNEM_DecodeUdpPort(c.payload, port);
        EXPECT_EQ(rc == 0, c.port >= 0) << to_hex(c.payload);
        EXPECT_EQ(port, c.port >= 0 ? c.port : 7) << to_hex(c.payload);
        EXPECT_TRUE(log.has(c.line)) << log.dump();
    }
}

}  // namespace
