// The program's own text files in its container (<state>/containers/
// PelkClient/): "console.log", where console lines go while the terminal
// or the script's output owns standard output, and "notifications.log",
// one line per delivered notice. Both are created 0600, appended to, and
// never opened through a symbolic link. The console gets a copy of every
// log line, so console.log is kept to kConsoleLogLimit: past it the file
// becomes "console.log.1" (replacing the one before) and a new one starts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ios_layer/user_notifications/user_notifications.h"

namespace pelk::app {

inline constexpr std::string_view kConsoleLogName = "console.log";
inline constexpr std::string_view kNotificationsLogName = "notifications.log";
inline constexpr std::string_view kConsoleLogBackupSuffix = ".1";
inline constexpr size_t kConsoleLogLimit = 1 << 20;

// "<container>/<name>"; empty when there is no container.
std::string appFilePath(std::string_view name);

// Appends one line (a newline is added) to the file at path. False when the
// file cannot be opened or written.
bool appendLine(const std::string &path, std::string_view line);

// Sends console lines to console.log (false when it cannot be opened; the
// console then stays on standard error). limit: the size that moves the file
// aside.
bool routeConsoleToFile(size_t limit = kConsoleLogLimit);

// The line a delivered notice leaves in notifications.log and shows as a
// banner: its identifier, badge and body.
std::string noticeLine(const ios::UNNotification &notice);

}  // namespace pelk::app
