// Collects the layer's log lines for the life of the scope.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ios_layer/foundation/foundation_log.h"

namespace pelk::ios::test {

class LogCapture {
public:
    LogCapture() {
        set_foundation_log_hook([this](LogLevel level, std::string_view line) {
            std::lock_guard<std::mutex> lock(mu_);
            lines_.push_back(std::to_string(static_cast<int>(level)) + " " + std::string(line));
        });
    }
    ~LogCapture() { set_foundation_log_hook(nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    // Lines holding every one of the given parts.
    size_t count(std::initializer_list<std::string_view> parts) const {
        size_t n = 0;
        for (const std::string &line : lines()) {
            bool all = true;
            for (std::string_view part : parts) {
                all = all && line.find(part) != std::string::npos;
            }
            n += all ? 1 : 0;
        }
        return n;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace pelk::ios::test
