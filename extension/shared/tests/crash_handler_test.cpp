#include "extension/shared/crash_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "extension/shared/tests/test_dir.h"

namespace pelk::ext {
namespace {

namespace fs = std::filesystem;
using test::Lines;
using test::ReadFile;

struct CrashRun {
    bool signaled = false;
    int signal = 0;
    int exit_code = -1;
    std::string folder;  // the log folder
    std::vector<std::string> reports;
    std::string stderr_text;
};

// Runs the crash program in its own state folder under dir, the sanitizers
// told to leave the fatal signals to the program.
CrashRun RunCrash(const test::TempDir &dir, const std::string &how) {
    const std::string home = dir.path() + "/home";
    const std::string err = dir.path() + "/stderr";
    fs::create_directories(home);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("PELK_HOME", home.c_str(), 1);
        const char *no_handlers =
            "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:handle_sigill=0:"
            "detect_leaks=0:use_sigaltstack=0";
        setenv("ASAN_OPTIONS", no_handlers, 1);
        setenv("TSAN_OPTIONS", no_handlers, 1);
        setenv("UBSAN_OPTIONS",
               "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:"
               "handle_sigill=0",
               1);
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        execl(PELK_CRASH_PROGRAM, PELK_CRASH_PROGRAM, how.c_str(), nullptr);
        _exit(127);
    }
    CrashRun run;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return run;
    }
    run.signaled = WIFSIGNALED(status);
    run.signal = run.signaled ? WTERMSIG(status) : 0;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.folder = home + "/PelkClientVpn/Documents/PelkClient/log";
    if (fs::exists(run.folder)) {
        for (const auto &e : fs::directory_iterator(run.folder)) {
            run.reports.push_back(e.path());
        }
    }
    run.stderr_text = ReadFile(err);
    return run;
}

// The frame lines of the report's first list.
size_t FrameLines(const std::string &report) {
    const std::vector<std::string> lines = Lines(report);
    size_t n = 0;
    for (const std::string &l : lines) {
        if (l.rfind("    Crash ", 0) == 0) {
            ++n;
        }
    }
    return n;
}

TEST(CrashHandler, FatalSignalsLeaveAReportAndEndTheProcessByTheSignal) {
    struct Case {
        const char *how;
        int signal;
    };
    const std::vector<Case> cases = {
        {"segv", SIGSEGV}, {"bus", SIGBUS}, {"abrt", SIGABRT},
        {"ill", SIGILL},   {"fpe", SIGFPE}, {"overflow", SIGSEGV},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        test::TempDir dir;
        const CrashRun run = RunCrash(dir, c.how);
        ASSERT_TRUE(run.signaled) << "exit " << run.exit_code << "\n" << run.stderr_text;
        EXPECT_EQ(run.signal, c.signal);
        ASSERT_EQ(run.reports.size(), 1u) << run.stderr_text;
        const std::string &path = run.reports[0];
        EXPECT_TRUE(std::regex_match(
            fs::path(path).filename().string(),
            std::regex(R"(\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}-PelkClient_crash\.txt)")))
            << path;
        const std::string report = ReadFile(path);
        const std::string reason =
            "reason: Signal " + std::to_string(c.signal) +
            " was raised. Signal info: " + UncaughtExceptionHandler::getSignalStringInfo(c.signal) +
            "\n";
        EXPECT_EQ(report.rfind("--------Unhandled exception---------\nDevice: ", 0), 0u) << report;
        EXPECT_NE(report.find("\nSystem: Linux "), std::string::npos);
        EXPECT_NE(report.find("\nVersion: 1.2.3\n"), std::string::npos);
        EXPECT_NE(report.find("\nname: UncaughtExceptionHandlerSignalExceptionName\n"),
                  std::string::npos);
        EXPECT_TRUE(
            std::regex_search(report, std::regex(R"(\ntime: \d{4}/\d{2}/\d{2} \d{2}:\d{2}\n)")));
        EXPECT_NE(report.find(reason), std::string::npos) << report;
        EXPECT_NE(report.find("\n(\n    Crash 0 -- "), std::string::npos);
        EXPECT_NE(report.find("callStackSymbols:\n(null)\n"), std::string::npos);
        // The same frames twice (the handler's backtrace and the addresses list).
        const size_t frames = FrameLines(report);
        EXPECT_GT(frames, 0u);
        EXPECT_EQ(frames % 2, 0u);
        EXPECT_LE(frames / 2, static_cast<size_t>(kCrashReportFrames));

        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(stat(run.folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // The console got its line and the report.
        EXPECT_NE(run.stderr_text.find("UncaughtExceptionHandler SignalHandler\nCrash:\n"),
                  std::string::npos);
        // No secret of the process reaches a file.
        EXPECT_EQ(test::FilesContaining(dir.path(), "canary-Pa55w0rd"), std::vector<std::string>{});
    }
}

TEST(CrashHandler, UncaughtExceptionsLeaveAReportAndAbort) {
    struct Case {
        const char *how;
        const char *name;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {"exception", "std::runtime_error", "boom: no route to 198.18.0.1"},
        {"int-exception", "int", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        test::TempDir dir;
        const CrashRun run = RunCrash(dir, c.how);
        ASSERT_TRUE(run.signaled) << "exit " << run.exit_code << "\n" << run.stderr_text;
        EXPECT_EQ(run.signal, SIGABRT);
        // Only the exception's report: the abort that follows finds the
        // default action back.
        ASSERT_EQ(run.reports.size(), 1u);
        const std::string report = ReadFile(run.reports[0]);
        EXPECT_NE(report.find("\nname: " + std::string(c.name) + "\n"), std::string::npos)
            << report;
        EXPECT_NE(report.find("\nreason: " + std::string(c.reason) + "\n"), std::string::npos);
        EXPECT_NE(report.find(")\n(null)\ncallStackSymbols:\n"), std::string::npos);
        EXPECT_EQ(FrameLines(report) > 0, true);
        EXPECT_NE(run.stderr_text.find("UncaughtExceptionHandler HandleException"),
                  std::string::npos);
        // The previous terminate handler ran: it names the exception too.
        EXPECT_NE(run.stderr_text.find("terminate called after throwing"), std::string::npos);
        EXPECT_EQ(test::FilesContaining(dir.path(), "canary-Pa55w0rd"), std::vector<std::string>{});
    }
}

TEST(CrashHandler, BrokenPipeIsNotACrash) {
    test::TempDir dir;
    const CrashRun run = RunCrash(dir, "pipe");
    EXPECT_FALSE(run.signaled);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.reports.empty());
}

// The reason format comes from a string table: only its first %d and %s are
// filled, anything else stays text.
TEST(CrashHandler, ReasonFormatIsNeverHandedToPrintf) {
    test::TempDir dir;
    const CrashRun run = RunCrash(dir, "hostile-format");
    ASSERT_TRUE(run.signaled);
    EXPECT_EQ(run.signal, SIGSEGV);
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_NE(ReadFile(run.reports[0])
                  .find("\nreason: Sig 11 (SIGSEGV:segmentation violation) %n %x %s\n"),
              std::string::npos);
}

TEST(CrashHandler, SignalTexts) {
    struct Case {
        int signal;
        const char *text;
    };
    const std::vector<Case> cases = {
        {SIGILL, "SIGILL:illegal instruction (not reset when caught)"},
        {SIGABRT, "SIGABRT:abort()"},
        {SIGFPE, "SIGFPE:floating point exception"},
        {SIGBUS, "SIGBUS:bus error"},
        {SIGSEGV, "SIGSEGV:segmentation violation"},
        {SIGPIPE, "SIGPIPE: write on a pipe with no one to read it"},
        {SIGTERM, ""},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(UncaughtExceptionHandler::getSignalStringInfo(c.signal), c.text) << c.signal;
    }
}

}  // namespace
}  // namespace pelk::ext
