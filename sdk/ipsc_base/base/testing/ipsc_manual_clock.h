// A clock for tests of the path: time stands still until the test advances
// it, and the due timers then fire, in order of expiry, on the thread that
// advances. It keeps the contract of sdk/ipsc_base/base/ipsc_clock.h, so code
// that runs on it runs unchanged on the platform's timers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "sdk/ipsc_base/base/ipsc_clock.h"

namespace pelk::ipsc {

class ManualClock final : public Clock {
public:
    // Monotonic time starts at start_ms, calendar time at wall_ms.
    explicit ManualClock(uint64_t start_ms = kDefaultStartMs, uint64_t wall_ms = kDefaultWallMs);
    ~ManualClock() override;
    ManualClock(const ManualClock &) = delete;
    ManualClock &operator=(const ManualClock &) = delete;

    // Moves time forward by ms, firing every timer that falls due on the
    // way; a periodic timer fires once per period passed. Callbacks may
    // create, delete, pause and resize timers (but not advance the clock).
    void Advance(uint64_t ms);
    // Steps only the calendar time (a user or NTP setting the clock): no
    // timer and no time difference may notice.
    void StepWall(int64_t ms);
    // Timers created and not yet released.
    size_t LiveTimers() const;
    // Milliseconds until the next armed timer falls due; false when none is armed.
    bool NextDue(uint64_t *ms) const;

    uint32_t TimerCreate(uint32_t length_ms, kzqs_timer_fn callback, void *arg, kzqs_timer_id *id,
                         uint32_t mode) override;
    uint32_t TimerDelete(kzqs_timer_id id) override;
    uint32_t TimerIsValid(kzqs_timer_id id) override;
    uint32_t TimerPause(kzqs_timer_id id) override;
    uint32_t TimerResume(kzqs_timer_id id) override;
    uint32_t TimerResize(kzqs_timer_id id, uint32_t length_ms) override;
    uint64_t MonotonicMs() override;
    uint64_t WallMs() override;

    // 2024-01-01 00:00:00 plus 8 hours, as VOS_Tm_Now counts it.
    static constexpr uint64_t kDefaultWallMs = 1704096000000ULL;
    static constexpr uint64_t kDefaultStartMs = 1000000;

private:
    enum class State { kArmed, kPaused, kRunning, kPauseAsked, kDeleted };
    struct Timer {
        State state;
        bool periodic;
        uint32_t period_ms;
        uint64_t due;        // armed: when it fires
        uint64_t remaining;  // paused: what is left
        uint64_t order;      // creation order breaks ties of equal due times
        kzqs_timer_fn callback;
        void *arg;
    };

    // The armed timer due first at or before limit, or end().
    std::map<kzqs_timer_id, Timer>::iterator NextArmed(uint64_t limit);
    void Settle(kzqs_timer_id id);

    mutable std::mutex mutex_;
    std::mutex advance_mutex_;
    std::map<kzqs_timer_id, Timer> timers_;
    uint64_t now_;
    int64_t wall_offset_;
    kzqs_timer_id next_id_ = 1;
    uint64_t next_order_ = 0;
};

// Installs a clock for the scope of a test and puts the previous one back.
class ScopedClock {
public:
    explicit ScopedClock(Clock *clock) : previous_(SetClock(clock)) {}
    ~ScopedClock() { (void)SetClock(previous_); }
    ScopedClock(const ScopedClock &) = delete;
    ScopedClock &operator=(const ScopedClock &) = delete;

private:
    Clock *previous_;
};

}  // namespace pelk::ipsc
