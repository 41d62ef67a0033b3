/*
 * Maps the kernel's task operations onto pthreads. OS_TaskInit has to precede any use of the
 * thread-specific key; it also publishes the CPU count and resets the signal stack settings.
 * OSAL_TaskCreate starts a thread, while OS_TaskTLSValueSet and OS_SigAltStack must run inside the
 * thread they serve, because both act on the caller. The shared settings are atomics, so no lock
 * is taken here. Several functions near the end return fixed results without touching a thread.
 */
#include "platform/kernel/osal_task.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "platform/kernel/kernel_report.h"
#include "platform/base/vos_errno.h"
#include "platform/kernel/vos_task.h"

std::atomic<uint32_t> m_uiTaskCpuNum{1};
std::atomic<uint32_t> g_bAltSigStackSwitch{0};
std::atomic<uint32_t> g_uiAltSigStackSize{VOS_TASK_SIG_STACK_SIZE};
std::atomic<uint32_t> g_bTaskIsSupervisorMode{0};
// Floor for requested stack sizes, where 0 means no floor. A request of 0 bypasses it, since that
// asks for the host's default.
std::atomic<uint64_t> g_nvOsalTaskMinStackSize{0};

namespace {

using pelk::kernel::osal_log;

// AddressSanitizer's red zones make every frame several times larger than
// in the optimised build that small stacks are sized for (the clock threads'
// 32 KiB runs timer callbacks as deep as an IKE rekey); instrumented, no
// thread gets less than the default task stack.
#if defined(PELK_ASAN)
constexpr uint64_t kSmallestInstrumentedStack = VOS_TASK_DEFAULT_STACK_SIZE;
#else
// No unsigned size is below 0, so this value switches off the raise in OSAL_TaskCreate.
constexpr uint64_t kSmallestInstrumentedStack = 0;
#endif

pthread_key_t g_current_task_key;
// Guards the key: until this is true the key holds no valid value, so readers check the flag
// first.
std::atomic<bool> g_current_task_key_ready{false};

// Outside supervisor mode the mode bits are ignored and each task gets SCHED_OTHER. Asking for
// FIFO and RR together is logged but does not stop the creation; the task falls back to
// SCHED_OTHER.
int choose_policy(uint32_t mode) {
    if (g_bTaskIsSupervisorMode.load() == 0) {
        return SCHED_OTHER;
    }
    const bool fifo = (mode & VOS_TASK_MODE_FIFO) != 0;
    const bool rr = (mode & VOS_TASK_MODE_RR) != 0;
    if (fifo && rr) {
        osal_log("osal_task", __LINE__,
                 "[BRENVO-%s]:Create task error,task Mode is invalid,uiTaskMode:%u.",
                 "OSAL_TaskCreate", mode);
        return SCHED_OTHER;
    }
    return fifo ? SCHED_FIFO : (rr ? SCHED_RR : SCHED_OTHER);
}

}  // namespace

vos_errcode OS_TaskInit() {
    if (!g_current_task_key_ready.load()) {
        // The key has no destructor, so a control block stored under it is not freed when its
        // thread exits. A repeated init keeps the existing key and the values threads have stored
        // under it.
        const int rc = pthread_key_create(&g_current_task_key, nullptr);
        if (rc != 0) {
            osal_log("os_task", __LINE__,
                     "[Brenvo-os_task-OS_TaskInit]:call pthread_key_create fail, errno:[%d].\n",
                     rc);
            return VOS_TrStdErrCode(static_cast<uint64_t>(rc));
        }
        g_current_task_key_ready.store(true);
    }
    // Settings stored before this call are lost, so alternate signal stacks stay off until the
    // switch is set after init.
    g_uiAltSigStackSize.store(0);
    g_bAltSigStackSwitch.store(0);
    const long page = sysconf(_SC_PAGE_SIZE);
    if (page <= 0) {
        osal_log("os_task", __LINE__, "[BRENVO-%s]:call sysconf(_SC_PAGE_SIZE) fail, errno:[%d].\n",
                 "OS_TaskInit", errno);
        return 0xFFFFFFFF;
    }
    if (g_uiAltSigStackSize.load() == 0) {
        g_uiAltSigStackSize.store(VOS_TASK_SIG_STACK_SIZE);
    } else if (g_uiAltSigStackSize.load() % static_cast<uint32_t>(page) != 0) {
        osal_log("os_task", __LINE__,
                 "[BRENVO-%s]:OS_TASK_SIG_STACK_SIZE should be aligned to a page boundary\n",
                 "OS_TaskInit");
        return 0xFFFFFFFF;
    }
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // An unknown processor count is treated as one CPU rather than as a failure.
    if (cpus <= 0) {
        cpus = 1;
    }
    if (cpus > static_cast<long>(VOS_TASK_MAX_CPU)) {
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        VOS_LogWrite(VOS_LOG_LEVEL_ERROR, VOS_ERRNO_INVAL, 0xFFFF, "os_task", __LINE__,
                     "[BRENVO-%s]:The CpuCoreNum(%d) is too big.", "OS_TaskInit",
                     static_cast<int>(cpus));
        return 0xFFFFFFFF;
    }
    m_uiTaskCpuNum.store(static_cast<uint32_t>(cpus));
    return VOS_OK;
}

// stack_size is both input and output: it carries the wanted size in and the size in the thread's
// attributes out. On failure neither it nor *thread is changed. The thread may already be running
// before *thread is written, so entry must not rely on that variable.
vos_errcode OSAL_TaskCreate(const char * /*name*/, osal_thread_entry_fn entry, uint32_t priority,
                            uint32_t mode, uint64_t *stack_size, void *arg, pthread_t *thread) {
    if (priority > VOS_TASK_PRIORITY_MAX) {
        return VOS_ERRNO_INVAL;
    }
    if (stack_size == nullptr) {
        osal_log("osal_task", __LINE__, "[BRENVO-%s]:Create task error,puiStackSize is null.",
                 "OSAL_TaskCreate");
        return VOS_ERRNO_INVAL;
    }
    if (entry == nullptr || thread == nullptr) {
        return VOS_ERRNO_INVAL;
    }
    const int policy = choose_policy(mode);
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        return VOS_TrStdErrCode(static_cast<uint64_t>(rc));
    }
    // Without the joinable bit the thread is detached: it releases its own resources at exit and
    // must not be joined. A joinable one has to be joined by its creator's side.
    rc = pthread_attr_setdetachstate(&attr, (mode & VOS_TASK_MODE_JOINABLE) != 0
                                                ? PTHREAD_CREATE_JOINABLE
                                                : PTHREAD_CREATE_DETACHED);
    if (rc != 0) {
        osal_log("osal_task", __LINE__,
                 "[BRENVO-%s]:Create task error, set detachstate error,code:%ld.",
                 "OSAL_TaskCreate", static_cast<long>(rc));
        pthread_attr_destroy(&attr);
        return VOS_TrStdErrCode(static_cast<uint64_t>(rc));
    }
    if (*stack_size != 0) {
        uint64_t wanted = *stack_size;
        // With a floor of 65536, for example, a request for 16384 becomes 65536, while one for
        // 131072 stays as it is.
        if (wanted < g_nvOsalTaskMinStackSize.load()) {
            wanted = g_nvOsalTaskMinStackSize.load();
        }
        // A size the host refuses still falls back to the host's default.
        if (wanted >= static_cast<uint64_t>(PTHREAD_STACK_MIN) &&
            wanted < kSmallestInstrumentedStack) {
            wanted = kSmallestInstrumentedStack;
        }
        rc = pthread_attr_setstacksize(&attr, static_cast<size_t>(wanted));
        if (rc != 0) {
            osal_log("osal_task", __LINE__,
                     "[BRENVO-%s]:warning,call pthread_attr_setstacksize(%lu) return:%ld.",
                     "OSAL_TaskCreate", static_cast<unsigned long>(wanted), static_cast<long>(rc));
        }
    }
    pthread_t created{};
    rc = pthread_create(&created, &attr, entry, arg);
    if (rc != 0) {
        osal_log("osal_task", __LINE__,
                 "[BRENVO-%s]:Create task error,call pthread_create return:%ld.", "OSAL_TaskCreate",
                 static_cast<long>(rc));
        pthread_attr_destroy(&attr);
        return VOS_TrStdErrCode(static_cast<uint64_t>(rc));
    }
    // The policy is applied to a thread that already exists, so entry may run briefly under the
    // inherited one. A refusal is only logged: the task keeps running and the call still succeeds.
    if (policy != SCHED_OTHER) {
        sched_param param{};
        param.sched_priority = static_cast<int>(OSAL_TaskPrio2OsalPrio(priority));
        rc = pthread_setschedparam(created, policy, &param);
        if (rc != 0) {
            osal_log("osal_task", __LINE__,
                     "[BRENVO-%s]:Create task error,set schedparam error,code:%ld.",
                     "OSAL_TaskCreate", static_cast<long>(rc));
        }
    }
    // If the wanted size was refused above, the attributes still hold the default, and that is
    // what the caller gets back.
    size_t used = 0;
    if (pthread_attr_getstacksize(&attr, &used) == 0) {
        *stack_size = used;
    }
    *thread = created;
    pthread_attr_destroy(&attr);
    return VOS_OK;
}

// The thread is left untouched; success here does not mean that it has ended.
vos_errcode OSAL_TaskDelete(pthread_t /*thread*/) {
    return VOS_OK;
}

// Deferred cancellation takes effect only at cancellation points, not at an arbitrary instruction.
// It applies to the calling thread.
vos_errcode OSAL_TaskCancelTypeSet() {
    int old = 0;
    return pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &old) == 0 ? VOS_OK : VOS_ERRNO_INVAL;
}

pthread_t OSAL_TaskTidGet() {
    return pthread_self();
}

pthread_t OSAL_TaskOsalIdGet() {
    return pthread_self();
}

// Three neighbouring priorities share one host priority: 0 to 2 give 1, and 10 gives 10 / 3 + 1 =
// 4. Adding 1 keeps the result out of 0, which Linux refuses for real-time policies.
uint32_t OSAL_TaskPrio2OsalPrio(uint32_t priority) {
    return priority / 3 + 1;
}

// Stores the pointer for the calling thread only. A pthread failure comes back as its raw number,
// not translated as in OSAL_TaskCreate.
vos_errcode OS_TaskTLSValueSet(vos_tcb *tcb) {
    if (!g_current_task_key_ready.load()) {
        return VOS_ERRNO_INVAL;
    }
    const int rc = pthread_setspecific(g_current_task_key, tcb);
    if (rc != 0) {
        osal_log("osal_task", __LINE__,
                 "[Brenvo-osal_task]:call pthread_setspecific return fail:%u\n",
                 static_cast<unsigned>(rc));
        return static_cast<vos_errcode>(rc);
    }
    return VOS_OK;
}

// Null has two meanings: OS_TaskInit has not created the key, or this thread has stored no control
// block.
vos_tcb *OS_TaskTLSSlotGet() {
    if (!g_current_task_key_ready.load()) {
        return nullptr;
    }
    return static_cast<vos_tcb *>(pthread_getspecific(g_current_task_key));
}

// With the switch off this succeeds without looking at tcb, and signal_stack keeps its value. The
// field is set only once the stack is in use.
vos_errcode OS_SigAltStack(vos_tcb *tcb) {
    if (g_bAltSigStackSwitch.load() == 0) {
        return VOS_OK;
    }
    if (tcb == nullptr) {
        return VOS_ERRNO_INVAL;
    }
    const size_t size = g_uiAltSigStackSize.load();
    // A fresh mapping is page aligned; it is readable and writable and never
    // executable, so a signal frame cannot be turned into code.
    void *block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        osal_log("os_task", __LINE__, "[BRENVO-%s]:task entry alloc sigstack(size is %u) failed\n",
                 "OS_SigAltStack", static_cast<unsigned>(size));
        return VOS_ERRNO_NOMEM;
    }
    stack_t stack{};
    stack.ss_sp = block;
    stack.ss_size = size;
    stack.ss_flags = 0;
    if (sigaltstack(&stack, nullptr) != 0) {
        // Saved before logging, because the log hook may overwrite errno.
        const int err = errno;
        osal_log("os_task", __LINE__,
                 "[Brenvo-os_task]:Task entry call sigaltstack fail, errno:[%d].\n", err);
        munmap(block, size);
        return static_cast<vos_errcode>(err);
    }
    tcb->signal_stack = block;
    return VOS_OK;
}

// Must run on the thread that installed the stack, since sigaltstack affects only its caller. Null
// is accepted, for tasks that never got a stack.
void OS_SigAltStackFree(void *block) {
    if (block == nullptr) {
        return;
    }
    // Take the stack out of use before its memory goes, so that a late signal
    // does not run on unmapped memory.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    // The length is read again rather than stored with the block, so the setting must not change
    // between mapping and unmapping.
    munmap(block, g_uiAltSigStackSize.load());
}

// Only checks the size and stores nothing; the limit itself is already too large.
vos_errcode OS_TaskStackSizeUpdate(const uint64_t *stack_size) {
    if (stack_size == nullptr || *stack_size >= VOS_TASK_STACK_SIZE_LIMIT) {
        return VOS_ERRNO_INVAL;
    }
    return VOS_OK;
}

void *OS_TaskCurrentStackBaseGet() {
    return nullptr;
}

// The arguments are ignored, so the 0 returned does not show that a policy was changed.
uint32_t VOS_TaskSchedulePolicySet(int32_t /*a*/, int32_t /*b*/, int32_t /*c*/) {
    std::printf("\r\nSorry, Mac don't support. %s %d !\r\n", "VOS_TaskSchedulePolicySet", 158);
    return 0;
}

// Gives no mutual exclusion: data shared between tasks needs a lock of its own.
uint32_t OSAL_TaskLock() {
    return 0;
}

uint32_t OSAL_TaskUnlock() {
    return 0;
}

uint32_t OS_TaskNameSet(const char * /*name*/) {
    return 0;
}

// Unlike OS_TaskNameSet, this reports 0xFFFFFFFF for every id.
uint32_t OS_TaskIdSet(uint32_t /*id*/) {
    return 0xFFFFFFFF;
}

uint32_t OS_TaskTLSValueAdd() {
    return 0;
}

void OS_TaskFillCpuTickInfo() {}

uint32_t OS_IsTaskStackGuard() {
    return 0;
}

void *OSAL_PtStartAddrGet(uint32_t /*key*/) {
    return nullptr;
}
