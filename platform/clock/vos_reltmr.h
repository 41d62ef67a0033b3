// Relative timers: a hashed timing wheel of 1024 slots driven by the clock's
// 10 ms tick on TICK. The wheel creates no timers of its own: an owner arms
// and disarms its records here and receives their expiries.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/base/vos_types.h"

inline constexpr uint32_t VOS_RELTMR_HASH_BITS = 10;
inline constexpr uint32_t VOS_RELTMR_HASH_LEN = 1u << VOS_RELTMR_HASH_BITS;  // 1024 slots

// Record kinds and the states the wheel sets.
inline constexpr uint32_t VOS_RELTMR_KIND_KZQ = 3;
inline constexpr uint8_t VOS_RELTMR_LIST_SHORT = 0;
inline constexpr uint8_t VOS_RELTMR_LIST_LONG = 1;
inline constexpr uint8_t VOS_RELTMR_STATE_ARMED = 0xA5;
inline constexpr uint8_t VOS_RELTMR_STATE_EXPIRED = 0xAA;

// The wheel's part of a timer record; the owner places it first in its own
// record and adds its fields after it.
struct RelTimerRecord {
    uint32_t kind;         // VOS_RELTMR_KIND_KZQ for the compatibility timers
    RelTimerRecord *next;  // links of the circular list the record is on
    RelTimerRecord *prev;
    uint32_t period;  // ticks, set by the owner
    // Slot index in the low 10 bits, whole revolutions x 1024 above them. On a
    // long list the head counts its revolutions from now and every later
    // record from its predecessor.
    uint32_t position;
    uint8_t list_kind;  // VOS_RELTMR_LIST_SHORT or VOS_RELTMR_LIST_LONG
    uint8_t state;
};

struct RelTmHashSlot {
    RelTimerRecord *short_list;   // due within the current revolution, in arming order
    RelTimerRecord *long_list;    // due after further revolutions, in due order
    uint32_t long_tail_position;  // absolute position of the long list's last record
    uint32_t short_count;
    uint32_t long_count;
};

using VosRelTmExpiryFn = void (*)(RelTimerRecord *record);

// The kernel lock over everything below. Lock order: the owner's lock, then
// m_ReltmrResLock, then g_TickPassLock.
extern std::mutex m_ReltmrResLock;
extern RelTmHashSlot *m_pTmHash;
extern uint32_t m_ulTmHashLen;    // 1024
extern uint32_t m_ulTmHashMask;   // 1023
extern uint32_t m_ulTmTmLenMask;  // ~1023: the revolution bits
// Last tick the wheel has processed; wraps.
extern uint32_t m_ulLastTick;
// Ticks counted by VCLK and not yet processed by the wheel (written under
// g_TickPassLock, read by arming under m_ReltmrResLock).
extern std::atomic<uint32_t> m_ulTmTickPass;
// Expiry function of the compatibility timers; empty until they install it.
extern std::atomic<VosRelTmExpiryFn> m_pfnKzqTimerTrig;

// Builds the wheel and registers it with the clock (second call: 0).
vos_errcode vosRelTmKnlInit();
// Arms the record period ticks after the clock's current tick. Caller holds
// m_ReltmrResLock.
void vosRelTmAddToHash(RelTimerRecord *record);
// Takes an armed record off its slot list. Caller holds m_ReltmrResLock.
void vosRelTmDelFromHash(RelTimerRecord *record);
// Advances the wheel by ticks and delivers the expiries (timer hook on TICK).
void vosRelTmTrigger(uint32_t ticks);
// Adds ticks to the backlog (VCLK, under g_TickPassLock).
void vosRelTmUpdateTickPass(uint32_t ticks);
// Hands each record of the expired list to the owner's expiry function,
// releasing m_ReltmrResLock (held on entry and on return) around each call.
void vosRelTmSubTrigger(RelTimerRecord *expired);

namespace pelk::clock::testing {
// Frees the wheel and clears the kernel's state (tests only).
void ResetRelTimers();
}  // namespace pelk::clock::testing
