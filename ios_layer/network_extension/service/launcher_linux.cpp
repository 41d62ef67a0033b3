#include "ios_layer/network_extension/service/launcher_linux.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/network_extension/packet_tunnel_provider.h"

namespace pelk::ios::ne {
namespace {

// Where the extension finds its channel.
constexpr int kChannelFd = 3;
// The exit status of a child whose set-up before exec failed.
constexpr int kSetupFailed = 127;

// Of the extension's standard error, the service keeps the line being
// written up to this length.
constexpr size_t kMaxKeptLine = 512;

class LinuxProviderProcess final : public ProviderProcess {
public:
    LinuxProviderProcess(pid_t pid, UniqueFd pidfd, UniqueFd output)
        : pid_(pid), pidfd_(std::move(pidfd)), output_(std::move(output)) {}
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

    int output_fd() const override { return output_.get(); }

    bool read_output() override {
        char buf[4096];
        // The descriptor stays open until the process object goes, so that
        // its number is not reused while the loop may still watch it.
        while (output_ && !output_ended_) {
            const ssize_t n = ::read(output_.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return true;
            }
            if (n <= 0) {
                output_ended_ = true;
                break;
            }
            // Where the extension's lines went before: the service's own
            // standard error.
            size_t done = 0;
            while (done < static_cast<size_t>(n)) {
                const ssize_t w = ::write(STDERR_FILENO, buf + done, static_cast<size_t>(n) - done);
                if (w <= 0 && errno != EINTR) {
                    break;
                }
                done += w > 0 ? static_cast<size_t>(w) : 0;
            }
            keep_lines(std::string_view(buf, static_cast<size_t>(n)));
        }
        return false;
    }

    std::string last_output_line() const override {
        return current_.empty() ? last_line_ : current_;
    }

private:
    void keep_lines(std::string_view text) {
        for (const char c : text) {
            if (c == '\n') {
                if (!current_.empty()) {
                    last_line_ = std::move(current_);
                }
                current_.clear();
            } else if (current_.size() < kMaxKeptLine) {
                current_.push_back(c);
            }
        }
    }

    void signal_group(int sig) {
        // Right after the fork the group may not exist yet.
        if (!reaped_ && ::kill(-pid_, sig) != 0) {
            ::kill(pid_, sig);
        }
    }

    pid_t pid_;
    UniqueFd pidfd_;
    UniqueFd output_;
    std::string current_;
    std::string last_line_;
    bool output_ended_ = false;
    bool reaped_ = false;
};

// Writes "pelkvpnd: <step> failed (errno N)" with async-signal-safe calls
// only, for a child whose set-up before exec failed.
void report_setup_failure(const char *step, int error) {
    char line[160];
    size_t n = 0;
    auto put = [&](const char *text) {
        while (*text != '\0' && n < sizeof line - 1) {
            line[n++] = *text++;
        }
    };
    put("pelkvpnd: starting the extension: ");
    put(step);
    put(" failed (errno ");
    char digits[12];
    size_t d = 0;
    unsigned value = static_cast<unsigned>(error);
    do {
        digits[d++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && d < sizeof digits);
    while (d > 0 && n < sizeof line - 1) {
        line[n++] = digits[--d];
    }
    put(")\n");
    (void)!::write(STDERR_FILENO, line, n);
}

[[noreturn]] void setup_failed(const char *step) {
    report_setup_failure(step, errno);
    _exit(kSetupFailed);
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_child(int channel, int output, const LaunchSpec &how, char *const argv[],
                             char *const envp[]) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // Standard error first, so that every later failure is heard.
    if (dup2(output, STDERR_FILENO) != STDERR_FILENO) {
        _exit(kSetupFailed);
    }
    if (setsid() < 0) {
        setup_failed("setsid");
    }
    if (channel == kChannelFd) {
        if (fcntl(kChannelFd, F_SETFD, 0) != 0) {
            setup_failed("the channel's descriptor");
        }
    } else if (dup2(channel, kChannelFd) != kChannelFd) {
        setup_failed("the channel's descriptor");
    }
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, STDIN_FILENO) != STDIN_FILENO) {
        setup_failed("standard input");
    }
    if (syscall(SYS_close_range, kChannelFd + 1, ~0U, 0) != 0) {
        setup_failed("close_range");
    }
    if (geteuid() == 0 && how.uid != 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(how.gid, how.gid, how.gid) != 0 ||
            setresuid(how.uid, how.uid, how.uid) != 0) {
            setup_failed("the change to the configured user");
        }
    }
    execve(argv[0], argv, envp);
    report_setup_failure(argv[0], errno);
    _exit(kSetupFailed);
}

// What the identity may do with st: 4 read, 2 write, 1 execute or search.
bool permits(const struct stat &st, uid_t uid, gid_t gid, unsigned want) {
    if (uid == 0) {
        // Root passes every check but execution, which needs some x bit.
        return want != 1 || S_ISDIR(st.st_mode) || (st.st_mode & 0111) != 0;
    }
    const unsigned shift = st.st_uid == uid ? 6 : st.st_gid == gid ? 3 : 0;
    return ((st.st_mode >> shift) & want) == want;
}

std::string user_name(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd *found = nullptr;
    std::string out = "uid " + std::to_string(uid);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        out += std::string(" (") + pw.pw_name + ")";
    }
    return out;
}

std::string describe_mode(const struct stat &st) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "mode %04o, owner %u, group %u",
                  static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_gid));
    return buf;
}

// Every folder above the file at path searchable by uid:gid; else the first
// that is not, in *where.
bool folders_searchable(const std::string &path, uid_t uid, gid_t gid, std::string *where) {
    for (size_t slash = 0; slash != std::string::npos && slash + 1 < path.size();
         slash = path.find('/', slash + 1)) {
        const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) {
            *where = folder + ": " + std::strerror(errno);
            return false;
        }
        if (!permits(st, uid, gid, 1)) {
            *where = "folder " + folder + " (" + describe_mode(st) + ") cannot be searched by it";
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_runnable_program(const std::string &path, uid_t uid, gid_t gid, std::string *why) {
    struct stat st {};
    if (path.empty() || path[0] != '/') {
        *why = "extension program " + path + " is not an absolute path";
        return false;
    }
    const std::string prefix =
        "extension program " + path + " cannot be run by " + user_name(uid) + ": ";
    if (::stat(path.c_str(), &st) != 0) {
        *why = prefix + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = prefix + "not a regular file";
        return false;
    }
    // The folders of the path as written, and of where its links lead.
    std::string where;
    char *real = ::realpath(path.c_str(), nullptr);
    const std::string resolved = real != nullptr ? real : path;
    ::free(real);
    if (!folders_searchable(path, uid, gid, &where) ||
        !folders_searchable(resolved, uid, gid, &where)) {
        *why = prefix + where;
        return false;
    }
    if (!permits(st, uid, gid, 1)) {
        *why = prefix + "the file (" + describe_mode(st) + ") is not executable by it";
        return false;
    }
    return true;
}

std::unique_ptr<ProviderProcess> LinuxProviderLauncher::launch(UniqueFd channel, std::string *why) {
    // The identity the child will have: the configured user when the
    // service runs as root, else the service's own.
    const bool change_user = ::geteuid() == 0 && spec_.uid != 0;
    if (!is_runnable_program(spec_.program, change_user ? spec_.uid : ::geteuid(),
                             change_user ? spec_.gid : ::getegid(), why)) {
        return nullptr;
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    UniqueFd output(pipe_fds[0]);
    UniqueFd output_end(pipe_fds[1]);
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
        exec_child(channel.get(), output_end.get(), spec_, argv, envp.data());
    }
    channel.reset();
    output_end.reset();
    set_nonblocking(output.get());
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
    return std::make_unique<LinuxProviderProcess>(pid, std::move(pidfd), std::move(output));
}

}  // namespace pelk::ios::ne
