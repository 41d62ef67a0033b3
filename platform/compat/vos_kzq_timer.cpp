/*
 * Hands out timer records from a pool that grows in groups of 1024 and drives them through the
 * relative-timer wheel. Creating a timer takes a free record, stamps a new generation into its id
 * and arms it; at expiry Kzqs_TrigReltimer writes a queue message or runs the callback, then
 * re-arms, parks or frees the record. Deleting an expired timer, or pausing a periodic one, only
 * changes wheel.state, and the delivery in progress acts on it. Once published, the pool is used
 * under m_stMutexKzqTimer, taken before m_ReltmrResLock. KZQ_TimerInit must succeed before timers
 * can be created.
 */
#include "platform/compat/vos_kzq_timer.h"

#include <cstring>
#include <mutex>

#include "platform/clock/vos_clock_math.h"
#include "platform/base/vos_errno.h"
#include "platform/core/vos_mempt.h"
#include "platform/kernel/vos_task_v1.h"

osal_lock m_stMutexKzqTimer = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
// One entry per group, null until that group is allocated. Groups are filled in index order and
// not released once published, so a record found through an id stays at a valid address.
KzqsTimerRecord **g_ppKzqsTimerGrp = nullptr;
// The free list is linked through wheel.next: records leave at the head and return at the tail,
// which delays the reuse of a record just freed.
KzqsTimerRecord *g_pKzqsRelTmFreeHead = nullptr;
KzqsTimerRecord *g_pKzqsRelTmFreeTail = nullptr;

namespace {

constexpr uint16_t kTimerModule = 0x205A;
constexpr const char *kSource = "kzq_timer";

// A macro, so that __LINE__ gives the place of the failing check and not that of a shared helper.
#define KZQS_REPORT(code, ...)                                                       \
    VOS_LogWrite(VOS_LOG_LEVEL_ERROR, vos_errcode_code(code), kTimerModule, kSource, \
                 static_cast<uint16_t>(__LINE__), __VA_ARGS__)

// Sets the error number and hands the code back, so that an error path can do both in its return
// statement.
uint32_t Fail(vos_errcode code) {
    VOS_ErrorNoSet(code);
    return code;
}

// Works only because wheel is the first member of KzqsTimerRecord, so both share one address. The
// argument must be the wheel part of such a record.
KzqsTimerRecord *AsTimer(RelTimerRecord *record) {
    return reinterpret_cast<KzqsTimerRecord *>(record);
}

// The zero fill matters for the group table: a null entry is how AddGroup and the id lookup
// recognise a group that does not exist yet.
void *SysAlloc(uint64_t bytes) {
    void *block = VOS_MemAlloc(0, g_ucSysMemPtNo.load(), bytes);
    if (block != nullptr) {
        std::memset(block, 0, bytes);
    }
    return block;
}

// Both timer locks in their order; the wheel's lock is a std::mutex.
class BothLocks {
public:
    BothLocks() {
        (void)OSAL_LockLock(&m_stMutexKzqTimer);
        m_ReltmrResLock.lock();
    }
    ~BothLocks() { release(); }
    BothLocks(const BothLocks &) = delete;
    BothLocks &operator=(const BothLocks &) = delete;
    // Unlocks in the reverse order. Clearing held_ turns the destructor into a no-op after an
    // early release, which the error paths use to log without holding the locks.
    void release() {
        if (held_) {
            m_ReltmrResLock.unlock();
            (void)OSAL_LockUnLock(&m_stMutexKzqTimer);
            held_ = false;
        }
    }
    // Call only after release(), because m_ReltmrResLock is not recursive. Setting held_ again
    // makes the destructor unlock.
    void retake() {
        (void)OSAL_LockLock(&m_stMutexKzqTimer);
        m_ReltmrResLock.lock();
        held_ = true;
    }

private:
    bool held_ = true;
};

// Links the records of a fresh group onto one chain with their ids, in slot
// order; returns the chain's first record.
void FormatGroup(KzqsTimerRecord *group, uint32_t group_index) {
    for (uint32_t slot = 0; slot < KZQS_TIMER_GROUP_SIZE; ++slot) {
        KzqsTimerRecord &record = group[slot];
        record.wheel.state = KZQS_TIMER_FREE;
        // Generation 0 with the index below it: group 2, slot 5 gives (2 << 10) | 5 = 0x805.
        record.id = (group_index << KZQS_TIMER_SLOT_BITS) | slot;
        record.wheel.next = slot + 1 < KZQS_TIMER_GROUP_SIZE ? &group[slot + 1].wheel : nullptr;
        record.wheel.prev = nullptr;
    }
}

// Adds a group after the free list's head. Caller holds m_stMutexKzqTimer.
bool AddGroup() {
    uint32_t index = 0;
    while (index < KZQS_TIMER_GROUP_NUM && g_ppKzqsTimerGrp[index] != nullptr) {
        ++index;
    }
    if (index == KZQS_TIMER_GROUP_NUM) {
        return false;
    }
    auto *group = static_cast<KzqsTimerRecord *>(
        SysAlloc(uint64_t{KZQS_TIMER_GROUP_SIZE} * sizeof(KzqsTimerRecord)));
    if (group == nullptr) {
        return false;
    }
    FormatGroup(group, index);
    g_ppKzqsTimerGrp[index] = group;
    KzqsTimerRecord *head = g_pKzqsRelTmFreeHead;
    // Splices the group in between the head and its successor. When the head was the only record
    // its next is null, so the group's last record ends the list and becomes the tail below.
    group[KZQS_TIMER_GROUP_SIZE - 1].wheel.next = head->wheel.next;
    head->wheel.next = &group[0].wheel;
    if (g_pKzqsRelTmFreeTail == head) {
        g_pKzqsRelTmFreeTail = &group[KZQS_TIMER_GROUP_SIZE - 1];
    }
    return true;
}

// Takes a record off the free list, adding a group first when only one is
// left, so that the list never becomes empty. Caller holds m_stMutexKzqTimer.
KzqsTimerRecord *Kzqs_AllocTimerStruct() {
    // Head equal to tail means one record is left. It is handed out only when a new group can
    // follow it, since Kzqs_FreeTimerStruct needs a tail to link behind; otherwise creation fails
    // with that record still free.
    if (g_pKzqsRelTmFreeHead == g_pKzqsRelTmFreeTail && !AddGroup()) {
        return nullptr;
    }
    KzqsTimerRecord *record = g_pKzqsRelTmFreeHead;
    g_pKzqsRelTmFreeHead = AsTimer(record->wheel.next);
    record->wheel.next = nullptr;
    return record;
}

// Caller holds both locks; the record is off the wheel.
void Kzqs_FreeTimerStruct(KzqsTimerRecord *record) {
    // The id keeps its generation until the record is issued again. An old id therefore still
    // finds a freed record, and callers have to test for KZQS_TIMER_FREE themselves.
    record->wheel.state = KZQS_TIMER_FREE;
    record->wheel.next = nullptr;
    record->wheel.prev = nullptr;
    g_pKzqsRelTmFreeTail->wheel.next = &record->wheel;
    g_pKzqsRelTmFreeTail = record;
}

// A deleted record with queued messages still outstanding stays out of use.
bool KeptForMessages(const KzqsTimerRecord *record) {
    return (record->flags & KZQS_TIMER_KEEP) != 0 && record->outstanding != 0;
}

// The record an id names, or null (also for an old generation). Caller holds
// m_stMutexKzqTimer.
KzqsTimerRecord *Kzqs_GetTimerStructFromID(kzqs_timer_id id) {
    // Group 0, slot 0 is never handed out.
    if (g_ppKzqsTimerGrp == nullptr || (id & KZQS_TIMER_INDEX_MASK) == 0) {
        return nullptr;
    }
    // For id 0x00100801 the low 20 bits are 0x00801, which selects group 2, slot 1; the generation
    // is 1.
    KzqsTimerRecord *group = g_ppKzqsTimerGrp[(id >> KZQS_TIMER_SLOT_BITS) & KZQS_TIMER_SLOT_MASK];
    if (group == nullptr) {
        return nullptr;
    }
    KzqsTimerRecord *record = &group[id & KZQS_TIMER_SLOT_MASK];
    // Comparing the whole id is what rejects a stale one: once the record is reissued as
    // 0x00200801, 0x00100801 no longer matches.
    return record->id == id ? record : nullptr;
}

// Keeps both units in step: the wheel counts the ticks, while Kzqs_GetRemainTime derives the time
// of a paused timer from the milliseconds.
void SetPeriod(KzqsTimerRecord *record, uint32_t period_ms) {
    record->period_ms = period_ms;
    record->wheel.period = VOS_TickMs2Tick(period_ms);
}

// Writes the expiry message; false when the queue refused it. Caller holds
// both locks.
bool WriteExpiry(KzqsTimerRecord *record) {
    // Counted before the write, so the message is already included when a reader picks it up at
    // once. A refused write takes the count back.
    ++record->outstanding;
    kzqs_timer_msg message{};
    message.id = record->id;
    message.callback = record->callback;
    message.arg = record->arg;
    if (VOS_Que_Write(record->queue, &message, KZQS_TIMER_WRITE_FLAGS, 0) != VOS_OK) {
        --record->outstanding;
        return false;
    }
    (void)VOS_EventWrite(record->task, VOS_EVENT_TIMER);
    return true;
}

// Queued delivery of an expired record. Caller holds both locks.
void DeliverToQueue(KzqsTimerRecord *record, bool periodic) {
    const bool written = WriteExpiry(record);
    if (periodic) {
        return;  // re-armed before the write; a refused expiry is skipped
    }
    if (!written) {
        // A one-shot expiry is never lost: retry every second until the
        // queue takes it.
        SetPeriod(record, KZQS_TIMER_RETRY_MS);
        vosRelTmAddToHash(&record->wheel);
    } else if ((record->flags & KZQS_TIMER_KEEP) == 0) {
        Kzqs_FreeTimerStruct(record);
    }
}

// Callback delivery: runs the callback with no lock held, then settles the
// record by the state the callback (or another thread) left.
void DeliverToCallback(KzqsTimerRecord *record, bool periodic, BothLocks &locks) {
    // Copied while the locks are still held, because the record may be changed once they are
    // released. With no lock held, the callback may itself pause, resume or delete timers, this
    // one included, without deadlocking.
    const kzqs_timer_fn callback = record->callback;
    void *arg = record->arg;
    locks.release();
    callback(arg);
    locks.retake();
    // A one-shot record is freed here whatever its state. A delete during the callback has only
    // marked it, so it reaches the free list once.
    if (!periodic) {
        Kzqs_FreeTimerStruct(record);
        return;
    }
    switch (record->wheel.state) {
        case KZQS_TIMER_EXPIRED:
            // Re-arming only after the callback has returned keeps a periodic timer from
            // overlapping itself. A 100 ms timer whose callback takes 30 ms therefore runs about
            // every 130 ms.
            vosRelTmAddToHash(&record->wheel);
            break;
        case KZQS_TIMER_PAUSE_ASKED:
            record->wheel.state = KZQS_TIMER_PAUSED;
            break;
        default:  // deleted meanwhile
            if (!KeptForMessages(record)) {
                Kzqs_FreeTimerStruct(record);
            }
            break;
    }
}

// Finds an armed record on its slot's list and counts the whole revolutions
// up to it. False when it is not there.
bool FindOnWheel(const KzqsTimerRecord *record, uint32_t *revolutions) {
    // The low bits of position select the slot; on the long list the part above them counts
    // revolutions.
    const RelTmHashSlot &slot = m_pTmHash[record->wheel.position & m_ulTmHashMask];
    const bool long_list = record->wheel.list_kind == VOS_RELTMR_LIST_LONG;
    const RelTimerRecord *head = long_list ? slot.long_list : slot.short_list;
    if (head == nullptr) {
        return false;
    }
    uint32_t sum = 0;
    const RelTimerRecord *e = head;
    do {
        if (long_list) {
            // Long-list entries store their revolutions relative to the entry before, so a
            // record's total is the sum from the head up to and including itself. Entries of 2, 0
            // and 3 put the third one 5 revolutions away.
            sum += e->position / m_ulTmHashLen;
        }
        if (e == &record->wheel) {
            *revolutions = sum;
            return true;
        }
        // The list is circular, so coming back to the head means that the record is not on it.
        e = e->next;
    } while (e != head);
    return false;
}

}  // namespace

// Builds the table and group 0 completely before publishing either. A failed allocation destroys
// the lock, frees what was obtained and leaves the globals unset, so VOS_Timer_Create keeps
// answering with the no-memory error.
uint32_t KZQ_TimerInit(void * /*arg*/) {
    const vos_errcode rc = OSAL_LockCreate(&m_stMutexKzqTimer);
    if (rc != VOS_OK) {
        KZQS_REPORT(rc, "[BRENVO-%s]:OSAL_LockCreate failed.", "KZQ_TimerInit");
        return Fail(rc);
    }
    const uint64_t table_bytes = uint64_t{KZQS_TIMER_GROUP_NUM} * sizeof(KzqsTimerRecord *);
    auto **table = static_cast<KzqsTimerRecord **>(SysAlloc(table_bytes));
    if (table == nullptr) {
        KZQS_REPORT(VOS_ERRNO_NOMEM, "[BRENVO-%s]:Alloc memory of size(%u) for KzqsTimerGrp fail.",
                    "KZQ_TimerInit", static_cast<uint32_t>(table_bytes));
        (void)OSAL_LockDestroy(&m_stMutexKzqTimer);
        return Fail(VOS_ERRNO_NOMEM);
    }
    const uint64_t group_bytes = uint64_t{KZQS_TIMER_GROUP_SIZE} * sizeof(KzqsTimerRecord);
    auto *group = static_cast<KzqsTimerRecord *>(SysAlloc(group_bytes));
    if (group == nullptr) {
        KZQS_REPORT(VOS_ERRNO_NOMEM,
                    "[BRENVO-%s]:Alloc memory of size(%u) for KzqsTimerItems fail.",
                    "KZQ_TimerInit", static_cast<uint32_t>(group_bytes));
        (void)OSAL_LockDestroy(&m_stMutexKzqTimer);
        (void)VOS_MemFree(0, table);
        return Fail(VOS_ERRNO_NOMEM);
    }
    FormatGroup(group, 0);
    table[0] = group;
    {
        BothLocks locks;
        g_ppKzqsTimerGrp = table;
        // Record 0 stays out: an id with its low 20 bits 0 names no timer.
        g_pKzqsRelTmFreeHead = &group[1];
        g_pKzqsRelTmFreeTail = &group[KZQS_TIMER_GROUP_SIZE - 1];
        group[0].wheel.next = nullptr;
    }
    // Installed last and with release order, so that a thread loading the hook with acquire order
    // also sees the finished pool.
    m_pfnKzqTimerTrig.store(Kzqs_TrigReltimer, std::memory_order_release);
    return VOS_OK;
}

// Checks the arguments before taking the locks, then fills a free record and arms it. The callback
// is required even for queued delivery, because it travels inside the message.
uint32_t VOS_Timer_Create(vos_task_id task, vos_que_id queue, uint32_t period_ms,
                          kzqs_timer_fn callback, void *arg, kzqs_timer_id *out, uint32_t flags) {
    if (callback == nullptr) {
        KZQS_REPORT(VOS_ERRNO_INVAL, "[BRENVO-%s]:The param pfnTimerFunc is null.",
                    "VOS_Timer_Create");
        return Fail(VOS_ERRNO_INVAL);
    }
    if (task == VOS_TASK_SELF) {
        task = VOS_GetCurrentTaskID();
        if (task == VOS_TASK_INVALID_ID) {
            KZQS_REPORT(VOS_ERRNO_INVAL, "[BRENVO-%s]:Failed to get current task id.",
                        "VOS_Timer_Create");
            return Fail(VOS_ERRNO_INVAL);
        }
    }
    // Task and queue are used together only for queued delivery, so a timer without a queue is
    // accepted without validating either.
    if (queue != 0) {
        if (VOS_TaskIdValidate(task) == 0) {
            KZQS_REPORT(VOS_ERRNO_INVAL, "VOS_Timer_Create:Invalid Task ID %u.\n", task);
            return Fail(VOS_ERRNO_INVAL);
        }
        if (VOS_Que_CheckIDValid(queue) == 0) {
            KZQS_REPORT(VOS_ERRNO_INVAL, "[BRENVO-%s]:Invalid queue ID(%u).", "VOS_Timer_Create",
                        queue);
            return Fail(VOS_ERRNO_INVAL);
        }
    }
    // The allowed bits are 0x1 and 0x4, so the largest accepted value is 5 and the narrowing to
    // uint8_t below loses nothing.
    if ((flags & ~(KZQS_TIMER_PERIODIC | KZQS_TIMER_KEEP)) != 0) {
        KZQS_REPORT(VOS_ERRNO_INVAL, "[BRENVO-%s]:Inval Param ulFlag(%u).", "VOS_Timer_Create",
                    flags);
        return Fail(VOS_ERRNO_INVAL);
    }
    BothLocks locks;
    // Without the pool or the wheel (a failed start) there is nothing to arm.
    const bool ready = g_ppKzqsTimerGrp != nullptr && m_pTmHash != nullptr;
    KzqsTimerRecord *record = ready ? Kzqs_AllocTimerStruct() : nullptr;
    if (record == nullptr) {
        locks.release();
        KZQS_REPORT(VOS_ERRNO_NOMEM, "[BRENVO-%s]:No free memory, Kzqs_AllocTimerStruct fail.",
                    "VOS_Timer_Create");
        return Fail(VOS_ERRNO_NOMEM);
    }
    record->flags = static_cast<uint8_t>(flags);
    record->mark = KZQS_TIMER_MARK;
    SetPeriod(record, period_ms);
    record->wheel.kind = VOS_RELTMR_KIND_KZQ;
    record->callback = callback;
    record->arg = arg;
    record->outstanding = 0;
    record->queue = queue;
    record->task = task;
    // Adds 1 to the generation and leaves the index bits alone. After generation 0xFFF the carry
    // drops out of the 32 bits: 0xFFF00801 becomes 0x00000801.
    record->id += KZQS_TIMER_GENERATION;
    vosRelTmAddToHash(&record->wheel);
    // Stored before the locks are released. Delivery needs the same locks, so a callback that
    // fires at once already finds the id in *out.
    if (out != nullptr) {
        *out = record->id;
    }
    return VOS_OK;
}

// Another thread may pause or delete the timer after it has expired but before the locks are taken
// here, so the state is examined again under the locks before anything is delivered.
void Kzqs_TrigReltimer(RelTimerRecord *wheel_record) {
    KzqsTimerRecord *record = AsTimer(wheel_record);
    BothLocks locks;
    const bool periodic = (record->flags & KZQS_TIMER_PERIODIC) != 0;
    const bool queued = record->queue != 0;
    const uint8_t state = record->wheel.state;
    if (periodic) {
        if (state == KZQS_TIMER_EXPIRED) {
            if (queued) {
                vosRelTmAddToHash(&record->wheel);  // the next period counts from now
            }
        } else if (state == KZQS_TIMER_PAUSE_ASKED) {
            // A pause request does not cancel the expiry that is already under way. The queued
            // message still goes out below; a callback timer keeps this state and is parked by
            // DeliverToCallback after its run.
            if (queued) {
                record->wheel.state = KZQS_TIMER_PAUSED;
            }
        } else {
            // A record that is already free must not be freed again, as that would link it into
            // the free list twice.
            if (state != KZQS_TIMER_FREE && !KeptForMessages(record)) {
                Kzqs_FreeTimerStruct(record);
            }
            return;
        }
    } else if (state != KZQS_TIMER_EXPIRED) {
        if (state != KZQS_TIMER_FREE) {
            Kzqs_FreeTimerStruct(record);
        }
        return;
    }
    if (queued) {
        DeliverToQueue(record, periodic);
    } else {
        DeliverToCallback(record, periodic, locks);
    }
}

// What happens depends on the state: an armed or paused timer is settled at once, an expired one
// is only marked. Deleting a timer twice gives its own error code as long as the record has not
// been reissued.
uint32_t VOS_Timer_Delete(kzqs_timer_id id) {
    BothLocks locks;
    KzqsTimerRecord *record = Kzqs_GetTimerStructFromID(id);
    if (record == nullptr) {
        locks.release();
        KZQS_REPORT(VOS_ERRNO_INVAL, "[BRENVO-%s]:The param ulTimerID(%u) is invalid.",
                    "VOS_Timer_Delete", id);
        return Fail(VOS_ERRNO_INVAL);
    }
    switch (record->wheel.state) {
        case KZQS_TIMER_FREE:
        case KZQS_TIMER_DELETED:
            locks.release();
            KZQS_REPORT(VOS_ERRNO_KZQS_TIMER_DELETED, "[BRENVO-%s]:Timer has been deleted.",
                        "VOS_Timer_Delete");
            return Fail(VOS_ERRNO_KZQS_TIMER_DELETED);
        case KZQS_TIMER_ARMED:
            // The record has to leave the wheel first, because freeing it overwrites the links
            // that the wheel's list runs through.
            vosRelTmDelFromHash(&record->wheel);
            [[fallthrough]];
        case KZQS_TIMER_PAUSED:
            if (KeptForMessages(record)) {
                record->wheel.state = KZQS_TIMER_DELETED;
            } else {
                Kzqs_FreeTimerStruct(record);
            }
            return VOS_OK;
        case KZQS_TIMER_EXPIRED:
        case KZQS_TIMER_PAUSE_ASKED:
            record->wheel.state = KZQS_TIMER_DELETED;  // the running delivery frees it
            return VOS_OK;
        default:
            locks.release();
            KZQS_REPORT(VOS_ERRNO_INVAL, "[BRENVO-%s]:Timer's mode is invalid.",
                        "VOS_Timer_Delete");
            return Fail(VOS_ERRNO_INVAL);
    }
}

// An expired timer has 0 ticks left and a paused one its stored period. For an armed timer the
// result is computed from its place on the wheel relative to the current tick.
uint32_t Kzqs_GetRemainTime(const KzqsTimerRecord *record, uint32_t *ticks) {
    switch (record->wheel.state) {
        case KZQS_TIMER_EXPIRED:
            *ticks = 0;
            return VOS_OK;
        case KZQS_TIMER_PAUSED:
            *ticks = VOS_TickMs2Tick(record->period_ms);
            return VOS_OK;
        case KZQS_TIMER_FREE:
        case KZQS_TIMER_DELETED:
            KZQS_REPORT(VOS_ERRNO_INVAL, "[BRENVO-%s]:Timer's status is not support!",
                        "Kzqs_GetRemainTime");
            return Fail(VOS_ERRNO_INVAL);
        default:
            break;
    }
    uint32_t revolutions = 0;
    if (!FindOnWheel(record, &revolutions)) {
        KZQS_REPORT(VOS_ERRNO_KZQS_TIMER_LOST, "[BRENVO-%s]:Timer is not exist.",
                    "Kzqs_GetRemainTime");
        VOS_ErrorNoSet(VOS_ERRNO_KZQS_TIMER_LOST);
        return VOS_KZQ_FAIL;
    }
    const uint32_t slot = record->wheel.position & m_ulTmHashMask;
    const uint32_t current = m_ulLastTick & m_ulTmHashMask;
    // The unsigned difference may wrap, and adding the wheel length brings it back. With a length
    // of 1024, slot 5, current 1020 and no full revolutions, 5 - 1020 + 1024 gives 9. Equal slots
    // mean a whole turn, not 0.
    uint32_t remain = slot - current + m_ulTmHashLen * revolutions;
    if (current >= slot) {
        remain += m_ulTmHashLen;
    }
    // Subtracted with a floor of 0 so that the unsigned result cannot wrap: 9 remaining with a
    // backlog of 3 gives 6, and 2 with 3 gives 0.
    const uint32_t backlog = m_ulTmTickPass.load(std::memory_order_relaxed);
    *ticks = remain > backlog ? remain - backlog : 0;
    return VOS_OK;
}

// A periodic timer keeps its full period, while a one-shot timer has it replaced by the time left.
// A one-shot timer that has already expired cannot be paused.
uint32_t VOS_Timer_Pause(kzqs_timer_id id) {
    BothLocks locks;
    KzqsTimerRecord *record = Kzqs_GetTimerStructFromID(id);
    if (record == nullptr) {
        locks.release();
        KZQS_REPORT(VOS_ERRNO_INVAL, "[BRENVO-%s]:The param ulTimerID(%d) is invalid.",
                    "VOS_Timer_Pause", static_cast<int>(id));
        return Fail(VOS_ERRNO_INVAL);
    }
    const bool periodic = (record->flags & KZQS_TIMER_PERIODIC) != 0;
    if (record->wheel.state == KZQS_TIMER_EXPIRED && periodic) {
        // The record is off the wheel while its delivery is pending or running, so the request is
        // only noted for the delivery to carry out.
        record->wheel.state = KZQS_TIMER_PAUSE_ASKED;
        return VOS_OK;
    }
    if (record->wheel.state != KZQS_TIMER_ARMED) {
        locks.release();
        KZQS_REPORT(VOS_ERRNO_INVAL, "[BRENVO-%s]:Timer status is invalid.", "VOS_Timer_Pause");
        return Fail(VOS_ERRNO_INVAL);
    }
    if (!periodic) {
        // A one-shot timer keeps only what is left of its time.
        uint32_t remain = 0;
        // Measured while the record is still on the wheel, since the search has to find it there.
        // A 5000 ms timer paused after 2000 ms is left with a period of about 3000 ms, which
        // VOS_Timer_Resume then arms.
        if (Kzqs_GetRemainTime(record, &remain) != VOS_OK) {
            locks.release();
            KZQS_REPORT(VOS_ERRNO_INVAL, "[BRENVO-%s]:Kzqs_GetRemainTime failed!",
                        "VOS_Timer_Pause");
            return Fail(VOS_ERRNO_INVAL);
        }
        uint32_t ms_high = 0;
        uint32_t ms_low = 0;
        // A remainder that does not fit 32 bits of milliseconds is refused. Nothing has been
        // changed by then, so the timer stays armed.
        if (VOS_Tick2Ms(0, remain, &ms_high, &ms_low) != VOS_OK || ms_high != 0) {
            locks.release();
            KZQS_REPORT(VOS_ERRNO_INVAL, "[BRENVO-%s]:VOS_Tick2Ms failed!", "VOS_Timer_Pause");
            return Fail(VOS_ERRNO_INVAL);
        }
        SetPeriod(record, ms_low);
    }
    vosRelTmDelFromHash(&record->wheel);
    record->wheel.state = KZQS_TIMER_PAUSED;
    return VOS_OK;
}

uint32_t VOS_Timer_Resume(kzqs_timer_id id) {
    BothLocks locks;
    KzqsTimerRecord *record = Kzqs_GetTimerStructFromID(id);
    if (record == nullptr) {
        locks.release();
        KZQS_REPORT(VOS_ERRNO_INVAL, "[BRENVO-%s]:The param ulTimerID(%u) is invalid.",
                    "VOS_Timer_Resume", id);
        return Fail(VOS_ERRNO_INVAL);
    }
    // Only withdraws the pause request. Adding the record to the wheel here would link it twice,
    // because the delivery adds it as well.
    if (record->wheel.state == KZQS_TIMER_PAUSE_ASKED) {
        record->wheel.state = KZQS_TIMER_EXPIRED;  // the running delivery re-arms it
        return VOS_OK;
    }
    if (record->wheel.state == KZQS_TIMER_PAUSED) {
        vosRelTmAddToHash(&record->wheel);
        return VOS_OK;
    }
    locks.release();
    KZQS_REPORT(VOS_ERRNO_INVAL, "[BRENVO-%s]:Timer's status is invalid.", "VOS_Timer_Resume");
    return Fail(VOS_ERRNO_INVAL);
}

// For a paused timer the new period is merely stored and takes effect on resume, replacing the
// saved remainder of a one-shot timer. A periodic timer caught during its callback is re-armed
// with the new period afterwards.
uint32_t VOS_Timer_Resize(kzqs_timer_id id, uint32_t period_ms) {
    BothLocks locks;
    KzqsTimerRecord *record = Kzqs_GetTimerStructFromID(id);
    if (record == nullptr) {
        locks.release();
        KZQS_REPORT(VOS_ERRNO_INVAL, "[BRENVO-%s]:The param ulTimerID(%u) is invalid.",
                    "VOS_Timer_Resize", id);
        return Fail(VOS_ERRNO_INVAL);
    }
    if (record->wheel.state == KZQS_TIMER_FREE || record->wheel.state == KZQS_TIMER_DELETED) {
        locks.release();
        KZQS_REPORT(VOS_ERRNO_INVAL, "[BRENVO-%s]:Timer(%u) has been deleted.", "VOS_Timer_Resize",
                    id);
        return Fail(VOS_ERRNO_INVAL);
    }
    SetPeriod(record, period_ms);
    if (record->wheel.state == KZQS_TIMER_ARMED) {
        vosRelTmDelFromHash(&record->wheel);
        vosRelTmAddToHash(&record->wheel);  // the new period counts from now
    }
    return VOS_OK;
}

uint32_t VOS_Timer_IsValid(kzqs_timer_id id) {
    BothLocks locks;
    const KzqsTimerRecord *record = Kzqs_GetTimerStructFromID(id);
    // A timer marked deleted whose record is not yet free still counts as valid.
    return record != nullptr && record->wheel.state != KZQS_TIMER_FREE ? VOS_OK : VOS_KZQ_FAIL;
}
