// The IKE's timed events ("KETIMER"): one list ordered by expiry, fired by
// timer_handle_expirations on every tick of the module's periodic timer.
// Time is whole seconds since boot, so an event fires in its second or up
// to one tick later, never earlier.
#pragma once

#include <cstdint>

namespace ike {

struct message;
struct exchange;

struct ke_timeval {
    uint32_t tv_sec;
    uint32_t tv_usec;  // always 0
};

using event_cb = void (*)(void *arg);

struct event {
    event *prev;
    event *next;
    const char *name;  // static text
    event_cb func;
    void *arg;
    ke_timeval expiration;
};

// The name of the retransmission event; timer_delete_by_exchange finds a
// message's pending resend by it.
inline constexpr const char *TIMER_MESSAGE_SEND = "message_send";
inline constexpr uint32_t TIMER_SA_REPLACE_DELAY = 10;

void timer_init();
// Seconds since boot (31 bits); -1 when tv is null.
int ke_gettimeofday(ke_timeval *tv);
event *timer_add_event(const char *name, event_cb func, void *arg, const ke_timeval *expiration);
// Unlinks and frees the event without calling it.
void timer_remove_event(event *ev);
void timer_handle_expirations();
// Cancels every pending retransmission of the exchange's messages and frees
// those messages.
void timer_delete_by_exchange(const exchange *ex);
// Moves the pending hard expiry (callback hard_expire, argument sa) to now +
// 10 s as "sa_replace_expire_1" and stores it in *slot; without a pending
// one nothing changes.
void timer_move_event(void *sa, event_cb hard_expire, event **slot);
void timer_events_free();
void timer_destory();
// Number of pending events, for checks.
uint32_t timer_event_count();

}  // namespace ike
