// Collects the path's log lines (module, level, text) during a test, so that
// a refusal can be checked by the line it writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/tests/support/log_capture.h"

namespace pelk::ipsc {

using LogLine = pelk_test::LogLine;

class LogRecorder {
public:
    std::vector<LogLine> Lines() const { return capture_.lines(); }
    void Clear() { capture_.clear(); }
    // Lines of that module and level whose text contains part.
    size_t Count(uint32_t module, uint32_t level, const std::string &part) const {
        return pelk_test::LogCapture::Get().CountIf([&](const LogLine &line) {
            return line.module == module && line.level == level &&
                   line.text.find(part) != std::string::npos;
        });
    }
    bool Has(uint32_t module, uint32_t level, const std::string &part) const {
        return Count(module, level, part) != 0;
    }
    // Every line, one per row, for a failure message.
    std::string Dump() const { return capture_.dump(); }

private:
    pelk_test::ScopedLogCapture capture_;
};

}  // namespace pelk::ipsc
