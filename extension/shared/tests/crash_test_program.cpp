// Installs the crash handler and then dies the way its argument names, for
// the crash handler's tests. The state folder comes from PELK_HOME.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "extension/shared/crash_handler.h"
#include "extension/shared/documents.h"

namespace {

// A secret the process holds when it dies; no report may carry it.
volatile char g_canary[] = "canary-Pa55w0rd-7f3c";

__attribute__((noinline, no_sanitize("undefined"))) void Segv() {
    // The pointer itself is volatile, so the compiler cannot drop the store.
    volatile int *volatile p = nullptr;
    *p = 1;
}

// Touching a mapped page past the end of its file.
__attribute__((noinline)) void Bus() {
    const std::string path = std::string(std::getenv("PELK_HOME")) + "/bus-file";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, 4096) != 0) {
        std::exit(3);
    }
    auto *p = static_cast<volatile char *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (p == MAP_FAILED || ftruncate(fd, 0) != 0) {
        std::exit(3);
    }
    p[0] = 1;
}

// Volatile operands keep the division a real one (1 / x has cheaper forms).
__attribute__((noinline, no_sanitize("undefined"))) int Fpe(int zero) {
    volatile int dividend = 1;
    volatile int divisor = zero;
    return dividend / divisor;
}

// Deeper than any stack: the limit only keeps the compiler from calling the
// recursion endless.
volatile long g_depth_limit = 1L << 40;

__attribute__((noinline)) long Recurse(long depth) {
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    if (depth >= g_depth_limit) {
        return frame[0];
    }
    return Recurse(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        return 2;
    }
    const std::string how = argv[1];
    pelk::ext::set_application_container(pelk::ext::kExtensionContainer);
    pelk::ext::CrashReportTexts texts;
    texts.device_type_label = "Device: ";
    texts.operating_system_label = "System: ";
    texts.app_version_label = "Version: ";
    texts.bundle_version = "1.2.3";
    if (how == "hostile-format") {
        texts.signal_reason_format = "Sig %d (%s) %n %x %s";
    }
    pelk::ext::SetCrashReportTexts(texts);
    pelk::ext::exception::startInstallUncaughtExceptionHandler();
    std::printf("%zu\n", std::strlen(const_cast<const char *>(g_canary)));

    if (how == "segv" || how == "hostile-format") {
        Segv();
    } else if (how == "bus") {
        Bus();
    } else if (how == "abrt") {
        std::abort();
    } else if (how == "ill") {
        __builtin_trap();
    } else if (how == "fpe") {
        return Fpe(argc - 2);
    } else if (how == "overflow") {
        return static_cast<int>(Recurse(0));
    } else if (how == "exception") {
        throw std::runtime_error("boom: no route to 198.18.0.1");
    } else if (how == "int-exception") {
        throw 42;
    } else if (how == "pipe") {
        int fds[2];
        if (pipe(fds) != 0) {
            return 3;
        }
        close(fds[0]);
        // SIGPIPE is ignored: the write fails with EPIPE and the program goes on.
        return write(fds[1], "x", 1) == -1 && errno == EPIPE ? 0 : 4;
    }
    return 5;
}
