#include "ios_layer/network_extension/service/notice_bound.h"

#include <cinttypes>

namespace pelk::ios::ne {

BoundedLog::~BoundedLog() {
    loop_.cancel(timer_);
    tell_left_out();
}

void BoundedLog::log(LogLevel level, const std::string &line) {
    const auto now = NoticeBound::Clock::now();
    if (bound_.may_tell(now)) {
        loop_.cancel(timer_);
        timer_ = 0;
        const uint64_t before = bound_.tell(now);
        if (before == 0) {
            foundation_log(level, "%s", line.c_str());
        } else {
            foundation_log(level, "%s (%" PRIu64 " %s before it, left out of the log)",
                           line.c_str(), before, what_.c_str());
        }
        return;
    }
    bound_.leave_out(1);
    level_ = level;
    if (timer_ == 0) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(bound_.next_line() - now);
        timer_ = loop_.after(wait, [this] {
            timer_ = 0;
            tell_left_out();
        });
    }
}

void BoundedLog::tell_left_out() {
    if (bound_.left_out() == 0) {
        return;
    }
    const uint64_t count = bound_.tell(NoticeBound::Clock::now());
    foundation_log(level_, "pelkvpnd: %" PRIu64 " %s, left out of the log", count, what_.c_str());
}

void BoundedLogs::log(const std::string &cause, LogLevel level, const std::string &line) {
    std::unique_ptr<BoundedLog> &bound = by_cause_[cause];
    if (!bound) {
        bound = std::make_unique<BoundedLog>(loop_, what_ + " " + cause);
    }
    bound->log(level, line);
}

}  // namespace pelk::ios::ne
