// Cross-thread requests: another thread queues a request under the to-do
// lock, wakes the loop and waits; the loop carries the request out at the top
// of its next pass. On the loop thread itself a request runs at once, since
// waiting there would wait for the loop that is waiting.
#include <chrono>
#include <new>

#include "sdk/core/evloop/evloop_internal.h"

namespace evloop {
namespace {

bool on_loop_thread(const event_base *base) {
    return base->loop_thread.load() == std::this_thread::get_id();
}

int32_t evlist_todo_run(event_base *base, const evlist_todo &req) {
    switch (req.kind) {
        case TODO_IOEV_ADD:
            return evbase_ioev_add(base, static_cast<int32_t>(req.id), req.flags, req.callback,
                                   req.arg);
        case TODO_IOEV_DEL:
            return evbase_ioev_del(base, static_cast<int32_t>(req.id));
        case TODO_TIMER_ADD:
            // The persist argument is the masked flag bit, so it is zero or nonzero rather than
            // strictly 0 or 1.
            return evbase_timerev_add(base, &req.timeout, req.id, req.callback,
                                      req.flags & EV_PERSIST);
        case TODO_TIMER_DEL:
            return evbase_timerev_del(base, req.id);
        default:
            return -1;
    }
}

// Caller holds todo_lock.
void todo_unlink(event_base *base, evlist_todo *req) {
    // The request must still be linked. A missing neighbour means that it is at that end of the
    // list, so the base's own pointer moves instead; a sole request empties both.
    if (req->prev != nullptr) {
        req->prev->next = req->next;
    } else {
        base->todo_first = req->next;
    }
    if (req->next != nullptr) {
        req->next->prev = req->prev;
    } else {
        base->todo_last = req->prev;
    }
    req->next = nullptr;
    req->prev = nullptr;
    req->queued = false;
    base->todo_len.fetch_sub(1);
}

int32_t evlist_todo_wait(event_base *base, evlist_todo *req) {
    std::unique_lock<std::mutex> lock(base->todo_lock);
    req->prev = base->todo_last;
    req->next = nullptr;
    if (base->todo_last != nullptr) {
        base->todo_last->next = req;
    } else {
        base->todo_first = req;
    }
    base->todo_last = req;
    req->queued = true;
    base->todo_len.fetch_add(1);
    // The lock is released before the wake-up so that the woken loop can take it at once.
    lock.unlock();
    (void)evbase_notifyserver_notify(base);
    lock.lock();
    // The condition is tested before sleeping, so a request that the loop finished before the lock
    // was retaken is not missed.
    const bool done =
        req->cv.wait_for(lock, std::chrono::milliseconds(kTodoWaitMs), [req] { return req->done; });
    // The loop holds the lock from unlinking a request until it sets done, so a waiter that timed
    // out finds its request either still queued or finished, never half run.
    if (!done && req->queued) {
        // Withdrawn under the lock: the loop never sees it after this.
        todo_unlink(base, req);
    }
    // The result starts at -1 and stays so for a request that was withdrawn or dropped.
    return req->result.load();
}

int32_t evlist_todo_submit(event_base *base, uint16_t kind, uint32_t id, uint32_t flags,
                           const evtimeval *timeout, event_callback callback, uint64_t arg) {
    auto *req = new (std::nothrow) evlist_todo{};
    if (req == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][eventlist todo new failed][reason:malloc failed]");
        return -1;
    }
    req->kind = kind;
    req->id = id;
    req->flags = flags;
    req->callback = callback;
    req->arg = arg;
    if (timeout != nullptr) {
        // The time-out is copied, so the record does not depend on the caller's pointer.
        req->timeout = *timeout;
    }
    int32_t result = 0;
    if (on_loop_thread(base)) {
        result = evlist_todo_run(base, *req);
    } else {
        result = evlist_todo_wait(base, req);
    }
    // On both paths the record is off the list by now, so nothing in the base still points to it.
    delete req;
    return result;
}

}  // namespace

void evlist_todolist_process(event_base *base) {
    for (;;) {
        // The lock is taken afresh for each request, which lets waiting threads in between two of
        // them. It stays held while the request runs, so other submitters block for that long.
        std::lock_guard<std::mutex> lock(base->todo_lock);
        evlist_todo *req = base->todo_first;
        if (req == nullptr) {
            return;
        }
        todo_unlink(base, req);
        req->result.store(evlist_todo_run(base, *req));
        req->done = true;
        // Signalling under the lock matters: the waiter deletes the request, condition variable
        // included, as soon as it can see done.
        req->cv.notify_one();
    }
}

void evlist_todolist_drop(event_base *base) {
    std::lock_guard<std::mutex> lock(base->todo_lock);
    while (base->todo_first != nullptr) {
        evlist_todo *req = base->todo_first;
        todo_unlink(base, req);
        // No result is stored, so the waiter returns -1 right away instead of sitting out its time
        // limit.
        req->done = true;
        req->cv.notify_one();
    }
}

int32_t event_ioev_add(event_base *base, int32_t fd, uint32_t flags, event_callback callback,
                       uint64_t arg) {
    if (base == nullptr || (flags & (EV_READ | EV_WRITE)) == 0 || fd < 0) {
        DDM_LOG(kFrame, kError, "[%lu][add IO event][reason:invalid parameter]");
        return -1;
    }
    // fd was checked to be non-negative, so it survives the trip through the unsigned id and back.
    return evlist_todo_submit(base, TODO_IOEV_ADD, static_cast<uint32_t>(fd), flags, nullptr,
                              callback, arg);
}

int32_t event_ioev_del(event_base *base, int32_t fd) {
    if (base == nullptr || fd < 0) {
        DDM_LOG(kFrame, kError, "[%lu][delete IO event][reason:invalid parameter]");
        return -1;
    }
    return evlist_todo_submit(base, TODO_IOEV_DEL, static_cast<uint32_t>(fd), 0, nullptr, nullptr,
                              0);
}

int32_t event_timerev_add(event_base *base, uint32_t timerid, const evtimeval *timeout,
                          event_callback callback, uint32_t persist) {
    // The microseconds must lie in 0 to 999999, so 1.5 seconds is passed as 1 and 500000. A
    // time-out of zero is accepted.
    if (base == nullptr || timeout == nullptr || timeout->sec < 0 || timeout->usec < 0 ||
        timeout->usec >= kUsecPerSec) {
        DDM_LOG(kFrame, kError, "[%lu][add timeout timer failed][reason:invalid parameter]");
        return -1;
    }
    DDM_LOG(kFrame, kDebug, "[%lu][add timeout timer][timerid:%d persist:%d timeout:%d cb:%p]",
            static_cast<int>(timerid), static_cast<int>(persist), static_cast<int>(timeout->sec),
            reinterpret_cast<void *>(callback));
    // Any nonzero persist value is reduced to the one flag bit that evlist_todo_run later
    // extracts.
    const uint32_t flags = persist != 0 ? (EV_TIMEOUT | EV_PERSIST) : EV_TIMEOUT;
    return evlist_todo_submit(base, TODO_TIMER_ADD, timerid, flags, timeout, callback, 0);
}

int32_t event_timerev_del(event_base *base, uint32_t timerid) {
    if (base == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][delete timeout timer][reason:invalid parameter]");
        return -1;
    }
    return evlist_todo_submit(base, TODO_TIMER_DEL, timerid, 0, nullptr, nullptr, 0);
}

}  // namespace evloop
