// Binding, unbinding, receiving and sending on channels, and the delivery of
// their readiness on VNET or through the owner task's queue.
#include <cstring>

#include "sdk/core/client/wsdk_ids.h"
#include "sdk/core/cswm/cswm_internal.h"
#include "sdk/core/tskm/tskm.h"
#include "platform/base/vos_atomic.h"
#include "platform/core/vos_compat_mem.h"

using cswm_detail::index_of;
using cswm_detail::map_lock;
using cswm_detail::maptype_of;
using cswm_detail::slot_get;

namespace {

constexpr uint32_t kCswmMid = 0;

// The pointers are atomic because cswm_io_set can replace them while a task is receiving or
// sending. A null pointer makes the operation give -1.
struct cswm_io_ops {
    std::atomic<cswm_recv_fn> recv{nullptr};
    std::atomic<cswm_send_fn> send{nullptr};
};
// Index CSWM_KIND_SOCKET and CSWM_KIND_FILTER.
cswm_io_ops g_io[2];

// The caller's slot when the caller is the SDK task of that slot: a channel
// records its owner task, so only SDK tasks may bind.
cswm_task_slot *binding_slot() {
    // Having a slot is not enough: the slot's task id must also equal the id of the running task,
    // and a task id of 0 counts as no task.
    cswm_task_slot *slot = cswm_task_self();
    if (slot == nullptr || slot->base == nullptr || slot->task_id == 0 ||
        slot->task_id != SADP_Task_Self()) {
        return nullptr;
    }
    return slot;
}

// Puts channel into its slot, growing the map when the index lies beyond it.
// 0; 1 when the slot already holds this channel; 2 when the map cannot grow.
int32_t slot_put(cswm_ctx *ctx, cswm_channel *channel, cswm_chid chid) {
    // The caller holds map_lock, since both the array and its capacity can change here. Only the
    // same record is refused; a different record left in the slot is replaced.
    umap &map = ctx->maps[maptype_of(chid)];
    const uint32_t index = index_of(chid);
    if (index < map.capacity && static_cast<cswm_channel **>(map.array)[index] == channel) {
        return 1;
    }
    // The array pointer is read from the map again after this call, because growing the map may
    // move the array.
    if (index >= map.capacity && umap_make_space(&map, index) != 0) {
        return 2;
    }
    static_cast<cswm_channel **>(map.array)[index] = channel;
    return 0;
}

uint32_t load_u32(const uint32_t &word) {
    return VOS_AtomicGet(word);
}

// Read and write of the channel manager in the loop's flags.
uint32_t loop_flags_of(uint32_t which) {
    // Gives the flags for one direction, so a channel that wants both needs two calls and two
    // registrations. Any value other than CSWM_EV_READ counts as write.
    return (which == CSWM_EV_READ ? evloop::EV_READ : evloop::EV_WRITE) | evloop::EV_PERSIST;
}

// Takes a bound channel out of its slot. Null when the slot held none or the
// channel was not bound; the bound flag is cleared by whoever wins.
cswm_channel *detach(cswm_ctx *ctx, cswm_chid chid, bool *found) {
    // Both the unbind and the clean-up of a one-shot timer take a record out through here, and
    // only the caller that turns bound from 1 to 0 gets the pointer, so a record has one taker. A
    // channel whose bind has not yet set bound stays in its slot: found is then true and the
    // result null.
    std::lock_guard<std::mutex> lock(map_lock());
    cswm_channel *channel = slot_get(ctx, chid);
    *found = channel != nullptr;
    if (channel == nullptr || VOS_AtomicCas(channel->bound, 1, 0) == 0) {
        return nullptr;
    }
    static_cast<cswm_channel **>(ctx->maps[maptype_of(chid)].array)[index_of(chid)] = nullptr;
    return channel;
}

}  // namespace

int32_t cswm_io_set(uint32_t kind, cswm_recv_fn recv, cswm_send_fn send) {
    if (kind != CSWM_KIND_SOCKET && kind != CSWM_KIND_FILTER) {
        return -1;
    }
    // Each receive or send loads its own pointer at the time of the call, so channels that are
    // already bound use the new functions from their next operation on.
    g_io[kind].recv.store(recv);
    g_io[kind].send.store(send);
    return 0;
}

// The bind goes in steps: the record's fields and its slot under the map lock, then the loop
// events, then the bound flag. The slot must be filled before the loop knows the channel, because
// cswm_channel_evcb finds the record by its id and drops an event whose slot is empty. When a loop
// registration fails, the slot is cleared again, so the id does not lead to a channel that gets no
// events.
int32_t cswm_channel_bind(cswm_channel *channel, uint32_t interest, uint32_t mode,
                          cswm_channel_cb callback, void *user_data) {
    cswm_task_slot *slot = binding_slot();
    cswm_ctx *ctx = g_cswmctx.load();
    if (slot == nullptr || ctx == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][Bind channel failed][reason:invalid parameter][line:%d]",
                495);
        return -1;
    }
    // Other bits are dropped without an error. An interest of CSWM_EV_TIMEOUT alone therefore
    // becomes 0 and is refused below; timers go through cswm_channel_bind_timer.
    interest &= CSWM_EV_READ | CSWM_EV_WRITE;
    if (channel == nullptr || interest == 0) {
        DDM_LOG(kFrame, kError, "[%lu][Bind channel failed][reason:invalid parameter][line:%d]",
                501);
        return -1;
    }
    const cswm_chid chid = load_u32(channel->chid);
    const uint32_t maptype = maptype_of(chid);
    if (maptype != CSWM_MAP_SOCKET) {
        DDM_LOG(kFrame, kError,
                "[%lu][Bind channel failed][reason:get chmap error(maptype %d, chid %d %d)]",
                maptype, chid, index_of(chid));
        return -1;
    }
    {
        // cswm_channel_evcb reads mode, interest and owner under this same lock on the VNET task,
        // so it sees them as one consistent set.
        std::lock_guard<std::mutex> lock(map_lock());
        channel->owner_task = slot->type;
        channel->mode = mode;
        channel->callback = callback;
        channel->user_data = user_data;
        channel->interest = interest;
        (void)VOS_AtomicSet(channel->rearm, 0);
        const int32_t put = slot_put(ctx, channel, chid);
        if (put == 1) {
            DDM_LOG(kFrame, kError,
                    "[%lu][Bind channel failed][reason:ready bind before error(maptype %d, chid "
                    "%d %d)]",
                    maptype, chid, index_of(chid));
            return -1;
        }
        if (put == 2) {
            DDM_LOG(kFrame, kError,
                    "[%lu][Bind channel failed][reason:umap make space error(maptype %d, chid %d "
                    "%d)]",
                    maptype, chid, index_of(chid));
            return -1;
        }
    }
    // The loop gets the whole channel id as its descriptor, not just the index. cswm_channel_evcb
    // reads it back with event_get_fd and uses it directly for the slot lookup.
    const auto fd = static_cast<int32_t>(chid);
    if ((interest & CSWM_EV_READ) != 0 &&
        evloop::event_ioev_add(slot->base, fd, loop_flags_of(CSWM_EV_READ), cswm_channel_evcb,
                               slot->type) != 0) {
        DDM_LOG(kFrame, kError,
                "[%lu][Bind channel failed][reason:read timer error(maptype %d, timerid %d %d)]",
                maptype, chid, index_of(chid));
        cswm_detail::slot_clear_if(ctx, chid, channel);
        return -1;
    }
    // Read and write are separate registrations of one descriptor. If this second one fails, the
    // deletion names only the descriptor, so that a read registration made just before does not
    // stay behind.
    if ((interest & CSWM_EV_WRITE) != 0 &&
        evloop::event_ioev_add(slot->base, fd, loop_flags_of(CSWM_EV_WRITE), cswm_channel_evcb,
                               slot->type) != 0) {
        (void)evloop::event_ioev_del(slot->base, fd);
        DDM_LOG(kFrame, kError,
                "[%lu][Bind channel failed][reason:write timer error(maptype %d, timerid %d %d)]",
                maptype, chid, index_of(chid));
        cswm_detail::slot_clear_if(ctx, chid, channel);
        return -1;
    }
    (void)VOS_AtomicSet(channel->bound, 1);
    DDM_LOG(kFrame, kDebug,
            "[%lu][Unbind channel][bind channel OK (channel %p chid %d events(%x))]",
            static_cast<void *>(channel), chid, interest);
    return static_cast<int32_t>(chid);
}

// Takes an id from the event loop, builds a channel id and a zeroed record around it, and leaves
// slot and loop registration to cswm_channel_bind_timer. Every failure gives 0, which is why 0 is
// not a usable timer id.
cswm_chid cswm_timer_create(uint32_t seconds, cswm_channel_cb callback, void *user_data,
                            uint32_t periodic) {
    cswm_task_slot *slot = binding_slot();
    if (slot == nullptr || seconds == 0) {
        DDM_LOG(kFrame, kError, "[%lu][Create timer failed][reason:invalid parameter]");
        return 0;
    }
    const uint32_t id = evloop::evutil_time_timerid(slot->base);
    // The id is added to the shifted map type below, so it has to fit into the index bits; a
    // larger one would spill into the map type and point to another map.
    if (id == 0 || id > CSWM_CHID_INDEX_MASK) {
        DDM_LOG(kFrame, kError, "[%lu][Create timer failed][reason:get timerid error]");
        return 0;
    }
    auto *channel = static_cast<cswm_channel *>(VOS_Mem_Calloc(kCswmMid, 0, sizeof(cswm_channel)));
    if (channel == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][Create timer failed][reason:malloc failed]");
        return 0;
    }
    // Loop id 5 becomes the timer map's type bits plus 5; maptype_of and index_of split it again
    // into the map and slot 5.
    const cswm_chid chid = (CSWM_MAP_TIMER << CSWM_CHID_MAPTYPE_SHIFT) + id;
    (void)VOS_AtomicSet(channel->chid, chid);
    (void)VOS_AtomicSet(channel->kind, CSWM_KIND_TIMER);
    // Exactly one of the two bits is set. cswm_channel_cbproc relies on this: it takes
    // CSWM_EV_TIMEOUT in the interest as the sign of a one-shot timer whose record it must free.
    const uint32_t interest = periodic != 0 ? CSWM_EV_PERSIST : CSWM_EV_TIMEOUT;
    const evloop::evtimeval timeout{static_cast<int64_t>(seconds), 0};
    if (cswm_channel_bind_timer(channel, interest, &timeout, callback, user_data) < 0) {
        // The failed bind has left no slot that refers to the new record, so it still belongs to
        // this function and is freed here.
        DDM_LOG(kFrame, kError, "[%lu][Create timer failed][reason:channel bind timer error]");
        (void)VOS_Free(channel);
        return 0;
    }
    return chid;
}

// Follows the same order as cswm_channel_bind: fields and slot under the lock, then the loop, then
// bound. There is no mode parameter because a timer is always delivered through the queue, so its
// callback runs on the task that bound it and not on VNET.
int32_t cswm_channel_bind_timer(cswm_channel *channel, uint32_t interest,
                                const evloop::evtimeval *timeout, cswm_channel_cb callback,
                                void *user_data) {
    cswm_task_slot *slot = binding_slot();
    cswm_ctx *ctx = g_cswmctx.load();
    if (slot == nullptr || ctx == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][Channel bind timer failed][reason:get invalid parameter]");
        return -1;
    }
    interest &= CSWM_EV_TIMEOUT | CSWM_EV_PERSIST;
    if (channel == nullptr || interest == 0 || timeout == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][Channel bind timer failed][reason:invalid parameter]");
        return -1;
    }
    const cswm_chid chid = load_u32(channel->chid);
    const uint32_t maptype = maptype_of(chid);
    if (maptype != CSWM_MAP_TIMER) {
        DDM_LOG(kFrame, kError,
                "[%lu][Channel bind timer failed][reason:get channel map error(maptype %d, chid "
                "%d %d)]",
                maptype, chid, index_of(chid));
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(map_lock());
        channel->owner_task = slot->type;
        channel->mode = CSWM_DELIVER_QUEUE;
        channel->callback = callback;
        channel->user_data = user_data;
        channel->interest = interest;
        const int32_t put = slot_put(ctx, channel, chid);
        if (put == 1) {
            DDM_LOG(kFrame, kError,
                    "[%lu][Channel bind timer failed][reason:ready bind before error(maptype %d, "
                    "chid %d %d)]",
                    maptype, chid, index_of(chid));
            return -1;
        }
        if (put == 2) {
            DDM_LOG(kFrame, kError,
                    "[%lu][Channel bind timer failed][reason:make map space error(maptype %d, "
                    "chid %d %d)]",
                    maptype, chid, index_of(chid));
            return -1;
        }
    }
    // The last argument is nonzero for a periodic timer and 0 for a one-shot one. The timer is
    // registered under its full channel id, which is also what unbinding passes to delete it.
    if (evloop::event_timerev_add(slot->base, chid, timeout, cswm_channel_evcb,
                                  interest & CSWM_EV_PERSIST) != 0) {
        DDM_LOG(kFrame, kError,
                "[%lu][Channel bind timer failed][reason:add timer error(channle %p, maptype %d, "
                "timerid %d %d)]",
                static_cast<void *>(channel), maptype, chid, index_of(chid));
        cswm_detail::slot_clear_if(ctx, chid, channel);
        return -1;
    }
    (void)VOS_AtomicSet(channel->bound, 1);
    return static_cast<int32_t>(chid);
}

int32_t cswm_channel_unbind(cswm_chid chid) {
    cswm_ctx *ctx = g_cswmctx.load();
    const uint32_t maptype = maptype_of(chid);
    cswm_task_slot *slot = ctx == nullptr ? nullptr : cswm_task_self();
    if (maptype >= CSWM_MAP_NUM || slot == nullptr || slot->base == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][Unbind channel failed][reason:invalid parameter]");
        return -1;
    }
    bool found = false;
    // The slot is emptied before the loop registration is removed. An event that fires in between,
    // or a message already waiting in the owner's queue, then finds no channel and is dropped
    // without a callback.
    cswm_channel *channel = detach(ctx, chid, &found);
    // An empty slot and a channel that is not bound are logged differently but both give 0, so a
    // second unbind of the same id is not an error.
    if (!found) {
        DDM_LOG(kFrame, kDebug, "[%lu][Unbind channel][can't find channel, connect %d]", chid);
        return 0;
    }
    if (channel == nullptr) {
        DDM_LOG(kFrame, kDebug, "[%lu][Unbind channel][can't find channel bind, connect %d]", chid);
        return 0;
    }
    // Kept in a local because the log line at the end runs after a timer's record has been freed.
    const uint32_t interest = channel->interest;
    if (maptype == CSWM_MAP_SOCKET) {
        (void)evloop::event_ioev_del(slot->base, static_cast<int32_t>(chid));
    } else {
        // A stopped timer leaves the loop, and the record the channel manager
        // allocated for it is freed here.
        (void)evloop::event_timerev_del(slot->base, chid);
        (void)VOS_Free(channel);
    }
    DDM_LOG(kFrame, kDebug, "[%lu][Unbind channel][unbind channel OK (chid %d %d events(%x))]",
            chid, index_of(chid), interest);
    return 0;
}

// The lock covers only the lookup and is released before the pointer is returned, so the caller
// must itself be sure that the record outlives its use. An empty slot inside the map gives null
// silently; an id beyond the map is also logged as an error.
cswm_channel *cswm_channel_lookup(cswm_chid chid) {
    cswm_ctx *ctx = g_cswmctx.load();
    const uint32_t maptype = maptype_of(chid);
    {
        std::lock_guard<std::mutex> lock(map_lock());
        if (ctx != nullptr && maptype < CSWM_MAP_NUM &&
            index_of(chid) < ctx->maps[maptype].capacity) {
            return slot_get(ctx, chid);
        }
    }
    DDM_LOG(kFrame, kError, "[%lu][Lookup channel failed][reason:invalid parameter]");
    return nullptr;
}

// Unlike cswm_channel_lookup, which goes through the context, this needs a caller with a slot of
// its own and gives null to any other thread.
umap *cswm_get_chmap(uint32_t maptype) {
    cswm_task_slot *slot = g_cswmctx.load() == nullptr ? nullptr : cswm_task_self();
    if (slot == nullptr || slot->maps == nullptr || maptype >= CSWM_MAP_NUM) {
        DDM_LOG(kFrame, kError, "[%lu][Get map by channel failed][reason:invalid parameter]");
        return nullptr;
    }
    return &slot->maps[maptype];
}

int32_t cswm_channel_recv(cswm_chid chid, void *buffer, uint32_t size) {
    cswm_channel *channel = cswm_channel_lookup(chid);
    if (channel == nullptr) {
        DDM_LOG(kFrame, kError,
                "[%lu][Receive data from the specific channel failed][reason:%u channel lookup "
                "error]",
                SADP_Task_Self());
        return -1;
    }
    const uint32_t kind = load_u32(channel->kind);
    // The kind is used as an index into g_io, so it is checked first. A timer has no entry there,
    // and receiving on one gives -1.
    const cswm_recv_fn recv =
        (kind == CSWM_KIND_SOCKET || kind == CSWM_KIND_FILTER) ? g_io[kind].recv.load() : nullptr;
    const int32_t result = recv != nullptr ? recv(channel, buffer, size) : -1;
    if (result < 0) {
        return -1;
    }
    // A result of 0 re-arms as well, and so does a completely filled buffer: with a size of 2048,
    // both 100 and 2048 bytes put the read event back. For a channel in mode 0 the call changes
    // nothing, since its rearm flag was not set by a delivery.
    if ((channel->interest & CSWM_EV_READ) != 0 && static_cast<uint32_t>(result) <= size &&
        cswm_channel_addevent(channel, CSWM_EV_READ) != 0) {
        DDM_LOG(kFrame, kError,
                "[%lu][Receive data from the specific channel failed][reason: complete(%d %d) add "
                "event error]",
                result, size);
        return -1;
    }
    return result;
}

int32_t cswm_channel_send(cswm_chid chid, const void *data, uint32_t length) {
    cswm_channel *channel = cswm_channel_lookup(chid);
    if (channel == nullptr) {
        DDM_LOG(kFrame, kError,
                "[%lu][Send data from the specific channel failed][reason:channel lookup error]");
        return -1;
    }
    const uint32_t kind = load_u32(channel->kind);
    const cswm_send_fn send =
        (kind == CSWM_KIND_SOCKET || kind == CSWM_KIND_FILTER) ? g_io[kind].send.load() : nullptr;
    if (kind != CSWM_KIND_SOCKET && kind != CSWM_KIND_FILTER) {
        DDM_LOG(kFrame, kError,
                "[%lu][Send data from the specific channel failed][reason:invalid "
                "parameter][line:%d]",
                739);
        return -1;
    }
    const int32_t result = send != nullptr ? send(channel, data, length) : -1;
    if (result < 0) {
        DDM_LOG(kFrame, kError,
                "[%lu][Send data from the specific channel failed][reason:invalid "
                "parameter][line:%d]",
                745);
        return -1;
    }
    // Only a short send waits for the channel to become writable again: 600 of 1000 bytes re-arms,
    // 1000 of 1000 does not. The outcome is ignored because the bytes counted in result have
    // already gone out.
    if ((channel->interest & CSWM_EV_WRITE) != 0 && static_cast<uint32_t>(result) < length) {
        (void)cswm_channel_addevent(channel, CSWM_EV_WRITE);
    }
    return result;
}

int32_t cswm_channel_addevent(cswm_channel *channel, uint32_t which) {
    cswm_task_slot *slot = g_cswmctx.load() == nullptr ? nullptr : cswm_task_self();
    if (slot == nullptr || slot->base == nullptr || channel == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][Add channel event failed][reason:invalid parameter]");
        return -1;
    }
    // Nothing to do counts as success: an unknown direction, one the channel did not ask for, or
    // no queued delivery outstanding. Changing rearm from 1 to 0 in one atomic step lets only one
    // of several callers register the event again.
    if ((which != CSWM_EV_READ && which != CSWM_EV_WRITE) || (channel->interest & which) == 0 ||
        VOS_AtomicCas(channel->rearm, 1, 0) == 0) {
        return 0;
    }
    // On failure the flag goes back to 1, so that the next receive or send can try again.
    if (evloop::event_ioev_add(slot->base, static_cast<int32_t>(load_u32(channel->chid)),
                               loop_flags_of(which), cswm_channel_evcb, channel->owner_task) != 0) {
        (void)VOS_AtomicSet(channel->rearm, 1);
        DDM_LOG(kFrame, kError, "[%lu][Add channel event failed][reason:add event error]");
        return -1;
    }
    return 0;
}

// Copies what it needs from the record under the lock and releases it before delivering. The
// callback may unbind a channel, which takes the same lock, and a std::mutex must not be locked
// twice by one thread.
void cswm_channel_evcb(evloop::event *ev) {
    cswm_ctx *ctx = g_cswmctx.load();
    cswm_channel *channel = nullptr;
    uint32_t mode = 0;
    uint32_t interest = 0;
    uint32_t owner = 0;
    const cswm_chid chid = ev != nullptr ? evloop::event_get_fd(ev) : 0;
    if (ev != nullptr) {
        std::lock_guard<std::mutex> lock(map_lock());
        channel = slot_get(ctx, chid);
        if (channel != nullptr) {
            mode = channel->mode;
            interest = channel->interest;
            owner = channel->owner_task;
        }
    }
    if (channel == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][Channel event failed][reason:invalid parameter]");
        return;
    }
    const uint32_t active = evloop::event_get_actevents(ev);
    uint32_t events = 0;
    // A timeout is reported alone, as CSWM_EV_PERSIST for a periodic timer and CSWM_EV_TIMEOUT for
    // a one-shot one. Read and write can arrive together in one delivery.
    if ((active & evloop::EV_TIMEOUT) != 0) {
        events = (interest & CSWM_EV_PERSIST) != 0 ? CSWM_EV_PERSIST : CSWM_EV_TIMEOUT;
    } else {
        events |= (active & evloop::EV_READ) != 0 ? CSWM_EV_READ : 0u;
        events |= (active & evloop::EV_WRITE) != 0 ? CSWM_EV_WRITE : 0u;
    }
    if (events == 0) {
        DDM_LOG(kFrame, kError,
                "[%lu][Channel event failed][reason:channel(%p) fd(%d) events(%d) error]",
                static_cast<void *>(channel), chid, active);
        return;
    }
    // Here the callback runs at once on the loop's thread. The event keeps its persist flag, so
    // the loop goes on watching the channel without a re-arm.
    if (mode != CSWM_DELIVER_QUEUE) {
        (void)cswm_channel_cbproc(channel, chid, events);
        return;
    }
    // Timers skip this step: a periodic one has to stay in the loop, and no receive or send would
    // ever re-arm it.
    if ((events & (CSWM_EV_READ | CSWM_EV_WRITE)) != 0) {
        // One delivery outstanding: the loop frees this event after the call,
        // and the owner's receive or send re-arms it.
        evloop::event_set_events(ev, active & ~evloop::EV_PERSIST);
        (void)VOS_AtomicSet(channel->rearm, 1);
    }
    // The message carries the channel id and not the record's pointer, because the channel may be
    // unbound while the message waits; the owner looks the id up again. The first word selects
    // cswm_channel_msgque on the receiving task.
    const cswm_chevent message{SCHED_MSG_CHANNEL, 0, 0, chid, events};
    if (tskm_task_asyncsend(owner, &message, sizeof message) != 0) {
        DDM_LOG(kFrame, kError, "[%lu][Channel event failed][reason:send netio message error]");
    }
}

// Runs on the task that owns the channel and repeats the lookup made on VNET. It gives 0 on every
// path; the callback's own result is dropped.
int32_t cswm_channel_msgque(void *message) {
    if (message == nullptr) {
        return 0;
    }
    cswm_chevent event{};
    std::memcpy(&event, message, sizeof event);
    cswm_channel *channel = nullptr;
    uint32_t mode = 0;
    {
        std::lock_guard<std::mutex> lock(map_lock());
        channel = slot_get(g_cswmctx.load(), event.chid);
        mode = channel != nullptr ? channel->mode : 0;
    }
    if (channel == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][Channel message queue failed][reason:can't find channel %d]",
                event.chid);
        return 0;
    }
    // The slot may have been filled anew since the message was posted. A channel that now delivers
    // directly on VNET must not have its callback run on this task.
    if (mode != CSWM_DELIVER_QUEUE) {
        DDM_LOG(kFrame, kError,
                "[%lu][Channel message queue failed][reason:the channel %d type(%d) is invalid]",
                event.chid, mode);
        return 0;
    }
    (void)cswm_channel_cbproc(channel, event.chid, event.events);
    return 0;
}

// The common end of both delivery paths. It calls the callback without holding the map lock and
// passes its result on, or gives -1 for a null channel.
int32_t cswm_channel_cbproc(cswm_channel *channel, cswm_chid chid, uint32_t events) {
    if (channel == nullptr) {
        return -1;
    }
    // Read before the call: a callback may unbind and free its own timer.
    const uint32_t interest = channel->interest;
    const cswm_channel_cb callback = channel->callback;
    void *user_data = channel->user_data;
    // A missing callback counts as result 0, and a one-shot timer without one is still cleaned up
    // below.
    const int32_t result = callback != nullptr ? callback(chid, events, user_data) : 0;
    if ((interest & CSWM_EV_TIMEOUT) != 0 && chid != 0) {
        // A one-shot timer's loop event is gone already; only its slot and
        // record remain, unless the callback unbound it itself.
        bool found = false;
        // If the callback has already unbound its timer, detach gives null here and the record is
        // not freed a second time.
        cswm_channel *mine = detach(g_cswmctx.load(), chid, &found);
        if (mine != nullptr) {
            (void)VOS_Free(mine);
        }
    }
    return result;
}
