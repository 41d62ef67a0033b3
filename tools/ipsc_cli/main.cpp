// pelk-ipsc-cli: starts the engine with the L2TP/IPsec controller loaded,
// reads a connection profile, sends the start request (ioctl 2) and, on
// SIGINT or SIGTERM, after --duration seconds, or (with --stop-on-failure)
// after the first failure report, the stop request (ioctl 3). Every result
// code of message types 8, 9 and 10 is printed as it arrives:
//
//   code 0x80000 type 8 module 4
//
// Usage: pelk-ipsc-cli --profile FILE --secrets FILE|- [--duration S]
//                      [--stop-on-failure] [--netns NAME] [--home DIR] [--verbose]
//                      [--cert-dir DIR] [--spi-size 4|8]
// --cert-dir names the folder of CA certificates for RSA signatures;
// --spi-size the size of the SPIs quick mode sends (peers that keep to
// RFC 2407 take 4 only). The profile and secrets formats are those of sdk/ipsec/profile. Exit
// status 0 when the connection came up ("Connect success.") and stopped
// with the exit report, 1 otherwise, 2 for bad arguments.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/base/temp_folder.h"
#include "platform/clock/vos_cputick.h"
#include "sdk/core/client/wsdk_client.h"
#include "sdk/core/client/wsdk_ids.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/ike/quick/ike_pfkey.h"
#include "sdk/ipsc_base/base/ipsc_config.h"
#include "sdk/ipsc/ctrl/ipsc_wiring.h"
#include "sdk/ipsec/profile/ipsc_profile.h"
#include "tools/ipsc_cli/binding/ipsc_engine_binding.h"

namespace {

// The engine's start mode and the extension's module mask, plus the
// controller's module (4).
constexpr uint32_t kEnvMode = 6;
constexpr uint32_t kModuleMask = 42 | sched_module_bit(SCHED_MOD_IPSC);
constexpr uint32_t kConnected = 0x8002F;
constexpr uint32_t kExit = 0xA0000;
constexpr auto kStopWait = std::chrono::seconds(40);

// The codes go here: the log facade marks each of its calls on standard
// output, which is sent to /dev/null.
FILE *g_out = stdout;
std::mutex g_mu;
std::condition_variable g_cv;
bool g_connected = false;
bool g_failed = false;
bool g_exited = false;

int32_t Quiet(uint32_t /*module*/, uint32_t /*level*/, const char * /*text*/) {
    return 0;
}

int32_t ToStderr(uint32_t module, uint32_t level, const char *text) {
    std::fprintf(stderr, "[%u/%u] %s\n", module, level, text != nullptr ? text : "");
    return 0;
}

bool IsProgress(uint32_t code) {
    return code == 0x80000 || code == 0x80016 || code == 0x80022 || code == 0x80029 ||
           code == kConnected;
}

void OnMessage(wsdk_client * /*client*/, uint32_t module, uint32_t type, uint32_t code) {
    const std::lock_guard lock(g_mu);
    std::fprintf(g_out, "code 0x%x type %u module %u\n", code, type, module);
    std::fflush(g_out);
    if (code == kConnected) {
        g_connected = true;
    } else if (code == kExit && type == CLIENT_MSGTYPE_LOGOUT) {
        g_exited = true;
    } else if (!IsProgress(code)) {
        g_failed = true;
    }
    g_cv.notify_all();
}

bool EnterNetns(const char *name) {
    const std::string path = std::string("/var/run/netns/") + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: pelk-ipsc-cli --profile FILE --secrets FILE|- [--duration S] "
                 "[--stop-on-failure] [--netns NAME] [--home DIR] [--verbose] [--cert-dir DIR] "
                 "[--spi-size 4|8]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::string profile;
    std::string secrets;
    std::string home;
    long duration = 0;
    bool stop_on_failure = false;
    bool verbose = false;
    std::string cert_dir;
    uint32_t spi_size = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--profile" && has_value) {
            profile = argv[++i];
        } else if (a == "--secrets" && has_value) {
            secrets = argv[++i];
        } else if (a == "--duration" && has_value) {
            char *end = nullptr;
            duration = std::strtol(argv[++i], &end, 10);
            if (end == nullptr || *end != '\0' || duration <= 0) {
                return Usage();
            }
        } else if (a == "--home" && has_value) {
            home = argv[++i];
        } else if (a == "--netns" && has_value) {
            if (!EnterNetns(argv[++i])) {
                std::perror("pelk-ipsc-cli: netns");
                return 2;
            }
        } else if (a == "--stop-on-failure") {
            stop_on_failure = true;
        } else if (a == "--cert-dir" && has_value) {
            cert_dir = argv[++i];
        } else if (a == "--spi-size" && has_value) {
            const std::string v = argv[++i];
            if (v != "4" && v != "8") {
                return Usage();
            }
            spi_size = v == "4" ? 4 : 8;
        } else if (a == "--verbose") {
            verbose = true;
        } else {
            return Usage();
        }
    }
    if (profile.empty() || secrets.empty()) {
        return Usage();
    }
    std::string error;
    if (IPSC_Profile_LoadFile(profile.c_str(), &g_stIPSECConfig, &stLogIn, &error) != 0 ||
        IPSC_Profile_LoadSecrets(secrets.c_str(), &g_stIPSECConfig, &stLogIn, &error) != 0) {
        std::fprintf(stderr, "pelk-ipsc-cli: %s\n", error.c_str());
        return 2;
    }
    // The engine's state folder: the one given, or a fresh one removed at the end.
    std::string made_home;
    if (home.empty() && std::getenv("PELK_HOME") == nullptr) {
        made_home = home = pelk::make_temp_folder("pelk-ipsc-cli", "/tmp");
        if (made_home.empty()) {
            std::perror("pelk-ipsc-cli: mkdtemp");
            return 2;
        }
    }
    if (!home.empty() && setenv("PELK_HOME", home.c_str(), 1) != 0) {
        return 2;
    }

    // Signals are taken by sigtimedwait below: every thread the engine
    // starts inherits the blocked set.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    (void)pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::fflush(stdout);
    const int codes = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (codes < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0 ||
        (g_out = fdopen(codes, "w")) == nullptr) {
        std::perror("pelk-ipsc-cli: stdout");
        return 2;
    }
    close(null);

    ddm_log_SetCallBack(verbose ? &ToStderr : &Quiet);
    vosGetCpuTick_SetCallBack(&vosMonotonicCpuTick);
    ipsc_binding_install();
    IPSC_SetCertFolder(cert_dir.c_str());
    if (spi_size != 0) {
        ike::g_uiPfkeySpiSize = spi_size;
    }
    const wsdk_env_cfg configuration{{0, 0, 0, 0, kModuleMask, 0}};
    wsdk_client *client = nullptr;
    if (wsdk_env_init(kEnvMode, &configuration) != 0 || (client = wsdk_client_new()) == nullptr) {
        std::fprintf(stderr, "pelk-ipsc-cli: the engine did not start\n");
        return 1;
    }
    for (uint32_t type :
         {CLIENT_MSGTYPE_IPSC_CONNECTING, CLIENT_MSGTYPE_IPSC_CONNECTED, CLIENT_MSGTYPE_LOGOUT}) {
        (void)wsdk_client_regmsgcb(client, type, &OnMessage);
    }
    if (wsdk_client_ioctl(client, WSDK_IOCTL_IPSC_START, nullptr) != 0) {
        std::fprintf(stderr, "pelk-ipsc-cli: the start request was refused\n");
        return 1;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(duration);
    for (;;) {
        const timespec tick{0, 100 * 1000 * 1000};
        if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
            break;
        }
        if (duration > 0 && std::chrono::steady_clock::now() >= until) {
            break;
        }
        const std::lock_guard lock(g_mu);
        if (stop_on_failure && g_failed) {
            break;
        }
    }
    (void)wsdk_client_ioctl(client, WSDK_IOCTL_IPSC_STOP, nullptr);
    bool exited = false;
    {
        std::unique_lock lock(g_mu);
        exited = g_cv.wait_for(lock, kStopWait, [] { return g_exited; });
    }
    const bool ok = exited && g_connected && !g_failed;
    std::fflush(g_out);
    if (!made_home.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(made_home, ignored);
    }
    // The engine's tasks keep running: the process ends without tearing them down.
    _exit(ok ? 0 : 1);
}
