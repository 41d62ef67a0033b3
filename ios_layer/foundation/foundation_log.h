// The iOS layer's own log lines (a corrupt defaults file, an unreadable
// string table, a container that cannot be made). The deliverables hand them
// to their log writer with set_foundation_log_hook; until then they go to
// standard error. Lines never carry secrets: callers log paths and reasons,
// never stored values.
#pragma once

#include <functional>
#include <string>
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

// Text from outside (a configuration's name, an address, what another
// process sent) as a log line may carry it: one line, nothing a terminal
// acts on. "\n", "\r", "\t" and "\\" for those bytes; "\xNN" for every
// other byte below 0x20, 0x7f, a byte that is not part of UTF-8, and the
// bytes of a C1 control or a line or paragraph separator (U+0080..U+009F,
// U+2028, U+2029). Other UTF-8 stays as it is.
std::string log_escaped(std::string_view text);

}  // namespace pelk::ios
