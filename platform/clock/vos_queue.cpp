/*
 * Keeps message queues in ring buffers and finds them by id through a two-level array read without
 * a lock. A create takes a block from the table, fills it while its state is still free and marks
 * it used as the last step. Reads and writes look the block up, lock it, check the state again and
 * then move one slot. Tasks that must wait sleep on one of two semaphores, and counters in the
 * block tell the other side how many wake-ups it owes. A delete with sleeping tasks is passed from
 * one woken task to the next, and the last one frees the resources. vosQueueInit must succeed
 * before a create can.
 */
#include "platform/clock/vos_queue.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/clock/vos_clock_math.h"
#include "platform/base/vos_errno.h"
#include "platform/kernel/vos_rescb.h"
#include "platform/safec/safec.h"
#include "platform/clock/vos_tick.h"

namespace {

using QueueEntry = std::atomic<vos_queue_cb *>;

// m_QueCBTblLock serialises the queue table (taking and giving back blocks,
// the append callback). It is never taken while a queue lock is held.
std::mutex m_QueCBTblLock;
// Handle filled in by VOS_RescbTableCreate; the create and delete paths use it with m_QueCBTblLock
// held.
uint32_t m_uiQueCBTblID = VOS_RESCB_INVALID_INDEX;
// One more than the highest id whose block exists; ids are looked up without
// a lock, hence atomic.
std::atomic<uint32_t> m_uiQueueCBCnt{0};
// Ids the allocated chunks can hold (under m_QueCBTblLock).
uint32_t m_uiQueTblCnt = 0;
// Chunks of 512 block pointers; an entry, once set, stays set.
std::atomic<QueueEntry *> g_ppV2QueueCB[VOS_QUE_MAX_CHUNKS];
// Written with both the init lock and m_QueCBTblLock held, so a create that holds only the table
// lock reads a settled value.
bool g_queue_started = false;
// Held for the whole of vosQueueInit, so two first callers cannot both build the table. It is
// taken before m_QueCBTblLock.
std::mutex g_queue_init_lock;

// Largest message size and buffer size a queue may have: the slot size
// (max size + 4) and the buffer must stay within 32 bits.
constexpr uint32_t kMaxMsgSizeLimit = 0xFFFFFFFB;
// Bounds slots times slot size. With the default 768 slots the largest slot is 5592405 bytes, so
// the largest message is 5592401 bytes.
constexpr uint64_t kMaxBufferBytes = 0xFFFFFF1F;
constexpr uint32_t kSlotHeader = sizeof(uint32_t);

// Codes that carry no module of their own are logged under the queue module.
uint16_t ReportModule(vos_errcode code) {
    const uint16_t module = vos_errcode_module(code);
    return module != 0 ? module : VOS_QUE_MODULE;
}

// A macro, not a function, so that __FILE__ and __LINE__ name the place of the failure. The code
// argument is evaluated twice and must have no side effects.
#define QUE_REPORT(code, ...)                                                               \
    VOS_LogWrite(VOS_LOG_LEVEL_ERROR, vos_errcode_code(code), ReportModule(code), __FILE__, \
                 static_cast<uint16_t>(__LINE__), __VA_ARGS__)

// Records the error number and hands the same code back, so that a failing path can do both in its
// return statement.
vos_errcode Fail(vos_errcode code) {
    VOS_ErrorNoSet(code);
    return code;
}

// Ids start at 1, so id 513 is entry 0 of chunk 1. Null means the id is out of range or its block
// was never used. A non-null result may still be a free or dying queue, so callers must take its
// lock and check the state before using it.
vos_queue_cb *QueueLookup(vos_que_id id) {
    if (id == 0 || id >= m_uiQueueCBCnt.load(std::memory_order_acquire)) {
        return nullptr;
    }
    // The acquire loads pair with the release stores made when chunks and blocks are published, so
    // a reader that sees a pointer also sees what it points to set up.
    QueueEntry *chunk = g_ppV2QueueCB[(id - 1) / VOS_QUE_CHUNK_IDS].load(std::memory_order_acquire);
    if (chunk == nullptr) {
        return nullptr;
    }
    return chunk[(id - 1) % VOS_QUE_CHUNK_IDS].load(std::memory_order_acquire);
}

// Returns a chunk with every entry null, or null when memory runs out.
QueueEntry *AllocChunk() {
    auto *chunk = new (std::nothrow) QueueEntry[VOS_QUE_CHUNK_IDS];
    if (chunk != nullptr) {
        for (uint32_t i = 0; i < VOS_QUE_CHUNK_IDS; ++i) {
            // Relaxed order is enough, as no other task can see the chunk until its pointer is
            // published with a release store.
            chunk[i].store(nullptr, std::memory_order_relaxed);
        }
    }
    return chunk;
}

// The product is formed in 64 bits. With max_size 100 a slot takes 104 bytes, so slot 3 starts at
// byte 312.
uint8_t *SlotOf(const vos_queue_cb *q, uint32_t slot) {
    return q->buffer +
           static_cast<uint64_t>(slot) * (static_cast<uint64_t>(q->max_size) + kSlotHeader);
}

// Needs the queue lock, a free slot and a length already checked against max_size, as it checks
// nothing itself. The length goes through memcpy because slots need not be aligned: with max_size
// 5, slot 1 starts at byte 9.
void FillSlot(vos_queue_cb *q, uint32_t slot, const void *message, uint32_t length) {
    uint8_t *at = SlotOf(q, slot);
    std::memcpy(at, &length, kSlotHeader);
    std::memcpy(at + kSlotHeader, message, length);
}

uint64_t TickNow() {
    uint32_t high = 0;
    uint32_t low = 0;
    VOS_TickGet(&high, &low);
    return pelk::clock::Join64(high, low);
}

// Milliseconds between two readings of the tick counter, at most cap.
uint32_t ElapsedMs(uint64_t previous, uint64_t now, uint32_t cap) {
    if (now < previous) {
        return cap;  // the counter went back: the whole remaining time counts
    }
    const uint64_t ticks = now - previous;
    uint32_t ms_high = 0;
    uint32_t ms_low = 0;
    // A failed conversion, or a result of 2^32 ms or more, counts as the whole remaining time, so
    // the wait ends rather than running on.
    if (VOS_Tick2Ms(pelk::clock::High32(ticks), pelk::clock::Low32(ticks), &ms_high, &ms_low) !=
            VOS_OK ||
        ms_high != 0) {
        return cap;
    }
    return std::min(ms_low, cap);
}

// Gives the block back once no task is left in the queue: semaphores, buffer
// and the table's block. The block keeps its entry and its lock.
void FinishDelete(vos_que_id id, vos_queue_cb *q) {
    // Called without the queue lock, by whoever finds no waiter left. The pointers are moved out
    // under the lock and the resources are released after it is dropped.
    uint8_t *buffer = nullptr;
    vos_sema_cb *read_sema = nullptr;
    vos_sema_cb *write_sema = nullptr;
    {
        std::lock_guard<std::mutex> guard(q->lock);
        buffer = q->buffer;
        read_sema = q->read_sema;
        write_sema = q->write_sema;
        q->buffer = nullptr;
        q->read_sema = nullptr;
        q->write_sema = nullptr;
        q->count = 0;
        q->state = VOS_QUE_STATE_FREE;
    }
    if (read_sema != nullptr) {
        VOS_SemaDelete(read_sema);
    }
    if (write_sema != nullptr) {
        VOS_SemaDelete(write_sema);
    }
    delete[] buffer;
    // The id goes back last, so a create cannot be given this block while its old buffer and
    // semaphores are still being released.
    std::lock_guard<std::mutex> table(m_QueCBTblLock);
    VOS_RescbFree(m_uiQueCBTblID, id);
}

// A waiter woken in a queue being deleted: wakes the next waiter of its own
// kind, else one of the other kind; the last one finishes the delete. Returns
// with the queue lock released and the result of the semaphore operation made.
vos_errcode HandOver(vos_que_id id, vos_queue_cb *q, std::unique_lock<std::mutex> &lk, bool reader,
                     vos_errcode last_sema_rc) {
    // The caller has already taken itself off its waiting count, so both numbers cover only the
    // other tasks. With two readers asleep, the delete wakes the first, the first finds 1 and
    // wakes the second, and the second finds 0 and finishes.
    const int16_t same_waiting = reader ? q->readers_waiting : q->writers_waiting;
    const int16_t other_waiting = reader ? q->writers_waiting : q->readers_waiting;
    vos_sema_cb *same = reader ? q->read_sema : q->write_sema;
    vos_sema_cb *other = reader ? q->write_sema : q->read_sema;
    if (same_waiting > 0) {
        // The V is made before unlocking: the woken task needs this lock to go on, so it cannot
        // reach the delete of the semaphore while the V is still running.
        last_sema_rc = VOS_SemaV(same);
        lk.unlock();
    } else if (other_waiting > 0) {
        last_sema_rc = VOS_SemaV(other);
        lk.unlock();
    } else {
        lk.unlock();
        FinishDelete(id, q);
    }
    return last_sema_rc;
}

// Waits, queue lock held, until the queue has a message (reader) or a free
// slot (writer). Returns 0 with the lock held, or an error with it released.
vos_errcode WaitForQueue(vos_que_id id, vos_queue_cb *q, std::unique_lock<std::mutex> &lk,
                         uint32_t timeout_ms, bool reader) {
    const vos_errcode timeout_code =
        reader ? VOS_ERRNO_QUEUE_READ_TIMEOUT : VOS_ERRNO_QUEUE_WRITE_TIMEOUT;
    // Time left over the whole wait, not per sleep. With a time-out of 100 ms, a task woken after
    // 40 ms that finds the message already taken sleeps again for at most 60 ms.
    uint32_t remaining = timeout_ms;
    bool have_reading = false;
    uint64_t previous = 0;
    for (;;) {
        // Checked before each sleep and again after each wake-up, since a wake-up is only a hint
        // and does not reserve a message or slot.
        if (reader ? q->count > 0 : q->count < q->length) {
            return VOS_OK;
        }
        if (timeout_ms != 0) {
            const uint64_t now = TickNow();
            if (have_reading) {
                const uint32_t elapsed = ElapsedMs(previous, now, remaining);
                // Giving up on equality too keeps remaining at 1 or more, so a timed wait never
                // passes 0 to VOS_SemaP, which stands for no limit.
                if (elapsed >= remaining) {
                    lk.unlock();
                    return Fail(timeout_code);
                }
                remaining -= elapsed;
            }
            previous = now;
            have_reading = true;
        }
        // These references point into the block and may be used only with the lock held. The
        // semaphore pointer is copied so that it can be used after unlocking.
        int16_t &owed = reader ? q->read_owed : q->write_owed;
        int16_t &waiting = reader ? q->readers_waiting : q->writers_waiting;
        vos_sema_cb *sema = reader ? q->read_sema : q->write_sema;
        // owed counts the V operations the other side still has to make, waiting the tasks between
        // here and the relock. They differ once the other side has posted but the sleeper has not
        // yet run.
        ++owed;
        ++waiting;
        lk.unlock();
        const vos_errcode rc = VOS_SemaP(sema, remaining);
        lk.lock();
        --waiting;
        // Tested before the result of the P, so that a task that timed out during a delete also
        // passes the delete on. Otherwise the chain could stop and the block would not be freed.
        if (q->state == VOS_QUE_STATE_DELETING) {
            char name[VOS_QUE_NAME_LEN];
            // The name is copied because after HandOver the block may already belong to a new
            // queue with the same id.
            std::memcpy(name, q->name, sizeof(name));
            const vos_errcode last = HandOver(id, q, lk, reader, rc);
            QUE_REPORT(VOS_ERRNO_QUEUE_DELETED,
                       "[BRENVO-%s]:QueueName(%s), QueueId(%d), has been deleted!",
                       reader ? "QUE_CommonRead" : "QUE_CommonWrite", name, id);
            // The error number takes the result of the last semaphore operation, while the return
            // value tells the caller that the queue was deleted.
            VOS_ErrorNoSet(last);
            return VOS_ERRNO_QUEUE_DELETED;
        }
        // owed is not lowered here, because the task that made the V has already done so.
        if (rc == VOS_OK) {
            continue;  // another task may have come first
        }
        // No V was used up, so this task withdraws its own claim. If a V arrived between the
        // time-out and the relock, owed drops to -1, which balances the unspent V: the next waiter
        // raises it to 0 and its P succeeds at once.
        --owed;
        if (rc == VOS_ERRNO_TIMEDOUT) {
            lk.unlock();
            return Fail(timeout_code);
        }
        // Logged before unlocking because the message reads the name from the block.
        if (reader) {
            QUE_REPORT(rc, "[BRENVO-%s]:QueueName(%s), QueueId(%d), SemaP readSema4(0x%p) fail.",
                       "QUE_CommonRead", q->name, id, static_cast<void *>(sema));
        } else {
            QUE_REPORT(rc, "[BRENVO-%s]:QueueName(%s), QueueId(%d), SemaP writeSema4(0x%p) fail.",
                       "QUE_CommonWrite", q->name, id, static_cast<void *>(sema));
        }
        lk.unlock();
        return Fail(rc);
    }
}

}  // namespace

uint32_t vosQueueRcbAppend(uint32_t growth_number) {
    const uint32_t count = m_uiQueueCBCnt.load(std::memory_order_relaxed);
    // Chunks are added only when the new ids might not fit. Growing from a count of 301 by 50
    // gives 351 and stays within the first 512 entries; from 501 it gives 551 and adds a second
    // chunk.
    if (static_cast<uint64_t>(count) + growth_number > m_uiQueTblCnt) {
        const uint32_t chunks = (growth_number + VOS_QUE_CHUNK_IDS - 1) / VOS_QUE_CHUNK_IDS;
        const uint32_t first = m_uiQueTblCnt / VOS_QUE_CHUNK_IDS;
        if (first + chunks > VOS_QUE_MAX_CHUNKS) {
            return VOS_ERRNO_NOMEM;
        }
        for (uint32_t i = 0; i < chunks; ++i) {
            QueueEntry *chunk = AllocChunk();
            if (chunk == nullptr) {
                QUE_REPORT(VOS_ERRNO_NOMEM,
                           "[BRENVO-%s]:MemAlloc(%lu) for Append (%u) Queue CB fail.",
                           "vosQueueRcbAppend",
                           static_cast<unsigned long>(sizeof(QueueEntry) * VOS_QUE_CHUNK_IDS),
                           growth_number);
                return VOS_ERRNO_NOMEM;
            }
            g_ppV2QueueCB[first + i].store(chunk, std::memory_order_release);
            // Raised per chunk, so if a later allocation fails, the chunks already stored stay
            // counted and the next call continues after them.
            m_uiQueTblCnt += VOS_QUE_CHUNK_IDS;
        }
    }
    // The new ids become visible to lookups only after the chunks that hold them are in place.
    m_uiQueueCBCnt.store(count + growth_number, std::memory_order_release);
    return VOS_OK;
}

// Repeated calls return 0 without doing anything. The started flag is set last, so after a failure
// creates are still refused.
vos_errcode vosQueueInit() {
    std::lock_guard<std::mutex> init(g_queue_init_lock);
    if (g_queue_started) {
        return VOS_OK;
    }
    std::lock_guard<std::mutex> table(m_QueCBTblLock);
    const vos_errcode rc =
        VOS_RescbTableCreate(sizeof(vos_queue_cb), VOS_QUE_PCB_INITNUM, VOS_QUE_PCB_NEWPGNUM,
                             vosQueueRcbAppend, &m_uiQueCBTblID);
    if (rc != VOS_OK) {
        QUE_REPORT(rc, "[BRENVO-%s]:VOS_RescbTableCreate fail.", "vosQueueInit");
        return rc;
    }
    QueueEntry *first = AllocChunk();
    if (first == nullptr) {
        QUE_REPORT(VOS_ERRNO_NOMEM, "[BRENVO-%s]:MemAlloc(%ld) for Queue CB fail.", "vosQueueInit",
                   static_cast<long>(sizeof(QueueEntry) * VOS_QUE_CHUNK_IDS));
        return Fail(VOS_ERRNO_NOMEM);
    }
    g_ppV2QueueCB[0].store(first, std::memory_order_release);
    m_uiQueTblCnt = VOS_QUE_CHUNK_IDS;
    // The count is one past the highest id, so 301 admits ids 1 to 300.
    m_uiQueueCBCnt.store(VOS_QUE_PCB_INITNUM + 1, std::memory_order_release);
    g_queue_started = true;
    return VOS_OK;
}

// Runs in stages: check the arguments, get the buffer, take a block, fill it, make the semaphores,
// then open the queue. Each failure gives back what the earlier stages took, and *id is written
// only on success.
vos_errcode QUE_CommonCreate(const char *name, uint32_t length, vos_que_id *id, uint32_t flags,
                             uint32_t max_size) {
    if (id == nullptr || max_size == 0) {
        QUE_REPORT(VOS_ERRNO_INVAL, "[BRENVO-%s]:Inval Param pQueueId(0x%p), uiMaxMsgSize(%d).",
                   "QUE_CommonCreate", static_cast<void *>(id), max_size);
        return Fail(VOS_ERRNO_INVAL);
    }
    if (name == nullptr) {
        QUE_REPORT(VOS_ERRNO_INVAL, "[BRENVO-%s]:The Param pscName is null.", "QUE_CommonCreate");
        return Fail(VOS_ERRNO_INVAL);
    }
    if (length == 0) {
        length = VOS_DEFAULT_QUEUE_SIZE;
    }
    if (max_size >= kMaxMsgSizeLimit) {
        QUE_REPORT(VOS_ERRNO_INVAL,
                   "[BRENVO-%s]:pscName(%s), the Param uiMaxMsgSize(%d) is too big!",
                   "QUE_CommonCreate", name, max_size);
        return Fail(VOS_ERRNO_INVAL);
    }
    // Computed in 64 bits so that a large product cannot wrap and pass the check below. The
    // default 768 slots of 100-byte messages need 768 x 104 = 79872 bytes.
    const uint64_t buffer_bytes =
        static_cast<uint64_t>(length) * (static_cast<uint64_t>(max_size) + kSlotHeader);
    if (buffer_bytes > kMaxBufferBytes) {
        QUE_REPORT(VOS_ERRNO_INVAL, "[BRENVO-%s]:pscName(%s), the Param uiLength(%d) is too big!",
                   "QUE_CommonCreate", name, length);
        return Fail(VOS_ERRNO_INVAL);
    }
    // Allocated before the table lock is taken, so other creates and deletes do not wait for it.
    // From here on each failure path must free it.
    auto *buffer = new (std::nothrow) uint8_t[buffer_bytes];
    if (buffer == nullptr) {
        QUE_REPORT(VOS_ERRNO_NOMEM, "[BRENVO-%s]:pscName(%s), VOS_MemAlloc_F(%d) fail.",
                   "QUE_CommonCreate", name, static_cast<uint32_t>(buffer_bytes));
        return Fail(VOS_ERRNO_NOMEM);
    }

    uint32_t index = VOS_RESCB_INVALID_INDEX;
    vos_queue_cb *q = nullptr;
    {
        std::lock_guard<std::mutex> table(m_QueCBTblLock);
        void *data = nullptr;
        // Before vosQueueInit has succeeded this yields the invalid index, so the create fails
        // with the out-of-memory code.
        index = g_queue_started ? VOS_RescbAlloc(m_uiQueCBTblID, &data) : VOS_RESCB_INVALID_INDEX;
        if (index == VOS_RESCB_INVALID_INDEX) {
            delete[] buffer;
            QUE_REPORT(VOS_ERRNO_NOMEM, "[BRENVO-%s]:pscName(%s), VOS_RescbAlloc(%d, 0x%p) fail.",
                       "QUE_CommonCreate", name, m_uiQueCBTblID, static_cast<void *>(&data));
            return Fail(VOS_ERRNO_NOMEM);
        }
        // Non-null when the id was used before. That block is reused as it stands, since building
        // it again would overwrite a mutex that a task with a stale id may be holding.
        q = QueueLookup(index);
        if (q == nullptr) {
            // First use of this block: its lock is made here and kept for
            // every later queue with the same id.
            q = new (data) vos_queue_cb{};
            QueueEntry *chunk = g_ppV2QueueCB[(index - 1) / VOS_QUE_CHUNK_IDS].load();
            chunk[(index - 1) % VOS_QUE_CHUNK_IDS].store(q, std::memory_order_release);
        }
    }

    {
        // A stale id may still be looked up by another task: fill the block
        // under its lock, leaving it unusable (state 0) until the end.
        std::lock_guard<std::mutex> guard(q->lock);
        std::memset(q->name, 0, sizeof(q->name));
        // At most 15 characters are copied over a zeroed field, so the name always ends in a NUL
        // and longer names are cut.
        std::memcpy(q->name, name, strnlen(name, VOS_QUE_NAME_LEN - 1));
        q->state = VOS_QUE_STATE_FREE;
        q->flags = static_cast<uint16_t>(flags);
        q->length = length;
        q->max_size = max_size;
        q->buffer = buffer;
        q->read_sema = nullptr;
        q->write_sema = nullptr;
        q->head = q->tail = q->count = 0;
        q->read_owed = q->readers_waiting = q->write_owed = q->writers_waiting = 0;
    }

    vos_sema_cb *read_sema = nullptr;
    vos_sema_cb *write_sema = nullptr;
    // Done without the queue lock. The state is still free, so reads, writes and deletes with this
    // id are turned away meanwhile.
    if ((flags & VOS_QUE_SYNC) != 0) {
        vos_errcode rc = VOS_SemaCreate(q->name, 0, 0, &read_sema);
        if (rc == VOS_OK) {
            rc = VOS_SemaCreate(q->name, 0, 0, &write_sema);
            if (rc != VOS_OK) {
                VOS_SemaDelete(read_sema);
            }
        }
        if (rc != VOS_OK) {
            {
                // The pointer is cleared before the buffer is freed, so the block does not keep a
                // dangling address until its next use.
                std::lock_guard<std::mutex> guard(q->lock);
                q->buffer = nullptr;
            }
            delete[] buffer;
            std::lock_guard<std::mutex> table(m_QueCBTblLock);
            VOS_RescbFree(m_uiQueCBTblID, index);
            return Fail(rc);
        }
    }
    {
        // Semaphores and state change under one lock, so a task that sees the queue in use also
        // sees its semaphores.
        std::lock_guard<std::mutex> guard(q->lock);
        q->read_sema = read_sema;
        q->write_sema = write_sema;
        q->state = VOS_QUE_STATE_USED;
    }
    *id = index;
    return VOS_OK;
}

// Returns 0 once the delete is under way. With tasks asleep in the queue, the buffer, semaphores
// and id are released later, by the last of them to wake.
vos_errcode VOS_QueueDelete(vos_que_id id) {
    vos_queue_cb *q = QueueLookup(id);
    if (q == nullptr) {
        QUE_REPORT(VOS_ERRNO_INVAL, "[BRENVO-%s]:Inval Param QueueId(%d).", "VOS_QueueDelete", id);
        return Fail(VOS_ERRNO_INVAL);
    }
    std::unique_lock<std::mutex> lk(q->lock);
    if (q->state != VOS_QUE_STATE_USED) {
        lk.unlock();
        QUE_REPORT(VOS_ERRNO_INVAL, "[BRENVO-%s]:Inval Param QueueId(%d).", "VOS_QueueDelete", id);
        return Fail(VOS_ERRNO_INVAL);
    }
    // From here new reads, writes and a second delete are rejected, so the number of waiters can
    // only fall.
    q->state = VOS_QUE_STATE_DELETING;
    const bool sync = (q->flags & VOS_QUE_SYNC) != 0;
    // One V is enough to start the chain, as each woken task wakes the next. The lock is held
    // across it, so the semaphore cannot be deleted during the call.
    if (sync && q->readers_waiting > 0) {
        VOS_SemaV(q->read_sema);  // the woken tasks finish the delete
        return VOS_OK;
    }
    if (sync && q->writers_waiting > 0) {
        VOS_SemaV(q->write_sema);
        return VOS_OK;
    }
    lk.unlock();
    FinishDelete(id, q);
    return VOS_OK;
}

// Checks the arguments, then the state and size under the lock, then makes sure a slot is free
// before storing. The message is copied into the slot, so the caller keeps its own buffer.
vos_errcode QUE_CommonWrite(vos_que_id id, const void *message, uint32_t length, uint32_t mode,
                            uint32_t timeout_ms, uint32_t position) {
    vos_queue_cb *q = QueueLookup(id);
    if (q == nullptr || message == nullptr || length == 0) {
        QUE_REPORT(VOS_ERRNO_INVAL,
                   "[BRENVO-%s]:Inval Param QueueId(%d), pBuffer(0x%p), uiLength(%d).",
                   "QUE_CommonWrite", id, message, length);
        return Fail(VOS_ERRNO_INVAL);
    }
    std::unique_lock<std::mutex> lk(q->lock);
    if (q->state != VOS_QUE_STATE_USED) {
        lk.unlock();
        QUE_REPORT(VOS_ERRNO_INVAL,
                   "[BRENVO-%s]:Inval Param QueueId(%d), pBuffer(0x%p), uiLength(%d).",
                   "QUE_CommonWrite", id, message, length);
        return Fail(VOS_ERRNO_INVAL);
    }
    if (length > q->max_size) {
        QUE_REPORT(VOS_ERRNO_INVAL,
                   "[BRENVO-%s]:QueueName(%s), QueueId(%d), uiMaxMsgSize(%d), the Param "
                   "uiLength(%d) is too long! ",
                   "QUE_CommonWrite", q->name, id, q->max_size, length);
        return Fail(VOS_ERRNO_INVAL);
    }
    if (mode == VOS_QUE_NOWAIT) {
        if (q->count == q->length) {
            return Fail(VOS_ERRNO_QUEUE_FULL);
        }
    } else {
        // An asynchronous queue has no semaphores to sleep on, so a waiting write is refused even
        // when a slot is free.
        if ((q->flags & VOS_QUE_SYNC) == 0) {
            QUE_REPORT(
                VOS_ERRNO_INVAL,
                "[BRENVO-%s]:strName(%s), QueueId(%d), QueueMode is asy, syn write is inhibitive.",
                "QUE_CommonWrite", q->name, id);
            return Fail(VOS_ERRNO_INVAL);
        }
        // On an error the lock has already been released and the block may have been freed, so q
        // must not be touched again.
        const vos_errcode rc = WaitForQueue(id, q, lk, timeout_ms, false);
        if (rc != VOS_OK) {
            return rc;
        }
    }
    if (position == VOS_QUE_URGENT) {
        // Steps the head back with wrap-around: with 4 slots, head 0 becomes 3. The message is
        // read next, so several urgent messages come out newest first.
        q->head = q->head == 0 ? q->length - 1 : q->head - 1;
        FillSlot(q, q->head, message, length);
    } else {
        FillSlot(q, q->tail, message, length);
        // The tail is the next free slot and wraps at the end: with 4 slots, 3 is followed by 0.
        // It can equal the head both when empty and when full, and count tells the two apart.
        q->tail = q->tail + 1 == q->length ? 0 : q->tail + 1;
    }
    ++q->count;
    // One message pays for one wake-up. With two readers asleep, the first write lowers the debt
    // from 2 to 1 and wakes one, and the second write wakes the other. Without a debt no V is
    // made, so the semaphore does not pile up counts.
    if (q->read_owed > 0) {
        --q->read_owed;
        vos_sema_cb *sema = q->read_sema;
        lk.unlock();
        VOS_SemaV(sema);
    }
    return VOS_OK;
}

vos_errcode QUE_CommonRead(vos_que_id id, uint32_t timeout_ms, void *buffer, uint32_t buffer_length,
                           uint32_t mode, uint32_t *out_length) {
    // Set before the checks, so that each failure path leaves the failure value without further
    // work.
    if (out_length != nullptr) {
        *out_length = 0xFFFFFFFF;
    }
    vos_queue_cb *q = QueueLookup(id);
    if (q == nullptr || buffer == nullptr || buffer_length == 0 || out_length == nullptr) {
        QUE_REPORT(VOS_ERRNO_INVAL,
                   "[BRENVO-%s]:Inval Param QueueId(%d), pBuffer(0x%p), uiLength(%d).",
                   "QUE_CommonRead", id, buffer, buffer_length);
        return Fail(VOS_ERRNO_INVAL);
    }
    std::unique_lock<std::mutex> lk(q->lock);
    if (q->state != VOS_QUE_STATE_USED) {
        lk.unlock();
        QUE_REPORT(VOS_ERRNO_INVAL,
                   "[BRENVO-%s]:Inval Param QueueId(%d), pBuffer(0x%p), uiLength(%d).",
                   "QUE_CommonRead", id, buffer, buffer_length);
        return Fail(VOS_ERRNO_INVAL);
    }
    if (mode == VOS_QUE_NOWAIT) {
        if (q->count == 0) {
            return Fail(VOS_ERRNO_QUEUE_EMPTY);
        }
    } else {
        if ((q->flags & VOS_QUE_SYNC) == 0) {
            QUE_REPORT(
                VOS_ERRNO_INVAL,
                "[BRENVO-%s]:QueueName(%s), QueueId(%d), QueueMode is asy, syn read is inhibitive",
                "QUE_CommonRead", q->name, id);
            return Fail(VOS_ERRNO_INVAL);
        }
        const vos_errcode rc = WaitForQueue(id, q, lk, timeout_ms, true);
        if (rc != VOS_OK) {
            return rc;
        }
    }
    const uint8_t *slot = SlotOf(q, q->head);
    uint32_t stored = 0;
    std::memcpy(&stored, slot, kSlotHeader);
    // A buffer that is too small gets the front of the message and the rest is lost, because the
    // slot is freed either way. Reading a 30-byte message into 10 bytes reports 10 and drops 20.
    const uint32_t copied = std::min(buffer_length, stored);
    std::memcpy(buffer, slot + kSlotHeader, copied);
    q->head = q->head + 1 == q->length ? 0 : q->head + 1;
    --q->count;
    // Mirrors the write side: the freed slot pays for one sleeping writer.
    if (q->write_owed > 0) {
        --q->write_owed;
        vos_sema_cb *sema = q->write_sema;
        lk.unlock();
        VOS_SemaV(sema);
    }
    *out_length = copied;
    return VOS_OK;
}

vos_errcode VOS_QueueWrite(vos_que_id id, const void *message, uint32_t length,
                           uint32_t timeout_ms) {
    return QUE_CommonWrite(id, message, length, VOS_QUE_WAIT, timeout_ms, VOS_QUE_NORMAL);
}

vos_errcode VOS_QueueAsyWrite(vos_que_id id, const void *message, uint32_t length) {
    // The time-out of 0 has no effect here, because this mode never reaches the wait.
    return QUE_CommonWrite(id, message, length, VOS_QUE_NOWAIT, 0, VOS_QUE_NORMAL);
}

// Urgent changes only the place in the queue: with no free slot it waits like a normal write.
vos_errcode VOS_QueueUrgWrite(vos_que_id id, const void *message, uint32_t length,
                              uint32_t timeout_ms) {
    return QUE_CommonWrite(id, message, length, VOS_QUE_WAIT, timeout_ms, VOS_QUE_URGENT);
}

vos_errcode VOS_QueueUrgAsyWrite(vos_que_id id, const void *message, uint32_t length) {
    return QUE_CommonWrite(id, message, length, VOS_QUE_NOWAIT, 0, VOS_QUE_URGENT);
}

// The number is a snapshot and may be out of date as soon as the lock is released.
uint32_t VOS_QueueMsgNumGet(vos_que_id id) {
    vos_queue_cb *q = QueueLookup(id);
    if (q != nullptr) {
        std::lock_guard<std::mutex> guard(q->lock);
        if (q->state == VOS_QUE_STATE_USED) {
            return q->count;
        }
    }
    QUE_REPORT(VOS_ERRNO_INVAL, "[BRENVO-%s]:VOS_RescbValidate fail, Inval param QueueId(%d).",
               "VOS_QueueMsgNumGet", id);
    VOS_ErrorNoSet(VOS_ERRNO_INVAL);
    return 0xFFFFFFFF;
}

// Unlike most calls here, failures are neither logged nor recorded as the error number; only the
// return value shows them.
vos_errcode VOS_QueueNameGet(vos_que_id id, char *name) {
    vos_queue_cb *q = QueueLookup(id);
    if (q == nullptr || name == nullptr) {
        return VOS_ERRNO_INVAL;
    }
    std::lock_guard<std::mutex> guard(q->lock);
    if (q->state != VOS_QUE_STATE_USED) {
        return VOS_ERRNO_INVAL;
    }
    return VOS_strncpy_s(name, VOS_QUE_NAME_LEN, q->name, VOS_QUE_NAME_LEN - 1) == 0
               ? VOS_OK
               : VOS_ERRNO_INVAL;
}

// Logs nothing and sets no error number for an unknown id. The answer can change right after the
// call, so later calls on the id must still check their own results.
uint32_t VOS_QueueIdCheck(vos_que_id id) {
    vos_queue_cb *q = QueueLookup(id);
    if (q == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(q->lock);
    return q->state == VOS_QUE_STATE_USED ? 1 : 0;
}
