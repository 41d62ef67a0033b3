/*
 * Keeps log lines in one process-wide list, which Record fills through the log callback and
 * LogRecorder reads back. One mutex guards the list, since lines may arrive from other threads
 * while a test looks at them.
 */
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"

#include <mutex>

#include "sdk/core/log/ddm_log.h"

namespace pelk::ipsc {
namespace {

std::mutex &Mu() {
    static std::mutex mu;
    return mu;
}

std::vector<LogLine> &Store() {
    static auto *lines = new std::vector<LogLine>;  // outlives late loggers
    return *lines;
}

int32_t Record(uint32_t module, uint32_t level, const char *text) {
    const std::lock_guard lock(Mu());
    Store().push_back({module, level, text != nullptr ? text : ""});
    return 0;
}

}  // namespace

LogRecorder::LogRecorder() {
    // Emptied before the callback is set, so lines kept from an earlier recorder are not counted.
    Clear();
    ddm_log_SetCallBack(&Record);
}

LogRecorder::~LogRecorder() {
    // Only stops the recording; the lines stay in the list until the next Clear.
    ddm_log_SetCallBack(nullptr);
}

std::vector<LogLine> LogRecorder::Lines() const {
    const std::lock_guard lock(Mu());
    // The copy is made under the lock, so later log lines do not disturb the caller's iteration.
    return Store();
}

void LogRecorder::Clear() {
    const std::lock_guard lock(Mu());
    Store().clear();
}

size_t LogRecorder::Count(uint32_t module, uint32_t level, const std::string &part) const {
    const std::lock_guard lock(Mu());
    size_t n = 0;
    for (const LogLine &line : Store()) {
        if (line.module == module && line.level == level &&
            line.text.find(part) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

std::string LogRecorder::Dump() const {
    const std::lock_guard lock(Mu());
    std::string out;
    for (const LogLine &line : Store()) {
        out +=
            std::to_string(line.module) + "/" + std::to_string(line.level) + " " + line.text + "\n";
    }
    return out;
}

}  // namespace pelk::ipsc
