/*
 * Feeds raw replies to the password change parser and to the host identity step, on contexts made
 * to look logged in. setup replaces the reporter and the step poster by recorders, and logged_in
 * builds the context and clears g_events. mpwd_reply then judges by the result code left in the
 * context, hostid_reply by the recorded events and the status. The events are one global, so
 * inputs have to run one after another.
 */
#include "sdk/gateway/fuzz/authflow/authflow_fuzz.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/fuzz/kit/fuzz_check.h"
#include "sdk/core/client/wsdk_ids.h"
#include "sdk/gateway/auth/cauth.h"
#include "sdk/gateway/authflow/cauth_flow.h"
#include "sdk/gateway/fuzz/kit/gateway_fuzz_env.h"

namespace authflow_fuzz {

namespace {

// What the recorders saw during one input: finished reports with the latest type and code, and
// requests for a further step.
struct Events {
    uint32_t reports = 0;
    uint32_t type = 0;
    uint32_t code = 0;
    uint32_t posted = 0;
};
Events g_events;

int32_t record_report(uint32_t /*client*/, uint32_t module, uint32_t type, uint32_t code) {
    PELK_FUZZ_CHECK(module == SCHED_MOD_AUTH);
    ++g_events.reports;
    g_events.type = type;
    g_events.code = code;
    return 0;
}

void record_step(uint32_t client_id, uint32_t value) {
    // The id is the first word of client_record in logged_in.
    PELK_FUZZ_CHECK(client_id == 1 && value <= 1);
    ++g_events.posted;
}

void setup() {
    gateway_fuzz::setup();
    // The hooks are set once for the process, not per context, so the first input installs them
    // for all later ones.
    static const bool done = [] {
        cauth_flow_set_reporter(&record_report);
        // Steps are only counted: running one would connect to the gateway.
        cauth_flow_set_step_poster(&record_step);
        return true;
    }();
    (void)done;
}

struct CtxFree {
    void operator()(CAuthCtx *c) const { CAUTH_CTX_Destroy(c); }
};
using CtxPtr = std::unique_ptr<CAuthCtx, CtxFree>;

// A context as a successful login of `login_type` leaves it: the client's
// id, the user record (with a numeric session after the binary login) and
// the recorder on every slot.
CtxPtr logged_in(uint32_t login_type, uint32_t auth_type) {
    setup();
    static uint32_t client_record[4] = {1, 0, 0, 0};
    CtxPtr ctx(CAUTH_CTX_Create());
    PELK_FUZZ_CHECK(ctx != nullptr);
    (void)CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_CLIENT, client_record);
    for (uint32_t slot = 0; slot < CAUTH_EVENT_SLOTS; ++slot) {
        (void)CAUTH_Auth_RegMsgCB(ctx.get(), slot, &record_report);
    }
    (void)CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_LOGIN_TYPE, &login_type);
    (void)CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_AUTH_TYPE, &auth_type);
    // calloc leaves the fields not set below at zero. The record is attached to the context and is
    // not freed here.
    ctx->pstUserInfo = static_cast<CauthUserInfo *>(std::calloc(1, sizeof(CauthUserInfo)));
    PELK_FUZZ_CHECK(ctx->pstUserInfo != nullptr);
    ctx->pstUserInfo->uiUserId = 1001;
    ctx->pstUserInfo->uiRandomId = login_type != 0 ? 9 : 0;
    ctx->pstUserInfo->uiPolicyMinLen = 8;
    // Six bytes: the five characters and the terminator.
    std::memcpy(ctx->pstUserInfo->szSessionId, "sid-1", 6);
    ctx->uiStatus = CAUTH_STATUS_ACCEPTED;
    g_events = {};
    return ctx;
}

bool is_mpwd_code(uint32_t code) {
    // Compares the upper 16 bits only, which name the group of a code; the lower 16 tell the
    // outcomes within it apart.
    return (code >> 16) == (AUTH_MSGCODE_MODIFYPWD_OK >> 16);
}

}  // namespace

int mpwd_reply(const uint8_t *data, size_t size) {
    // Stays 1 only if the same text is accepted after both kinds of login; one refusal clears it.
    int accepted = 1;
    for (uint32_t login_type : {1u, 0u}) {
        CtxPtr ctx = logged_in(login_type, CAUTH_SLOT_MODIFY_PWD);
        CAUTH_ModifyPasswd_ParseResult(ctx.get(), reinterpret_cast<const char *>(data), size);
        PELK_FUZZ_CHECK(is_mpwd_code(ctx->uiResultCode));
        if (ctx->uiResultCode != AUTH_MSGCODE_MODIFYPWD_OK) {
            accepted = 0;
        }
    }
    return accepted;
}

int hostid_reply(const uint8_t *data, size_t size) {
    CtxPtr ctx = logged_in(1, CAUTH_SLOT_HOSTID);
    // logged_in leaves the status at accepted; the answer reader is to find the exchange under way
    // instead.
    ctx->uiStatus = CAUTH_STATUS_HOSTID_RUNNING;
    ctx->uiFlags |= CAUTH_FLAG_HOSTID;
    // Clamped, since a larger size could turn negative in the cast.
    const int32_t length = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
    PELK_FUZZ_CHECK(cauth_hostid_answer(ctx.get(), data, length) == 0);
    if (g_events.posted != 0) {
        // The exchange goes on: nothing is reported yet.
        PELK_FUZZ_CHECK(g_events.posted == 1 && g_events.reports == 0);
        return 1;
    }
    // Without a further step the exchange is over, and exactly one report must say how it ended.
    PELK_FUZZ_CHECK(g_events.reports == 1);
    if (g_events.type == CLIENT_MSGTYPE_LOGIN_OK) {
        PELK_FUZZ_CHECK(ctx->uiStatus == CAUTH_STATUS_HOSTID_ACCEPTED &&
                        g_events.code == AUTH_MSGCODE_LOGIN_OK);
        return 1;
    }
    // A failed step, or no answer at all, which fails the login itself.
    PELK_FUZZ_CHECK(g_events.type == CLIENT_MSGTYPE_LOGIN_FAIL &&
                    (ctx->uiStatus == CAUTH_STATUS_HOSTID_FAILED ||
                     (size == 0 && ctx->uiStatus == CAUTH_STATUS_FAILED)));
    return 0;
}

}  // namespace authflow_fuzz
