// The extension as a real process, started by the service on a thread of
// the test process (as root): whether the configured user can reach the
// program, and cannot read it, is known before the fork; an extension that
// ends early is reported with what it said last; its standard error is
// passed on within a bound; and the configured user cannot take the
// extension's descriptors, neither while it runs nor from its exec on.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "ios_layer/network_extension/service/launcher_linux.h"
#include "ios_layer/network_extension/service/vpnd_options.h"
#include "ios_layer/network_extension/tests/in_process_platform.h"
#include "ios_layer/network_extension/tests/service_harness.h"

namespace pelk::ios::test {
namespace {

constexpr uid_t kNobody = 65534;

void write_program(const std::string &path, const std::string &text, mode_t mode) {
    std::ofstream(path) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A folder of the test's own that only root can change, from / down, mode
// 0755: what the service accepts to run a program from (/tmp, which every
// user may write to, is refused).
class RootsFolder : public pelk_test::TempDir {
public:
    RootsFolder() : pelk_test::TempDir("pelk-ne-safe", "/run") {
        EXPECT_FALSE(path().empty());
        EXPECT_EQ(::chmod(path().c_str(), 0755), 0);
    }
};

// Lets uid read and execute the file through its POSIX access list (what
// setfacl -m u:<uid>:r-x does); its mode then shows 0751.
bool grant_through_access_list(const std::string &path, uid_t uid) {
    static_assert(std::endian::native == std::endian::little, "the xattr form is little-endian");
    struct Entry {
        uint16_t tag;
        uint16_t perm;
        uint32_t id;
    };
    constexpr uint32_t kNoId = ~0u;
    const struct {
        uint32_t version;
        Entry entries[5];
    } acl = {2,
             {{0x01, 7, kNoId},    // the owner: rwx
              {0x02, 5, uid},      // the user: r-x
              {0x04, 1, kNoId},    // the group: --x
              {0x10, 5, kNoId},    // the mask: r-x
              {0x20, 1, kNoId}}};  // others: --x
    return ::setxattr(path.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) == 0;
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
    // in-process. The extension's standard error goes to output_to.
    void start_with(const std::string &program, uid_t uid, int output_to = STDERR_FILENO) {
        start_service([this, program, uid, output_to] {
            ne::ServicePlatform p = in_process_platform(log_);
            p.launcher = std::make_unique<ne::LinuxProviderLauncher>(
                ne::LaunchSpec{program, uid, static_cast<gid_t>(uid), tmp_.path(), output_to});
            return p;
        });
    }

    // The fake extension program where the configured user can run it but
    // not read it.
    std::string install_provider() {
        const std::string program = tmp_.file("bin/provider");
        std::filesystem::create_directories(tmp_.file("bin"));
        EXPECT_EQ(::chmod(tmp_.file("bin").c_str(), 0755), 0);
        std::filesystem::copy_file(PELK_FAKE_PROVIDER_PATH, program);
        EXPECT_EQ(::chmod(program.c_str(), 0711), 0);
        return program;
    }

    // Makes the fake extension write text copies times to its standard
    // error, then end with status.
    void make_provider_end(int status, size_t copies, const std::string &text) {
        const std::string path = tmp_.file("fake-provider-exit");
        std::ofstream(path) << status << " " << copies << "\n" << text;
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    }

    // Runs the real pelkvpnd (argv[0] as given) for the state folder home
    // until it ends, or ends it after the event bound; its standard error.
    std::string run_pelkvpnd(const std::string &argv0, const std::vector<std::string> &options,
                             const std::string &home, int *status, bool *ended) {
        const std::string err = tmp_.file("pelkvpnd.err");
        std::vector<std::string> args = {argv0};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<std::string> env = {"PELK_HOME=" + home, "PELK_RUNTIME_DIR=" + home + "/run"};
        for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char *value = std::getenv(keep)) {
                env.push_back(std::string(keep) + "=" + value);
            }
        }
        std::vector<char *> argv;
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (std::string &e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const int out = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(out, 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::dup2(out, STDERR_FILENO) == STDERR_FILENO) {
                ::execve(PELK_VPND_PATH, argv.data(), envp.data());
            }
            ::_exit(126);
        }
        ::close(out);
        EXPECT_GT(pid, 0);
        const ne::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        pollfd p{exited.get(), POLLIN, 0};
        *ended = ::poll(&p, 1, static_cast<int>(kEventBound.count() * 1000)) == 1;
        if (!*ended) {
            ::kill(pid, SIGTERM);
        }
        EXPECT_EQ(::waitpid(pid, status, 0), pid);
        std::ifstream in(err);
        return std::string((std::istreambuf_iterator<char>(in)), {});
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

TEST_F(Launching, AProgramTheUserCouldReadOrChangeIsRefusedWithTheFix) {
    ASSERT_EQ(::mkdir(tmp_.file("open").c_str(), 0755), 0);
    struct Case {
        const char *name;
        mode_t mode;
        uid_t owner;
        gid_t group;
        std::string fault;  // empty: started
    };
    const std::vector<Case> cases = {
        {"root's, runnable only", 0711, 0, 0, ""},
        {"root's, readable by all", 0755, 0, 0, "can be read by uid 65534"},
        {"readable by the user's group", 0751, 0, kNobody, "can be read by uid 65534"},
        {"readable by root's group only", 0751, 0, 0, ""},
        {"the user's own", 0711, kNobody, kNobody,
         "belongs to uid 65534 (nobody), who may make it readable"},
    };
    for (const Case &c : cases) {
        const std::string program = tmp_.file("open/") + c.name;
        std::filesystem::copy_file(PELK_FAKE_PROVIDER_PATH, program);
        ASSERT_EQ(::chown(program.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(program.c_str(), c.mode), 0);
        std::string why;
        EXPECT_EQ(ne::is_unreadable_program(program, kNobody, kNobody, &why), c.fault.empty())
            << c.name << ": " << why;
        if (!c.fault.empty()) {
            // The path, the user and the fix.
            EXPECT_EQ(why.find("extension program " + program + " ("), 0u) << why;
            EXPECT_NE(why.find(c.fault), std::string::npos) << why;
            EXPECT_NE(why.find("(chown root:root " + program + " && chmod 0711 " + program + ")"),
                      std::string::npos)
                << why;
        }
    }

    // Through the service: the start is refused with the reason, and no
    // extension ran; the program made unreadable then starts.
    const std::string program = tmp_.file("open/root's, readable by all");
    LogLines log;
    start_with(program, kNobody);
    ManagerPtr m = save("office");
    NEError error;
    EXPECT_FALSE(m->connection().start_vpn_tunnel(Dictionary{}, &error));
    EXPECT_TRUE(error.is(NEVPNError::kConnectionFailed));
    EXPECT_NE(error.localized_description.find("extension program " + program +
                                               " (mode 0755, owner 0, group 0) can be read by "
                                               "uid 65534"),
              std::string::npos)
        << error.localized_description;
    EXPECT_EQ(log.all().find("started as process"), std::string::npos) << log.all();
    ASSERT_EQ(::chmod(program.c_str(), 0711), 0);
    ASSERT_TRUE(m->connection().start_vpn_tunnel(Dictionary{}, &error)) << describe(error);
    ASSERT_TRUE(wait_status(NEVPNStatus::kConnected));
    m->connection().stop_vpn_tunnel();
    ASSERT_TRUE(wait_status(NEVPNStatus::kDisconnected, 2));
}

// The service started as root for another user refuses a program that
// user could read before it serves anyone.
TEST_F(Launching, TheServiceRefusesToStartWithAProgramTheUserCouldRead) {
    const RootsFolder bin;
    std::filesystem::copy_file(PELK_FAKE_PROVIDER_PATH, bin.file("provider"));
    struct Case {
        mode_t mode;
        uid_t user;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {0755, kNobody, false},
        {0711, kNobody, true},
        // Run as root itself, nobody else is at stake.
        {0755, 0, true},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(::chmod(bin.file("provider").c_str(), c.mode), 0);
        ne::CommandLine line;
        line.provider = bin.file("provider");
        line.service.user = c.user;
        line.service.group = c.user;
        std::string why;
        EXPECT_EQ(ne::extension_program_allowed(line, &why), c.allowed) << c.mode << " " << why;
        if (!c.allowed) {
            EXPECT_NE(why.find("extension program " + line.provider), std::string::npos) << why;
            EXPECT_NE(why.find("uid 65534"), std::string::npos) << why;
            EXPECT_NE(why.find("chmod 0711 " + line.provider), std::string::npos) << why;
        }
    }
    ne::CommandLine missing;
    missing.provider = bin.file("not-built-yet");
    missing.service.user = kNobody;
    std::string why;
    EXPECT_TRUE(ne::extension_program_allowed(missing, &why)) << why;
}

// The service started as root for another user refuses a program that
// anyone but root could replace (through any folder on its way from /, a
// link, or the file itself) or that the user can read through an access
// list, naming the path, the user and the fix.
TEST_F(Launching, TheServiceRefusesToStartWithAProgramOthersCouldReplaceOrRead) {
    const RootsFolder top;
    struct Folder {
        const char *name;
        mode_t mode;
        uid_t owner;
    };
    for (const Folder &f : std::vector<Folder>{{"bin", 0755, 0},
                                               {"users", 0755, kNobody},
                                               {"group-writable", 0775, 0},
                                               {"sticky", 01777, 0}}) {
        ASSERT_EQ(::mkdir(top.file(f.name).c_str(), 0700), 0);
        ASSERT_EQ(::chown(top.file(f.name).c_str(), f.owner, 0), 0);
        ASSERT_EQ(::chmod(top.file(f.name).c_str(), f.mode), 0);
    }
    struct Program {
        const char *name;
        mode_t mode;
        uid_t owner;
    };
    for (const Program &p : std::vector<Program>{{"bin/provider", 0711, 0},
                                                 {"bin/not-roots", 0711, 4242},
                                                 {"bin/group-writable", 0731, 0},
                                                 {"bin/access-list", 0711, 0},
                                                 {"users/provider", 0711, 0},
                                                 {"group-writable/provider", 0711, 0},
                                                 {"sticky/provider", 0711, 0}}) {
        std::filesystem::copy_file(PELK_FAKE_PROVIDER_PATH, top.file(p.name));
        ASSERT_EQ(::chown(top.file(p.name).c_str(), p.owner, 0), 0);
        ASSERT_EQ(::chmod(top.file(p.name).c_str(), p.mode), 0);
    }
    ASSERT_TRUE(grant_through_access_list(top.file("bin/access-list"), kNobody))
        << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::stat(top.file("bin/access-list").c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 0751u) << "the access list shows in the mode as its mask";
    ASSERT_EQ(::symlink("provider", top.file("bin/link").c_str()), 0);
    ASSERT_EQ(::symlink("../users/provider", top.file("bin/link-to-users").c_str()), 0);
    ASSERT_EQ(::symlink(top.file("bin/provider").c_str(), top.file("users/link").c_str()), 0);

    const std::string folder_fix =
        "install it where every folder from / down belongs to root and only root may write";
    const auto file_fix = [](const std::string &path) {
        return "(chown root:root " + path + " && chmod 0711 " + path + ")";
    };
    const auto acl_fix = [](const std::string &path) {
        return "(setfacl -b " + path + " && chmod 0711 " + path + ")";
    };
    struct Case {
        std::string program;
        std::string fault;  // empty: allowed
        std::string fix;
    };
    const std::string users = "folder " + top.file("users") +
                              " (mode 0755, owner 65534, group 0) "
                              "does not belong to root";
    const std::vector<Case> cases = {
        {top.file("bin/provider"), "", ""},
        {top.file("bin/link"), "", ""},
        {top.file("bin/not-built-yet"), "", ""},
        {top.file("users/provider"), users, folder_fix},
        {top.file("users/link"), users, folder_fix},
        {top.file("users/not-built-yet"), users, folder_fix},
        {top.file("users/../bin/provider"), users, folder_fix},
        {top.file("bin/link-to-users"), users, folder_fix},
        {top.file("group-writable/provider"),
         "folder " + top.file("group-writable") +
             " (mode 0775, owner 0, group 0) can be written by its group or others",
         folder_fix},
        {top.file("sticky/provider"),
         "folder " + top.file("sticky") +
             " (mode 1777, owner 0, group 0) can be written by its group or others",
         folder_fix},
        {top.file("bin/not-roots"),
         "the file (mode 0711, owner 4242, group 0) does not belong to root",
         file_fix(top.file("bin/not-roots"))},
        {top.file("bin/group-writable"),
         "the file (mode 0731, owner 0, group 0) can be written by its group or others",
         file_fix(top.file("bin/group-writable"))},
        {top.file("bin/access-list"),
         "the file (mode 0751, owner 0, group 0) can be read by that user through an access list",
         acl_fix(top.file("bin/access-list"))},
    };
    for (const Case &c : cases) {
        ne::CommandLine line;
        line.provider = c.program;
        line.service.user = kNobody;
        line.service.group = kNobody;
        std::string why;
        EXPECT_EQ(ne::extension_program_allowed(line, &why), c.fault.empty())
            << c.program << ": " << why;
        if (!c.fault.empty()) {
            EXPECT_EQ(why.find("extension program " + c.program +
                               " is not safe to run as uid 65534 (nobody): " + c.fault),
                      0u)
                << why;
            EXPECT_NE(why.find(c.fix), std::string::npos) << why;
        }
    }
}

// pelkvpnd itself, started for the user with a program in a folder that
// user owns, ends at once with status 1 and the reason on its standard
// error.
TEST_F(Launching, PelkvpndEndsAtItsStartWithAProgramInAFolderOfTheUsers) {
    const RootsFolder top;
    ASSERT_EQ(::mkdir(top.file("users").c_str(), 0755), 0);
    ASSERT_EQ(::chown(top.file("users").c_str(), kNobody, kNobody), 0);
    const std::string program = top.file("users/provider");
    std::filesystem::copy_file(PELK_FAKE_PROVIDER_PATH, program);
    ASSERT_EQ(::chmod(program.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
    int status = 0;
    bool ended = false;
    const std::string said = run_pelkvpnd(
        PELK_VPND_PATH, {"--user", std::to_string(kNobody), "--provider", program, "--dns", "none"},
        tmp_.path(), &status, &ended);
    EXPECT_TRUE(ended) << "pelkvpnd served with " << program;
    ASSERT_TRUE(WIFEXITED(status)) << said;
    EXPECT_EQ(WEXITSTATUS(status), 1) << said;
    EXPECT_NE(said.find("pelkvpnd: extension program " + program +
                        " is not safe to run as uid 65534 (nobody): folder " + top.file("users") +
                        " (mode 0755, owner 65534, group 65534) does not belong to root"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("and name it with --provider"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(tmp_.file("run/") + ne::kServiceSocketName));
}

// Started by a bare name (found through PATH, or from its own folder), the
// service still takes the extension beside its own file: the program it
// checks is named by an absolute path. The state folder here is refused
// after that check, so that the service ends either way.
TEST_F(Launching, PelkvpndStartedByABareNameChecksTheExtensionBesideItsFile) {
    const std::string home = tmp_.file("home");
    ASSERT_EQ(::mkdir(home.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
    int status = 0;
    bool ended = false;
    const std::string said = run_pelkvpnd(
        "pelkvpnd", {"--user", std::to_string(kNobody), "--dns", "none"}, home, &status, &ended);
    ASSERT_TRUE(ended) << said;
    EXPECT_EQ(said.find("not an absolute path"), std::string::npos) << said;
    const std::string beside =
        std::filesystem::path(PELK_VPND_PATH).parent_path().string() + "/pelkclient-vpn";
    // Either the checkout's folders pass the program check and the state
    // folder is refused, or the check names the program by its whole path.
    EXPECT_TRUE(said.find("state folder refused: " + home) != std::string::npos ||
                said.find("extension program " + beside + " ") != std::string::npos)
        << said;
}

// A program the user comes to read through an access list after the
// service started: the extension's own check, as the user, refuses every
// start with the path, the user and the fix, and no tunnel connects.
TEST_F(Launching, AProgramTheUserCanReadThroughAnAccessListIsRefusedAtEachStart) {
    const std::string program = install_provider();
    LogLines log;
    start_with(program, kNobody);
    ASSERT_TRUE(grant_through_access_list(program, kNobody)) << std::strerror(errno);
    ManagerPtr m = save("office");
    NEError error;
    const bool started = m->connection().start_vpn_tunnel(Dictionary{}, &error);
    const std::string line = "pelkvpnd: starting the extension: extension program " + program +
                             " can be read by uid 65534 (nobody) (through an access list?): "
                             "refused; take its access list away and make it unreadable to that "
                             "user (setfacl -b " +
                             program + " && chmod 0711 " + program + ")";
    EXPECT_TRUE(log.wait_for("extension ended (127, before its start completed): " + line))
        << log.all();
    ASSERT_TRUE(wait_status(NEVPNStatus::kDisconnected, started ? 2 : 1));
    const std::vector<NEVPNStatus> seen = statuses_.values();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), NEVPNStatus::kConnected), 0);
    // Without the access list the same program connects.
    ASSERT_EQ(::removexattr(program.c_str(), "system.posix_acl_access"), 0);
    ASSERT_EQ(::chmod(program.c_str(), 0711), 0);
    ASSERT_TRUE(m->connection().start_vpn_tunnel(Dictionary{}, &error)) << describe(error);
    ASSERT_TRUE(wait_status(NEVPNStatus::kConnected));
    m->connection().stop_vpn_tunnel();
    ASSERT_TRUE(wait_status(NEVPNStatus::kDisconnected, started ? 3 : 2));
}

// While a racer keeps exchanging the program with another one (readable,
// so refused by the checks), every extension that runs is the file that
// was checked: the child executes the descriptor, not the path again.
TEST_F(Launching, TheProgramRunIsTheFileThatWasChecked) {
    const RootsFolder bin;
    const std::string program = bin.file("provider");
    const std::string other = bin.file("other");
    std::filesystem::copy_file("/bin/true", program);
    ASSERT_EQ(::chmod(program.c_str(), 0711), 0);
    constexpr int kOtherRan = 3;
    write_program(other, "#!/bin/sh\nexit " + std::to_string(kOtherRan) + "\n", 0755);
    ne::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(null);
    ne::LinuxProviderLauncher launcher(
        ne::LaunchSpec{program, kNobody, kNobody, tmp_.path(), null.get()});
    LogLines quiet;
    std::atomic<bool> racing{true};
    std::thread racer([&] {
        while (racing.load(std::memory_order_relaxed)) {
            (void)::renameat2(AT_FDCWD, program.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
        }
    });
    // Until the race has been seen both ways: refused when the readable
    // one was checked, run when the other was (a refusal takes no fork, so
    // most launches end in one when the racer is quick).
    constexpr int kRuns = 100;
    constexpr int kMostLaunches = 20000;
    int ran = 0;
    int refused = 0;
    int other_ran = 0;
    int launches = 0;
    for (; launches < kMostLaunches && (ran < kRuns || refused == 0); ++launches) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ::close(pair[0]);
        std::string why;
        std::unique_ptr<ne::ProviderProcess> process = launcher.launch(ne::UniqueFd(pair[1]), &why);
        if (!process) {
            EXPECT_NE(why.find("can be read by uid 65534"), std::string::npos) << why;
            ++refused;
            continue;
        }
        int status = -1;
        ASSERT_TRUE(process->reap(&status));
        EXPECT_TRUE(status == 0 || status == kOtherRan) << status;
        ++(status == kOtherRan ? other_ran : ran);
    }
    racing = false;
    racer.join();
    std::printf("%d launches: %d ran the checked program, %d refused, %d ran the other\n", launches,
                ran, refused, other_ran);
    EXPECT_EQ(other_ran, 0);
    EXPECT_GE(ran, kRuns);
    EXPECT_GE(refused, 1);
}

TEST_F(Launching, AnExtensionThatEndsBeforeItsStartIsReportedWithItsLastLine) {
    struct Case {
        const char *name;
        // Empty: the fake extension, told to end.
        std::string script;
        std::string report;
        std::string last_line;
    };
    const std::string exec_failed =
        "pelkvpnd: starting the extension: " + tmp_.file("provider") + " failed (errno 2)";
    const std::vector<Case> cases = {
        {"says why", "",
         "extension ended (3, before its start completed): cannot load libexample.so",
         "cannot load libexample.so"},
        {"cannot be executed", "#!/nonexistent/interpreter\n",
         "extension ended (127, before its start completed): " + exec_failed, exec_failed},
    };
    size_t ended = 0;
    for (const Case &c : cases) {
        std::filesystem::remove(tmp_.file("provider"));
        if (c.script.empty()) {
            std::filesystem::copy_file(PELK_FAKE_PROVIDER_PATH, tmp_.file("provider"));
            ASSERT_EQ(::chmod(tmp_.file("provider").c_str(), 0711), 0);
            make_provider_end(3, 1, "starting\ncannot load libexample.so\n");
        } else {
            write_program(tmp_.file("provider"), c.script, 0711);
        }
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

// What the service passed on of the extension's standard error (in the
// file path): the extension's own text, and the notices of what was dropped
// taken out of it and summed.
struct PassedOn {
    std::string passed;
    size_t dropped = 0;
    size_t reports = 0;
};

PassedOn read_passed_on(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::regex report(
        "pelkvpnd: ([0-9]+) bytes of the extension's output dropped "
        "\\(more than [0-9]+ bytes at once\\)\n");
    PassedOn out;
    size_t from = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), report); it != std::sregex_iterator();
         ++it) {
        out.dropped += std::stoul((*it)[1].str());
        ++out.reports;
        out.passed += text.substr(from, static_cast<size_t>(it->position()) - from);
        from = static_cast<size_t>(it->position() + it->length());
    }
    out.passed += text.substr(from);
    return out;
}

// An extension that floods its standard error: the service passes on what
// the allowance holds, drops the rest, and says how much it dropped.
TEST_F(Launching, TheExtensionsStandardErrorIsPassedOnWithinABound) {
    constexpr size_t kLine = 1024;
    constexpr size_t kLines = 16 * 1024;
    const std::string program = install_provider();
    // Lines of eight letters in turn: none like one of the few before it,
    // so that the bound, not the count of repeats, is what holds them.
    const std::string letters = "abcdefgh";
    std::string eight;
    for (const char c : letters) {
        eight += std::string(kLine - 1, c) + "\n";
    }
    make_provider_end(3, kLines / letters.size(), eight);
    const std::string captured = tmp_.file("service-stderr");
    ne::UniqueFd out(::open(captured.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(out);
    LogLines log;
    const auto began = std::chrono::steady_clock::now();
    start_with(program, kNobody, out.get());
    ManagerPtr m = save("office");
    NEError error;
    const bool started = m->connection().start_vpn_tunnel(Dictionary{}, &error);
    EXPECT_TRUE(log.wait_for("extension ended (3")) << log.all();
    ASSERT_TRUE(wait_status(NEVPNStatus::kDisconnected, started ? 2 : 1));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
            .count();
    // The writer of the file, the launcher's queue, ends with the service.
    TearDown();
    const PassedOn out_text = read_passed_on(captured);
    EXPECT_GE(out_text.reports, 1u);
    EXPECT_EQ(out_text.passed.size() + out_text.dropped, kLine * kLines)
        << out_text.reports << " reports";
    EXPECT_LE(out_text.passed.size(),
              ne::kOutputBurst + ne::kOutputRate * static_cast<size_t>(seconds + 1));
    EXPECT_EQ(out_text.passed.find_first_not_of(letters + "\n"), std::string::npos);
}

// An extension writing to its standard error, or its standard output, as
// fast as it can for some seconds: besides the allowance, at most one
// notice a second (and one at the end) is passed on, and together they tell
// every byte dropped.
TEST(ExtensionOutput, AFloodIsToldInBoundedNoticesThatSumWhatWasDropped) {
    constexpr size_t kLine = 1024;
    constexpr size_t kChunk = 64 * kLine;
    constexpr size_t kChunks = 4 * 1024;  // 256 MiB: some seconds under the sanitizers
    // Lines of letters in turn, none the same as the one before it: the
    // bound, not the count of repeats, is what holds them.
    const std::string letters = "abcdefgh";
    std::string chunk;
    for (size_t i = 0; chunk.size() < kChunk; ++i) {
        chunk += std::string(kLine - 1, letters[i % letters.size()]) + "\n";
    }
    for (const int descriptor : {STDERR_FILENO, STDOUT_FILENO}) {
        SCOPED_TRACE("descriptor " + std::to_string(descriptor));
        TempDir tmp;
        ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
        {
            std::ofstream(tmp.file("fake-provider-exit"))
                << 0 << " " << kChunks << " " << descriptor << "\n"
                << chunk;
        }
        const std::string captured = tmp.file("service-stderr");
        ne::UniqueFd out(::open(captured.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        ASSERT_TRUE(out);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ne::UniqueFd ours(pair[0]);
        // The service's own identity: the flood's bound does not depend on it.
        auto launcher = std::make_unique<ne::LinuxProviderLauncher>(ne::LaunchSpec{
            PELK_FAKE_PROVIDER_PATH, ::geteuid(), ::getegid(), tmp.path(), out.get()});
        std::string why;
        const auto began = std::chrono::steady_clock::now();
        std::unique_ptr<ne::ProviderProcess> process =
            launcher->launch(ne::UniqueFd(pair[1]), &why);
        ASSERT_TRUE(process) << why;
        // The loop's part: read whenever there is output, until it ends.
        bool more = true;
        while (more) {
            pollfd p{process->output_fd(), POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, static_cast<int>(kEventBound.count() * 1000)), 1);
            more = process->read_output();
        }
        int status = -1;
        ASSERT_TRUE(process->reap(&status));
        EXPECT_EQ(status, 0);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        // The file's writer, the launcher's queue, ends with the last of them.
        process.reset();
        launcher.reset();
        const PassedOn text = read_passed_on(captured);
        std::printf(
            "flood of %zu MiB on descriptor %d read in %.2f s: %zu bytes passed on, "
            "%zu notices\n",
            kChunk * kChunks >> 20, descriptor, seconds, text.passed.size(), text.reports);
        const size_t whole_seconds = static_cast<size_t>(seconds) + 1;
        EXPECT_GE(text.reports, 1u);
        EXPECT_LE(text.reports, whole_seconds + 1) << seconds << " s";
        EXPECT_EQ(text.passed.size() + text.dropped, kChunk * kChunks)
            << text.reports << " notices";
        EXPECT_LE(text.passed.size(), ne::kOutputBurst + ne::kOutputRate * whole_seconds);
        const size_t other = text.passed.find_first_not_of(letters + "\n");
        EXPECT_EQ(other, std::string::npos)
            << text.passed.substr(other == std::string::npos ? 0 : other, 300);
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
    const std::string program = install_provider();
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

// What a process of the configured user got of the extensions it found
// while sweeping new process ids.
struct Sweep {
    int seen = 0;      // extensions tried, by process id
    int taken = 0;     // descriptor 3 taken with pidfd_getfd
    int attached = 0;  // PTRACE_SEIZE accepted
    int memory = 0;    // /proc/PID/mem opened
};

// A process of uid that, between go() and pause(), tries every child of
// parent, read from the children lists of parent's threads: the moment an
// extension is forked, through its exec, to its first own instructions and
// on. The lists name a child however many other processes the machine
// starts meanwhile.
class PidSweeper {
public:
    PidSweeper(uid_t uid, pid_t parent) {
        int control[2];
        int result[2];
        if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(control[1]);
            ::close(result[0]);
            const Sweep s = sweep(uid, parent, control[0], result[1]);
            (void)!::write(result[1], &s, sizeof s);
            ::_exit(0);
        }
        ::close(control[0]);
        ::close(result[1]);
        control_ = ne::UniqueFd(control[1]);
        result_ = ne::UniqueFd(result[0]);
    }

    ~PidSweeper() {
        if (pid_ > 0) {
            finish();
        }
    }

    bool started() const { return pid_ > 0; }

    void go() { (void)!::write(control_.get(), "g", 1); }
    // Returns once the sweep has stopped trying: how many extensions it has
    // tried so far, or -1.
    int pause() {
        int seen = -1;
        if (::write(control_.get(), "p", 1) != 1 ||
            ::read(result_.get(), &seen, sizeof seen) != static_cast<ssize_t>(sizeof seen)) {
            return -1;
        }
        return seen;
    }

    // Stops the sweep (a tracer it became lets go as it ends).
    Sweep finish() {
        Sweep s;
        control_.reset();
        if (::read(result_.get(), &s, sizeof s) != static_cast<ssize_t>(sizeof s)) {
            s.seen = -1;
        }
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return s;
    }

private:
    // Nothing below allocates or locks: the test process has threads.

    // Calls each(pid) for every child of parent's threads. Nothing that
    // allocates: getdents64 and reads into buffers on the stack.
    template <typename Each>
    static void for_each_child(pid_t parent, Each each) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(parent));
        const int tasks = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (tasks < 0) {
            return;
        }
        alignas(8) char entries[4096];
        for (;;) {
            const long n = ::syscall(SYS_getdents64, tasks, entries, sizeof entries);
            if (n <= 0) {
                break;
            }
            for (long at = 0; at < n;) {
                // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
                unsigned short reclen = 0;
                std::memcpy(&reclen, entries + at + 16, sizeof reclen);
                const char *name = entries + at + 19;
                at += reclen;
                if (name[0] < '0' || name[0] > '9') {
                    continue;
                }
                char children_path[96];
                std::snprintf(children_path, sizeof children_path, "/proc/%d/task/%s/children",
                              static_cast<int>(parent), name);
                const int fd = ::open(children_path, O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    continue;
                }
                char list[1024];
                const ssize_t got = ::read(fd, list, sizeof list - 1);
                ::close(fd);
                if (got <= 0) {
                    continue;
                }
                list[got] = '\0';
                // "pid pid ... ": each followed by a space.
                for (char *p = list; *p != '\0';) {
                    char *end = nullptr;
                    const long pid = std::strtol(p, &end, 10);
                    if (end == p) {
                        break;
                    }
                    each(static_cast<pid_t>(pid));
                    p = end;
                }
            }
        }
        ::close(tasks);
    }

    static void attack(pid_t pid, Sweep &s) {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd >= 0) {
            const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, 3, 0));
            if (fd >= 0) {
                ++s.taken;
                ::close(fd);
            }
            ::close(pidfd);
        }
        if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0) {
            ++s.attached;
        }
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/mem", static_cast<int>(pid));
        const int mem = ::open(path, O_RDONLY | O_CLOEXEC);
        if (mem >= 0) {
            ++s.memory;
            ::close(mem);
        }
    }

    static Sweep sweep(uid_t uid, pid_t parent, int control, int result) {
        Sweep s;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0) {
            s.seen = -1;
            return s;
        }
        pid_t counted[32] = {};
        size_t next_counted = 0;
        bool sweeping = false;
        for (;;) {
            pollfd p{control, POLLIN, 0};
            if (::poll(&p, 1, sweeping ? 0 : -1) != 0) {
                char order = 0;
                if (::read(control, &order, 1) != 1) {
                    break;
                }
                sweeping = order == 'g';
                if (!sweeping) {
                    (void)!::write(result, &s.seen, sizeof s.seen);
                }
                continue;
            }
            for_each_child(parent, [&](pid_t pid) {
                if (pid == ::getpid()) {
                    return;
                }
                if (std::find(std::begin(counted), std::end(counted), pid) == std::end(counted)) {
                    counted[next_counted++ % std::size(counted)] = pid;
                    ++s.seen;
                }
                attack(pid, s);
            });
        }
        return s;
    }

    pid_t pid_ = -1;
    ne::UniqueFd control_;
    ne::UniqueFd result_;
};

TEST_F(Launching, TheConfiguredUserCannotReachTheExtensionFromItsExecOn) {
    // The sweep reads the children lists, so it finds an extension however
    // busy the machine is (300 of 300 under a load of 28 with eight processes
    // forking in a loop); one it misses ran start to end while the sweep had
    // no processor.
    constexpr int kStarts = 150;
    constexpr int kSeen = kStarts * 2 / 3;
    const std::string program = install_provider();
    start_with(program, kNobody);
    ManagerPtr m = save("office");
    PidSweeper sweeper(kNobody, ::getpid());
    ASSERT_TRUE(sweeper.started());
    int starts = 0;
    for (; starts < kStarts; ++starts) {
        NEError error;
        const size_t n = static_cast<size_t>(starts);
        // An extension the sweep attached to ends only when the sweep does.
        sweeper.go();
        if (!m->connection().start_vpn_tunnel(Dictionary{}, &error) ||
            !wait_status(NEVPNStatus::kConnected, n + 1)) {
            ADD_FAILURE() << "start " << starts << ": " << describe(error);
            break;
        }
        // Not at its end: there LeakSanitizer (in the test build) makes the
        // extension dumpable for its own tracer.
        ASSERT_GE(sweeper.pause(), 0);
        m->connection().stop_vpn_tunnel();
        if (!wait_status(NEVPNStatus::kDisconnected, n + 2)) {
            ADD_FAILURE() << "stop " << starts;
            break;
        }
    }
    const Sweep s = sweeper.finish();
    // The sweep found many of the extensions and got nothing of any.
    EXPECT_GE(s.seen, kSeen) << starts << " starts";
    EXPECT_EQ(s.taken, 0) << s.seen << " extensions tried";
    EXPECT_EQ(s.attached, 0) << s.seen << " extensions tried";
    EXPECT_EQ(s.memory, 0) << s.seen << " extensions tried";
}

}  // namespace
}  // namespace pelk::ios::test
