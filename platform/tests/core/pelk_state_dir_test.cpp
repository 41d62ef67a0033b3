/*
 * Checks how the state folder is chosen from the environment and how private folders are created.
 * The environment belongs to the whole process, so each case sets or removes PELK_HOME,
 * XDG_STATE_HOME and HOME before it asks for the folder. The folder tests work below a temporary
 * root that the fixture provides.
 */
#include "platform/core/pelk_state_dir.h"
#include "platform/tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Null removes the variable while an empty string sets it to empty. The cases need both, since an
// empty PELK_HOME must be passed over like a missing one.
void SetOrUnset(const char *name, const char *value) {
    if (value == nullptr) {
        unsetenv(name);
    } else {
        setenv(name, value, 1);
    }
}

TEST(StateDir, EnvironmentOrder) {
    struct Case {
        const char *name;
        const char *pelk_home;
        const char *xdg;
        const char *home;
        std::string expected;
    };
    // PELK_HOME is used as it is, XDG_STATE_HOME gets /pelkclient appended and HOME gets
    // /.local/state/pelkclient. A relative value in either of the first two is skipped in favour
    // of the next source.
    const std::vector<Case> cases = {
        {"PELK_HOME wins", "/p/home", "/x/state", "/h", "/p/home"},
        {"XDG next", nullptr, "/x/state", "/h", "/x/state/pelkclient"},
        {"empty PELK_HOME skipped", "", "/x/state", "/h", "/x/state/pelkclient"},
        {"relative PELK_HOME skipped", "rel", nullptr, "/h", "/h/.local/state/pelkclient"},
        {"relative XDG skipped", nullptr, "rel/x", "/h", "/h/.local/state/pelkclient"},
        {"HOME last", nullptr, nullptr, "/h", "/h/.local/state/pelkclient"},
    };
    for (const auto &c : cases) {
        SetOrUnset("PELK_HOME", c.pelk_home);
        SetOrUnset("XDG_STATE_HOME", c.xdg);
        SetOrUnset("HOME", c.home);
        EXPECT_EQ(pelk::state_dir(), c.expected) << c.name;
    }
}

TEST(StateDir, WithoutHomeUsesTheAccountEntryOrNothing) {
    unsetenv("PELK_HOME");
    unsetenv("XDG_STATE_HOME");
    unsetenv("HOME");
    const std::string dir = pelk::state_dir();
    // Either the account's home folder or nothing; never a relative path.
    if (!dir.empty()) {
        EXPECT_EQ(dir.front(), '/');
        EXPECT_NE(dir.find("/.local/state/pelkclient"), std::string::npos);
    }
}

class PrivateDirs : public ::testing::Test {
protected:
    // Stops the test when there is no root: with an empty root_, root_ + "/a" would point at the
    // top of the real file system.
    void SetUp() override { ASSERT_FALSE(root_.empty()); }
    pelk_test::TempDir dir_{"pelk-state"};
    // Declared after dir_, because members are initialised in declaration order and this one reads
    // dir_.
    std::string root_ = dir_.path();
};

TEST_F(PrivateDirs, CreatesMissingParentsPrivately) {
    const std::string path = root_ + "/a/b/c";
    ASSERT_TRUE(pelk::make_private_dirs(path));
    for (const std::string &p : {root_ + "/a", root_ + "/a/b", path}) {
        struct stat st {};
        ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
        // The mask drops the file type bits. 0700 leaves access to the owner alone, on the created
        // parents as well as on the last folder.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    EXPECT_TRUE(pelk::make_private_dirs(path)) << "existing folder";
    EXPECT_TRUE(pelk::make_private_dirs(path + "/")) << "trailing slash";
}

TEST_F(PrivateDirs, RefusesFilesAndRelativePaths) {
    const std::string file = root_ + "/file";
    std::ofstream(file) << "x";
    // The link points to a regular file, so both the link itself and a path below it must be
    // refused.
    ASSERT_EQ(symlink(file.c_str(), (root_ + "/link").c_str()), 0);
    struct Case {
        const char *name;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"relative", "rel/dir"},
        {"a file", file},
        {"below a file", file + "/sub"},
        {"a link to a file", root_ + "/link"},
        {"below a link to a file", root_ + "/link/sub"},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(pelk::make_private_dirs(c.path)) << c.name;
    }
}

}  // namespace
