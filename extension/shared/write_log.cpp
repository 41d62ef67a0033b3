#include "extension/shared/write_log.h"

#include <pthread.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "extension/shared/console.h"
#include "extension/shared/log_service.h"

namespace pelk::ext {

std::atomic<long> g_lLogLevel{kLogLevelDebug};

namespace {

// What became of a line handed to the log file.
enum class FileOutcome {
    kWritten,
    // Its level (or a missing tag or format) keeps it out: nothing to tell.
    kLeftOut,
    // The file should have taken it and did not.
    kLost,
};

// Set by keepLinesInFile(): console copies only of lines the file lost.
std::atomic<bool> g_linesKeptInFile{false};
// The sink's answer to the line this thread handed on last.
thread_local bool t_fileRefused = false;

constexpr size_t kLevelTextBytes = 19;

struct OsalDate {
    long year;
    long month;
    long day;
};
struct OsalTime {
    long hour;
    long minute;
    long second;
};

// Local date and time of the system clock, and its milliseconds.
int PelkClient_Service_OsalTimeGet(OsalDate *date, OsalTime *time, long *milliseconds) {
    if (date == nullptr || time == nullptr || milliseconds == nullptr) {
        return 1;
    }
    struct timeval tv {};
    struct tm tm {};
    if (gettimeofday(&tv, nullptr) != 0 || localtime_r(&tv.tv_sec, &tm) == nullptr) {
        return 1;
    }
    *date = {tm.tm_year + 1900L, tm.tm_mon + 1L, static_cast<long>(tm.tm_mday)};
    *time = {static_cast<long>(tm.tm_hour), static_cast<long>(tm.tm_min),
             static_cast<long>(tm.tm_sec)};
    *milliseconds = static_cast<long>(tv.tv_usec / 1000);
    return 0;
}

// Writes the message after the prefix of length used, cut to the line's
// room, then the newline; the line's length.
__attribute__((format(printf, 3, 0))) size_t FinishLine(char *line, size_t used, const char *format,
                                                        va_list ap) {
    const size_t room = kLogLineMax - used;  // message bytes that fit
    int n = std::vsnprintf(line + used, room + 1, format, ap);
    size_t message = n < 0 ? 0 : static_cast<size_t>(n);
    if (message > room) {
        message = utf8_cut(line + used, room);
    }
    line[used + message] = '\n';
    line[used + message + 1] = '\0';
    return used + message + 1;
}

}  // namespace

size_t utf8_cut(const char *text, size_t length) {
    // Find where the last character begins: at most three continuation bytes
    // back.
    for (size_t back = 1; back <= 4 && back <= length; ++back) {
        const auto b = static_cast<uint8_t>(text[length - back]);
        if ((b & 0xC0) == 0x80) {
            continue;  // continuation byte
        }
        size_t need = 1;
        if ((b & 0xE0) == 0xC0) {
            need = 2;
        } else if ((b & 0xF0) == 0xE0) {
            need = 3;
        } else if ((b & 0xF8) == 0xF0) {
            need = 4;
        }
        return need > back ? length - back : length;
    }
    return length;
}

int PelkClient_Service_GetLogLevelStr(long level, char *buffer, size_t size) {
    if (buffer == nullptr || size < kLevelTextBytes) {
        return 1;
    }
    const char *text = "UNRECOGNIZED_LEVEL";
    switch (level) {
        case kLogLevelErr:
            text = "ERR";
            break;
        case kLogLevelWarn:
            text = "WARN";
            break;
        case kLogLevelNotice:
            text = "NOTICE";
            break;
        case kLogLevelDebug:
            text = "DEBUG";
            break;
        default:
            break;
    }
    std::snprintf(buffer, size, "%s", text);
    return 0;
}

namespace {

__attribute__((format(printf, 3, 0))) FileOutcome WriteLine(const char *tag, int level,
                                                            const char *format, va_list ap) {
    if (tag == nullptr || format == nullptr) {
        return FileOutcome::kLeftOut;
    }
    // Unsigned on purpose: a negative level is never written, and a level of
    // 0 in g_lLogLevel writes only level-0 lines.
    if (static_cast<unsigned long>(static_cast<long>(level)) >
        static_cast<unsigned long>(g_lLogLevel.load(std::memory_order_relaxed))) {
        return FileOutcome::kLeftOut;
    }
    OsalDate date{};
    OsalTime time{};
    long ms = 0;
    PelkClient_Service_OsalTimeGet(&date, &time, &ms);
    char level_text[kLevelTextBytes];
    PelkClient_Service_GetLogLevelStr(level, level_text, sizeof level_text);

    char line[kLogLineBuffer];
    int prefix = std::snprintf(
        line, sizeof line, "<%04ld-%02ld-%02ld %02ld:%02ld:%02ld> [%s] %s: ", date.year, date.month,
        date.day, time.hour, time.minute, time.second, level_text, tag);
    if (prefix < 0 || static_cast<size_t>(prefix) > kLogLineMax) {
        return FileOutcome::kLost;  // no room for even the prefix
    }
    (void)FinishLine(line, static_cast<size_t>(prefix), format, ap);
    if (g_stDevLog.started.load(std::memory_order_acquire) != 1) {
        return FileOutcome::kLost;
    }
    t_fileRefused = false;
    if (pelk::log::write_text(pelk::log::Area::kWorkspace, WriteLogLevel(level), line) != 0 ||
        t_fileRefused) {
        return FileOutcome::kLost;
    }
    return FileOutcome::kWritten;
}

__attribute__((format(printf, 3, 4))) FileOutcome WriteLineOf(const char *tag, int level,
                                                              const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const FileOutcome outcome = WriteLine(tag, level, format, ap);
    va_end(ap);
    return outcome;
}

// The console of a process that keeps its lines in its file: a console
// line becomes a log-file line; only one the file should have taken and
// did not goes to standard error.
void ConsoleLineToFile(const char *line) {
    if (WriteLineOf(kLogTag, static_cast<int>(kLogLevelNotice), "%s", line) == FileOutcome::kLost) {
        std::fprintf(stderr, "%s\n", line);
    }
}

}  // namespace

void PelkClient_API_Service_WriteLog(const char *tag, int level, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    (void)WriteLine(tag, level, format, ap);
    va_end(ap);
}

int32_t WriteLogSink(uint32_t area, uint32_t level, const char *text) {
    (void)level;
    if (area != static_cast<uint32_t>(pelk::log::Area::kWorkspace) || text == nullptr) {
        return 1;
    }
    const int written = PelkClient_Service_WriteToFile(g_stDevLog, text, std::strlen(text));
    t_fileRefused = written != 0;
    return written;
}

pelk::log::Level WriteLogLevel(long level) {
    switch (level) {
        case kLogLevelErr:
            return pelk::log::Level::kError;
        case kLogLevelWarn:
            return pelk::log::Level::kWarn;
        case kLogLevelNotice:
            return pelk::log::Level::kInfo;
        default:
            return pelk::log::Level::kDebug;
    }
}

void WriteLog::write(const char *tag, int level, const char *func, long lineNum, const char *format,
                     ...) {
    if (format == nullptr) {
        return;
    }
    char text[kLogLineBuffer];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) {
        text[0] = '\0';
    } else if (static_cast<size_t>(n) >= sizeof text) {
        text[utf8_cut(text, sizeof text - 1)] = '\0';
    }
    const unsigned long thread = static_cast<unsigned long>(pthread_self());
    const int line = static_cast<int>(lineNum);
    const char *function = func != nullptr ? func : "";
    if (!g_linesKeptInFile.load(std::memory_order_relaxed)) {
        console("PelkClient_API_Service_WriteLog [%lu,%d] %s: %s", thread, line, function, text);
        PelkClient_API_Service_WriteLog(tag, level, "[%lu,%d] %s: %s", thread, line, function,
                                        text);
        return;
    }
    if (WriteLineOf(tag, level, "[%lu,%d] %s: %s", thread, line, function, text) ==
            FileOutcome::kLost &&
        console_enabled()) {
        std::fprintf(stderr, "PelkClient_API_Service_WriteLog [%lu,%d] %s: %s\n", thread, line,
                     function, text);
    }
}

void WriteLog::keepLinesInFile() {
    g_linesKeptInFile.store(true, std::memory_order_relaxed);
    set_console_writer(&ConsoleLineToFile);
}

void WriteLog::setLogLevel(long level) {
    g_lLogLevel.store(level, std::memory_order_relaxed);
    PELK_WRITE_LOG(kLogLevelNotice, "setLogLevel : %d", static_cast<int>(level));
}

}  // namespace pelk::ext
