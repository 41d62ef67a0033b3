#include "sdk/ipsec/sadb/ipsec_lock.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace {

struct LockState {
    std::mutex mutex;
    std::condition_variable free;
    std::thread::id owner;
    uint32_t depth = 0;
    std::deque<std::function<void()>> deferred;  // guarded by holding the lock
};

LockState &State() {
    static LockState state;
    return state;
}

}  // namespace

void IPSec_lock() {
    LockState &s = State();
    std::unique_lock guard(s.mutex);
    const auto me = std::this_thread::get_id();
    if (s.depth != 0 && s.owner == me) {
        ++s.depth;
        return;
    }
    s.free.wait(guard, [&s] { return s.depth == 0; });
    s.owner = me;
    s.depth = 1;
}

void IPSec_unlock() {
    LockState &s = State();
    std::deque<std::function<void()>> work;
    {
        std::lock_guard guard(s.mutex);
        if (s.depth == 0 || s.owner != std::this_thread::get_id()) {
            return;  // not held by this thread: nothing to release
        }
        if (--s.depth != 0) {
            return;
        }
        s.owner = std::thread::id();
        work.swap(s.deferred);
    }
    s.free.notify_one();
    // Run outside the lock; work queued by these calls (a re-entry that takes
    // and releases the lock) runs at that re-entry's own release.
    for (auto &item : work) {
        item();
    }
}

bool IPSec_IsLockedByMe() {
    LockState &s = State();
    std::lock_guard guard(s.mutex);
    return s.depth != 0 && s.owner == std::this_thread::get_id();
}

void IPSEC_Defer(std::function<void()> work) {
    LockState &s = State();
    {
        std::lock_guard guard(s.mutex);
        if (s.depth != 0 && s.owner == std::this_thread::get_id()) {
            s.deferred.push_back(std::move(work));
            return;
        }
    }
    work();
}
