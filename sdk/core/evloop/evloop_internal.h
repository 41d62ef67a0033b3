// Records of the event loop shared by its source files. Only the loop thread
// touches a base's lists, heap, descriptor map and select state; other threads
// touch only the to-do list (under todo_lock) and the wake-up socket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/core/log/ddm_log.h"
#include "sdk/core/evloop/evloop.h"

namespace evloop {

inline constexpr uint32_t kNoHeapIndex = 0xFFFFFFFFu;
inline constexpr uint8_t kActiveQueues = 3;
// Callbacks run in one pass before the loop looks at its to-do list again.
inline constexpr uint16_t kMaxCallbacksPerPass = 32;
// First index of the descriptor map, then doubling (the umap growth rule).
inline constexpr uint32_t kFdMapFirst = 16;
// Each select bit array starts at 4096 bytes and doubles whenever a new
// highest descriptor d needs 4 x (d + 1) bytes, so descriptor 1024 is the
// first to grow it.
inline constexpr int32_t kSelectInitialBytes = 4096;
// The longest select wait: the clock-step check and the to-do list are looked
// at at least once a second.
inline constexpr int64_t kMaxWaitSec = 1;
inline constexpr uint32_t kTodoWaitMs = 10000;
inline constexpr int64_t kUsecPerSec = 1000000;

struct event {
    event *ev_next;  // base's list of descriptor events
    event *ev_prev;
    event *act_next;  // active queue
    event *act_prev;
    event *fd_next;  // its descriptor's entry
    event *fd_prev;
    event_base *base;
    uint32_t events;
    uint32_t flags;  // EVLIST_*
    uint32_t fd;     // descriptor, or timer id
    uint32_t res;    // active flags of the current firing
    uint32_t pri;
    evtimeval deadline;
    evtimeval interval;
    uint32_t heap_idx;
    uint64_t arg;
    event_callback callback;
    bool doomed;  // removed during its own callback: freed once it returns
};

struct ev_list {
    event *first;
    event *last;
};

struct evmap_entry {
    ev_list events;
    uint16_t nread;
    uint16_t nwrite;
};

struct select_state {
    int32_t highest;
    int32_t size;  // bytes of each bit array
    std::vector<uint32_t> read_in;
    std::vector<uint32_t> write_in;
    std::vector<uint32_t> read_out;
    std::vector<uint32_t> write_out;
};

struct selectops {
    select_state *(*init)(event_base *base);
    void (*release)(event_base *base);
    int32_t (*add)(event_base *base, int32_t fd, uint32_t old_events, uint32_t new_events);
    int32_t (*del)(event_base *base, int32_t fd, uint32_t old_events, uint32_t removed);
    int32_t (*dispatch)(event_base *base, const evtimeval *wait);
};

enum : uint16_t {
    TODO_IOEV_ADD = 1,
    TODO_IOEV_DEL = 2,
    TODO_TIMER_ADD = 3,
    TODO_TIMER_DEL = 4,
};

struct evlist_todo {
    evlist_todo *next;
    evlist_todo *prev;
    uint16_t kind;
    evtimeval timeout;
    uint32_t id;
    uint32_t flags;
    event_callback callback;
    uint64_t arg;
    // The three below are guarded by the base's todo_lock.
    bool queued;
    bool done;
    std::condition_variable cv;
    std::atomic<int32_t> result{-1};
};

struct event_base {
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    const selectops *ops = nullptr;
    select_state *sel = nullptr;
    std::vector<evmap_entry *> fdmap;
    uint8_t nactivequeues = kActiveQueues;
    uint8_t resume_queue = 0;
    uint16_t notify_port = 0;
    int32_t notify_send = -1;
    int32_t notify_recv = -1;
    std::vector<event *> heap;  // timer min-heap, earliest deadline first
    evtimeval tv_cache{0, 0};
    evtimeval tv_prev{0, 0};
    std::atomic<uint32_t> timer_counter{0};
    ev_list eventq{nullptr, nullptr};
    ev_list activeq[kActiveQueues]{};
    std::mutex todo_lock;
    evlist_todo *todo_first = nullptr;
    evlist_todo *todo_last = nullptr;
    std::atomic<uint32_t> todo_len{0};
    uint16_t ncallbacks = 0;
    int16_t n_events = 0;
    int16_t n_active = 0;
    int16_t n_timers = 0;
    std::atomic<std::thread::id> loop_thread{};
    event *current = nullptr;  // event whose callback is running
};

extern const selectops g_selectops;

// Time.
void evutil_time_now(event_base *base, evtimeval *out);
void evutil_time_cache(event_base *base);
bool evtime_greater(const evtimeval &a, const evtimeval &b);
evtimeval evtime_add(const evtimeval &a, const evtimeval &b);
evtimeval evtime_sub(const evtimeval &a, const evtimeval &b);

// Timer heap; 1 on failure as reserve and push report it.
uint32_t evheap_push(event_base *base, event *ev);
uint32_t evheap_erase(event_base *base, event *ev);
event *evheap_top(const event_base *base);

// Event management on the loop thread.
void evmgmt_event_active(event *ev, uint32_t flags);
int32_t evmgmt_event_add(event_base *base, event *ev, const evtimeval *timeout);
void evmgmt_event_remove(event_base *base, event *ev);
void evmgmt_process_active(event_base *base);
void evmap_event_active(event_base *base, int32_t fd, uint32_t ready);

// Direct operations on the loop thread.
int32_t evbase_ioev_add(event_base *base, int32_t fd, uint32_t flags, event_callback callback,
                        uint64_t arg);
int32_t evbase_ioev_del(event_base *base, int32_t fd);
int32_t evbase_timerev_add(event_base *base, const evtimeval *timeout, uint32_t timerid,
                           event_callback callback, uint32_t persist);
int32_t evbase_timerev_del(event_base *base, uint32_t timerid);
// Frees every event and descriptor entry of a base whose loop has ended.
void evbase_free_events(event_base *base);

// Wake-up channel.
void evbase_notifyserver_create(event_base *base);
int32_t evbase_notifyserver_notify(event_base *base);
void evbase_notifyserver_distroy(event_base *base);

// Cross-thread requests.
void evlist_todolist_process(event_base *base);
void evlist_todolist_drop(event_base *base);

}  // namespace evloop
