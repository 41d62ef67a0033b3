// Context of the channel manager: the event base, the two channel maps and
// one slot per SDK task.
#include <new>

#include "sdk/core/client/wsdk_ids.h"
#include "sdk/core/cswm/cswm_internal.h"
#include "sdk/core/tskm/tskm.h"
#include "platform/core/vos_compat_mem.h"

// Builds the one context the channel manager works from and ties the SDK tasks to it.
// cswm_global_init makes the event base and both maps, publishes them through g_cswmctx and hands
// cswm_task_init to the task manager, so it has to succeed before a task can fill its slot. Filled
// slots share the same base and maps and differ in task type, id and queue. The VNET task then
// enters the loop through cswm_task_dispatch and stays there until the loop ends.
std::atomic<cswm_ctx *> g_cswmctx{nullptr};

namespace {

constexpr uint32_t kCswmMid = 0;
// First index each channel map must hold (the map then has 32 slots).
constexpr uint32_t kChmapFirst = 16;

// Keeps two concurrent cswm_global_init calls from both finding g_cswmctx null and building two
// contexts.
std::mutex g_init_lock;

}  // namespace

namespace cswm_detail {

std::mutex &map_lock() {
    static std::mutex lock;
    return lock;
}

cswm_channel *slot_get(cswm_ctx *ctx, cswm_chid chid) {
    // Id 0x10000005 gives type 1 and index 5, slot 5 of the timer map. An id outside the maps
    // gives null instead of an out-of-range read.
    const uint32_t type = maptype_of(chid);
    if (ctx == nullptr || type >= CSWM_MAP_NUM) {
        return nullptr;
    }
    const umap &map = ctx->maps[type];
    const uint32_t index = index_of(chid);
    if (map.array == nullptr || index >= map.capacity) {
        return nullptr;
    }
    return static_cast<cswm_channel **>(map.array)[index];
}

void slot_clear_if(cswm_ctx *ctx, cswm_chid chid, const cswm_channel *channel) {
    std::lock_guard<std::mutex> lock(map_lock());
    // The slot may have been given to a newer channel meanwhile, and the comparison leaves that
    // one in place. The lock taken above is not recursive, so the caller must not hold it.
    if (slot_get(ctx, chid) == channel && channel != nullptr) {
        static_cast<cswm_channel **>(ctx->maps[maptype_of(chid)].array)[index_of(chid)] = nullptr;
    }
}

}  // namespace cswm_detail

int32_t cswm_global_init() {
    std::lock_guard<std::mutex> init(g_init_lock);
    if (g_cswmctx.load() != nullptr) {
        DDM_LOG(kFrame, kWarn, "[%lu][Init context][cswm context is ready inited]");
        return 0;
    }
    auto *ctx = static_cast<cswm_ctx *>(VOS_Mem_Calloc(kCswmMid, 0, sizeof(cswm_ctx)));
    bool ok = ctx != nullptr;
    if (!ok) {
        DDM_LOG(kFrame, kError, "[%lu][Create cswm context failed][reason:malloc failed]");
    } else {
        ctx->base = evloop::event_base_new();
        if (ctx->base == nullptr) {
            DDM_LOG(kFrame, kError, "[%lu][Create cswm context failed][reason:event base is NULL]");
            ok = false;
        } else if (umap_init(&ctx->maps[CSWM_MAP_SOCKET], kChmapFirst, sizeof(void *)) != 0 ||
                   umap_init(&ctx->maps[CSWM_MAP_TIMER], kChmapFirst, sizeof(void *)) != 0) {
            ok = false;
        }
    }
    if (!ok) {
        if (ctx != nullptr) {
            // The context was allocated zeroed, so a map whose umap_init was not reached is passed
            // as zeros, and event_base_free returns at once on a null base.
            umap_uninit(&ctx->maps[CSWM_MAP_SOCKET], nullptr);
            umap_uninit(&ctx->maps[CSWM_MAP_TIMER], nullptr);
            evloop::event_base_free(ctx->base);
            (void)VOS_Free(ctx);
        }
        DDM_LOG(kFrame, kError, "[%lu][Init context failed][reason:create cswm context error]");
        return -1;
    }
    // Stored before the hook is installed, because cswm_task_init fails while this pointer is
    // null.
    g_cswmctx.store(ctx);
    // Every SDK task that starts from now on fills its slot.
    tskm_channel_init_set(&cswm_task_init);
    return 0;
}

int32_t cswm_task_init(uint32_t type, uint32_t queue_id) {
    cswm_ctx *ctx = g_cswmctx.load();
    if (ctx == nullptr || ctx->base == nullptr || type >= CSWM_TASK_NUM) {
        DDM_LOG(kFrame, kError, "[%lu][Init cswm task failed][reason:invalid parameter]");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(cswm_detail::map_lock());
        cswm_task_slot &slot = ctx->slots[type];
        slot = cswm_task_slot{};
        slot.type = type;
        slot.task_id = SADP_Task_Self();
        slot.queue_id = queue_id;
        slot.base = ctx->base;
        slot.maps = ctx->maps;
    }
    return tskm_asyncmsg_register(type, SCHED_MSG_CHANNEL, &cswm_channel_msgque) == 0 ? 0 : -1;
}

cswm_task_slot *cswm_task_self() {
    cswm_ctx *ctx = g_cswmctx.load();
    const uint32_t type = tskm_get_selftype();
    if (ctx == nullptr || type >= CSWM_TASK_NUM) {
        DDM_LOG(kFrame, kError, "[%lu][Get task type failed][reason:invalid parameter]");
        return nullptr;
    }
    return &ctx->slots[type];
}

int32_t cswm_task_dispatch() {
    cswm_task_slot *slot = cswm_task_self();
    // The base in a slot stays null until that task has gone through cswm_task_init.
    if (slot == nullptr || slot->base == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][Dispatch task failed][reason:invalid parameter]");
        return -1;
    }
    evloop::event_base_loop(slot->base);
    // 0 means only that the loop returned: after a stop, after a back-end failure, or at once
    // because another thread already runs it.
    return 0;
}

int32_t vnet_task_init(uint32_t task_id, uint32_t /*queue_id*/) {
    DDM_LOG(kFrame, kDebug, "[%lu][Init vnet][success, id %u]", task_id);
    return 0;
}

void vnet_task_run(uint32_t /*task_id*/, uint32_t /*queue_id*/) {
    DDM_LOG(kFrame, kDebug, "[%lu][Run vnet][start]");
    if (cswm_task_dispatch() < 0) {
        DDM_LOG(kFrame, kError, "[%lu][Run vnet failed][reason:task dsipatch]");
    }
}

void vnet_task_uninit(uint32_t task_id) {
    DDM_LOG(kFrame, kDebug, "[%lu][Uninit vnet][success, id %u]", task_id);
}
