// The extension as a real process, started by the service on a thread of
// the test process (as root): whether the configured user can reach the
// program is known before the fork, an extension that ends early is
// reported with what it said last, and the configured user cannot take the
// running extension's descriptors.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ios_layer/network_extension/service/launcher_linux.h"
#include "ios_layer/network_extension/tests/in_process_platform.h"
#include "ios_layer/network_extension/tests/service_harness.h"

namespace pelk::ios::test {
namespace {

constexpr uid_t kNobody = 65534;

void write_program(const std::string &path, const std::string &text, mode_t mode) {
    std::ofstream(path) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class Launching : public ServiceHarness {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "starting the extension as another user needs root";
        }
        // The configured user must reach what the tests put here.
        ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
    }

    // The service with the real launcher; TUN devices and settings stay
    // in-process.
    void start_with(const std::string &program, uid_t uid) {
        start_service([this, program, uid] {
            ne::ServicePlatform p = in_process_platform(log_);
            p.launcher = std::make_unique<ne::LinuxProviderLauncher>(
                ne::LaunchSpec{program, uid, static_cast<gid_t>(uid), tmp_.path()});
            return p;
        });
    }

    std::shared_ptr<PlatformLog> log_ = std::make_shared<PlatformLog>();
};

TEST_F(Launching, AProgramTheUserCannotReachIsRefusedBeforeTheFork) {
    ASSERT_EQ(::mkdir(tmp_.file("open").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp_.file("closed").c_str(), 0700), 0);
    write_program(tmp_.file("open/ok"), "#!/bin/sh\n", 0755);
    write_program(tmp_.file("open/root-only"), "#!/bin/sh\n", 0744);
    write_program(tmp_.file("closed/hidden"), "#!/bin/sh\n", 0755);
    struct Case {
        std::string program;
        std::string fault;  // empty: runnable
    };
    const std::string user = "cannot be run by uid 65534";
    const std::vector<Case> cases = {
        {tmp_.file("open/ok"), ""},
        {tmp_.file("open/root-only"),
         "the file (mode 0744, owner 0, group 0) is not executable by it"},
        {tmp_.file("closed/hidden"), "folder " + tmp_.file("closed") +
                                         " (mode 0700, owner 0, group 0) cannot be searched by it"},
        {tmp_.file("open/missing"), "No such file or directory"},
    };
    for (const Case &c : cases) {
        std::string why;
        const bool runnable = ne::is_runnable_program(c.program, kNobody, kNobody, &why);
        EXPECT_EQ(runnable, c.fault.empty()) << c.program << ": " << why;
        if (!c.fault.empty()) {
            EXPECT_EQ(why.find("extension program " + c.program + " " + user), 0u) << why;
            EXPECT_NE(why.find(c.fault), std::string::npos) << why;
        }
        // Root itself may run all but the missing one.
        EXPECT_EQ(ne::is_runnable_program(c.program, 0, 0, &why),
                  c.program != tmp_.file("open/missing"))
            << why;
    }

    // Through the service: the start is refused with the reason, and no
    // extension ran.
    LogLines log;
    start_with(tmp_.file("closed/hidden"), kNobody);
    ManagerPtr m = save("office");
    NEError error;
    EXPECT_FALSE(m->connection().start_vpn_tunnel(Dictionary{}, &error));
    EXPECT_TRUE(error.is(NEVPNError::kConnectionFailed));
    EXPECT_EQ(error.localized_description.find("extension program " + tmp_.file("closed/hidden") +
                                               " " + user),
              0u)
        << error.localized_description;
    EXPECT_NE(error.localized_description.find("folder " + tmp_.file("closed") +
                                               " (mode 0700, owner 0, group 0) cannot be searched"),
              std::string::npos)
        << error.localized_description;
    EXPECT_EQ(log.all().find("started as process"), std::string::npos) << log.all();
}

TEST_F(Launching, AnExtensionThatEndsBeforeItsStartIsReportedWithItsLastLine) {
    struct Case {
        const char *name;
        std::string script;
        std::string report;
        std::string last_line;
    };
    const std::string exec_failed =
        "pelkvpnd: starting the extension: " + tmp_.file("provider") + " failed (errno 2)";
    const std::vector<Case> cases = {
        {"says why", "#!/bin/sh\necho starting >&2\necho 'cannot load libexample.so' >&2\nexit 3\n",
         "extension ended (3, before its start completed): cannot load libexample.so",
         "cannot load libexample.so"},
        {"cannot be executed", "#!/nonexistent/interpreter\n",
         "extension ended (127, before its start completed): " + exec_failed, exec_failed},
    };
    size_t ended = 0;
    for (const Case &c : cases) {
        write_program(tmp_.file("provider"), c.script, 0755);
        LogLines log;
        start_with(tmp_.file("provider"), kNobody);
        ManagerPtr m = save("office");
        // The extension may end before the service hands it the start (the
        // start is refused) or after (the session ends): reported alike.
        NEError error;
        const bool started = m->connection().start_vpn_tunnel(Dictionary{}, &error);
        EXPECT_TRUE(log.wait_for(c.report)) << c.name << ":\n" << log.all();
        if (!started) {
            EXPECT_NE(error.localized_description.find(c.last_line), std::string::npos)
                << describe(error);
        }
        // Saved, then ended.
        ended += started ? 2 : 1;
        ASSERT_TRUE(wait_status(NEVPNStatus::kDisconnected, ended)) << c.name;
        TearDown();
    }
}

// Run as the configured user: what did it get of pid's descriptor 3 (the
// channel)? 0 when taken, else the errno; and of a process of its own, as
// proof that the check could succeed.
struct Taken {
    int extension;
    int own;
};

Taken take_descriptor_as(uid_t uid, pid_t pid) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return {-1, -1};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        Taken t{-1, -1};
        if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
            ::setresuid(uid, uid, uid) == 0) {
            auto take = [](pid_t target) {
                const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, target, 0));
                if (pidfd < 0) {
                    return errno;
                }
                const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, 0, 0));
                return fd >= 0 ? 0 : errno;
            };
            t.extension = take(pid);
            // A program of its own, dumpable once it has been executed
            // (the pipe closes at the exec).
            int exec_pipe[2];
            if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
                ::_exit(1);
            }
            const pid_t own = ::fork();
            if (own == 0) {
                ::execl("/bin/sleep", "sleep", "600", static_cast<char *>(nullptr));
                ::_exit(1);
            }
            ::close(exec_pipe[1]);
            char byte;
            (void)!::read(exec_pipe[0], &byte, 1);
            t.own = take(own);
            ::kill(own, SIGKILL);
            ::waitpid(own, nullptr, 0);
        }
        (void)!::write(pipe_fds[1], &t, sizeof t);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    Taken t{-1, -1};
    (void)!::read(pipe_fds[0], &t, sizeof t);
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    return t;
}

TEST_F(Launching, TheConfiguredUserCannotTakeTheExtensionsDescriptors) {
    // The extension program where the configured user can reach it.
    ASSERT_EQ(::mkdir(tmp_.file("bin").c_str(), 0755), 0);
    const std::string program = tmp_.file("bin/provider");
    std::filesystem::copy_file(PELK_FAKE_PROVIDER_PATH, program);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    start_with(program, kNobody);
    ManagerPtr m = save("office");
    NEError error;
    ASSERT_TRUE(m->connection().start_vpn_tunnel(Dictionary{}, &error)) << describe(error);
    ASSERT_TRUE(wait_status(NEVPNStatus::kConnected));
    ASSERT_EQ(ask(m, "uid"), text_data_of(std::to_string(kNobody)));
    const std::optional<Data> pid_text = ask(m, "pid");
    ASSERT_TRUE(pid_text);
    const pid_t pid = std::stoi(std::string(pid_text->begin(), pid_text->end()));

    const Taken taken = take_descriptor_as(kNobody, pid);
    EXPECT_EQ(taken.own, 0) << "a process of its own gives its descriptors up";
    EXPECT_EQ(taken.extension, EPERM);
    bool owner_is_root = false;
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid) + "/fd").c_str(), &st) == 0) {
        // An undumpable process's own files in /proc belong to root.
        owner_is_root = st.st_uid == 0;
    }
    EXPECT_TRUE(owner_is_root);
    m->connection().stop_vpn_tunnel();
    ASSERT_TRUE(wait_status(NEVPNStatus::kDisconnected, 2));
}

}  // namespace
}  // namespace pelk::ios::test
