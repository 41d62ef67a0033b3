/*
 * Checks the per-deliverable folders made under the state folder that PELK_HOME names: their paths
 * and modes, the names that are refused, and the explanation given when no container can be made.
 * Tests that ask for paths point PELK_HOME into a temporary folder first, so they leave the user's
 * real state folder alone.
 */
#include "ios_layer/foundation/container.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "ios_layer/foundation/tests/log_capture.h"
#include "ios_layer/foundation/tests/test_dir.h"

namespace pelk::ios {
namespace {

mode_t mode_of(const std::string &path) {
    // Zeroed first, so a failed stat reports a test failure and yields mode 0. The mask drops the
    // file type and keeps the nine permission bits.
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

TEST(Container, EachDeliverableHasPrivateFoldersUnderTheStateFolder) {
    test::TempDir dir;
    test::ScopedEnv home("PELK_HOME", dir.path().c_str());
    ASSERT_TRUE(set_deliverable_name(kExtensionDeliverable));
    EXPECT_EQ(deliverable_name(), "PelkClientVpn");

    const std::string root = dir.path() + "/containers/PelkClientVpn";
    EXPECT_EQ(container_path(), root);
    EXPECT_EQ(documents_path(), root + "/Documents");
    EXPECT_EQ(library_path(), root + "/Library");
    // Naming a deliverable gives its path without changing the one set above; the call also makes
    // the folder that the loop checks.
    EXPECT_EQ(documents_path(kAppDeliverable), dir.path() + "/containers/PelkClient/Documents");
    for (const std::string &folder :
         {dir.path() + "/containers", root, root + "/Documents", root + "/Library",
          dir.path() + "/containers/PelkClient/Documents"}) {
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
    // Asking again finds the folders in place.
    EXPECT_EQ(documents_path(), root + "/Documents");
}

TEST(Container, RefusesNamesThatAreNotOneFolder) {
    test::TempDir dir;
    test::ScopedEnv home("PELK_HOME", dir.path().c_str());
    // The explicit length keeps the NUL inside the third-last kind of name, where a C string would
    // end at "a". 256 characters is one more than the 255 accepted below.
    const std::vector<std::string> bad = {
        "", ".", "..", "a/b", "/abs", std::string("a\0b", 3), std::string(256, 'n')};
    test::LogCapture log;
    for (const std::string &name : bad) {
        EXPECT_FALSE(set_deliverable_name(name)) << name;
        EXPECT_EQ(container_path(name), "") << name;
    }
    // Each name goes through two calls, yet the count is one line per name.
    EXPECT_EQ(log.count({"invalid deliverable name"}), bad.size());
    EXPECT_TRUE(set_deliverable_name(std::string(255, 'n')));
}

TEST(Container, DefaultNameIsTheProgramsOwn) {
    EXPECT_EQ(deliverable_name(), program_invocation_short_name);
}

TEST(Container, StateFolderThatIsAFileGivesNoContainer) {
    test::TempDir dir;
    const std::string file = dir.file("not-a-folder");
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is used.
    std::ofstream(file) << "x";
    test::ScopedEnv home("PELK_HOME", file.c_str());
    test::LogCapture log;
    EXPECT_EQ(documents_path(kAppDeliverable), "");
    EXPECT_EQ(log.count({"cannot make"}), 1u);
    // Told with the folder at fault and the cause, not as a missing one.
    EXPECT_EQ(container_problem(kAppDeliverable),
              "the state folder " + file + " cannot be used: cannot make or reach " + file +
                  "/containers: Not a directory (set PELK_HOME "
                  "to a folder of this user's own)");
}

}  // namespace
}  // namespace pelk::ios
