// Compatibility timers: the engine's millisecond timers, one-shot or periodic,
// delivered either by calling a callback on the clock task TICK or as a
// message to a task's queue followed by the task's timer event. They run on
// the relative-timer wheel; ids carry a generation so that a stale id never
// reaches a record handed out again.
#pragma once

#include <cstdint>

#include "platform/core/osal_lock.h"
#include "platform/compat/vos_kzq.h"
#include "platform/clock/vos_reltmr.h"
#include "platform/base/vos_types.h"

// Id: slot in bits 0-9, group in bits 10-19, generation in bits 20-31.
using kzqs_timer_id = uint32_t;
using kzqs_timer_fn = void (*)(void *arg);

inline constexpr uint32_t KZQS_TIMER_GROUP_NUM = 1024;
inline constexpr uint32_t KZQS_TIMER_GROUP_SIZE = 1024;
inline constexpr uint32_t KZQS_TIMER_SLOT_BITS = 10;
inline constexpr uint32_t KZQS_TIMER_SLOT_MASK = 0x3FF;
inline constexpr uint32_t KZQS_TIMER_INDEX_MASK = 0xFFFFF;
inline constexpr uint32_t KZQS_TIMER_GENERATION = 0x100000;

// Flags of VOS_Timer_Create: periodic, and keep the record while queued
// messages are outstanding.
inline constexpr uint32_t KZQS_TIMER_PERIODIC = 0x1;
inline constexpr uint32_t KZQS_TIMER_KEEP = 0x4;

// Record states.
inline constexpr uint8_t KZQS_TIMER_FREE = 0x5A;
inline constexpr uint8_t KZQS_TIMER_ARMED = VOS_RELTMR_STATE_ARMED;      // 0xA5
inline constexpr uint8_t KZQS_TIMER_EXPIRED = VOS_RELTMR_STATE_EXPIRED;  // 0xAA
inline constexpr uint8_t KZQS_TIMER_PAUSE_ASKED = 0xAB;
inline constexpr uint8_t KZQS_TIMER_PAUSED = 0xAE;
inline constexpr uint8_t KZQS_TIMER_DELETED = 0x55;
inline constexpr uint8_t KZQS_TIMER_MARK = 0xAF;

// Result of deleting a timer that is already deleted.
inline constexpr vos_errcode VOS_ERRNO_KZQS_TIMER_DELETED = 0x205A0010;
// Error number of a remaining-time query for a record missing from its list.
inline constexpr vos_errcode VOS_ERRNO_KZQS_TIMER_LOST = 61;

// Period of the retries of a one-shot expiry whose queue was full.
inline constexpr uint32_t KZQS_TIMER_RETRY_MS = 1000;
// Flag word of the expiry write: at the tail, without waiting.
inline constexpr uint32_t KZQS_TIMER_WRITE_FLAGS = 0xA0000000;

// The message a queued timer writes at expiry.
struct kzqs_timer_msg {
    uint32_t zero;
    kzqs_timer_id id;
    kzqs_timer_fn callback;
    void *arg;
    uint8_t reserved[8];
};
static_assert(sizeof(kzqs_timer_msg) == VOS_QUE_MSG_SIZE);

// A compatibility timer record: the wheel's part first (its period counts
// ticks), then the timer's own fields.
struct KzqsTimerRecord {
    RelTimerRecord wheel;
    uint32_t period_ms;
    uint8_t flags;
    uint8_t mark;
    kzqs_timer_id id;
    uint32_t outstanding;  // messages written and not yet counted as handled
    vos_task_id task;
    vos_que_id queue;  // 0: callback delivery
    kzqs_timer_fn callback;
    void *arg;
};

// Pool and its lock (taken before m_ReltmrResLock).
extern osal_lock m_stMutexKzqTimer;
extern KzqsTimerRecord **g_ppKzqsTimerGrp;
extern KzqsTimerRecord *g_pKzqsRelTmFreeHead;
extern KzqsTimerRecord *g_pKzqsRelTmFreeTail;

uint32_t KZQ_TimerInit(void *arg);
// task 0: the calling task; queue 0: callback delivery; out may be null.
uint32_t VOS_Timer_Create(vos_task_id task, vos_que_id queue, uint32_t period_ms,
                          kzqs_timer_fn callback, void *arg, kzqs_timer_id *out, uint32_t flags);
uint32_t VOS_Timer_Delete(kzqs_timer_id id);
uint32_t VOS_Timer_Pause(kzqs_timer_id id);
uint32_t VOS_Timer_Resume(kzqs_timer_id id);
uint32_t VOS_Timer_Resize(kzqs_timer_id id, uint32_t period_ms);
// 0 when id names a record that is not free, else 0xFFFFFFFF.
uint32_t VOS_Timer_IsValid(kzqs_timer_id id);
// Expiry function of the wheel, called on TICK with no timer lock held.
void Kzqs_TrigReltimer(RelTimerRecord *record);
// Remaining ticks of a record; caller holds both timer locks. 22 for a free or
// deleted record, VOS_KZQ_FAIL when an armed record is not on its list.
uint32_t Kzqs_GetRemainTime(const KzqsTimerRecord *record, uint32_t *ticks);
