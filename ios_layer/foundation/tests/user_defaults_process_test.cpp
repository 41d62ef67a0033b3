// User defaults shared by two processes through one file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ios_layer/foundation/tests/test_dir.h"
#include "ios_layer/foundation/user_defaults.h"

namespace pelk::ios {
namespace {

// Runs body in a child process; its exit status is body's answer.
bool in_child(const std::function<bool()> &body) {
    const pid_t pid = fork();
    // The child must leave through _exit: returning would run the remaining tests a second time in
    // the copy, and exit would run the parent's exit handlers there.
    if (pid == 0) {
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    // Testing pid > 0 first keeps a failed fork's -1 away from waitpid, which would take it as
    // "any child". A child ended by a signal counts as false.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

TEST(UserDefaultsProcesses, SecondProcessSeesTheValuesAfterSynchronize) {
    test::TempDir dir;
    const std::string path = dir.file("d.json");
    UserDefaults parent(path);
    // Set before the fork, so the value is already in the file when the child opens it.
    parent.set_object("lastSelected", Value("3"));

    ASSERT_TRUE(in_child([&] {
        UserDefaults child(path);
        const bool saw_parent = child.string_for_key("lastSelected") == "3";
        child.set_object("appLanguage", Value("en"));
        child.set_object("lastSelected", Value("4"));
        return saw_parent && child.synchronize();
    }));

    // The parent's memory holds what it read; synchronize takes the rest in.
    EXPECT_EQ(parent.string_for_key("lastSelected"), "3");
    EXPECT_FALSE(parent.object_for_key("appLanguage"));
    EXPECT_TRUE(parent.synchronize());
    // The file's "4" wins over the "3" in the parent's memory, so synchronize updates known keys
    // as well as adding new ones.
    EXPECT_EQ(parent.string_for_key("lastSelected"), "4");
    EXPECT_EQ(parent.string_for_key("appLanguage"), "en");
}

TEST(UserDefaultsProcesses, ConcurrentProcessesKeepEachOthersKeys) {
    test::TempDir dir;
    const std::string path = dir.file("d.json");
    constexpr int kChildren = 3;
    constexpr int kKeys = 40;
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Opened after the fork, so each child has its own instance and only the file is
            // shared.
            UserDefaults d(path);
            for (int i = 0; i < kKeys; ++i) {
                d.set_object("c" + std::to_string(c) + "-" + std::to_string(i), Value(i));
            }
            // _exit skips d's destructor, so each key must have reached the file by the time its
            // set_object returned.
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Key names carry the child's number and never collide, so 3 children with 40 keys each must
    // leave 120. Fewer means one child overwrote another's keys.
    EXPECT_EQ(UserDefaults(path).dictionary_representation().size(),
              static_cast<size_t>(kChildren * kKeys));
}

}  // namespace
}  // namespace pelk::ios
