// The readers of the host's routing tables: a default route is found where
// Linux lists one that is up, and not in a link's route, a refusing
// default, loopback's or a line of another shape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/gateway/fuzz/netc/route_tables.h"
#include "sdk/gateway/netc/netc_route_facts.h"

namespace {

constexpr const char *kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

std::string ipv4Line(const char *iface, const char *destination, const char *flags,
                     const char *mask) {
    return std::string(iface) + "\t" + destination + "\t010112C6\t" + flags + "\t0\t0\t0\t" + mask +
           "\t0\t0\t0\n";
}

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

}  // namespace
