// Control commands, the tunnel configuration and the IPv4 helpers.
#include "tools/gateway/lib/control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tools/gateway/lib/gateway_config.h"
#include "tools/gateway/lib/dhcp_server.h"
#include "tools/gateway/lib/ip_packet.h"
#include "tools/gateway/lib/tunnel_wire.h"
#include "tools/gateway/lib/udp_tunnel.h"
#include "tools/gateway/tests/tunnel_test_client.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::gw {
namespace {

using test::Bytes;
using test::hex;

// A good line gives a filled command and a bad one gives an empty optional with the reason in
// error. The ASSERT on the optional comes before each group of field checks because reading
// through an empty one is undefined.
TEST(TunnelControl, CommandsAreRead) {
    std::string error;
    auto c = parse_control_command(R"({"cmd":"kick","session":1001})", error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->verb, ControlVerb::kKick);
    EXPECT_EQ(c->session, 1001u);

    c = parse_control_command(R"({"cmd":"drop_link"})", error);
    ASSERT_TRUE(c) << error;
    EXPECT_FALSE(c->session);  // every session

    c = parse_control_command(R"({"cmd":"release","session":1001})", error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->verb, ControlVerb::kRelease);
    EXPECT_EQ(c->session, 1001u);
    // This release names no session and carries a fault object, and it is refused even though its
    // verb is known.
    EXPECT_FALSE(parse_control_command(R"({"cmd":"release","fault":{}})", error));

    // The session here sits inside the fault object, so it is read back from c->fault->session and
    // not from the command's own session.
    c = parse_control_command(
        R"({"cmd":"fault","fault":{"on":"renewal","action":"refuse","count":1,"session":7}})",
        error);
    ASSERT_TRUE(c) << error;
    ASSERT_TRUE(c->fault);
    EXPECT_EQ(c->fault->on, TunnelEvent::kRenewal);
    EXPECT_EQ(c->fault->action, TunnelAction::kRefuse);
    EXPECT_EQ(c->fault->count, 1u);
    EXPECT_EQ(c->fault->session, 7u);

    // One payload mixes hex digits of both cases, 0a0B, and must give the bytes 0A 0B. The second
    // frame carries its own session_id, 9, beside the command's session 5, so a frame can be sent
    // under another id.
    c = parse_control_command(
        R"({"cmd":"send","session":5,"frames":[{"type":3,"payload":"0a0B"},{"type":7,"session_id":9}],"split":[4]})",
        error);
    ASSERT_TRUE(c) << error;
    ASSERT_EQ(c->frames.size(), 2u);
    EXPECT_EQ(c->frames[0].cmd_type, 3);
    EXPECT_EQ(c->frames[0].payload, hex("0A0B"));
    EXPECT_EQ(c->frames[1].session_id, 9u);
    EXPECT_EQ(c->split, std::vector<size_t>{4});

    // The packet is two bytes, far less than an IPv4 header, and is still accepted: the parser
    // checks the hex and the path name, not the packet itself.
    c = parse_control_command(R"({"cmd":"packet","session":5,"hex":"4500","via":"udp"})", error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->path, PacketPath::kUdp);
    EXPECT_EQ(c->packet, hex("4500"));
}

// Each line must fail with a message containing the given fragment, so a line refused for some
// other reason fails the test too. Rewording an error in the parser means changing the fragment
// here.
TEST(TunnelControl, BadCommandsAreRefusedWithAReason) {
    struct Case {
        const char *line;
        const char *reason;
    };
    // The session cases sit just outside uint32_t: -1 below it and 4294967296, which is 2^32,
    // above it. The misspelled "sesion" must be an error: if it were ignored, the line would read
    // as a kick without a session, which applies to all sessions. An odd digit count ("abc") and a
    // non-hex digit ("zz") share one message.
    const std::vector<Case> cases = {
        {"", "not valid JSON"},
        {"{\"cmd\":", "not valid JSON"},
        {"[1,2]", "with \"cmd\""},
        {R"({"cmd":"reboot"})", "unknown command"},
        {R"({"cmd":"kick","session":-1})", "expected an integer"},
        {R"({"cmd":"kick","session":4294967296})", "expected an integer"},
        {R"({"cmd":"kick","sesion":1})", "unknown key \"sesion\""},
        {R"({"cmd":"fault"})", "expected a \"fault\""},
        {R"({"cmd":"fault","fault":{"on":"udp","action":"kick"}})", "does not apply"},
        {R"({"cmd":"fault","fault":{"on":"acl","action":"silent","split":[3]}})", "shape a reply"},
        {R"({"cmd":"fault","fault":{"on":"moon"}})", "unknown event"},
        {R"({"cmd":"send","frames":[{"type":7}]})", "needs a \"session\""},
        {R"({"cmd":"send","session":1,"frames":[]})", "non-empty array"},
        {R"({"cmd":"send","session":1,"frames":[{"type":70000}]})", "0..65535"},
        {R"({"cmd":"send","session":1,"frames":[{"type":2,"payload":"abc"}]})", "even number"},
        {R"({"cmd":"send","session":1,"frames":[{"type":2,"payload":"zz"}]})", "even number"},
        {R"({"cmd":"packet","session":1,"hex":"45","via":"carrier pigeon"})", "auto, tls or udp"},
    };
    for (const Case &c : cases) {
        // A fresh string for each case keeps an earlier message from satisfying this search.
        std::string error;
        EXPECT_FALSE(parse_control_command(c.line, error)) << c.line;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.line << ": " << error;
    }
    std::string error;
    // Blanks alone are no valid JSON either, so getting the length message shows that the limit is
    // reported ahead of any syntax error. The line is one byte over the limit.
    EXPECT_FALSE(parse_control_command(std::string(kMaxControlLine + 1, ' '), error));
    EXPECT_NE(error.find("longer than"), std::string::npos);
}

// The control fuzz target's entry over truncations and bit flips.
TEST(TunnelControl, TruncationsAndBitFlipsOfGoodCommands) {
    // Between them these lines cover a bare verb, nested objects, number arrays, an array of
    // frames and a boolean, so that cuts and flips land in different parts of the reader.
    const std::vector<std::string> good = {
        R"({"cmd":"sessions"})",
        R"({"cmd":"fault","fault":{"on":"vip","action":"reply","split":[10,6],"delay_ms":5}})",
        R"({"cmd":"send","session":1001,"frames":[{"type":8}],"one_record":false})",
    };
    for (const std::string &line : good) {
        std::string error;
        // The whole line has to parse first, otherwise the refusals below would prove nothing
        // about the cut.
        ASSERT_TRUE(parse_control_command(line, error)) << line << ": " << error;
        // n runs from the empty string to one byte short of the end. The last byte is the brace
        // that closes the object, so no shorter prefix is complete JSON.
        for (size_t n = 0; n < line.size(); ++n) {
            EXPECT_FALSE(parse_control_command(line.substr(0, n), error)) << line << " " << n;
        }
        // Bits are counted through the whole line: bit 17 is byte 17 / 8 = 2, bit 17 % 8 = 1, mask
        // 0x02.
        for (size_t bit = 0; bit < line.size() * 8; ++bit) {
            std::string b = line;
            // The result is not checked because a flip may leave a good command: the lowest bit
            // turns the first '1' (0x31) of session 1001 into '0' (0x30). The loop only asks that
            // the parser returns.
            b[bit / 8] = static_cast<char>(b[bit / 8] ^ (1 << (bit % 8)));
            (void)parse_control_command(b, error);
        }
    }
}

TEST(TunnelControl, ServerAnswersLineByLine) {
    // Declared outside the inner block so that it outlives the server, whose socket file lies in
    // this folder.
    const pelk_test::TempDir folder("pelk-gw-control");
    ASSERT_FALSE(folder.path().empty());
    const std::string dir = folder.path();
    std::string path = dir + "/control.sock";
    {
        ControlServer server;
        std::string error;
        // The handler pastes the line into its answer unquoted, so the echo shows exactly what it
        // was given: a line break left on the input would turn up inside the braces. The line
        // break after an answer is added by the server.
        ASSERT_TRUE(server.start(
            path, [](const std::string &line) { return "{\"echo\":" + line + "}"; }, error))
            << error;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask drops the file type bits and leaves the permissions. Only the owner may read or
        // write the socket, and on Linux connecting needs write permission.
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The address was zeroed above and the copy stops one byte short of the array, so the path
        // stays terminated.
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        // Two commands travel in one send, so the server must split its input at line breaks and
        // not treat one read as one command.
        std::string two = "1\n[2]\n";
        ASSERT_EQ(::send(fd, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
        std::string got;
        // A stream may deliver the two answers together or in pieces. Reading goes on until two
        // line breaks have come, the peer closes, or nothing arrives for five seconds, so a server
        // that does not answer cannot hang the test.
        while (std::count(got.begin(), got.end(), '\n') < 2 && test::wait_readable(fd, 5000)) {
            char buf[256];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, "{\"echo\":1}\n{\"echo\":[2]}\n");
        ::close(fd);
        // Stopped by hand and not left to the destructor, because the next line checks that
        // stopping has removed the socket file.
        server.stop();
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// A full tunnel block is read into its typed fields first, then small blocks with one mistake each
// are refused, and last the route limit is tried on both sides.
TEST(TunnelConfig, ParsedFromTheGatewayConfiguration) {
    std::string error;
    auto c = parse_config(R"({
      "listeners": [{"address": "127.0.0.1"}],
      "tunnel": {
        "address": "dhcp", "gateway_address": "198.18.100.1", "mask": "255.255.255.0",
        "pool": {"first": "198.18.100.20", "last": "198.18.100.30"},
        "dns": ["198.18.100.53"],
        "routes": [{"destination": "198.18.200.0", "mask": "255.255.255.0"}],
        "dhcp": {"relay": "198.18.100.2", "xid": 305419896, "lease_s": 6, "t1_s": 2, "t2_s": 4},
        "udp_port": 4500, "idle_timeout_ms": 30000,
        "faults": [{"on": "keepalive", "action": "silent"},
                   {"on": "up", "action": "kick", "delay_ms": 500}]
      }})",
                          error);
    ASSERT_TRUE(c) << error;
    const TunnelConfig &t = c->tunnel;
    EXPECT_EQ(t.address_mode, AddressMode::kDhcp);
    // Addresses are held as numbers with the first octet on top: C6 12 64 14 is 198.18.100.20.
    EXPECT_EQ(t.pool_first, 0xC6126414u);
    EXPECT_EQ(t.dns, std::vector<uint32_t>{0xC6126435});
    ASSERT_EQ(t.routes.size(), 1u);
    EXPECT_EQ(t.route_type(), 1u);
    // The dhcp block names a relay but no server, and the server address then equals
    // gateway_address, 198.18.100.1.
    EXPECT_EQ(t.dhcp_server(), 0xC6126401u);
    EXPECT_EQ(t.dhcp_relay(), 0xC6126402u);
    // JSON has no hex numbers, so the configuration gives the transaction id in decimal: 305419896
    // is 0x12345678.
    EXPECT_EQ(t.dhcp.xid, 0x12345678u);
    EXPECT_EQ(t.dhcp.lease_s, 6u);
    EXPECT_EQ(t.udp_port, 4500);
    ASSERT_EQ(t.faults.size(), 2u);
    EXPECT_EQ(t.faults[1].on, TunnelEvent::kUp);
    EXPECT_EQ(t.faults[1].delay_ms, 500u);

    struct Case {
        const char *tunnel;
        const char *reason;
    };
    // Most cases give a single key and leave the rest at the defaults. The pool at 198.18.101.x is
    // refused against a subnet that the case does not state, so the checks run on the settings
    // after the defaults are filled in. The timer case keeps both times under the lease of 10 s
    // and fails only because T1, 8, is above T2, 4.
    const std::vector<Case> bad = {
        {R"({"address": "bootp"})", "\"static\" or \"dhcp\""},
        {R"({"mask": "255.0.255.0"})", "contiguous"},
        {R"({"pool": {"first": "198.18.101.1", "last": "198.18.101.9"}})", "subnet"},
        {R"({"pool": {"first": "198.18.100.9", "last": "198.18.100.8"}})", "above last"},
        {R"({"dns": ["198.18.0.1", "198.18.0.2", "198.18.0.3", "198.18.0.4"]})", "at most 3"},
        {R"({"dns": ["dns.example"]})", "dotted IPv4"},
        {R"({"dhcp": {"lease_s": 0}})", "at least 1"},
        {R"({"dhcp": {"lease_s": 10, "t1_s": 8, "t2_s": 4}})", "t1_s <= t2_s"},
        {R"({"idle_timeout_ms": 10})", "at least 1000"},
        {R"({"udp_port": 70000})", "0..65535"},
        {R"({"tun": "gw0"})", "unknown key"},
        {R"({"faults": [{"on": "up", "action": "reply"}]})", "does not apply"},
    };
    for (const Case &b : bad) {
        std::string text = std::string(R"({"tunnel": )") + b.tunnel + "}";
        EXPECT_FALSE(parse_config(text, error)) << b.tunnel;
        EXPECT_NE(error.find(b.reason), std::string::npos) << b.tunnel << ": " << error;
    }
    // 64 routes are taken, 65 are not.
    std::string routes;
    for (int i = 0; i < 65; ++i) {
        // The third octet is the loop index, 0 to 64, so no two routes are the same and only their
        // number can be at fault.
        routes += std::string(i ? "," : "") + R"({"destination":"198.19.)" + std::to_string(i) +
                  R"(.0","mask":"255.255.255.0"})";
    }
    EXPECT_FALSE(parse_config(R"({"tunnel":{"routes":[)" + routes + "]}}", error));
    EXPECT_NE(error.find("at most 64"), std::string::npos);
    // Within a route the comma is followed by a quote, so ",{" occurs only between routes. Cutting
    // at the last one drops the 65th and leaves 64 with no trailing comma.
    routes = routes.substr(0, routes.rfind(",{"));
    EXPECT_TRUE(parse_config(R"({"tunnel":{"routes":[)" + routes + "]}}", error)) << error;
}

// Packets from the test client's own builder are checked by the gateway's helpers, so the two
// checksum implementations are held against each other.
TEST(TunnelIp, ChecksumsAndTheEchoAnswer) {
    const uint32_t a = 0xC612640A;
    const uint32_t b = 0xC6126401;
    Bytes ping = test::icmp_echo(a, b, 0x1234, 7, Bytes(40, 0x5A));
    std::string error;
    auto h = parse_ipv4(ping, error);
    ASSERT_TRUE(h) << error;
    EXPECT_TRUE(header_checksum_ok(ping, *h));
    EXPECT_TRUE(transport_checksum_ok(ping, *h));
    auto reply = icmp_echo_reply(ping);
    ASSERT_TRUE(reply);
    // The last argument is the ICMP type, 0 for an echo reply. Identifier, sequence number and
    // data must come back as they were sent.
    Bytes want = test::icmp_echo(b, a, 0x1234, 7, Bytes(40, 0x5A), 0);
    // The answer keeps the identification, takes TTL 64 and swaps the addresses.
    want[8] = 64;
    // The checksum field is part of the 20 bytes it covers, so it must be zero while the new sum
    // is taken after the TTL change.
    test::put16(want, 10, 0);
    test::put16(want, 10, test::checksum(want.data(), 20));
    EXPECT_EQ(*reply, want);
    EXPECT_FALSE(icmp_echo_reply(*reply));  // an echo reply is not answered

    // Thirteen data bytes make the UDP length odd (8 + 13 = 21), which exercises the zero byte
    // that the sum assumes after the last one.
    Bytes udp = test::udp_packet(a, b, 1000, 2000, Bytes(13, 1));
    h = parse_ipv4(udp, error);
    ASSERT_TRUE(h);
    EXPECT_TRUE(transport_checksum_ok(udp, *h));
    // Only the data changes, so the header parsed into h still describes the packet and can be
    // used again.
    udp.back() ^= 0xFF;
    EXPECT_FALSE(transport_checksum_ok(udp, *h));
    // A ping whose ICMP checksum does not match gets no answer; a reply with a fresh checksum
    // would hide the damage.
    Bytes bad_ping = ping;
    bad_ping.back() ^= 1;
    EXPECT_FALSE(icmp_echo_reply(bad_ping));
}

// The one's complement sum against RFC 1071's worked example, an odd
// length, a sum carried in, and a buffer of 0xFF words long enough to carry
// past 32 bits when the carried-in sum is near the top.
TEST(TunnelIp, OnesComplementSums) {
    struct Case {
        const char *name;
        Bytes bytes;
        uint32_t carried;
        uint16_t checksum;
    };
    // The first case adds 0001 + F203 + F4F5 + F6F7 = 2DDF0, folds it to DDF0 + 2 = DDF2 and
    // inverts that to 220D. The odd byte 01 counts as the word 0100, giving DEF2 and 210D. In the
    // long case 32768 words of FFFF make 7FFF8000, so adding FFFFFFFF overflows 32 bits, and a
    // lost carry would show as a result other than 0.
    const Case cases[] = {
        {"RFC 1071 example", hex("00 01 F2 03 F4 F5 F6 F7"), 0, 0x220D},
        {"odd length", hex("00 01 F2 03 F4 F5 F6 F7 01"), 0, 0x210D},
        {"sum carried in", hex("00 01 F2 03 F4 F5 F6 F7"), 0x0001, 0x220C},
        {"carries past 32 bits", Bytes(65536, 0xFF), 0xFFFFFFFFu, 0x0000},
        {"empty", Bytes{}, 0, 0xFFFF},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fold_checksum(ones_sum(c.bytes, c.carried)), c.checksum) << c.name;
    }
    // Every word at every position: one word changed moves the sum by its change.
    Bytes b(1500, 0);
    for (size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    const uint16_t before = fold_checksum(ones_sum(b));
    // Byte 101 is the low half of its word and goes from C6 to D6, so the sum rises by 0x10. Sums
    // that differ by 16 cannot fold to the same value, as folding only discards multiples of FFFF.
    b[101] ^= 0x10;
    EXPECT_NE(fold_checksum(ones_sum(b)), before);
}

}  // namespace
}  // namespace pelk::gw

namespace pelk::gw {
namespace {

// Returns the bytes of each file in one fuzzer's corpus folder, in no fixed order.
// PELK_TUNNEL_CORPUS has to be defined as a string by the build, and a missing folder throws,
// which fails the test.
std::vector<Bytes> seeds(const std::string &fuzzer) {
    std::vector<Bytes> out;
    for (const auto &entry :
         std::filesystem::directory_iterator(std::string(PELK_TUNNEL_CORPUS) + "/" + fuzzer)) {
        std::ifstream in(entry.path(), std::ios::binary);
        // Stream buffer iterators take the raw bytes; formatted reading would skip those that look
        // like white space.
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// The committed seed corpora stay good messages, so the fuzzers start from
// inputs that reach deep into each reader.
TEST(TunnelFuzzSeeds, AreGoodMessages) {
    std::string error;
    // Without this count an empty folder would let the loops below pass without checking anything.
    for (const char *fuzzer : {"tunnel_frame_fuzzer", "tunnel_datagram_fuzzer",
                               "tunnel_dhcp_fuzzer", "tunnel_control_fuzzer"}) {
        EXPECT_GE(seeds(fuzzer).size(), 2u) << fuzzer;
    }
    for (const Bytes &s : seeds("tunnel_frame_fuzzer")) {
        // A new assembler for each seed, so bytes left over from one cannot complete a frame of
        // the next. Only the first frame of a seed is checked.
        FrameAssembler a;
        a.feed(std::span(s).subspan(1));  // the first byte sets the fuzzer's read size
        Frame f;
        ASSERT_EQ(a.next(f, error), FrameAssembler::Next::kFrame) << error;
        EXPECT_TRUE(classify_request(f, error)) << error;
    }
    // The datagram seeds must be sealed under this key to open here, so the key and the seeds can
    // only be changed together.
    const UdpKey key = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                        0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
    for (const Bytes &s : seeds("tunnel_datagram_fuzzer")) {
        EXPECT_TRUE(open_datagram(s, key, error)) << error;
    }
    for (const Bytes &s : seeds("tunnel_dhcp_fuzzer")) {
        EXPECT_TRUE(parse_dhcp_request(s, error)) << error;
    }
    for (const Bytes &s : seeds("tunnel_control_fuzzer")) {
        EXPECT_TRUE(parse_control_command(std::string(s.begin(), s.end()), error)) << error;
    }
}

}  // namespace
}  // namespace pelk::gw
