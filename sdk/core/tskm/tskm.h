// Task manager: runs the engine's four SDK tasks as platform tasks, each with
// one message queue, and carries asynchronous messages (posted and forgotten)
// and synchronous messages (the sender waits, with a time-out, for the result
// of a handler that runs on the receiving task) between them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/tskm_task_record.h"
#include "platform/kernel/vos_sema.h"
#include "platform/kernel/vos_task.h"

// Task types, the index of every per-task table. TSKM_TYPE_NONE means "no SDK
// task"; every table lookup tests type < TSKM_TASK_TYPE_NUM.
enum : uint32_t {
    TSKM_TYPE_CADM = 0,
    TSKM_TYPE_VNET = 1,
    TSKM_TYPE_IPSC = 2,
    TSKM_TYPE_CNEM = 3,
    TSKM_TYPE_NONE = 4,
};
inline constexpr uint32_t TSKM_TASK_TYPE_NUM = 4;

// Kinds of task message (the first word of a tmsg block).
inline constexpr uint32_t TSKM_MSG_ASYNC = 1;
inline constexpr uint32_t TSKM_MSG_SYNC = 2;

// Every task queue holds 1024 messages; flags 10 make it a synchronous queue
// on which reads and writes can wait.
inline constexpr uint32_t TSKM_QUEUE_LENGTH = 1024;
inline constexpr uint32_t TSKM_QUEUE_FLAGS = 10;
// Platform priority of every SDK task and of the threads SADP_Task_Create makes.
inline constexpr uint32_t TSKM_TASK_PRIORITY = 180;
// Characters of the creation name a task record keeps.
inline constexpr uint32_t TSKM_TASK_NAME_CHARS = 4;

// A synchronous request travels inside its fixed slot: at most 127 bytes, the
// first 32-bit word naming one of four handlers.
inline constexpr uint32_t TSKM_SYNC_DATA_SIZE = 128;
inline constexpr uint32_t TSKM_SYNC_MAX_LENGTH = TSKM_SYNC_DATA_SIZE - 1;
inline constexpr uint32_t TSKM_SYNC_HANDLER_NUM = 4;
// Asynchronous payloads start with a 32-bit kind 0..7 that selects the handler.
inline constexpr uint32_t TSKM_ASYNC_KIND_NUM = 8;

// Flag word of the queue and semaphore calls: wait.
inline constexpr uint32_t TSKM_WAIT_FLAG = 0x40000000;

using tskm_init_fn = int32_t (*)(uint32_t task_id, uint32_t queue_id);
using tskm_run_fn = void (*)(uint32_t task_id, uint32_t queue_id);
using tskm_uninit_fn = void (*)(uint32_t task_id);
// (request data, its length): the result handed back to the sender.
using tskm_sync_handler = int32_t (*)(void *data, uint32_t length);
// (payload); the result is dropped.
using tskm_async_handler = int32_t (*)(void *payload);

// One synchronous-message slot per receiving task type.
struct tskm_syncmsg {
    uint32_t version;  // VOS_AtomicGet / VOS_AtomicInc only
    unsigned char data[TSKM_SYNC_DATA_SIZE];
    uint32_t length;  // 1..127
    int32_t result;   // -1 before each exchange; written by the receiver
    vos_sm_id semaphore;
    void *lock;  // VOS_LockInit lock serialising every sender to this type
    tskm_sync_handler handlers[TSKM_SYNC_HANDLER_NUM];
};

extern tskm_syncmsg g_syncmsg[TSKM_TASK_TYPE_NUM];
extern tskm_async_handler g_asyncmsg[TSKM_TASK_TYPE_NUM][TSKM_ASYNC_KIND_NUM];
// Last task type stored by a starting task or by tskm_get_selftype; 4 at first.
extern uint32_t local_tasktype;

// Start and tasks.
int32_t tskm_task_init();
int32_t tskm_task_create(const char *name, uint32_t type, tskm_init_fn init, tskm_run_fn run,
                         tskm_uninit_fn uninit);
int32_t tskm_task_easycreate(uint32_t type);
void tskm_task_start(tskm_task *task);
void tskm_task_run(tskm_task *task);
tskm_task *tskm_task_lookup(uint32_t type);
int32_t tskm_task_wait(tskm_task *task, uint32_t state);
uint32_t task_set_state(tskm_task *task, uint32_t state);
uint32_t task_get_state(const tskm_task *task);
uint32_t tskm_get_selftype();
uint32_t tskm_get_mqueid(uint32_t type);
uint32_t tskm_task_checkvalid(uint32_t type);

// Messages.
int32_t tskm_task_asyncsend(uint32_t type, const void *payload, uint32_t length);
int32_t tskm_task_syncsend(uint32_t type, const void *data, uint32_t length, uint32_t timeout_ms);
int32_t tskm_sendmsg(uint32_t type, uint32_t kind, const void *data, uint32_t length);
int32_t tskm_syncmsg_register(uint32_t type, uint32_t index, tskm_sync_handler handler);
int32_t tskm_asyncmsg_register(uint32_t type, uint32_t kind, tskm_async_handler handler);
void tskm_syncmsg_response(const void *copy);
void tskm_asyncmsg_response(void *payload);
// A cleared heap block of 4 + n bytes: the message kind, then n payload bytes.
void *tmsg_create(uint32_t length);
void tmsg_free(void *block);

// Thread wrappers, also used for threads that are no SDK task.
uint32_t SADP_Task_Create(const char *name, void *argument, vos_task_entry_fn entry,
                          vos_task_id *id);
vos_task_id SADP_Task_Self();
void SADP_Task_Delay(uint32_t ms);

// Channel set-up of a starting task: (task type, queue id), 0 on success. The
// channel manager installs its cswm_task_init here; until it does, every task
// starts without channel set-up. A null hook restores that default.
using tskm_channel_init_fn = int32_t (*)(uint32_t type, uint32_t queue_id);
void tskm_channel_init_set(tskm_channel_init_fn hook);
