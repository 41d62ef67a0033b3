// Registration, activation and removal of events, and the descriptor map.
// Everything here runs on the loop thread.
#include <new>

#include "sdk/core/evloop/evloop_internal.h"
#include "platform/compat/vos_sock.h"

namespace evloop {
namespace {

// Keeps the events of a base in step across the places that can hold them: the list of descriptor
// events, the per-descriptor lists, the timer heap and the active queues. An event is created,
// added, made active by readiness or an expired deadline, and run by evmgmt_process_active, which
// then re-arms, keeps or frees it. The flags of an event record which lists hold it, and each list
// change updates flag and counter together. None of this takes a lock, so callers must be on the
// loop thread, or the loop must have ended.
template <event *event::*Next, event *event::*Prev>
void list_append(ev_list &list, event *ev) {
    ev->*Next = nullptr;
    ev->*Prev = list.last;
    if (list.last != nullptr) {
        list.last->*Next = ev;
    } else {
        list.first = ev;
    }
    list.last = ev;
}

// Does not test membership. An event outside the list has null links, and removing it would reset
// both first and last and lose the whole list, so callers check the event's flags beforehand.
template <event *event::*Next, event *event::*Prev>
void list_remove(ev_list &list, event *ev) {
    if (ev->*Prev != nullptr) {
        (ev->*Prev)->*Next = ev->*Next;
    } else {
        list.first = ev->*Next;
    }
    if (ev->*Next != nullptr) {
        (ev->*Next)->*Prev = ev->*Prev;
    } else {
        list.last = ev->*Prev;
    }
    ev->*Next = nullptr;
    ev->*Prev = nullptr;
}

// Each queue has its own pair of links in the event, so one event can sit in the base's list, its
// descriptor's list and an active queue at the same time.
constexpr auto eventq_append = list_append<&event::ev_next, &event::ev_prev>;
constexpr auto eventq_remove = list_remove<&event::ev_next, &event::ev_prev>;
constexpr auto activeq_append = list_append<&event::act_next, &event::act_prev>;
constexpr auto activeq_remove = list_remove<&event::act_next, &event::act_prev>;
constexpr auto fdq_append = list_append<&event::fd_next, &event::fd_prev>;
constexpr auto fdq_remove = list_remove<&event::fd_next, &event::fd_prev>;

uint32_t interest_of(const evmap_entry &entry) {
    return (entry.nread != 0 ? EV_READ : 0u) | (entry.nwrite != 0 ? EV_WRITE : 0u);
}

// Grows the descriptor map so that slot fd exists: first 16 slots, then
// doubling, new slots empty.
int32_t fdmap_make_space(event_base *base, size_t fd) {
    size_t cap = base->fdmap.empty() ? kFdMapFirst : base->fdmap.size();
    // For fd 40 and an empty map the size goes 16, 32, 64. Doubling keeps the number of
    // reallocations small as descriptors rise.
    while (cap <= fd) {
        cap *= 2;
    }
    try {
        base->fdmap.resize(cap, nullptr);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

int32_t evmap_event_add(event_base *base, int32_t fd, event *ev) {
    const auto slot = static_cast<size_t>(fd);
    if (slot >= base->fdmap.size() && fdmap_make_space(base, slot) != 0) {
        DDM_LOG(kFrame, kError, "[%lu][Add event failed][reason:malloc evmap space failed]");
        return -1;
    }
    // A reference into the map, so the new entry lands in the slot itself. Once made, the entry
    // stays for later registrations of the same descriptor until evbase_free_events.
    evmap_entry *&entry = base->fdmap[slot];
    if (entry == nullptr) {
        entry = new (std::nothrow) evmap_entry{};
        if (entry == nullptr) {
            DDM_LOG(kFrame, kError, "[%lu][Add event failed][reason:malloc failed]");
            return -1;
        }
    }
    const uint32_t old_interest = interest_of(*entry);
    uint32_t new_interest = 0;
    // The back end hears only of interest the descriptor did not have yet. A second reader finds
    // nread at 1, leaves new_interest at 0 and just raises the count to 2.
    if ((ev->events & EV_READ) != 0 && entry->nread == 0) {
        new_interest |= EV_READ;
    }
    if ((ev->events & EV_WRITE) != 0 && entry->nwrite == 0) {
        new_interest |= EV_WRITE;
    }
    if (new_interest != 0 &&
        base->ops->add(base, fd, old_interest, new_interest | (ev->events & EV_ET)) != 0) {
        return -1;
    }
    // Counted and linked only after the back end has accepted, so a refusal leaves the entry as it
    // was.
    entry->nread = static_cast<uint16_t>(entry->nread + ((ev->events & EV_READ) != 0 ? 1 : 0));
    entry->nwrite = static_cast<uint16_t>(entry->nwrite + ((ev->events & EV_WRITE) != 0 ? 1 : 0));
    fdq_append(entry->events, ev);
    return 0;
}

int32_t evmap_event_del(event_base *base, int32_t fd, event *ev) {
    if (ev == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][Delete event failed][reason:parameter is NULL]");
        return -1;
    }
    const auto slot = static_cast<size_t>(fd);
    if (fd < 0 || slot >= base->fdmap.size() || base->fdmap[slot] == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][Delete event failed][reason:invalid parameter]");
        return -1;
    }
    evmap_entry *entry = base->fdmap[slot];
    const uint32_t old_interest = interest_of(*entry);
    // Works on copies, which are stored once the back end agrees. With two readers the first
    // removal takes nread from 2 to 1 and the back end is not called; the second reaches 0 and
    // withdraws EV_READ.
    uint16_t nread = entry->nread;
    uint16_t nwrite = entry->nwrite;
    uint32_t removed = 0;
    if ((ev->events & EV_READ) != 0 && nread > 0 && --nread == 0) {
        removed |= EV_READ;
    }
    if ((ev->events & EV_WRITE) != 0 && nwrite > 0 && --nwrite == 0) {
        removed |= EV_WRITE;
    }
    if (removed != 0 && base->ops->del(base, fd, old_interest, removed) != 0) {
        return -1;
    }
    entry->nread = nread;
    entry->nwrite = nwrite;
    fdq_remove(entry->events, ev);
    return 0;
}

event *evmgmt_event_new(event_base *base, uint32_t fd, uint32_t flags, event_callback callback,
                        uint64_t arg) {
    auto *ev = new (std::nothrow) event{};
    if (ev == nullptr) {
        return nullptr;
    }
    ev->base = base;
    // Holds a descriptor for an I/O event and the timer id for a timer, so a match on this field
    // alone does not tell the two apart.
    ev->fd = fd;
    ev->events = flags;
    ev->callback = callback;
    ev->arg = arg;
    ev->heap_idx = kNoHeapIndex;
    return ev;
}

// Frees an event that is in no list, or marks it when its own callback is
// still running: the active-queue step frees it once the callback returns.
void evmgmt_event_free(event_base *base, event *ev) {
    // Happens when a callback deletes its own descriptor or timer. Deleting here would leave
    // evmgmt_process_active_single reading freed memory after the callback returns.
    if (ev == base->current) {
        ev->doomed = true;
        return;
    }
    delete ev;
}

void evmgmt_process_active_single(event_base *base, ev_list &queue) {
    while (queue.first != nullptr) {
        // The head is read afresh on each turn, because a callback may remove other events from
        // this queue. The event itself stays queued while its callback runs.
        event *ev = queue.first;
        ev->doomed = false;
        if (ev->callback != nullptr) {
            base->current = ev;
            ev->callback(ev);
            base->current = nullptr;
        }
        if (ev->doomed) {
            delete ev;  // already out of every list
        } else if ((ev->events & EV_PERSIST) != 0) {
            // A persistent descriptor event leaves only the active queue and stays registered,
            // ready for the next activation.
            activeq_remove(queue, ev);
            ev->flags &= ~EVLIST_ACTIVE;
            --base->n_active;
            // The next period counts from the cached time of this pass, not from the old deadline:
            // a 1 s timer due at 10.0 and handled at 10.3 is next due at 11.3.
            if ((ev->events & EV_TIMEOUT) != 0 && (ev->interval.sec > 0 || ev->interval.usec > 0)) {
                const evtimeval interval = ev->interval;
                (void)evmgmt_event_add(base, ev, &interval);
            }
        } else {
            // A one-shot event ends here. For a descriptor event this also gives up its interest
            // in the back end.
            evmgmt_event_remove(base, ev);
            delete ev;
        }
        ++base->ncallbacks;
    }
}

}  // namespace

void evmgmt_event_active(event *ev, uint32_t flags) {
    // evmap_event_active passes 0 when none of the ready flags concern this event.
    if (flags == 0) {
        return;
    }
    if ((ev->flags & EVLIST_ACTIVE) != 0) {
        // Already queued, so the flags are merged: EV_READ followed by EV_WRITE gives 0x0C and one
        // callback, not two. Queuing it twice would corrupt the links.
        ev->res |= flags;
        return;
    }
    event_base *base = ev->base;
    ev->res = flags;
    ev->flags |= EVLIST_ACTIVE;
    ++base->n_active;
    activeq_append(base->activeq[ev->pri], ev);
}

int32_t evmgmt_event_add(event_base *base, event *ev, const evtimeval *timeout) {
    if (timeout != nullptr && (ev->events & EV_TIMEOUT) != 0) {
        // Adding a pending timer again restarts it. The old heap position has to go before the
        // deadline changes, since the heap is ordered by that value.
        if ((ev->flags & EVLIST_TIMEOUT) != 0) {
            DDM_LOG(kFrame, kDebug, "[%lu][Add event][EVLIST_TIMEOUT]");
            (void)evheap_erase(base, ev);
            ev->flags &= ~EVLIST_TIMEOUT;
            --base->n_timers;
        }
        // An expiry that is queued but not yet handled is dropped, so the restarted timer does not
        // also fire for its old deadline.
        if ((ev->flags & EVLIST_ACTIVE) != 0 && (ev->res & EV_TIMEOUT) != 0) {
            DDM_LOG(kFrame, kDebug, "[%lu][Add event][EVLIST_ACTIVE]");
            activeq_remove(base->activeq[ev->pri], ev);
            ev->flags &= ~EVLIST_ACTIVE;
            --base->n_active;
        }
        evtimeval now{};
        evutil_time_now(base, &now);
        ev->interval = *timeout;
        // With now at 10 s 800000 us and a timeout of 500000 us the deadline is 11 s 300000 us.
        ev->deadline = evtime_add(now, *timeout);
        DDM_LOG(kFrame, kDebug, "[%lu][Add event][interval(%d:%d) tv(%d:%d) timeout:(%d:%d)]",
                static_cast<int>(ev->interval.sec), static_cast<int>(ev->interval.usec),
                static_cast<int>(now.sec), static_cast<int>(now.usec),
                static_cast<int>(ev->deadline.sec), static_cast<int>(ev->deadline.usec));
        if (evheap_push(base, ev) != 0) {
            return -1;
        }
        ev->flags |= EVLIST_TIMEOUT;
        ++base->n_timers;
        return 0;
    }
    // An event already registered or queued is left alone and the call still gives 0.
    if ((ev->events & (EV_READ | EV_WRITE)) != 0 &&
        (ev->flags & (EVLIST_INSERTED | EVLIST_ACTIVE)) == 0) {
        eventq_append(base->eventq, ev);
        ev->flags |= EVLIST_INSERTED;
        ++base->n_events;
        if (evmap_event_add(base, static_cast<int32_t>(ev->fd), ev) != 0) {
            // Never leave an event listed but unknown to its descriptor.
            eventq_remove(base->eventq, ev);
            ev->flags &= ~EVLIST_INSERTED;
            --base->n_events;
            return -1;
        }
    }
    return 0;
}

// Takes the event out of whatever holds it, guided by its flags, so calling it on an event in no
// list does nothing. The memory stays with the caller, who frees it or activates the event again.
void evmgmt_event_remove(event_base *base, event *ev) {
    if ((ev->flags & EVLIST_TIMEOUT) != 0) {
        (void)evheap_erase(base, ev);
        ev->flags &= ~EVLIST_TIMEOUT;
        --base->n_timers;
    }
    if ((ev->flags & EVLIST_ACTIVE) != 0) {
        activeq_remove(base->activeq[ev->pri], ev);
        ev->flags &= ~EVLIST_ACTIVE;
        --base->n_active;
    }
    if ((ev->flags & EVLIST_INSERTED) != 0) {
        eventq_remove(base->eventq, ev);
        ev->flags &= ~EVLIST_INSERTED;
        --base->n_events;
        (void)evmap_event_del(base, static_cast<int32_t>(ev->fd), ev);
    }
}

void evmgmt_process_active(event_base *base) {
    if (base->n_active == 0) {
        return;
    }
    // Queues run in index order, starting where the last pass broke off.
    for (uint8_t q = base->resume_queue; q < base->nactivequeues; ++q) {
        if (base->activeq[q].first == nullptr) {
            continue;
        }
        base->resume_queue = q;
        // The limit is tested between queues, not within one. If queue 0 used it up and queue 1
        // has work, resume_queue becomes 1 and this pass ends; n_active is still above 0, so the
        // loop polls without waiting and goes on from queue 1.
        if (base->ncallbacks >= kMaxCallbacksPerPass) {
            base->ncallbacks = 0;
            return;
        }
        evmgmt_process_active_single(base, base->activeq[q]);
    }
    base->ncallbacks = 0;
    base->resume_queue = 0;
}

void evmap_event_active(event_base *base, int32_t fd, uint32_t ready) {
    const auto slot = static_cast<size_t>(fd);
    if (fd < 0 || slot >= base->fdmap.size() || base->fdmap[slot] == nullptr) {
        return;
    }
    for (event *ev = base->fdmap[slot]->events.first; ev != nullptr; ev = ev->fd_next) {
        // Only queues the event; callbacks run later in evmgmt_process_active. The descriptor's
        // list therefore cannot change during this walk.
        evmgmt_event_active(ev, ev->events & ready);
    }
}

int32_t evbase_ioev_add(event_base *base, int32_t fd, uint32_t flags, event_callback callback,
                        uint64_t arg) {
    if ((flags & (EV_READ | EV_WRITE)) == 0 || fd < 0) {
        DDM_LOG(kFrame, kError, "[%lu][Add IO event failed][reason:invalid parameter]");
        return -1;
    }
    // A descriptor that is not open would make every later select fail with
    // EBADF, which ends the loop for good: refuse it here instead.
    if (VOS_SetNonBlocking(fd) != 0) {
        DDM_LOG(kFrame, kError, "[%lu][Add IO event failed][reason:invalid parameter]");
        return -1;
    }
    // Each call makes a new event, so registering a descriptor twice gives two events that both
    // become active when it is ready.
    event *ev = evmgmt_event_new(base, static_cast<uint32_t>(fd), flags, callback, arg);
    if (ev == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][Add IO event failed][reason:new event error]");
        return -1;
    }
    if (evmgmt_event_add(base, ev, nullptr) != 0) {
        delete ev;
        return -1;
    }
    return 0;
}

int32_t evbase_ioev_del(event_base *base, int32_t fd) {
    const auto slot = static_cast<size_t>(fd);
    if (fd < 0 || slot >= base->fdmap.size() || base->fdmap[slot] == nullptr) {
        return 0;  // nothing was ever registered for it
    }
    event *ev = base->fdmap[slot]->events.first;
    while (ev != nullptr) {
        // Saved first, because removal clears fd_next and the event may then be deleted.
        event *next = ev->fd_next;
        evmgmt_event_remove(base, ev);
        evmgmt_event_free(base, ev);
        ev = next;
    }
    return 0;
}

int32_t evbase_timerev_add(event_base *base, const evtimeval *timeout, uint32_t timerid,
                           event_callback callback, uint32_t persist) {
    // Without EV_PERSIST the event is freed after its first callback, and the id then matches
    // nothing.
    const uint32_t flags = persist != 0 ? (EV_TIMEOUT | EV_PERSIST) : EV_TIMEOUT;
    event *ev = evmgmt_event_new(base, timerid, flags, callback, 0);
    if (ev == nullptr) {
        DDM_LOG(kFrame, kError,
                "[%lu][Add timer event failed][new event(%d:%d) timerid:(%d) error]",
                static_cast<int>(timeout->sec), static_cast<int>(timeout->usec),
                static_cast<int>(timerid));
        return -1;
    }
    if (evmgmt_event_add(base, ev, timeout) != 0) {
        delete ev;
        return -1;
    }
    return 0;
}

int32_t evbase_timerev_del(event_base *base, uint32_t timerid) {
    // A timer event waits in the heap, or in an active queue when more than
    // one pass's worth of callbacks was due.
    for (event *ev : base->heap) {
        if (ev->fd == timerid) {
            // Changes the heap under the range loop, which is sound only because the function
            // returns without taking another step.
            evmgmt_event_remove(base, ev);
            evmgmt_event_free(base, ev);
            return 0;
        }
    }
    for (ev_list &queue : base->activeq) {
        for (event *ev = queue.first; ev != nullptr; ev = ev->act_next) {
            // Active queues mix both sorts of event, so the flag keeps timer id 7 from matching
            // descriptor 7. A timer whose callback is running is found here too, since it has left
            // the heap; evmgmt_event_free then marks it, and a periodic one is not re-armed.
            if ((ev->events & EV_TIMEOUT) != 0 && ev->fd == timerid) {
                evmgmt_event_remove(base, ev);
                evmgmt_event_free(base, ev);
                return 0;
            }
        }
    }
    return 0;
}

void evbase_free_events(event_base *base) {
    for (evmap_entry *entry : base->fdmap) {
        if (entry == nullptr) {
            continue;
        }
        while (entry->events.first != nullptr) {
            event *ev = entry->events.first;
            // Also takes the event out of the active queue. The entry has to stay in the map until
            // its events are gone, because evmap_event_del looks it up there.
            evmgmt_event_remove(base, ev);
            delete ev;
        }
        delete entry;
    }
    base->fdmap.clear();
    while (!base->heap.empty()) {
        event *ev = base->heap.back();
        evmgmt_event_remove(base, ev);
        delete ev;
    }
    // What remains are timers that had expired but whose callbacks had not run: they are in
    // neither the descriptor map nor the heap.
    for (ev_list &queue : base->activeq) {
        while (queue.first != nullptr) {
            event *ev = queue.first;
            evmgmt_event_remove(base, ev);
            delete ev;
        }
    }
}

}  // namespace evloop
