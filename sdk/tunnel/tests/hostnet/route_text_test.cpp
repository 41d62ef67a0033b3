// Command texts of the route layer, its address tests and the name check:
// pure functions, checked as tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/tunnel/fuzz/hostnet/hostnet_fuzz_entry.h"
#include "sdk/tunnel/hostnet/hostnet_names.h"
#include "sdk/tunnel/hostnet/route_model.h"
#include "sdk/tunnel/hostnet/route_table.h"
#include "sdk/tunnel/tests/hostnet/fake_route_host.h"

namespace {

using pelk::hostnet::test::ip;
using pelk::hostnet::test::route;

ROUTE_ENTRY_S with_link(ROUTE_ENTRY_S e, const std::string &name) {
    const auto rec = pelk::tunnel::hostnet_fuzz::sockaddr_dl(4, ROUTE_BSD_IFT_ETHER, name,
                                                             {0x02, 0x00, 0x5E, 0x12, 0x34, 0x56});
    std::memcpy(e.aucLinkGw, rec.data(), std::min(rec.size(), sizeof e.aucLinkGw));
    return e;
}

std::string text(RouteCmdKind kind, const ROUTE_ENTRY_S &e) {
    char buf[ROUTE_CMD_SIZE];
    if (ROUTE_Format_Cmd(kind, &e, buf, sizeof buf) != 0) {
        return "<refused>";
    }
    return buf;
}

TEST(RouteCommandText, EachEntryGivesTheToolsCommandLine) {
    const auto def = route("0.0.0.0", "0.0.0.0", "198.18.0.1", "", 0);
    const auto host = route("198.18.2.7", "0.0.0.0", "198.18.0.1", "", ROUTE_RTF_HOST);
    const auto via_if = route("198.18.8.0", "255.255.0.0", "0.0.0.0", "utun3", 0);
    const auto loop_host = route("198.18.1.2", "0.0.0.0", "127.0.0.1", "", ROUTE_RTF_HOST);
    const auto loop_net = route("198.18.3.0", "255.255.255.0", "127.0.0.1", "", 0);
    const auto scoped =
        route("198.18.4.0", "255.255.255.0", "198.18.1.1", "en0", ROUTE_RTF_IFSCOPE);
    const auto bare = route("198.18.8.0", "255.255.0.0", "0.0.0.0", "", 0);
    const auto cloning = route("198.18.8.0", "255.255.0.0", "0.0.0.0", "utun3", ROUTE_RTF_CLONING);
    const auto link = with_link(route("198.18.9.0", "255.255.255.0", "0.0.0.0", "", 0), "en0");
    const auto link_scoped =
        with_link(route("198.18.9.0", "255.255.255.0", "0.0.0.0", "en0", ROUTE_RTF_IFSCOPE), "en0");
    struct Case {
        const char *what;
        RouteCmdKind kind;
        ROUTE_ENTRY_S entry;
        const char *want;
    };
    const std::vector<Case> cases = {
        {"host route", RouteCmdKind::Add, host, "route add -host 198.18.2.7 198.18.0.1 -cloning"},
        {"net on an interface", RouteCmdKind::Add, via_if,
         "route add -net 198.18.8.0 -interface utun3 -netmask 255.255.0.0 -cloning"},
        {"host route kept on the host", RouteCmdKind::Add, loop_host,
         "route add -host 198.18.1.2 127.0.0.1"},
        {"net kept on the host", RouteCmdKind::Add, loop_net,
         "route add -net 198.18.3.0 127.0.0.1 "},
        {"interface-scoped gateway", RouteCmdKind::Add, scoped,
         "route add -net 198.18.4.0 198.18.1.1 -ifscope en0 -netmask 255.255.255.0 -cloning"},
        {"default add", RouteCmdKind::Add, def,
         "route add -net 0.0.0.0 198.18.0.1 -netmask 0.0.0.0 -cloning"},
        {"default-route add", RouteCmdKind::AddDefault, def,
         "route add -net 0.0.0.0 198.18.0.1 -netmask 0.0.0.0 -cloning"},
        {"default-route delete", RouteCmdKind::DeleteDefault, def,
         "route delete -net 0.0.0.0 198.18.0.1 -netmask 0.0.0.0 -cloning"},
        {"general delete of a default", RouteCmdKind::Delete, def,
         "route delete -net 0.0.0.0 198.18.0.1 -netmask 0.0.0.0"},
        {"delete of a host route", RouteCmdKind::Delete, host,
         "route delete -host 198.18.2.7 198.18.0.1"},
        {"delete without gateway or name", RouteCmdKind::Delete, bare,
         "route delete -net 198.18.8.0  -netmask 255.255.0.0"},
        {"add without gateway or name", RouteCmdKind::Add, bare,
         "route add -net 198.18.8.0 -interface  -netmask 255.255.0.0 -cloning"},
        {"delete of a cloning route", RouteCmdKind::Delete, cloning,
         "route delete -net 198.18.8.0 -interface utun3 -netmask 255.255.0.0 -cloning"},
        {"delete kept on the host", RouteCmdKind::Delete, loop_net,
         "route delete -net 198.18.3.0 127.0.0.1 "},
        {"link-level gateway", RouteCmdKind::Add, link,
         "route add -net 198.18.9.0 -link 02:00:5E:12:34:56 -netmask 255.255.255.0 -cloning"},
        {"scoped link-level gateway", RouteCmdKind::Add, link_scoped,
         "route add -net 198.18.9.0 -link 02:00:5E:12:34:56 -ifscope en0 -netmask 255.255.255.0 "
         "-cloning"},
        {"default-route add kept on the host", RouteCmdKind::AddDefault,
         route("0.0.0.0", "0.0.0.0", "127.0.0.1", "", 0),
         "route add -net 0.0.0.0 127.0.0.1  -cloning"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(text(c.kind, c.entry), c.want) << c.what;
    }
}

TEST(RouteCommandText, RefusesWhatItCannotWriteWhole) {
    // The six address bytes of a link-level record with an 11-character
    // name lie past the 24 bytes an entry keeps.
    const auto far =
        with_link(route("198.18.9.0", "255.255.255.0", "0.0.0.0", "", 0), "abcdefghijk");
    char buf[ROUTE_CMD_SIZE];
    EXPECT_EQ(ROUTE_Format_Cmd(RouteCmdKind::Add, &far, buf, sizeof buf), 1u);
    const auto ok = route("198.18.2.7", "0.0.0.0", "198.18.0.1", "", ROUTE_RTF_HOST);
    EXPECT_EQ(ROUTE_Format_Cmd(RouteCmdKind::Add, &ok, buf, ROUTE_CMD_SIZE - 1), 1u);
    EXPECT_EQ(ROUTE_Format_Cmd(RouteCmdKind::Add, nullptr, buf, sizeof buf), 1u);
    EXPECT_EQ(ROUTE_Format_Cmd(RouteCmdKind::Add, &ok, nullptr, sizeof buf), 1u);
    // A name that fills the whole field makes a gateway part past 64 bytes.
    auto long_name =
        with_link(route("198.18.4.0", "255.255.255.0", "0.0.0.0", "", ROUTE_RTF_IFSCOPE), "en0");
    std::memset(long_name.szIfName, 'n', sizeof long_name.szIfName - 1);
    EXPECT_EQ(ROUTE_Format_Cmd(RouteCmdKind::Add, &long_name, buf, sizeof buf), 1u);
}

TEST(RouteAddressTests, ClassfulBroadcasts) {
    struct Case {
        const char *address;
        uint32_t want;
    };
    for (const Case &c : std::vector<Case>{{"10.255.255.255", 0},
                                           {"172.16.255.255", 0},
                                           {"192.168.1.255", 0},
                                           {"198.18.0.255", 0},
                                           {"127.0.0.1", 0},
                                           {"224.0.0.1", 0},
                                           {"0.0.0.0", 0},
                                           {"255.255.255.255", 0},
                                           {"10.0.0.1", 1},
                                           {"198.18.0.1", 1},
                                           {"172.16.255.254", 1}}) {
        EXPECT_EQ(ROUTE_BroadCast_Judge(ip(c.address)), c.want) << c.address;
    }
}

TEST(RouteAddressTests, NetCollisions) {
    struct Case {
        const char *a1, *m1, *a2, *m2;
        int32_t want;
    };
    for (const Case &c : std::vector<Case>{
             {"10.1.2.0", "255.255.255.0", "10.1.0.0", "255.255.0.0", 4},
             {"10.1.0.0", "255.255.0.0", "10.1.2.0", "255.255.255.0", 3},
             {"10.1.2.0", "255.255.255.0", "10.2.0.0", "255.255.0.0", -1},
             {"198.18.1.0", "255.255.255.0", "198.18.1.0", "255.255.255.0", 5},
             {"198.18.1.0", "255.255.255.0", "198.18.2.0", "255.255.255.0", -1},
             // A mask of 0 is a host: inside its net, and equal to an all-ones host.
             {"198.18.1.7", "0.0.0.0", "198.18.1.0", "255.255.255.0", 4},
             {"198.18.1.7", "0.0.0.0", "198.18.1.7", "255.255.255.255", 5},
             {"0.0.0.0", "0.0.0.0", "198.18.1.0", "255.255.255.0", -1},
         }) {
        EXPECT_EQ(ROUTE_Test_NetCollision(ip(c.a1), ip(c.m1), ip(c.a2), ip(c.m2)), c.want)
            << c.a1 << "/" << c.m1 << " vs " << c.a2 << "/" << c.m2;
    }
}

TEST(RouteAddressTests, MasksAndTexts) {
    struct Mask {
        const char *mask;
        int32_t prefix;
        const char *right;
    };
    for (const Mask &m : std::vector<Mask>{{"255.255.255.0", 24, "255.255.255.0"},
                                           {"255.255.0.0", 16, "255.255.255.0"},
                                           {"0.0.0.0", 0, "0.0.0.0"},
                                           {"0.255.0.0", -1, "255.255.0.0"},
                                           {"0.0.255.0", -1, "255.0.0.0"},
                                           {"255.255.255.255", 32, "255.255.255.0"},
                                           {"255.255.255.254", 31, "255.255.255.0"},
                                           {"255.0.255.0", -1, "255.255.255.0"}}) {
        EXPECT_EQ(ROUTE_Mask_PrefixLen(ip(m.mask)), m.prefix) << m.mask;
        EXPECT_EQ(ROUTE_Get_RightMask(ip(m.mask)), ip(m.right)) << m.mask;
    }
    char out[16];
    EXPECT_EQ(ROUTE_LongAddrToStr(ip("198.18.200.5"), out, sizeof out), 0u);
    EXPECT_STREQ(out, "198.18.200.5");
    EXPECT_EQ(ROUTE_LongAddrToStr(ip("198.18.200.5"), nullptr, sizeof out), 1u);
    EXPECT_EQ(ROUTE_LongAddrToStr(ip("198.18.200.5"), out, 8), 1u);
    EXPECT_EQ(ROUTE_Equal(0xAB00000000ull | ip("198.18.0.1"), ip("198.18.0.1")), 1u);
    EXPECT_EQ(ROUTE_Equal(ip("198.18.0.1"), ip("198.18.0.2")), 0u);
    EXPECT_EQ(ROUTE_Ipv4(198, 18, 0, 1), ip("198.18.0.1"));
}

TEST(HostnetNames, OnlyPlainShortNamesPass) {
    struct Case {
        const char *name;
        bool ok;
    };
    for (const Case &c : std::vector<Case>{{"ipsec_vnic", true},
                                           {"eth0", true},
                                           {"en0.100", true},
                                           {"eth0:1", true},
                                           {"a-b_c.d:e", true},
                                           {"abcdefghijklmno", true},
                                           {"abcdefghijklmnop", false},
                                           {"", false},
                                           {"-eth0", false},
                                           {".", false},
                                           {"..", false},
                                           {"a/b", false},
                                           {"a b", false},
                                           {"a\"b", false},
                                           {"a'b", false},
                                           {"a;reboot", false},
                                           {"$(reboot)", false},
                                           {"`id`", false},
                                           {"a|b", false},
                                           {"a&b", false},
                                           {"a\nb", false},
                                           {"a\\b", false},
                                           {"a*", false},
                                           {"\xC3\xA9th0", false}}) {
        EXPECT_EQ(HOSTNET_Name_IsValid(c.name), c.ok) << c.name;
    }
    EXPECT_FALSE(HOSTNET_Name_IsValid(nullptr));
}

}  // namespace
