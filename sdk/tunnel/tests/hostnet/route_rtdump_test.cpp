// The BSD routing-dump decoder on hand-built dumps: what each record
// becomes, which messages are skipped, and every impossible length refused
// with its reason. The mutation cases run the fuzz entry over every
// truncation and one-bit change of the good dumps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sdk/tunnel/fuzz/hostnet/hostnet_fuzz_entry.h"
#include "sdk/tunnel/hostnet/route_table.h"
#include "sdk/tunnel/tests/hostnet/fake_route_host.h"
#include "platform/tests/support/log_capture.h"

namespace {

namespace fuzz = pelk::tunnel::hostnet_fuzz;
using fuzz::Bytes;
using pelk::hostnet::test::describe;
using pelk::hostnet::test::ip;
using LogCapture = pelk_test::ScopedLogCapture;

// Holds copies of the entries. Walk the vector, not pstNext: the copied links still refer to the
// list that decode has released.
struct Decoded {
    uint32_t rc;
    std::vector<ROUTE_ENTRY_S> entries;
};

Decoded decode(const Bytes &dump) {
    ROUTE_ENTRY_S *head = nullptr;
    // The parse runs inside this initializer, so head is set before the loop below reads it. It
    // starts as nullptr, and a refused dump that still handed back a partial list would show up in
    // entries.
    Decoded d{ROUTE_Parse_RtDump(dump.data(), dump.size(), &head), {}};
    for (const ROUTE_ENTRY_S *e = head; e != nullptr; e = e->pstNext) {
        d.entries.push_back(*e);
    }
    ROUTE_Free_Route(head);
    return d;
}

// An unknown name has to be a recorded failure: the empty bytes returned would decode as a valid
// empty table, and a test that expects no entries would pass without testing anything.
Bytes seed(const std::string &name) {
    for (const auto &s : fuzz::good_dumps()) {
        if (s.name == name) {
            return s.bytes;
        }
    }
    ADD_FAILURE() << "no seed " << name;
    return {};
}

TEST(RoutingDump, RecordsBecomeEntries) {
    LogCapture log;
    const Decoded d = decode(seed("table_ipv4"));
    ASSERT_EQ(d.rc, 0u);
    ASSERT_EQ(d.entries.size(), 3u);
    const ROUTE_ENTRY_S &dflt = d.entries[0];
    EXPECT_EQ(describe(dflt), "0.0.0.0/0.0.0.0 gw 198.18.0.1 if lo")
        << "a mask record of length 0 makes the default route";
    EXPECT_EQ(dflt.ulFlags, ROUTE_RTF_UP | ROUTE_RTF_GATEWAY);
    EXPECT_EQ(dflt.ulGwFlag, 1u);
    EXPECT_TRUE(log.has("[65535] [is default route]"));
    const ROUTE_ENTRY_S &net = d.entries[1];
    EXPECT_EQ(describe(net), "198.18.8.0/255.255.255.0 gw 198.18.0.1 if lo")
        << "a mask cut after its last non-zero byte reads as 0 past its length";
    // The metrics are kept as raw bytes: 1400 is 0x0578, so the low byte 0x78 (120) comes first
    // and 0x05 (5 * 256 = 1280) second.
    EXPECT_EQ(net.ulMetricsMask, 4u);
    EXPECT_EQ(net.aucMetrics[0], 0x78);  // 1400, little-endian
    EXPECT_EQ(net.aucMetrics[1], 0x05);
    const ROUTE_ENTRY_S &host = d.entries[2];
    EXPECT_EQ(describe(host), "198.18.1.7/0.0.0.0 gw 198.18.0.1 if lo");
    EXPECT_NE(host.ulFlags & ROUTE_RTF_HOST, 0u);
    // Byte 0 of the link gateway is its length, so 0 means that the gateway was not a link-level
    // one.
    EXPECT_EQ(host.aucLinkGw[0], 0u);
}

TEST(RoutingDump, LinkLevelGatewaysAreKept) {
    const Decoded d = decode(seed("link_gateway"));
    ASSERT_EQ(d.rc, 0u);
    ASSERT_EQ(d.entries.size(), 1u);
    const ROUTE_ENTRY_S &e = d.entries[0];
    EXPECT_EQ(describe(e), "198.18.9.0/255.255.255.0 gw 0.0.0.0 if -");
    // The gateway record is kept whole, as a BSD sockaddr_dl: length, family, and at byte 5 the
    // length of the interface name. The name comes before the hardware address, so with 3 name
    // bytes after the 8-byte header the address starts at byte 11.
    EXPECT_EQ(e.aucLinkGw[0], 20u);
    EXPECT_EQ(e.aucLinkGw[1], ROUTE_BSD_AF_LINK);
    EXPECT_EQ(e.aucLinkGw[5], 3u);  // name length
    char cmd[ROUTE_CMD_SIZE];
    ASSERT_EQ(ROUTE_Format_Cmd(RouteCmdKind::Add, &e, cmd, sizeof cmd), 0u);
    // The comparison is exact, including the two spaces after -ifscope, so a change of spacing in
    // the formatter shows up here.
    EXPECT_STREQ(cmd,
                 "route add -net 198.18.9.0 -link 02:00:5E:12:34:56 -ifscope  -netmask "
                 "255.255.255.0 -cloning");
}

TEST(RoutingDump, SkipsWhatIsNotAnIpv4Route) {
    // Skipping is not an error: the result is 0 with an empty list, unlike a malformed dump, which
    // gives 1.
    EXPECT_EQ(decode(seed("ipv6_only")).rc, 0u);
    EXPECT_TRUE(decode(seed("ipv6_only")).entries.empty()) << "a table of IPv6 routes is empty";
    const Decoded d = decode(seed("cloned_and_ipv4"));
    ASSERT_EQ(d.rc, 0u);
    ASSERT_EQ(d.entries.size(), 1u) << "a route cloned from a cloning parent is skipped";
    EXPECT_EQ(d.entries[0].ulDest, ip("198.18.8.0"));
    const Bytes no_dest = fuzz::build_rtmsg(
        {1, ROUTE_RTF_UP, 0, 0, {{fuzz::kGateway, fuzz::sockaddr_in4(198, 18, 0, 1)}}});
    EXPECT_TRUE(decode(no_dest).entries.empty());
    // Here a destination is present, but it is a link-level address instead of an IPv4 one, so the
    // message yields no entry.
    const Bytes link_dest =
        fuzz::build_rtmsg({1,
                           ROUTE_RTF_UP,
                           0,
                           0,
                           {{fuzz::kDst, fuzz::sockaddr_dl(1, 6, "en0", {1, 2, 3, 4, 5, 6})}}});
    EXPECT_TRUE(decode(link_dest).entries.empty());
    EXPECT_EQ(decode({}).rc, 0u);
}

TEST(RoutingDump, ImpossibleLengthsAreRefused) {
    const Bytes good = seed("table_ipv4");
    const Bytes one = fuzz::build_rtmsg(
        {1, ROUTE_RTF_UP, 0, 0, {{fuzz::kDst, fuzz::sockaddr_in4(198, 18, 8, 0)}}});
    // Writes the message length into its first two bytes, low byte first. The bytes come in by
    // value, so each case starts from an unchanged message.
    auto with_len = [](Bytes b, uint16_t len) {
        b[0] = static_cast<uint8_t>(len);
        b[1] = static_cast<uint8_t>(len >> 8);
        return b;
    };
    // A destination record that claims more bytes than its message holds.
    Bytes long_record = one;
    // The first address record follows the header directly, and its first byte is its own length.
    long_record[ROUTE_RTMSG2_HDR_SIZE] = 200;
    // The padding of the last record runs past the message.
    Bytes short_pad = fuzz::build_rtmsg(
        {1, ROUTE_RTF_UP, 0, 0, {{fuzz::kDst, fuzz::sockaddr_in4(198, 18, 8, 0, 5)}}});
    // A 5-byte record is padded to 8, so dropping 3 bytes leaves the record whole and only its
    // padding missing. The length field is then set to the new size, or the message would be
    // refused for that mismatch instead.
    short_pad.resize(short_pad.size() - 3);
    short_pad = with_len(short_pad, static_cast<uint16_t>(short_pad.size()));
    // Presence bits for records that are not there.
    Bytes missing = one;
    // Byte 12 is the low byte of the presence bits. 0x07 announces destination, gateway and mask,
    // while the message holds the destination alone.
    missing[12] = 0x07;
    // The reason is a piece of the expected log text, so a dump refused by the wrong check fails
    // its case.
    struct Case {
        const char *what;
        Bytes dump;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {"length 0", with_len(one, 0), "claims 0 bytes"},
        {"length below the header", with_len(one, 91), "claims 91 bytes"},
        {"length past the dump", with_len(one, static_cast<uint16_t>(one.size() + 1)),
         "remain and a message needs"},
        {"dump cut inside a message", Bytes(good.begin(), good.end() - 1), "remain"},
        {"one byte after the last message",
         [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }(),
         "claims"},
        {"record longer than its message", long_record, "address record longer than its message"},
        {"padding past the message", short_pad, "address record longer than its message"},
        {"records that are not there", missing, "address record"},
    };
    for (const Case &c : cases) {
        // A fresh capture for each case keeps a line logged by an earlier one from satisfying this
        // one.
        LogCapture log;
        const Decoded d = decode(c.dump);
        EXPECT_EQ(d.rc, 1u) << c.what;
        // Refusal is all or nothing: the table cut by one byte still starts with complete
        // messages, yet none of their entries may come back.
        EXPECT_TRUE(d.entries.empty()) << c.what;
        EXPECT_TRUE(log.has(c.reason)) << c.what << "\n" << log.dump();
        EXPECT_TRUE(log.has("[Get CurRoute failed]")) << c.what;
    }
}

TEST(RoutingDump, MessagesAndSplitsCheckTheirOwnLengths) {
    const Bytes one = fuzz::build_rtmsg(
        {1, ROUTE_RTF_UP, 0, 0, {{fuzz::kDst, fuzz::sockaddr_in4(198, 18, 8, 0)}}});
    ROUTE_ENTRY_S e;
    // This function takes exactly one message, so the given size must equal the length field. One
    // byte less is already refused.
    EXPECT_EQ(ROUTE_Get_RtEntry(one.data(), one.size(), &e), 0u);
    EXPECT_EQ(ROUTE_Get_RtEntry(one.data(), one.size() - 1, &e), ROUTE_RTMSG_BAD)
        << "the length field must match the message";
    EXPECT_EQ(ROUTE_Get_RtEntry(one.data(), 10, &e), ROUTE_RTMSG_BAD);
    EXPECT_EQ(ROUTE_Get_RtEntry(nullptr, 10, &e), ROUTE_RTMSG_BAD);
    EXPECT_EQ(ROUTE_Get_RtEntry(one.data(), one.size(), nullptr), ROUTE_RTMSG_BAD);
    ROUTE_RTADDR_S out[ROUTE_RTAX_MAX];
    EXPECT_EQ(ROUTE_Get_RtAddrs(1, nullptr, 0, out), 1u);
    EXPECT_EQ(ROUTE_Get_RtAddrs(1, one.data(), one.size(), nullptr), 1u);
    const uint8_t empty_record[4] = {0, 0, 0, 0};
    // Bit 0x1 asks for one record, which uses up all 4 bytes. With 0x3 a second record is due and
    // nothing is left to read, so the same bytes are refused.
    ASSERT_EQ(ROUTE_Get_RtAddrs(0x1, empty_record, sizeof empty_record, out), 0u);
    EXPECT_EQ(out[0].ulLen, 0u) << "an empty record still takes 4 bytes";
    EXPECT_EQ(ROUTE_Get_RtAddrs(0x3, empty_record, sizeof empty_record, out), ROUTE_RTMSG_BAD);
    // Length 16, family 2 (IPv4) and the rest zero, which makes the address 0.0.0.0. It counts as
    // the default route only together with an all-zero mask; a missing mask or an IPv6 family
    // gives 0.
    uint8_t dst[ROUTE_SOCKADDR_RECORD_SIZE] = {16, 2};
    uint8_t mask[ROUTE_SOCKADDR_RECORD_SIZE] = {0};
    EXPECT_EQ(ROUTE_Is_Default_Route(dst, mask), 1u);
    EXPECT_EQ(ROUTE_Is_Default_Route(dst, nullptr), 0u);
    dst[1] = ROUTE_BSD_AF_INET6;
    EXPECT_EQ(ROUTE_Is_Default_Route(dst, mask), 0u);
}

// The baseline for the mutation tests: a seed that is refused unchanged would make the refusals
// counted below meaningless.
TEST(RoutingDumpMutation, GoodDumpsPass) {
    fuzz::install_quiet_log();
    for (const auto &s : fuzz::good_dumps()) {
        EXPECT_TRUE(fuzz::rtdump_input(s.bytes)) << s.name;
    }
}

TEST(RoutingDumpMutation, EveryTruncationIsHandled) {
    fuzz::install_quiet_log();
    for (const auto &s : fuzz::good_dumps()) {
        size_t refused = 0;
        for (size_t n = 0; n < s.bytes.size(); ++n) {
            Bytes cut(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(n));
            // The buffer should end exactly at the cut, so that ASan reports a read past it and no
            // spare capacity hides it.
            cut.shrink_to_fit();
            refused += fuzz::rtdump_input(cut) ? 0 : 1;
        }
        // Only the cuts at message boundaries are whole dumps.
        if (!s.bytes.empty()) {
            // Of the size() cuts at most 4 may be accepted. Three messages, for example, allow
            // three: the empty dump, the cut after the first and the cut after the second. A seed
            // with more than four messages needs a wider bound. The check for an empty seed keeps
            // the unsigned subtraction from wrapping.
            EXPECT_GE(refused, s.bytes.size() - 4) << s.name;
        }
    }
}

TEST(RoutingDumpMutation, EveryBitFlipIsHandled) {
    fuzz::install_quiet_log();
    for (const auto &s : fuzz::good_dumps()) {
        Bytes changed = s.bytes;
        for (size_t bit = 0; bit < changed.size() * 8; ++bit) {
            // Bit 13, for example, is byte 1 with mask 1 << 5 = 0x20. The same XOR after the call
            // puts the bit back, so each input differs from the seed in one bit.
            changed[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            Bytes copy = changed;  // exactly its size, so ASan sees any over-read
            (void)fuzz::rtdump_input(copy);
            changed[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        }
        EXPECT_EQ(changed, s.bytes);
    }
}

TEST(RoutingDumpMutation, CommittedSeedsAreTheGoodDumps) {
    const std::filesystem::path folder =
        std::filesystem::path(PELK_HOSTNET_CORPUS_DIR) / fuzz::kRtdumpTarget;
    for (const auto &s : fuzz::good_dumps()) {
        std::ifstream in(folder / s.name, std::ios::binary);
        ASSERT_TRUE(in) << s.name;
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration.
        const Bytes committed((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        // Compares in one direction: a good dump without its file fails, while additional files in
        // the folder go unnoticed.
        EXPECT_EQ(committed, s.bytes) << s.name << ": run tunnel_hostnet_seed_writer";
    }
}

}  // namespace
