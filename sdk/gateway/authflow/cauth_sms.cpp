/*
 * Sends the SMS code of a gateway login as an HTTP GET request. CAUTH_SMS_Proc reads the code from
 * the client's options and hands it to cauth_sms_send, which stores it in the context and has
 * CAUTH_Auth_SMSPack build the request from there. The packer also reads the user record, so
 * ctx->pstUserInfo has to be set before a code can be sent. The context's copy of the code is
 * wiped after the attempt, whatever its outcome, so a retry has to bring the code again.
 */
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "platform/bytes/secret_wipe.h"
#include "sdk/core/client/wsdk_client.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/gateway/auth/cauth_login.h"
#include "sdk/gateway/authflow/cauth_flow.h"
#include "sdk/gateway/authflow/cauth_flow_util.h"

using cauth_flow::fits;

namespace {

constexpr uint32_t kAuthTypeSms = 4;

// A code with CR, LF or another control byte is a typing or paste accident,
// never a code the gateway sent; it is refused rather than sent.
bool has_control_byte(const char *text) {
    for (const char *p = text; *p != '\0'; ++p) {
        // Plain char may be signed; without the cast a byte from 0x80 up would be negative, fall
        // below 0x20 and count as a control byte.
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

}  // namespace

// buf must hold CAUTH_REQUEST_SIZE bytes: its size is not passed in, and that much is cleared
// first. *length is written only on success and leaves out the terminating zero.
uint32_t CAUTH_Auth_SMSPack(CAuthCtx *ctx, char *buf, uint32_t *length) {
    if (ctx == nullptr || buf == nullptr || length == nullptr || ctx->pstUserInfo == nullptr) {
        return 1;
    }
    std::memset(buf, 0, CAUTH_REQUEST_SIZE);
    const char *code_text = ctx->szSmsCode;
    // The order matters: strnlen first shows that a zero byte lies inside the field, and only then
    // may has_control_byte walk up to it. An empty code passes both tests.
    if (strnlen(code_text, CAUTH_SMS_SIZE) >= CAUTH_SMS_SIZE || has_control_byte(code_text)) {
        return 1;
    }
    char os[cauth_flow::kOsLineSize] = {};
    char host[cauth_flow::kHostSize] = {};
    if (!cauth_flow::os_line(os) || !cauth_flow::gateway_host(ctx, host)) {
        return 1;
    }
    char code[CAUTH_ENC_PASSWORD_SIZE] = {};
    if (CAUTH_CheckClientUrlEncoding(code_text, code, sizeof(code)) != 0) {
        return 1;
    }
    const CauthUserInfo &u = *ctx->pstUserInfo;
    CauthSecretText<CAUTH_SESSION_ID_SIZE + 1> session_copy;
    char(&session)[CAUTH_SESSION_ID_SIZE + 1] = session_copy.text;
    // The copy stops at the field size even when the session id has no terminator; the target has
    // one byte more than the field.
    std::memcpy(session, u.szSessionId, strnlen(u.szSessionId, CAUTH_SESSION_ID_SIZE));
    int n = -1;
    // A nonzero uiRandomId goes into the query as the numeric SessionID, next to the user id: user
    // 1001 with random id 9 gives "UserID=1001&SessionID=9". With zero the query carries neither,
    // and the user id moves into the cookie. If that cookie line does not fit, n stays -1 for the
    // check at the end.
    if (u.uiRandomId != 0) {
        n = std::snprintf(buf, CAUTH_REQUEST_SIZE,
                          "%s/checkrdsverificationcode.html?VTID=%d&UserID=%d&SessionID=%d&"
                          "SMSCode=%s&SelectLanguage=2&%s%s%s%s%s%s%s%s",
                          "GET ", static_cast<int>(u.uiVtId), static_cast<int>(u.uiUserId),
                          static_cast<int>(u.uiRandomId), code, " HTTP/1.1\r\n",
                          CAUTH_BROWSER_HEADERS, os, "Host: ", host,
                          "\r\nCookie: JRV_SessionID=", session, "\r\n\r\n");
    } else {
        CauthSecretText<cauth_flow::kCookieSize> cookie_line;
        char(&cookie)[cauth_flow::kCookieSize] = cookie_line.text;
        // The leading CR LF ends the Host line, which is written without a line end of its own.
        if (fits(std::snprintf(cookie, sizeof(cookie), "\r\nCookie: UserID=%d&JRV_SessionID=%s;",
                               static_cast<int>(u.uiUserId), session),
                 sizeof(cookie))) {
            n = std::snprintf(buf, CAUTH_REQUEST_SIZE,
                              "%s/checkrdsverificationcode.html?VTID=%d&SMSCode=%s&"
                              "SelectLanguage=2&%s%s%s%s%s%s%s",
                              "GET ", static_cast<int>(u.uiVtId), code, " HTTP/1.1\r\n",
                              CAUTH_BROWSER_HEADERS, os, "Host: ", host, cookie, "\r\n\r\n");
        }
    }
    pelk::wipe_secret(code, sizeof(code));
    // snprintf returns the length the whole text needs, so a request that was cut short shows
    // here. The cut text may already hold the code and session, hence the wipe.
    if (!fits(n, CAUTH_REQUEST_SIZE)) {
        pelk::wipe_secret(buf, CAUTH_REQUEST_SIZE);
        return 1;
    }
    *length = static_cast<uint32_t>(n);
    return 0;
}

// A null or overlong code does not return early: it runs through the same wiping and failure
// report as a failed send. Only a null ctx returns at once, as there is nothing to wipe or report
// on.
uint32_t cauth_sms_send(CAuthCtx *ctx, const char *code) {
    if (ctx == nullptr) {
        return 1;
    }
    char request[CAUTH_REQUEST_SIZE] = {};
    uint32_t length = 0;
    uint32_t rc = 1;
    // A code longer than its field would be stored empty: refuse it instead.
    if (code != nullptr && strnlen(code, CAUTH_SMS_SIZE) < CAUTH_SMS_SIZE &&
        CAUTH_CTX_SetOPT(ctx, CAUTH_OPT_SMS_CODE, code) == 0) {
        const uint32_t auth_type = kAuthTypeSms;
        (void)CAUTH_CTX_SetOPT(ctx, CAUTH_OPT_AUTH_TYPE, &auth_type);
        if (CAUTH_Auth_SMSPack(ctx, request, &length) != 0) {
            DDM_LOG(kCauth, kError, "[%lu][Auth sms failed][reason:sms request pack error]");
        } else if (CAUTH_Auth_SendToGateway(ctx, CAUTH_SLOT_SMS, request, length) != 0) {
            DDM_LOG(kCauth, kError,
                    "[%lu][Auth sms failed][reason:send sms pack to gateway error]");
        } else {
            // Success means that the request was handed over without error; the gateway's verdict
            // on the code is not known here.
            rc = 0;
        }
    }
    pelk::wipe_secret(request, sizeof(request));
    pelk::wipe_secret(ctx->szSmsCode, sizeof(ctx->szSmsCode));
    if (rc != 0) {
        if (ctx->pstEvent != nullptr) {
            cauth_slot_close(CAUTH_SLOT_SMS);
        }
        if (ctx->pstClient != nullptr) {
            cauth_flow::report_direct(ctx, CLIENT_MSGTYPE_LOGIN_FAIL, AUTH_MSGCODE_LOGIN_FAIL);
        }
    }
    return rc;
}

uint32_t CAUTH_SMS_Proc(wsdk_client *client) {
    if (client == nullptr) {
        return 1;
    }
    auto *ctx = static_cast<CAuthCtx *>(client_get_ctx(client, SCHED_MOD_AUTH));
    if (ctx == nullptr) {
        return 1;
    }
    char code[CAUTH_SMS_SIZE + 1] = {};
    // The buffer has one zero byte more than the size given to the getter. A failed read is passed
    // on as a null code, so that cauth_sms_send reports the failure.
    const bool read = client_get_optval(client, CLIENT_OPT_SMS_CODE, code, CAUTH_SMS_SIZE) == 0;
    uint32_t rc = cauth_sms_send(ctx, read ? code : nullptr);
    pelk::wipe_secret(code, sizeof(code));
    return rc;
}
