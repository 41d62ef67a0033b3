// Compatibility queues, numbered semaphores, tasks and the spl lock: thin calls
// with the argument conventions engine code was written against (flag words
// with a wait bit, four-character names, out parameters for ids), mapped onto
// the platform's own queues, semaphores and tasks.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "platform/core/osal_lock.h"
#include "platform/clock/vos_queue.h"
#include "platform/kernel/vos_sema.h"
#include "platform/kernel/vos_task.h"
#include "platform/base/vos_types.h"

// Result of the compatibility calls that report failure as -1.
inline constexpr uint32_t VOS_KZQ_FAIL = 0xFFFFFFFF;

// Flag word bits: wait for the queue or semaphore, write at the queue's head.
inline constexpr uint32_t VOS_KZQ_FLAG_WAIT = 0x40000000;
inline constexpr uint32_t VOS_KZQ_FLAG_URGENT = 0x10000000;

// Every compatibility queue carries messages of exactly this size.
inline constexpr uint32_t VOS_QUE_MSG_SIZE = 32;

// The fixed message of every compatibility queue. The queue gives the bytes no
// meaning; each writer puts its own layout at the start.
struct vos_que_msg {
    alignas(8) unsigned char data[VOS_QUE_MSG_SIZE];
};
static_assert(sizeof(vos_que_msg) == VOS_QUE_MSG_SIZE);

// Queue-name table: 300 entries of four name bytes each.
inline constexpr uint32_t VOS_KZQ_QUE_NAME_NUM = 300;
inline constexpr uint32_t VOS_KZQ_QUE_NAME_LEN = 4;

struct kzqs_que_name {
    uint32_t used;  // 0 free, 1 used
    char name[VOS_KZQ_QUE_NAME_LEN];
};

using kzqs_name_init_fn = uint32_t (*)();
using kzqs_name_create_fn = uint32_t (*)(const char *name, char *out);
using kzqs_name_delete_fn = uint32_t (*)(vos_que_id id);

extern uint32_t m_uiKzqQueMaxNum;
extern kzqs_que_name *m_apKzqQueName;
extern osal_lock m_KzqQueOsalLock;
extern kzqs_name_init_fn m_pfnKzqQueNameInitHook;
extern kzqs_name_create_fn m_pfnKzqQueNameCreateHook;
extern kzqs_name_delete_fn m_pfnKzqQueNameDeleteHook;
// Mode bits a queue gets when its flags do not ask for synchronous use.
extern uint32_t g_ulkzqsQueDefaultMode;

// Serialises VOS_T_IsActive.
extern osal_lock m_stKZQTaskMutex;

// spl lock state: g_splmutex and the thread that holds it (0 when none);
// g_splmutex_APP is created and never taken.
extern osal_lock g_splmutex;
extern osal_lock g_splmutex_APP;
extern std::atomic<pthread_t> g_threadid;

// Queues.
uint32_t KZQ_QueueInit(void *arg);
uint32_t KZQS_NameInit();
// Enters name (its first four characters) or, for a null name, a generated one
// into the table and writes it to out (16 bytes, cleared by the caller). 0, or
// VOS_KZQ_FAIL for a null out, a missing table or a full table.
uint32_t KZQS_NameCreate(const char *name, char *out);
// Clears the table entry of the queue's name. 0, or VOS_KZQ_FAIL.
uint32_t KZQS_NameDelete(vos_que_id id);
// Mode handed to the queue layer for a flag word: 1 (flags bit 0) or 2, with 8
// (flags bit 3, synchronous) or the default 4.
uint32_t KZQS_QueMode(uint32_t flags);
uint32_t VOS_Que_Create(const char *name, uint32_t length, uint32_t flags, vos_que_id *id);
uint32_t VOS_Que_Delete(vos_que_id id);
// message and buffer are exactly VOS_QUE_MSG_SIZE bytes.
uint32_t VOS_Que_Write(vos_que_id id, const void *message, uint32_t flags, uint32_t timeout_ms);
uint32_t VOS_Que_Read(vos_que_id id, void *buffer, uint32_t flags, uint32_t timeout_ms);
uint32_t VOS_Que_GetMsgNum(vos_que_id id, uint32_t *count);
uint32_t VOS_Que_CheckIDValid(vos_que_id id);

// Numbered semaphores; the numbered layer's results unchanged.
uint32_t VOS_Sm_Create(const char *name, uint32_t init_count, uint32_t flags, vos_sm_id *id);
uint32_t VOS_Sm_Delete(vos_sm_id id);
uint32_t VOS_Sm_P(vos_sm_id id, uint32_t flags, uint32_t timeout_ms);
uint32_t VOS_Sm_V(vos_sm_id id);

// Tasks.
uint32_t KZQ_TaskInit();
uint32_t VOS_T_Create(const char *name, uint32_t priority, uint32_t mode, uint64_t stack_size,
                      const uint64_t *args, vos_task_entry_fn entry, vos_task_id *id);
uint32_t VOS_T_Delete(vos_task_id id);
uint32_t VOS_T_Delay(uint32_t ms);
uint32_t VOS_T_GetID(const char *name, vos_task_id *id);
uint32_t VOS_T_GetSelfID(vos_task_id *id);
uint32_t VOS_T_IsActive(const char *name, uint32_t *active);

// spl lock: one process-wide lock that its holder may enter again.
uint32_t VOS_SplIni();
// 1 when this call took the lock, 0 when the caller already held it.
uint32_t VOS_SplIMP();
// Leaves the lock when level is 1 (the value of the outermost enter).
void VOS_Splx(uint32_t level);
uint32_t VOS_SplImp(uint32_t *level);
uint32_t VOS_SplX(uint32_t level);
