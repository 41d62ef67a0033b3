// pelkvpnd: the VPN service. Runs in the foreground until SIGTERM or SIGINT,
// then stops the running tunnel and restores the host's settings.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ios_layer/network_extension/service/output_queue.h"
#include "ios_layer/network_extension/service/vpnd_options.h"
#include "platform/core/pelk_state_dir.h"

// The program's own path as the kernel ran it: the default extension lies
// beside it, and argv[0] may be a relative name or one found through PATH.
static std::string own_path(const char *argv0) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
        return std::string(buf, static_cast<size_t>(n));
    }
    return argv0;
}

// Exit status when even /dev/null cannot be opened: nothing can be said.
constexpr int kNoStandardDescriptors = 71;

// At its end the service waits at most this long for standard error to take
// what is queued, however slowly its reader takes it: neither a stopped
// terminal nor a reader that takes a trickle keeps an ended service from
// exiting. What is left then is said in one line, if the reader takes it.
constexpr std::chrono::seconds kFinalOutputBound{1};

// A line of the service's own, queued behind its log lines; and the end of
// the program, once standard error has taken them.
static void say(const std::string &line) {
    (void)pelk::ios::ne::standard_error_queue().put(line + "\n");
}
static int end_with(int status) {
    (void)pelk::ios::ne::finish_standard_error(kFinalOutputBound);
    return status;
}

// A service started with standard input, output or error closed would hand
// those numbers to the first files and sockets it opens, and a line for
// standard error would then land in an app's socket or a store file. Each
// closed one is taken by /dev/null before anything else is opened.
static bool take_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free number: this one, as the lower ones are open.
        const int null = ::open("/dev/null", O_RDWR);
        if (null != fd) {
            return false;
        }
    }
    return true;
}

int main(int argc, char **argv) {
    using namespace pelk::ios::ne;
    if (!take_closed_standard_descriptors()) {
        return kNoStandardDescriptors;
    }
    ::umask(077);
    ::signal(SIGPIPE, SIG_IGN);
    // Every line goes through the queue: the loop never waits for standard
    // error (output_queue.h).
    pelk::ios::set_foundation_log_hook(pelk::ios::ne::queue_log_line);
    std::string why;
    const std::optional<CommandLine> line =
        parse_command_line(std::vector<std::string>(argv + 1, argv + argc), pelk::state_dir(),
                           own_path(argc > 0 ? argv[0] : "pelkvpnd"), &why);
    if (!line) {
        say("pelkvpnd: " + why +
            "\nusage: pelkvpnd [--user NAME|UID] [--provider PATH] "
            "[--runtime-dir DIR] [--dns auto|resolved|file|none] [--stop-timeout-ms N]");
        return end_with(2);
    }
    if (!extension_program_allowed(*line, &why)) {
        say("pelkvpnd: " + why);
        return end_with(1);
    }
    // The signals are taken by one thread of their own, which asks the
    // loop to shut down.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // The service's last lines (the tunnel stopped, the folders removed) are
    // said as it is destroyed: before the output is flushed.
    int status = 0;
    {
        Service service(line->service);
        if (service.open([&](const PrivateDir &dir) { return linux_platform(*line, dir); }, &why)) {
            std::thread([&service, stop_signals] {
                int sig = 0;
                sigwait(&stop_signals, &sig);
                service.request_shutdown();
            }).detach();
            service.run();
        } else {
            say("pelkvpnd: " + why);
            status = 1;
        }
    }
    return end_with(status);
}
