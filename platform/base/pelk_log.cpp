/*
 * Formats log lines in a stack buffer and passes them to one process-wide sink, going from write
 * through vwrite to write_text.
 */
#include "platform/base/pelk_log.h"

#include <cstdio>

namespace pelk::log {

std::atomic<Sink> g_sink{nullptr};

void set_sink(Sink sink) {
    g_sink.store(sink, std::memory_order_release);
}

uint32_t write_text(Area area, Level level, const char *text) {
    if (text == nullptr) {
        return 1;
    }
    // One load serves both the null test and the call, so a concurrent set_sink(nullptr) cannot
    // slip in between them.
    Sink sink = g_sink.load(std::memory_order_acquire);
    if (sink == nullptr) {
        return 1;
    }
    (void)sink(static_cast<uint32_t>(area), static_cast<uint32_t>(level), text);
    return 0;
}

uint32_t vwrite(Area area, Level level, const char *format, va_list args) {
    if (format == nullptr) {
        return 1;
    }
    // No sink: skip the formatting as well.
    if (g_sink.load(std::memory_order_acquire) == nullptr) {
        return 1;
    }
    char text[kLineSize];
    if (std::vsnprintf(text, sizeof text, format, args) < 0) {
        // A failed format is still handed on, as an empty line.
        text[0] = '\0';
    }
    return write_text(area, level, text);
}

uint32_t write(Area area, Level level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const uint32_t result = vwrite(area, level, format, args);
    va_end(args);
    return result;
}

}  // namespace pelk::log
