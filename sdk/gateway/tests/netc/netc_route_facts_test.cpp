// The readers of the host's routing tables: a default route is found where
// Linux lists one that is up, and not in a link's route, a refusing
// default, loopback's or a line of another shape. The kernel's route to one
// destination, in a namespace of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/tests/support/child_process.h"
#include "sdk/gateway/tests/netc/netc_test_util.h"

#include "sdk/gateway/fuzz/netc/route_tables.h"
#include "sdk/gateway/netc/netc_route_facts.h"

namespace {

// The IPv4 table starts with a line of column names, as /proc/net/route does; the reader must not
// take it for a route. The IPv6 table has no such line, so its cases below use none.
constexpr const char *kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

std::string ipv4Line(const char *iface, const char *destination, const char *flags,
                     const char *mask) {
    return std::string(iface) + "\t" + destination + "\t010112C6\t" + flags + "\t0\t0\t0\t" + mask +
           "\t0\t0\t0\n";
}

// Prefix lengths are hex as well: "40" is 64 and "00" is the length of a default route. Flags have
// eight digits here, against four in the IPv4 table.
std::string ipv6Line(const char *destination, const char *length, const char *flags,
                     const char *device) {
    return std::string(destination) + " " + length +
           " 00000000000000000000000000000000 00 fd000000000000000000000000000001 00000400 "
           "00000002 00000000 " +
           flags + "     " + device + "\n";
}

constexpr const char *kZero6 = "00000000000000000000000000000000";

TEST(NetcRouteFacts, TheIpv4TableNamesADefaultRouteThatIsUp) {
    struct Case {
        const char *name;
        std::string table;
        bool found;
    };
    // In the flags 0001 is up, 0002 is gateway and 0200 is reject. So 0003 can be a default, 0002
    // is not up, and 0201 is up but refuses. The line cut short has a zero destination and good
    // flags but lacks the mask column, without which it cannot be told to be a default.
    const std::vector<Case> cases = {
        {"a default route", route_fuzz::kIpv4WithDefault, true},
        {"only a link's route",
         std::string(kHeader) + ipv4Line("eth0", "000112C6", "0001", "00FFFFFF"), false},
        {"a default that is down",
         std::string(kHeader) + ipv4Line("eth0", "00000000", "0002", "00000000"), false},
        {"an unreachable default",
         std::string(kHeader) + ipv4Line("*", "00000000", "0201", "00000000"), false},
        {"loopback's", std::string(kHeader) + ipv4Line("lo", "00000000", "0001", "00000000"),
         false},
        {"a short destination", std::string(kHeader) + ipv4Line("eth0", "0", "0003", "00000000"),
         false},
        {"a line cut short", std::string(kHeader) + "eth0\t00000000\t010112C6\t0003\n", false},
        {"the last line without its break",
         std::string(kHeader) + "wlan0\t00000000\t010112C6\t0003\t0\t0\t600\t00000000\t0\t0\t0",
         true},
        {"the header alone", kHeader, false},
        {"nothing", "", false},
        {"both tables without a default", route_fuzz::kNoDefault, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(netc_ipv4_table_has_default(c.table), c.found) << c.name;
    }
}

TEST(NetcRouteFacts, TheIpv6TableNamesADefaultRouteThatIsUp) {
    struct Case {
        const char *name;
        std::string table;
        bool found;
    };
    // A default needs both a zero destination and length 00; the case "off zero" has only the
    // length. The flags 00200200 carry the reject bit 200 and lack the up bit 1, while 00000201 is
    // up and is turned down for its reject bit alone.
    const std::vector<Case> cases = {
        {"a default route", route_fuzz::kIpv6WithDefault, true},
        {"only a link's route",
         ipv6Line("fd000000000000000000000000000000", "40", "00000001", "eth0"), false},
        {"a prefix of length 0 off zero",
         ipv6Line("fd000000000000000000000000000000", "00", "00000003", "eth0"), false},
        {"the kernel's unreachable default", ipv6Line(kZero6, "00", "00200200", "lo"), false},
        {"a refusing default on a link", ipv6Line(kZero6, "00", "00000201", "eth0"), false},
        {"a default that is down", ipv6Line(kZero6, "00", "00000002", "eth0"), false},
        {"the IPv4 table", route_fuzz::kIpv4WithDefault, false},
        {"both tables without a default", route_fuzz::kNoDefault, false},
        {"nothing", "", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(netc_ipv6_table_has_default(c.table), c.found) << c.name;
    }
}

// The route to one address is the kernel's own look-up in the calling
// thread's namespace: an address on a link has one whether or not a
// neighbour answers there, an address past every route has none until a
// default route leads there, and the reject routes (unreachable, prohibit,
// blackhole) are none either.
TEST(NetcRouteFacts, TheRouteToAnAddressIsTheKernelsLookUp) {
    // Holds the reason when namespaces cannot be used here and is empty when they can.
    const std::string unavailable =
        pelk_test::NamespacesUnavailable("a network namespace of the test's own needs root");
    if (!unavailable.empty()) {
        GTEST_SKIP() << unavailable;
    }
    const std::string ip = pelk_test::IpProgram();
    // Runs the ip program and returns an empty string on success, else its output, so a setup step
    // can hand the text on as the reason of its failure.
    const auto run = [&ip](const std::vector<std::string> &args) -> std::string {
        std::vector<std::string> argv = {ip};
        argv.insert(argv.end(), args.begin(), args.end());
        const pelk_test::ToolResult r = pelk_test::RunTool(argv);
        return r.status == 0 ? "" : "ip: " + r.output;
    };
    struct Case {
        const char *name;
        const char *address;
        bool routed;
    };
    const std::vector<Case> without_default = {
        {"loopback", "127.0.0.1", true},
        {"on the link, no neighbour there", "198.18.7.9", true},
        {"past every route", "198.18.50.1", false},
        {"an unreachable route", "198.18.60.1", false},
        {"a prohibit route", "198.18.61.1", false},
        {"a blackhole route", "198.18.62.1", false},
    };
    // The first function prepares the namespace and returns a reason if it cannot; the second
    // holds the checks.
    const std::string why = netc_test::in_own_loopback(
        [&]() -> std::string {
            // The steps depend on their order: the link must exist before it gets an address. Both
            // ends are set up because a veth end has no carrier while its peer is down.
            for (const std::vector<std::string> &step : std::vector<std::vector<std::string>>{
                     {"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
                     {"addr", "add", "198.18.7.1/24", "dev", "v0"},
                     {"link", "set", "v0", "up"},
                     {"link", "set", "v1", "up"},
                     {"route", "add", "unreachable", "198.18.60.0/24"},
                     {"route", "add", "prohibit", "198.18.61.0/24"},
                     {"route", "add", "blackhole", "198.18.62.0/24"}}) {
                if (std::string failed = run(step); !failed.empty()) {
                    return failed;
                }
            }
            return "";
        },
        [&] {
            for (const Case &c : without_default) {
                // inet_addr gives the address in network byte order. The comparison is with a
                // filled optional, so a look-up that could not tell does not pass for "no route".
                EXPECT_EQ(NETC_HasRouteTo(inet_addr(c.address), 4433),
                          std::optional<bool>(c.routed))
                    << c.name;
            }
            // The next hop lies in v0's network; the kernel refuses a gateway that it cannot reach
            // over a link.
            ASSERT_EQ(run({"route", "add", "default", "via", "198.18.7.254"}), "");
            EXPECT_EQ(NETC_HasRouteTo(inet_addr("198.18.50.1"), 4433), std::optional<bool>(true))
                << "a default route leads everywhere the reject routes do not";
            // The longest prefix wins, so the /24 reject route is taken before the default with
            // its length of 0.
            EXPECT_EQ(NETC_HasRouteTo(inet_addr("198.18.60.1"), 4433), std::optional<bool>(false))
                << "a reject route stays ahead of the default";
        });
    // Without this check a failed preparation would pass unnoticed, as the checks inside would not
    // have run.
    EXPECT_EQ(why, "");
}

}  // namespace
