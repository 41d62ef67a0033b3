// Channel manager: lets the SDK tasks wait for socket data, filter packets
// and timers without a wait loop of their own. A bound channel is registered
// with the one event base, whose loop runs on the VNET task; when it becomes
// ready its callback runs there (mode 0) or a channel event goes to the queue
// of the task that bound it (mode 1).
#pragma once

#include <cstdint>

#include "cswm_channel.h"
#include "evloop.h"
#include "umap.h"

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

int32_t cswm_global_init();
int32_t cswm_task_init(uint32_t type, uint32_t queue_id);
cswm_task_slot *cswm_task_self();
int32_t cswm_task_dispatch();

int32_t cswm_channel_bind(cswm_channel *channel, uint32_t interest, uint32_t mode,
                          cswm_channel_cb callback, void *user_data);
cswm_chid cswm_timer_create(uint32_t seconds, cswm_channel_cb callback, void *user_data,
                            uint32_t periodic);
int32_t cswm_channel_bind_timer(cswm_channel *channel, uint32_t interest,
                                const evloop::evtimeval *timeout, cswm_channel_cb callback,
                                void *user_data);
int32_t cswm_channel_unbind(cswm_chid chid);
int32_t cswm_channel_recv(cswm_chid chid, void *buffer, uint32_t size);
int32_t cswm_channel_send(cswm_chid chid, const void *data, uint32_t length);
cswm_channel *cswm_channel_lookup(cswm_chid chid);
umap *cswm_get_chmap(uint32_t maptype);
int32_t cswm_channel_addevent(cswm_channel *channel, uint32_t which);
void cswm_channel_evcb(evloop::event *ev);
int32_t cswm_channel_msgque(void *message);
int32_t cswm_channel_cbproc(cswm_channel *channel, cswm_chid chid, uint32_t events);

// Entries of the VNET task (task type 1).
int32_t vnet_task_init(uint32_t task_id, uint32_t queue_id);
void vnet_task_run(uint32_t task_id, uint32_t queue_id);
void vnet_task_uninit(uint32_t task_id);
