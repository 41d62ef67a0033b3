/*
 * Carries client requests and business events to the modules that serve them. sched_ioctl_syncrpc
 * packs a request and sends it to the CADM task; sched_ioctl_syncresp unpacks such a message,
 * finds the client by its id and passes both to sched_ioctl_dispatch, which checks the client's
 * state and then runs the module's process function or sends the message on to the module's task.
 * Events go to the client's registered callback instead. Results travel back as return values,
 * with -1 for a refusal here.
 */
#include <atomic>
#include <cstring>

#include "sdk/core/client/client_log.h"
#include "sdk/core/client/sched_mreg.h"
#include "sdk/core/tskm/tskm.h"

namespace {

uint32_t ModuleMask(const mreg_mod &row) {
    return std::atomic_ref<const uint32_t>(row.state_mask).load(std::memory_order_acquire);
}

// Runs the request on the calling task when the module lives there, else
// carries it to the module's own task (created on its first request).
int32_t DispatchToModule(const mreg_mod &module, const sched_rpc_msg &request) {
    // The direct call avoids a synchronous send from a task to itself. The process function takes
    // a non-const pointer, so it gets a copy and cannot change the caller's request.
    if (module.task_type == tskm_get_selftype()) {
        sched_rpc_msg message = request;
        return module.proc_fn != nullptr ? module.proc_fn(&message) : -1;
    }
    if (tskm_task_checkvalid(module.task_type) == 0 &&
        tskm_task_easycreate(module.task_type) != 0) {
        return -1;
    }
    DDM_LOG(kFrame, kDebug, "[%lu][ioctl dispatch][send sync(%d) to task(%d)]", request.ioctl,
            module.task_type);
    return tskm_task_syncsend(module.task_type, &request, sizeof request, SCHED_RPC_TIMEOUT_MS);
}

}  // namespace

int32_t sched_ioctl_syncrpc(wsdk_client *client, uint32_t ioctl, void *data) {
    const ioctl_entry *entry = sched_ioctl_lookup(ioctl);
    if (client == nullptr || entry == nullptr) {
        return -1;
    }
    // Only the pointer in data travels, not the bytes behind it, so they have to stay valid while
    // the request is served.
    const sched_rpc_msg request{SCHED_MSG_RPC, entry->module, client->id, ioctl, data};
    DDM_LOG(kFrame, kDebug, "[%lu][ioctl syncrpc][send a rpc(%d) to cadm task]", ioctl);
    return tskm_task_syncsend(TSKM_TYPE_CADM, &request, sizeof request, SCHED_RPC_TIMEOUT_MS);
}

int32_t sched_ioctl_syncresp(void *request, uint32_t length) {
    if (request == nullptr || length < sizeof(sched_rpc_msg)) {
        return -1;
    }
    sched_rpc_msg message;
    std::memcpy(&message, request, sizeof message);
    // The message names its client by id, so a client whose slot was emptied while the message
    // waited gives -1 instead of a stale pointer.
    wsdk_client *client = env_client_lookup(message.client_id);
    if (client == nullptr) {
        return -1;
    }
    return sched_ioctl_dispatch(client, &message);
}

int32_t sched_ioctl_dispatch(wsdk_client *client, const sched_rpc_msg *request) {
    if (request == nullptr || client == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][ioctl dispatch failed][reason:invalid parameter]");
        return -1;
    }
    DDM_LOG(kFrame, kDebug, "[%lu][ioctl dispatch][entry biztype:%d ioctl:%d]", request->module,
            request->ioctl);
    const ioctl_entry *entry = sched_ioctl_lookup(request->ioctl);
    if (entry == nullptr) {
        return -1;
    }
    int32_t result = -1;
    const mreg_mod *module = sched_module_lookup(request->module);
    if (module == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][ioctl dispatch failed][reason:get sched module %d error]",
                request->module);
    } else {
        const uint32_t allowed =
            std::atomic_ref<const uint32_t>(entry->allowed).load(std::memory_order_acquire);
        const uint32_t state = sched_stable_curstate(client);
        // One state bit must be set in all three masks. PREF's mask is INIT | BIZ = 5, so in state
        // LOGIN = 2 the result is 0 and the request is refused. An ioctl that nobody registered
        // has allowed 0 and is refused in every state.
        if ((allowed & state & ModuleMask(*module)) == 0) {
            DDM_LOG(kFrame, kError,
                    "[%lu][ioctl dispatch failed][reason:module(%d) not run state(%d) error]",
                    module->id, state);
        } else {
            result = DispatchToModule(*module, *request);
        }
    }
    DDM_LOG(kFrame, kDebug, "[%lu][ioctl dispatch failed][reason:biztype:%d ioctl:%d ret:%d]",
            request->module, request->ioctl, result);
    return result;
}

int32_t sched_bizev_dispatch(wsdk_client *client, const cadm_bizev_msg *event) {
    if (client == nullptr || event == nullptr) {
        return -1;
    }
    const mreg_mod *module = sched_module_lookup(event->module);
    if (module == nullptr) {
        DDM_LOG(kFrame, kError,
                "[%lu][bizev dispatch failed][reason:sched module lookup(%d) error]",
                event->module);
        return -1;
    }
    const uint32_t state = sched_stable_curstate(client);
    if ((ModuleMask(*module) & state) == 0) {
        DDM_LOG(kFrame, kError,
                "[%lu][bizev dispatch failed][reason:module(%d) not run state(%d) error]",
                module->id, state);
        return -1;
    }
    const client_msgcb *entry = client_get_msgcb(client, event->msgtype);
    if (entry != nullptr) {
        entry->callback(client, event->module, event->msgtype, event->msgcode);
    }
    // An event without a callback still counts as handled, so sched_stable_run moves the state for
    // it.
    return 0;
}

// The payload comes without a length, so the caller guarantees at least two words. A module that
// lives on another task is refused, not forwarded to.
int32_t sched_bizctl_dispatch(void *payload) {
    if (payload == nullptr) {
        return -1;
    }
    uint32_t module_id = 0;
    std::memcpy(&module_id, static_cast<const unsigned char *>(payload) + sizeof(uint32_t),
                sizeof module_id);
    const mreg_mod *module = sched_module_lookup(module_id);
    if (module == nullptr || module->proc_fn == nullptr ||
        module->task_type != tskm_get_selftype()) {
        return -1;
    }
    return module->proc_fn(payload);
}
