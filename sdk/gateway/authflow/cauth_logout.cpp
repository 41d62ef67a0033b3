/*
 * Ends a client's session: it tells the gateway with a GET for logout.html, then starts the local
 * exit through CADM. The request is built from the user info, sent on the logout slot and wiped,
 * and the slot is closed without waiting for an answer. The outcome of the send is kept in the
 * context's status and does not stop the exit. A separate handler later reports the finished
 * logout and sends the closing exit code.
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

// The session id text of the user info, terminated even when it fills its field.
void session_text(const CauthUserInfo &u, char (&out)[CAUTH_SESSION_ID_SIZE + 1]) {
    // No zero is written here, so the text ends properly only if the bytes of out are zero
    // beforehand; its extra byte leaves room for that zero when the id fills the field.
    std::memcpy(out, u.szSessionId, strnlen(u.szSessionId, CAUTH_SESSION_ID_SIZE));
}

}  // namespace

// buf must hold CAUTH_REQUEST_SIZE bytes, as it is cleared to that size first. The length is
// written only on success, so a caller must not use it after a return of 1.
uint32_t CAUTH_Auth_LogOutPack(CAuthCtx *ctx, char *buf, uint32_t *length) {
    if (ctx == nullptr || buf == nullptr || length == nullptr || ctx->pstUserInfo == nullptr) {
        return 1;
    }
    std::memset(buf, 0, CAUTH_REQUEST_SIZE);
    char os[cauth_flow::kOsLineSize] = {};
    if (!cauth_flow::os_line(os)) {
        return 1;
    }
    const CauthUserInfo &u = *ctx->pstUserInfo;
    CauthSecretText<CAUTH_SESSION_ID_SIZE + 1> session_copy;
    char(&session)[CAUTH_SESSION_ID_SIZE + 1] = session_copy.text;
    session_text(u, session);
    // With a sub path the request line starts with that path and the Host header takes the
    // context's host name; without one the host is parsed from the gateway address, and a failed
    // parse ends the build.
    const bool sub = ctx->szSubPath[0] != '\0';
    char host[cauth_flow::kHostSize] = {};
    if (sub) {
        std::memcpy(host, ctx->szHostName, strnlen(ctx->szHostName, sizeof(host) - 1));
    } else if (!cauth_flow::gateway_host(ctx, host)) {
        return 1;
    }
    // The formats below use %d, so the ids are cast to int to match.
    const int vtid = static_cast<int>(u.uiVtId);
    const int user_id = static_cast<int>(u.uiUserId);
    const int random_id = static_cast<int>(u.uiRandomId);
    int n = -1;
    // The random id decides where the user is named. If it is set, UserID and SessionID go into
    // the query and the cookie carries just JRV_SessionID. If it is 0, the query keeps only VTID
    // and the language, and the user id moves to the cookie: user 42 with VTID 3 gives
    // "/logout.html?VTID=3&SelectLanguage=2&" and "Cookie: UserID=42&JRV_SessionID=...;".
    if (u.uiRandomId != 0) {
        if (sub) {
            n = std::snprintf(buf, CAUTH_REQUEST_SIZE,
                              "%s%s/logout.html?VTID=%d&UserID=%d&SessionID=%d&SelectLanguage=2&"
                              "%s%s%s%s%s%s%s%s",
                              "GET ", ctx->szSubPath, vtid, user_id, random_id, " HTTP/1.1\r\n",
                              CAUTH_BROWSER_HEADERS, os, "Host: ", host,
                              "\r\nCookie: JRV_SessionID=", session, "\r\n\r\n");
        } else {
            n = std::snprintf(buf, CAUTH_REQUEST_SIZE,
                              "%s/logout.html?VTID=%d&UserID=%d&SessionID=%d&SelectLanguage=2&"
                              "%s%s%s%s%s%s%s%s",
                              "GET ", vtid, user_id, random_id, " HTTP/1.1\r\n",
                              CAUTH_BROWSER_HEADERS, os, "Host: ", host,
                              "\r\nCookie: JRV_SessionID=", session, "\r\n\r\n");
        }
    } else {
        CauthSecretText<cauth_flow::kCookieSize> cookie_line;
        char(&cookie)[cauth_flow::kCookieSize] = cookie_line.text;
        // The text starts with its own line break because it is placed directly after the host
        // name, whose header line has not been ended yet.
        if (!fits(std::snprintf(cookie, sizeof(cookie), "\r\nCookie: UserID=%d&JRV_SessionID=%s;",
                                user_id, session),
                  sizeof(cookie))) {
            return 1;
        }
        if (sub) {
            n = std::snprintf(buf, CAUTH_REQUEST_SIZE,
                              "%s%s/logout.html?VTID=%d&SelectLanguage=2&%s%s%s%s%s%s%s", "GET ",
                              ctx->szSubPath, vtid, " HTTP/1.1\r\n", CAUTH_BROWSER_HEADERS, os,
                              "Host: ", host, cookie, "\r\n\r\n");
        } else {
            n = std::snprintf(buf, CAUTH_REQUEST_SIZE,
                              "%s/logout.html?VTID=%d&SelectLanguage=2&%s%s%s%s%s%s%s", "GET ",
                              vtid, " HTTP/1.1\r\n", CAUTH_BROWSER_HEADERS, os, "Host: ", host,
                              cookie, "\r\n\r\n");
        }
    }
    if (!fits(n, CAUTH_REQUEST_SIZE)) {
        // A cut request may already hold the session id, so the buffer is wiped before the failure
        // is returned.
        pelk::wipe_secret(buf, CAUTH_REQUEST_SIZE);
        return 1;
    }
    *length = static_cast<uint32_t>(n);
    return 0;
}

uint32_t cauth_logout_send(CAuthCtx *ctx) {
    if (ctx == nullptr) {
        return 1;
    }
    char request[CAUTH_REQUEST_SIZE] = {};
    uint32_t length = 0;
    // Starts as a failure and becomes 0 only after both the build and the send have worked, so the
    // cleanup below can be shared by all three outcomes.
    uint32_t rc = 1;
    if (CAUTH_Auth_LogOutPack(ctx, request, &length) != 0) {
        DDM_LOG(kCauth, kError, "[%lu][Auth logout failed][reason:login out pack error]");
    } else if (CAUTH_Auth_SendToGateway(ctx, CAUTH_SLOT_LOGOUT, request, length) != 0) {
        DDM_LOG(kCauth, kError,
                "[%lu][Auth logout failed][reason:login out send to gateway error]");
    } else {
        rc = 0;
    }
    // Nothing reads a logout answer: keeping the connection would only hold
    // its descriptor and TLS session until the next logout.
    cauth_slot_close(CAUTH_SLOT_LOGOUT);
    pelk::wipe_secret(request, sizeof(request));
    ctx->uiStatus = rc == 0 ? CAUTH_STATUS_LOGOUT_SENT : CAUTH_STATUS_LOGOUT_FAILED;
    return rc;
}

uint32_t CAUTH_Logout_Proc(wsdk_client *client) {
    if (client == nullptr) {
        return 1;
    }
    auto *ctx = static_cast<CAuthCtx *>(client_get_ctx(client, SCHED_MOD_AUTH));
    if (ctx != nullptr) {
        (void)cauth_logout_send(ctx);
    }
    // The exit runs even when the gateway could not be told, or when no login
    // ever made a context: the client is logged out locally either way.
    cauth_flow::exit_send(client, BIZCTL_EXIT_START);
    // This tells only whether there was a context. A send that failed still gives 0 here and shows
    // up as CAUTH_STATUS_LOGOUT_FAILED in the context.
    return ctx != nullptr ? 0 : 1;
}

// Works from the client id alone and needs no auth context, so it also completes the exit of a
// client that never logged in.
void CAUTH_Logout_ExitOk(wsdk_client *client) {
    if (client == nullptr) {
        return;
    }
    cauth_flow::report_direct_id(client->id, CLIENT_MSGTYPE_LOGOUT, AUTH_MSGCODE_LOGOUT_DONE);
    cauth_flow::exit_send(client, BIZCTL_EXIT_END);
    DDM_LOG(kCauth, kInfo, "[%lu][Auth process][auth moudle exit success]");
}
