#include "app/pelkclient/quit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>

#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/foundation/run_loop.h"

namespace pelk::app {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

// The handler's only state: where it writes, and what came.
std::atomic<int> g_write_fd{-1};
std::atomic<int> g_received{0};

void OnQuitSignal(int signo) {
    const int saved = errno;
    int none = 0;
    (void)g_received.compare_exchange_strong(none, signo);
    const int fd = g_write_fd.load();
    if (fd >= 0) {
        const char byte = 1;
        (void)::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        fds_[0] = fds_[1] = -1;
        return;
    }
    g_received.store(0);
    g_write_fd.store(fds_[1]);
    const bool watched = ios::main_run_loop().watch_input(fds_[0], [this] {
        char buf[16];
        while (::read(fds_[0], buf, sizeof buf) > 0) {
        }
        // Once asked, the signals act as they would without the app.
        restore();
        ios::main_run_loop().stop();
    });
    if (!watched) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed_ = true;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        installed_ = ::sigaction(kSignals[i], &action, &old_[i]) == 0 && installed_;
    }
}

QuitSignals::~QuitSignals() {
    restore();
    if (fds_[0] >= 0) {
        ios::main_run_loop().unwatch_input(fds_[0]);
    }
    g_write_fd.store(-1);
    for (int fd : fds_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void QuitSignals::restore() {
    if (!installed_) {
        return;
    }
    installed_ = false;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        ::sigaction(kSignals[i], &old_[i], nullptr);
    }
}

int QuitSignals::received() const {
    return g_received.load();
}

}  // namespace pelk::app
