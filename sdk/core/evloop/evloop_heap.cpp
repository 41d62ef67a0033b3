// Binary min-heap of timer events ordered by deadline.
#include <new>

#include "sdk/core/evloop/evloop_internal.h"

namespace evloop {
namespace {

// Keeps the base's events in one flat vector in which the parent of slot p is (p - 1) / 2 and no
// parent has a later deadline than its children, so the earliest sits in slot 0. Every placement
// also writes the slot number into the event, which lets erase find it without a search. Push
// makes room, appends and sifts up; erase fills the gap with the last event and sifts that one up
// or down.
uint32_t heap_reserve(event_base *base, size_t n) {
    std::vector<event *> &heap = base->heap;
    if (heap.capacity() >= n) {
        return 0;
    }
    size_t cap = heap.capacity() == 0 ? 8 : heap.capacity() * 2;
    if (cap < n) {
        cap = n;
    }
    try {
        heap.reserve(cap);
    } catch (const std::bad_alloc &) {
        return 1;
    }
    return 0;
}

void heap_place(event_base *base, size_t pos, event *ev) {
    base->heap[pos] = ev;
    ev->heap_idx = static_cast<uint32_t>(pos);
}

void heap_shift_up(event_base *base, size_t pos, event *ev) {
    while (pos != 0) {
        const size_t parent = (pos - 1) / 2;
        if (!evtime_greater(base->heap[parent]->deadline, ev->deadline)) {
            break;
        }
        heap_place(base, pos, base->heap[parent]);
        pos = parent;
    }
    heap_place(base, pos, ev);
}

void heap_shift_down(event_base *base, size_t pos, event *ev) {
    const size_t count = base->heap.size();
    // This is the right child's slot. With 4 events and pos 1 it is 4, equal to count, so only the
    // left child in slot 3 exists.
    size_t right = 2 * (pos + 1);
    while (right <= count) {
        size_t child = right;
        if (right == count ||
            evtime_greater(base->heap[right]->deadline, base->heap[right - 1]->deadline)) {
            child = right - 1;
        }
        if (!evtime_greater(ev->deadline, base->heap[child]->deadline)) {
            break;
        }
        heap_place(base, pos, base->heap[child]);
        pos = child;
        right = 2 * (pos + 1);
    }
    heap_place(base, pos, ev);
}

}  // namespace

uint32_t evheap_push(event_base *base, event *ev) {
    if (heap_reserve(base, base->heap.size() + 1) != 0) {
        return 1;
    }
    // The room is already reserved, so this append cannot throw.
    base->heap.push_back(ev);
    heap_shift_up(base, base->heap.size() - 1, ev);
    return 0;
}

uint32_t evheap_erase(event_base *base, event *ev) {
    if (ev->heap_idx == kNoHeapIndex) {
        return 1;
    }
    const size_t pos = ev->heap_idx;
    event *last = base->heap.back();
    base->heap.pop_back();
    // If ev was the last event, the pop has already removed it and pos is past the end.
    if (last != ev) {
        if (pos > 0 && evtime_greater(base->heap[(pos - 1) / 2]->deadline, last->deadline)) {
            heap_shift_up(base, pos, last);
        } else {
            heap_shift_down(base, pos, last);
        }
    }
    ev->heap_idx = kNoHeapIndex;
    return 0;
}

event *evheap_top(const event_base *base) {
    return base->heap.empty() ? nullptr : base->heap.front();
}

}  // namespace evloop
