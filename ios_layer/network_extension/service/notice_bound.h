// Lines of one cause told at most once an interval. A flood of them (an
// extension writing without pause, another user connecting without pause)
// would otherwise fill the log behind the service: what comes between two
// lines is counted instead, and the next line says how much it left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/network_extension/service/event_loop.h"

namespace pelk::ios::ne {

// At most one line of a cause in this time.
constexpr std::chrono::seconds kNoticeInterval{1};
// A line that repeats the one told last of its cause is counted, not told,
// until the repeats have stopped for this long: then one line gives their
// count.
constexpr std::chrono::seconds kRepeatQuiet{5};

class NoticeBound {
public:
    using Clock = std::chrono::steady_clock;

    explicit NoticeBound(Clock::duration interval = kNoticeInterval) : interval_(interval) {}

    // Counts amount (occurrences, or bytes) as left out of the log.
    void leave_out(uint64_t amount) { left_out_ += amount; }
    uint64_t left_out() const { return left_out_; }

    // Whether a line may be told at now.
    bool may_tell(Clock::time_point now) const { return !told_ || now - last_ >= interval_; }
    // When the next line may be told.
    Clock::time_point next_line() const { return last_ + interval_; }

    // A line is told at now: what was left out since the last one, which
    // the line sums; the count starts anew.
    uint64_t tell(Clock::time_point now) {
        told_ = true;
        last_ = now;
        const uint64_t out = left_out_;
        left_out_ = 0;
        return out;
    }

private:
    Clock::duration interval_;
    Clock::time_point last_{};
    bool told_ = false;
    uint64_t left_out_ = 0;
};

// The service's log lines of one cause, on its loop: a line comes out when
// the bound lets it, with how many of its cause were left out before it;
// else it is counted, and once the interval has passed a line of its own
// sums what was left out, so that no count waits for the next occurrence.
//
// A line equal to the one told last of the cause says nothing new (an app
// of a user the service refuses asks again and again for as long as it
// runs): it is counted, and said once with its count when something changes
// (another line of the cause), when the repeats have stopped for
// kRepeatQuiet, or at the end, so that the log does not grow while nothing
// changes.
class BoundedLog {
public:
    // what: the cause as the summing line names it, after the count ("more
    // connections refused").
    BoundedLog(EventLoop &loop, std::string what) : loop_(loop), what_(std::move(what)) {}
    // What is left out at the end is told then.
    ~BoundedLog();
    BoundedLog(const BoundedLog &) = delete;
    BoundedLog &operator=(const BoundedLog &) = delete;

    // line: the whole line, without its ending ("pelkvpnd: ...").
    void log(LogLevel level, const std::string &line);

private:
    void tell_left_out();
    void cancel_timers();

    EventLoop &loop_;
    std::string what_;
    NoticeBound bound_;
    LogLevel level_ = LogLevel::kWarning;
    // The line told last, and how often it came again since.
    std::string last_told_;
    uint64_t repeats_ = 0;
    EventLoop::TimerId timer_ = 0;
    EventLoop::TimerId quiet_timer_ = 0;
};

// Bounded lines of several causes, each with a bound of its own (made when
// its first line comes): one cause in a flood never hides another. The
// causes are the service's own texts, never a peer's, so there are few.
class BoundedLogs {
public:
    // what: the start of each cause's summing line ("more app connections
    // closed"), which the cause ends ("at the end of their stream").
    BoundedLogs(EventLoop &loop, std::string what) : loop_(loop), what_(std::move(what)) {}

    void log(const std::string &cause, LogLevel level, const std::string &line);

private:
    EventLoop &loop_;
    std::string what_;
    std::map<std::string, std::unique_ptr<BoundedLog>> by_cause_;
};

}  // namespace pelk::ios::ne
