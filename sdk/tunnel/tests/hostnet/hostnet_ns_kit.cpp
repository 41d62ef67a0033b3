/*
 * Lets tests change network and mount state in a throwaway child process. The child unshares its
 * namespaces, runs the test body and sends its failures back through a pipe as text, which the
 * parent turns into a failure of its own. Programs are spawned by absolute path with their output
 * captured, and the helpers for the ip tool build on that, so they act on whatever namespace the
 * calling process is in. A separate probe tells beforehand whether the machine allows any of this.
 */
#include "sdk/tunnel/tests/hostnet/hostnet_ns_kit.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/write_all.h"

namespace pelk::hostnet::test {
namespace {

const char *ip_path() {
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(p, X_OK) == 0) {
            return p;
        }
    }
    return nullptr;
}

using pelk::write_all;

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A signal may interrupt the read, which is then retried. Any other error ends the loop
        // like end of file and returns what has arrived so far.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

// The child's new failures, one per paragraph.
std::string failures_since(int first) {
    const ::testing::TestResult *r =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    std::string report;
    for (int i = first; i < r->total_part_count(); ++i) {
        const ::testing::TestPartResult &p = r->GetTestPartResult(i);
        if (p.failed()) {
            report += std::string(p.file_name() != nullptr ? p.file_name() : "?") + ":" +
                      std::to_string(p.line_number()) + ": " + p.message() + "\n";
        }
    }
    return report;
}

}  // namespace

std::string why_no_namespaces() {
    if (geteuid() != 0) {
        return "needs root: the test makes network and mount namespaces, veth pairs and TUN "
               "devices of its own";
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) {
        return "no /dev/net/tun";
    }
    if (ip_path() == nullptr) {
        return "no ip tool (iproute2)";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Tried in a child because unshare would move the test process itself. _exit skips the
        // exit handlers and buffered output inherited from the parent.
        _exit(unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return "network and mount namespaces are not available here";
    }
    return "";
}

void run_isolated(int flags, const std::function<void()> &body) {
    int pipe_fd[2];
    ASSERT_EQ(pipe2(pipe_fd, O_CLOEXEC), 0);
    // The child inherits the results recorded so far. With 2 parts before the fork, it reports
    // from index 2 on, so older failures are not counted twice.
    const int first =
        ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    // Output still buffered at the fork would be printed by both processes.
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipe_fd[0]);
        // Mounts are made private after unshare and before the body, because a new mount namespace
        // can still share propagation with the old one and a bind mount could then show up on the
        // host.
        if (unshare(flags) != 0) {
            ADD_FAILURE() << "unshare: " << std::strerror(errno);
        } else if ((flags & CLONE_NEWNS) != 0 &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ADD_FAILURE() << "private mounts: " << std::strerror(errno);
        } else {
            // A failed ASSERT in the body returns from the body only, so the report below is still
            // written.
            body();
        }
        (void)write_all(pipe_fd[1], failures_since(first));
        std::fflush(nullptr);
        // Leaves without unwinding, so objects of the caller, such as a TempDir, are not destroyed
        // by the child as well.
        _exit(0);
    }
    // The parent must drop its own write end, or read_all would never see end of file.
    close(pipe_fd[1]);
    // Read before waiting: a child whose report overfills the pipe would block in write while the
    // parent blocked in waitpid.
    const std::string report = read_all(pipe_fd[0]);
    close(pipe_fd[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Catches a child that crashed before it could send a report.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the isolated child ended with status " << status;
    if (!report.empty()) {
        ADD_FAILURE() << "in the isolated child:\n" << report;
    }
}

RunResult run_program(const std::vector<std::string> &args) {
    RunResult result;
    if (args.empty() || args[0].empty() || args[0][0] != '/') {
        return result;
    }
    std::vector<char *> argv;
    for (const std::string &a : args) {
        // The pointers refer to the strings in args, which outlive the spawn.
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char locale[] = "LC_ALL=C";
    char *env[] = {path, locale, nullptr};
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicate on descriptor 1 loses close-on-exec, so the program keeps it while both
    // original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return result;
    }
    result.out = read_all(out[0]);
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

RunResult ip(const std::vector<std::string> &args) {
    // With no tool found, the fallback path keeps the list valid and the spawn fails, leaving
    // status at -1.
    std::vector<std::string> argv = {ip_path() != nullptr ? ip_path() : "/usr/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

std::string routes() {
    return ip({"-j", "route", "show", "table", "main"}).out;
}

bool make_uplink() {
    const std::vector<std::vector<std::string>> steps = {
        {"link", "set", "lo", "up"},
        {"link", "add", "pv0", "type", "veth", "peer", "name", "pv1"},
        {"addr", "add", "198.18.0.2/24", "dev", "pv0"},
        {"link", "set", "pv0", "up"},
        {"link", "set", "pv1", "up"},
        {"route", "add", "default", "via", "198.18.0.1", "dev", "pv0", "metric", "100"},
    };
    for (const auto &step : steps) {
        if (ip(step).status != 0) {
            std::string joined;
            for (const auto &s : step) {
                joined += s + " ";
            }
            ADD_FAILURE() << "ip " << joined << "failed";
            return false;
        }
    }
    return true;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_file(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    return static_cast<bool>(out);
}

}  // namespace pelk::hostnet::test
