/*
 * Forwards the path's timer and time calls to whichever Clock is installed. Each IPSC_ function
 * looks the clock up through Current() at the moment of the call, so SetClock takes effect from
 * the next call on. Until a clock is installed, g_clock points to the platform implementation,
 * which hands timers to VOS_Timer_*. Null checks for the time outputs sit in the free functions,
 * so a Clock only returns plain millisecond values.
 */
#include "sdk/ipsc_base/base/ipsc_clock.h"

#include <atomic>
#include <chrono>

#include "platform/compat/vos_sock.h"

namespace pelk::ipsc {
namespace {

class PlatformClockImpl final : public Clock {
public:
    uint32_t TimerCreate(uint32_t length_ms, kzqs_timer_fn callback, void *arg, kzqs_timer_id *id,
                         uint32_t mode) override {
        return VOS_Timer_Create(IPSC_TIMER_TASK_ID, 0, length_ms, callback, arg, id, mode);
    }
    uint32_t TimerDelete(kzqs_timer_id id) override { return VOS_Timer_Delete(id); }
    uint32_t TimerIsValid(kzqs_timer_id id) override { return VOS_Timer_IsValid(id); }
    uint32_t TimerPause(kzqs_timer_id id) override { return VOS_Timer_Pause(id); }
    uint32_t TimerResume(kzqs_timer_id id) override { return VOS_Timer_Resume(id); }
    uint32_t TimerResize(kzqs_timer_id id, uint32_t length_ms) override {
        return VOS_Timer_Resize(id, length_ms);
    }
    uint64_t MonotonicMs() override {
        const auto since = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    }
    uint64_t WallMs() override {
        uint32_t high = 0;
        uint32_t low = 0;
        // A failed read becomes 0, and IPSC_Tm_Now then still returns 0 with both halves zero.
        if (VOS_Tm_Now(&high, &low) != 0) {
            return 0;
        }
        return (uint64_t{high} << 32) | low;
    }
};

PlatformClockImpl g_platform_clock;
// The release on exchange pairs with the acquire in Current(), so a thread that sees a new pointer
// also sees the clock's finished construction.
std::atomic<Clock *> g_clock{&g_platform_clock};

Clock &Current() {
    return *g_clock.load(std::memory_order_acquire);
}

}  // namespace

Clock &PlatformClock() {
    return g_platform_clock;
}

// Only the pointer is kept, so the caller still owns the clock and must keep it alive while it is
// installed. Passing the returned pointer back in restores the earlier clock.
Clock *SetClock(Clock *clock) {
    Clock *previous =
        g_clock.exchange(clock != nullptr ? clock : &g_platform_clock, std::memory_order_acq_rel);
    return previous;
}

}  // namespace pelk::ipsc

uint32_t IPSC_Timer_Create(uint32_t length_ms, kzqs_timer_fn callback, void *arg, kzqs_timer_id *id,
                           uint32_t mode) {
    return pelk::ipsc::Current().TimerCreate(length_ms, callback, arg, id, mode);
}

uint32_t IPSC_Timer_Delete(kzqs_timer_id id) {
    return pelk::ipsc::Current().TimerDelete(id);
}

uint32_t IPSC_Timer_IsValid(kzqs_timer_id id) {
    return pelk::ipsc::Current().TimerIsValid(id);
}

uint32_t IPSC_Timer_Pause(kzqs_timer_id id) {
    return pelk::ipsc::Current().TimerPause(id);
}

uint32_t IPSC_Timer_Resume(kzqs_timer_id id) {
    return pelk::ipsc::Current().TimerResume(id);
}

uint32_t IPSC_Timer_Resize(kzqs_timer_id id, uint32_t length_ms) {
    return pelk::ipsc::Current().TimerResize(id, length_ms);
}

uint64_t IPSC_Tm_NowMs() {
    return pelk::ipsc::Current().MonotonicMs();
}

uint32_t IPSC_Tm_BootInSec(uint32_t *seconds, uint32_t *microseconds) {
    if (seconds == nullptr || microseconds == nullptr) {
        return 1;
    }
    // Both parts come from one reading, so they cannot straddle a second: 12345 ms gives 12
    // seconds and 345000 microseconds. The resolution stays one millisecond.
    const uint64_t ms = IPSC_Tm_NowMs();
    *seconds = static_cast<uint32_t>(ms / 1000);
    *microseconds = static_cast<uint32_t>(ms % 1000) * 1000;
    return 0;
}

uint32_t IPSC_Tm_Now(uint32_t *high, uint32_t *low) {
    if (high == nullptr || low == nullptr) {
        return 1;
    }
    // One reading is split into halves; two readings could mix the high half of one moment with
    // the low half of another.
    const uint64_t ms = pelk::ipsc::Current().WallMs();
    *high = static_cast<uint32_t>(ms >> 32);
    *low = static_cast<uint32_t>(ms);
    return 0;
}
