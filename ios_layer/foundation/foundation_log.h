// The iOS layer's own log lines (a corrupt defaults file, an unreadable
// string table, a container that cannot be made). The deliverables hand them
// to their log writer with set_foundation_log_hook; until then they go to
// standard error. Lines never carry secrets: callers log paths and reasons,
// never stored values.
#pragma once

#include <functional>
#include <string_view>

namespace pelk::ios {

// The levels of the deliverables' log writer.
enum class LogLevel : int { kError = 1, kWarning = 2, kNotice = 3, kDebug = 4 };

using LogHook = std::function<void(LogLevel level, std::string_view line)>;

// Replaces the hook; an empty hook restores standard error. The hook is
// called from any thread, at times while this layer holds a lock of its own:
// it hands the line on (to a log writer) and never calls back into this
// layer.
void set_foundation_log_hook(LogHook hook);

// Formats one line (at most 1023 bytes, longer ones are cut) and hands it to
// the hook.
void foundation_log(LogLevel level, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace pelk::ios
