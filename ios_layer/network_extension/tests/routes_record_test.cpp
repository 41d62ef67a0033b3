// The record of routes outside the tunnel, as the next start reads it: what
// the service writes reads back whole; a record that is damaged, or names
// routes that cannot be, is dropped or skipped with a line and never handed
// to rtnetlink; every cut of a good record is read without harm.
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

TEST(RoutesRecord, WhatIsWrittenReadsBackAndEveryCutIsReadWithoutHarm) {
    const std::string text = routes_record_text(kRoutes);
    std::string why;
    const std::optional<RoutesRecord> back = parse_routes_record(text, &why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(back->routes, kRoutes);
    EXPECT_EQ(back->skipped, 0u);
    for (size_t n = 0; n < text.size(); ++n) {
        const std::optional<RoutesRecord> cut = parse_routes_record(text.substr(0, n), &why);
        EXPECT_FALSE(cut) << n;
    }
}

TEST(RoutesRecord, ADamagedRecordIsDroppedWithALine) {
    struct Case {
        const char *name;
        std::string record;
        std::string line;
    };
    const std::string dropped = "record of an earlier run's routes";
    const std::string skipped = "1 unreadable routes of an earlier run's record skipped";
    const std::vector<Case> cases = {
        {"not JSON", "routes: 198.19.200.1", dropped},
        {"no list", "{\"routes\":{}}", dropped + " no list of routes: dropped"},
        {"not a route", "{\"routes\":[7]}", skipped},
        {"bad address",
         "{\"routes\":[{\"destination\":\"198.19.200\",\"prefixLength\":32,"
         "\"gateway\":\"198.18.0.1\",\"ifindex\":2}]}",
         skipped},
        {"prefix too long",
         "{\"routes\":[{\"destination\":\"198.19.200.1\",\"prefixLength\":33,"
         "\"gateway\":\"198.18.0.1\",\"ifindex\":2}]}",
         skipped},
        {"no link",
         "{\"routes\":[{\"destination\":\"198.19.200.1\",\"prefixLength\":32,"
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
