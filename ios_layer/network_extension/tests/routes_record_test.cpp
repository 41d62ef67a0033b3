// The record of routes outside the tunnel, as the next start reads it: what
// the service writes reads back whole; a record that is damaged, names
// routes that cannot be, or is not of this boot, is dropped or skipped with
// a line and never handed to rtnetlink; every cut of a good record is read
// without harm.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ios_layer/network_extension/service/netlink_applier.h"
#include "ios_layer/network_extension/service/private_dir.h"
#include "ios_layer/network_extension/tests/service_harness.h"

namespace pelk::ios::ne {
namespace {

using test::LogLines;
using test::TempDir;

const std::vector<OutsideRoute> kRoutes = {
    {{0xc613c801u, 32}, 0xc6120001u, 2},  // 198.19.200.1/32 via 198.18.0.1
    {{0xc6130000u, 16}, 0, 7},            // 198.19.0.0/16 on the link
};

const std::string kOtherBoot = "3f1c2a9e-5b7d-4e21-9c0a-6d8e2f4b1a77";

TEST(RoutesRecord, WhatIsWrittenReadsBackAndEveryCutIsReadWithoutHarm) {
    for (const std::string &boot : {kOtherBoot, std::string()}) {
        const std::string text = routes_record_text(boot, kRoutes);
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

// The IPv6 halves a full tunnel blocked read back with the routes; a half
// the record names wrongly is skipped, and a list of them that is not one
// makes the record unreadable.
TEST(RoutesRecord, TheBlockedIpv6HalvesReadBack) {
    for (unsigned blocks = 0; blocks < 4; ++blocks) {
        std::string why;
        const std::optional<RoutesRecord> back =
            parse_routes_record(routes_record_text(kOtherBoot, kRoutes, blocks), &why);
        ASSERT_TRUE(back) << why;
        EXPECT_EQ(back->ipv6_blocks, blocks);
        EXPECT_EQ(back->routes, kRoutes);
    }
    std::string why;
    const std::optional<RoutesRecord> odd =
        parse_routes_record("{\"routes\":[],\"ipv6Unreachable\":[\"8000::/1\",\"::/0\",7]}", &why);
    ASSERT_TRUE(odd) << why;
    EXPECT_EQ(odd->ipv6_blocks, 2u);
    EXPECT_EQ(odd->skipped, 2u);
    EXPECT_FALSE(parse_routes_record("{\"routes\":[],\"ipv6Unreachable\":\"::/1\"}", &why));
    EXPECT_EQ(why, "IPv6 blocks that are not a list");
}

// A destination refused while it has no path outside the tunnel is a
// route on link 0 without a gateway; one on link 0 with a gateway is none.
TEST(RoutesRecord, AnUnreachableRouteReadsBack) {
    const std::vector<OutsideRoute> refused = {{{0xc613c801u, 32}, 0, 0}};
    std::string why;
    const std::optional<RoutesRecord> back =
        parse_routes_record(routes_record_text(kOtherBoot, refused), &why);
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
        {"another boot", routes_record_text(kOtherBoot, kRoutes),
         unused + "is of another boot: dropped unused"},
        {"no boot named", routes_record_text("", kRoutes),
         unused + "names no boot: dropped unused"},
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
