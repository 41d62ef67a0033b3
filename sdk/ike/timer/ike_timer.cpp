/*
 * Keeps pending events in one doubly linked list sorted by expiry and hands the due ones to their
 * callbacks. Sorting happens on insertion, so an expiry pass looks only at the head and stops at
 * the first event that is not due. Whichever function unlinks an event also deletes it, so a
 * pointer from timer_add_event is dead once the event has fired, moved or been cancelled.
 */
#include "sdk/ike/timer/ike_timer.h"

#include <cstring>
#include <mutex>
#include <new>

#include "sdk/ike/message/ike_message.h"
#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/ipsc_base/base/ipsc_log.h"

namespace ike {

namespace {

// Guards the links of the list. Every walk and change happens under it, so
// the receive path may arm a retransmission while the tick fires events;
// callbacks run outside it and may add or remove events.
std::mutex g_timer_lock;
// Both are null when the list is empty; otherwise the head holds the earliest expiry.
event *g_head = nullptr;
event *g_tail = nullptr;

// Equal times count as true: an event is due in its own second, and insertion places a new event
// behind those with the same expiry.
bool before_or_same(const ke_timeval &a, const ke_timeval &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec <= b.tv_usec);
}

// The caller holds the lock and ev must be in the list. An event outside it with null links would
// be taken for the sole element, and head and tail would both be cleared.
void unlink_locked(event *ev) {
    if (ev->prev != nullptr) {
        ev->prev->next = ev->next;
    } else {
        g_head = ev->next;
    }
    if (ev->next != nullptr) {
        ev->next->prev = ev->prev;
    } else {
        g_tail = ev->prev;
    }
    ev->prev = ev->next = nullptr;
}

// Inserting 7 into 5, 7, 9 stops at 9 and gives 5, 7, 7, 9 with the new one second of the equals,
// so they fire in the order added.
void insert_locked(event *ev) {
    event *after = g_head;
    while (after != nullptr && before_or_same(after->expiration, ev->expiration)) {
        after = after->next;
    }
    if (after == nullptr) {
        ev->prev = g_tail;
        ev->next = nullptr;
        if (g_tail != nullptr) {
            g_tail->next = ev;
        } else {
            g_head = ev;
        }
        g_tail = ev;
        return;
    }
    ev->next = after;
    ev->prev = after->prev;
    if (after->prev != nullptr) {
        after->prev->next = ev;
    } else {
        g_head = ev;
    }
    after->prev = ev;
}

}  // namespace

// Resets the links without freeing anything, so queued events have to be released with
// timer_events_free first.
void timer_init() {
    std::lock_guard<std::mutex> lock(g_timer_lock);
    g_head = g_tail = nullptr;
}

int ke_gettimeofday(ke_timeval *tv) {
    if (tv == nullptr) {
        return -1;
    }
    uint32_t sec = 0;
    uint32_t usec = 0;
    (void)IPSC_Tm_BootInSec(&sec, &usec);
    tv->tv_sec = sec & 0x7fffffffu;
    tv->tv_usec = 0;
    return 0;
}

// The expiration is an absolute time and is copied, while name and arg are kept as pointers and
// must outlive the event.
event *timer_add_event(const char *name, event_cb func, void *arg, const ke_timeval *expiration) {
    if (expiration == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Add timer event failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return nullptr;
    }
    auto *ev = new (std::nothrow) event{};
    if (ev == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Add timer event failed][reason:malloc failed][line:%d]",
                __LINE__);
        return nullptr;
    }
    ev->name = name;
    ev->func = func;
    ev->arg = arg;
    ev->expiration = *expiration;
    std::lock_guard<std::mutex> lock(g_timer_lock);
    insert_locked(ev);
    return ev;
}

// The event must still be queued. A callback must not pass its own event here, because that one is
// already unlinked and is deleted after the callback returns.
void timer_remove_event(event *ev) {
    if (ev == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_timer_lock);
        unlink_locked(ev);
    }
    delete ev;
}

void timer_handle_expirations() {
    // Read once for the whole pass: an event a callback adds for a later second waits, but one
    // added at or before this time still fires in this pass.
    ke_timeval now{};
    (void)ke_gettimeofday(&now);
    for (;;) {
        event *ev = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_timer_lock);
            if (g_head == nullptr || !before_or_same(g_head->expiration, now)) {
                return;
            }
            ev = g_head;
            unlink_locked(ev);
        }
        DDM_LOG(kIke, kDebug, "[%lu][Handle timer expirations][event %s(%p)]",
                ev->name != nullptr ? ev->name : "", ev->arg);
        if (ev->func != nullptr) {
            ev->func(ev->arg);
        }
        delete ev;
    }
}

// The lock is dropped to free each message, so the list may have changed and every search restarts
// at the head.
void timer_delete_by_exchange(const exchange *ex) {
    if (ex == nullptr) {
        return;
    }
    for (;;) {
        message *msg = nullptr;
        event *found = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_timer_lock);
            for (event *ev = g_head; ev != nullptr; ev = ev->next) {
                auto *m = static_cast<message *>(ev->arg);
                // The name test must precede the use of m, since arg points to a message only for
                // this kind of event.
                if (ev->name != nullptr && std::strcmp(ev->name, TIMER_MESSAGE_SEND) == 0 &&
                    m != nullptr && m->exchange == ex) {
                    found = ev;
                    msg = m;
                    unlink_locked(ev);
                    break;
                }
            }
        }
        if (found == nullptr) {
            return;
        }
        // Cleared before message_free, so the message no longer refers to the event deleted below.
        msg->resend_event = nullptr;
        message_free(msg);
        delete found;
    }
}

void timer_move_event(void *sa, event_cb hard_expire, event **slot) {
    ke_timeval now{};
    (void)ke_gettimeofday(&now);
    event *moved = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_timer_lock);
        for (event *ev = g_head; ev != nullptr; ev = ev->next) {
            // Events already due are left to fire. With now at 100, an expiry of 100 is skipped,
            // while one of 101 is moved to 110.
            if (ev->arg != sa || ev->func != hard_expire || before_or_same(ev->expiration, now)) {
                continue;
            }
            if (moved == nullptr) {
                moved = ev;
            } else {
                DDM_LOG(kIke, kDebug, "[%lu][Move timer event][event %s(%p)]", ev->name, ev->arg);
            }
        }
        if (moved != nullptr) {
            unlink_locked(moved);
        }
    }
    if (moved == nullptr) {
        return;
    }
    ke_timeval when{now.tv_sec + TIMER_SA_REPLACE_DELAY, 0};
    event *ev = timer_add_event("sa_replace_expire_1", hard_expire, sa, &when);
    if (slot != nullptr) {
        *slot = ev;
    }
    delete moved;
}

// Discards the events without running callbacks or freeing their arguments.
void timer_events_free() {
    DDM_LOG(kIke, kInfo, "[%lu][free timer event][start]");
    std::lock_guard<std::mutex> lock(g_timer_lock);
    while (g_head != nullptr) {
        event *ev = g_head;
        unlink_locked(ev);
        delete ev;
    }
    DDM_LOG(kIke, kInfo, "[%lu][free timer event][success]");
}

void timer_destory() {
    timer_events_free();
}

uint32_t timer_event_count() {
    std::lock_guard<std::mutex> lock(g_timer_lock);
    uint32_t n = 0;
    for (event *ev = g_head; ev != nullptr; ev = ev->next) {
        n++;
    }
    return n;
}

}  // namespace ike
