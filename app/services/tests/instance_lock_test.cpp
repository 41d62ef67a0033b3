// The app's claim on its state folder: one holder at a time, the holder's
// process id for the refusal, the claim gone with its holder, and no lock
// file taken through a link.
#include "app/services/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/tests/support/temp_dir.h"

namespace pelk::app {
namespace {

std::string readAll(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(InstanceLock, OneHolderAtATimeAndItsIdForTheRefusal) {
    pelk_test::TempDir dir("pelk-instance-lock");
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/" + kInstanceLockFile;
    pid_t holder = -1;
    std::string why;
    std::optional<InstanceLock> first = InstanceLock::acquire(path, &holder, &why);
    ASSERT_TRUE(first) << why;
    EXPECT_EQ(holder, 0);
    EXPECT_EQ(readAll(path), std::to_string(::getpid()) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second claim (another open of the file, as another process makes
    // it) is refused and names the holder.
    EXPECT_FALSE(InstanceLock::acquire(path, &holder, &why));
    EXPECT_EQ(holder, ::getpid());

    // A claim moved to another owner still holds.
    std::optional<InstanceLock> moved = std::move(first);
    first.reset();
    EXPECT_FALSE(InstanceLock::acquire(path, &holder, &why));

    moved.reset();
    std::optional<InstanceLock> again = InstanceLock::acquire(path, &holder, &why);
    EXPECT_TRUE(again) << why;
}

TEST(InstanceLock, NoLockThroughALinkOrWhereNoFileCanBe) {
    pelk_test::TempDir dir("pelk-instance-lock");
    ASSERT_FALSE(dir.path().empty());
    const std::string target = dir.path() + "/elsewhere";
    const std::string link = dir.path() + "/" + kInstanceLockFile;
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    struct Case {
        const char *name;
        std::string path;
    };
    for (const Case &c : {Case{"a link", link}, Case{"no folder", dir.path() + "/none/lock"}}) {
        SCOPED_TRACE(c.name);
        pid_t holder = -1;
        std::string why;
        EXPECT_FALSE(InstanceLock::acquire(c.path, &holder, &why));
        EXPECT_EQ(holder, 0);
        EXPECT_NE(why.find(c.path), std::string::npos) << why;
    }
    EXPECT_FALSE(std::ifstream(target).good());
}

}  // namespace
}  // namespace pelk::app
