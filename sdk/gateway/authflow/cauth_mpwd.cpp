/*
 * Changes a user's password at the gateway and reports the outcome to the client layer. The old
 * and new password are read from the client's options, stored in the context, encoded into a form
 * POST and wiped again once the send has been tried. The reply arrives later in a callback, which
 * turns its text into a result code and may update the password policy in the user info. A request
 * that could not be sent, a failed read and a missing answer each report a code of their own
 * accord, so the waiting user hears back.
 */
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/bytes/secret_wipe.h"
#include "sdk/core/client/wsdk_client.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/gateway/auth/cauth_login.h"
#include "sdk/gateway/authflow/cauth_flow.h"
#include "sdk/gateway/authflow/cauth_flow_util.h"

using cauth_flow::fits;

namespace {

// Each header line here ends in a line break, because the request format puts "Host: " directly
// after this text.
constexpr const char *kModifyHeaders =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/msword, "
    "application/vnd.ms-excel, application/vnd.ms-powerpoint, */*\r\nUser-Agent: JRV3000\r\n";
// Gateway code for "failed for any other reason".
constexpr int32_t kPwdOtherFailure = 7;

// The number right after `literal` in `text` (atoi rules: optional sign, then
// digits, stopping at the first other byte); false when the literal is absent.
bool number_after(std::string_view text, std::string_view literal, int32_t &out) {
    size_t at = text.find(literal);
    if (at == std::string_view::npos) {
        return false;
    }
    // Blanks after the literal are skipped, and a literal with no digits behind it still counts as
    // found, with the value 0.
    size_t i = at + literal.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, so value is at most INT32_MAX before the next multiplication
        // and the 64-bit product cannot overflow. "99999999999" gives 2147483647, and with a minus
        // sign -2147483647.
        if (value > INT32_MAX) {
            value = INT32_MAX;  // saturate rather than wrap on a hostile number
        }
    }
    out = static_cast<int32_t>(negative ? -value : value);
    return true;
}

// Leaves the field as it was when the literal is absent, so a reply that names only some policy
// values keeps the others.
void set_policy(std::string_view text, std::string_view literal, uint32_t &field) {
    int32_t value = 0;
    if (number_after(text, literal, value)) {
        field = static_cast<uint32_t>(value);
    }
}

// Percent-encodes a password for the form body; false when it does not fit.
bool encode(const char *text, char (&out)[CAUTH_ENC_PASSWORD_SIZE]) {
    std::memset(out, 0, sizeof(out));
    return CAUTH_CheckUrlEncoding(text, out, sizeof(out)) == 0;
}

// Clears only the context's copies; the encoded and formatted copies are wiped by the functions
// that made them.
void wipe_passwords(CAuthCtx *ctx) {
    pelk::wipe_secret(ctx->szPassword, sizeof(ctx->szPassword));
    pelk::wipe_secret(ctx->szNewPassword, sizeof(ctx->szNewPassword));
}

}  // namespace

// Builds the complete POST in buf, which must hold CAUTH_REQUEST_SIZE bytes. On success buf
// contains both passwords and the caller has to wipe it, as cauth_mpwd_send does; on failure after
// the argument check it is wiped here and length stays unwritten.
uint32_t CAUTH_ModifyPasswd_RequestPack(CAuthCtx *ctx, char *buf, uint32_t *length) {
    if (ctx == nullptr || buf == nullptr || length == nullptr || ctx->pstUserInfo == nullptr) {
        return 1;
    }
    std::memset(buf, 0, CAUTH_REQUEST_SIZE);
    const CauthUserInfo &u = *ctx->pstUserInfo;
    char host[cauth_flow::kHostSize] = {};
    // Not initialized here because encode clears each buffer before filling it. If an earlier step
    // fails, the buffers are never read, only wiped.
    char old_pw[CAUTH_ENC_PASSWORD_SIZE];
    char new_pw[CAUTH_ENC_PASSWORD_SIZE];
    CauthSecretText<CAUTH_SESSION_ID_SIZE + 1> session_copy;
    char(&session)[CAUTH_SESSION_ID_SIZE + 1] = session_copy.text;
    std::memcpy(session, u.szSessionId, strnlen(u.szSessionId, CAUTH_SESSION_ID_SIZE));
    char body[CAUTH_REQUEST_SIZE] = {};
    CauthSecretText<cauth_flow::kCookieSize + 1> cookie_line;
    char(&cookie)[cauth_flow::kCookieSize + 1] = cookie_line.text;
    bool ok = cauth_flow::gateway_host(ctx, host) && encode(ctx->szPassword, old_pw) &&
              encode(ctx->szNewPassword, new_pw);
    int body_len = -1;
    // As in the logout request, a random id of 0 moves the user id from the form fields to the
    // cookie. The cookie name changes too: SessionID with a random id, JRV_SessionID without one.
    if (ok && u.uiRandomId != 0) {
        body_len = std::snprintf(
            body, sizeof(body),
            "OldPassword=%s&NewPassword=%s&ReNewPassword=%s&UserID=%d&SessionID=%d&", old_pw,
            new_pw, new_pw, static_cast<int>(u.uiUserId), static_cast<int>(u.uiRandomId));
        ok = fits(body_len, sizeof(body)) &&
             fits(std::snprintf(cookie, sizeof(cookie), "\r\nCookie: SessionID=%s", session),
                  sizeof(cookie));
    } else if (ok) {
        body_len =
            std::snprintf(body, sizeof(body), "OldPassword=%s&NewPassword=%s&ReNewPassword=%s&",
                          old_pw, new_pw, new_pw);
        ok = fits(body_len, sizeof(body)) &&
             fits(std::snprintf(cookie, sizeof(cookie), "\r\nCookie: UserID=%d&JRV_SessionID=%s;",
                                static_cast<int>(u.uiUserId), session),
                  sizeof(cookie));
    }
    int n = -1;
    if (ok) {
        // The body is formatted first because its length goes into the header. With passwords "a"
        // and "b", if encoding leaves them unchanged, and no random id, the body is
        // "OldPassword=a&NewPassword=b&ReNewPassword=b&" and Content-Length is 44. The cookie text
        // brings the line break that ends the Content-Length line.
        n = std::snprintf(buf, CAUTH_REQUEST_SIZE, "POST %s%s%s%s%s%s%d%s%s%s", "/modifypw.html",
                          " HTTP/1.1\r\n", kModifyHeaders, "Host: ", host,
                          "\r\nContent-Length: ", body_len, cookie, "\r\n\r\n", body);
        ok = fits(n, CAUTH_REQUEST_SIZE);
    }
    // These copies are wiped on success and failure alike, which is why the steps above only clear
    // ok instead of returning early.
    pelk::wipe_secret(old_pw, sizeof(old_pw));
    pelk::wipe_secret(new_pw, sizeof(new_pw));
    pelk::wipe_secret(body, sizeof(body));
    if (!ok) {
        pelk::wipe_secret(buf, CAUTH_REQUEST_SIZE);
        return 1;
    }
    *length = static_cast<uint32_t>(n);
    return 0;
}

// Turns the reply text into uiResultCode. "ulResult=OK" wins over any error code in the same text;
// otherwise the number after "ulErrorCode=" is used, and a reply that has neither counts as code
// 7. The text is read up to length or its first zero byte, whichever comes first.
void CAUTH_ModifyPasswd_ParseResult(CAuthCtx *ctx, const char *text, size_t length) {
    if (ctx == nullptr) {
        return;
    }
    int32_t code = kPwdOtherFailure;
    if (text != nullptr) {
        const std::string_view t(text, strnlen(text, length));
        int32_t found = 0;
        if (t.find("ulResult=OK") != std::string_view::npos) {
            code = 0;
        } else if (!number_after(t, "ulErrorCode=", found)) {
            // An error code is accepted only with user info present and, if the random id is set,
            // with "&UserID=" in the text. With a random id, "ulErrorCode=3&minlen=8&UserID=5"
            // gives code 3 and a minimum length of 8; without the "&UserID=5" it gives code 7 and
            // the policy stays unchanged.
            code = kPwdOtherFailure;
        } else if (ctx->pstUserInfo == nullptr || (ctx->pstUserInfo->uiRandomId != 0 &&
                                                   t.find("&UserID=") == std::string_view::npos)) {
            code = kPwdOtherFailure;
        } else {
            code = found;
            CauthUserInfo &u = *ctx->pstUserInfo;
            set_policy(t, "minlen=", u.uiPolicyMinLen);
            set_policy(t, "maxlen=", u.uiPolicyMaxLen);
            set_policy(t, "namediff=", u.uiPolicyNameDiff);
            set_policy(t, "complexity=", u.uiPolicyComplexity);
        }
    }
    // Preset to the general failure, since the return value of the mapping is ignored and the
    // result must hold a defined code in any case.
    uint32_t mapped = AUTH_MSGCODE_MODIFYPWD_FAIL;
    (void)CAUTH_Auth_SRejcodeToCRejCode(1, code, &mapped);
    ctx->uiResultCode = mapped;
}

int32_t CAUTH_ModifyPasswd_RecvDataMsgCB(uint32_t /*channel_id*/, uint32_t /*events*/,
                                         void *context) {
    auto *ctx = static_cast<CAuthCtx *>(context);
    if (ctx == nullptr || ctx->pstEvent == nullptr) {
        return 1;
    }
    uint8_t reply[CAUTH_FORM_REPLY_SIZE] = {};
    // With no connection in the slot n becomes -1, which takes the same path as a failed read.
    NetcSocket *sock = g_stCauthEvent[CAUTH_SLOT_MODIFY_PWD].pstSock;
    // The text reader keeps the last byte for the terminating zero.
    int32_t n = sock == nullptr ? -1 : cauth_read_reply(sock, reply, sizeof(reply), false);
    // The reply has been read by now, so the slot is released before parsing and reporting, on the
    // failure path as well.
    cauth_slot_close(CAUTH_SLOT_MODIFY_PWD);
    if (n <= 0) {
        // The user waits for an answer: a failed read is a failed change.
        DDM_LOG(kCauth, kError, "[%lu][Auth password failed][reason:receive error]");
        ctx->uiResultCode = AUTH_MSGCODE_MODIFYPWD_FAIL;
        cauth_flow::report_direct(ctx, CLIENT_MSGTYPE_MODIFY_PWD, AUTH_MSGCODE_MODIFYPWD_FAIL);
        return 1;
    }
    CAUTH_ModifyPasswd_ParseResult(ctx, reinterpret_cast<const char *>(reply),
                                   static_cast<size_t>(n));
    pelk::wipe_secret(reply, sizeof(reply));
    cauth_flow::report_direct(ctx, CLIENT_MSGTYPE_MODIFY_PWD, ctx->uiResultCode);
    return 0;
}

void cauth_mpwd_no_answer(CAuthCtx *ctx) {
    // Comes before the null test, so the connection is released even when no context is left to
    // report for.
    cauth_slot_close(CAUTH_SLOT_MODIFY_PWD);
    if (ctx == nullptr) {
        return;
    }
    // Not the failed change's code: the gateway may have made the change.
    DDM_LOG(kCauth, kError, "[%lu][Auth password failed][reason:no answer]");
    ctx->uiResultCode = AUTH_MSGCODE_MODIFYPWD_NO_ANSWER;
    cauth_flow::report_direct(ctx, CLIENT_MSGTYPE_MODIFY_PWD, AUTH_MSGCODE_MODIFYPWD_NO_ANSWER);
}

// Returns 0 when the request has gone out, not when the password has changed; that result is
// reported later by the receive callback or by cauth_mpwd_no_answer. With a valid context, a
// failure is reported here before the return.
uint32_t cauth_mpwd_send(CAuthCtx *ctx, const char *old_password, const char *new_password) {
    if (ctx == nullptr) {
        return 1;
    }
    char request[CAUTH_REQUEST_SIZE] = {};
    uint32_t length = 0;
    uint32_t rc = 1;
    // A password longer than its field would be stored empty: refuse it instead.
    if (old_password == nullptr || new_password == nullptr ||
        strnlen(old_password, CAUTH_PASSWORD_SIZE) >= CAUTH_PASSWORD_SIZE ||
        strnlen(new_password, CAUTH_PASSWORD_SIZE) >= CAUTH_PASSWORD_SIZE ||
        CAUTH_CTX_SetOPT(ctx, CAUTH_OPT_PASSWORD, old_password) != 0 ||
        CAUTH_CTX_SetOPT(ctx, CAUTH_OPT_NEW_PASSWORD, new_password) != 0) {
        DDM_LOG(kCauth, kError, "[%lu][Auth password failed][reason:invalid password]");
    } else {
        DDM_LOG(kCauth, kInfo, "[%lu][Auth password process][start]");
        if (CAUTH_ModifyPasswd_RequestPack(ctx, request, &length) == 0 &&
            CAUTH_Auth_SendToGateway(ctx, CAUTH_SLOT_MODIFY_PWD, request, length) == 0) {
            rc = 0;
        }
    }
    pelk::wipe_secret(request, sizeof(request));
    // Done whether or not the send worked, so the context does not keep the passwords while
    // waiting for the reply. Another attempt has to supply both again.
    wipe_passwords(ctx);
    if (rc != 0) {
        cauth_slot_close(CAUTH_SLOT_MODIFY_PWD);
        ctx->uiResultCode = AUTH_MSGCODE_MODIFYPWD_FAIL;
        cauth_flow::report_direct(ctx, CLIENT_MSGTYPE_MODIFY_PWD, AUTH_MSGCODE_MODIFYPWD_FAIL);
    }
    return rc;
}

// Without a client or a context it returns 1 and reports nothing, as the report needs the context
// to find the client id.
uint32_t CAUTH_Mpwd_Proc(wsdk_client *client) {
    if (client == nullptr) {
        return 1;
    }
    auto *ctx = static_cast<CAuthCtx *>(client_get_ctx(client, SCHED_MOD_AUTH));
    if (ctx == nullptr) {
        return 1;
    }
    // One byte more than the field, so that a text always ends in a zero.
    char old_pw[CAUTH_PASSWORD_SIZE + 1] = {};
    char new_pw[CAUTH_PASSWORD_SIZE + 1] = {};
    const bool read =
        client_get_optval(client, CLIENT_OPT_PASSWORD, old_pw, CAUTH_PASSWORD_SIZE) == 0 &&
        client_get_optval(client, CLIENT_OPT_NEW_PASSWORD, new_pw, CAUTH_PASSWORD_SIZE) == 0;
    // If either option cannot be read, both passwords are passed as null. The send function then
    // refuses them and reports the failed change, so this case needs no report of its own.
    uint32_t rc = cauth_mpwd_send(ctx, read ? old_pw : nullptr, read ? new_pw : nullptr);
    pelk::wipe_secret(old_pw, sizeof(old_pw));
    pelk::wipe_secret(new_pw, sizeof(new_pw));
    return rc;
}
