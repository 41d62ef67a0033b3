// The record of routes outside the tunnel, as the next start reads it: what
// the service writes reads back whole; a record that is damaged, names
// routes that cannot be, or is not of this boot, is dropped or skipped with
// a line and never handed to rtnetlink; every cut of a good record is read
// without harm.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ios_layer/network_extension/service/routes_record.h"
#include "ios_layer/network_extension/service/private_dir.h"
#include "ios_layer/network_extension/tests/service_harness.h"

namespace pelk::ios::ne {
namespace {

using test::LogLines;
using test::TempDir;

const std::vector<OutsideRoute> kRoutes = {
    {{0xc613c801u, 32}, 0xc6120001u, 2, kTunnelTable},  // 198.19.200.1/32 via 198.18.0.1
    {{0xc6130000u, 16}, 0, 7, kTunnelTable},            // 198.19.0.0/16 on the link
    {{0xc6120100u, 24}, 0, 3},                          // 198.18.1.0/24, main: an earlier version's
};

// fd00:1::/64 and fe80::/64 on their links.
const std::vector<OnLinkRoute6> kRoutes6 = {
    {ipv6_prefix({0xfd, 0x00, 0x00, 0x01}, 64), 2},
    {ipv6_prefix({0xfe, 0x80}, 64), 3},
};

std::string text_of(const std::string &boot, const std::vector<OutsideRoute> &routes) {
    return routes_record_text({.boot = boot, .routes = routes});
}

const std::string kOtherBoot = "3f1c2a9e-5b7d-4e21-9c0a-6d8e2f4b1a77";

TEST(RoutesRecord, WhatIsWrittenReadsBackAndEveryCutIsReadWithoutHarm) {
    for (const std::string &boot : {kOtherBoot, std::string()}) {
        const std::string text = text_of(boot, kRoutes);
        std::string why;
        const std::optional<RoutesRecord> back = parse_routes_record(text, &why);
        ASSERT_TRUE(back) << why;
        EXPECT_EQ(back->boot, boot);
        EXPECT_EQ(back->routes, kRoutes);
        EXPECT_EQ(back->skipped, 0u);
        for (size_t n = 0; n < text.size(); ++n) {
            const std::optional<RoutesRecord> cut = parse_routes_record(text.substr(0, n), &why);
            EXPECT_FALSE(cut) << n;
        }
    }
}

// Everything a full tunnel puts outside its link reads back: the IPv6
// halves and the table they are in, the IPv6 routes kept on the links, the
// rules; an entry the record names wrongly is skipped, and a list of them
// that is not one makes the record unreadable.
TEST(RoutesRecord, TheIpv6BlocksRoutesAndRulesReadBack) {
    for (unsigned bits = 0; bits < 4; ++bits) {
        const RoutesRecord record{.boot = kOtherBoot,
                                  .routes = kRoutes,
                                  .routes6 = bits == 0 ? std::vector<OnLinkRoute6>() : kRoutes6,
                                  .ipv6_blocks = bits,
                                  .ipv6_table = bits == 0 ? kMainTable : kTunnelTable,
                                  .rules = bits};
        std::string why;
        const std::optional<RoutesRecord> back =
            parse_routes_record(routes_record_text(record), &why);
        ASSERT_TRUE(back) << why;
        EXPECT_EQ(*back, record) << bits;
    }
    struct Case {
        const char *name;
        std::string text;
        RoutesRecord read;
    };
    const std::vector<Case> skipped = {
        {"odd halves",
         "{\"routes\":[],\"ipv6Unreachable\":[\"8000::/1\",\"::/0\",7]}",
         {.ipv6_blocks = 2, .skipped = 2}},
        {"odd rules",
         "{\"routes\":[],\"rules\":[\"inet6\",\"ipx\",{}]}",
         {.rules = kRuleIpv6, .skipped = 2}},
        {"odd IPv6 routes",
         "{\"routes\":[],\"routes6\":[{\"destination\":\"fd00:1::\",\"prefixLength\":64,"
         "\"ifindex\":2},{\"destination\":\"fd00:1::\",\"prefixLength\":129,\"ifindex\":2},"
         "{\"destination\":\"198.18.0.0\",\"prefixLength\":64,\"ifindex\":2},"
         "{\"destination\":\"fd00:1::\",\"prefixLength\":64,\"ifindex\":0}]}",
         {.routes6 = {kRoutes6[0]}, .skipped = 3}},
        // The service writes to two tables only; a record that names
        // another (the local one, say) is never acted on there.
        {"a route in another table",
         "{\"routes\":[{\"destination\":\"198.19.200.1\",\"prefixLength\":32,"
         "\"gateway\":\"0.0.0.0\",\"ifindex\":2,\"table\":255}]}",
         {.skipped = 1}},
    };
    for (const Case &c : skipped) {
        std::string why;
        const std::optional<RoutesRecord> back = parse_routes_record(c.text, &why);
        ASSERT_TRUE(back) << c.name << ": " << why;
        EXPECT_EQ(*back, c.read) << c.name;
    }
    const std::vector<std::pair<std::string, std::string>> unreadable = {
        {"{\"routes\":[],\"ipv6Unreachable\":\"::/1\"}", "IPv6 blocks that are not a list"},
        {"{\"routes\":[],\"rules\":\"inet\"}", "rules that are not a list"},
        {"{\"routes\":[],\"routes6\":{}}", "IPv6 routes that are not a list"},
        {"{\"routes\":[],\"ipv6Unreachable\":[\"::/1\"],\"ipv6Table\":255}",
         "IPv6 blocks in a table that is not the service's"},
    };
    for (const auto &[text, reason] : unreadable) {
        std::string why;
        EXPECT_FALSE(parse_routes_record(text, &why)) << text;
        EXPECT_EQ(why, reason) << text;
    }
}

// A destination refused while it has no path outside the tunnel is a
// route on link 0 without a gateway; one on link 0 with a gateway is none.
TEST(RoutesRecord, AnUnreachableRouteReadsBack) {
    const std::vector<OutsideRoute> refused = {{{0xc613c801u, 32}, 0, 0, kTunnelTable}};
    std::string why;
    const std::optional<RoutesRecord> back =
        parse_routes_record(text_of(kOtherBoot, refused), &why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(back->routes, refused);
    EXPECT_EQ(back->skipped, 0u);
}

TEST(RoutesRecord, ThisBootsIdHasTheFormOfOne) {
    const std::string boot = current_boot_id();
    EXPECT_TRUE(is_boot_id(boot)) << boot;
    EXPECT_NE(boot, kOtherBoot);
    for (const char *not_one :
         {"", "3f1c2a9e-5b7d-4e21-9c0a-6d8e2f4b1a7", "3F1C2A9E-5B7D-4E21-9C0A-6D8E2F4B1A77",
          "3f1c2a9e-5b7d-4e21-9c0a-6d8e2f4b1a77\n", "3f1c2a9e5b7d-4e21-9c0a-6d8e2f4b1a77-",
          "3f1c2a9e-5b7d-4e21-9c0a-6d8e2f4b1a7g"}) {
        EXPECT_FALSE(is_boot_id(not_one)) << not_one;
    }
}

TEST(RoutesRecord, ARecordDamagedOrOfAnotherBootIsDroppedWithALine) {
    struct Case {
        const char *name;
        std::string record;
        std::string line;
    };
    const std::string dropped = "record of an earlier run's routes";
    const std::string skipped = "1 unreadable routes of an earlier run's record skipped";
    // The routes of another boot went with it; the same terms may now be
    // the host's own.
    const std::string unused = "record of an earlier run's routes ";
    const std::vector<Case> cases = {
        {"another boot", text_of(kOtherBoot, kRoutes),
         unused + "is of another boot: dropped unused"},
        {"no boot named", text_of("", kRoutes), unused + "names no boot: dropped unused"},
        {"boot not an id", "{\"boot\":\"office\",\"routes\":[]}",
         dropped + " a boot that is not a boot id: dropped"},
        {"not JSON", "routes: 198.19.200.1", dropped},
        {"no list", "{\"routes\":{}}", dropped + " no list of routes: dropped"},
        {"not a route", "{\"boot\":\"" + current_boot_id() + "\",\"routes\":[7]}", skipped},
        {"bad address",
         "{\"boot\":\"" + current_boot_id() +
             "\",\"routes\":[{\"destination\":\"198.19.200\",\"prefixLength\":32,"
             "\"gateway\":\"198.18.0.1\",\"ifindex\":2}]}",
         skipped},
        {"prefix too long",
         "{\"boot\":\"" + current_boot_id() +
             "\",\"routes\":[{\"destination\":\"198.19.200.1\",\"prefixLength\":33,"
             "\"gateway\":\"198.18.0.1\",\"ifindex\":2}]}",
         skipped},
        {"no link",
         "{\"boot\":\"" + current_boot_id() +
             "\",\"routes\":[{\"destination\":\"198.19.200.1\",\"prefixLength\":32,"
             "\"gateway\":\"198.18.0.1\",\"ifindex\":0}]}",
         skipped},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        std::string why;
        std::optional<PrivateDir> dir =
            PrivateDir::open(tmp.file("vpnd"), ::geteuid(), ::getegid(), ::geteuid(), &why);
        ASSERT_TRUE(dir) << why;
        ASSERT_TRUE(dir->write_atomically("routes.added", c.record));
        LogLines log;
        recover_routes(*dir);
        EXPECT_NE(log.all().find(c.line), std::string::npos) << c.name << ":\n" << log.all();
        // Nothing reached rtnetlink.
        EXPECT_EQ(log.all().find("of an earlier run removed"), std::string::npos) << c.name << ":\n"
                                                                                  << log.all();
        EXPECT_EQ(log.all().find("not removed"), std::string::npos) << c.name << ":\n" << log.all();
        EXPECT_FALSE(dir->exists("routes.added")) << c.name;
    }
}

}  // namespace
}  // namespace pelk::ios::ne
