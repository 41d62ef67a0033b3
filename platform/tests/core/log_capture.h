// Collects the lines that reach the log facade's callback during a test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ddm_log.h"

namespace pelk::test {

class LogCapture {
public:
    LogCapture() {
        Lines().clear();
        ddm_log_SetCallBack(&Collect);
    }
    ~LogCapture() { ddm_log_SetCallBack(nullptr); }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(Mu());
        return Lines();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(Mu());
        Lines().clear();
    }
    bool contains(const std::string &part) const {
        for (const auto &l : lines()) {
            if (l.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    static std::mutex &Mu() {
        static std::mutex mu;
        return mu;
    }
    static std::vector<std::string> &Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static int32_t Collect(uint32_t module, uint32_t level, const char *text) {
        std::lock_guard<std::mutex> lock(Mu());
        Lines().push_back(std::to_string(module) + "/" + std::to_string(level) + " " + text);
        return 0;
    }
};

}  // namespace pelk::test
