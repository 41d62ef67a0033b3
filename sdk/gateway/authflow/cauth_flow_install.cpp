/*
 * Connects the follow-up flows to the rest of the sign-in code by handing over one table of
 * handlers. It also sets a single function as both host identity starter and step poster; that
 * function runs no step itself but queues a message to the CADM task.
 */
#include <cstdint>

#include "sdk/gateway/authflow/cauth_flow.h"
#include "sdk/gateway/auth/cauth_login.h"
#include "sdk/gateway/auth/cauth_module.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/core/client/wsdk_ids.h"
#include "sdk/core/tskm/tskm.h"

namespace {

// The step message a host identity step travels in to CADM.
struct CauthStepMsg {
    uint32_t kind;
    uint32_t module;
    uint32_t client_id;
    uint32_t value;
};
// The struct is sent as raw bytes with its sizeof, so its size is pinned to four 4-byte fields
// without padding.
static_assert(sizeof(CauthStepMsg) == 16);

// The reply timer's end of an unanswered host identity packet or password
// change.
void no_answer(CAuthCtx *ctx, uint32_t slot) {
    if (slot == CAUTH_SLOT_HOSTID) {
        cauth_hostid_no_answer(ctx);
    } else if (slot == CAUTH_SLOT_MODIFY_PWD) {
        cauth_mpwd_no_answer(ctx);
    }
}

}  // namespace

void CAUTH_StatusAction(uint32_t client_id, uint32_t value) {
    if (client_id == 0) {
        DDM_LOG(kCauth, kError, "[%lu][Auth status][reason:invalid parameter]");
        return;
    }
    CauthStepMsg msg{SCHED_MSG_AUTH_STATUS, SCHED_MOD_AUTH, client_id, value};
    if (tskm_task_asyncsend(TSKM_TYPE_CADM, &msg, sizeof(msg)) != 0) {
        DDM_LOG(kCauth, kError, "[%lu][Auth status][reason:post failed]");
        return;
    }
    DDM_LOG(kCauth, kInfo, "[%lu][Auth status][sucess]");
}

void CAUTH_Flow_Install() {
    // Static, so the pointer handed on stays valid after the return. The entries are matched by
    // position and must follow the member order of CauthFlowOps.
    static const CauthFlowOps ops = {
        &CAUTH_Logout_Proc,       &CAUTH_SMS_Proc,    &CAUTH_Mpwd_Proc,
        &CAUTH_Logout_ExitOk,     &CAUTH_Run,         &CAUTH_ModifyPasswd_RecvDataMsgCB,
        &CAUTH_HID_RecvDataMsgCB, &CAUTH_Auth_HOSTID, &no_answer,
    };
    cauth_set_flow_ops(&ops);
    cauth_set_hostid_start(&CAUTH_StatusAction);
    cauth_flow_set_step_poster(&CAUTH_StatusAction);
    CAUTH_Module_Install();
}
