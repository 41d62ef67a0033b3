#include "ios_layer/network_extension/service/launcher_linux.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/network_extension/packet_tunnel_provider.h"

namespace pelk::ios::ne {
namespace {

// Where the extension finds its channel.
constexpr int kChannelFd = 3;
// The exit status of a child whose set-up before exec failed.
constexpr int kSetupFailed = 127;

class LinuxProviderProcess final : public ProviderProcess {
public:
    LinuxProviderProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    ~LinuxProviderProcess() override {
        if (!reaped_) {
            kill();
            int status;
            reap(&status);
        }
    }

    int exit_fd() const override { return pidfd_.get(); }

    bool reap(int *status) override {
        if (reaped_) {
            return true;
        }
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &st, 0);
        } while (r < 0 && errno == EINTR);
        if (r != pid_) {
            return false;
        }
        reaped_ = true;
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return true;
    }

    // The extension leads its own process group, so its helpers end with it.
    void terminate() override { signal_group(SIGTERM); }
    void kill() override { signal_group(SIGKILL); }
    long id() const override { return pid_; }

private:
    void signal_group(int sig) {
        // Right after the fork the group may not exist yet.
        if (!reaped_ && ::kill(-pid_, sig) != 0) {
            ::kill(pid_, sig);
        }
    }

    pid_t pid_;
    UniqueFd pidfd_;
    bool reaped_ = false;
};

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_child(int channel, const LaunchSpec &how, char *const argv[],
                             char *const envp[]) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (setsid() < 0) {
        _exit(kSetupFailed);
    }
    if (channel == kChannelFd) {
        if (fcntl(kChannelFd, F_SETFD, 0) != 0) {
            _exit(kSetupFailed);
        }
    } else if (dup2(channel, kChannelFd) != kChannelFd) {
        _exit(kSetupFailed);
    }
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, STDIN_FILENO) != STDIN_FILENO) {
        _exit(kSetupFailed);
    }
    if (syscall(SYS_close_range, kChannelFd + 1, ~0U, 0) != 0) {
        _exit(kSetupFailed);
    }
    if (geteuid() == 0 && how.uid != 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(how.gid, how.gid, how.gid) != 0 ||
            setresuid(how.uid, how.uid, how.uid) != 0) {
            _exit(kSetupFailed);
        }
    }
    execve(argv[0], argv, envp);
    _exit(kSetupFailed);
}

}  // namespace

bool is_runnable_program(const std::string &path, std::string *why) {
    struct stat st {};
    if (path.empty() || path[0] != '/') {
        *why = "extension program " + path + " is not an absolute path";
        return false;
    }
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(path.c_str(), X_OK) != 0) {
        *why = "extension program " + path + " cannot be run";
        return false;
    }
    return true;
}

std::unique_ptr<ProviderProcess> LinuxProviderLauncher::launch(UniqueFd channel, std::string *why) {
    if (!is_runnable_program(spec_.program, why)) {
        return nullptr;
    }
    // Everything the child needs is built before the fork.
    std::vector<std::string> env_text = {
        std::string(kProviderChannelEnv) + "=" + std::to_string(kChannelFd),
        "PELK_HOME=" + spec_.state_dir,
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
    };
    for (const char *keep : {"LANG", "LC_ALL", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                             "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char *value = ::getenv(keep)) {
            env_text.push_back(std::string(keep) + "=" + value);
        }
    }
    std::vector<char *> envp;
    for (std::string &e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string program = spec_.program;
    char *argv[] = {program.data(), nullptr};

    const pid_t pid = ::fork();
    if (pid < 0) {
        *why = std::string("fork: ") + std::strerror(errno);
        return nullptr;
    }
    if (pid == 0) {
        exec_child(channel.get(), spec_, argv, envp.data());
    }
    channel.reset();
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        *why = std::string("pidfd_open: ") + std::strerror(errno);
        ::kill(pid, SIGKILL);
        int st;
        ::waitpid(pid, &st, 0);
        return nullptr;
    }
    foundation_log(LogLevel::kNotice, "pelkvpnd: extension %s started as process %d",
                   spec_.program.c_str(), static_cast<int>(pid));
    return std::make_unique<LinuxProviderProcess>(pid, std::move(pidfd));
}

}  // namespace pelk::ios::ne
