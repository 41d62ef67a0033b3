// Log lines of the host network layer as the tests see them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace pelk::hostnet::test {

struct LogLine {
    uint32_t module;
    uint32_t level;
    std::string text;
};

// Captures every line from construction on; stops at destruction.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogLine> lines() const;
    // true when some line contains `part`.
    bool has(const std::string &part) const;
    // Lines that contain `part`.
    size_t count(const std::string &part) const;
    // Every line joined, for failure messages.
    std::string dump() const;
    void clear();
};

}  // namespace pelk::hostnet::test
