/*
 * A line that repeats the one told last is only counted; another is written when the bound allows
 * it, else counted too. Each count has a timer that ends in tell_left_out(), and whichever fires
 * first cancels the other, so one summing line covers both.
 */
#include "ios_layer/network_extension/service/notice_bound.h"

#include <cinttypes>

namespace pelk::ios::ne {

BoundedLog::~BoundedLog() {
    // Both callbacks capture this, so neither may stay due once the object is gone.
    cancel_timers();
    tell_left_out();
}

void BoundedLog::cancel_timers() {
    loop_.cancel(timer_);
    loop_.cancel(quiet_timer_);
    timer_ = 0;
    quiet_timer_ = 0;
}

void BoundedLog::log(LogLevel level, const std::string &line) {
    const auto now = NoticeBound::Clock::now();
    if (!last_told_.empty() && line == last_told_) {
        ++repeats_;
        level_ = level;
        // Said once the repeats stop; a summing line already due says them
        // with the rest.
        loop_.cancel(quiet_timer_);
        quiet_timer_ = loop_.after(kRepeatQuiet, [this] {
            quiet_timer_ = 0;
            loop_.cancel(timer_);
            timer_ = 0;
            tell_left_out();
        });
        return;
    }
    if (bound_.may_tell(now)) {
        cancel_timers();
        const uint64_t before = bound_.tell(now) + repeats_;
        repeats_ = 0;
        last_told_ = line;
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
        // Rounded up because the callback does not ask may_tell() again: 300.4 ms cut to 300 would
        // end inside the interval.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(bound_.next_line() - now);
        timer_ = loop_.after(wait, [this] {
            timer_ = 0;
            loop_.cancel(quiet_timer_);
            quiet_timer_ = 0;
            tell_left_out();
        });
    }
}

void BoundedLog::tell_left_out() {
    if (bound_.left_out() == 0 && repeats_ == 0) {
        return;
    }
    // The summing line also starts a new interval, but last_told_ stays, so the same line coming
    // again still counts as a repeat.
    const uint64_t count = bound_.tell(NoticeBound::Clock::now()) + repeats_;
    repeats_ = 0;
    foundation_log(level_, "pelkvpnd: %" PRIu64 " %s, left out of the log", count, what_.c_str());
}

void BoundedLogs::log(const std::string &cause, LogLevel level, const std::string &line) {
    // A new cause gets a null entry here, filled below.
    std::unique_ptr<BoundedLog> &bound = by_cause_[cause];
    if (!bound) {
        bound = std::make_unique<BoundedLog>(loop_, what_ + " " + cause);
    }
    bound->log(level, line);
}

}  // namespace pelk::ios::ne
