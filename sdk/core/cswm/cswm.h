// Channel manager: lets the SDK tasks wait for socket data, filter packets
// and timers without a wait loop of their own. A bound channel is registered
// with the one event base, whose loop runs on the VNET task; when it becomes
// ready its callback runs there (mode 0) or a channel event goes to the queue
// of the task that bound it (mode 1).
#pragma once

#include <cstdint>

#include "sdk/core/cswm/cswm_channel.h"
#include "sdk/core/evloop/evloop.h"
#include "sdk/core/tskm/umap.h"

inline constexpr uint32_t CSWM_TASK_NUM = 4;
inline constexpr uint32_t CSWM_MAP_NUM = 2;

struct cswm_task_slot {
    uint32_t type;
    uint32_t task_id;
    uint32_t queue_id;
    evloop::event_base *base;
    umap *maps;  // the context's two maps, shared by every slot
};

struct cswm_ctx {
    evloop::event_base *base;
    umap maps[CSWM_MAP_NUM];
    cswm_task_slot slots[CSWM_TASK_NUM];
};

// Receive and send of one channel kind: (channel record, buffer, size) giving
// bytes (0 or more) or -1. The engine installs the gateway connection's and
// the host-network filter's operations; until then both kinds give -1.
using cswm_recv_fn = int32_t (*)(cswm_channel *channel, void *buffer, uint32_t size);
using cswm_send_fn = int32_t (*)(cswm_channel *channel, const void *data, uint32_t length);
// 0, or -1 for a kind other than CSWM_KIND_SOCKET and CSWM_KIND_FILTER. Null
// functions restore the default.
int32_t cswm_io_set(uint32_t kind, cswm_recv_fn recv, cswm_send_fn send);

// Creates the context and its event base once (0, or -1), and installs
// cswm_task_init as the task manager's channel set-up of every starting task.
int32_t cswm_global_init();
// Fills the calling task's slot and registers cswm_channel_msgque as its
// asynchronous handler of kind SCHED_MSG_CHANNEL; 0 or -1.
int32_t cswm_task_init(uint32_t type, uint32_t queue_id);
// The slot of the type the task manager reports for the caller, or null.
cswm_task_slot *cswm_task_self();
// Runs the event loop on the calling thread (the VNET task's body); 0 once
// the loop has ended, -1 when the caller has no slot.
int32_t cswm_task_dispatch();

// Binds a socket or filter (its kind and channel id already set by its
// owner) for read and/or write; only from an SDK task, which becomes the
// owner. The channel id, or -1.
int32_t cswm_channel_bind(cswm_channel *channel, uint32_t interest, uint32_t mode,
                          cswm_channel_cb callback, void *user_data);
// A timer of whole seconds delivered through the calling task's queue; its
// channel id, or 0. The channel manager owns the record: it is freed after a
// one-shot timer's callback or when the timer is unbound.
cswm_chid cswm_timer_create(uint32_t seconds, cswm_channel_cb callback, void *user_data,
                            uint32_t periodic);
// Registers a timer record made by cswm_timer_create; channel id or -1.
int32_t cswm_channel_bind_timer(cswm_channel *channel, uint32_t interest,
                                const evloop::evtimeval *timeout, cswm_channel_cb callback,
                                void *user_data);
// 0, also when nothing was bound; -1 for an invalid map type or a caller
// without slot. A socket's record stays with its owner; a timer's is freed.
int32_t cswm_channel_unbind(cswm_chid chid);
// One receive or send through the channel kind's operation; re-arms the
// interest a queued delivery used up. Bytes (0 when the peer closed), or -1.
int32_t cswm_channel_recv(cswm_chid chid, void *buffer, uint32_t size);
int32_t cswm_channel_send(cswm_chid chid, const void *data, uint32_t length);
// The channel in the id's slot (null when empty or beyond the map).
cswm_channel *cswm_channel_lookup(cswm_chid chid);
// The shared map of the type; reading it needs the channel manager's lock,
// so callers outside it should use cswm_channel_lookup.
umap *cswm_get_chmap(uint32_t maptype);
// Re-arms read (CSWM_EV_READ) or write (CSWM_EV_WRITE) after a queued
// delivery; 0 or -1.
int32_t cswm_channel_addevent(cswm_channel *channel, uint32_t which);
// The loop callback of every channel (VNET), the SCHED_MSG_CHANNEL handler
// of every task, and the call of a channel's callback.
void cswm_channel_evcb(evloop::event *ev);
int32_t cswm_channel_msgque(void *message);
int32_t cswm_channel_cbproc(cswm_channel *channel, cswm_chid chid, uint32_t events);

// Entries of the VNET task (task type 1).
int32_t vnet_task_init(uint32_t task_id, uint32_t queue_id);
void vnet_task_run(uint32_t task_id, uint32_t queue_id);
void vnet_task_uninit(uint32_t task_id);
