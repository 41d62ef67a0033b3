// Tunnel frames against bytes laid out by hand from the header and payload tables.
#include "tools/gateway/lib/tunnel_wire.h"

#include <gtest/gtest.h>

#include "tools/gateway/tests/tunnel_test_client.h"

namespace pelk::gw {
namespace {

using test::Bytes;
using test::cat;
using test::hex;
using test::zeros;

// Checks the tunnel frame code in both directions against frames written out in hex. Replies are
// encoded and compared whole, while client requests go through parse_frame, which judges the
// header, and then classify_request, which judges type and payload. FrameAssembler is fed the same
// kind of bytes in pieces, as a stream would deliver them. The table from requests() serves both
// the shape test and the truncation and bit flip test, so a request added there is covered by
// both. Apart from one frame with a false mark, all of these frames carry this session id or one
// flipped bit of it.
constexpr uint32_t kSid = 1001;  // 00 00 03 E9

TEST(TunnelWire, RepliesByteForByte) {
    NetCfgReply static_cfg;
    static_cfg.address = 0xC612640A;  // 198.18.100.10
    static_cfg.mask = 0xFFFFFF00;
    static_cfg.dhcp_flag = 2;
    static_cfg.route_type = 1;
    // The zero in the middle must keep its place: the servers land in words 40 and 42 with word 41
    // left zero, not moved together.
    static_cfg.dns = {0xC6126435, 0, 0xC6126436};
    // Each route becomes a row of three words, address, mask and a zero, and word 46 holds the
    // number of rows. Two routes give 188 + 24 = 212 bytes, the 00D4 in the expected header.
    static_cfg.routes = {{0xC612C800, 0xFFFFFF00}, {0xC612CA00, 0xFFFFFE00}};
    // Fields left unset here must be encoded as zeros, not left out: without DNS servers or routes
    // the payload is still the full 188 bytes (00BC), with xid in word 3 and relay in word 4.
    NetCfgReply dhcp_cfg;
    dhcp_cfg.address = 0xC6126401;  // the DHCP server
    dhcp_cfg.mask = 0xFFFFFF00;
    dhcp_cfg.dhcp_flag = 1;
    dhcp_cfg.xid = 0x12345678;
    dhcp_cfg.relay = 0xC6126402;
    // Every byte differs, so a swapped or shifted key byte shows in the comparison. On the wire
    // the key follows a 4-byte word, 4 + 16 = 20 bytes, hence length 0014.
    const uint8_t key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    struct Case {
        const char *name;
        Bytes got;
        Bytes want;
    };
    const std::vector<Case> cases = {
        {"acl reply", encode_acl_reply(kSid), hex("FEFCEFBE C192A4D6 000003E9 0006 0000")},
        {"static configuration with DNS and two routes", encode_netcfg_reply(kSid, static_cfg),
         cat({hex("FEFCEFBE C192A4D6 000003E9 0003 00D4"),                   // 188 + 2 x 12 bytes
              hex("C612640A FFFFFF00 00000002 00000000 00000000 00000001"),  // words 0-5
              zeros(8 + 128),                                                // words 6-39
              hex("C6126435 00000000 C6126436"),                             // words 40-42
              zeros(12),                                                     // words 43-45
              hex("00000002"),                                               // word 46
              hex("C612C800 FFFFFF00 00000000"),                             // route rows
              hex("C612CA00 FFFFFE00 00000000")})},
        {"DHCP configuration", encode_netcfg_reply(kSid, dhcp_cfg),
         cat({hex("FEFCEFBE C192A4D6 000003E9 0003 00BC"),
              hex("C6126401 FFFFFF00 00000001 12345678 C6126402 00000000"), zeros(8 + 128),
              zeros(12), zeros(12), hex("00000000")})},
        {"UDP key", encode_udp_key_reply(kSid, 3, std::span<const uint8_t, 16>(key)),
         hex("FEFCEFBE C192A4D6 000003E9 000D 0014 00000003 000102030405060708090A0B0C0D0E0F")},
        {"UDP port", encode_udp_port_reply(kSid, 0x1234),
         hex("FEFCEFBE C192A4D6 000003E9 001A 0002 1234")},
        {"keepalive", encode_frame(kSid, kCmdKeepalive),
         hex("FEFCEFBE C192A4D6 000003E9 0007 0000")},
        {"kick out", encode_frame(kSid, kCmdKickOut), hex("FEFCEFBE C192A4D6 000003E9 0008 0000")},
        {"IP unavailable", encode_frame(kSid, kCmdIpUnavailable),
         hex("FEFCEFBE C192A4D6 000003E9 0009 0000")},
        {"DHCP message", encode_frame(kSid, kCmdDhcp, hex("0201")),
         hex("FEFCEFBE C192A4D6 000003E9 0005 0002 0201")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.got, c.want) << c.name;
    }
}

// The client's requests as laid out from the header table.
struct Request {
    const char *name;
    Bytes bytes;
    // Empty when classify_request must refuse the frame. Even then the header is valid, so
    // parse_frame has to accept every entry.
    std::optional<ClientRequest> want;
    // Part of the error text expected on a refusal; it is not looked at when a request is wanted.
    const char *reason;
};

std::vector<Request> requests() {
    // A 20-byte IPv4 header whose total length field says 0x28 = 40, then 20 zero bytes. With the
    // 16-byte tunnel header in front this makes the 56-byte frame.
    Bytes packet40 = cat({hex("45000028 0000 0000 40 01 0000 C612640A C6126401"), zeros(20)});
    return {
        {"vip request", hex("FEFCEFBE C192A4D6 000003E9 0003 0000"), ClientRequest::kNetCfg, ""},
        {"acl request", hex("FEFCEFBE C192A4D6 000003E9 0006 0004 00000000"), ClientRequest::kAcl,
         ""},
        {"key request in UDP mode", hex("FEFCEFBE C192A4D6 000003E9 000D 0004 00000004"),
         ClientRequest::kUdpKey, ""},
        {"key request without payload", hex("FEFCEFBE C192A4D6 000003E9 000D 0000"),
         ClientRequest::kUdpKey, ""},
        {"port request", hex("FEFCEFBE C192A4D6 000003E9 001A 0000"), ClientRequest::kUdpPort, ""},
        {"keepalive", hex("FEFCEFBE C192A4D6 000003E9 0007 0000"), ClientRequest::kKeepalive, ""},
        {"quit", hex("FEFCEFBE C192A4D6 000003E9 0004 0000"), ClientRequest::kQuit, ""},
        {"switch to TLS", hex("FEFCEFBE C192A4D6 000003E9 0010 0000"), ClientRequest::kSwitchToTls,
         ""},
        {"40-byte packet in a 56-byte frame",
         cat({hex("FEFCEFBE C192A4D6 000003E9 0002 0028"), packet40}), ClientRequest::kData, ""},
        {"acl request of length 0", hex("FEFCEFBE C192A4D6 000003E9 0006 0000"), std::nullopt,
         "acl request length 0 != 4"},
        {"acl request not zero", hex("FEFCEFBE C192A4D6 000003E9 0006 0004 00000001"), std::nullopt,
         "not zero"},
        {"key word 3", hex("FEFCEFBE C192A4D6 000003E9 000D 0004 00000003"), std::nullopt,
         "not the word 4"},
        {"vip request with payload", hex("FEFCEFBE C192A4D6 000003E9 0003 0001 00"), std::nullopt,
         "vip request length 1 != 0"},
        {"empty data frame", hex("FEFCEFBE C192A4D6 000003E9 0002 0000"), std::nullopt,
         "without a packet"},
        {"detect on TLS", hex("FEFCEFBE C192A4D6 000003E9 000E 0000"), std::nullopt,
         "unknown command type 14"},
        {"detect reply on TLS", hex("FEFCEFBE C192A4D6 000003E9 000F 0000"), std::nullopt,
         "unknown command type 15"},
        {"kick out from the client", hex("FEFCEFBE C192A4D6 000003E9 0008 0000"), std::nullopt,
         "unknown command type 8"},
        {"type 0", hex("FEFCEFBE C192A4D6 000003E9 0000 0000"), std::nullopt,
         "unknown command type 0"},
    };
}

TEST(TunnelWire, ClientRequestsAreCheckedAgainstTheirShape) {
    for (const Request &c : requests()) {
        std::string error;
        auto f = parse_frame(c.bytes, error);
        // Must stop the test on failure, because the frame is dereferenced right below.
        ASSERT_TRUE(f) << c.name << ": " << error;
        EXPECT_EQ(f->session_id, kSid) << c.name;
        // The header takes 16 bytes and the payload must be all of the rest, so the 20-byte acl
        // request has a payload of 4.
        EXPECT_EQ(f->payload.size() + 16, c.bytes.size()) << c.name;
        auto req = classify_request(*f, error);
        // Both sides are optional, so this one comparison covers the accepted requests and the
        // refusals alike.
        EXPECT_EQ(req, c.want) << c.name;
        if (!c.want) {
            EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
        }
    }
}

TEST(TunnelWire, BadHeadersAreRefused) {
    struct Case {
        const char *name;
        Bytes bytes;
        const char *reason;
    };
    // Each entry breaks one header rule. The frame with length 16369 really carries that many
    // bytes, so that the limit refuses it and not a mismatch between length and size. The mismatch
    // itself is tried both ways: 17 bytes where the header promises 16 + 4 = 20, and 17 where it
    // promises 16.
    const std::vector<Case> cases = {
        {"short", hex("FEFCEFBE C192A4D6 000003E9 0007"), "frame 14 < 16"},
        {"first mark", hex("FEFCEFBF C192A4D6 000003E9 0007 0000"), "wrong marks"},
        {"second mark", hex("FEFCEFBE C192A4D7 000003E9 0007 0000"), "wrong marks"},
        {"length 16369", cat({hex("FEFCEFBE C192A4D6 000003E9 0002 3FF1"), zeros(16369)}),
         "payload length 16369 > 16368"},
        {"length beyond the bytes", hex("FEFCEFBE C192A4D6 000003E9 0002 0004 45"),
         "frame 17 != 20"},
        {"bytes beyond the length", hex("FEFCEFBE C192A4D6 000003E9 0007 0000 00"),
         "frame 17 != 16"},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_FALSE(parse_frame(c.bytes, error)) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
    // The largest frame is taken.
    std::string error;
    // Length 3FF0 is 16368, exactly the limit, which makes a frame of 16384 bytes. Together with
    // the refused 16369 this pins the limit from both sides.
    EXPECT_TRUE(
        parse_frame(cat({hex("FEFCEFBE C192A4D6 000003E9 0002 3FF0"), zeros(16368)}), error));
}

TEST(TunnelWire, AssemblerCutsTheStreamByLength) {
    using Next = FrameAssembler::Next;
    const Bytes keepalive = hex("FEFCEFBE C192A4D6 000003E9 0007 0000");
    const Bytes acl = hex("FEFCEFBE C192A4D6 000003E9 0006 0004 00000000");
    // Only the marks are wrong; the rest is a well-formed keepalive header.
    const Bytes bad = hex("00112233 44556677 000003E9 0007 0000");
    // The marks are right but the length is 65535, so the header alone must be refused. Waiting
    // for the payload would swallow the frames that follow.
    const Bytes huge = hex("FEFCEFBE C192A4D6 000003E9 0002 FFFF");
    struct Case {
        const char *name;
        std::vector<Bytes> reads;
        // Results of all reads in one row. The kNeedMore that ends each read is not recorded, only
        // a single one at the very end.
        std::vector<Next> want;  // after all reads
        std::vector<uint16_t> types;
    };
    // The split frame is cut after 3 bytes, inside the first mark, and after 17, one byte into the
    // payload, so both a partial header and a partial payload must be kept between reads. Bad
    // input drops everything buffered: a good keepalive behind wrong marks in the same read is
    // lost, while one in the next read is found. Four bytes with a wrong mark are enough for a
    // refusal, without waiting for the whole header.
    const std::vector<Case> cases = {
        {"two frames in one read",
         {cat({acl, keepalive})},
         {Next::kFrame, Next::kFrame, Next::kNeedMore},
         {6, 7}},
        {"a frame over three reads",
         {Bytes(acl.begin(), acl.begin() + 3), Bytes(acl.begin() + 3, acl.begin() + 17),
          Bytes(acl.begin() + 17, acl.end())},
         {Next::kFrame, Next::kNeedMore},
         {6}},
        {"wrong marks drop the read", {cat({bad, keepalive})}, {Next::kBad, Next::kNeedMore}, {}},
        {"wrong marks, then a good read",
         {bad, keepalive},
         {Next::kBad, Next::kFrame, Next::kNeedMore},
         {7}},
        {"a partial header with wrong marks", {hex("FEFCEF00")}, {Next::kBad, Next::kNeedMore}, {}},
        {"a length beyond the limit",
         {huge, keepalive},
         {Next::kBad, Next::kFrame, Next::kNeedMore},
         {7}},
    };
    for (const Case &c : cases) {
        // A new assembler for each case, so that bytes left by one cannot change the next.
        FrameAssembler a;
        std::vector<Next> got;
        std::vector<uint16_t> types;
        // Feed read by read, draining as the session does.
        for (const Bytes &r : c.reads) {
            a.feed(r);
            Frame f;
            std::string error;
            Next n;
            // A kBad does not end the loop. It comes to an end because the assembler discards its
            // buffer on kBad and then asks for more; if the bad bytes stayed, this would spin
            // forever.
            while ((n = a.next(f, error)) != Next::kNeedMore) {
                got.push_back(n);
                // The frame is filled in only for kFrame, so its type is not read after a kBad.
                if (n == Next::kFrame) {
                    types.push_back(f.cmd_type);
                }
            }
        }
        got.push_back(Next::kNeedMore);
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(types, c.types) << c.name;
        // Nothing may stay behind, neither after whole frames nor after a refusal.
        EXPECT_EQ(a.buffered(), 0u) << c.name;
    }
}

TEST(TunnelWire, AddressText) {
    EXPECT_EQ(ipv4_from_text("198.18.0.1"), 0xC6120001u);
    EXPECT_EQ(ipv4_text(0xC6120001), "198.18.0.1");
    // Three parts, or a part above 255, give no address at all instead of a shortened or wrapped
    // one.
    EXPECT_FALSE(ipv4_from_text("198.18.0"));
    EXPECT_FALSE(ipv4_from_text("198.18.0.256"));
}

// The frame fuzz target's entry over every truncation and bit flip of the
// client's requests: truncations never pass, and nothing crashes.
TEST(TunnelWire, TruncationsAndBitFlipsOfGoodFrames) {
    for (const Request &c : requests()) {
        std::string error;
        // Starts at 0, so empty input is tried too, and stops one byte before the whole request.
        for (size_t n = 0; n < c.bytes.size(); ++n) {
            EXPECT_FALSE(parse_frame(std::span(c.bytes).first(n), error)) << c.name << " " << n;
            FrameAssembler a;
            a.feed(std::span(c.bytes).first(n));
            Frame f;
            // A prefix may give kNeedMore or kBad; only a finished frame would be wrong.
            EXPECT_NE(a.next(f, error), FrameAssembler::Next::kFrame) << c.name << " " << n;
        }
        for (size_t bit = 0; bit < c.bytes.size() * 8; ++bit) {
            Bytes b = c.bytes;
            // Bits count from the lowest of each byte: bit 63 is 0x80 of byte 7, the end of the
            // marks, and bit 64 is 0x01 of byte 8, the start of the session id.
            b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            auto f = parse_frame(b, error);
            // The first 64 bits are the two marks, where any flip must be refused. Later flips may
            // still parse, for instance in the session id, so nothing is asserted about them.
            if (bit < 64) {
                EXPECT_FALSE(f) << c.name << " mark bit " << bit;
            }
            // Only a parsed frame can be classified. The result is ignored because a flip may turn
            // one valid type into another; the call just has to return.
            if (f) {
                (void)classify_request(*f, error);
            }
        }
    }
}

}  // namespace
}  // namespace pelk::gw
