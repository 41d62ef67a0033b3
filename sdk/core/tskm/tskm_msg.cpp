/*
 * Carries requests between task threads as heap blocks, a 4-byte message kind followed by the
 * payload, whose address travels through the receiver's queue. An asynchronous payload is handed
 * to the handler its first word selects, and nothing comes back. A synchronous exchange fills the
 * receiver's slot in g_syncmsg, queues a snapshot of that slot and waits on its semaphore until
 * tskm_syncmsg_response has stored a result in the live slot. The slot's version ties a reply to
 * its request. tskm_task_init must run before handlers are registered, because it zeroes both
 * handler tables.
 */
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/safec/safec.h"
#include "sdk/core/tskm/tskm.h"
#include "sdk/core/tskm/tskm_log.h"
#include "platform/base/vos_atomic.h"
#include "platform/core/vos_compat_mem.h"
#include "platform/compat/vos_kzq.h"

// The live slots, indexed by the receiving task's type. Senders of different types share nothing
// here, while senders to one type take turns on its lock.
tskm_syncmsg g_syncmsg[TSKM_TASK_TYPE_NUM];
tskm_async_handler g_asyncmsg[TSKM_TASK_TYPE_NUM][TSKM_ASYNC_KIND_NUM];

namespace {

// Module id under which task messages are allocated.
constexpr uint32_t kTskmMid = 0;
// Semaphore id a slot never gets.
constexpr vos_sm_id kNoSemaphore = 0xFFFFFFFF;
// Room for "S0".."S3" and the terminator.
constexpr size_t kSlotNameSize = 4;

// One per slot, beside the sender lock the slot holds for a whole exchange.
// The receiver's {version test, store, signal} and the sender's {version
// bump, drain} run under it, so a reply that lost the race against a
// time-out can never leave a signal for the next exchange on the slot.
std::mutex g_reply_lock[TSKM_TASK_TYPE_NUM];

// Handler tables are filled by task init functions and read by task threads.
tskm_sync_handler SyncHandlerGet(uint32_t type, uint32_t index) {
    // Acquire pairs with the release store of the registration, so whatever the registering thread
    // wrote before it is visible once the handler is seen. An entry nobody registered reads as
    // null.
    return std::atomic_ref<tskm_sync_handler>(g_syncmsg[type].handlers[index])
        .load(std::memory_order_acquire);
}
tskm_async_handler AsyncHandlerGet(uint32_t type, uint32_t kind) {
    return std::atomic_ref<tskm_async_handler>(g_asyncmsg[type][kind])
        .load(std::memory_order_acquire);
}

// Copes with a half-built table, since zero and null mean there is nothing to release. Clearing
// the fields makes a second call harmless, and the null lock makes tskm_task_syncsend refuse the
// slot.
void SlotsRelease() {
    for (tskm_syncmsg &slot : g_syncmsg) {
        if (slot.semaphore != 0) {
            (void)VOS_Sm_Delete(slot.semaphore);
            slot.semaphore = 0;
        }
        if (slot.lock != nullptr) {
            (void)VOS_LockDestroy(slot.lock);
            slot.lock = nullptr;
        }
    }
}

}  // namespace

// Builds either every slot or none. The memset overwrites semaphore and lock handles without
// releasing them, so it must not run while slots are set up or in use.
int32_t tskm_task_init() {
    std::memset(static_cast<void *>(g_syncmsg), 0, sizeof g_syncmsg);
    for (uint32_t i = 0; i < TSKM_TASK_TYPE_NUM; ++i) {
        tskm_syncmsg &slot = g_syncmsg[i];
        char name[kSlotNameSize] = {};
        (void)sprintf_s(name, sizeof name, "S%d", static_cast<int>(i));
        const uint32_t rc = VOS_Sm_Create(name, 0, 2, &slot.semaphore);
        if (rc != 0) {
            DDM_LOG(kFrame, kError, "[%lu][task init failed][reason:VOS_Sm_Create error(%d)]", rc);
            // Whatever the failed call left in the id must not reach VOS_Sm_Delete through
            // SlotsRelease.
            slot.semaphore = 0;
        }
        slot.lock = rc == 0 ? VOS_LockInit() : nullptr;
        // Slots finished in earlier rounds go too: a failure at i = 2 also releases slots 0 and 1.
        if (rc != 0 || slot.lock == nullptr) {
            SlotsRelease();
            return -1;
        }
    }
    std::memset(static_cast<void *>(g_asyncmsg), 0, sizeof g_asyncmsg);
    return 0;
}

// The length counts the payload alone; the kind word is added here, so 100 gives a block of 104
// bytes. The sum is done in size_t, as a 32-bit one would wrap for lengths near the maximum.
void *tmsg_create(uint32_t length) {
    const size_t size = sizeof(uint32_t) + static_cast<size_t>(length);
    void *block = VOS_Malloc(kTskmMid, size);
    if (block == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][create task message failed][reason:malloc failed]");
        return nullptr;
    }
    std::memset(block, 0, size);
    return block;
}

void tmsg_free(void *block) {
    if (block != nullptr) {
        (void)VOS_Free(block);
    }
}

// Copies the data, so the caller keeps its own buffer. Once the queue write succeeds the block
// belongs to the receiver, whose loop frees it after dispatch. Returns -1 for a refusal made here,
// otherwise the queue's own code.
int32_t tskm_sendmsg(uint32_t type, uint32_t kind, const void *data, uint32_t length) {
    // The receiver reads an asynchronous payload's first word as its kind and
    // a synchronous one as a whole slot: shorter blocks would be read past
    // their end.
    const bool short_payload = (kind == TSKM_MSG_ASYNC && length < sizeof(uint32_t)) ||
                               (kind == TSKM_MSG_SYNC && length != sizeof(tskm_syncmsg));
    if (data == nullptr || length == 0 || short_payload || tskm_task_checkvalid(type) == 0) {
        DDM_LOG(kFrame, kError, "[%lu][send message failed][reason:invalid parameter]");
        return -1;
    }
    // The task may have left the running state since the check above; its queue id then reads as
    // 0.
    const uint32_t queue_id = tskm_get_mqueid(type);
    if (queue_id == 0) {
        DDM_LOG(kFrame, kError, "[%lu][send message failed][reason:invalid mqueid]");
        return -1;
    }
    auto *block = static_cast<unsigned char *>(tmsg_create(length));
    if (block == nullptr) {
        return -1;
    }
    std::memcpy(block, &kind, sizeof kind);
    std::memcpy(block + sizeof kind, data, length);

    vos_que_msg message{};
    // The queue entry holds the block's address, not its contents; the receiver's loop reads the
    // pointer back from the same leading bytes.
    std::memcpy(message.data, &block, sizeof block);
    const uint32_t rc = VOS_Que_Write(queue_id, &message, TSKM_WAIT_FLAG, 0);
    if (rc != 0) {
        DDM_LOG(kFrame, kError, "[%lu][send message failed][reason:task(%d) error]", type);
        // The block never reached the queue, so no receiver will free it.
        tmsg_free(block);
        return static_cast<int32_t>(rc);
    }
    return 0;
}

int32_t tskm_task_asyncsend(uint32_t type, const void *payload, uint32_t length) {
    return tskm_sendmsg(type, TSKM_MSG_ASYNC, payload, length);
}

// The index is the first word of the request data, as tskm_syncmsg_response reads it. Registering
// an index again replaces its handler.
int32_t tskm_syncmsg_register(uint32_t type, uint32_t index, tskm_sync_handler handler) {
    if (type >= TSKM_TASK_TYPE_NUM || index >= TSKM_SYNC_HANDLER_NUM || handler == nullptr) {
        return -1;
    }
    std::atomic_ref<tskm_sync_handler>(g_syncmsg[type].handlers[index])
        .store(handler, std::memory_order_release);
    return 0;
}

int32_t tskm_asyncmsg_register(uint32_t type, uint32_t kind, tskm_async_handler handler) {
    if (type >= TSKM_TASK_TYPE_NUM || kind >= TSKM_ASYNC_KIND_NUM || handler == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][async message register failed][reason:invalid parameter]");
        return -1;
    }
    std::atomic_ref<tskm_async_handler>(g_asyncmsg[type][kind])
        .store(handler, std::memory_order_release);
    return 0;
}

// Runs on the receiving task's thread. The kind here is the payload's own first word, not the
// message kind in front of it, and the handler gets the payload with that word included. The block
// is freed after this returns, so a handler must not keep the pointer.
void tskm_asyncmsg_response(void *payload) {
    if (payload == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][asyn message responce failed][reason:invalid parameter]");
        return;
    }
    uint32_t kind = 0;
    std::memcpy(&kind, payload, sizeof kind);
    if (kind >= TSKM_ASYNC_KIND_NUM) {
        DDM_LOG(kFrame, kError, "[%lu][asyn message responce failed][reason:invalid message type]");
        return;
    }
    const uint32_t type = tskm_get_selftype();
    const tskm_async_handler handler =
        type < TSKM_TASK_TYPE_NUM ? AsyncHandlerGet(type, kind) : nullptr;
    if (handler == nullptr) {
        DDM_LOG(kFrame, kError,
                "[%lu][asyn message responce failed][reason:cann't process msgtype(%d) error]",
                kind);
        return;
    }
    (void)handler(payload);
}

// Holds the slot's lock for the whole exchange, so a second sender to the same type waits its
// turn. A result of -1 may be the handler's own answer as well as a failure. A task must not send
// to its own type: its thread would be waiting for itself.
int32_t tskm_task_syncsend(uint32_t type, const void *data, uint32_t length, uint32_t timeout_ms) {
    if (data == nullptr || length == 0 || length > TSKM_SYNC_MAX_LENGTH) {
        DDM_LOG(kFrame, kError, "[%lu][send sync message failed][reason:invalid parameter]");
        return -1;
    }
    if (type >= TSKM_TASK_TYPE_NUM) {
        return -1;
    }
    tskm_syncmsg &slot = g_syncmsg[type];
    // No lock: the task manager was never started, or its start failed.
    if (slot.lock == nullptr || VOS_LockLock(slot.lock) != 0) {
        DDM_LOG(kFrame, kError, "[%lu][send sync message failed][reason:invalid parameter]");
        return -1;
    }
    // The receiver reads four bytes as the handler index even from a shorter request; clearing
    // first makes the rest zero instead of left-over data of the previous exchange.
    std::memset(slot.data, 0, sizeof slot.data);
    std::memcpy(slot.data, data, length);
    slot.length = length;
    {
        const std::lock_guard reply(g_reply_lock[type]);
        slot.result = -1;
    }
    DDM_LOG(kFrame, kDebug, "[%lu][task syncsend][tasktype:%d,syncmsg:%p,version:%lu:semid:%d]",
            type, static_cast<void *>(&slot),
            static_cast<unsigned long>(VOS_AtomicGet(&slot.version)), slot.semaphore);

    // The snapshot includes the version that the reply must match. If it cannot be queued no reply
    // can come, so the version stays as it is.
    if (tskm_sendmsg(type, TSKM_MSG_SYNC, &slot, sizeof slot) != 0) {
        DDM_LOG(kFrame, kError, "[%lu][task syncsend failed][reason:send msg to %d failed]", type);
        (void)VOS_LockUnLock(slot.lock);
        return -1;
    }
    const bool answered = VOS_Sm_P(slot.semaphore, TSKM_WAIT_FLAG, timeout_ms) == 0;
    if (!answered) {
        DDM_LOG(kFrame, kError, "[%lu][task syncsend failed][reason:send msg to %d timeout]", type);
    }
    int32_t result = -1;
    {
        // The bump ends the exchange, answered or not. If the request carried version 7 and timed
        // out, the slot moves to 8, and a late reply still holding 7 is dropped.
        const std::lock_guard reply(g_reply_lock[type]);
        (void)VOS_AtomicInc(&slot.version);
        if (answered) {
            result = slot.result;
        } else {
            // A reply that came between the time-out and the bump above has
            // signalled already: take that signal back, the answer is lost.
            while (VOS_Sm_P(slot.semaphore, 0, 0) == 0) {
            }
        }
    }
    (void)VOS_LockUnLock(slot.lock);
    return result;
}

// Works on a private copy of the request and touches the live slot only for the version, the
// result and the signal. The version is tested before the handler, to skip abandoned work, and
// again after it, because the handler may outlast the sender's wait.
void tskm_syncmsg_response(const void *copy) {
    const uint32_t type = tskm_get_selftype();
    if (copy == nullptr || type >= TSKM_TASK_TYPE_NUM) {
        DDM_LOG(kFrame, kError, "[%lu][syn message responce failed][reason:invalid message]");
        return;
    }
    // The copy sits 4 bytes into its message block: copy it out before its
    // pointer fields are read.
    tskm_syncmsg request;
    std::memcpy(static_cast<void *>(&request), copy, sizeof request);
    tskm_syncmsg &slot = g_syncmsg[type];
    if (request.length == 0 || request.length > TSKM_SYNC_MAX_LENGTH || slot.lock == nullptr ||
        slot.semaphore == kNoSemaphore) {
        DDM_LOG(kFrame, kError,
                "[%lu][syn message responce failed][reason:invalid sync message info]");
        return;
    }
    const uint32_t current = VOS_AtomicGet(&slot.version);
    if (current != request.version) {
        // The sender has given up on this exchange already.
        DDM_LOG(kFrame, kError, "[%lu][syn message responce failed][reason:invalid version %d]",
                current);
        return;
    }
    uint32_t index = 0;
    std::memcpy(&index, request.data, sizeof index);
    const tskm_sync_handler handler =
        index < TSKM_SYNC_HANDLER_NUM ? SyncHandlerGet(type, index) : nullptr;
    // Called without the reply lock, which would otherwise keep a timed-out sender from returning
    // until the handler ended. A missing handler still produces a reply of -1, so the sender need
    // not wait for its time-out.
    const int32_t result = handler != nullptr ? handler(request.data, request.length) : -1;

    const std::lock_guard reply(g_reply_lock[type]);
    if (VOS_AtomicGet(&slot.version) == request.version) {
        slot.result = result;
        (void)VOS_Sm_V(slot.semaphore);
    }
}
