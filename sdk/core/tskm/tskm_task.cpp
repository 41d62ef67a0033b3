#include <atomic>
#include <cstring>

#include "sdk/core/tskm/mreg_task.h"
#include "platform/safec/safec.h"
#include "sdk/core/tskm/sdk_env.h"
#include "sdk/core/tskm/tskm.h"
#include "sdk/core/tskm/tskm_log.h"
#include "platform/base/vos_atomic.h"
#include "platform/core/vos_compat_mem.h"
#include "platform/compat/vos_kzq.h"

sdk_env_record sdk_env = {};
uint32_t local_tasktype = TSKM_TYPE_NONE;

namespace {

// Module id under which task records and messages are allocated.
constexpr uint32_t kTskmMid = 0;
// Poll interval of tskm_task_wait.
constexpr uint32_t kWaitStepMs = 1;

std::atomic<const mreg_task *> g_task_rows{nullptr};
std::atomic<uint32_t> g_task_row_count{0};

int32_t NoChannelInit(uint32_t /*type*/, uint32_t /*queue_id*/) {
    return 0;
}
std::atomic<tskm_channel_init_fn> g_channel_init{&NoChannelInit};

// Type of the SDK task running on this thread; set first thing on a task's own
// thread, so it holds during the channel set-up and init as well. A thread
// handle compared against the records could be one a finished task left for
// the system to reuse; this cannot.
thread_local uint32_t t_own_type = TSKM_TYPE_NONE;

// The task table is written by the creating thread and read by any sender.
tskm_task *TableGet(uint32_t type) {
    return std::atomic_ref<tskm_task *>(sdk_env.tasks[type]).load(std::memory_order_acquire);
}
void TableSet(uint32_t type, tskm_task *task) {
    std::atomic_ref<tskm_task *>(sdk_env.tasks[type]).store(task, std::memory_order_release);
}

void TaskEntry(uint64_t record, uint64_t /*unused1*/, uint64_t /*unused2*/, uint64_t /*unused3*/) {
    tskm_task_start(reinterpret_cast<tskm_task *>(static_cast<uintptr_t>(record)));
}

// One block pointer per queue message, in its first 8 bytes.
void *BlockOf(const vos_que_msg &message) {
    void *block = nullptr;
    std::memcpy(&block, message.data, sizeof block);
    return block;
}

}  // namespace

void tskm_channel_init_set(tskm_channel_init_fn hook) {
    g_channel_init.store(hook != nullptr ? hook : &NoChannelInit, std::memory_order_release);
}

void tskm_task_rows_set(const mreg_task *rows, uint32_t count) {
    if (rows == nullptr || count == 0) {
        rows = nullptr;
        count = 0;
    }
    g_task_row_count.store(0, std::memory_order_release);
    g_task_rows.store(rows, std::memory_order_release);
    g_task_row_count.store(count, std::memory_order_release);
}

tskm_task *tskm_task_lookup(uint32_t type) {
    if (type >= TSKM_TASK_TYPE_NUM) {
        DDM_LOG(kFrame, kError, "[%lu][get task failed][reason:invalid task type]");
        return nullptr;
    }
    return TableGet(type);
}

uint32_t task_set_state(tskm_task *task, uint32_t state) {
    return VOS_AtomicSet(&task->state, state);
}

uint32_t task_get_state(const tskm_task *task) {
    return VOS_AtomicGet(&task->state);
}

int32_t tskm_task_wait(tskm_task *task, uint32_t state) {
    // Acquire: what the task did before leaving the created state (its init
    // registering handlers, creating further tasks) is visible to the waiter.
    while (std::atomic_ref<uint32_t>(task->state).load(std::memory_order_acquire) < state) {
        SADP_Task_Delay(kWaitStepMs);
    }
    return 0;
}

uint32_t tskm_get_selftype() {
    const uint32_t own = t_own_type;
    if (own < TSKM_TASK_TYPE_NUM) {
        // A task's thread answers with its own type: read back, the shared
        // value it stores may already be another task's (a message handler
        // then took its task for another one and dropped the message).
        (void)VOS_AtomicSet(&local_tasktype, own);
        return own;
    }
    // Any other thread gets the type stored last by any thread.
    return VOS_AtomicGet(&local_tasktype);
}

uint32_t tskm_task_checkvalid(uint32_t type) {
    const tskm_task *task = tskm_task_lookup(type);
    if (task == nullptr || task_get_state(task) != TSKM_TASK_RUNNING) {
        return 0;
    }
    return 0xFFFFFFFFu;
}

uint32_t tskm_get_mqueid(uint32_t type) {
    const tskm_task *task = tskm_task_lookup(type);
    if (task == nullptr || task_get_state(task) != TSKM_TASK_RUNNING) {
        return 0;
    }
    return task->queue_id;
}

int32_t tskm_task_create(const char *name, uint32_t type, tskm_init_fn init, tskm_run_fn run,
                         tskm_uninit_fn uninit) {
    if (name == nullptr || type >= TSKM_TASK_TYPE_NUM) {
        DDM_LOG(kFrame, kError, "[%lu][create task failed][reason:invalid parameter]");
        return -1;
    }
    if (TableGet(type) != nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][create task failed][reason:type(%d) ready create]", type);
        return -1;
    }
    auto *task = static_cast<tskm_task *>(VOS_Malloc(kTskmMid, sizeof(tskm_task)));
    if (task == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][create task failed][reason:malloc failed]");
        return -1;
    }
    vos_que_id queue_id = 0;
    if (VOS_Que_Create(name, TSKM_QUEUE_LENGTH, TSKM_QUEUE_FLAGS, &queue_id) != 0) {
        DDM_LOG(kFrame, kError, "[%lu][create task failed][reason:create queue error]");
        (void)VOS_Free(task);
        return -1;
    }
    std::memset(static_cast<void *>(task), 0, sizeof *task);
    task->queue_id = queue_id;
    task->type = type;
    task->init = init;
    task->run = run;
    task->uninit = uninit;
    (void)VOS_strncpy_s(task->name, sizeof task->name, name, TSKM_TASK_NAME_CHARS);
    (void)task_set_state(task, TSKM_TASK_CREATED);
    DDM_LOG(kFrame, kDebug, "[%lu][create task][task(%s) %p]", task->name,
            static_cast<void *>(task));

    // Published before the thread exists, so that the thread finds it.
    TableSet(type, task);
    const uint32_t rc = SADP_Task_Create(name, task, TaskEntry, &task->task_id);
    if (rc != 0) {
        DDM_LOG(kFrame, kError, "[%lu][create task failed][reason:create task error:%d]", rc);
        (void)VOS_Que_Delete(queue_id);
        TableSet(type, nullptr);
        (void)VOS_Free(task);
        return -1;
    }
    // Also ends when the task exits at once: a task whose init failed still
    // counts as created.
    (void)tskm_task_wait(task, TSKM_TASK_RUNNING);
    return 0;
}

int32_t tskm_task_easycreate(uint32_t type) {
    const uint32_t count = g_task_row_count.load(std::memory_order_acquire);
    const mreg_task *rows = g_task_rows.load(std::memory_order_acquire);
    for (uint32_t i = 0; rows != nullptr && i < count; ++i) {
        if (rows[i].type == type) {
            return tskm_task_create(rows[i].name, type, rows[i].init, rows[i].run, rows[i].uninit);
        }
    }
    return -1;
}

void tskm_task_start(tskm_task *task) {
    if (task == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][task start failed][reason:invalid parameter]");
        return;
    }
    const uint32_t type = task->type;
    t_own_type = type;
    (void)VOS_AtomicSet(&local_tasktype, type);
    DDM_LOG(kFrame, kDebug, "[%lu][task start][start(%s) tasktype:%d task:%p]", task->name, type,
            static_cast<void *>(task));

    const tskm_channel_init_fn channel_init = g_channel_init.load(std::memory_order_acquire);
    if (channel_init(type, task->queue_id) == 0 &&
        (task->init == nullptr || task->init(task->task_id, task->queue_id) == 0)) {
        DDM_LOG(kFrame, kDebug, "[%lu][task start][run(%s) tasktype:%d task:%p]", task->name, type,
                static_cast<void *>(task));
        (void)task_set_state(task, TSKM_TASK_RUNNING);
        if (task->run != nullptr) {
            task->run(task->task_id, task->queue_id);
        } else {
            tskm_task_run(task);
        }
    }

    if (task->uninit != nullptr) {
        task->uninit(task->task_id);
    }
    (void)task_set_state(task, TSKM_TASK_EXITED);
    DDM_LOG(kFrame, kDebug, "[%lu][task start][task(%d) exit]", type);
    // Ends this thread; the record stays in the table.
    (void)VOS_T_Delete(task->task_id);
}

void tskm_task_run(tskm_task *task) {
    if (task == nullptr) {
        return;
    }
    for (;;) {
        vos_que_msg message{};
        if (VOS_Que_Read(task->queue_id, &message, TSKM_WAIT_FLAG, 0) != 0) {
            return;
        }
        void *block = BlockOf(message);
        if (block == nullptr) {
            DDM_LOG(kFrame, kError, "[%lu][task run failed][reason:read msg NULL]");
            return;
        }
        uint32_t kind = 0;
        std::memcpy(&kind, block, sizeof kind);
        void *payload = static_cast<unsigned char *>(block) + sizeof kind;
        if (kind == TSKM_MSG_SYNC) {
            tskm_syncmsg_response(payload);
        } else if (kind == TSKM_MSG_ASYNC) {
            tskm_asyncmsg_response(payload);
        } else {
            DDM_LOG(kFrame, kError, "[%lu][task run][read unknown msg(%p) type(%d)]", block, kind);
        }
        tmsg_free(block);
    }
}
