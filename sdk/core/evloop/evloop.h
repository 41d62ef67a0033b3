// Event loop: one select-based wait point for descriptors and timers. The
// loop's lists belong to the thread that runs event_base_loop; any other
// thread registers through a cross-thread request that the loop carries out
// at the start of its next pass. The names live in their own namespace so
// that they never meet the exported symbols of a system event library.
#pragma once

#include <cstdint>

namespace evloop {

// Requested and active event flags.
enum : uint32_t {
    EV_TIMEOUT = 0x02,
    EV_READ = 0x04,
    EV_WRITE = 0x08,
    EV_PERSIST = 0x10,
    EV_ET = 0x20,  // handed to the back end, which ignores it
};

// Where an event is registered (list bits).
enum : uint32_t {
    EVLIST_TIMEOUT = 0x02,
    EVLIST_INSERTED = 0x04,
    EVLIST_ACTIVE = 0x08,
};

struct event;
struct event_base;

// A relative timeout or an absolute wall-clock time.
struct evtimeval {
    int64_t sec;
    int32_t usec;
};

using event_callback = void (*)(event *ev);

// Wall-clock source of the loop; the default reads gettimeofday. Tests swap
// it to step the clock.
using evutil_clock_fn = void (*)(evtimeval *out);
void evutil_set_clock(evutil_clock_fn clock);  // null restores the default

// A new base with the select back end and its wake-up channel, or null.
event_base *event_base_new();
// Runs the loop on the calling thread until the back end fails or the stop
// flag is seen. A second concurrent call returns at once.
void event_base_loop(event_base *base);
// Sets the stop flag and wakes the loop; it ends at the top of its next pass.
void event_base_loopexit(event_base *base);
// Frees a base whose loop is not running, with every event still registered.
void event_base_free(event_base *base);

// Requests, from any thread. On the loop thread itself (inside a callback)
// they are carried out at once. Each gives 0 or -1 (-1 also when the loop did
// not carry the request out within 10000 ms).
int32_t event_ioev_add(event_base *base, int32_t fd, uint32_t flags, event_callback callback,
                       uint64_t arg);
int32_t event_ioev_del(event_base *base, int32_t fd);
int32_t event_timerev_add(event_base *base, uint32_t timerid, const evtimeval *timeout,
                          event_callback callback, uint32_t persist);
// Removes and frees the timer event of the id, pending or periodic; 0 also
// when the id has no event.
int32_t event_timerev_del(event_base *base, uint32_t timerid);

// Next value of the base's timer counter (the first is 1); 0 without a base.
uint32_t evutil_time_timerid(event_base *base);

uint32_t event_get_fd(const event *ev);
uint32_t event_get_actevents(const event *ev);
uint64_t event_get_arg(const event *ev);
void event_set_events(event *ev, uint32_t flags);

}  // namespace evloop
