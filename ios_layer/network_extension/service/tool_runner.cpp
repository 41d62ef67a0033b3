/*
 * Runs one program to its end in a forked child and reports its exit status. The child resets its
 * signal mask, standard input and output and descriptors before execve, while the parent waits on
 * a pidfd up to the bound, kills on expiry and then reaps.
 */
#include "ios_layer/network_extension/service/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ios_layer/network_extension/unix_socket.h"

namespace pelk::ios::ne {

int run_tool(const std::vector<std::string> &argv, std::chrono::milliseconds bound,
             std::string *why) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        *why = "no absolute tool path";
        return -1;
    }
    // execve wants writable char pointers, so they point into this copy, which must not change
    // after cargv is filled.
    std::vector<std::string> args = argv;
    std::vector<char *> cargv;
    for (std::string &a : args) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    std::string path_env = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *envp[] = {path_env.data(), nullptr};

    const pid_t pid = ::fork();
    if (pid < 0) {
        *why = std::string("fork: ") + std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        // The signal mask survives execve, so signals blocked in the service would stay blocked in
        // the tool.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0) {
            _exit(127);
        }
        // Closes everything from 3 upwards; standard error stays the service's.
        syscall(SYS_close_range, 3U, ~0U, 0);
        execve(cargv[0], cargv.data(), envp);
        // Reached only if execve failed; _exit skips the exit handlers and buffers copied from the
        // parent.
        _exit(127);
    }
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    bool finished = false;
    if (pidfd) {
        pollfd p{pidfd.get(), POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, static_cast<int>(bound.count()));
        } while (r < 0 && errno == EINTR);
        finished = r > 0;
    }
    if (!finished) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    pid_t r;
    // Also runs after a kill, so no zombie remains.
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (!finished) {
        *why = argv[0] + " did not finish within " + std::to_string(bound.count()) + " ms";
        return -1;
    }
    if (r != pid || !WIFEXITED(status)) {
        *why = argv[0] + " ended abnormally";
        return -1;
    }
    if (WEXITSTATUS(status) != 0) {
        *why = argv[0] + " exited with " + std::to_string(WEXITSTATUS(status));
    }
    return WEXITSTATUS(status);
}

}  // namespace pelk::ios::ne
