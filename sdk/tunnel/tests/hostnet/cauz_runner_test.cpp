// The privilege bracket and the command runner: the bracket's log lines with
// and without the right to change the network, and programs started by
// their path with nothing a shell would make of their arguments.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sdk/tunnel/hostnet/cauz_runner.h"
#include "sdk/tunnel/tests/hostnet/hostnet_ns_kit.h"
#include "platform/tests/support/log_capture.h"

namespace {

using LogCapture = pelk_test::ScopedLogCapture;
using pelk::hostnet::test::TempDir;

// Asks the kernel for the capabilities of the calling thread (pid 0). Version 3 spreads the bits
// over 32-bit words, so CAP_TO_INDEX picks the word and CAP_TO_MASK the bit. A failed call counts
// as not having the right.
bool has_net_admin() {
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capget, &h, d) == 0 &&
           (d[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

bool drop_net_admin() {
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &h, d) != 0) {
        return false;
    }
    // The sets are read first and one bit is cleared, so the other capabilities stay. Just the
    // effective set changes, and just for the calling thread.
    d[CAP_TO_INDEX(CAP_NET_ADMIN)].effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
    return syscall(SYS_capset, &h, d) == 0;
}

std::vector<std::string> cauz_lines(const LogCapture &log) {
    std::vector<std::string> out;
    for (const auto &l : log.lines()) {
        if (l.module == 26) {
            EXPECT_EQ(l.level, 0u) << l.text;
            out.push_back(l.text);
        }
    }
    return out;
}

void expect_bracket(bool rights) {
    LogCapture log;
    EXPECT_EQ(CAUZ_HasAdminRights(), rights ? 1u : 0u);
    // The call above logs a check line of its own, which would otherwise precede the four lines
    // expected from the bracket.
    log.clear();
    // Whether another thread could take the bracket's lock now.
    auto free_elsewhere = [] {
        // The attempt is made from another thread because try_lock by the thread that already
        // holds the lock would say nothing reliable. The join comes before the return, so the
        // reference to got stays valid.
        bool got = false;
        std::thread([&got] {
            got = g_pstAUZLock->try_lock();
            if (got) {
                g_pstAUZLock->unlock();
            }
        }).join();
        return got;
    };
    {
        const CauzBracket bracket;
        EXPECT_FALSE(free_elsewhere()) << "the bracket holds the lock";
    }
    EXPECT_TRUE(free_elsewhere()) << "and releases it";
    const std::string check = rights ? "[65535][Check user][has root rights]"
                                     : "[65535][Check user][has not root rights]";
    // The constructor gives the first two lines and the destructor the last two; whole vectors are
    // compared, so order and count matter too. The errno 1 is EPERM.
    const std::vector<std::string> want =
        rights ? std::vector<std::string>{check, "[65535][Get root rights][no need]", check,
                                          "[65535][Free root rights][success]"}
               : std::vector<std::string>{check, "[65535][Get root rights][failed, errno:1]", check,
                                          "[65535][Free root rights][no need]"};
    EXPECT_EQ(cauz_lines(log), want);
}

TEST(PrivilegeBracket, LogsWhatTheProcessMayDo) {
    expect_bracket(has_net_admin());
}

TEST(PrivilegeBracket, WithoutTheRightEachSideSaysSo) {
    pelk::hostnet::test::run_isolated(0, [] {
        // The right is dropped inside the isolated body because nothing here gives it back.
        ASSERT_TRUE(drop_net_admin());
        expect_bracket(false);
    });
}

TEST(CommandRunner, RunsAProgramByItsPathAndWaitsForIt) {
    LogCapture log;
    const char *ok[] = {"/usr/bin/true", nullptr};
    EXPECT_EQ(NETF_OpenCmd("true", ok), 0u);
    EXPECT_TRUE(log.has("[65535][dns cmd][cmd is true]"));
    EXPECT_TRUE(log.has("[65535][dns cmd][cmd finish]"));
    for (const auto &l : log.lines()) {
        EXPECT_EQ(l.module, 15u) << l.text;
    }
    const char *fails[] = {"/usr/bin/false", nullptr};
    log.clear();
    EXPECT_EQ(NETF_OpenCmd("false", fails), 1u) << "a program that fails is a failure";
    EXPECT_TRUE(log.has("[dns cmd failed][reason: exit status 1]"));
    // The program cannot be started at all, which is logged differently from one that ran and
    // returned a nonzero status.
    const char *missing[] = {"/nonexistent/program", nullptr};
    log.clear();
    EXPECT_EQ(NETF_OpenCmd("missing", missing), 1u);
    EXPECT_TRUE(log.has("[dns cmd failed][reason: popen failed]"));
}

TEST(CommandRunner, RefusesWhatItCannotRunSafely) {
    LogCapture log;
    const char *relative[] = {"true", nullptr};
    EXPECT_EQ(NETF_OpenCmd("true", relative), 1u);
    EXPECT_TRUE(log.has("[dns cmd failed][reason: program path is not absolute]"));
    log.clear();
    // An argument list without a program, a null name and a null list are refused without a log
    // line, unlike the relative path above.
    const char *none[] = {nullptr};
    EXPECT_EQ(NETF_OpenCmd("x", none), 1u);
    EXPECT_EQ(NETF_OpenCmd(nullptr, relative), 1u);
    EXPECT_EQ(NETF_OpenCmd("x", nullptr), 1u);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_EQ(NETF_RunChange(nullptr, [] { return true; }), 1u);
    EXPECT_EQ(NETF_RunChange("x", {}), 1u);
}

TEST(CommandRunner, ArgumentsReachTheProgramAsTheyAre) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string mark = dir.path() + "/ran";
    // If a shell read this text, any one of its separators or substitutions could create the mark
    // file, so the file's absence is the proof.
    const std::string hostile =
        "x; touch " + mark + " && touch " + mark + " | $(touch " + mark + ") `touch " + mark + "`";
    const char *argv[] = {"/usr/bin/printf", "%s", hostile.c_str(), nullptr};
    EXPECT_EQ(NETF_OpenCmd("printf", argv), 0u);
    EXPECT_FALSE(std::filesystem::exists(mark)) << "no shell read the argument";
}

TEST(CommandRunner, TheProgramInheritsNoDescriptor) {
    const int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 3);
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // /proc/self is the started program's own entry, so test -e looks for the descriptor in the
    // child. Status 1 means it is not there.
    const char *argv[] = {"/usr/bin/test", "-e", path.c_str(), nullptr};
    LogCapture log;
    EXPECT_EQ(NETF_OpenCmd("test", argv), 1u);
    // NETF_OpenCmd also returns 1 when the program cannot be started; this line shows that test
    // did run and found nothing.
    EXPECT_TRUE(log.has("[dns cmd failed][reason: exit status 1]")) << log.dump();
    close(fd);
}

// The hook is a plain function that cannot capture anything, so its return value and its record
// live in globals that the test sets beforehand.
int32_t g_hook_status = 0;
std::vector<std::vector<std::string>> g_spawned;

int32_t record_spawn(const char *const argv[]) {
    std::vector<std::string> args;
    for (size_t i = 0; argv[i] != nullptr; ++i) {
        args.emplace_back(argv[i]);
    }
    g_spawned.push_back(args);
    return g_hook_status;
}

TEST(CommandRunner, EveryProgramPassesTheSpawnHook) {
    g_spawned.clear();
    NETF_SetSpawnHook(&record_spawn);
    const char *argv[] = {"/usr/bin/resolvectl", "flush-caches", nullptr};
    g_hook_status = 0;
    EXPECT_EQ(NETF_OpenCmd("flush", argv), 0u);
    g_hook_status = -1;
    EXPECT_EQ(NETF_OpenCmd("flush", argv), 1u);
    // The hook's result decides the outcome: 0 is success, while -1 and a positive status such as
    // 3 both become 1.
    g_hook_status = 3;
    EXPECT_EQ(NETF_OpenCmd("flush", argv), 1u);
    // The hook stays set beyond this test unless removed, and it goes before the ASSERT below,
    // which may leave the test early.
    NETF_SetSpawnHook(nullptr);
    ASSERT_EQ(g_spawned.size(), 3u);
    EXPECT_EQ(g_spawned[0], (std::vector<std::string>{"/usr/bin/resolvectl", "flush-caches"}));
}

}  // namespace
