#include "ios_layer/network_extension/service/launcher_linux.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/network_extension/packet_tunnel_provider.h"
#include "ios_layer/network_extension/service/engine_processes.h"
#include "ios_layer/network_extension/service/extension_output.h"
#include "platform/base/folder_rule.h"

namespace pelk::ios::ne {
namespace {

// Where the extension finds its channel.
constexpr int kChannelFd = 3;
// The exit status of a child whose set-up before exec failed.
constexpr int kSetupFailed = 127;

// Of the extension's output, the service keeps the line being
// written up to this length.
constexpr size_t kMaxKeptLine = 512;
// Reads of the extension's output each time the loop finds it
// readable (4 KiB each).
constexpr size_t kReadsPerWake = 64;

class LinuxProviderProcess final : public ProviderProcess {
public:
    LinuxProviderProcess(pid_t pid, UniqueFd pidfd, UniqueFd output,
                         std::shared_ptr<OutputQueue> output_to)
        : pid_(pid),
          pidfd_(std::move(pidfd)),
          output_(std::move(output)),
          relay_(std::move(output_to)),
          engine_(EngineProcesses::shared().add(pid_, pidfd_.get())) {
        watch_due();
    }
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
        engine_.reset();
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return true;
    }

    // The extension leads its own process group, so its helpers end with it.
    void terminate() override { signal_group(SIGTERM); }
    void kill() override { signal_group(SIGKILL); }
    long id() const override { return pid_; }

    int output_fd() const override { return output_watch_ ? output_watch_.get() : output_.get(); }

    bool read_output() override {
        char buf[4096];
        // The descriptor stays open until the process object goes, so that
        // its number is not reused while the loop may still watch it. An
        // extension that writes without pause gets a share of the loop, not
        // all of it: the loop comes back while more is waiting. The share
        // holds more than a pipe, so an ended extension's output is taken
        // whole.
        tell_due();
        for (size_t reads = 0; output_ && !output_ended_; ++reads) {
            if (reads == kReadsPerWake) {
                arm_due();
                return true;
            }
            const ssize_t n = ::read(output_.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                arm_due();
                return true;
            }
            if (n <= 0) {
                output_ended_ = true;
                relay_.end(std::chrono::steady_clock::now());
                break;
            }
            const std::string_view text(buf, static_cast<size_t>(n));
            relay_.take(text, std::chrono::steady_clock::now());
            keep_lines(text);
        }
        return false;
    }

    std::string last_output_line() const override {
        return current_.empty() ? last_line_ : current_;
    }

private:
    // The loop watches one descriptor for the output: readable when the
    // extension wrote, and when a count of what was left out, or a line
    // without its ending, is due although nothing more came (a timer beside
    // the pipe, under one epoll of their own). Without it, they wait for the
    // next output.
    void watch_due() {
        UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
        UniqueFd watch(::epoll_create1(EPOLL_CLOEXEC));
        if (!timer || !watch || !output_) {
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        if (::epoll_ctl(watch.get(), EPOLL_CTL_ADD, output_.get(), &ev) != 0 ||
            ::epoll_ctl(watch.get(), EPOLL_CTL_ADD, timer.get(), &ev) != 0) {
            return;
        }
        due_timer_ = std::move(timer);
        output_watch_ = std::move(watch);
    }

    void tell_due() {
        if (!due_timer_) {
            return;
        }
        uint64_t expirations = 0;
        (void)!::read(due_timer_.get(), &expirations, sizeof expirations);
        relay_.tell_due(std::chrono::steady_clock::now());
    }

    void arm_due() {
        if (!due_timer_) {
            return;
        }
        itimerspec when{};
        if (const auto due = relay_.due()) {
            const auto wait = std::max<std::chrono::steady_clock::duration>(
                *due - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
            when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        (void)::timerfd_settime(due_timer_.get(), 0, &when, nullptr);
    }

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
    UniqueFd due_timer_;
    UniqueFd output_watch_;
    ExtensionOutput relay_;
    std::string current_;
    std::string last_line_;
    bool output_ended_ = false;
    bool reaped_ = false;
    // The process's sockets are the engine's while it runs.
    EngineProcesses::Entry engine_;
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

// Only async-signal-safe calls between fork and exec. program: the
// descriptor of the file to execute, or -1 to execute argv[0].
// refused_readable: the line that says, with the path, the user and the
// fix, that the user can read the program.
[[noreturn]] void exec_child(int channel, int output, int program, const LaunchSpec &how,
                             const std::string &refused_readable, char *const argv[],
                             char *const envp[]) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // Standard error first, so that every later failure is heard. Standard
    // output goes the same way: the service's own would take it unbounded.
    if (dup2(output, STDERR_FILENO) != STDERR_FILENO ||
        dup2(output, STDOUT_FILENO) != STDOUT_FILENO) {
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
    // The rest end at the exec; the program's own descriptor is needed
    // until then.
    if (syscall(SYS_close_range, kChannelFd + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        setup_failed("close_range");
    }
    if (geteuid() == 0 && how.uid != 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(how.gid, how.gid, how.gid) != 0 ||
            setresuid(how.uid, how.uid, how.uid) != 0) {
            setup_failed("the change to the configured user");
        }
    }
    if (program >= 0) {
        // The kernel's own answer, with the user's identity, access lists
        // included: a program the user can read would leave the process
        // open to the user from its exec on.
        if (syscall(SYS_faccessat2, program, "", R_OK, AT_EMPTY_PATH | AT_EACCESS) == 0) {
            (void)!::write(STDERR_FILENO, refused_readable.data(), refused_readable.size());
            _exit(kSetupFailed);
        }
        syscall(SYS_execveat, program, "", argv, envp, AT_EMPTY_PATH);
    } else {
        execve(argv[0], argv, envp);
    }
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

std::string unreadable_fix(const std::string &path) {
    return "make it root's and unreadable to that user (chown root:root " + path +
           " && chmod 0711 " + path + ")";
}

std::string access_list_fix(const std::string &path) {
    return "take its access list away and make it unreadable to that user (setfacl -b " + path +
           " && chmod 0711 " + path + ")";
}

// True when the file st at path neither belongs to uid nor can be read by
// uid:gid; else the reason with the fix.
bool unreadable_by(const struct stat &st, const std::string &path, uid_t uid, gid_t gid,
                   std::string *why) {
    std::string fault;
    if (st.st_uid == uid) {
        fault = "belongs to " + user_name(uid) + ", who may make it readable";
    } else if (permits(st, uid, gid, 4)) {
        fault = "can be read by " + user_name(uid);
    } else {
        return true;
    }
    *why = "extension program " + path + " (" + describe_mode(st) + ") " + fault +
           ": that user could take the extension's channel while it starts; " +
           unreadable_fix(path);
    return false;
}

// Does root alone decide what st (a folder or the program) holds?
bool only_root_changes(const struct stat &st) {
    return st.st_uid == 0 && !pelk::others_may_write(st);
}

std::string not_roots_alone(const struct stat &st) {
    return "(" + describe_mode(st) + ") " +
           (st.st_uid != 0 ? "does not belong to root" : "can be written by its group or others");
}

std::string joined(const std::string &folder, const std::string &name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Pushes the components of path onto todo, the first last.
void push_components(const std::string &path, std::vector<std::string> *todo) {
    std::vector<std::string> parts;
    for (size_t start = 0; start < path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    todo->insert(todo->end(), parts.rbegin(), parts.rend());
}

// The links followed on one path at most, as the kernel allows.
constexpr int kMostLinks = 40;

enum class Walk { kFound, kMissing, kRefused };

// Walks the absolute path from / one component at a time without letting
// the kernel follow a link, each folder on the way root's alone. A link is
// followed by hand: it lies in a folder that passed, so root placed it.
// kFound: *file holds the last component (O_PATH); kMissing: a component is
// not there (only root could put it there); kRefused: the fault in *fault.
Walk walk_root_folders(const std::string &path, UniqueFd *file, std::string *fault) {
    UniqueFd at;
    std::string where;
    auto enter = [&](UniqueFd folder, std::string name) {
        struct stat st {};
        if (!folder || ::fstat(folder.get(), &st) != 0) {
            *fault = name + ": " + std::strerror(errno);
            return false;
        }
        if (!only_root_changes(st)) {
            *fault = "folder " + name + " " + not_roots_alone(st) +
                     ", so others than root could replace the program";
            return false;
        }
        at = std::move(folder);
        where = std::move(name);
        return true;
    };
    if (!enter(UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/")) {
        return Walk::kRefused;
    }
    std::vector<std::string> todo;
    push_components(path, &todo);
    int links = 0;
    while (!todo.empty()) {
        const std::string name = std::move(todo.back());
        todo.pop_back();
        if (name == ".") {
            continue;
        }
        if (name == "..") {
            const size_t slash = where.rfind('/');
            if (!enter(UniqueFd(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC)),
                       slash == 0 ? "/" : where.substr(0, slash))) {
                return Walk::kRefused;
            }
            continue;
        }
        const std::string here = joined(where, name);
        UniqueFd next(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!next && errno == ENOENT) {
            return Walk::kMissing;
        }
        if (!next || ::fstat(next.get(), &st) != 0) {
            *fault = here + ": " + std::strerror(errno);
            return Walk::kRefused;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(next.get(), "", target, sizeof target);
            if (++links > kMostLinks || n <= 0 || static_cast<size_t>(n) == sizeof target) {
                *fault = here + ": " + std::strerror(n < 0 ? errno : ELOOP);
                return Walk::kRefused;
            }
            if (target[0] == '/' &&
                !enter(UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/")) {
                return Walk::kRefused;
            }
            push_components(std::string(target, static_cast<size_t>(n)), &todo);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!enter(std::move(next), here)) {
                return Walk::kRefused;
            }
            continue;
        }
        if (!todo.empty()) {
            *fault = here + ": " + std::strerror(ENOTDIR);
            return Walk::kRefused;
        }
        *file = std::move(next);
        return Walk::kFound;
    }
    *fault = where + " is a folder";
    return Walk::kRefused;
}

// The groups the user belongs to (the primary one included).
std::vector<gid_t> groups_of(uid_t uid, gid_t gid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd *found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        return {gid};
    }
    std::vector<gid_t> groups(64);
    for (;;) {
        int n = static_cast<int>(groups.size());
        if (::getgrouplist(pw.pw_name, gid, groups.data(), &n) >= 0) {
            groups.resize(static_cast<size_t>(n));
            return groups;
        }
        groups.resize(static_cast<size_t>(n) > groups.size() ? static_cast<size_t>(n)
                                                             : groups.size() * 2);
    }
}

// Asks the kernel, in a child that has taken uid:gid and groups, whether
// that identity may read the file at fd: its modes, access lists and all.
// 1 yes, 0 no, -1 the question could not be asked.
int kernel_lets_read(int fd, uid_t uid, gid_t gid, const std::vector<gid_t> &groups) {
    constexpr int kCannotAsk = 2;
    const pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        // Async-signal-safe calls only: the caller may have threads.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0) {
            ::_exit(kCannotAsk);
        }
        if (::syscall(SYS_faccessat2, fd, "", R_OK, AT_EMPTY_PATH | AT_EACCESS) == 0) {
            ::_exit(1);
        }
        ::_exit(errno == EACCES ? 0 : kCannotAsk);
    }
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid || !WIFEXITED(status) || WEXITSTATUS(status) == kCannotAsk) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace

bool is_safe_program(const std::string &path, uid_t uid, gid_t gid, std::string *why) {
    const std::string prefix =
        "extension program " + path + " is not safe to run as " + user_name(uid) + ": ";
    if (path.empty() || path[0] != '/') {
        *why = prefix + "not an absolute path";
        return false;
    }
    UniqueFd program;
    std::string fault;
    switch (walk_root_folders(path, &program, &fault)) {
        case Walk::kMissing:
            // Not built yet: only root could put it there, and the start of
            // a tunnel reports it missing.
            return true;
        case Walk::kRefused:
            *why = prefix + fault +
                   "; install it where every folder from / down belongs to root and only root "
                   "may write (for example under /usr/local/libexec) and name it with --provider";
            return false;
        case Walk::kFound:
            break;
    }
    struct stat st {};
    if (::fstat(program.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = prefix + "not a regular file";
        return false;
    }
    if (!only_root_changes(st)) {
        *why = prefix + "the file " + not_roots_alone(st) + "; " + unreadable_fix(path);
        return false;
    }
    if (!unreadable_by(st, path, uid, gid, why)) {
        return false;
    }
    // The extension runs without supplementary groups, but a group of the
    // user's may also be what lets the user read it.
    for (const std::vector<gid_t> &groups : {std::vector<gid_t>{}, groups_of(uid, gid)}) {
        const int readable = kernel_lets_read(program.get(), uid, gid, groups);
        if (readable != 0) {
            *why =
                prefix +
                (readable < 0 ? std::string("cannot ask the kernel whether that user can read it")
                              : "the file (" + describe_mode(st) +
                                    ") can be read by that user through an access list or "
                                    "a group of the user's") +
                "; " + access_list_fix(path);
            return false;
        }
    }
    return true;
}

bool is_unreadable_program(const std::string &path, uid_t uid, gid_t gid, std::string *why) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        *why = "extension program " + path + ": " + std::strerror(errno);
        return false;
    }
    return unreadable_by(st, path, uid, gid, why);
}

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

LinuxProviderLauncher::LinuxProviderLauncher(LaunchSpec how) : spec_(std::move(how)) {
    if (spec_.output_to == STDERR_FILENO) {
        // The process's one queue for its standard error, which lives as
        // long as the process: held without an owner.
        output_to_ =
            std::shared_ptr<OutputQueue>(std::shared_ptr<OutputQueue>(), &standard_error_queue());
    } else {
        output_to_ = std::make_shared<OutputQueue>(spec_.output_to);
    }
}

std::unique_ptr<ProviderProcess> LinuxProviderLauncher::launch(UniqueFd channel, std::string *why) {
    // The identity the child will have: the configured user when the
    // service runs as root, else the service's own.
    const bool change_user = ::geteuid() == 0 && spec_.uid != 0;
    if (!is_runnable_program(spec_.program, change_user ? spec_.uid : ::geteuid(),
                             change_user ? spec_.gid : ::getegid(), why)) {
        return nullptr;
    }
    // For another user, the file checked is the file executed: taken by
    // descriptor, above the numbers the child sets up.
    UniqueFd program;
    if (change_user) {
        UniqueFd opened(::open(spec_.program.c_str(), O_PATH | O_CLOEXEC));
        struct stat st {};
        if (opened) {
            program.reset(::fcntl(opened.get(), F_DUPFD_CLOEXEC, kChannelFd + 1));
        }
        if (!program || ::fstat(program.get(), &st) != 0) {
            *why = "extension program " + spec_.program + ": " + std::strerror(errno);
            return nullptr;
        }
        if (!S_ISREG(st.st_mode)) {
            *why = "extension program " + spec_.program + ": not a regular file";
            return nullptr;
        }
        if (!unreadable_by(st, spec_.program, spec_.uid, spec_.gid, why)) {
            return nullptr;
        }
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
    std::string program_path = spec_.program;
    char *argv[] = {program_path.data(), nullptr};
    const std::string refused_readable = "pelkvpnd: starting the extension: extension program " +
                                         spec_.program + " can be read by " + user_name(spec_.uid) +
                                         " (through an access list?): refused; " +
                                         access_list_fix(spec_.program) + "\n";

    const pid_t pid = ::fork();
    if (pid < 0) {
        *why = std::string("fork: ") + std::strerror(errno);
        return nullptr;
    }
    if (pid == 0) {
        exec_child(channel.get(), output_end.get(), program.get(), spec_, refused_readable, argv,
                   envp.data());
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
    return std::make_unique<LinuxProviderProcess>(pid, std::move(pidfd), std::move(output),
                                                  output_to_);
}

}  // namespace pelk::ios::ne
