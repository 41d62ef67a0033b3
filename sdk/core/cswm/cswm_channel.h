// Channel record of the channel manager: the head of every record that the
// event loop waits on (a gateway connection, a host-network filter, a timer).
// The owner of a socket or filter record allocates it and fills kind and
// channel id; the channel manager, which lives beside this header, fills the
// rest when it binds the channel. Types only: no functions are declared here.
#pragma once

#include <cstdint>

// Channel id: map type in the top 4 bits, index in the low 28 bits.
using cswm_chid = uint32_t;

inline constexpr uint32_t CSWM_CHID_MAPTYPE_SHIFT = 28;
inline constexpr uint32_t CSWM_CHID_INDEX_MASK = 0x0FFFFFFFu;

// Map types: sockets and filters are indexed by their descriptor, timers by
// the event base's timer counter.
enum : uint32_t {
    CSWM_MAP_SOCKET = 0,
    CSWM_MAP_TIMER = 1,
};

// Channel kinds.
enum : uint32_t {
    CSWM_KIND_SOCKET = 0,  // gateway connection (NetcSocket)
    CSWM_KIND_FILTER = 1,  // host-network packet filter
    CSWM_KIND_TIMER = 3,
};

// Interest flags and the events passed to callbacks.
enum : uint32_t {
    CSWM_EV_TIMEOUT = 0x02,  // one-shot timer
    CSWM_EV_PERSIST = 0x04,  // periodic timer
    CSWM_EV_READ = 0x08,
    CSWM_EV_WRITE = 0x10,
};

// Delivery modes.
enum : uint32_t {
    CSWM_DELIVER_LOOP = 0,   // callback runs on the event-loop thread
    CSWM_DELIVER_QUEUE = 1,  // channel event posted to the owner task's queue
};

// (channel id, events, user data); the result is passed on only by the
// channel manager's own callback step.
using cswm_channel_cb = int32_t (*)(uint32_t chid, uint32_t events, void *user_data);

struct cswm_channel {
    uint32_t kind;        // CSWM_KIND_*; written atomically by the owner
    uint32_t chid;        // cswm_chid; written atomically by the owner
    uint32_t owner_task;  // task type 0..3 of the task that bound the channel
    uint32_t bound;       // 1 while registered; read and written atomically
    uint32_t mode;        // CSWM_DELIVER_*
    uint32_t interest;    // CSWM_EV_* flags
    void *user_data;
    cswm_channel_cb callback;
    uint32_t rearm;  // 1 after a queued delivery used up an interest; atomic
};

// Channel event posted to an owner task (20 bytes): kind 0 of the task
// manager's asynchronous messages, two zero words, channel id, events.
struct cswm_chevent {
    uint32_t msg_kind;
    uint32_t reserved1;
    uint32_t reserved2;
    uint32_t chid;
    uint32_t events;
};
static_assert(sizeof(cswm_chevent) == 20);
