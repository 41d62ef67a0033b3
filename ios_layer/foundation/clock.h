// Time sources for run loops and timers. Production code runs on the
// monotonic clock; tests install a ManualClock and move it forward by hand,
// so that a 60-second timer fires at once and exactly when the test says.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace pelk::ios {

// Told each time a manual clock moves, so that a waiter re-reads the time.
class ClockListener {
public:
    virtual void clock_moved() = 0;

protected:
    ~ClockListener() = default;
};

class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // A manual clock moves only when told: a waiter must not time out on
    // its own but wait to be told through its listener.
    virtual bool is_manual() const = 0;
    // now() takes no lock; listeners are called with the clock's own lock
    // held, and may take their own locks inside.
    virtual void add_listener(ClockListener *listener) { (void)listener; }
    virtual void remove_listener(ClockListener *listener) { (void)listener; }
};

class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    bool is_manual() const override { return false; }
};

// The process's shared monotonic clock.
std::shared_ptr<Clock> steady_clock();

class ManualClock final : public Clock {
public:
    // Starts well past the clock's epoch so that "now - interval" never
    // falls before it.
    explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(24));

    TimePoint now() const override;
    bool is_manual() const override { return true; }
    void add_listener(ClockListener *listener) override;
    void remove_listener(ClockListener *listener) override;

    // Moves the clock forward by d (a negative d is ignored: time never runs
    // back) and tells every listener.
    void advance(Duration d);

private:
    std::atomic<Duration::rep> ticks_;
    std::mutex mu_;
    std::vector<ClockListener *> listeners_;
};

}  // namespace pelk::ios
