// The log folder walk, the file reads and the reply's text.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "extension/log_data_reply.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::ext {
namespace {

namespace fs = std::filesystem;

void Write(const std::string &path, const std::string &bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::vector<uint8_t> Bytes(const std::string &s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(LossyUtf8, BadSequencesBecomeReplacementCharacters) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        const char *name;
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"ASCII", "line one\nline two\n", "line one\nline two\n"},
        {"zero byte stays", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"good multi-byte", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
         "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
        {"stray continuation", "a\x80z", "a" + R + "z"},
        {"lead without continuation", "a\xC3z", "a" + R + "z"},
        {"cut at the end", "a\xE4\xB8", "a" + R + R},
        {"overlong slash", "\xC0\xAF", R + R},
        {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"no lead byte at all", "\xFF\xFE", R + R},
        {"Latin-1 text", "caf\xE9!", "caf" + R + "!"},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> in = Bytes(c.in);
        EXPECT_EQ(lossy_utf8(in), c.out) << c.name;
    }
}

TEST(LogDataReply, IsOnePrettyPrintedMemberWithTheWholeText) {
    const std::string text = "<2026-01-01 10:00:00> [NOTICE] WORKSPACE: \"quoted\" \\ \x01\n";
    const ios::Data reply = log_data_reply("PelkClient_PelkClientCS.log", text);
    const std::string s(reply.begin(), reply.end());
    EXPECT_EQ(s.rfind("{\n  \"PelkClient_PelkClientCS.log\": ", 0), 0u) << s;
    const nlohmann::json j = nlohmann::json::parse(s);
    ASSERT_TRUE(j.is_object());
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j.at("PelkClient_PelkClientCS.log").get<std::string>(), text);
    // A name that is not UTF-8 still gives valid JSON.
    const ios::Data odd = log_data_reply("bad\xFF.log", "x");
    EXPECT_EQ(nlohmann::json::parse(odd.begin(), odd.end()).begin().key(), "bad\xEF\xBF\xBD.log");
}

TEST(LogFolderWalk, TakesRegularFilesOnlyAndFollowsNoLink) {
    pelk_test::TempDir tmp("pelk-msg");
    ASSERT_FALSE(tmp.path().empty());
    const std::string log = tmp.path() + "/log";
    const std::string outside = tmp.path() + "/outside";
    Write(log + "/PelkClient_PelkClientCS.log", "live");
    Write(log + "/0_PelkClient_PelkClientCS.log", "backup");
    Write(log + "/crash/2026-01-01.crash", "crash");
    Write(outside + "/secret.txt", "not a log");
    fs::create_directories(log + "/empty");
    fs::create_symlink(outside + "/secret.txt", log + "/link.log");
    fs::create_directory_symlink(outside, log + "/linked-folder");
    fs::create_symlink(log + "/nowhere", log + "/dangling.log");
    ASSERT_EQ(mkfifo((log + "/pipe.log").c_str(), 0600), 0);

    const std::vector<std::string> names = walk_log_folder(log);
    EXPECT_EQ(Sorted(names),
              (std::vector<std::string>{"0_PelkClient_PelkClientCS.log",
                                        "PelkClient_PelkClientCS.log", "crash/2026-01-01.crash"}));

    std::string why;
    EXPECT_EQ(read_log_file(log, "crash/2026-01-01.crash", &why), Bytes("crash"));
    EXPECT_EQ(read_log_file(log, "link.log", &why), std::nullopt);
    EXPECT_EQ(why, "a symbolic link");
    EXPECT_EQ(read_log_file(log, "linked-folder/secret.txt", &why), std::nullopt);
    EXPECT_EQ(read_log_file(log, "pipe.log", &why), std::nullopt) << "never blocks on a pipe";
    EXPECT_EQ(why, "not a regular file");
    EXPECT_EQ(read_log_file(log, "crash", &why), std::nullopt);
    EXPECT_EQ(read_log_file(log, "gone.log", &why), std::nullopt);
    for (const char *bad : {"../outside/secret.txt", "./PelkClient_PelkClientCS.log",
                            "/PelkClient_PelkClientCS.log", "crash//2026-01-01.crash", ""}) {
        EXPECT_EQ(read_log_file(log, bad, &why), std::nullopt) << bad;
        EXPECT_EQ(why, "not a name below the log folder") << bad;
    }

    // A log folder that is itself a link, or missing, gives nothing.
    fs::create_directory_symlink(log, tmp.path() + "/log-link");
    EXPECT_TRUE(walk_log_folder(tmp.path() + "/log-link").empty());
    EXPECT_TRUE(walk_log_folder(tmp.path() + "/missing").empty());
}

TEST(LogFolderWalk, GoesNoDeeperThanItsLimit) {
    pelk_test::TempDir tmp("pelk-msg");
    std::string path = tmp.path() + "/log";
    std::string name;
    for (size_t depth = 0; depth <= kMaxLogWalkDepth + 1; ++depth) {
        Write(path + "/f", "x");
        const std::string expect = name + "f";
        const std::vector<std::string> names = walk_log_folder(tmp.path() + "/log");
        const bool found = std::find(names.begin(), names.end(), expect) != names.end();
        EXPECT_EQ(found, depth <= kMaxLogWalkDepth) << expect;
        path += "/d";
        name += "d/";
    }
}

TEST(LogFileRead, LargerThanTheLimitIsNotSent) {
    pelk_test::TempDir tmp("pelk-msg");
    Write(tmp.file("fits.log"), std::string(kMaxLogFileBytes, 'a'));
    Write(tmp.file("big.log"), std::string(kMaxLogFileBytes + 1, 'b'));
    std::string why;
    const auto fits = read_log_file(tmp.path(), "fits.log", &why);
    ASSERT_TRUE(fits.has_value()) << why;
    EXPECT_EQ(fits->size(), kMaxLogFileBytes);
    EXPECT_EQ(read_log_file(tmp.path(), "big.log", &why), std::nullopt);
    EXPECT_NE(why.find("larger than"), std::string::npos) << why;
}

// Permissions do not bind root: run as root, the read happens in a child
// that has become the unprivileged user 65534, which may enter the folder but
// not read the file.
TEST(LogFileRead, AFileWithoutReadPermissionIsRefused) {
    pelk_test::TempDir tmp("pelk-msg");
    Write(tmp.file("closed.log"), "x");
    ASSERT_EQ(chmod(tmp.file("closed.log").c_str(), 0), 0);
    if (geteuid() != 0) {
        std::string why;
        EXPECT_EQ(read_log_file(tmp.path(), "closed.log", &why), std::nullopt);
        EXPECT_FALSE(why.empty());
        return;
    }
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    constexpr uid_t kNobody = 65534;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0) {
            _exit(2);
        }
        if (access(tmp.path().c_str(), X_OK) != 0) {
            _exit(3);  // the folder itself is out of reach: nothing shown
        }
        std::string why;
        const bool refused =
            read_log_file(tmp.path(), "closed.log", &why) == std::nullopt && !why.empty();
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: read or no reason, 2: cannot become uid 65534, 3: folder " << tmp.path()
        << " out of its reach";
}

}  // namespace
}  // namespace pelk::ext
