/*
 * Keeps relative timers on a hashed wheel: a record due at tick T hangs on slot T modulo 1024, on
 * the short list when the slot's next visit expires it, on the long list when further revolutions
 * must pass first. VCLK adds counted ticks to a backlog; later vosRelTmTrigger, on TICK, advances
 * the wheel by them, gathers due records onto one expired list and passes it to
 * vosRelTmSubTrigger. Arming adds the backlog to the period, so delays count from the clock and
 * not from the lagging wheel. vosRelTmKnlInit must build the wheel before a record is armed.
 */
#include "platform/clock/vos_reltmr.h"

#include <new>

#include "platform/base/vos_errno.h"
#include "platform/core/vos_handle.h"
#include "platform/clock/vos_tick.h"

std::mutex m_ReltmrResLock;
RelTmHashSlot *m_pTmHash = nullptr;
uint32_t m_ulTmHashLen = 0;
uint32_t m_ulTmHashMask = 0;
uint32_t m_ulTmTmLenMask = 0;
uint32_t m_ulLastTick = 0;
std::atomic<uint32_t> m_ulTmTickPass{0};
std::atomic<VosRelTmExpiryFn> m_pfnKzqTimerTrig{nullptr};

namespace {

bool g_reltmr_started = false;
std::mutex g_reltmr_init_lock;

// Per-handle statistics module of the relative timers; registered once per
// process (module registrations are never undone).
constexpr const char *kHandleModName = "Reltmr Handle Stat";
uint32_t g_handle_mod_index = 0xFFFFFFFF;

// Revolution part of a position.
uint32_t Revolutions(uint32_t position) {
    // The result stays a multiple of 1024, for example 2048 for position 2053 (slot 5), so
    // subtracting it leaves the slot bits of another position alone.
    return position & m_ulTmTmLenMask;
}

// Circular doubly linked lists addressed by their first record.
void ListAppend(RelTimerRecord *&head, RelTimerRecord *record) {
    if (head == nullptr) {
        record->next = record;
        record->prev = record;
        head = record;
        return;
    }
    RelTimerRecord *tail = head->prev;
    record->prev = tail;
    record->next = head;
    tail->next = record;
    head->prev = record;
}

void ListInsertBefore(RelTimerRecord *&head, RelTimerRecord *at, RelTimerRecord *record) {
    record->next = at;
    record->prev = at->prev;
    at->prev->next = record;
    at->prev = record;
    if (at == head) {
        head = record;
    }
}

void ListUnlink(RelTimerRecord *&head, RelTimerRecord *record) {
    if (record->next == record) {
        head = nullptr;
    } else {
        record->prev->next = record->next;
        record->next->prev = record->prev;
        if (head == record) {
            head = record->next;
        }
    }
    // Null links mark a record that is on no list; vosRelTmDelFromHash tests next for this.
    record->next = nullptr;
    record->prev = nullptr;
}

// Moves every record of from, in order, to the end of to.
void ListSplice(RelTimerRecord *&to, RelTimerRecord *&from) {
    if (from == nullptr) {
        return;
    }
    if (to == nullptr) {
        to = from;
    } else {
        RelTimerRecord *to_tail = to->prev;
        RelTimerRecord *from_tail = from->prev;
        to_tail->next = from;
        from->prev = to_tail;
        from_tail->next = to;
        to->prev = from_tail;
    }
    from = nullptr;
}

// Inserts into a long list kept in due order with delta-coded revolutions;
// record->position is absolute (revolutions from now) on entry.
void LongListInsert(RelTmHashSlot &slot, RelTimerRecord *record) {
    RelTimerRecord *head = slot.long_list;
    if (head == nullptr) {
        ListAppend(slot.long_list, record);
        slot.long_tail_position = record->position;
    } else if (head->position >= record->position) {
        ListInsertBefore(slot.long_list, head, record);
        // The old head now counts from the new record, so only the difference remains; with equal
        // positions that is zero revolutions.
        head->position -= Revolutions(record->position);
    } else if (record->position < slot.long_tail_position) {
        // From here the record holds what is left after each predecessor. Slot 0 with 1024 and
        // 2048 (absolute 1024 and 3072) takes a new 2048 like this: 1024 remains after the head,
        // the second record's 2048 is cut to 1024, and the new one goes before it.
        record->position -= Revolutions(head->position);
        // A record below the tail always finds its place before the tail.
        for (RelTimerRecord *e = head->next; e != head; e = e->next) {
            if (e->position >= record->position) {
                e->position -= Revolutions(record->position);
                ListInsertBefore(slot.long_list, e, record);
                break;
            }
            record->position -= Revolutions(e->position);
        }
    } else {
        // Due with or after the tail: the stored tail position gives the delta without a walk, and
        // adding that delta back moves it to the new record.
        record->position -= Revolutions(slot.long_tail_position);
        ListAppend(slot.long_list, record);
        slot.long_tail_position += Revolutions(record->position);
    }
    ++slot.long_count;
}

void LongListRemove(RelTmHashSlot &slot, RelTimerRecord *record) {
    RelTimerRecord *head = slot.long_list;
    // This delta has to pass to the successor, or the later records would come due that many
    // revolutions early.
    const uint32_t revolutions = Revolutions(record->position);
    if (record == head) {
        if (record->next != record) {
            record->next->position += revolutions;
        }
        ListUnlink(slot.long_list, record);
    } else {
        const bool last = record->next == head;
        RelTimerRecord *successor = record->next;
        ListUnlink(slot.long_list, record);
        if (last) {
            slot.long_tail_position -= revolutions;
        } else {
            successor->position += revolutions;
        }
    }
    --slot.long_count;
}

// Takes the records due at this visit of the slot onto expired.
void CollectSlot(RelTmHashSlot &slot, RelTimerRecord *&expired) {
    if (RelTimerRecord *head = slot.short_list; head != nullptr) {
        RelTimerRecord *record = head;
        do {
            record->state = VOS_RELTMR_STATE_EXPIRED;
            record = record->next;
        } while (record != head);
        ListSplice(expired, slot.short_list);
        slot.short_count = 0;
    }
    if (slot.long_list == nullptr) {
        return;
    }
    uint32_t taken = 0;
    while (RelTimerRecord *head = slot.long_list) {
        // Only the head counts from now, so lowering it by one revolution moves the whole list.
        // Position 1029 in slot 5 becomes 5 here and expires at the next visit, 1024 ticks later.
        if (head->position >= m_ulTmHashLen) {
            head->position -= m_ulTmHashLen;  // one revolution fewer
            break;
        }
        head->state = VOS_RELTMR_STATE_EXPIRED;
        // The successor's delta now counts from the current tick.
        ListUnlink(slot.long_list, head);
        ListAppend(expired, head);
        ++taken;
    }
    slot.long_count -= taken;
    // Keeps the tail absolute after this visit. If the list has just emptied, the value is not
    // used: LongListInsert sets it afresh.
    slot.long_tail_position -= m_ulTmHashLen;
}

}  // namespace

vos_errcode vosRelTmKnlInit() {
    std::lock_guard<std::mutex> init_guard(g_reltmr_init_lock);
    if (g_reltmr_started) {
        return VOS_OK;
    }
    {
        std::lock_guard<std::mutex> guard(m_ReltmrResLock);
        if (m_pTmHash == nullptr) {
            m_pTmHash = new (std::nothrow) RelTmHashSlot[VOS_RELTMR_HASH_LEN];
            if (m_pTmHash == nullptr) {
                VOS_ErrorNoSet(VOS_ERRNO_NOMEM);
                return VOS_ERRNO_NOMEM;
            }
        }
        m_ulTmHashLen = VOS_RELTMR_HASH_LEN;
        m_ulTmHashMask = VOS_RELTMR_HASH_LEN - 1;
        m_ulTmTmLenMask = ~m_ulTmHashMask;
        for (uint32_t i = 0; i < m_ulTmHashLen; ++i) {
            m_pTmHash[i] = RelTmHashSlot{nullptr, nullptr, 0, 0, 0};
        }
        m_ulLastTick = 0;
    }
    // The wheel must be ready first, because TICK may call the trigger from here on. Interval 1
    // means it gets each delivery's tick count without gathering.
    vos_errcode rc = VOS_TimerRegHook(vosRelTmTrigger, 1);
    if (rc != VOS_OK) {
        return rc;
    }
    if (g_handle_mod_index == 0xFFFFFFFF) {
        rc = VOS_HandleModReg(kHandleModName, &g_handle_mod_index);
        if (rc != VOS_OK) {
            VOS_ErrorNoSet(rc);
            VOS_LogWrite(VOS_LOG_LEVEL_ERROR, vos_errcode_code(rc), vos_errcode_module(rc),
                         __FILE__, static_cast<uint16_t>(__LINE__),
                         "[BRENVO-%s]:Module register failed.", "vosRelTmKnlInit");
            return rc;
        }
    }
    {
        // Ticks VCLK counted before this hook existed and TICK has not taken
        // yet reach the wheel later: count them into the backlog now, or
        // timers armed meanwhile would fall due early.
        std::lock_guard<std::mutex> guard(g_TickPassLock);
        m_ulTmTickPass.store(g_uiTickPass, std::memory_order_relaxed);
        vosRelTmrUpdateHookReg(vosRelTmUpdateTickPass);
    }
    g_reltmr_started = true;
    return VOS_OK;
}

void vosRelTmUpdateTickPass(uint32_t ticks) {
    // A separate load and store lose no ticks because the caller holds g_TickPassLock, which
    // vosRelTmTrigger also takes before it lowers the value.
    m_ulTmTickPass.store(m_ulTmTickPass.load(std::memory_order_relaxed) + ticks,
                         std::memory_order_relaxed);
}

// The trigger moves m_ulLastTick up and the backlog down under m_ReltmrResLock, so a caller
// holding that lock never pairs an old tick with a new backlog.
void vosRelTmAddToHash(RelTimerRecord *record) {
    // Due period ticks after the clock's current tick: the wheel's last
    // processed tick plus the backlog VCLK has counted since.
    uint32_t ahead = m_ulTmTickPass.load(std::memory_order_relaxed) + record->period;
    // Zero would select the slot just processed, which is not visited again for 1024 ticks; the
    // next tick is the earliest that can deliver.
    if (ahead == 0) {
        ahead = 1;
    }
    const uint32_t due = m_ulLastTick + ahead;
    const uint32_t slot_index = due & m_ulTmHashMask;
    RelTmHashSlot &slot = m_pTmHash[slot_index];
    // Counts the visits to skip; ahead - 1 makes exactly 1024 ticks need none. With last tick
    // 1000, backlog 2 and period 1500, ahead is 1502, due 2502, slot 454 and position 1478: the
    // visit at tick 1478 is skipped and the one at 2502 expires the record.
    record->position = slot_index + ((ahead - 1) & m_ulTmTmLenMask);
    if (ahead <= m_ulTmHashLen) {
        record->list_kind = VOS_RELTMR_LIST_SHORT;
        ListAppend(slot.short_list, record);
        ++slot.short_count;
    } else {
        record->list_kind = VOS_RELTMR_LIST_LONG;
        LongListInsert(slot, record);
    }
    record->state = VOS_RELTMR_STATE_ARMED;
}

void vosRelTmDelFromHash(RelTimerRecord *record) {
    if (record->next == nullptr) {
        return;  // on no list
    }
    // Delta arithmetic changes only the revolution bits, so the low bits still name the slot.
    RelTmHashSlot &slot = m_pTmHash[record->position & m_ulTmHashMask];
    if (record->list_kind == VOS_RELTMR_LIST_LONG) {
        LongListRemove(slot, record);
    } else {
        ListUnlink(slot.short_list, record);
        --slot.short_count;
    }
}

void vosRelTmSubTrigger(RelTimerRecord *expired) {
    while (expired != nullptr) {
        RelTimerRecord *record = expired;
        ListUnlink(expired, record);
        if (record->kind != VOS_RELTMR_KIND_KZQ) {
            continue;
        }
        const VosRelTmExpiryFn expiry = m_pfnKzqTimerTrig.load(std::memory_order_acquire);
        if (expiry == nullptr) {
            continue;
        }
        // The record is off the wheel: the owner may take its own lock, then
        // this one, and arm or disarm records, this one included.
        m_ReltmrResLock.unlock();
        expiry(record);
        m_ReltmrResLock.lock();
    }
}

void vosRelTmTrigger(uint32_t ticks) {
    m_ReltmrResLock.lock();
    if (m_pTmHash == nullptr) {
        m_ReltmrResLock.unlock();
        return;
    }
    const uint32_t old_tick = m_ulLastTick;
    m_ulLastTick += ticks;
    {
        std::lock_guard<std::mutex> guard(g_TickPassLock);
        const uint32_t backlog = m_ulTmTickPass.load(std::memory_order_relaxed);
        // Clamped at zero: if more ticks arrive than the backlog holds, a wrapped difference would
        // push newly armed timers far into the future.
        m_ulTmTickPass.store(backlog < ticks ? 0 : backlog - ticks, std::memory_order_relaxed);
    }
    RelTimerRecord *expired = nullptr;
    // The slot of each passed tick is visited in turn, so a late TICK pass skips none. The i != 0
    // test ends the loop when ticks is 0xFFFFFFFF, where i would wrap and run on.
    for (uint32_t i = 1; i <= ticks && i != 0; ++i) {
        CollectSlot(m_pTmHash[(old_tick + i) & m_ulTmHashMask], expired);
    }
    if (expired != nullptr) {
        vosRelTmSubTrigger(expired);
    }
    m_ReltmrResLock.unlock();
}

namespace pelk::clock::testing {

void ResetRelTimers() {
    std::lock_guard<std::mutex> init_guard(g_reltmr_init_lock);
    std::lock_guard<std::mutex> guard(m_ReltmrResLock);
    // Frees the slots only; records belong to their owners and keep their old links. With a null
    // wheel, a trigger still registered returns at once.
    delete[] m_pTmHash;
    m_pTmHash = nullptr;
    m_ulLastTick = 0;
    m_ulTmTickPass.store(0);
    m_pfnKzqTimerTrig.store(nullptr);
    g_reltmr_started = false;
}

}  // namespace pelk::clock::testing
