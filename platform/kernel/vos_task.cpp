/*
 * Runs tasks as threads whose control blocks are found by id through a slot array. TSK_TaskCreate
 * publishes a block, creates the thread and then writes the start event, for which tskAllTaskEntry
 * waits before it calls the entry. Later signals go through the block's event word, and its
 * semaphore wakes the reader. VOS_TaskDelete only asks another task to stop; the ending thread
 * releases its own block in OS_TaskExit. VOS_TaskInit must come first, and a pointer to another
 * task's block is sure to stay valid only while m_TaskPCBTblLock is held.
 */
#include "platform/kernel/vos_task.h"

#include <sys/socket.h>

#include <array>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "platform/kernel/kernel_report.h"
#include "platform/core/osal_time.h"
#include "platform/kernel/tskm_task_record.h"
#include "platform/base/vos_errno.h"
#include "platform/kernel/vos_rescb.h"
#include "platform/kernel/vos_sema.h"

// Number of slots, not of tasks. Slot 0 is included but unused, so valid ids run from 1 to this
// value minus 1.
std::atomic<uint32_t> m_uiTaskCBCnt{0};
// Tasks whose thread was created and whose block has not been released. A task still being created
// is not counted yet.
std::atomic<uint32_t> m_uiTaskNum{0};

namespace {

using pelk::kernel::kModTask;
using pelk::kernel::report;

// Sizes the task table: init_num blocks at first, growth_num more per growth step.
struct TaskModuleInfo {
    uint32_t init_num;
    uint32_t growth_num;
    uint64_t default_stack_size;
};

TaskModuleInfo g_stTaskModuleInfo{};
// Set as the last step of VOS_TaskInit, so that TSK_TaskCreate refuses to work on a half-built
// table.
std::atomic<bool> g_task_ready{false};
uint32_t m_uiTaskCBTblID = VOS_RESCB_INVALID_INDEX;

// Slot array indexed by task id; replaced (never resized in place) when the
// table grows, the replaced array kept one generation for lock-free readers.
std::atomic<std::atomic<vos_tcb *> *> g_ppV2TaskCB{nullptr};
std::atomic<vos_tcb *> *g_ppV2TaskCBBak = nullptr;

// Lock order: m_TaskPCBTblLock, then m_TaskHookLock or a task's event lock,
// then a semaphore's own locks.
std::mutex m_TaskPCBTblLock;
// Guards both hook lists and stays held while the hooks run, so a hook must not register another
// hook: the mutex is not recursive.
std::mutex m_TaskHookLock;
// Never destroyed: detached tasks may still end while the process exits.
std::vector<vos_task_hook_fn> &m_TaskCreateHookList = *new std::vector<vos_task_hook_fn>;
std::vector<vos_task_hook_fn> &m_TaskDeleteHookList = *new std::vector<vos_task_hook_fn>;

// Names whose first task argument points at the task manager's record.
constexpr std::array<std::string_view, 6> kRecordTaskNames = {"CADM", "VNET", "IPSC",
                                                              "CPFM", "CNEM", "CEPS"};

// Lock-free lookup. The count is loaded before the array, the reverse of the order in which they
// are stored. A stale count with a newer array is harmless, as the newer array is larger; the
// other way round could index past the end.
vos_tcb *slot_get(vos_task_id id) {
    const uint32_t count = m_uiTaskCBCnt.load(std::memory_order_acquire);
    std::atomic<vos_tcb *> *slots = g_ppV2TaskCB.load(std::memory_order_acquire);
    if (slots == nullptr || id >= count) {
        return nullptr;
    }
    return slots[id].load(std::memory_order_acquire);
}

// Caller holds m_TaskPCBTblLock, so the array cannot be swapped here and a relaxed load is enough.
// The release store makes the block's fields visible to a reader that gets the pointer from
// slot_get.
void slot_set(vos_task_id id, vos_tcb *tcb) {
    g_ppV2TaskCB.load(std::memory_order_relaxed)[id].store(tcb, std::memory_order_release);
}

vos_tcb *self_tcb() {
    return OS_TaskTLSSlotGet();
}

vos_errcode invalid_task(const char *op, vos_task_id id) {
    return report(VOS_ERRNO_INVAL, kModTask, "vos_task", __LINE__,
                  "[BRENVO-%s]:Invalid taskId(%u), get TaskCb fail.", op, id);
}

// Both kinds of hook run with m_TaskPCBTblLock held by the caller. A hook must therefore not call
// functions that take that lock, such as VOS_TaskIdGet or VOS_EventWrite.
void hooks_invoke(const std::vector<vos_task_hook_fn> &hooks, vos_task_id id) {
    std::lock_guard guard(m_TaskHookLock);
    for (vos_task_hook_fn hook : hooks) {
        hook(id);
    }
}

// Hooks run in order of registration. Duplicates are not filtered out: a hook registered twice
// runs twice.
vos_errcode hook_register(std::vector<vos_task_hook_fn> &hooks, vos_task_hook_fn hook,
                          const char *op) {
    if (hook == nullptr) {
        return report(VOS_ERRNO_INVAL, kModTask, "vos_task", __LINE__,
                      "[BRENVO-%s]:The hook is null.", op);
    }
    std::lock_guard guard(m_TaskHookLock);
    try {
        hooks.push_back(hook);
    } catch (const std::bad_alloc &) {
        return report(VOS_ERRNO_NOMEM, kModTask, "vos_task", __LINE__,
                      "[BRENVO-%s]:malloc hook node fail.", op);
    }
    return VOS_OK;
}

bool name_takes_record(const char *name) {
    for (std::string_view candidate : kRecordTaskNames) {
        if (candidate == name) {
            return true;
        }
    }
    return false;
}

// Releases a task whose thread ends now. Caller holds m_TaskPCBTblLock; the
// event semaphore is handed back for deletion after the lock is released.
vos_sema_cb *task_release(vos_tcb *tcb) {
    const vos_task_id id = tcb->id;
    // The hooks run before the slot is cleared, so the id still leads to an intact block while
    // they look at it.
    hooks_invoke(m_TaskDeleteHookList, id);
    vos_sema_cb *sem = nullptr;
    {
        // This scope must close before the destructor below, because the lock is a member of the
        // block being destroyed.
        std::lock_guard events(tcb->event_lock);
        sem = tcb->event_sem;
        tcb->event_sem = nullptr;
        tcb->events = 0;
        tcb->wanted = 0;
        tcb->delivered = 0;
        tcb->wait_mode = VOS_EVENT_NO_READER;
        tcb->blocking_fd = -1;
    }
    // Lookups must stop finding the block before it is destroyed. The index is freed last, so it
    // cannot be handed out again while this block still occupies the storage.
    slot_set(id, nullptr);
    OS_SigAltStackFree(tcb->signal_stack);
    tcb->signal_stack = nullptr;
    tcb->thread.store(pthread_t{});
    tcb->~vos_tcb();
    VOS_RescbFree(m_uiTaskCBTblID, id);
    m_uiTaskNum.fetch_sub(1);
    return sem;
}

// With have 0x1 and requested 0x3, the any mode is satisfied and the all mode is not. A request of
// 0 would satisfy only the all mode; tskEventRead handles that case before it gets here.
bool satisfied(uint32_t have, uint32_t requested, uint32_t mode) {
    return (mode & VOS_EVENT_ANY) != 0 ? (have & requested) != 0 : (have & requested) == requested;
}

// Caller holds event_lock. The event word itself is left alone, so events nobody asked for survive
// for a later read.
void reader_reset(vos_tcb *tcb) {
    tcb->wanted = 0;
    tcb->delivered = 0;
    tcb->wait_mode = VOS_EVENT_NO_READER;
}

// Ends the calling task when another task asked it to stop.
void stop_point() {
    pelk::kernel::TaskStop *stop = pelk::kernel::current_task_stop();
    if (stop != nullptr && stop->requested.load()) {
        pelk::kernel::task_exit_on_stop();
    }
}

}  // namespace

namespace pelk::kernel {

// Null for a thread that is no task and for a task whose creation is not finished, so neither is
// ended by a stop request. The pointer leads into the caller's own block and lives no longer than
// that.
TaskStop *current_task_stop() {
    vos_tcb *tcb = self_tcb();
    if (tcb == nullptr || tcb->created.load() == 0) {
        return nullptr;
    }
    return &tcb->stop;
}

std::mutex &task_table_lock() {
    return m_TaskPCBTblLock;
}

// VOS_TaskExit returns only when the thread has no control block; pthread_exit then still ends the
// thread, so this function never returns.
void task_exit_on_stop() {
    VOS_TaskExit(0);
    pthread_exit(nullptr);
}

}  // namespace pelk::kernel

// Growth callback given to the block table at start-up. It swaps in a larger copy of the slot
// array: 101 slots and a growth of 50 give 151, the new ones null. When memory runs out, the old
// array and count stay in force.
uint32_t vosTaskRcbAppend(uint32_t growth_number) {
    const uint32_t old_count = m_uiTaskCBCnt.load(std::memory_order_relaxed);
    const uint32_t new_count = old_count + growth_number;
    auto *grown = new (std::nothrow) std::atomic<vos_tcb *>[new_count]();
    if (grown == nullptr) {
        return report(VOS_ERRNO_NOMEM, kModTask, "vos_task", __LINE__,
                      "[BRENVO-%s]:malloc task cb array fail.", "vosTaskRcbAppend");
    }
    std::atomic<vos_tcb *> *current = g_ppV2TaskCB.load(std::memory_order_relaxed);
    for (uint32_t id = 0; id < old_count; ++id) {
        grown[id].store(current[id].load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    // Frees the array replaced by the previous growth, not the current one, which a lock-free
    // reader may have just loaded.
    delete[] g_ppV2TaskCBBak;
    g_ppV2TaskCBBak = current;
    // The array first, then the count: a reader that sees the new count also
    // sees the array that holds it.
    g_ppV2TaskCB.store(grown, std::memory_order_release);
    m_uiTaskCBCnt.store(new_count, std::memory_order_release);
    return VOS_OK;
}

// A repeated call does nothing. The ready flag is tested and set in separate steps, so the first
// call must not race with another.
vos_errcode VOS_TaskInit() {
    if (g_task_ready.load()) {
        return VOS_OK;
    }
    g_stTaskModuleInfo = {VOS_TASK_PCB_INITNUM, VOS_TASK_PCB_NEWPGNUM, VOS_TASK_DEFAULT_STACK_SIZE};
    if (g_stTaskModuleInfo.init_num == 0 ||
        g_stTaskModuleInfo.growth_num > VOS_TASK_PCB_NEWPGNUM_MAX ||
        g_stTaskModuleInfo.default_stack_size == 0 ||
        g_stTaskModuleInfo.init_num > VOS_TASK_PCB_INITNUM_MAX) {
        return report(VOS_ERRNO_INVAL, kModTask, "vos_task", __LINE__,
                      "[BRENVO-%s]:Invalid task module info.", "VOS_TaskInit");
    }
    const vos_errcode rc = OS_TaskInit();
    if (rc != VOS_OK) {
        VOS_ErrorNoSet(rc);
        return rc;
    }
    // One slot more than there are blocks, because id 0 means the calling task and its slot stays
    // empty: 100 blocks need 101 slots.
    const uint32_t count = g_stTaskModuleInfo.init_num + 1;
    auto *slots = new (std::nothrow) std::atomic<vos_tcb *>[count]();
    if (slots == nullptr) {
        return report(VOS_ERRNO_NOMEM, kModTask, "vos_task", __LINE__,
                      "[BRENVO-%s]:malloc task cb array fail.", "VOS_TaskInit");
    }
    g_ppV2TaskCB.store(slots, std::memory_order_release);
    g_ppV2TaskCBBak = nullptr;
    m_uiTaskCBCnt.store(count, std::memory_order_release);
    const vos_errcode table_rc =
        VOS_RescbTableCreate(sizeof(vos_tcb), g_stTaskModuleInfo.init_num,
                             g_stTaskModuleInfo.growth_num, vosTaskRcbAppend, &m_uiTaskCBTblID);
    if (table_rc != VOS_OK) {
        // Undone in reverse order: with the count at 0, slot_get turns down every id before the
        // array goes away.
        m_uiTaskCBCnt.store(0);
        g_ppV2TaskCB.store(nullptr);
        delete[] slots;
        return table_rc;
    }
    g_task_ready.store(true);
    return VOS_OK;
}

// args must point to four values, which are copied. Except when no block can be allocated, a
// failure leaves *id as it was. The semaphore is created before the table lock is taken and
// deleted after it is dropped.
vos_errcode TSK_TaskCreate(const char *name, vos_task_id *id, osal_thread_entry_fn wrapper,
                           vos_task_entry_fn entry, uint32_t priority, uint64_t stack_size,
                           uint32_t mode, const uint64_t *args) {
    if (entry == nullptr || id == nullptr || name == nullptr || args == nullptr ||
        wrapper == nullptr) {
        return report(VOS_ERRNO_INVAL, kModTask, "vos_task", __LINE__,
                      "[BRENVO-%s]:Invalid param, name(0x%p), id(0x%p), entry(0x%p).",
                      "TSK_TaskCreate", static_cast<const void *>(name), static_cast<void *>(id),
                      reinterpret_cast<void *>(entry));
    }
    if (priority > VOS_TASK_PRIORITY_MAX) {
        return report(VOS_ERRNO_INVAL, kModTask, "vos_task", __LINE__,
                      "[BRENVO-%s]:Invalid priority(%u).", "TSK_TaskCreate", priority);
    }
    if (stack_size == 0) {
        stack_size = VOS_TASK_DEFAULT_STACK_SIZE;
    }
    if (OS_TaskStackSizeUpdate(&stack_size) != VOS_OK) {
        return report(VOS_ERRNO_INVAL, kModTask, "vos_task", __LINE__,
                      "[BRENVO-%s]:Invalid stack size(%lu).", "TSK_TaskCreate",
                      static_cast<unsigned long>(stack_size));
    }
    if (!g_task_ready.load()) {
        return report(VOS_ERRNO_INVAL, kModTask, "vos_task", __LINE__,
                      "[BRENVO-%s]:The task module is not initialised.", "TSK_TaskCreate");
    }
    vos_sema_cb *sem = nullptr;
    const vos_errcode sem_rc = VOS_SemaCreate("TskEvntSem", 0, 0, &sem);
    if (sem_rc != VOS_OK) {
        return sem_rc;
    }

    std::unique_lock table(m_TaskPCBTblLock);
    // The check and the publishing of the new block share one locked section, so two callers
    // cannot both get the same name.
    if (vosTaskIdGet(name) != VOS_TASK_INVALID_ID) {
        table.unlock();
        VOS_SemaDelete(sem);
        return report(VOS_ERRNO_TASK_NAME_REPEATED, kModTask, "vos_task", __LINE__,
                      "[BRENVO-%s]:The TaskName(%s) is repeated.", "TSK_TaskCreate", name);
    }
    void *area = nullptr;
    const uint32_t index = VOS_RescbAlloc(m_uiTaskCBTblID, &area);
    if (index == VOS_RESCB_INVALID_INDEX) {
        table.unlock();
        VOS_SemaDelete(sem);
        *id = VOS_TASK_INVALID_ID;
        return report(VOS_ERRNO_NOMEM, kModTask, "vos_task", __LINE__,
                      "[BRENVO-%s]:Alloc task cb fail.", "TSK_TaskCreate");
    }
    // Value-initialisation zeroes the block: created stays 0 until the thread exists, and the name
    // keeps its terminator, since at most 31 of its 32 bytes are copied.
    auto *tcb = new (area) vos_tcb{};
    tcb->entry = entry;
    tcb->id = index;
    tcb->mode = mode;
    tcb->reserved1 = 0xFFFFFFFF;
    tcb->reserved2 = 0xFFFFFFFF;
    // With no reader registered, the start event simply stays in the event word if it is written
    // before the new thread gets round to reading it.
    tcb->wait_mode = VOS_EVENT_NO_READER;
    tcb->event_sem = sem;
    tcb->host_thread_id.store(0xFFFFFFFF);
    tcb->blocking_fd = -1;
    std::strncpy(tcb->name, name, VOS_TASK_NAME_LEN);
    std::memcpy(tcb->args, args, sizeof tcb->args);
    // Published before the thread exists, so the name is already taken while the lock is released
    // for the thread creation.
    slot_set(index, tcb);
    table.unlock();

    pthread_t thread{};
    uint64_t granted = stack_size;
    const vos_errcode thread_rc =
        OSAL_TaskCreate(tcb->name, wrapper, priority, mode, &granted, tcb, &thread);

    table.lock();
    // No thread was started, so nothing else runs on this block and it can be taken down here. The
    // error number is set to VOS_ERRNO_INVAL, while the caller receives the thread layer's own
    // code.
    if (thread_rc != VOS_OK) {
        slot_set(index, nullptr);
        tcb->~vos_tcb();
        VOS_RescbFree(m_uiTaskCBTblID, index);
        table.unlock();
        VOS_SemaDelete(sem);
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        return thread_rc;
    }
    // The new thread is held at its start event, so the entry function does not run before the
    // handle, the granted stack size and the create hooks are done.
    tcb->thread.store(thread);
    tcb->priority = priority;
    tcb->stack_size = granted;
    tcb->created.store(1);
    m_uiTaskNum.fetch_add(1);
    hooks_invoke(m_TaskCreateHookList, index);
    // For these names a non-zero first argument is taken to be the address of a tskm_task and is
    // written through. Callers using such a name must pass a valid record or 0.
    if (args[0] != 0 && name_takes_record(tcb->name)) {
        reinterpret_cast<tskm_task *>(static_cast<uintptr_t>(args[0]))->thread = thread;
    }
    *id = index;
    // Still under the table lock: the task cannot end and give its id to
    // another task before its start event is in.
    tskEventWrite(tcb, VOS_EVENT_TASK_START);
    return VOS_OK;
}

vos_errcode VOS_TaskCreate(const char *name, vos_task_id *id, vos_task_entry_fn entry,
                           uint32_t priority, uint64_t stack_size, uint32_t mode,
                           const uint64_t *args) {
    if ((mode & (VOS_TASK_MODE_RR | VOS_TASK_MODE_FIFO)) == 0) {
        mode |= VOS_TASK_MODE_NOLOCK;
    }
    return TSK_TaskCreate(name, id, tskAllTaskEntry, entry, priority, stack_size, mode, args);
}

void *tskAllTaskEntry(void *arg) {
    auto *tcb = static_cast<vos_tcb *>(arg);
    if (tcb == nullptr) {
        return nullptr;
    }
    if (tcb->entry == nullptr) {
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        return nullptr;
    }
    if (OSAL_TaskCancelTypeSet() != VOS_OK) {
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        return nullptr;
    }
    // Must come before the read below: tskEventRead refuses a block that is not the calling
    // thread's own.
    OS_TaskTLSValueSet(tcb);
    tcb->host_thread_id.store(static_cast<uint32_t>(pthread_self()));
    tcb->stack_base = OS_TaskCurrentStackBaseGet();
    uint32_t started = 0;
    // Waits without limit until TSK_TaskCreate has filled in the rest of the block.
    tskEventRead(tcb, VOS_EVENT_TASK_START, VOS_EVENT_ANY, 0, &started);
    // Without a signal stack the entry is skipped, but the task still leaves through VOS_TaskExit,
    // so its block is released as usual.
    if (OS_SigAltStack(tcb) != VOS_OK) {
        VOS_ErrorNoSet(VOS_ERRNO_NOMEM);
    } else {
        tcb->entry(tcb->args[0], tcb->args[1], tcb->args[2], tcb->args[3]);
    }
    VOS_TaskExit(0);
    return nullptr;
}

void OS_TaskExit(uint32_t exit_value) {
    vos_tcb *tcb = self_tcb();
    if (tcb == nullptr) {
        return;
    }
    void *result = reinterpret_cast<void *>(static_cast<uintptr_t>(exit_value));
    // A joinable task ends here without releasing anything: its block, id and name stay in the
    // table.
    if ((tcb->mode & VOS_TASK_MODE_JOINABLE) != 0) {
        pthread_exit(result);
    }
    vos_sema_cb *sem = nullptr;
    {
        std::lock_guard table(m_TaskPCBTblLock);
        sem = task_release(tcb);
    }
    // Deleted only after the table lock is dropped, as the semaphore was detached from the block
    // in task_release.
    if (sem != nullptr) {
        VOS_SemaDelete(sem);
    }
    // The block no longer exists, so the thread's pointer to it is cleared before pthread_exit
    // runs clean-up handlers.
    OS_TaskTLSValueSet(nullptr);
    pthread_exit(result);
}

void VOS_TaskExit(uint32_t exit_value) {
    OS_TaskExit(exit_value);
}

vos_errcode VOS_TaskDelete(vos_task_id id) {
    vos_tcb *self = self_tcb();
    const bool is_self =
        id == VOS_TASK_SELF || (id != VOS_TASK_INVALID_ID && self != nullptr && self->id == id);
    std::unique_lock table(m_TaskPCBTblLock);
    vos_tcb *tcb = is_self ? self : slot_get(id);
    if (tcb == nullptr) {
        table.unlock();
        return invalid_task("VOS_TaskDelete", id);
    }
    if (is_self) {
        // The exit path takes the table lock itself; entering it with the lock held would
        // deadlock.
        table.unlock();
        VOS_TaskExit(0);
        return VOS_OK;
    }
    if (tcb->sem_held != 0) {
        table.unlock();
        return report(VOS_ERRNO_INVAL, kModTask, "vos_task", __LINE__,
                      "[BRENVO-%s]:The task(%u) holds a semaphore.", "VOS_TaskDelete", id);
    }
    // The task ends itself at its next wait (no asynchronous cancel, which
    // could leave engine locks held). Request first, then look at the wait:
    // the waiter publishes its wait first, then looks at the request.
    tcb->stop.requested.store(true);
    pelk::kernel::sema_wake_all(tcb->stop.waiting_on.load());
    {
        // Pairs with VOS_TaskBlockingSocketSet. Either the socket is registered by now and is shut
        // down here, or the later registration finds the request already set. The socket is shut
        // down but not closed, so the descriptor still belongs to the task.
        std::lock_guard events(tcb->event_lock);
        if (tcb->blocking_fd >= 0) {
            shutdown(tcb->blocking_fd, SHUT_RDWR);
        }
    }
    return OSAL_TaskDelete(tcb->thread.load());
}

// Any negative fd is stored as -1. Clear the registration before closing the socket: the system
// may reuse the number, and a delete would then shut down an unrelated descriptor.
vos_errcode VOS_TaskBlockingSocketSet(int fd) {
    vos_tcb *tcb = self_tcb();
    if (tcb == nullptr) {
        return invalid_task("VOS_TaskBlockingSocketSet", VOS_TASK_SELF);
    }
    std::lock_guard events(tcb->event_lock);
    tcb->blocking_fd = fd < 0 ? -1 : fd;
    // A delete that came before the registration still reaches the socket.
    if (fd >= 0 && tcb->stop.requested.load()) {
        shutdown(fd, SHUT_RDWR);
    }
    return VOS_OK;
}

// Caller holds m_TaskPCBTblLock, which keeps the blocks alive during the comparison. Only the
// first 31 characters count, so longer names that differ later are the same name here.
vos_task_id vosTaskIdGet(const char *name) {
    const uint32_t count = m_uiTaskCBCnt.load(std::memory_order_acquire);
    for (vos_task_id id = 1; id < count; ++id) {
        vos_tcb *tcb = slot_get(id);
        // A task deleted by another task gives its name up at once, so that
        // a successor of the same name can start before the old one ends.
        if (tcb != nullptr && !tcb->stop.requested.load() &&
            std::strncmp(tcb->name, name, VOS_TASK_NAME_LEN) == 0) {
            return id;
        }
    }
    return VOS_TASK_INVALID_ID;
}

vos_task_id VOS_TaskIdGet(const char *name) {
    if (name == nullptr) {
        report(VOS_ERRNO_INVAL, kModTask, "vos_task", __LINE__, "[BRENVO-%s]:The name is null.",
               "VOS_TaskIdGet");
        return VOS_TASK_INVALID_ID;
    }
    std::lock_guard table(m_TaskPCBTblLock);
    return vosTaskIdGet(name);
}

namespace {

// Skips blocks with created at 0, because their thread handle has not been stored yet.
vos_task_id scan_for_thread(pthread_t thread) {
    const uint32_t count = m_uiTaskCBCnt.load(std::memory_order_acquire);
    for (vos_task_id id = 1; id < count; ++id) {
        vos_tcb *tcb = slot_get(id);
        if (tcb != nullptr && tcb->created.load() != 0 &&
            pthread_equal(tcb->thread.load(), thread) != 0) {
            return id;
        }
    }
    return VOS_TASK_INVALID_ID;
}

}  // namespace

// A thread with a control block gets its id without locking. Others are looked up by thread
// handle, and a thread that is no task gets VOS_TASK_INVALID_ID.
vos_task_id VOS_TaskCurrentIdGet() {
    if (vos_tcb *tcb = self_tcb(); tcb != nullptr) {
        return tcb->id;
    }
    std::lock_guard table(m_TaskPCBTblLock);
    return scan_for_thread(pthread_self());
}

// Usable where the table lock is already held, as in a hook, where the locking fallback of
// VOS_TaskCurrentIdGet would deadlock.
vos_task_id VOS_TaskCurrentIdGetNoLock() {
    vos_tcb *tcb = nullptr;
    if (OS_TaskTLSValueGet(&tcb) == VOS_OK) {
        return tcb->id;
    }
    const vos_task_id id = OS_TaskIdGetUnSafe(pthread_self());
    if (id != VOS_TASK_INVALID_ID) {
        return id;
    }
    return scan_for_thread(pthread_self());
}

vos_errcode OS_TaskTLSValueGet(vos_tcb **tcb) {
    if (tcb == nullptr) {
        return VOS_ERRNO_INVAL;
    }
    vos_tcb *current = self_tcb();
    if (current == nullptr) {
        // The output is left untouched when the thread has no control block.
        return 11;
    }
    *tcb = current;
    return VOS_OK;
}

// Answers only for the calling thread, since the id comes from thread-local storage; another
// thread's handle gives VOS_TASK_INVALID_ID.
vos_task_id OS_TaskIdGetUnSafe(pthread_t thread) {
    if (pthread_equal(thread, pthread_self()) == 0) {
        return VOS_TASK_INVALID_ID;
    }
    vos_tcb *tcb = self_tcb();
    return tcb != nullptr ? tcb->id : VOS_TASK_INVALID_ID;
}

// Stores nothing and is always null, whatever tskTlsTaskCBSet is given. The pointer in use is the
// one set with OS_TaskTLSValueSet.
vos_tcb *tskTlsTaskCBGet() {
    return nullptr;
}

void tskTlsTaskCBSet(vos_tcb * /*tcb*/) {}

// Returns a bare pointer without taking a lock. For another task, hold the table lock for as long
// as the pointer is used, or the task may end and free its block.
vos_tcb *TSK_TaskCbGet(vos_task_id id) {
    if (id == VOS_TASK_SELF) {
        return self_tcb();
    }
    if (id == VOS_TASK_INVALID_ID) {
        return nullptr;
    }
    return slot_get(id);
}

// Id 0 gives the handle of the calling thread even when it is no task. A task still being created
// gives the zero handle.
uint64_t VOS_TaskSysIdGet(vos_task_id id) {
    if (id == VOS_TASK_SELF) {
        return static_cast<uint64_t>(pthread_self());
    }
    std::unique_lock table(m_TaskPCBTblLock);
    vos_tcb *tcb = id == VOS_TASK_INVALID_ID ? nullptr : slot_get(id);
    if (tcb == nullptr) {
        table.unlock();
        invalid_task("VOS_TaskSysIdGet", id);
        return VOS_TASK_INVALID_SYSID;
    }
    return static_cast<uint64_t>(tcb->thread.load());
}

// Id 0 counts as valid without a check that the caller is a task. A task asked to stop stays valid
// until it has really ended.
uint32_t tskValidTaskIdIs(vos_task_id id) {
    return (id == VOS_TASK_SELF || (id != VOS_TASK_INVALID_ID && slot_get(id) != nullptr)) ? 1 : 0;
}

uint32_t VOS_TaskIdValidate(vos_task_id id) {
    std::lock_guard table(m_TaskPCBTblLock);
    return tskValidTaskIdIs(id);
}

// Checks on both sides, so a task asked to stop neither starts a delay nor carries on after one;
// in that case the call does not return.
vos_errcode VOS_TaskDelay(uint32_t ms) {
    stop_point();
    OSAL_TaskDelay(ms);
    stop_point();
    return VOS_OK;
}

// fn runs with the table lock held and must not take it again. It also sees tasks that are still
// being created or have been asked to stop.
void tskSyncAllTask(vos_task_hook_fn fn) {
    if (fn == nullptr) {
        return;
    }
    std::lock_guard table(m_TaskPCBTblLock);
    const uint32_t count = m_uiTaskCBCnt.load(std::memory_order_acquire);
    for (vos_task_id id = 1; id < count; ++id) {
        if (slot_get(id) != nullptr) {
            fn(id);
        }
    }
}

vos_errcode VOS_TaskCreateHookReg(vos_task_hook_fn hook) {
    return hook_register(m_TaskCreateHookList, hook, "VOS_TaskCreateHookReg");
}

vos_errcode VOS_TaskDeleteHookReg(vos_task_hook_fn hook) {
    return hook_register(m_TaskDeleteHookList, hook, "VOS_TaskDeleteHookReg");
}

vos_errcode VOS_EventWrite(vos_task_id id, uint32_t events) {
    std::unique_lock table(m_TaskPCBTblLock);
    vos_tcb *tcb =
        id == VOS_TASK_SELF ? self_tcb() : (id == VOS_TASK_INVALID_ID ? nullptr : slot_get(id));
    if (tcb == nullptr) {
        table.unlock();
        return invalid_task("VOS_EventWrite", id);
    }
    // Under the table lock the task cannot end and free its block meanwhile.
    return tskEventWrite(tcb, events);
}

// Events pile up in the word while no reader waits. Otherwise bits the reader wants move to
// delivered: waiting for all of 0x3, a write of 0x1 leaves wanted 0x2 and delivered 0x1 without a
// wake; a write of 0x2 then completes the set and posts the semaphore.
vos_errcode tskEventWrite(vos_tcb *tcb, uint32_t events) {
    if (tcb == nullptr) {
        return VOS_ERRNO_INVAL;
    }
    std::lock_guard guard(tcb->event_lock);
    tcb->events |= events;
    if ((tcb->wait_mode & VOS_EVENT_NO_READER) != 0) {
        return VOS_OK;
    }
    bool wake = false;
    if (tcb->wanted != 0) {
        if ((tcb->wait_mode & VOS_EVENT_ANY) != 0) {
            wake = (events & tcb->wanted) != 0 && (tcb->delivered & tcb->wanted) == 0;
        } else {
            wake = (events & tcb->wanted) == tcb->wanted;
        }
    }
    const uint32_t wanted = tcb->wanted;
    const uint32_t delivered = tcb->delivered;
    const uint32_t wait_mode = tcb->wait_mode;
    // A bit the reader has already been given is dropped when written again, so repeats merge into
    // one.
    tcb->events &= ~(events & delivered);
    const uint32_t caught = events & wanted;
    tcb->events &= ~caught;
    tcb->wanted = wanted & ~caught;
    tcb->delivered = delivered | caught;
    // The reader is marked as gone before the post, so further writes only collect in the word and
    // do not post a second count for the same wait.
    if (wake) {
        tcb->wait_mode = VOS_EVENT_NO_READER;
        const vos_errcode rc = VOS_SemaV(tcb->event_sem);
        if (rc != VOS_OK) {
            tcb->wanted = wanted;
            tcb->delivered = delivered;
            tcb->wait_mode = wait_mode;
            return rc;
        }
    }
    return VOS_OK;
}

vos_errcode tskEventRead(vos_tcb *tcb, uint32_t requested, uint32_t mode, uint32_t timeout_ms,
                         uint32_t *out) {
    // Only the task itself reads its event word: the block has room for one
    // waiter, and a second one would lose wake-ups.
    if (tcb == nullptr || out == nullptr || tcb != self_tcb()) {
        return report(VOS_ERRNO_INVAL, kModTask, "vos_task", __LINE__,
                      "[BRENVO-%s]:Invalid param, tcb(0x%p), out(0x%p).", "tskEventRead",
                      static_cast<void *>(tcb), static_cast<void *>(out));
    }
    std::unique_lock guard(tcb->event_lock);
    // A request for nothing takes the whole word and empties it, without waiting.
    if (requested == 0) {
        *out = tcb->events;
        tcb->events = 0;
        reader_reset(tcb);
        return VOS_OK;
    }
    // On failure the matching bits are reported but not consumed: with 0x1 present and 0x3
    // requested in the all mode, *out is 0x1, the word keeps it and the result is 4096.
    if ((mode & VOS_EVENT_NOWAIT) != 0) {
        *out = tcb->events & requested;
        tcb->wanted = 0;
        tcb->wait_mode = VOS_EVENT_NO_READER;
        if (satisfied(tcb->events, requested, mode)) {
            tcb->events &= ~*out;
            return VOS_OK;
        }
        guard.unlock();
        VOS_ErrorNoSet(VOS_ERRNO_EVENT_NOT_SATISFIED);
        return VOS_ERRNO_EVENT_NOT_SATISFIED;
    }
    if (satisfied(tcb->events, requested, mode)) {
        *out = tcb->events & requested;
        tcb->events &= ~*out;
        reader_reset(tcb);
        return VOS_OK;
    }
    // Bits that are already there count towards the set. With events 0x5 and all of 0x3 requested,
    // delivered becomes 0x1, events 0x4 and wanted 0x2.
    tcb->delivered |= tcb->events & requested;
    tcb->events &= ~tcb->delivered;
    tcb->wanted = requested & ~tcb->delivered;
    // The no-wait bit has the same value as VOS_EVENT_NO_READER, but such reads have returned
    // above, so a writer sees a waiting reader here.
    tcb->wait_mode = mode;
    ++tcb->waiters;
    vos_sema_cb *sem = tcb->event_sem;
    // The writer needs this lock, and so does task_release if the task is stopped inside the wait.
    // A post that arrives before VOS_SemaP is not lost, because the semaphore keeps the count.
    guard.unlock();
    const vos_errcode wait_rc = VOS_SemaP(sem, timeout_ms);
    guard.lock();
    --tcb->waiters;
    const uint32_t delivered = tcb->delivered;
    const bool complete = satisfied(delivered, requested, mode);
    *out = delivered;
    // A complete set is consumed, together with repeats written since the wake-up. An incomplete
    // one goes back into the word, so a time-out loses no events, although *out reports the part
    // that arrived.
    if (complete) {
        tcb->events &= ~delivered;
    } else {
        tcb->events |= delivered;
    }
    reader_reset(tcb);
    guard.unlock();
    // A count alone does not prove success; the delivered bits decide.
    if (wait_rc == VOS_OK) {
        if (complete) {
            return VOS_OK;
        }
        VOS_ErrorNoSet(VOS_ERRNO_EVENT_NOT_SATISFIED);
        return VOS_ERRNO_EVENT_NOT_SATISFIED;
    }
    if (complete) {
        // The writer signalled after the time-out: take the count it left.
        VOS_SemaAsynP(sem);
        return VOS_OK;
    }
    VOS_ErrorNoSet(wait_rc);
    return wait_rc;
}
