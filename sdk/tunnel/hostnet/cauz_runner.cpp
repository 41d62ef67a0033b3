#include "sdk/tunnel/hostnet/cauz_runner.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "sdk/core/log/ddm_log.h"

namespace {

std::mutex g_auz_lock;
std::atomic<NetfSpawnFn> g_spawn_hook{nullptr};

// The environment of every program the runner starts: nothing of the
// caller's leaks into it, and tools answer in the C locale.
char g_env_path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char g_env_locale[] = "LC_ALL=C";
char *const g_child_env[] = {g_env_path, g_env_locale, nullptr};

bool has_net_admin() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

std::string joined(const char *const argv[]) {
    std::string out;
    for (size_t i = 0; argv[i] != nullptr; ++i) {
        if (i != 0) {
            out.push_back(' ');
        }
        out += argv[i][0] == '\0' ? "''" : argv[i];
    }
    return out;
}

// Starts argv and waits for it: the exit status, 128 + signal number, or -1
// when the program could not be started.
int32_t spawn_and_wait(const char *const argv[]) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return -1;
    }
    bool ok = true;
    for (int fd = 0; fd <= 2 && ok; ++fd) {
        ok = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                              fd == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
    }
    ok = ok && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    pid_t pid = -1;
    // posix_spawn takes char *const[]; it does not write through them.
    ok = ok && posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char *const *>(argv),
                           g_child_env) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!ok) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

std::mutex *g_pstAUZLock = &g_auz_lock;

uint32_t CAUZ_HasAdminRights() {
    if (has_net_admin()) {
        DDM_LOG(kCauz, kDebug, "[%lu][Check user][has root rights]");
        return 1;
    }
    DDM_LOG(kCauz, kDebug, "[%lu][Check user][has not root rights]");
    return 0;
}

void CAUZ_ExecuteAsAdmin() {
    g_pstAUZLock->lock();
    if (CAUZ_HasAdminRights() == 1) {
        DDM_LOG(kCauz, kDebug, "[%lu][Get root rights][no need]");
        return;
    }
    // The right is granted to the process when it starts or never: there is
    // nothing to raise, and the change that follows will be refused.
    DDM_LOG(kCauz, kDebug, "[%lu][Get root rights][failed, errno:%d]", EPERM);
}

void CAUZ_LoggedOnUser() {
    if (CAUZ_HasAdminRights() == 1) {
        DDM_LOG(kCauz, kDebug, "[%lu][Free root rights][success]");
        return;
    }
    DDM_LOG(kCauz, kDebug, "[%lu][Free root rights][no need]");
}

void CAUZ_ExecuteFreeadmin() {
    CAUZ_LoggedOnUser();
    g_pstAUZLock->unlock();
}

uint32_t NETF_OpenCmd(const char *text, const char *const argv[]) {
    if (text == nullptr || argv == nullptr || argv[0] == nullptr) {
        return 1;
    }
    if (argv[0][0] != '/') {
        DDM_LOG(kRoute, kError, "[%lu][dns cmd failed][reason: program path is not absolute]");
        return 1;
    }
    // Buffered output must not be written twice, once by a forked child.
    (void)std::fflush(nullptr);
    DDM_LOG(kRoute, kDebug, "[%lu][dns cmd][cmd is %s]", text);
    DDM_LOG(kRoute, kDebug, "[%lu][dns cmd][run %s]", joined(argv).c_str());
    const NetfSpawnFn hook = g_spawn_hook.load();
    const int32_t status = hook != nullptr ? hook(argv) : spawn_and_wait(argv);
    if (status < 0) {
        DDM_LOG(kRoute, kError, "[%lu][dns cmd failed][reason: popen failed]");
        return 1;
    }
    DDM_LOG(kRoute, kDebug, "[%lu][dns cmd][cmd finish]");
    if (status != 0) {
        DDM_LOG(kRoute, kError, "[%lu][dns cmd failed][reason: exit status %d]", status);
        return 1;
    }
    return 0;
}

uint32_t NETF_RunChange(const char *text, const std::function<bool()> &change) {
    if (text == nullptr || !change) {
        return 1;
    }
    DDM_LOG(kRoute, kDebug, "[%lu][dns cmd][cmd is %s]", text);
    const bool ok = change();
    DDM_LOG(kRoute, kDebug, "[%lu][dns cmd][cmd finish]");
    return ok ? 0 : 1;
}

void NETF_SetSpawnHook(NetfSpawnFn hook) {
    g_spawn_hook.store(hook);
}
