/*
 * Supplies the shared monotonic clock and one that is moved by hand. The manual time is an atomic
 * tick count, so now() needs no lock, while the mutex guards the listener list.
 */
#include "ios_layer/foundation/clock.h"

#include <algorithm>

namespace pelk::ios {

std::shared_ptr<Clock> steady_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

ManualClock::ManualClock(TimePoint start) : ticks_(start.time_since_epoch().count()) {}

Clock::TimePoint ManualClock::now() const {
    return TimePoint(Duration(ticks_.load(std::memory_order_acquire)));
}

void ManualClock::add_listener(ClockListener *listener) {
    std::lock_guard<std::mutex> lock(mu_);
    listeners_.push_back(listener);
}

void ManualClock::remove_listener(ClockListener *listener) {
    std::lock_guard<std::mutex> lock(mu_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void ManualClock::advance(Duration d) {
    if (d < Duration::zero()) {
        return;
    }
    // The time moves before the listeners are told, so now() called from clock_moved() gives the
    // new time.
    ticks_.fetch_add(d.count(), std::memory_order_acq_rel);
    std::lock_guard<std::mutex> lock(mu_);
    for (ClockListener *listener : listeners_) {
        listener->clock_moved();
    }
}

}  // namespace pelk::ios
