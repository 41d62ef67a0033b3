// Collects the path's log lines (module, level, text) during a test, so that
// a refusal can be checked by the line it writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelk::ipsc {

struct LogLine {
    uint32_t module;
    uint32_t level;
    std::string text;
};

class LogRecorder {
public:
    LogRecorder();
    ~LogRecorder();
    LogRecorder(const LogRecorder &) = delete;
    LogRecorder &operator=(const LogRecorder &) = delete;

    std::vector<LogLine> Lines() const;
    void Clear();
    // Lines of that module and level whose text contains part.
    size_t Count(uint32_t module, uint32_t level, const std::string &part) const;
    bool Has(uint32_t module, uint32_t level, const std::string &part) const {
        return Count(module, level, part) != 0;
    }
    // Every line, one per row, for a failure message.
    std::string Dump() const;
};

}  // namespace pelk::ipsc
