// Message queues: bounded first-in-first-out queues of fixed-size slots,
// identified by small ids. A synchronous queue lets readers wait for a message
// and writers for a free slot, with or without a time-out; an asynchronous
// queue answers every read and write at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/kernel/vos_sema.h"
#include "platform/base/vos_types.h"

using vos_que_id = uint32_t;

// Settings m_QueueSysInfo.
inline constexpr uint32_t VOS_DEFAULT_QUEUE_SIZE = 768;  // slots when a create asks for 0
inline constexpr uint32_t VOS_QUE_PCB_INITNUM = 300;
inline constexpr uint32_t VOS_QUE_PCB_NEWPGNUM = 50;
inline constexpr uint8_t VOS_QUE_BUFFER_PT = 0;
// Ids per chunk of the id-to-block array, and chunks for the largest table
// (300 + 31 x 50 = 1850 ids).
inline constexpr uint32_t VOS_QUE_CHUNK_IDS = 512;
inline constexpr uint32_t VOS_QUE_MAX_CHUNKS = 4;
inline constexpr uint32_t VOS_QUE_NAME_LEN = 16;

// Creator's flag that makes a queue synchronous.
inline constexpr uint32_t VOS_QUE_SYNC = 0x08;
// Read and write modes, and write positions.
inline constexpr uint32_t VOS_QUE_WAIT = 16;
inline constexpr uint32_t VOS_QUE_NOWAIT = 32;
inline constexpr uint32_t VOS_QUE_URGENT = 64;
inline constexpr uint32_t VOS_QUE_NORMAL = 128;

// Module 0x2005 results.
inline constexpr uint16_t VOS_QUE_MODULE = 0x2005;
inline constexpr vos_errcode VOS_ERRNO_QUEUE_EMPTY = 0x20051064;
inline constexpr vos_errcode VOS_ERRNO_QUEUE_READ_TIMEOUT = 0x20051065;
inline constexpr vos_errcode VOS_ERRNO_QUEUE_FULL = 0x20051066;
inline constexpr vos_errcode VOS_ERRNO_QUEUE_WRITE_TIMEOUT = 0x20051067;
inline constexpr vos_errcode VOS_ERRNO_QUEUE_DELETED = 0x20051068;

// Block states.
inline constexpr uint16_t VOS_QUE_STATE_FREE = 0;
inline constexpr uint16_t VOS_QUE_STATE_USED = 1;
inline constexpr uint16_t VOS_QUE_STATE_DELETING = 2;

// Queue control block: the data area of one block of the queue table. Its
// lock is made when the block is first used and kept for later queues that
// get the same id.
struct vos_queue_cb {
    char name[VOS_QUE_NAME_LEN];
    uint16_t state;
    uint16_t flags;
    uint32_t length;         // message slots
    uint32_t max_size;       // largest message in bytes
    uint8_t *buffer;         // length slots of {uint32_t message length; max_size bytes}
    vos_sema_cb *read_sema;  // null for an asynchronous queue
    vos_sema_cb *write_sema;
    std::mutex lock;  // guards every field of the block
    uint32_t head;
    uint32_t tail;
    uint32_t count;
    int16_t read_owed;  // readers that wait for a V of the read semaphore
    int16_t readers_waiting;
    int16_t write_owed;
    int16_t writers_waiting;
};

vos_errcode vosQueueInit();
// Append callback of the queue table: extends the id-to-block array before a
// page of blocks is added.
uint32_t vosQueueRcbAppend(uint32_t growth_number);

// Creates a queue: length 0 takes the default 768 slots; flags bit 3 makes it
// synchronous.
vos_errcode QUE_CommonCreate(const char *name, uint32_t length, vos_que_id *id, uint32_t flags,
                             uint32_t max_size);
vos_errcode VOS_QueueDelete(vos_que_id id);
// Takes the oldest message. Mode 32 does not wait; any other mode waits (only
// on a synchronous queue) up to timeout_ms (0: no limit). *out_length is
// 0xFFFFFFFF on failure, else the bytes copied.
vos_errcode QUE_CommonRead(vos_que_id id, uint32_t timeout_ms, void *buffer, uint32_t buffer_length,
                           uint32_t mode, uint32_t *out_length);
// Adds a message. Mode 32 does not wait; any other mode waits for a free slot
// (only on a synchronous queue). Position 64 puts it in front of the head.
vos_errcode QUE_CommonWrite(vos_que_id id, const void *message, uint32_t length, uint32_t mode,
                            uint32_t timeout_ms, uint32_t position);
vos_errcode VOS_QueueWrite(vos_que_id id, const void *message, uint32_t length,
                           uint32_t timeout_ms);
vos_errcode VOS_QueueAsyWrite(vos_que_id id, const void *message, uint32_t length);
vos_errcode VOS_QueueUrgWrite(vos_que_id id, const void *message, uint32_t length,
                              uint32_t timeout_ms);
vos_errcode VOS_QueueUrgAsyWrite(vos_que_id id, const void *message, uint32_t length);

// Messages in the queue; 0xFFFFFFFF (error number 22) for an id not in use.
uint32_t VOS_QueueMsgNumGet(vos_que_id id);
// Copies up to 15 characters of the name and a NUL into a 16-byte buffer.
vos_errcode VOS_QueueNameGet(vos_que_id id, char *name);
// 1 when the id is a queue in use, else 0.
uint32_t VOS_QueueIdCheck(vos_que_id id);
