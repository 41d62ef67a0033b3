/*
 * Feeds raw bytes to the two login reply readers and compares what they report with the state they
 * leave behind. login_ctx builds a fresh context for each input and puts record_report on the
 * login slots; the entry then calls its reader and looks at g_reports and the context. g_reports
 * is one global, so inputs have to run one after another.
 */
#include "sdk/gateway/fuzz/auth/auth_fuzz.h"

#include <climits>
#include <cstring>
#include <memory>

#include "platform/fuzz/kit/fuzz_check.h"
#include "sdk/core/client/wsdk_ids.h"
#include "sdk/gateway/auth/cauth.h"
#include "sdk/gateway/auth/cauth_login.h"
#include "sdk/gateway/fuzz/kit/gateway_fuzz_env.h"

namespace auth_fuzz {

namespace {

// Reports reaching the slot callbacks during one input.
struct Reports {
    // Tells one report from none or several; type and code keep just the latest.
    uint32_t count = 0;
    uint32_t type = 0;
    uint32_t code = 0;
};
Reports g_reports;

int32_t record_report(uint32_t /*client*/, uint32_t module, uint32_t type, uint32_t code) {
    PELK_FUZZ_CHECK(module == SCHED_MOD_AUTH);
    ++g_reports.count;
    g_reports.type = type;
    g_reports.code = code;
    return 0;
}

struct CtxFree {
    void operator()(CAuthCtx *c) const { CAUTH_CTX_Destroy(c); }
};
using CtxPtr = std::unique_ptr<CAuthCtx, CtxFree>;

// A context as a login of `login_type` leaves it: the client's id and the
// recorder on the login slots.
CtxPtr login_ctx(uint32_t login_type) {
    gateway_fuzz::setup();
    // Static, so the record outlives the context whether or not the option keeps the pointer.
    static uint32_t client_record[4] = {1, 0, 0, 0};  // the client record starts with its id
    CtxPtr ctx(CAUTH_CTX_Create());
    PELK_FUZZ_CHECK(ctx != nullptr);
    (void)CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_CLIENT, client_record);
    for (uint32_t slot : {0u, 1u, 2u, 4u}) {
        (void)CAUTH_Auth_RegMsgCB(ctx.get(), slot, &record_report);
    }
    const uint32_t auth_type = 0;
    (void)CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_LOGIN_TYPE, &login_type);
    (void)CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_AUTH_TYPE, &auth_type);
    // Cleared last, so that nothing reported while the context was set up counts for the input.
    g_reports = {};
    return ctx;
}

int32_t as_length(size_t size) {
    // A plain cast could turn a size above INT32_MAX negative; such a size becomes 2147483647
    // instead.
    return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
}

bool terminated(const char *text, size_t size) {
    return strnlen(text, size) < size;
}

}  // namespace

int login_record(const uint8_t *data, size_t size) {
    CtxPtr ctx = login_ctx(1);
    PELK_FUZZ_CHECK(cauth_binary_reply(ctx.get(), data, as_length(size)) == 0);
    if (ctx->uiStatus == CAUTH_STATUS_HOSTID_RUNNING) {
        // The host identity step reports the login later.
        PELK_FUZZ_CHECK(g_reports.count == 0 && ctx->pstUserInfo != nullptr);
        PELK_FUZZ_CHECK(terminated(ctx->pstUserInfo->szSessionId, CAUTH_SESSION_ID_SIZE));
        return 1;
    }
    // With no host identity step running, the reader must have reported exactly once, accepted or
    // not.
    PELK_FUZZ_CHECK(g_reports.count == 1);
    // The user record may exist after a failed login too, so its text is checked before the
    // outcome is looked at.
    if (ctx->pstUserInfo != nullptr) {
        PELK_FUZZ_CHECK(terminated(ctx->pstUserInfo->szSessionId, CAUTH_SESSION_ID_SIZE));
    }
    if (g_reports.type == CLIENT_MSGTYPE_LOGIN_OK) {
        PELK_FUZZ_CHECK(ctx->uiStatus == CAUTH_STATUS_ACCEPTED && ctx->pstUserInfo != nullptr);
        return 1;
    }
    PELK_FUZZ_CHECK(g_reports.type == CLIENT_MSGTYPE_LOGIN_FAIL);
    return 0;
}

int form_reply(const uint8_t *data, size_t size) {
    CtxPtr ctx = login_ctx(0);
    PELK_FUZZ_CHECK(
        cauth_form_reply(ctx.get(), reinterpret_cast<const char *>(data), as_length(size)) == 0);
    // Unlike the binary login, this one has no later step that could take over the report.
    PELK_FUZZ_CHECK(g_reports.count == 1);
    if (const CauthPlugInInfo *info = ctx->pstPlugInInfo) {
        PELK_FUZZ_CHECK(terminated(info->szSessionId, CAUTH_SESSION_ID_SIZE));
        PELK_FUZZ_CHECK(terminated(info->szLocation, CAUTH_LOCATION_SIZE));
    }
    if (g_reports.type == CLIENT_MSGTYPE_LOGIN_OK) {
        // An accepted login must come with its plug-in record, whereas a failed one may lack it.
        PELK_FUZZ_CHECK(g_reports.code == AUTH_MSGCODE_LOGIN_OK && ctx->pstPlugInInfo != nullptr);
        return 1;
    }
    PELK_FUZZ_CHECK(g_reports.type == CLIENT_MSGTYPE_LOGIN_FAIL);
    return 0;
}

}  // namespace auth_fuzz
