// PPP's timers. A callback never trusts its argument: it carries the kind of
// timer and the generation it was started with, and finds its record again
// under the PPP lock; an expiry that raced with a delete, a restart or the
// close of the link finds another generation (or no record) and does nothing.
#pragma once

#include <cstdint>

#include "platform/compat/vos_kzq_timer.h"

enum class PPP_TimerKind : uint32_t {
    kLcpRestart = 0,
    kIpcpRestart = 1,
    kLcpEcho = 2,
    kPapRequest = 3,
    kChapResponse = 4,
    kIphcAging = 5,
};

// Starts a periodic timer of that kind (one per kind at a time) and writes
// its id: 0, or 1 with *id left 0.
uint32_t PPP_TimerStart(PPP_TimerKind kind, uint32_t ms, kzqs_timer_id *id);
// Deletes the timer *id names when it runs and clears *id.
void PPP_TimerStop(kzqs_timer_id *id);
// Timers of PPP currently running.
uint32_t PPP_TimersRunning();
