/*
 * Connects client requests and module results to each client's state machine. cadm_task_init
 * registers the task's handlers; cadm_ioctl_syncresp and cadm_bizev_proc then look up the client
 * and pass the message to sched_stable_run. Modules report through cadm_bizmsg_callback, which
 * only queues an event, so the state machine handles it later on the CADM task. Messages addressed
 * to CADM as a module go through cadm_module_proc, which hands them to one of two handlers
 * installed by the setters.
 */
#include "sdk/core/client/cadm.h"

#include <atomic>
#include <cstring>

#include "sdk/core/client/client_log.h"
#include "sdk/core/tskm/tskm.h"

namespace {

// Requests answered by CADM, registered in this order.
constexpr uint32_t kCadmIoctls[] = {
    WSDK_IOCTL_CADM_NOP,        WSDK_IOCTL_INFO_LOGIN,    WSDK_IOCTL_INFO_BEST_SITE,
    WSDK_IOCTL_INFO_ALL_SITES,  WSDK_IOCTL_INFO_LINK_SEL, WSDK_IOCTL_INFO_STATUS,
    WSDK_IOCTL_INFO_PWD_POLICY, WSDK_IOCTL_INFO_HOST_ID,
};

// Both are null until set; the release stores in the setters pair with the acquire loads at the
// point of use, so they can be set from another thread.
std::atomic<cadm_info_proc_fn> g_info_proc{nullptr};
std::atomic<cadm_bizctl_proc_fn> g_bizctl_proc{nullptr};

}  // namespace

void cadm_info_proc_set(cadm_info_proc_fn proc) {
    g_info_proc.store(proc, std::memory_order_release);
}

void cadm_bizctl_proc_set(cadm_bizctl_proc_fn proc) {
    g_bizctl_proc.store(proc, std::memory_order_release);
}

// The handlers are registered before the VNET task is created, so they are in place when that task
// begins to run. Only the creation decides the result.
int32_t cadm_task_init(uint32_t /*task_id*/, uint32_t /*queue_id*/) {
    (void)tskm_syncmsg_register(TSKM_TYPE_CADM, SCHED_SYNC_RPC, &cadm_ioctl_syncresp);
    (void)tskm_asyncmsg_register(TSKM_TYPE_CADM, SCHED_MSG_BIZEV, &cadm_bizev_proc);
    (void)tskm_asyncmsg_register(TSKM_TYPE_CADM, SCHED_MSG_AUTH_STATUS, &sched_bizctl_dispatch);
    (void)tskm_asyncmsg_register(TSKM_TYPE_CADM, SCHED_MSG_BIZCTL, &sched_bizctl_dispatch);
    return tskm_task_easycreate(TSKM_TYPE_VNET) == 0 ? 0 : -1;
}

void cadm_task_uninit(uint32_t /*task_id*/) {}

int32_t cadm_module_register(const mreg_mod * /*row*/) {
    DDM_LOG(kCadm, kDebug, "[%lu][cadm module register][start]");
    for (const uint32_t ioctl : kCadmIoctls) {
        (void)sched_ioctl_register(SCHED_MOD_CADM, ioctl, SCHED_STATE_ALL);
    }
    return 0;
}

int32_t cadm_module_proc(void *message) {
    if (message == nullptr) {
        DDM_LOG(kCadm, kError, "[%lu][cadm module process failed][reason:invalid parameter]");
        return -1;
    }
    // Both message types begin with their kind word, so it can be read before the full type is
    // known.
    uint32_t kind = 0;
    std::memcpy(&kind, message, sizeof kind);
    if (kind == SCHED_MSG_RPC) {
        return cadm_ioctl_proc(static_cast<const sched_rpc_msg *>(message));
    }
    const cadm_bizctl_proc_fn bizctl = g_bizctl_proc.load(std::memory_order_acquire);
    // Without a handler a control message falls through to the unknown-type error.
    if (kind == SCHED_MSG_BIZCTL && bizctl != nullptr) {
        return bizctl(message);
    }
    DDM_LOG(kCadm, kError, "[%lu][cadm module process failed][reason:unknown msg type(%d)]", kind);
    return -1;
}

int32_t cadm_ioctl_proc(const sched_rpc_msg *request) {
    if (request == nullptr) {
        return -1;
    }
    DDM_LOG(kCadm, kDebug, "[%lu][cadm ioctl process][entry biztype:%d ioctl:%d]", request->module,
            request->ioctl);
    // The lookup comes first, so an unknown client gives -1 even while no information handler is
    // set.
    wsdk_client *client = env_client_lookup(request->client_id);
    if (client == nullptr) {
        return -1;
    }
    const cadm_info_proc_fn info = g_info_proc.load(std::memory_order_acquire);
    return info != nullptr ? info(client, request) : 0;
}

int32_t cadm_ioctl_syncresp(void *request, uint32_t length) {
    // Checked before the copy below, which reads a full sched_rpc_msg.
    if (request == nullptr || length < sizeof(sched_rpc_msg)) {
        return -1;
    }
    sched_rpc_msg message;
    std::memcpy(&message, request, sizeof message);
    wsdk_client *client = env_client_lookup(message.client_id);
    if (client == nullptr) {
        return -1;
    }
    // Points at the local copy, so the state machine must not keep the pointer after the run
    // returns.
    const sched_stable_input input{SCHED_INPUT_RPC, &message};
    return sched_stable_run(client, &input);
}

int32_t cadm_bizev_proc(void *event) {
    if (event == nullptr) {
        DDM_LOG(kCadm, kError, "[%lu][Biz event process failed][reason:invalid parameter]");
        return -1;
    }
    const uint32_t self = tskm_get_selftype();
    // Refuses to run the state machine for module results on another task; a caller there has to
    // queue the event through cadm_bizmsg_callback.
    if (self != TSKM_TYPE_CADM) {
        DDM_LOG(kCadm, kError,
                "[%lu][Biz event process failed][reason:current task(%d) is not cadm "
                "task,cann't process biz msg]",
                self);
        return -1;
    }
    cadm_bizev_msg message;
    // No length is passed in, so the sender must supply a full cadm_bizev_msg, as
    // cadm_bizmsg_callback does.
    std::memcpy(&message, event, sizeof message);
    wsdk_client *client = env_client_lookup(message.client_id);
    if (client == nullptr) {
        DDM_LOG(kCadm, kError, "[%lu][Biz event process failed][reason:client(%d) cann't found]",
                message.client_id);
        return -1;
    }
    const sched_stable_input input{SCHED_INPUT_BIZEV, &message};
    return sched_stable_run(client, &input);
}

// A result of 0 means that the event was queued, not that it was handled. The client, type and
// module are checked here, while the caller can still be told; the code is passed on unchecked.
int32_t cadm_bizmsg_callback(uint32_t client_id, uint32_t module, uint32_t type, uint32_t code) {
    const wsdk_client *client = env_client_lookup(client_id);
    if (client == nullptr || type >= CLIENT_MSGTYPE_NUM || module >= WSDK_MODULE_NUM) {
        DDM_LOG(kCadm, kError,
                "[%lu][Biz message failed][reason:process clientid:%d biztype:%d msgtype:%d]",
                client_id, module, type);
        return -1;
    }
    const cadm_bizev_msg event{SCHED_MSG_BIZEV, module, client->id, type, code};
    DDM_LOG(kCadm, kDebug, "[%lu][Biz message][process biztype:%d msgtype:%d msgcode:%d]", module,
            type, code);
    if (tskm_task_asyncsend(TSKM_TYPE_CADM, &event, sizeof event) != 0) {
        DDM_LOG(kCadm, kError,
                "[%lu][Biz message failed][reason:biztype:%d msgtype:%d msgcode:%d error]", module,
                type, code);
        return -1;
    }
    return 0;
}
