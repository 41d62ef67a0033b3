// The program's own files: console lines into console.log (moved aside
// once full), notice lines, private modes, and no write through a link.
#include "app/pelkclient/app_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "extension/shared/console.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::app {
namespace {

std::string Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned Mode(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class AppFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(home_.path().empty());
        ::setenv("PELK_HOME", home_.path().c_str(), 1);
    }
    void TearDown() override {
        ext::set_console_writer(nullptr);
        ::unsetenv("PELK_HOME");
    }
    pelk_test::TempDir home_{"pelk-app-files"};
};

TEST_F(AppFiles, ConsoleLinesGoToAPrivateFileThatIsMovedAsideWhenFull) {
    constexpr size_t kLimit = 200;
    ASSERT_TRUE(routeConsoleToFile(kLimit));
    const std::string path = appFilePath(kConsoleLogName);
    ASSERT_FALSE(path.empty());
    ext::console("first %d", 1);
    EXPECT_EQ(Read(path), "first 1\n");
    EXPECT_EQ(Mode(path), 0600u);
    // 30 lines of 10 bytes: the file is moved aside once, before the line
    // that would take it past the limit.
    for (int i = 0; i < 30; ++i) {
        ext::console("line %04d", i);
    }
    const std::string backup = path + ".1";
    ASSERT_TRUE(std::filesystem::exists(backup));
    EXPECT_EQ(Mode(backup), 0600u);
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_LE(std::filesystem::file_size(backup), kLimit);
    EXPECT_LE(std::filesystem::file_size(path), kLimit);
    EXPECT_EQ(Read(backup).rfind("first 1\nline 0000\n", 0), 0u) << Read(backup);
    // No line is lost or cut across the two files.
    EXPECT_EQ(Read(backup).size() + Read(path).size(), 8u + 30u * 10u);
    EXPECT_NE(Read(path).find("line 0029\n"), std::string::npos) << Read(path);
}

TEST_F(AppFiles, NoticeLinesAndNoWriteThroughALink) {
    ios::UNNotification n;
    n.request.identifier = "cnemNotification";
    n.request.content.body = "vpn1 connected";
    n.request.content.badge = 1;
    EXPECT_EQ(noticeLine(n), "notice cnemNotification badge 1: vpn1 connected");
    n.request.content.badge.reset();
    n.request.content.title = "PelkClient";
    EXPECT_EQ(noticeLine(n), "notice cnemNotification: PelkClient: vpn1 connected");

    const std::string path = appFilePath(kNotificationsLogName);
    ASSERT_TRUE(appendLine(path, "one"));
    ASSERT_TRUE(appendLine(path, "two"));
    EXPECT_EQ(Read(path), "one\ntwo\n");
    EXPECT_EQ(Mode(path), 0600u);

    // A link in the file's place is not followed.
    const std::string target = home_.path() + "/elsewhere";
    std::ofstream(target) << "kept";
    std::filesystem::remove(path);
    std::filesystem::create_symlink(target, path);
    EXPECT_FALSE(appendLine(path, "three"));
    EXPECT_EQ(Read(target), "kept");
    EXPECT_FALSE(appendLine("", "x"));
}

}  // namespace
}  // namespace pelk::app
