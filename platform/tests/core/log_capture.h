// Collects the reports that reach the platform log hook during a test, as
// "<platform level> <text>".
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/vos_log_hook.h"

namespace pelk::test {

// Takes over the global log hook for its own lifetime: the constructor swaps in Collect and the
// destructor puts the earlier hook back. The collected lines are static, because the hook is a
// plain function pointer with no room for an object, so a second instance empties what the first
// one gathered.
class LogCapture {
public:
    LogCapture() {
        Lines().clear();
        previous_ = m_pfOsalLogWriteHook.exchange(&Collect);
    }
    ~LogCapture() { m_pfOsalLogWriteHook.store(previous_); }

    // Returns a copy made under the lock, so contains() can walk it while other threads go on
    // logging.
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
    __attribute__((format(printf, 6, 7))) static void Collect(uint32_t level, uint16_t, uint16_t,
                                                              const char *, uint16_t,
                                                              const char *format, ...) {
        // vsnprintf cuts a longer report to this buffer and still terminates it, so text past that
        // length cannot be searched for.
        char text[VOS_LOG_LINE_SIZE];
        va_list args;
        va_start(args, format);
        if (std::vsnprintf(text, sizeof text, format, args) < 0) {
            text[0] = '\0';
        }
        va_end(args);
        std::lock_guard<std::mutex> lock(Mu());
        Lines().push_back(std::to_string(level) + " " + text);
    }

    osal_log_write_fn previous_ = nullptr;
};

}  // namespace pelk::test
