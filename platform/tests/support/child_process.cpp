/*
 * Starts external programs for tests by fork and exec and reports how they ended. RunTool collects
 * a tool's output through a pipe until end of file or the deadline, while Child hands back a
 * running program that the test stops or waits for. Both finish in WaitChild, which reaps the
 * process and kills it if it overstays. Argument vectors and descriptors are prepared before fork,
 * leaving the child little but system calls before exec, which matters when the test has other
 * threads. Once a Child's process is reaped its pid_ becomes -1, as the system may reuse the
 * number.
 */
#include "platform/tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/base/unique_fd.h"

namespace pelk_test {
namespace {

constexpr std::chrono::milliseconds kPoll{10};

// The argument vector execv wants; points into args, which must outlive it.
std::vector<char *> CArgv(std::vector<std::string> &args) {
    std::vector<char *> out;
    for (std::string &a : args) {
        out.push_back(a.data());
    }
    out.push_back(nullptr);
    return out;
}

}  // namespace

// waitpid takes no timeout, so this polls with WNOHANG every 10 ms. After a normal end or a kill
// the pid is reaped and must not be used again.
int WaitChild(pid_t pid, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // A program ended by SIGTERM (15) gives 128 + 15 = 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (r < 0) {
            return -1;
        }
        // Tested after waitpid, so even a zero bound looks once. The blocking waitpid after
        // SIGKILL keeps a zombie from staying behind.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

ToolResult RunTool(const std::vector<std::string> &argv, bool stdout_only,
                   std::chrono::milliseconds bound) {
    ToolResult result;
    int out[2];
    // O_CLOEXEC closes both pipe ends at exec; the copies made by dup2 lack the flag and stay
    // open.
    if (argv.empty() || ::pipe2(out, O_CLOEXEC) != 0) {
        return result;
    }
    std::vector<std::string> args = argv;
    std::vector<char *> cargv = CArgv(args);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        if (!stdout_only) {
            ::dup2(out[1], STDERR_FILENO);
        }
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end has to be closed before reading, or end of file would never arrive
    // and each run would last until the deadline.
    const pelk::UniqueFd read_end(out[0]);
    if (pid < 0) {
        return result;
    }
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        pollfd p{read_end.get(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remaining time is computed anew each round, so the bound covers the whole output and
        // not each read.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        result.output.append(buf, static_cast<size_t>(n));
    }
    // Also reached on a timeout, when the tool gets 5 more seconds before it is killed: with the
    // default bound of 60 s, about 65 s in all. Output read so far is kept.
    result.status = WaitChild(pid, std::chrono::seconds(5));
    return result;
}

std::string FindProgram(const std::vector<std::string> &candidates) {
    for (const std::string &p : candidates) {
        if (::access(p.c_str(), X_OK) == 0) {
            return p;
        }
    }
    return "";
}

std::string IpProgram() {
    return FindProgram({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
}

// Failures before fork are explained in *why; later ones show only as the child's exit status. A
// non-null result therefore does not prove that the program was executed.
std::unique_ptr<Child> Child::Start(const ChildLaunch &launch, std::string *why) {
    if (launch.argv.empty()) {
        *why = "no program to start";
        return nullptr;
    }
    std::vector<std::string> args = launch.argv;
    std::vector<char *> argv = CArgv(args);
    std::vector<std::string> env = launch.env;
    env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char *v = ::getenv(keep)) {
            env.push_back(std::string(keep) + "=" + v);
        }
    }
    std::vector<char *> envp = CArgv(env);
    const pelk::UniqueFd ns(launch.netns.empty() ? -1
                                                 : ::open(("/run/netns/" + launch.netns).c_str(),
                                                          O_RDONLY | O_CLOEXEC));
    if (!launch.netns.empty() && ns.get() < 0) {
        *why = "netns " + launch.netns + ": " + std::strerror(errno);
        return nullptr;
    }
    const pelk::UniqueFd log(
        launch.log_file.empty()
            ? -1
            : ::open(launch.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!launch.log_file.empty() && log.get() < 0) {
        *why = launch.log_file + ": " + std::strerror(errno);
        return nullptr;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        *why = std::string("fork: ") + std::strerror(errno);
        return nullptr;
    }
    if (pid == 0) {
        if (ns.get() >= 0 && ::setns(ns.get(), CLONE_NEWNET) != 0) {
            ::_exit(120);
        }
        const bool own_mounts = !launch.resolv_conf.empty() || !launch.hosts.empty();
        // A new mount namespace keeps the propagation type of its mounts, so without MS_PRIVATE
        // the bind mounts below could spread to the rest of the system.
        if (own_mounts && (::unshare(CLONE_NEWNS) != 0 ||
                           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
            ::_exit(121);
        }
        if (!launch.resolv_conf.empty() && ::mount(launch.resolv_conf.c_str(), "/etc/resolv.conf",
                                                   nullptr, MS_BIND, nullptr) != 0) {
            ::_exit(121);
        }
        if (!launch.hosts.empty() &&
            ::mount(launch.hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            ::_exit(121);
        }
        if (log.get() >= 0) {
            ::dup2(log.get(), STDOUT_FILENO);
            ::dup2(log.get(), STDERR_FILENO);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(122);
    }
    return std::unique_ptr<Child>(new Child(pid));
}

bool Child::Running() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    // The exit status is dropped here, so a later Stop or Wait returns -1.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

int Child::Stop(std::chrono::milliseconds bound) {
    // Guards the kill below: kill with pid -1 would signal every process the caller may signal.
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, SIGTERM);
    const int status = WaitChild(pid_, bound);
    pid_ = -1;
    return status;
}

int Child::Wait(std::chrono::milliseconds bound) {
    if (pid_ <= 0) {
        return -1;
    }
    const int status = WaitChild(pid_, bound);
    pid_ = -1;
    return status;
}

// May block for Stop's default 30 s; does nothing once the process was reaped.
Child::~Child() {
    Stop();
}

std::string NamespacesUnavailable(const std::string &need_root) {
    if (::geteuid() != 0) {
        return need_root;
    }
    if (IpProgram().empty()) {
        return "no ip program (iproute2)";
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
        return "no /dev/net/tun";
    }
    return "";
}

}  // namespace pelk_test
