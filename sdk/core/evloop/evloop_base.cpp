// The event base and its loop: time cache, clock-step correction, waits.
#include <sys/time.h>

#include <new>

#include "sdk/core/evloop/evloop_internal.h"

namespace evloop {
namespace {

// Drives the event loop and keeps its notion of time. Each pass reads the clock into tv_cache,
// corrects deadlines after a backward step, carries out queued requests, waits in the back end,
// and then turns expired timers into active events and runs the callbacks. Code within a pass
// takes its time from that cache, so its decisions agree on one value; outside the loop the cache
// is zero and the clock is read directly. The base owns its events and its back end, and
// event_base_free releases both.
void clock_gettimeofday(evtimeval *out) {
    timeval tv{};
    (void)gettimeofday(&tv, nullptr);
    out->sec = tv.tv_sec;
    out->usec = static_cast<int32_t>(tv.tv_usec);
}

std::atomic<evutil_clock_fn> g_clock{clock_gettimeofday};

// Brings usec into 0..999999. For 5.2 s minus 3.7 s it gets sec 2 and usec -500000, borrows one
// second and returns 1 s and 500000 us.
evtimeval normalise(int64_t sec, int64_t usec) {
    sec += usec / kUsecPerSec;
    usec %= kUsecPerSec;
    if (usec < 0) {
        usec += kUsecPerSec;
        --sec;
    }
    return {sec, static_cast<int32_t>(usec)};
}

// A clock stepped back moves every deadline back by the same amount, so a
// pending timer keeps its remaining time.
void evtime_timeout_adjust(event_base *base) {
    const evtimeval now = base->tv_cache;
    if (evtime_greater(base->tv_prev, now)) {
        const evtimeval off = evtime_sub(base->tv_prev, now);
        // With tv_prev at 100 s and now at 90 s, a deadline of 105 becomes 95 and still has 5 s to
        // go. The equal shift keeps the heap order, so nothing has to be re-sorted.
        for (event *ev : base->heap) {
            ev->deadline = evtime_sub(ev->deadline, off);
        }
    }
    base->tv_prev = now;
}

evtimeval evtime_timeout_next(event_base *base) {
    const event *top = evheap_top(base);
    if (top == nullptr) {
        return {kMaxWaitSec, 0};
    }
    evtimeval now{};
    evutil_time_now(base, &now);
    if (!evtime_greater(top->deadline, now)) {
        return {0, 0};
    }
    const evtimeval left = evtime_sub(top->deadline, now);
    if (left.sec >= kMaxWaitSec) {
        return {kMaxWaitSec, 0};
    }
    return left;
}

void evtime_timeout_active(event_base *base) {
    evtimeval now{};
    evutil_time_now(base, &now);
    for (event *top = evheap_top(base); top != nullptr && !evtime_greater(top->deadline, now);
         top = evheap_top(base)) {
        // Removal has to come first: evmgmt_event_remove also takes an event out of the active
        // queue and would undo the activation. It also brings the next deadline to the top.
        evmgmt_event_remove(base, top);
        evmgmt_event_active(top, EV_TIMEOUT);
    }
}

int32_t base_init(event_base *base, const selectops *ops) {
    if (base == nullptr || ops == nullptr) {
        return -1;
    }
    evutil_time_now(base, &base->tv_prev);
    // Set before init can fail, so that event_base_free finds the release function.
    base->ops = ops;
    base->sel = ops->init(base);
    return base->sel == nullptr ? -1 : 0;
}

}  // namespace

void evutil_set_clock(evutil_clock_fn clock) {
    g_clock.store(clock != nullptr ? clock : clock_gettimeofday);
}

bool evtime_greater(const evtimeval &a, const evtimeval &b) {
    return a.sec != b.sec ? a.sec > b.sec : a.usec > b.usec;
}

evtimeval evtime_add(const evtimeval &a, const evtimeval &b) {
    return normalise(a.sec + b.sec, static_cast<int64_t>(a.usec) + b.usec);
}

evtimeval evtime_sub(const evtimeval &a, const evtimeval &b) {
    return normalise(a.sec - b.sec, static_cast<int64_t>(a.usec) - b.usec);
}

void evutil_time_now(event_base *base, evtimeval *out) {
    // Zero seconds marks an empty cache.
    if (base->tv_cache.sec != 0) {
        *out = base->tv_cache;
        return;
    }
    g_clock.load()(out);
}

void evutil_time_cache(event_base *base) {
    base->tv_cache = {0, 0};
    g_clock.load()(&base->tv_cache);
}

event_base *event_base_new() {
    auto *base = new (std::nothrow) event_base{};
    if (base == nullptr) {
        return nullptr;
    }
    if (base_init(base, &g_selectops) != 0) {
        event_base_free(base);
        return nullptr;
    }
    evbase_notifyserver_create(base);
    return base;
}

void event_base_loop(event_base *base) {
    if (base == nullptr || base->running.exchange(true)) {
        return;
    }
    base->loop_thread.store(std::this_thread::get_id());
    while (!base->stop.load()) {
        evutil_time_cache(base);
        evtime_timeout_adjust(base);
        evlist_todolist_process(base);
        // Computed after the queued requests so that a timer just added shortens the wait. Active
        // events left over from the last pass make it zero.
        const evtimeval wait = base->n_active > 0 ? evtimeval{0, 0} : evtime_timeout_next(base);
        if (base->ops->dispatch(base, &wait) == -1) {
            DDM_LOG(kFrame, kError, "[%lu][Event base loop failed][reason:dispatch error]");
            break;
        }
        // The wait may have lasted seconds; with the old time, timers that ran out during it would
        // look pending.
        evutil_time_cache(base);
        evtime_timeout_active(base);
        evmgmt_process_active(base);
    }
    DDM_LOG(kFrame, kError, "[%lu][Event base loop][end]");
    base->tv_cache = {0, 0};
    base->loop_thread.store(std::thread::id{});
    // Requests that arrive from now on are not carried out: their waiters
    // get -1 at once instead of after the full wait.
    evlist_todolist_drop(base);
    base->running.store(false);
}

void event_base_loopexit(event_base *base) {
    if (base == nullptr) {
        return;
    }
    // The flag goes up before the wake-up; the other way round, the loop could wake, see no stop
    // and wait again.
    base->stop.store(true);
    (void)evbase_notifyserver_notify(base);
}

void event_base_free(event_base *base) {
    if (base == nullptr) {
        return;
    }
    evbase_notifyserver_distroy(base);
    // Must precede the back end's release, because removing a descriptor event calls the back
    // end's del.
    evbase_free_events(base);
    if (base->ops != nullptr && base->ops->release != nullptr) {
        base->ops->release(base);
    }
    delete base;
}

uint32_t evutil_time_timerid(event_base *base) {
    return base == nullptr ? 0 : base->timer_counter.fetch_add(1) + 1;
}

uint32_t event_get_fd(const event *ev) {
    return ev->fd;
}

uint32_t event_get_actevents(const event *ev) {
    return ev->res;
}

uint64_t event_get_arg(const event *ev) {
    return ev->arg;
}

void event_set_events(event *ev, uint32_t flags) {
    // Changes the field only. evmap_event_del reads these flags to lower the reader and writer
    // counts, so the read and write bits must not change while the event is registered.
    ev->events = flags;
}

}  // namespace evloop
