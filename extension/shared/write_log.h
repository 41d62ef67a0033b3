// The log writer of the app and the extension. Every line goes to the
// process's log file (log_service.h), subject to the level, and a copy to the
// console whatever the level. One line, at most 1023 bytes with its newline:
//
//   <2024-05-01 13:45:09> [NOTICE] WORKSPACE: [139824,120] -[Class method]: text
//
// "<%04ld-%02ld-%02ld %02ld:%02ld:%02ld> [%s] %s: " (local time, level text,
// tag), then the message: from WriteLog "[%lu,%d] %s: %s" of the calling
// thread (pthread_self()), the source line, the function and the text. A
// message that does not fit is cut so that the line holds at most 1022 bytes
// before its newline, and never inside a UTF-8 character.
//
// Levels: 1 "ERR", 2 "WARN", 3 "NOTICE", 4 "DEBUG"; any other number prints
// as "UNRECOGNIZED_LEVEL". A line reaches the file when its level, read as an
// unsigned number, is not above g_lLogLevel read the same way.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/base/pelk_log.h"

namespace pelk::ext {

inline constexpr long kLogLevelErr = 1;
inline constexpr long kLogLevelWarn = 2;
inline constexpr long kLogLevelNotice = 3;
inline constexpr long kLogLevelDebug = 4;
inline constexpr const char *kLogTag = "WORKSPACE";

// Buffer of one line with its newline and terminating NUL.
inline constexpr size_t kLogLineBuffer = 1024;
// The longest line before its newline.
inline constexpr size_t kLogLineMax = kLogLineBuffer - 2;

// The highest level written to the file; 4 at start.
extern std::atomic<long> g_lLogLevel;

class WriteLog {
public:
    WriteLog() = delete;

    // Formats the text and writes the line (see above).
    static void write(const char *tag, int level, const char *func, long lineNum,
                      const char *format, ...) __attribute__((format(printf, 5, 6)));

    // g_lLogLevel := level, then logs "setLogLevel : %d" at level 3.
    static void setLogLevel(long level);

    // Keeps the process's lines in its log file: from now on the console
    // copy of a line goes out only when the file did not take a line its
    // level asked for (the service has not started, or the write failed),
    // and the console's own lines (console.h) become log-file lines too,
    // at level 3, with the same exception. For a process whose standard
    // error lands in another's output (the extension, whose standard error
    // the VPN service keeps): its lines stay in its own rotated file, and
    // that output is left what escapes it, crash reports among them.
    static void keepLinesInFile();
};

// Formats one line with the given tag and, when the service has started,
// hands it through the process's one log path (area kWorkspace) to the sink,
// which puts it into the log file. Nothing for a missing tag or format, or a
// level above g_lLogLevel.
void PelkClient_API_Service_WriteLog(const char *tag, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// The log file's sink: a kWorkspace line (a whole line as formatted above)
// goes to the log file as it is. Lines of other areas are not the writer's
// to place (the extension's log callback turns the engine's into lines of
// its own) and are dropped. The service installs it at its start when the
// process has no sink yet.
int32_t WriteLogSink(uint32_t area, uint32_t level, const char *text);

// The one path's level of a writer level: 1 error, 2 warning, 3 information,
// 4 and any other number debug.
pelk::log::Level WriteLogLevel(long level);

// The level's text into buffer (at least 19 bytes). 0, or 1 for a missing
// buffer or one too small.
int PelkClient_Service_GetLogLevelStr(long level, char *buffer, size_t size);

// The longest prefix of text[0, length) that ends on a UTF-8 character
// boundary: a multi-byte character cut at the end is dropped whole. Bytes
// that are not UTF-8 are left as they are.
size_t utf8_cut(const char *text, size_t length);

}  // namespace pelk::ext

// Logs through WriteLog with the tag "WORKSPACE", the calling function and
// line.
#define PELK_WRITE_LOG(level, ...)                                                             \
    ::pelk::ext::WriteLog::write(::pelk::ext::kLogTag, (level), __PRETTY_FUNCTION__, __LINE__, \
                                 __VA_ARGS__)
