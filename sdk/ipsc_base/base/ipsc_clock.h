// The path's one seam for timers and time: every layer (IKE, the IPsec data
// plane, the controller, L2TP and PPP) creates its timers and reads time
// through these calls, never through VOS_Timer_* or VOS_Tm_* directly. In the
// product they are the platform's compatibility timers and clocks; a test
// installs a manual clock (sdk/ipsc_base/base/testing/ipsc_manual_clock.h) and
// retransmission, echo and lifetime runs take milliseconds instead of minutes.
//
// Contract (the platform's, kept by every clock):
// - IPSC_Timer_Create(ms, callback, arg, &id, mode): mode 0 one-shot, 1
//   periodic (4 and 5 are accepted and mean the same, queue delivery is not
//   used by the path). The callback runs with arg once the time has passed,
//   outside every lock of the clock. A one-shot timer is released after its
//   callback has run: its stored id is stale from then on. Result 0 with the
//   id written, 22 for a missing callback or a mode outside 0, 1, 4, 5 (id
//   not written), 12 when no timer record is free.
// - IPSC_Timer_Delete(id): 0; 22 for an id that never named a timer; another
//   non-zero code for a timer already deleted or expired. Deleting from
//   inside the timer's own callback is allowed.
// - IPSC_Timer_IsValid(id): 0 while the id names a live timer, else 0xFFFFFFFF.
// - IPSC_Timer_Pause / Resume: a paused timer keeps its remaining time (a
//   periodic one restarts its period on resume); 22 for an id that names no
//   timer or one in the wrong state.
// - IPSC_Timer_Resize(id, ms): new period; a running timer restarts with it
//   from now.
// - Time differences come from a monotonic clock: a step of the wall clock
//   neither fires nor stalls an expiry, a lifetime or a hello interval.
#pragma once

#include <cstdint>

#include "platform/compat/vos_kzq_timer.h"

// Task id every timer of the path is created with. With queue id 0 the
// platform delivers by callback on its timer thread and does not validate the
// task id, so the number only marks the path's timers.
inline constexpr vos_task_id IPSC_TIMER_TASK_ID = 825170;

// Timer modes of the path.
inline constexpr uint32_t IPSC_TIMER_ONESHOT = 0;
inline constexpr uint32_t IPSC_TIMER_PERIODIC = KZQS_TIMER_PERIODIC;

uint32_t IPSC_Timer_Create(uint32_t length_ms, kzqs_timer_fn callback, void *arg, kzqs_timer_id *id,
                           uint32_t mode);
uint32_t IPSC_Timer_Delete(kzqs_timer_id id);
uint32_t IPSC_Timer_IsValid(kzqs_timer_id id);
uint32_t IPSC_Timer_Pause(kzqs_timer_id id);
uint32_t IPSC_Timer_Resume(kzqs_timer_id id);
uint32_t IPSC_Timer_Resize(kzqs_timer_id id, uint32_t length_ms);

// Monotonic milliseconds: only differences carry meaning.
uint64_t IPSC_Tm_NowMs();
// The monotonic time as whole seconds and the microseconds of the last one,
// for code that keeps lifetimes in seconds. 0, or 1 with nothing written
// when a pointer is null.
uint32_t IPSC_Tm_BootInSec(uint32_t *seconds, uint32_t *microseconds);
// Calendar time as VOS_Tm_Now gives it (milliseconds since 1970 of UTC plus
// 8 hours, in two 32-bit halves), for values that mix in the time of day
// (the PPP magic number). Never for differences. 0, or 1 for a null pointer.
uint32_t IPSC_Tm_Now(uint32_t *high, uint32_t *low);

namespace pelk::ipsc {

// A clock behind the calls above.
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint32_t TimerCreate(uint32_t length_ms, kzqs_timer_fn callback, void *arg,
                                 kzqs_timer_id *id, uint32_t mode) = 0;
    virtual uint32_t TimerDelete(kzqs_timer_id id) = 0;
    virtual uint32_t TimerIsValid(kzqs_timer_id id) = 0;
    virtual uint32_t TimerPause(kzqs_timer_id id) = 0;
    virtual uint32_t TimerResume(kzqs_timer_id id) = 0;
    virtual uint32_t TimerResize(kzqs_timer_id id, uint32_t length_ms) = 0;
    virtual uint64_t MonotonicMs() = 0;
    virtual uint64_t WallMs() = 0;
};

// The product clock: compatibility timers created with IPSC_TIMER_TASK_ID and
// queue 0 (callbacks on the platform's timer thread), a steady host clock for
// differences, VOS_Tm_Now for calendar time.
Clock &PlatformClock();

// Installs a clock for the whole process and returns the one it replaces;
// null puts the platform clock back. Meant for test set-up, before the path
// starts timers: timers stay with the clock that created them.
Clock *SetClock(Clock *clock);

}  // namespace pelk::ipsc
