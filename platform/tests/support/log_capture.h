// The process's log lines as the tests see them: one store for the process
// that every line goes to as the log sink, read under a lock since task
// threads log while a test reads.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/pelk_log.h"

namespace pelk_test {

struct LogLine {
    uint32_t module;
    uint32_t level;
    std::string text;
};

class LogCapture {
public:
    // Never destroyed: task threads may still log while the process exits.
    static LogCapture &Get() {
        static auto *capture = new LogCapture;
        return *capture;
    }
    static int32_t Callback(uint32_t module, uint32_t level, const char *text) {
        Get().Add(module, level, text);
        return 0;
    }
    void Add(uint32_t module, uint32_t level, const char *text) {
        const std::lock_guard lock(mutex_);
        lines_.push_back({module, level, text != nullptr ? text : ""});
    }
    void Clear() {
        const std::lock_guard lock(mutex_);
        lines_.clear();
    }
    std::vector<LogLine> Lines() {
        const std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines of the module at the level that equal text exactly.
    size_t Count(uint32_t module, uint32_t level, const std::string &text) {
        return CountIf([&](const LogLine &line) {
            return line.module == module && line.level == level && line.text == text;
        });
    }
    // Lines of the task manager (area kFrame) at the level that contain part.
    size_t Count(const std::string &part,
                 uint32_t level = static_cast<uint32_t>(pelk::log::Level::kError)) {
        return CountIf([&](const LogLine &line) {
            return line.module == static_cast<uint32_t>(pelk::log::Area::kFrame) &&
                   line.level == level && line.text.find(part) != std::string::npos;
        });
    }
    // Lines of any module and level that contain part.
    size_t Containing(std::string_view part) {
        return CountIf(
            [&](const LogLine &line) { return line.text.find(part) != std::string::npos; });
    }
    // Every line as "module/level text", for failure messages.
    std::string Dump() {
        const std::lock_guard lock(mutex_);
        std::string out;
        for (const LogLine &line : lines_) {
            out += std::to_string(line.module) + "/" + std::to_string(line.level) + " " +
                   line.text + "\n";
        }
        return out;
    }

    // Lines that match.
    size_t CountIf(const std::function<bool(const LogLine &)> &match) {
        const std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const LogLine &line : lines_) {
            n += match(line) ? 1 : 0;
        }
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// Captures every log line from construction on, into an emptied store;
// the sink is taken away again at destruction.
class ScopedLogCapture {
public:
    ScopedLogCapture() {
        LogCapture::Get().Clear();
        pelk::log::set_sink(&LogCapture::Callback);
    }
    ~ScopedLogCapture() { pelk::log::set_sink(nullptr); }
    ScopedLogCapture(const ScopedLogCapture &) = delete;
    ScopedLogCapture &operator=(const ScopedLogCapture &) = delete;

    std::vector<LogLine> lines() const { return LogCapture::Get().Lines(); }
    // True when some line contains part.
    bool has(std::string_view part) const { return count(part) != 0; }
    // Lines that contain part.
    size_t count(std::string_view part) const { return LogCapture::Get().Containing(part); }
    std::string dump() const { return LogCapture::Get().Dump(); }
    void clear() { LogCapture::Get().Clear(); }
};

}  // namespace pelk_test
