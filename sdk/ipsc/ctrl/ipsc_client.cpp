// The controller's client side over the SDK core: the registries, the
// client records, the business events and the task queue.
#include <cstring>

#include "sdk/core/client/cadm.h"
#include "sdk/core/client/sched_mreg.h"
#include "sdk/core/client/wsdk_client.h"
#include "sdk/core/client/wsdk_ids.h"
#include "sdk/core/tskm/tskm.h"
#include "sdk/ipsc/ctrl/ipsc_ctrl.h"

// Connects the IPSC controller to the SDK core through tables of function pointers.
// IPSC_InstallEntries hands the controller its client operations, then gives the scheduler the
// module and task entries. The assertions tie the controller's own constants to the core's, so a
// change on one side alone fails to compile.
static_assert(IPSC_MODULE_ID == SCHED_MOD_IPSC);
static_assert(IPSC_IOCTL_START == WSDK_IOCTL_IPSC_START);
static_assert(IPSC_IOCTL_STOP == WSDK_IOCTL_IPSC_STOP);
static_assert(IPSC_MSG_KIND_STEP == SCHED_MSG_IPSC_STEP);
static_assert(IPSC_MSG_KIND_IOCTL == SCHED_MSG_RPC);
static_assert(IPSC_MSGTYPE_CONNECTING == CLIENT_MSGTYPE_IPSC_CONNECTING);
static_assert(IPSC_MSGTYPE_CONNECTED == CLIENT_MSGTYPE_IPSC_CONNECTED);
static_assert(IPSC_MSGTYPE_EXIT == CLIENT_MSGTYPE_LOGOUT);
// The two message structs stand for each other, so their size and the offsets of these two members
// must agree.
static_assert(sizeof(IPSC_IoctlMsg) == sizeof(sched_rpc_msg));
static_assert(offsetof(IPSC_IoctlMsg, uiIoctl) == offsetof(sched_rpc_msg, ioctl));
static_assert(offsetof(IPSC_IoctlMsg, uiClientId) == offsetof(sched_rpc_msg, client_id));

namespace {

void *Lookup(uint32_t client_id) {
    return env_client_lookup(client_id);
}

// The controller holds clients as void pointers; this and the next two functions need one that
// really is a wsdk_client, as Lookup returns.
uint32_t ClientId(void *client) {
    return static_cast<wsdk_client *>(client)->id;
}

int32_t GetProxy(void *client, void *proxy, uint32_t length) {
    return client_get_optval(static_cast<wsdk_client *>(client), CLIENT_OPT_PROXY, proxy, length);
}

void SetStatus(void *client, uint32_t status) {
    static_cast<wsdk_client *>(client)->status = status;
}

int32_t Post(const IPSC_BizCtrlMsg *message) {
    return tskm_task_asyncsend(IPSC_TASK_TYPE, message, sizeof *message);
}

void TaskHandlers() {
    (void)tskm_syncmsg_register(IPSC_TASK_TYPE, SCHED_SYNC_RPC, &sched_ioctl_syncresp);
    (void)tskm_asyncmsg_register(IPSC_TASK_TYPE, SCHED_MSG_IPSC_STEP, &sched_bizctl_dispatch);
}

int32_t Register(const mreg_mod *row) {
    return IPSC_Module_Register(row);
}

}  // namespace

// Starts from a zeroed table, so an operation added to the struct but not assigned here stays
// null.
IPSC_CLIENT_OPS_S IPSC_DefaultClientOps() {
    IPSC_CLIENT_OPS_S ops{};
    ops.pfLookup = &Lookup;
    ops.pfClientId = &ClientId;
    ops.pfGetProxy = &GetProxy;
    ops.pfSetStatus = &SetStatus;
    ops.pfBizMsg = &cadm_bizmsg_callback;
    ops.pfPost = &Post;
    ops.pfIoctlRegister = &sched_ioctl_register;
    ops.pfTaskHandlers = &TaskHandlers;
    return ops;
}

void IPSC_InstallEntries() {
    const IPSC_CLIENT_OPS_S ops = IPSC_DefaultClientOps();
    // Set before the entries below, so that code reached through them finds the client operations
    // in place.
    IPSC_SetClientOps(&ops);
    (void)sched_module_entries_set(SCHED_MOD_IPSC, &Register, &IPSC_Module_Proc);
    (void)sched_task_entries_set(TSKM_TYPE_IPSC, &IPSC_Task_Init, nullptr, &IPSC_Task_UnInit);
}
