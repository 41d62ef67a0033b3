#include "extension/shared/console.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace pelk::ext {
namespace {

// Room for a whole log line with the console's own prefix.
constexpr size_t kConsoleLineBytes = 1280;

std::atomic<bool> g_enabled{true};
std::atomic<ConsoleWriter> g_writer{nullptr};

}  // namespace

void console(const char *format, ...) {
    if (!g_enabled.load(std::memory_order_relaxed) || format == nullptr) {
        return;
    }
    char line[kConsoleLineBytes];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (ConsoleWriter writer = g_writer.load(std::memory_order_acquire)) {
        writer(line);
    } else {
        std::fprintf(stderr, "%s\n", line);
    }
}

void set_console_enabled(bool enabled) {
    g_enabled.store(enabled, std::memory_order_relaxed);
}

bool console_enabled() {
    return g_enabled.load(std::memory_order_relaxed);
}

void set_console_writer(ConsoleWriter writer) {
    g_writer.store(writer, std::memory_order_release);
}

}  // namespace pelk::ext
