/*
 * Simulates monotonic time, calendar time and timers with a counter that only Advance moves.
 * Advance picks the earliest due timer, sets the time to its expiry, runs its callback with mutex_
 * released, and lets Settle decide what becomes of it. The timer calls change state under mutex_;
 * on a timer whose callback is running they only leave a mark for Settle, so its entry stays in
 * the map until then.
 */
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"

#include "platform/base/vos_types.h"

namespace pelk::ipsc {

// Calendar time is kept as a signed distance from monotonic time: the defaults give 1704096000000
// - 1000000 = 1704095000000. A wall time below the start gives a negative offset.
ManualClock::ManualClock(uint64_t start_ms, uint64_t wall_ms)
    : now_(start_ms), wall_offset_(static_cast<int64_t>(wall_ms - start_ms)) {}

ManualClock::~ManualClock() = default;

// Scans the whole map, so mutex_ must be held by the caller. Equal due times go to the lower
// creation order.
std::map<kzqs_timer_id, ManualClock::Timer>::iterator ManualClock::NextArmed(uint64_t limit) {
    auto best = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        const Timer &t = it->second;
        if (t.state != State::kArmed || t.due > limit) {
            continue;
        }
        if (best == timers_.end() || t.due < best->second.due ||
            (t.due == best->second.due && t.order < best->second.order)) {
            best = it;
        }
    }
    return best;
}

void ManualClock::Advance(uint64_t ms) {
    // Held for the whole call, because mutex_ is dropped around callbacks and a second Advance
    // could otherwise move the time in between. A callback that advanced this clock would block on
    // it.
    const std::lock_guard advancing(advance_mutex_);
    std::unique_lock lock(mutex_);
    // Fixed up front, while due timers are searched afresh each round, so a timer created by a
    // callback also fires if it falls due by then. From 1000000, Advance(250) fires a 100 ms
    // periodic timer at 1000100 and 1000200, ends at 1000250 and leaves it due at 1000300.
    const uint64_t target = now_ + ms;
    for (;;) {
        auto it = NextArmed(target);
        if (it == timers_.end()) {
            break;
        }
        const kzqs_timer_id id = it->first;
        Timer &t = it->second;
        if (t.due > now_) {
            now_ = t.due;
        }
        t.state = State::kRunning;
        // Callback and argument are copied while the lock is held; the callback may then call back
        // into the clock without deadlock.
        const kzqs_timer_fn callback = t.callback;
        void *arg = t.arg;
        lock.unlock();
        callback(arg);
        lock.lock();
        Settle(id);
    }
    now_ = target;
}

// After a callback: a one-shot timer is released whatever happened to it
// meanwhile; a periodic one re-arms, pauses or goes as its state says.
void ManualClock::Settle(kzqs_timer_id id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) {
        return;
    }
    Timer &t = it->second;
    if (!t.periodic || t.state == State::kDeleted) {
        timers_.erase(it);
        return;
    }
    // A zero period still moves on by one millisecond: time must advance.
    const uint64_t period = t.period_ms == 0 ? 1 : t.period_ms;
    if (t.state == State::kPauseAsked) {
        // The pause was asked for during the callback, so a whole period is left for the resume.
        t.state = State::kPaused;
        t.remaining = period;
    } else {
        t.state = State::kArmed;
        // now_ still equals the expiry just served, so periods add up without drift even inside
        // one long Advance.
        t.due = now_ + period;
    }
}

void ManualClock::StepWall(int64_t ms) {
    const std::lock_guard lock(mutex_);
    wall_offset_ += ms;
}

size_t ManualClock::LiveTimers() const {
    const std::lock_guard lock(mutex_);
    return timers_.size();
}

bool ManualClock::NextDue(uint64_t *ms) const {
    const std::lock_guard lock(mutex_);
    bool found = false;
    uint64_t first = 0;
    for (const auto &[id, t] : timers_) {
        if (t.state == State::kArmed && (!found || t.due < first)) {
            first = t.due;
            found = true;
        }
    }
    if (found && ms != nullptr) {
        *ms = first > now_ ? first - now_ : 0;
    }
    return found;
}

uint32_t ManualClock::TimerCreate(uint32_t length_ms, kzqs_timer_fn callback, void *arg,
                                  kzqs_timer_id *id, uint32_t mode) {
    if (callback == nullptr || (mode & ~(KZQS_TIMER_PERIODIC | KZQS_TIMER_KEEP)) != 0) {
        return VOS_ERRNO_INVAL;
    }
    const std::lock_guard lock(mutex_);
    const kzqs_timer_id fresh = next_id_++;
    Timer t{};
    t.state = State::kArmed;
    t.periodic = (mode & KZQS_TIMER_PERIODIC) != 0;
    t.period_ms = length_ms;
    // A zero length is due at once but fires only in the next Advance, even Advance(0).
    t.due = now_ + length_ms;
    t.order = next_order_++;
    t.callback = callback;
    t.arg = arg;
    timers_.emplace(fresh, t);
    if (id != nullptr) {
        *id = fresh;
    }
    return VOS_OK;
}

uint32_t ManualClock::TimerDelete(kzqs_timer_id id) {
    const std::lock_guard lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) {
        // Ids are never handed out twice, so an old one is told apart from
        // one that never existed, as the platform does.
        return id != 0 && id < next_id_ ? VOS_ERRNO_KZQS_TIMER_DELETED : VOS_ERRNO_INVAL;
    }
    Timer &t = it->second;
    switch (t.state) {
        case State::kArmed:
        case State::kPaused:
            timers_.erase(it);
            return VOS_OK;
        case State::kRunning:
        case State::kPauseAsked:
            // Erasing here would pull the entry from under the running callback's bookkeeping; a
            // second delete meanwhile reports the timer as deleted.
            t.state = State::kDeleted;  // released once its callback returns
            return VOS_OK;
        case State::kDeleted:
            break;
    }
    return VOS_ERRNO_KZQS_TIMER_DELETED;
}

uint32_t ManualClock::TimerIsValid(kzqs_timer_id id) {
    const std::lock_guard lock(mutex_);
    return timers_.count(id) != 0 ? VOS_OK : 0xFFFFFFFFu;
}

uint32_t ManualClock::TimerPause(kzqs_timer_id id) {
    const std::lock_guard lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) {
        return VOS_ERRNO_INVAL;
    }
    Timer &t = it->second;
    // A periodic timer may pause itself from its own callback, taking effect in Settle; a running
    // one-shot has nothing left to pause and is refused.
    if (t.state == State::kRunning && t.periodic) {
        t.state = State::kPauseAsked;
        return VOS_OK;
    }
    if (t.state != State::kArmed) {
        return VOS_ERRNO_INVAL;
    }
    t.state = State::kPaused;
    // A 500 ms one-shot paused after 200 ms keeps 300 ms, whereas a periodic timer starts a full
    // period on resume.
    t.remaining = t.periodic ? t.period_ms : t.due - now_;
    return VOS_OK;
}

uint32_t ManualClock::TimerResume(kzqs_timer_id id) {
    const std::lock_guard lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) {
        return VOS_ERRNO_INVAL;
    }
    Timer &t = it->second;
    if (t.state == State::kPauseAsked) {
        // Withdraws a pause asked for in the same callback, so Settle re-arms as usual.
        t.state = State::kRunning;
        return VOS_OK;
    }
    if (t.state != State::kPaused) {
        return VOS_ERRNO_INVAL;
    }
    t.state = State::kArmed;
    t.due = now_ + t.remaining;
    return VOS_OK;
}

uint32_t ManualClock::TimerResize(kzqs_timer_id id, uint32_t length_ms) {
    const std::lock_guard lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end() || it->second.state == State::kDeleted) {
        return VOS_ERRNO_INVAL;
    }
    Timer &t = it->second;
    t.period_ms = length_ms;
    // The new length counts from now, not from the original start. A running periodic timer gets
    // only the new period_ms, which Settle uses when it re-arms.
    if (t.state == State::kArmed) {
        t.due = now_ + length_ms;
    } else if (t.state == State::kPaused) {
        t.remaining = length_ms;
    }
    return VOS_OK;
}

uint64_t ManualClock::MonotonicMs() {
    const std::lock_guard lock(mutex_);
    return now_;
}

uint64_t ManualClock::WallMs() {
    const std::lock_guard lock(mutex_);
    return static_cast<uint64_t>(static_cast<int64_t>(now_) + wall_offset_);
}

}  // namespace pelk::ipsc
