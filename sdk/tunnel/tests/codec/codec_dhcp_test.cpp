// DHCP inside the tunnel: the requests byte for byte, the relay step, the
// checksum, option lookup, server replies and the lease arithmetic.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "sdk/tunnel/codec/cnem_dhcp.h"
#include "sdk/tunnel/codec/cnem_frame.h"
#include "sdk/tunnel/fuzz/codec/codec_peer.h"
#include "sdk/tunnel/tests/codec/codec_test_util.h"

namespace {

using pelk::tunnel::test::hex;
using pelk::tunnel::test::LogCapture;
using pelk::tunnel::test::to_hex;
namespace peer = pelk::tunnel::peer;

// The addresses differ from one another, so a packet builder or reader that mixes up two of them
// shows up in the hex comparison. They are numbers with the first byte highest, the order in which
// the packets carry them.
constexpr uint32_t kServer = 0xC6120103;  // 198.18.1.3
constexpr uint32_t kRelay = 0xC6120002;   // 198.18.0.2
constexpr uint32_t kSrc = 0xC6120505;     // 198.18.5.5
constexpr uint32_t kXid = 0x5EED1234;
constexpr uint32_t kVip = 0xC6120A05;  // 198.18.10.5
constexpr uint32_t kMask = 0xFFFFFF00;
// The first byte, 02, marks a locally administered address. The six bytes appear twice in a
// request, as the hardware address of the BOOTP part and inside option 61.
constexpr DhcpMac kMac = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};

// Input for both request types. The offered address and the server id are filled in for a DISCOVER
// too; its expected bytes hold neither option 50 nor option 54, so the builder has to leave them
// out by message type.
CnemDhcpBuildInput input(std::string_view host = "ios") {
    CnemDhcpBuildInput in{};
    in.stSession = {kServer, kXid, kRelay};
    in.ulSrcIP = kSrc;
    in.aucMac = kMac;
    in.hostName = host;
    in.ulOfferedIP = kVip;
    in.ulServerId = kServer;
    return in;
}

// Two hex digits for each of n zero bytes.
std::string zeros(size_t n) {
    return std::string(2 * n, '0');
}

// The BOOTP part shared by both requests, up to the options.
std::string bootrequest_hex() {
    // In order: op 1, hardware type 1, address length 6, hops 0; the xid; seconds 0 and flags
    // 8000, which asks for a broadcast answer; three zero addresses; the relay address at offset
    // 24. The hardware address is padded to 16 bytes by zeros(10), the empty 64-byte and 128-byte
    // name fields follow, and the cookie ends the part: 236 + 4 = 240 bytes.
    return "01 01 06 00  5eed1234  0000 8000  00000000 00000000 00000000  c6120002"
           "02005e102030" +
           zeros(10) + zeros(64 + 128) + "63825363";
}

// The options are kept in two halves because a REQUEST puts options 50 and 54 between them, while
// a DISCOVER joins them directly. This half is 12 bytes long for the host name "ios", the other 42
// bytes.
const std::string kOptionsFront = "350101 0c03 696f73 2b02cd00";
const std::string kOptionsBack =
    "3709 0103060f03392b2c2e  3c10 54414c5645582d4b5a51 000000000000"
    "3d07 01 02005e102030  740101  ff";

// The size is 20 (IP) + 8 (UDP) + 240 (BOOTP and cookie) + 54 (options) = 322, or 0x0142 in the IP
// header; the UDP length is 302, or 0x012e. The UDP checksum stays 0, which in IPv4 means that
// none was computed. The IP source is ulSrcIP, while the relay address stands only in the BOOTP
// part.
TEST(CnemDhcpBuild, DiscoverForHostIosIsByteExact) {
    std::vector<uint8_t> packet;
    ASSERT_EQ(CNEM_CreateDhcpPacket(input(), DHCPDISCOVER, packet), 0u);
    ASSERT_EQ(packet.size(), 322u);
    const std::string expected =
        "45 00 0142 0000 0000 80 11 a77e c6120505 c6120103"
        "0043 0043 012e 0000" +
        bootrequest_hex() + kOptionsFront + kOptionsBack;
    EXPECT_EQ(to_hex(packet), to_hex(hex(expected)));

    std::vector<uint8_t> frame;
    // The frame puts 16 bytes before the packet, 322 + 16 = 338, and the last two of them repeat
    // the packet's length, 0x0142.
    ASSERT_EQ(CNEM_EncodeDataFrame(0x0A0B0C0D, packet, frame), 0u);
    EXPECT_EQ(frame.size(), 338u);
    EXPECT_EQ(to_hex(std::span(frame).subspan(12, 4)), "00020142");
}

// Options 50 and 54 add 6 bytes each, so 322 becomes 334 (0x014e) and the UDP length 314 (0x013a).
// The IP length grows by 12, and the header checksum, being a complement, drops by the same 12:
// a77e becomes a772.
TEST(CnemDhcpBuild, RequestAddsTheOfferedAddressAndServer) {
    std::vector<uint8_t> packet;
    ASSERT_EQ(CNEM_CreateDhcpPacket(input(), DHCPREQUEST, packet), 0u);
    ASSERT_EQ(packet.size(), 334u);
    std::string front = kOptionsFront;
    // Index 5 is the last digit of "350101", the value of option 53. This works only while that
    // option stands first in the string and without spaces.
    front[5] = '3';  // message type 3
    const std::string expected =
        "45 00 014e 0000 0000 80 11 a772 c6120505 c6120103"
        "0043 0043 013a 0000" +
        bootrequest_hex() + front + "3204 c6120a05  3604 c6120103" + kOptionsBack;
    EXPECT_EQ(to_hex(packet), to_hex(hex(expected)));
}

// Each character of the name adds a byte to the 322 of "ios": 127 characters give 322 + 124 = 446,
// and 300 give the same after the cut. An empty name takes the option's code and length bytes with
// it, so 322 - 5 = 317 remain.
TEST(CnemDhcpBuild, HostNameIsCutTo127BytesAndLeftOutWhenEmpty) {
    struct Case {
        std::string host;
        size_t discover;
    };
    for (const Case &c : std::vector<Case>{
             {"ios", 322}, {std::string(127, 'h'), 446}, {std::string(300, 'h'), 446}, {"", 317}}) {
        std::vector<uint8_t> packet;
        ASSERT_EQ(CNEM_CreateDhcpPacket(input(c.host), DHCPDISCOVER, packet), 0u);
        EXPECT_EQ(packet.size(), c.discover) << c.host.size();
        std::span<const uint8_t> name;
        // The lookup takes the BOOTP message, which starts behind the 20 bytes of IP header and 8
        // of UDP header.
        const bool found =
            CNEM_GetDhcpOptionContent(DHCP_OPT_HOST_NAME, std::span(packet).subspan(28), name);
        EXPECT_EQ(found, !c.host.empty());
        if (found) {
            // The span that the lookup returns includes the option's code and length bytes, hence
            // the 2.
            EXPECT_EQ(name.size(), 2 + std::min<size_t>(c.host.size(), 127));
        }
    }
}

TEST(CnemDhcpBuild, OtherMessageTypesAreRefused) {
    LogCapture log;
    // The marker byte shows that a refused build leaves the caller's buffer as it was, neither
    // cleared nor partly written.
    std::vector<uint8_t> packet = {1};
    EXPECT_EQ(CNEM_CreateDhcpPacket(input(), DHCPOFFER, packet), 1u);
    EXPECT_EQ(packet, std::vector<uint8_t>{1});
    EXPECT_TRUE(log.has("[65535][Cnem create dhcp packet][unkown PktType is 2]")) << log.dump();
}

// The relay step overwrites the IP checksum (10-11), source (12-15), destination (16-19), UDP
// source port (20-21), xid (32-35) and relay address (52-55). The rest must pass through
// unchanged, whatever the input holds.
TEST(CnemDhcpRelay, RewritesAddressesPortXidAndChecksumOnly) {
    std::vector<uint8_t> built;
    ASSERT_EQ(CNEM_CreateDhcpPacket(input(), DHCPDISCOVER, built), 0u);
    // Disturb every field the relay step owns.
    std::vector<uint8_t> packet = built;
    // These are the first and last bytes of each such field. With the old checksum spoiled as
    // well, the step cannot get a right result by adjusting it; it has to sum the header anew.
    for (size_t at : {10u, 11u, 12u, 15u, 16u, 19u, 20u, 21u, 32u, 35u, 52u, 55u}) {
        packet[at] ^= 0x5A;
    }
    // Server, xid and relay, each different from the values the packet was built with, so that a
    // field left over from the request would be noticed.
    const CnemDhcpSessionInfo session{0xC6120104, 0x0BADF00D, 0xC6120009};
    std::vector<uint8_t> out;
    ASSERT_EQ(CNEM_RelayDhcpPacket(packet, session, out), 0u);
    ASSERT_EQ(out.size(), packet.size());
    // Ten bytes in one go: the relay as source, the server as destination and port 0x0043, which
    // is 67.
    EXPECT_EQ(to_hex(std::span(out).subspan(12, 10)), "c6120009c61201040043");
    EXPECT_EQ(to_hex(std::span(out).subspan(32, 4)), "0badf00d");
    EXPECT_EQ(to_hex(std::span(out).subspan(52, 4)), "c6120009");
    // Summing a header together with its right checksum gives all ones, whose complement is 0.
    EXPECT_EQ(CheckSum(std::span(out).first(20)), 0) << "header checksum verifies";
    for (size_t i = 0; i < out.size(); ++i) {
        const bool owned = (i >= 10 && i < 22) || (i >= 32 && i < 36) || (i >= 52 && i < 56);
        if (!owned) {
            EXPECT_EQ(out[i], packet[i]) << "byte " << i;
        }
    }

    // On the request as built, relaying gives the same bytes with the relay
    // address as source and its checksum: 0xac81 for this DISCOVER.
    ASSERT_EQ(CNEM_RelayDhcpPacket(built, {kServer, kXid, kRelay}, out), 0u);
    // The source goes from c6120505 to c6120002, which lowers the header's sum by 0x0503 and so
    // raises its complement by as much: a77e + 0503 = ac81.
    EXPECT_EQ(to_hex(std::span(out).subspan(10, 6)), "ac81c6120002");
}

// One damage done to a good DISCOVER, and the part of the log line that names the reason. Where
// the text stops at "[line:", the number behind it is left open.
struct BadRequest {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> change;
    const char *line;
};

// The offsets count from the IP header: byte 0 holds version and header length (0x46 means 6
// words, 24 bytes), byte 9 the protocol, byte 28 the BOOTP op, and bytes 268 to 270 option 53. So
// 267 bytes are one too few for the fixed part, while 268 pass the length check and fail for want
// of an option. Zeros over option 53 read as pads, and the search goes on to the end without
// finding it.
TEST(CnemDhcpRelay, PacketsThatAreNoRequestOfOursAreRefused) {
    const std::vector<BadRequest> cases = {
        {"267 bytes", [](std::vector<uint8_t> &p) { p.resize(267); },
         "[65535][Cnem Relay DhcpPacket failed][reason:invalid parameter][line:"},
        {"empty", [](std::vector<uint8_t> &p) { p.clear(); }, "[reason:invalid parameter]"},
        {"header of 24 bytes", [](std::vector<uint8_t> &p) { p[0] = 0x46; },
         "[reason:invalid parameter]"},
        {"IPv6", [](std::vector<uint8_t> &p) { p[0] = 0x60; }, "[reason:invalid parameter]"},
        {"TCP", [](std::vector<uint8_t> &p) { p[9] = 6; },
         "[65535][Cnem Relay DhcpPacket failed][reason:Protocol is not UDP]"},
        {"BOOTREPLY", [](std::vector<uint8_t> &p) { p[28] = 2; },
         "[65535][Cnem Relay DhcpPacket failed][reason:MsgOp is not DHCP BOOT REQUEST]"},
        {"no option 53",
         [](std::vector<uint8_t> &p) { std::fill(p.begin() + 268, p.begin() + 271, 0); },
         "[65535][Cnem Relay DhcpPacket failed][reason:Get DhcpOption failed]"},
        {"option 53 of two bytes", [](std::vector<uint8_t> &p) { p[269] = 2; },
         "[reason:Get DhcpOption failed]"},
        {"cookie only", [](std::vector<uint8_t> &p) { p.resize(268); },
         "[reason:Get DhcpOption failed]"},
        {"type ACK", [](std::vector<uint8_t> &p) { p[270] = 5; },
         "[65535][Cnem Relay DhcpPacket failed][reason:unknow uiMsgType is 5]"},
    };
    for (const BadRequest &c : cases) {
        LogCapture log;
        std::vector<uint8_t> packet;
        // Each case damages a fresh packet, so that no refusal can come from the case before it.
        ASSERT_EQ(CNEM_CreateDhcpPacket(input(), DHCPDISCOVER, packet), 0u);
        c.change(packet);
        std::vector<uint8_t> out = {3};
        EXPECT_EQ(CNEM_RelayDhcpPacket(packet, {kServer, kXid, kRelay}, out), 1u) << c.name;
        EXPECT_EQ(out, std::vector<uint8_t>{3}) << c.name;
        EXPECT_TRUE(log.has(c.line)) << c.name << "\n" << log.dump();
    }
}

// The results are numbers with the first byte of each pair as the high one. For the odd input of
// seven bytes: 0001 + f203 + f4f5 + f600 = 2dcf9, folded to dcfb, whose complement is 2304. Empty
// input sums to 0 and gives ffff.
TEST(CnemDhcpChecksum, Rfc1071Examples) {
    struct Case {
        const char *bytes;
        uint16_t sum;
    };
    const std::vector<Case> cases = {
        // RFC 1071 section 3: the words sum to ddf2, whose complement is 220d.
        {"0001 f203 f4f5 f6f7", 0x220d},
        // An IPv4 header with its checksum field zero.
        {"4500 0073 0000 4000 4011 0000 c0a8 0001 c0a8 00c7", 0xb861},
        // The same header with its checksum sums to all ones: result 0.
        {"4500 0073 0000 4000 4011 b861 c0a8 0001 c0a8 00c7", 0x0000},
        // An odd last byte is the high byte of a word.
        {"01", 0xfeff},
        {"0001 f203 f4f5 f6", 0x2304},
        {"", 0xffff},
        // Carries fold back in: ffff + 0001 = 1 0000 -> 0001.
        {"ffff 0001", 0xfffe},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CheckSum(hex(c.bytes)), c.sum) << c.bytes;
    }
}

// A BOOTP message of 240 bytes followed by the given option bytes.
std::vector<uint8_t> with_options(const char *options_hex) {
    // Without an end option from the builder, the bytes under test start right at offset 240, and
    // each case decides for itself whether an ff follows.
    peer::DhcpReply r;
    r.end = false;
    std::vector<uint8_t> m = peer::dhcp_reply(r);
    std::vector<uint8_t> opts = hex(options_hex);
    m.insert(m.end(), opts.begin(), opts.end());
    return m;
}

// An option whose length reaches past the message ends the search. In "option behind a broken one"
// the length says 9 but 5 bytes are left, so the good-looking 3501 05 among them is not found. A
// missing end option does no harm to options that are complete.
TEST(CnemDhcpOptions, LookupWalksPadsStopsAtEndAndNeverLeavesTheMessage) {
    struct Case {
        const char *name;
        const char *options;
        uint8_t code;
        const char *found;  // code, length and value; null: not found
    };
    const std::vector<Case> cases = {
        {"first option", "3501 05 ff", 53, "350105"},
        {"after pads", "00 00 0104 ffffff00 ff", 1, "0104ffffff00"},
        {"after another option", "0c03 616263 3304 00000e10 ff", 51, "330400000e10"},
        {"empty value", "5200 ff", 82, "5200"},
        {"first of two", "3501 02 3501 05", 53, "350102"},
        {"behind the end", "ff 3501 05", 53, nullptr},
        {"missing", "3501 05 ff", 54, nullptr},
        {"no end option", "0c02 6869 3501 05", 53, "350105"},
        {"value runs past the message", "3501 05 3604 c612", 54, nullptr},
        {"length byte missing", "3501 05 36", 54, nullptr},
        {"option behind a broken one", "0c09 6162 3501 05", 53, nullptr},
        {"nothing after the cookie", "", 53, nullptr},
        {"pad is no option", "00 00 ff", 0, nullptr},
        {"end is no option", "ff", 255, nullptr},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> message = with_options(c.options);
        std::span<const uint8_t> option;
        const bool found = CNEM_GetDhcpOptionContent(c.code, message, option);
        EXPECT_EQ(found, c.found != nullptr) << c.name;
        if (found && c.found != nullptr) {
            EXPECT_EQ(to_hex(option), to_hex(hex(c.found))) << c.name;
            // The result is a view into the message, not a copy, and must point behind the fixed
            // part; it is valid only as long as the message is.
            EXPECT_GE(option.data(), message.data() + 240) << c.name;
        }
    }
    // Shorter than the fixed part: nothing to find.
    std::vector<uint8_t> message = with_options("3501 05");
    std::span<const uint8_t> option;
    // One byte less than the 240 of the fixed part with its cookie.
    EXPECT_FALSE(CNEM_GetDhcpOptionContent(53, std::span(message).first(239), option));
}

// Option 51 needs exactly four bytes and option 53 exactly one. 00000e10 is 3600; with three or
// five bytes, or with two or none for option 53, the call reports false and the caller's 7 stays.
TEST(CnemDhcpOptions, FixedSizeValuesCountOnlyWithTheirLength) {
    struct Case {
        const char *options;
        bool word;
        bool byte;
    };
    for (const Case &c : std::vector<Case>{{"3304 00000e10 3501 05", true, true},
                                           {"3303 000e10 3502 0505", false, false},
                                           {"3305 00000e1000 3500", false, false}}) {
        const std::vector<uint8_t> message = with_options(c.options);
        uint32_t word = 7;
        uint8_t byte = 7;
        EXPECT_EQ(CNEM_DhcpOptionWord(51, message, word), c.word) << c.options;
        EXPECT_EQ(word, c.word ? 3600u : 7u) << c.options;
        EXPECT_EQ(CNEM_DhcpOptionByte(53, message, byte), c.byte) << c.options;
        EXPECT_EQ(byte, c.byte ? 5 : 7) << c.options;
    }
}

// Option 54 names another server than siaddr, so a test can tell which of the two was used. Other
// tests change or remove options by position (0 is the message type, 2 the mask) and cut the
// message at computed sizes, so the order and lengths here must stay.
peer::DhcpReply reply_of(uint8_t type) {
    peer::DhcpReply r;
    r.xid = kXid;
    r.mac = kMac;
    r.yiaddr = kVip;
    r.siaddr = kServer;
    r.options = {{DHCP_OPT_MSG_TYPE, {type}},
                 {DHCP_OPT_SERVER_ID, peer::be32(0xC6120199)},
                 {DHCP_OPT_SUBNET_MASK, peer::be32(kMask)},
                 {DHCP_OPT_LEASE_TIME, peer::be32(3600)}};
    return r;
}

// Decoding only collects values. The NAK passes with its address and mask like the others; whether
// an address is fit for use is decided later, by the take functions.
TEST(CnemDhcpReply, OfferAckAndNakDecodeWithTheirValues) {
    for (uint8_t type : {DHCPOFFER, DHCPACK, DHCPNAK}) {
        CnemDhcpReply reply{};
        ASSERT_EQ(CNEM_DecodeDhcpPacket(peer::dhcp_reply(reply_of(type)), {kXid, kMac}, reply), 0u);
        EXPECT_EQ(reply.ucMsgType, type);
        EXPECT_EQ(reply.ulYiaddr, kVip);
        EXPECT_EQ(reply.ulSiaddr, kServer);
        EXPECT_TRUE(reply.bHasServerId);
        EXPECT_EQ(reply.ulServerId, 0xC6120199u);
        EXPECT_TRUE(reply.bHasMask);
        EXPECT_EQ(reply.ulMask, kMask);
    }
}

// A case either changes the reply before it is encoded or cuts the encoded message. SIZE_MAX for
// keep stands for an empty message, since 0 already means uncut.
struct BadReply {
    const char *name;
    std::function<void(peer::DhcpReply &)> change;
    size_t keep;  // bytes kept of the message; 0: all
    const char *line;
};

// The decoder walks the whole option list and fails on a break even behind a good option 53,
// unlike the lookup, which returns what comes before the break. Of the cuts, 242 keeps code and
// length of option 53 without its value, 258 stops after the first value byte of the lease, and
// 244 after the code of option 54.
TEST(CnemDhcpReply, MessagesThatAreNoAnswerToUsFailWithTheirLine) {
    const std::vector<BadReply> cases = {
        {"empty", [](peer::DhcpReply &) {}, SIZE_MAX,
         "[65535][Cnem Parse DhcpPacket failed][reason:invalid parameter][line:"},
        {"239 bytes", [](peer::DhcpReply &) {}, 239,
         "[65535][Cnem Parse DhcpPacket failed][reason:DataLen < DHCP HEADER LENGTH]"},
        {"no option 53", [](peer::DhcpReply &r) { r.options.erase(r.options.begin()); }, 0,
         "[65535][Cnem Parse DhcpPacket failed][reason:Get DhcpOption failed]"},
        {"option 53 of two bytes",
         [](peer::DhcpReply &r) {
             // The first byte alone would read as an ACK; the wrong length is what has to refuse
             // it.
             r.options[0].second = {5, 5};
         },
         0, "[reason:Get DhcpOption failed]"},
        {"option 53 past the end", [](peer::DhcpReply &) {}, 242,
         "[65535][Cnem Parse DhcpPacket failed][reason:option runs past the message]"},
        {"lease option past the end", [](peer::DhcpReply &) {}, 240 + 3 + 6 + 6 + 3,
         "[reason:option runs past the message]"},
        {"length byte missing", [](peer::DhcpReply &) {}, 240 + 3 + 1,
         "[reason:option runs past the message]"},
        {"BOOTREQUEST", [](peer::DhcpReply &r) { r.op = 1; }, 0,
         "[65535][Cnem Parse DhcpPacket failed][reason:not dhcp reply packet]"},
        {"other xid", [](peer::DhcpReply &r) { r.xid ^= 1; }, 0, "[reason:xid or chaddr mismatch]"},
        {"other hardware address", [](peer::DhcpReply &r) { r.mac[5] ^= 1; }, 0,
         "[reason:xid or chaddr mismatch]"},
        {"DECLINE", [](peer::DhcpReply &r) { r.options[0].second = {4}; }, 0,
         "[65535][Cnem Parse DhcpPacket failed][reason:unknow uiMsgType is 4]"},
        {"DISCOVER", [](peer::DhcpReply &r) { r.options[0].second = {1}; }, 0,
         "[reason:unknow uiMsgType is 1]"},
    };
    for (const BadReply &c : cases) {
        LogCapture log;
        peer::DhcpReply r = reply_of(DHCPACK);
        c.change(r);
        std::vector<uint8_t> message = peer::dhcp_reply(r);
        if (c.keep == SIZE_MAX) {
            message.clear();
        } else if (c.keep != 0) {
            message.resize(c.keep);
        }
        CnemDhcpReply reply{};
        // A value that the message does not hold, to show that a failed decode leaves the reply
        // untouched.
        reply.ulYiaddr = 42;
        EXPECT_EQ(CNEM_DecodeDhcpPacket(message, {kXid, kMac}, reply), 1u) << c.name;
        EXPECT_EQ(reply.ulYiaddr, 42u) << c.name;
        EXPECT_TRUE(log.has(c.line)) << c.name << "\n" << log.dump();
    }
}

TEST(CnemDhcpReply, OfferNamesItsServerBySiaddrOrOption54) {
    struct Case {
        const char *name;
        uint32_t yiaddr;
        uint32_t siaddr;
        std::optional<uint32_t> option54;
        uint32_t server;  // 0: refused
        const char *line;
    };
    const std::vector<Case> cases = {
        {"siaddr", kVip, kServer, 0xC6120199, kServer, nullptr},
        {"option 54", kVip, 0, 0xC6120199, 0xC6120199,
         "[65535][Cnem Parse DhcpPacket ok][ulServerIp = c6120199]"},
        {"no server id", kVip, 0, std::nullopt, 0,
         "[65535][Cnem Parse DhcpPacket failed][reason:service id get error]"},
        {"server id 0.0.0.0", kVip, 0, 0, 0, "[reason:service id get error]"},
        {"address is the server", kServer, kServer, 0xC6120199, 0,
         "[65535][Cnem Parse DhcpPacket failed][reason:vip is dhcpServer ip]"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        peer::DhcpReply r = reply_of(DHCPOFFER);
        r.yiaddr = c.yiaddr;
        r.siaddr = c.siaddr;
        r.options = {{DHCP_OPT_MSG_TYPE, {DHCPOFFER}}};
        if (c.option54) {
            r.options.push_back({DHCP_OPT_SERVER_ID, peer::be32(*c.option54)});
        }
        CnemDhcpReply reply{};
        // All these offers decode, the refused ones too: the judgement belongs to
        // CNEM_DhcpTakeOffer, which leaves both results at 0 when it refuses.
        ASSERT_EQ(CNEM_DecodeDhcpPacket(peer::dhcp_reply(r), {kXid, kMac}, reply), 0u) << c.name;
        uint32_t offered = 0;
        uint32_t server = 0;
        EXPECT_EQ(CNEM_DhcpTakeOffer(reply, offered, server) == 0, c.server != 0) << c.name;
        EXPECT_EQ(server, c.server) << c.name;
        EXPECT_EQ(offered, c.server != 0 ? c.yiaddr : 0) << c.name;
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(c.line)) << c.name << "\n" << log.dump();
        }
    }
}

// The mask has no default: an ACK without option 1, or with one that is not four bytes long, gives
// no address at all. The addresses 0 and all ones are refused even with a good mask.
TEST(CnemDhcpReply, AckGivesAUsableAddressWithItsMask) {
    struct Case {
        const char *name;
        uint32_t yiaddr;
        std::vector<uint8_t> mask;  // empty: no option 1
        bool ok;
        const char *line;
    };
    const std::vector<Case> cases = {
        {"address and mask", kVip, peer::be32(kMask), true,
         "[65535][Cnem Parse DhcpPacket packet][get vip ok,VirtualIP is c6120a05,Mask is "
         "ffffff00]"},
        {"no mask",
         kVip,
         {},
         false,
         "[65535][Cnem Parse DhcpPacket failed][reason:Get DhcpOption failed]"},
        {"mask of three bytes", kVip, {255, 255, 255}, false, "[reason:Get DhcpOption failed]"},
        {"address 0", 0, peer::be32(kMask), false,
         "[65535][Cnem parse vip info from gateway failed][reason:vip is invalid or 0]"},
        {"address all ones", 0xFFFFFFFF, peer::be32(kMask), false, "[reason:vip is invalid or 0]"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        peer::DhcpReply r = reply_of(DHCPACK);
        r.yiaddr = c.yiaddr;
        // Takes out the mask that reply_of() put third, so that the case's own mask, or none, is
        // the only one in the message.
        r.options.erase(r.options.begin() + 2);
        if (!c.mask.empty()) {
            r.options.push_back({DHCP_OPT_SUBNET_MASK, c.mask});
        }
        CnemDhcpReply reply{};
        ASSERT_EQ(CNEM_DecodeDhcpPacket(peer::dhcp_reply(r), {kXid, kMac}, reply), 0u) << c.name;
        uint32_t vip = 0;
        uint32_t mask = 0;
        EXPECT_EQ(CNEM_DhcpTakeAck(reply, vip, mask) == 0, c.ok) << c.name;
        EXPECT_EQ(vip, c.ok ? c.yiaddr : 0) << c.name;
        EXPECT_EQ(mask, c.ok ? kMask : 0) << c.name;
        EXPECT_TRUE(log.has(c.line)) << c.name << "\n" << log.dump();
    }
}

// The lease is held between one second and one day. T1 defaults to a half and T2 to seven eighths
// of it: 3600 gives 1800 and 3150. A lease cut to a day drops the server's T1 and T2, as with
// 86401, where 10 and 20 give way to 43200 and 75600. Otherwise T2 is lowered to the lease, T1 to
// T2, and each is at least a second.
TEST(CnemDhcpLease, TimesFollowTheLeaseAndStayInOrder) {
    struct Case {
        const char *name;
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> options;
        uint32_t lease_s, t1_s, t2_s;  // expected, in seconds
    };
    auto opt = [](uint8_t code, uint32_t v) {
        return std::pair<uint8_t, std::vector<uint8_t>>(code, peer::be32(v));
    };
    const std::vector<Case> cases = {
        {"one hour", {opt(51, 3600)}, 3600, 1800, 3150},
        {"two days", {opt(51, 172800)}, 86400, 43200, 75600},
        {"one day", {opt(51, 86400)}, 86400, 43200, 75600},
        {"a second over a day", {opt(51, 86401), opt(58, 10), opt(59, 20)}, 86400, 43200, 75600},
        // 4294968 s is 4294968000 ms, which is 704 ms in 32 bits.
        {"past 32-bit milliseconds", {opt(51, 4294968)}, 86400, 43200, 75600},
        {"infinite", {opt(51, 0xFFFFFFFF)}, 86400, 43200, 75600},
        {"server's T1 and T2", {opt(51, 3600), opt(58, 1000), opt(59, 2000)}, 3600, 1000, 2000},
        {"T1 after T2", {opt(51, 3600), opt(58, 3000), opt(59, 2000)}, 3600, 2000, 2000},
        {"T2 after the lease", {opt(51, 3600), opt(59, 7200)}, 3600, 1800, 3600},
        {"T1 of 0", {opt(51, 3600), opt(58, 0)}, 3600, 1, 3150},
        {"T1 of another length", {opt(51, 3600), {58, {0, 1}}}, 3600, 1800, 3150},
        {"three seconds", {opt(51, 3)}, 3, 1, 2},
        {"lease 0", {opt(51, 0)}, 1, 1, 1},
    };
    for (const Case &c : cases) {
        peer::DhcpReply r = reply_of(DHCPACK);
        // The list is replaced whole, message type included, so the lease times must not depend on
        // option 53.
        r.options = c.options;
        CnemReletParam p{};
        ASSERT_EQ(CNEM_SetReletParam(peer::dhcp_reply(r), p), 0u) << c.name;
        // The fields are in milliseconds, and the division drops the rest: for a lease of 3 s,
        // 1500 and 2625 show as 1 and 2.
        EXPECT_EQ(p.ulLease / 1000, c.lease_s) << c.name;
        EXPECT_EQ(p.ulT1 / 1000, c.t1_s) << c.name;
        EXPECT_EQ(p.ulT2 / 1000, c.t2_s) << c.name;
        // The order a renewal timer relies on; for a lease of 0 all three are equal, at 1000.
        EXPECT_TRUE(1000 <= p.ulT1 && p.ulT1 <= p.ulT2 && p.ulT2 <= p.ulLease) << c.name;
    }
    // Exact milliseconds where the division matters: 3 s gives 1500 and 2625.
    peer::DhcpReply r = reply_of(DHCPACK);
    r.options = {opt(51, 3)};
    CnemReletParam p{};
    ASSERT_EQ(CNEM_SetReletParam(peer::dhcp_reply(r), p), 0u);
    EXPECT_EQ(p.ulT1, 1500u);
    EXPECT_EQ(p.ulT2, 2625u);
}

// Option 51 is absent, three bytes long or five bytes long. The five begin with 0, 0, 14, 16,
// which would be 3600, yet the wrong length rules them out.
TEST(CnemDhcpLease, NoLeaseOptionIsAFailureThatChangesNothing) {
    for (auto options : std::vector<std::vector<std::pair<uint8_t, std::vector<uint8_t>>>>{
             {{53, {5}}}, {{51, {0, 0, 14}}}, {{51, {0, 0, 14, 16, 0}}}}) {
        LogCapture log;
        peer::DhcpReply r = reply_of(DHCPACK);
        r.options = options;
        // Lease, T1 and T2 in that order, with three different values so that a write to any one
        // of them shows.
        CnemReletParam p{7, 8, 9};
        EXPECT_EQ(CNEM_SetReletParam(peer::dhcp_reply(r), p), 1u);
        EXPECT_EQ(p.ulLease, 7u);
        EXPECT_EQ(p.ulT1, 8u);
        EXPECT_EQ(p.ulT2, 9u);
        EXPECT_TRUE(log.has("[65535][Cnem set Relet Param failed][reason:invalid parameter][line:"))
            << log.dump();
    }
}

}  // namespace
