// Writes log lines from a thread that outlives main, after every static
// object of the process has been destroyed, as a pool thread of the app may
// while the app exits: the thread starts its lines in the last exit step and
// the process ends once they are written. Argument: the log folder. Exit 0
// when the lines were written, 2 for a bad start, 3 when the thread never
// finished within the bound.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "extension/shared/log_service.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/foundation_log.h"

namespace {

using namespace pelk;

constexpr std::chrono::seconds kBound{60};
constexpr std::chrono::milliseconds kLook{1};

// Atomics of static storage are trivially destroyed: usable to the very end.
std::atomic<bool> g_go{false};
std::atomic<bool> g_done{false};

void LetTheThreadLog() {
    g_go.store(true, std::memory_order_release);
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!g_done.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() > end) {
            std::fputs("late_log_program: the thread did not finish its lines\n", stderr);
            std::_Exit(3);
        }
        std::this_thread::sleep_for(kLook);
    }
}

// Registered before any static object is made, so that it runs after every
// one of them has been destroyed.
__attribute__((constructor(101))) void RegisterLastExitStep() {
    (void)std::atexit(&LetTheThreadLog);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2 ||
        ext::PelkClient_Service_Init(argv[1], ext::kAppLogFileName, ext::kAppLogType) != 0) {
        return 2;
    }
    // The app's route of the framework's lines into its log.
    ios::set_foundation_log_hook([](ios::LogLevel level, std::string_view line) {
        const std::string text(line);
        ext::WriteLog::write(ext::kLogTag, static_cast<int>(level), "foundation", 0, "%s",
                             text.c_str());
    });
    std::thread([] {
        while (!g_go.load(std::memory_order_acquire)) {
            std::this_thread::sleep_for(kLook);
        }
        ios::foundation_log(ios::LogLevel::kError, "late framework line");
        PELK_WRITE_LOG(ext::kLogLevelErr, "late log line");
        g_done.store(true, std::memory_order_release);
    }).detach();
    return 0;
}
