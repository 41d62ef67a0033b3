// The record of routes outside the tunnel, as the next start reads it: a
// record that is damaged, or names routes that cannot be, is dropped with a
// line and never handed to rtnetlink.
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

TEST(RoutesRecord, ADamagedRecordIsDroppedWithALine) {
    struct Case {
        const char *name;
        std::string record;
        std::string line;
    };
    const std::string skipped = "a route of an earlier run's record is unreadable: skipped";
    const std::vector<Case> cases = {
        {"not JSON", "routes: 198.19.200.1", "record of an earlier run's routes"},
        {"no list", "{\"routes\":{}}", "record of an earlier run's routes"},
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
        EXPECT_EQ(log.all().find("removed"), std::string::npos) << c.name << ":\n" << log.all();
        EXPECT_FALSE(dir->exists("routes.added")) << c.name;
    }
}

}  // namespace
}  // namespace pelk::ios::ne
