// The DHCP server's reader and answers against messages laid out by hand.
#include "tools/gateway/lib/dhcp_server.h"

#include <gtest/gtest.h>

#include "tools/gateway/lib/ip_packet.h"
#include "tools/gateway/tests/tunnel_test_client.h"

namespace pelk::gw {
namespace {

using test::Bytes;
using test::cat;
using test::hex;
using test::zeros;

// Six bytes, matching the hardware length 06 in the fixtures; ten zeros after it fill the 16-byte
// chaddr field.
const Bytes kMac = hex("02 00 5E 10 00 01");

// DISCOVER with host name "ios": 322 bytes, relay 198.18.100.2 to the
// server 198.18.100.1, transaction id 0x12345678.
Bytes discover_fixture() {
    // The parts add up to fixed offsets that the tests below rely on: 20 bytes of IPv4, 8 of UDP
    // and 236 of fixed fields put the cookie at 264 and the first option at 268. The 54 option
    // bytes end at 321, so the total is 322 = 0x0142 and the UDP length 302 = 0x012E. A UDP
    // checksum of 0 means that none was computed.
    return cat({
        hex("45 00 0142 0000 0000 80 11 E582 C6126402 C6126401"),  // IPv4, checksum by hand
        hex("0043 0043 012E 0000"),                                // UDP 67 -> 67, 302 bytes
        hex("01 01 06 00 12345678 0000 8000"),                     // op, htype, hlen, hops, xid
        hex("00000000 00000000 00000000 C6126402"),                // ciaddr yiaddr siaddr giaddr
        kMac, zeros(10), zeros(192),                               // chaddr, sname, file
        hex("63825363"),                                           // magic cookie
        hex("35 01 01"),                                           // DISCOVER
        hex("0C 03 69 6F 73"),                                     // host name "ios"
        hex("2B 02 CD 00"),                                        // vendor
        hex("37 09 01 03 06 0F 03 39 2B 2C 2E"),                   // parameter list
        hex("3C 10 54 41 4C 56 45 58 2D 4B 5A 51 00 00 00 00 00 00"),  // class id
        hex("3D 07 01"), kMac,                                         // client id
        hex("74 01 01 FF"),                                            // auto-configure, end
    });
}

// The DISCOVER's layout with message type 3 and two more options of six bytes each, so both
// lengths grow by 12: 322 to 334 (0x014E) and 302 to 314 (0x013A). The larger total length lowers
// the header checksum by the same 12, from E582 to E576.
Bytes request_fixture() {
    return cat({
        hex("45 00 014E 0000 0000 80 11 E576 C6126402 C6126401"),
        hex("0043 0043 013A 0000"),
        hex("01 01 06 00 12345678 0000 8000"),
        hex("00000000 00000000 00000000 C6126402"),
        kMac,
        zeros(10),
        zeros(192),
        hex("63825363"),
        hex("35 01 03"),
        hex("0C 03 69 6F 73"),
        hex("2B 02 CD 00"),
        hex("32 04 C612640A"),  // requested address
        hex("36 04 C6126401"),  // server id
        hex("37 09 01 03 06 0F 03 39 2B 2C 2E"),
        hex("3C 10 54 41 4C 56 45 58 2D 4B 5A 51 00 00 00 00 00 00"),
        hex("3D 07 01"),
        kMac,
        hex("74 01 01 FF"),
    });
}

// The lease of 3600 s appears as 00000E10 in the expected answers. T1 and T2 are left unset, and
// the answers then carry no options 58 and 59.
DhcpParams params() {
    DhcpParams p;
    p.server = 0xC6126401;
    p.mask = 0xFFFFFF00;
    p.router = 0xC6126401;
    p.dns = {0xC6126435};
    p.lease_s = 3600;
    return p;
}

// The fixed part of every answer to the fixtures' transaction.
Bytes reply_head(uint32_t yiaddr, uint32_t siaddr) {
    // This comes to 240 bytes, cookie included, with the options to follow. The transaction id,
    // flags, relay address and hardware address repeat the client's; only the op changes, from 1
    // to 2.
    return cat({hex("02 01 06 00 12345678 0000 8000 00000000"), test::be32(yiaddr),
                test::be32(siaddr), hex("C6126402"), kMac, zeros(10), zeros(192), hex("63825363")});
}

Bytes padded(Bytes b) {
    // Fills up to 300 bytes with zeros, which after the end option count as padding, and never
    // shortens. An offer with params() has 240 + 34 = 274 bytes, so 26 are added.
    b.resize(std::max<size_t>(b.size(), 300), 0);
    return b;
}

TEST(TunnelDhcp, ClientMessagesAreReadAsLaidOut) {
    // The sizes are checked first because a slip in the hand-made layout would otherwise look like
    // a parser error.
    ASSERT_EQ(discover_fixture().size(), 322u);
    ASSERT_EQ(request_fixture().size(), 334u);
    // The scripted client builds the same bytes.
    EXPECT_EQ(test::dhcp_client_packet(1, 0x12345678, 0xC6126402, 0xC6126401, kMac),
              discover_fixture());
    EXPECT_EQ(test::dhcp_client_packet(3, 0x12345678, 0xC6126402, 0xC6126401, kMac, 0xC612640A,
                                       0xC6126401),
              request_fixture());

    std::string error;
    auto d = parse_dhcp_request(discover_fixture(), error);
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->message_type, kDhcpDiscover);
    EXPECT_EQ(d->xid, 0x12345678u);
    EXPECT_EQ(d->flags, 0x8000);
    EXPECT_EQ(d->source, 0xC6126402u);
    EXPECT_EQ(d->destination, 0xC6126401u);
    EXPECT_EQ(d->giaddr, 0xC6126402u);
    // Only the first six bytes of the field hold the address, as the hardware length says.
    EXPECT_EQ(Bytes(d->chaddr.begin(), d->chaddr.begin() + 6), kMac);
    EXPECT_EQ(d->host_name, "ios");
    // The DISCOVER carries neither option 50 nor option 54, and both must read as absent, not as
    // address 0.
    EXPECT_FALSE(d->requested_address);
    EXPECT_FALSE(d->server_id);

    auto r = parse_dhcp_request(request_fixture(), error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->message_type, kDhcpRequest);
    EXPECT_EQ(r->requested_address, 0xC612640Au);
    EXPECT_EQ(r->server_id, 0xC6126401u);
}

TEST(TunnelDhcp, AnswersByteForByte) {
    std::string error;
    auto discover = parse_dhcp_request(discover_fixture(), error);
    auto request = parse_dhcp_request(request_fixture(), error);
    // The table below binds references to both parsed requests, so they must be present before it
    // is built.
    ASSERT_TRUE(discover && request);
    DhcpParams with_times = params();
    // Short but still in order, T1 2 <= T2 3 <= lease 4, and all different, so a mix-up of the
    // three options would show.
    with_times.lease_s = 4;
    with_times.t1_s = 2;
    with_times.t2_s = 3;
    DhcpParams no_siaddr = params();
    no_siaddr.siaddr = false;
    struct Case {
        const char *name;
        const DhcpRequest &req;
        uint8_t type;
        DhcpParams p;
        Bytes want;
    };
    // The whole packet is compared, so the order of the options counts as well: 53, 54, 51, then
    // 58 and 59 when set, then 1, 3, 6 and the end. The NAK has zero in both address fields and no
    // lease or network options, although the same address is passed to the encoder.
    const std::vector<Case> cases = {
        {"offer", *discover, kDhcpOffer, params(),
         padded(cat({reply_head(0xC612640A, 0xC6126401),
                     hex("35 01 02  36 04 C6126401  33 04 00000E10  01 04 FFFFFF00"
                         "03 04 C6126401  06 04 C6126435  FF")}))},
        {"offer naming the server in option 54 only", *discover, kDhcpOffer, no_siaddr,
         padded(cat({reply_head(0xC612640A, 0),
                     hex("35 01 02  36 04 C6126401  33 04 00000E10  01 04 FFFFFF00"
                         "03 04 C6126401  06 04 C6126435  FF")}))},
        {"ack", *request, kDhcpAck, params(),
         padded(cat({reply_head(0xC612640A, 0xC6126401),
                     hex("35 01 05  36 04 C6126401  33 04 00000E10  01 04 FFFFFF00"
                         "03 04 C6126401  06 04 C6126435  FF")}))},
        {"ack of a short lease with T1 and T2", *request, kDhcpAck, with_times,
         padded(cat({reply_head(0xC612640A, 0xC6126401),
                     hex("35 01 05  36 04 C6126401  33 04 00000004  3A 04 00000002"
                         "3B 04 00000003  01 04 FFFFFF00  03 04 C6126401  06 04 C6126435  FF")}))},
        {"nak", *request, kDhcpNak, params(),
         padded(cat({reply_head(0, 0), hex("35 01 06  36 04 C6126401  FF")}))},
    };
    for (const Case &c : cases) {
        Bytes got = encode_dhcp_reply(c.req, c.type, 0xC612640A, c.p);
        ASSERT_EQ(got.size(), 300u) << c.name;
        EXPECT_EQ(got, c.want) << c.name;
        // Option 51 rides in every OFFER and ACK, never in a NAK.
        EXPECT_EQ(test::dhcp_option(got, 51).has_value(), c.type != kDhcpNak) << c.name;
    }
}

TEST(TunnelDhcp, MalformedRequestsAreRefusedWithAReason) {
    // Takes the packet by value, so good stays unchanged for the next case, and at() throws if an
    // offset falls outside it.
    auto with = [](Bytes b, size_t at, uint8_t v) {
        b.at(at) = v;
        return b;
    };
    // An edit in the first 20 bytes breaks the header checksum, which would be reported before the
    // fault under test. Edits from byte 20 on need no repair, as that checksum does not cover
    // them.
    auto fix_ip_checksum = [](Bytes b) {
        test::put16(b, 10, 0);
        test::put16(b, 10, test::checksum(b.data(), 20));
        return b;
    };
    const Bytes good = discover_fixture();
    Bytes no_end = good;
    no_end.at(321) = 0x00;  // the end option becomes a pad at the very end
    Bytes long_option = good;
    // Option 53 takes bytes 268 to 270, so the host name's tag is at 271 and its length at 272.
    // With 200 there its data would run to offset 473 of a 322-byte packet.
    long_option[268 + 3 + 1] = 200;  // host name length runs past the message
    Bytes no_type = good;
    // A pad is a single byte with no length, so all three bytes have to be cleared for the reader
    // to arrive at the host name option at 271.
    no_type[268] = 0x00;  // option 53 becomes pads
    no_type[269] = 0x00;
    no_type[270] = 0x00;
    struct Case {
        const char *name;
        Bytes packet;
        const char *reason;
    };
    // The length cases are off by little: 0x40 at byte 3 claims a total of 320 instead of 322, and
    // 0x2D at byte 25 a UDP length of 301 instead of 302. Setting 0x20 at byte 6 raises the
    // more-fragments flag. The last case is one byte short of the smallest IPv4 header.
    const std::vector<Case> cases = {
        {"IPv4 checksum", with(good, 11, 0x00), "checksum"},
        {"IPv6", fix_ip_checksum(with(good, 0, 0x65)), "IP version 6"},
        {"TCP", fix_ip_checksum(with(good, 9, 6)), "not an unfragmented UDP"},
        {"fragment", fix_ip_checksum(with(good, 6, 0x20)), "not an unfragmented UDP"},
        {"total length", fix_ip_checksum(with(good, 3, 0x40)), "total length"},
        {"port 68", with(good, 23, 68), "UDP port 68"},
        {"UDP length", with(good, 25, 0x2D), "UDP length"},
        {"reply op", with(good, 28, 2), "not a request"},
        {"hardware length", with(good, 30, 16), "hardware type/length"},
        {"cookie", with(good, 264, 0x64), "magic cookie"},
        {"no end option", no_end, "end option"},
        {"option past the end", long_option, "runs past"},
        {"no message type", no_type, "no option 53"},
        {"truncated header", Bytes(good.begin(), good.begin() + 19), "bytes of an IPv4 header"},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_FALSE(parse_dhcp_request(c.packet, error)) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
}

// The fuzz target's entry run over every truncation and bit flip of both
// client messages: no crash, and a truncated message is never taken.
TEST(TunnelDhcp, TruncationsAndBitFlipsOfGoodMessages) {
    for (const Bytes &good : {discover_fixture(), request_fixture()}) {
        std::string error;
        for (size_t n = 0; n < good.size(); ++n) {
            EXPECT_FALSE(parse_dhcp_request(std::span(good).first(n), error)) << n;
        }
        for (size_t bit = 0; bit < good.size() * 8; ++bit) {
            Bytes b = good;
            b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            auto r = parse_dhcp_request(b, error);
            // Only flips in the 20 header bytes must be refused. Further on nothing guards the
            // content, since the UDP checksum is 0, and a changed letter in the host name still
            // leaves a readable message.
            if (bit / 8 < 20 && r) {
                ADD_FAILURE() << "a flipped IPv4 header bit passed the checksum: " << bit;
            }
        }
    }
}

}  // namespace
}  // namespace pelk::gw
