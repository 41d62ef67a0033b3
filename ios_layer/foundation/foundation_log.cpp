#include "ios_layer/foundation/foundation_log.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

namespace pelk::ios {
namespace {

// Matches the deliverables' log line buffer.
constexpr size_t kMaxLine = 1024;

// Lock and slot are never destroyed: pool threads may log until the process
// ends, also while static objects are destroyed at exit.
std::mutex &hook_mu() {
    static auto *mu = new std::mutex;
    return *mu;
}

// Held by shared_ptr so that a call in progress keeps the hook alive while
// another thread replaces it.
std::shared_ptr<const LogHook> &hook_slot() {
    static auto *slot = new std::shared_ptr<const LogHook>;
    return *slot;
}

void to_stderr(LogLevel level, std::string_view line) {
    std::fprintf(stderr, "pelk-ios[%d]: %.*s\n", static_cast<int>(level),
                 static_cast<int>(line.size()), line.data());
}

}  // namespace

void set_foundation_log_hook(LogHook hook) {
    auto next = hook ? std::make_shared<const LogHook>(std::move(hook)) : nullptr;
    std::lock_guard<std::mutex> lock(hook_mu());
    hook_slot() = std::move(next);
}

void foundation_log(LogLevel level, const char *format, ...) {
    char buf[kMaxLine];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    const size_t len =
        static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    std::shared_ptr<const LogHook> hook;
    {
        std::lock_guard<std::mutex> lock(hook_mu());
        hook = hook_slot();
    }
    if (hook) {
        (*hook)(level, std::string_view(buf, len));
    } else {
        to_stderr(level, std::string_view(buf, len));
    }
}

}  // namespace pelk::ios
