/*
 * Turns the gateway's answer to a login, either a binary record or HTTP text, into a status, a
 * result code and filled records in the CAuthCtx, then reports the outcome and closes the request
 * slot. Both entry points take the slot from uiAuthType, refuse a context without an event table,
 * and clear the records before parsing, so nothing from an earlier login survives a new reply. The
 * binary path ends in a shared finishing step, or hands over to the host identity step without
 * reporting; the form path reports by itself. Helpers only change the context, except the two that
 * report, so the order is parse, set status and code, report, close.
 */
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/bytes/byte_io.h"
#include "sdk/gateway/auth/cauth_login.h"
#include "sdk/core/log/ddm_log.h"

namespace {

// Null until installed; the binary path tests it before calling it with the client id and 1.
cauth_hostid_start_fn g_hostid_start = nullptr;

// Status and code of a login reply, applied to the slot's report.
void finish(CAuthCtx *ctx, uint32_t slot) {
    // Runs before the status and code are read, so a change it makes to either one reaches the
    // report below.
    CAUTH_CheckCertInfo(ctx);
    uint32_t code = ctx->uiResultCode;
    // Failure is the default type; only the two accepted states below replace it. A running host
    // identity step therefore goes out with this type and its own code.
    uint32_t type = CLIENT_MSGTYPE_LOGIN_FAIL;
    switch (ctx->uiStatus) {
        case CAUTH_STATUS_ACCEPTED:
            type = CLIENT_MSGTYPE_LOGIN_OK;
            break;
        case CAUTH_STATUS_FAILED:
            // A refusal that keeps the user record still lets the client read it.
            if (code != AUTH_MSGCODE_REFUSED_KEEP_INFO) {
                cauth_free_user_info(ctx);
            }
            break;
        case CAUTH_STATUS_HOSTID_RUNNING:
            code = AUTH_MSGCODE_HOSTID_RUNNING;
            break;
        case CAUTH_STATUS_HOSTID_ACCEPTED:
            code = AUTH_MSGCODE_LOGIN_OK;
            type = CLIENT_MSGTYPE_LOGIN_OK;
            // The flag is only ever set while a login result is applied, so it has to be cleared
            // here and in the failed case. Left standing, it would send the next accepted binary
            // login into the host identity step even if that reply did not ask for it.
            ctx->uiFlags &= ~CAUTH_FLAG_HOSTID;
            break;
        case CAUTH_STATUS_HOSTID_FAILED:
            ctx->uiFlags &= ~CAUTH_FLAG_HOSTID;
            break;
        default:
            // A status outside the known set is turned into a plain failure, while the code
            // already in the context is kept and reported.
            ctx->uiStatus = CAUTH_STATUS_FAILED;
            break;
    }
    ctx->uiResultCode = code;
    cauth_report(ctx, slot, type, code);
}

// Only records the failure in the context; the caller still has to report it and close the slot.
void fail(CAuthCtx *ctx, uint32_t code) {
    ctx->uiStatus = CAUTH_STATUS_FAILED;
    ctx->uiResultCode = code;
}

// Records could not be allocated: report the failure and give up the slot
// rather than leave the login waiting for an answer that never comes.
uint32_t drop(CAuthCtx *ctx, uint32_t slot, uint32_t level, const char *reason) {
    // Reports directly instead of going through finish, so neither the certificate check nor the
    // release of the user record happens on this path.
    DDM_Log_File(DDM_MOD_CAUTH, level, "[%lu]%s", DDM_LOG_TAG, reason);
    fail(ctx, AUTH_MSGCODE_LOGIN_FAIL);
    cauth_report(ctx, slot, CLIENT_MSGTYPE_LOGIN_FAIL, AUTH_MSGCODE_LOGIN_FAIL);
    cauth_slot_close(slot);
    return 1;
}

// Takes the pointer by reference so that a new record lands in the context field itself. An
// existing record is reused but zeroed, and zeroing by memset means T must stay a plain data type.
// False means the allocation failed and the field is still null.
template <typename T>
bool ensure(T *&record) {
    if (record == nullptr) {
        record = static_cast<T *>(std::calloc(1, sizeof(T)));
        if (record == nullptr) {
            return false;
        }
    }
    std::memset(record, 0, sizeof(T));
    return true;
}

// Converts the user record image; the words and half-words that the gateway
// sends in network order are read through the cursor, the rest is copied.
bool read_user_record(pelk::ByteReader &r, size_t image_len, CauthUserInfo &u) {
    // Sized for the largest reply less its 4-byte mark and filled with zeros, so a shorter reply
    // leaves the missing tail as zero.
    uint8_t image[CAUTH_BINARY_REPLY_SIZE - 4] = {};
    if (image_len > sizeof(image) || !r.read_bytes(image, image_len)) {
        return false;
    }
    // The raw copy relies on CauthUserInfo having the layout of the image and being at least as
    // large. It must come before the assignments below, which replace the network-order numbers
    // with converted ones.
    std::memcpy(&u, image, sizeof(image));
    pelk::ByteReader w(image, sizeof(image));
    uint32_t words[9] = {};
    for (uint32_t &word : words) {
        if (!w.read_u32be(word)) {
            return false;
        }
    }
    uint32_t user_id = 0;
    uint16_t halves[4] = {};
    // The nine words cover bytes 0 to 35. Bytes 36 to 39 are stepped over and keep their raw
    // copied form, the user id is at 40, and the four half-words follow from 44 to 51.
    if (!w.skip(4) || !w.read_u32be(user_id)) {
        return false;
    }
    for (uint16_t &half : halves) {
        if (!w.read_u16be(half)) {
            return false;
        }
    }
    u.iResult = static_cast<int32_t>(words[0]);
    u.uiVtId = words[1];
    u.uiRandomId = words[2];
    u.uiVersionMs = words[3];
    u.uiVersionLs = words[4];
    u.uiGwHostIdStatus = words[5];
    u.uiUserHostIdStatus = words[6];
    u.uiHostCheckStatus = words[7];
    u.uiCacheCleanStatus = words[8];
    u.uiUserId = user_id;
    u.usPwAlarmNotice = halves[0];
    u.usPwAlarmTime = halves[1];
    u.usPwChangeAllowed = halves[2];
    u.usRefused = halves[3];
    // The session id came in as raw bytes, so its last byte is forced to zero before anything
    // reads it as a string.
    u.szSessionId[CAUTH_SESSION_ID_SIZE - 1] = '\0';
    return true;
}

void apply_login_result(CAuthCtx *ctx) {
    const CauthUserInfo &u = *ctx->pstUserInfo;
    if (u.uiUserHostIdStatus == 1) {
        ctx->uiFlags |= CAUTH_FLAG_HOSTID;
    }
    uint32_t code = AUTH_MSGCODE_LOGIN_OK;
    if (u.iResult >= 0) {
        ctx->uiStatus = CAUTH_STATUS_ACCEPTED;
    } else {
        (void)CAUTH_Auth_SRejcodeToCRejCode(0, u.iResult, &code);
        // First login and an expired or weak password still log the user in.
        ctx->uiStatus =
            (u.iResult == -11 || u.iResult == -12) ? CAUTH_STATUS_ACCEPTED : CAUTH_STATUS_FAILED;
    }
    // Checked last so that it overrides the result: a reply with iResult 0 and usRefused 1 ends as
    // failed, with the code translated from -100.
    if (u.usRefused == 1) {
        ctx->uiStatus = CAUTH_STATUS_FAILED;
        (void)CAUTH_Auth_SRejcodeToCRejCode(0, -100, &code);
    }
    ctx->uiResultCode = code;
}

size_t find(std::string_view text, std::string_view what, size_t from = 0) {
    return from > text.size() ? std::string_view::npos : text.find(what, from);
}

uint32_t leading_number(std::string_view text, size_t at) {
    // Decimal digits as atoi reads them, bounded to 32 bits.
    uint64_t v = 0;
    for (size_t i = at; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + static_cast<uint32_t>(text[i] - '0');
        // Checked after each digit, so the 64-bit value cannot wrap. "4294967296" gives 0, "123&x"
        // gives 123, and text with no digit at `at` gives 0.
        if (v > UINT32_MAX) {
            return 0;
        }
    }
    return static_cast<uint32_t>(v);
}

// Copies the whole piece or nothing: at most size - 1 bytes fit, and a longer piece leaves dst as
// it was instead of cutting it short.
void copy_piece(char *dst, size_t size, std::string_view piece) {
    if (piece.size() < size) {
        std::memcpy(dst, piece.data(), piece.size());
        dst[piece.size()] = '\0';
    }
}

// Session cookie and user ids of an accepted form login; false when the
// reply carries no usable cookie, with `cookie_seen` telling whether the
// Location line may still be taken.
bool read_session(CAuthCtx *ctx, std::string_view text, bool &cookie_seen) {
    static constexpr std::string_view kCookie = "JRV_SessionID=";
    size_t at = find(text, kCookie);
    cookie_seen = at != std::string_view::npos;
    if (!cookie_seen) {
        return false;
    }
    size_t start = at + kCookie.size();
    // A cookie without this ending counts as seen but unusable, which also keeps the caller from
    // taking the Location line.
    size_t end = find(text, "; secure", start);
    if (end == std::string_view::npos) {
        return false;
    }
    std::string_view sid = text.substr(start, end - start);
    copy_piece(ctx->pstPlugInInfo->szSessionId, CAUTH_SESSION_ID_SIZE, sid);
    copy_piece(ctx->pstUserInfo->szSessionId, CAUTH_SESSION_ID_SIZE, sid);

    uint32_t user_id = 0;
    uint32_t random_id = 0;
    size_t q = find(text, "?UserID=");
    if (q != std::string_view::npos) {
        user_id = leading_number(text, q + 8);
        // Searched from the "?UserID=" match onwards, so a random id earlier in the text is not
        // picked up. The offsets 8, 10 and 7 are the lengths of the searched keys.
        size_t r = find(text, "&RandomID=", q);
        if (r != std::string_view::npos) {
            random_id = leading_number(text, r + 10);
        }
    } else if (size_t p = find(text, "UserID="); p != std::string_view::npos) {
        user_id = leading_number(text, p + 7);
    }
    ctx->pstPlugInInfo->uiUserId = user_id;
    ctx->pstPlugInInfo->uiRandomId = random_id;
    ctx->pstUserInfo->uiUserId = user_id;
    ctx->pstUserInfo->uiRandomId = random_id;
    return true;
}

void read_location(CAuthCtx *ctx, std::string_view text) {
    static constexpr std::string_view kLocation = "Location: ";
    size_t at = find(text, kLocation);
    if (at == std::string_view::npos) {
        return;
    }
    size_t start = at + kLocation.size();
    // The line must be complete: without its line end the field stays empty.
    size_t end = find(text, "\r\n", start);
    if (end == std::string_view::npos) {
        return;
    }
    copy_piece(ctx->pstPlugInInfo->szLocation, CAUTH_LOCATION_SIZE,
               text.substr(start, end - start));
    DDM_LOG(kCauth, kInfo, "[%lu][PlugIn auth receive][get location info success]");
}

void read_script_location(CAuthCtx *ctx, std::string_view text) {
    // The Location header wins; the script is consulted only when the header gave nothing. From
    // top.location.href="/a.html" the piece taken is /a.html, from the first slash up to the
    // closing quote.
    if (ctx->pstPlugInInfo->szLocation[0] != '\0') {
        return;
    }
    size_t at = find(text, "top.location.href=");
    if (at == std::string_view::npos) {
        return;
    }
    size_t start = find(text, "/", at);
    if (start == std::string_view::npos) {
        return;
    }
    size_t end = find(text, "\"", start);
    if (end == std::string_view::npos) {
        return;
    }
    copy_piece(ctx->pstPlugInInfo->szLocation, CAUTH_LOCATION_SIZE,
               text.substr(start, end - start));
}

}  // namespace

void cauth_set_hostid_start(cauth_hostid_start_fn start) {
    g_hostid_start = start;
}

uint32_t cauth_binary_reply(CAuthCtx *ctx, const uint8_t *data, int32_t length) {
    if (ctx == nullptr) {
        DDM_LOG(kCauth, kInfo, "[%lu][Auth receive failed][reason:invalid parameter]");
        return 1;
    }
    // Kept in a local because uiAuthType may be switched to the host identity slot below, while
    // the report and the close must still name the slot this reply came in on.
    const uint32_t slot = ctx->uiAuthType;
    DDM_LOG(kCauth, kInfo, "[%lu][Auth receive ok][auth type %d]", static_cast<int>(slot));
    if (ctx->pstEvent == nullptr || slot >= CAUTH_EVENT_SLOTS) {
        DDM_LOG(kCauth, kInfo, "[%lu][Auth receive failed][reason:system error]");
        return 1;
    }
    if (length <= 0 || data == nullptr) {
        DDM_LOG(kCauth, kError, "[%lu][Auth receive failed][reason:receive error]");
        fail(ctx, AUTH_MSGCODE_LOGIN_FAIL);
    } else if (slot > 2 && slot != CAUTH_SLOT_SMS) {
        ctx->uiStatus = CAUTH_STATUS_FAILED;
    } else if (!ensure(ctx->pstUserInfo)) {
        return drop(ctx, slot, DDM_LOG_INFO, "[Auth receive failed][reason:malloc error]");
    } else {
        const auto len = static_cast<size_t>(length);
        pelk::ByteReader r(data, len);
        uint32_t mark = 0;
        // The tests run in order: the length bounds first, then the mark, whose reading moves the
        // cursor past 4 bytes, so the record is the remaining len - 4.
        if (len < CAUTH_BINARY_REPLY_MIN || len > CAUTH_BINARY_REPLY_SIZE || !r.read_u32be(mark) ||
            mark != CAUTH_REPLY_MARK || !read_user_record(r, len - 4, *ctx->pstUserInfo)) {
            DDM_LOG(kCauth, kError, "[%lu][Auth receive failed][reason:master auth error]");
            fail(ctx, AUTH_MSGCODE_LOGIN_FAIL);
        } else {
            CAUTH_Do_CacheCleanFlag(ctx);
            apply_login_result(ctx);
            if ((ctx->uiFlags & CAUTH_FLAG_HOSTID) != 0 && ctx->uiStatus == CAUTH_STATUS_ACCEPTED) {
                // The login is not over: the host identity step reports it.
                ctx->uiStatus = CAUTH_STATUS_HOSTID_RUNNING;
                // Later handling goes by this slot, which is given the callback of the login slot
                // so that the final result reaches the same receiver.
                ctx->uiAuthType = CAUTH_SLOT_HOSTID;
                (void)CAUTH_Auth_RegMsgCB(ctx, CAUTH_SLOT_HOSTID, g_stCauthEvent[slot].pfnCallback);
                if (g_hostid_start != nullptr) {
                    g_hostid_start(cauth_client_id(ctx), 1);
                }
                DDM_LOG(kCauth, kInfo, "[%lu][Auth recv][hostid auth start is %d]",
                        static_cast<int>(ctx->uiAuthType));
                cauth_slot_close(slot);
                return 0;
            }
        }
    }
    finish(ctx, slot);
    cauth_slot_close(slot);
    return 0;
}

uint32_t cauth_form_reply(CAuthCtx *ctx, const char *text_in, int32_t length) {
    if (ctx == nullptr) {
        DDM_LOG(kCauth, kInfo, "[%lu][Auth receive failed][reason:invalid parameter]");
        return 1;
    }
    const uint32_t slot = ctx->uiAuthType;
    DDM_LOG(kCauth, kInfo, "[%lu][Auth receive][auth type %d]", static_cast<int>(slot));
    if (ctx->pstEvent == nullptr || slot >= CAUTH_EVENT_SLOTS) {
        DDM_LOG(kCauth, kInfo, "[%lu][Auth receive failed][reason:system error]");
        return 1;
    }
    if (length <= 0 || text_in == nullptr) {
        DDM_LOG(kCauth, kError, "[%lu][Auth receive failed][reason:receive error]");
        fail(ctx, AUTH_MSGCODE_LOGIN_FAIL);
    } else if (slot > 2 && slot != CAUTH_SLOT_SMS) {
        fail(ctx, AUTH_MSGCODE_FORM_FAIL);
    } else if (!ensure(ctx->pstUserInfo)) {
        return drop(ctx, slot, DDM_LOG_INFO,
                    "[PlugIn auth receive failed][reason:user conf malloc error]");
    } else if (!ensure(ctx->pstPlugInInfo)) {
        return drop(ctx, slot, DDM_LOG_ERROR, "[PlugIn auth receive failed][reason:malloc error]");
    } else {
        // The text ends at its first zero, as the reply is read as a string.
        std::string_view text(text_in, strnlen(text_in, static_cast<size_t>(length)));
        size_t found = find(text, "HTTP/1.1 302 Found");
        bool take_location = true;
        // A redirect to the login page again means the credentials were not accepted. Its Location
        // is still stored, since take_location stays true.
        if (found != std::string_view::npos &&
            find(text, "/relogin.html", found) != std::string_view::npos) {
            fail(ctx, AUTH_MSGCODE_FORM_FAIL);
        } else {
            bool cookie_seen = false;
            if (read_session(ctx, text, cookie_seen)) {
                ctx->uiStatus = CAUTH_STATUS_ACCEPTED;
                ctx->uiResultCode = AUTH_MSGCODE_LOGIN_OK;
                DDM_LOG(kCauth, kInfo, "[%lu][PlugIn auth receive][get plugIn conf info]");
            } else {
                fail(ctx, AUTH_MSGCODE_FORM_FAIL);
                take_location = !cookie_seen;
            }
        }
        if (take_location) {
            read_location(ctx, text);
        }
        read_script_location(ctx, text);
    }
    // Each path that gets here has set accepted or failed, so one report goes out. Unlike finish,
    // this leaves the user record in place after a failure.
    if (ctx->uiStatus == CAUTH_STATUS_ACCEPTED) {
        cauth_report(ctx, slot, CLIENT_MSGTYPE_LOGIN_OK, ctx->uiResultCode);
    } else if (ctx->uiStatus == CAUTH_STATUS_FAILED) {
        cauth_report(ctx, slot, CLIENT_MSGTYPE_LOGIN_FAIL, ctx->uiResultCode);
    }
    cauth_slot_close(slot);
    return 0;
}
