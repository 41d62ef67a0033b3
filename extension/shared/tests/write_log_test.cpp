#include "extension/shared/write_log.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "extension/shared/console.h"
#include "extension/shared/tests/console_capture.h"
#include "extension/shared/log_service.h"
#include "extension/shared/tests/test_dir.h"
#include "platform/tests/support/shell.h"

namespace pelk::ext {
namespace {

namespace fs = std::filesystem;
using test::ConsoleCapture;
using test::Lines;
using test::ReadFile;

class WriteLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        folder_ = dir_.path() + "/Documents/PelkClient/log";
        ConsoleCapture::clear();
        set_console_writer(&ConsoleCapture::write);
        g_lLogLevel.store(kLogLevelDebug);
    }
    void TearDown() override {
        PelkClient_Service_ResetForTest();
        set_console_writer(nullptr);
    }

    void Start(int type = kExtensionLogType, const char *name = kExtensionLogFileName) {
        ASSERT_EQ(PelkClient_Service_Init(folder_.c_str(), name, type), 0);
        live_ = folder_ + "/" + name;
    }
    std::string Live() { return ReadFile(live_); }

    test::TempDir dir_;
    std::string folder_;
    std::string live_;
};

TEST_F(WriteLogTest, LineFormat) {
    Start();
    WriteLog::write(kLogTag, 3, "-[PacketTunnelProvider startTunnel]", 42, "start %s %d", "ok", 7);
    const std::vector<std::string> lines = Lines(Live());
    ASSERT_EQ(lines.size(), 1u);
    const std::regex form(
        R"(<(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})> \[NOTICE\] WORKSPACE: )"
        R"(\[(\d+),42\] -\[PacketTunnelProvider startTunnel\]: start ok 7)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, form)) << lines[0];
    EXPECT_EQ(std::stoul(m[7]), static_cast<unsigned long>(pthread_self()));
    EXPECT_EQ(Live().back(), '\n');
    // The console copy carries the message part.
    ASSERT_EQ(ConsoleCapture::all().size(), 1u);
    EXPECT_EQ(ConsoleCapture::all()[0], "PelkClient_API_Service_WriteLog [" + m[7].str() +
                                            ",42] -[PacketTunnelProvider startTunnel]: start ok 7");
}

TEST_F(WriteLogTest, LevelTexts) {
    struct Case {
        long level;
        const char *text;
    };
    const std::vector<Case> cases = {{1, "ERR"},
                                     {2, "WARN"},
                                     {3, "NOTICE"},
                                     {4, "DEBUG"},
                                     {0, "UNRECOGNIZED_LEVEL"},
                                     {5, "UNRECOGNIZED_LEVEL"},
                                     {-1, "UNRECOGNIZED_LEVEL"}};
    for (const auto &c : cases) {
        char buf[19];
        ASSERT_EQ(PelkClient_Service_GetLogLevelStr(c.level, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, c.text) << c.level;
    }
    char small[18];
    EXPECT_EQ(PelkClient_Service_GetLogLevelStr(1, small, sizeof small), 1);
    EXPECT_EQ(PelkClient_Service_GetLogLevelStr(1, nullptr, 19), 1);
}

// A line is written when its level, as an unsigned number, is not above the
// writer's level; the console gets every line.
TEST_F(WriteLogTest, LevelFilter) {
    Start();
    const std::vector<long> writer_levels = {0, 1, 3, 4, -1};
    const std::vector<int> line_levels = {0, 1, 2, 3, 4, 5, -1};
    size_t expected_lines = 0;
    size_t n = 0;
    for (long writer : writer_levels) {
        g_lLogLevel.store(writer);
        for (int level : line_levels) {
            const std::string marker = "m" + std::to_string(n++);
            WriteLog::write(kLogTag, level, "f", 1, "%s", marker.c_str());
            const bool written = static_cast<unsigned long>(static_cast<long>(level)) <=
                                 static_cast<unsigned long>(writer);
            expected_lines += written ? 1 : 0;
            EXPECT_EQ(Live().find(marker + "\n") != std::string::npos, written)
                << "writer " << writer << " line " << level;
        }
    }
    EXPECT_EQ(Lines(Live()).size(), expected_lines);
    EXPECT_EQ(ConsoleCapture::all().size(), n);
    // With 3, debug lines reach the console but not the file.
    g_lLogLevel.store(3);
    WriteLog::write(kLogTag, 4, "f", 1, "debug only");
    EXPECT_EQ(Live().find("debug only"), std::string::npos);
    EXPECT_NE(ConsoleCapture::all().back().find("debug only"), std::string::npos);
}

TEST_F(WriteLogTest, SetLogLevelLogsTheChange) {
    Start();
    WriteLog::setLogLevel(3);
    EXPECT_EQ(g_lLogLevel.load(), 3);
    EXPECT_NE(Live().find("[NOTICE] WORKSPACE: "), std::string::npos);
    EXPECT_NE(Live().find("setLogLevel : 3\n"), std::string::npos);
    WriteLog::setLogLevel(2);  // its own NOTICE line is now filtered
    EXPECT_EQ(Live().find("setLogLevel : 2"), std::string::npos);
}

TEST(Utf8Cut, EndsOnACharacterBoundary) {
    struct Case {
        const char *name;
        std::string text;
        size_t length;
        size_t expected;
    };
    const std::string han = "\xe4\xb8\xad";      // 3 bytes
    const std::string key = "\xf0\x9f\x94\x91";  // 4 bytes
    const std::vector<Case> cases = {
        {"ascii", "abcdef", 4, 4},
        {"empty", "", 0, 0},
        {"whole 2-byte", "a\xc3\xa9", 3, 3},
        {"cut 2-byte", "a\xc3\xa9", 2, 1},
        {"whole 3-byte", "a" + han, 4, 4},
        {"cut 3-byte after 1", "a" + han, 2, 1},
        {"cut 3-byte after 2", "a" + han, 3, 1},
        {"whole 4-byte", key, 4, 4},
        {"cut 4-byte after 3", "ab" + key, 5, 2},
        {"cut 4-byte after 1", "ab" + key, 3, 2},
        {"stray continuation bytes kept", "a\x80\x80\x80\x80", 5, 5},
        {"invalid lead kept", "a\xff", 2, 2},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(utf8_cut(c.text.data(), c.length), c.expected) << c.name;
    }
}

// Long messages are cut so that the line holds 1022 bytes and its newline,
// and never inside a character.
TEST_F(WriteLogTest, LongLinesAreCut) {
    Start();
    struct Case {
        const char *name;
        std::string message;
    };
    std::string han;
    for (int i = 0; i < 700; ++i) {
        han += "\xe4\xb8\xad";
    }
    const std::vector<Case> cases = {
        {"2000 ascii bytes", std::string(2000, 'x')},
        {"2100 bytes of 3-byte characters", han},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::resize_file(live_, 0);
        PelkClient_API_Service_WriteLog(kLogTag, 1, "%s", c.message.c_str());
        const std::string text = Live();
        ASSERT_EQ(text.back(), '\n');
        const std::string line = text.substr(0, text.size() - 1);
        const size_t prefix = line.find(": ") + 2;
        EXPECT_LE(line.size(), kLogLineMax);
        EXPECT_GT(line.size(), kLogLineMax - 3);
        EXPECT_EQ(utf8_cut(line.data(), line.size()), line.size());
        EXPECT_EQ(line.substr(prefix), c.message.substr(0, line.size() - prefix));
    }
    // An ASCII message of 2000 bytes fills the line exactly.
    fs::resize_file(live_, 0);
    PelkClient_API_Service_WriteLog(kLogTag, 1, "%s", std::string(2000, 'y').c_str());
    EXPECT_EQ(Live().size(), kLogLineMax + 1);
    // Through WriteLog the same holds, with the "[thread,line] function: " part.
    fs::resize_file(live_, 0);
    WriteLog::write(kLogTag, 1, "f", 1, "%s", han.c_str());
    const std::string text = Live();
    EXPECT_LE(text.size(), kLogLineMax + 1);
    EXPECT_EQ(utf8_cut(text.data(), text.size() - 1), text.size() - 1);
}

// Writes lines of exactly 1023 bytes with their sequence number.
void WriteNumbered(int from, int count) {
    for (int i = from; i < from + count; ++i) {
        char seq[16];
        std::snprintf(seq, sizeof seq, "#%07d ", i);
        std::string message = seq + std::string(2000, 'r');
        PelkClient_API_Service_WriteLog(kLogTag, 1, "%s", message.c_str());
    }
}

int FirstNumber(const std::string &text) {
    size_t at = text.find('#');
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + 1, 7));
}

TEST_F(WriteLogTest, RotationKeepsNineteenBackupsNewestFirst) {
    struct Case {
        const char *name;
        int type;
        int lines_per_file;  // 1023-byte lines until the file is over its limit
    };
    // 513 * 1023 > 524288 >= 512 * 1023; 1026 * 1023 > 1048576 >= 1025 * 1023.
    const std::vector<Case> cases = {{"extension", kExtensionLogType, 513},
                                     {"app", kAppLogType, 1026}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PelkClient_Service_ResetForTest();
        fs::remove_all(folder_);
        Start(c.type, c.type == kAppLogType ? kAppLogFileName : kExtensionLogFileName);
        const std::string name = fs::path(live_).filename();
        // The first over-limit line rotates and starts the new file.
        WriteNumbered(0, c.lines_per_file);
        EXPECT_FALSE(fs::exists(folder_ + "/0_" + name));
        WriteNumbered(c.lines_per_file, 1);
        ASSERT_TRUE(fs::exists(folder_ + "/0_" + name));
        EXPECT_EQ(Lines(Live()).size(), 1u);
        EXPECT_EQ(FirstNumber(Live()), c.lines_per_file);

        if (c.type == kAppLogType) {
            continue;  // the limit is what differs; the rotation is the same
        }
        // 20 rotations in all.
        WriteNumbered(c.lines_per_file + 1, 19 * c.lines_per_file);
        std::vector<std::string> files;
        for (const auto &e : fs::directory_iterator(folder_)) {
            files.push_back(e.path().filename());
        }
        EXPECT_EQ(files.size(), 20u);  // the live file and 19 backups
        for (int k = 0; k < 19; ++k) {
            const std::string backup = folder_ + "/" + std::to_string(k) + "_" + name;
            ASSERT_TRUE(fs::exists(backup)) << backup;
            const std::string text = ReadFile(backup);
            EXPECT_EQ(Lines(text).size(), static_cast<size_t>(c.lines_per_file)) << k;
            // Backup 0 holds the newest full file; the very first file is gone.
            EXPECT_EQ(FirstNumber(text), (19 - k) * c.lines_per_file) << k;
        }
        EXPECT_FALSE(fs::exists(folder_ + "/19_" + name));
        EXPECT_EQ(FirstNumber(Live()), 20 * c.lines_per_file);
    }
}

TEST_F(WriteLogTest, RemovedFolderHealsOnTheNextLine) {
    Start();
    PelkClient_API_Service_WriteLog(kLogTag, 1, "before");
    fs::remove_all(dir_.path() + "/Documents");
    PelkClient_API_Service_WriteLog(kLogTag, 1, "after");
    ASSERT_TRUE(fs::exists(live_));
    const std::vector<std::string> lines = Lines(Live());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("after"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(live_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A removed live file alone heals the same way.
    fs::remove(live_);
    PelkClient_API_Service_WriteLog(kLogTag, 1, "again");
    EXPECT_NE(Live().find("again"), std::string::npos);
}

TEST_F(WriteLogTest, NeverWritesThroughALink) {
    Start();
    const std::string target = dir_.path() + "/elsewhere";
    { std::ofstream(target) << "untouched\n"; }
    fs::remove(live_);
    fs::create_symlink(target, live_);
    PelkClient_API_Service_WriteLog(kLogTag, 1, "line");
    EXPECT_EQ(ReadFile(target), "untouched\n");
    EXPECT_FALSE(fs::is_symlink(live_));
    EXPECT_NE(Live().find("line"), std::string::npos);
}

TEST_F(WriteLogTest, StartRulesAndLinesBeforeTheStart) {
    WriteLog::write(kLogTag, 1, "f", 1, "before the start");
    EXPECT_FALSE(fs::exists(folder_));
    EXPECT_EQ(ConsoleCapture::all().size(), 1u);  // the console copy is written anyway

    EXPECT_EQ(PelkClient_Service_Init("", kExtensionLogFileName, 1), 1);
    EXPECT_EQ(PelkClient_Service_Init(nullptr, kExtensionLogFileName, 1), 1);
    EXPECT_EQ(PelkClient_Service_Init("relative/log", kExtensionLogFileName, 1), 1);
    ASSERT_EQ(PelkClient_Service_Init(folder_.c_str(), nullptr, 1), 0);
    EXPECT_TRUE(fs::exists(folder_ + "/" + kAppLogFileName));  // the default name
    struct stat st {};
    ASSERT_EQ(stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A second start changes the type, not the file.
    const std::string other = dir_.path() + "/other";
    EXPECT_EQ(PelkClient_Service_Init(other.c_str(), kExtensionLogFileName, 0), 0);
    EXPECT_EQ(g_logType.load(), 0);
    EXPECT_FALSE(fs::exists(other));
}

// Lines from many threads never interleave, also across rotations.
TEST_F(WriteLogTest, ThreadsWriteWholeLines) {
    Start();
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                WriteLog::write(kLogTag, 1, "worker", t, "%s", std::string(900, 'a' + t).c_str());
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    const std::regex form(R"(<[-0-9: ]+> \[ERR\] WORKSPACE: \[\d+,(\d)\] worker: ([a-d])\2{899})");
    size_t total = 0;
    std::vector<int> per_thread(kThreads, 0);
    for (const auto &e : fs::directory_iterator(folder_)) {
        for (const std::string &line : Lines(ReadFile(e.path()))) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, form)) << line.substr(0, 80);
            const int t = std::stoi(m[1]);
            EXPECT_EQ(m[2].str()[0], 'a' + t);
            ++per_thread[t];
            ++total;
        }
    }
    EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(per_thread, std::vector<int>(kThreads, kLines));
    EXPECT_TRUE(fs::exists(folder_ + "/0_" + kExtensionLogFileName));  // it rotated
}

// A thread that outlives main still writes whole lines into the log file
// after the process's static objects were destroyed at exit: the log file
// and the framework's log route stay usable to the end (under ASan a use of
// a destroyed one fails the program).
TEST(WriteLogAtExit, AThreadOutlivingMainStillWritesItsLines) {
    test::TempDir dir;
    const std::string folder = dir.path() + "/log";
    const pelk_test::CommandResult r =
        pelk_test::RunCommand(std::string(PELK_LATE_LOG_PROGRAM) + " '" + folder + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    const std::vector<std::string> lines =
        Lines(ReadFile(folder + "/" + std::string(kAppLogFileName)));
    ASSERT_EQ(lines.size(), 2u) << r.output;
    EXPECT_NE(lines[0].find("[ERR] WORKSPACE: ["), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("] foundation: late framework line"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(": late log line"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace pelk::ext
