/*
 * Collects log lines into one process-wide list that a test can search, count and dump. The log
 * callback is a plain function with no object behind it, so it appends to file-level storage, and
 * one mutex covers that append and the reads. Construction empties the list before registering the
 * callback; destruction unregisters it but leaves the lines in place.
 */
#include "sdk/tunnel/tests/hostnet/hostnet_test_log.h"

#include "sdk/core/log/ddm_log.h"

namespace pelk::hostnet::test {
namespace {

std::mutex g_lock;
std::vector<LogLine> g_lines;

int32_t record(uint32_t module, uint32_t level, const char *text) {
    const std::lock_guard lock(g_lock);
    g_lines.push_back({module, level, text});
    return 0;
}

}  // namespace

LogCapture::LogCapture() {
    clear();
    ddm_log_SetCallBack(&record);
}

LogCapture::~LogCapture() {
    ddm_log_SetCallBack(nullptr);
}

std::vector<LogLine> LogCapture::lines() const {
    const std::lock_guard lock(g_lock);
    return g_lines;
}

bool LogCapture::has(const std::string &part) const {
    return count(part) != 0;
}

size_t LogCapture::count(const std::string &part) const {
    const std::lock_guard lock(g_lock);
    size_t n = 0;
    for (const LogLine &l : g_lines) {
        // A line counts once, however often the text occurs in it.
        n += l.text.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

std::string LogCapture::dump() const {
    const std::lock_guard lock(g_lock);
    std::string all;
    for (const LogLine &l : g_lines) {
        all += std::to_string(l.module) + "/" + std::to_string(l.level) + " " + l.text + "\n";
    }
    return all;
}

void LogCapture::clear() {
    const std::lock_guard lock(g_lock);
    g_lines.clear();
}

}  // namespace pelk::hostnet::test
