#include <openssl/crypto.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/gateway/authflow/cauth_flow.h"
#include "sdk/gateway/authflow/cauth_flow_util.h"
#include "sdk/gateway/auth/cauth_login.h"
#include "sdk/core/log/ddm_log.h"

namespace {

constexpr std::array<uint8_t, 8> kMarks = {0x34, 0x56, 0xDB, 0xCA, 0xAB, 0xCD, 0x34, 0x56};
constexpr size_t kAnswerSize = 1024;
constexpr size_t kAnswerCodeOffset = 12;
constexpr uint32_t kNoMarks = 1;

// Packets sent in the running exchange (slot 3 is one per process, like the
// request table it belongs to).
std::atomic<uint32_t> g_rounds{0};

void put_u32be(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Ends the step with status 6 and (3, code).
uint32_t step_failed(CAuthCtx *ctx, uint32_t code, const char *reason) {
    ctx->uiStatus = CAUTH_STATUS_HOSTID_FAILED;
    ctx->uiResultCode = code;
    ctx->uiFlags &= ~CAUTH_FLAG_HOSTID;
    cauth_report(ctx, CAUTH_SLOT_HOSTID, CLIENT_MSGTYPE_LOGIN_FAIL, code);
    cauth_slot_close(CAUTH_SLOT_HOSTID);
    g_rounds = 0;
    DDM_LOG(kCauth, kError, "[%lu][Auth hostid failed][reason:%s]", reason);
    return 1;
}

// Builds and sends one packet of `kind` on slot 3.
uint32_t send_packet(CAuthCtx *ctx, uint16_t kind) {
    if (g_rounds.load() >= CAUTH_HOSTID_MAX_ROUNDS) {
        return step_failed(ctx, AUTH_MSGCODE_LOGIN_FAIL, "too many hostid rounds");
    }
    uint8_t packet[CAUTH_HOSTID_PACKET_SIZE] = {};
    uint32_t length = 0;
    if (CAUTH_HID_VerifySubmitIDPack(ctx, kind, packet, &length) != 0) {
        return step_failed(ctx, AUTH_MSGCODE_LOGIN_FAIL, "invalid auth info");
    }
    if (CAUTH_Auth_SendToGateway(ctx, CAUTH_SLOT_HOSTID, reinterpret_cast<const char *>(packet),
                                 length) != 0) {
        DDM_LOG(kCauth, kError,
                "[%lu][Auth hostid failed][reason:send hostid auth pack verify hostid error]");
        return step_failed(ctx, AUTH_MSGCODE_LOGIN_FAIL, "invalid auth info");
    }
    ++g_rounds;
    return 0;
}

// The end of an exchange, reported by status as a login reply is.
void finish(CAuthCtx *ctx) {
    CAUTH_CheckCertInfo(ctx);
    uint32_t type = CLIENT_MSGTYPE_LOGIN_FAIL;
    switch (ctx->uiStatus) {
        case CAUTH_STATUS_HOSTID_ACCEPTED:
            ctx->uiResultCode = AUTH_MSGCODE_LOGIN_OK;
            ctx->uiFlags &= ~CAUTH_FLAG_HOSTID;
            type = CLIENT_MSGTYPE_LOGIN_OK;
            break;
        case CAUTH_STATUS_HOSTID_FAILED:
            ctx->uiFlags &= ~CAUTH_FLAG_HOSTID;
            break;
        default:
            ctx->uiStatus = CAUTH_STATUS_FAILED;
            if (ctx->uiResultCode != AUTH_MSGCODE_REFUSED_KEEP_INFO) {
                cauth_free_user_info(ctx);
            }
            break;
    }
    cauth_report(ctx, CAUTH_SLOT_HOSTID, type, ctx->uiResultCode);
    g_rounds = 0;
}

// An exchange that got no answer fails the login itself, as a failed login
// reply does: `code` says whether the read failed or nothing came at all.
uint32_t end_unanswered(CAuthCtx *ctx, uint32_t code) {
    ctx->uiStatus = CAUTH_STATUS_FAILED;
    ctx->uiResultCode = code;
    finish(ctx);
    cauth_slot_close(CAUTH_SLOT_HOSTID);
    return 0;
}

}  // namespace

uint32_t CHID_GetHarddiskID(char * /*buf*/) {
    return 0;
}  // no disk id on this platform

uint32_t CHID_GetHostID(char *buf) {
    if (buf == nullptr) {
        return 1;
    }
    char disk[CAUTH_HOSTID_ID_SIZE] = {};
    (void)CHID_GetHarddiskID(disk);
    std::memcpy(buf, disk, strnlen(disk, sizeof(disk)));
    return 0;
}

uint32_t CHID_GetHostPCName(char *buf) {
    if (buf == nullptr) {
        return 1;
    }
    // gethostname truncates silently on some systems and fails on others: the
    // packet carries whatever of the name fits.
    char name[256] = {};
    (void)gethostname(name, sizeof(name) - 1);
    std::memcpy(buf, name, strnlen(name, CAUTH_HOSTID_NAME_SIZE));
    return 0;
}

uint32_t CAUTH_HID_GetHostPCName(char *buf) {
    return buf == nullptr || CHID_GetHostPCName(buf) != 0 ? 1 : 0;
}

uint32_t CAUTH_HID_GetHostID(char *buf) {
    return buf == nullptr || CHID_GetHostID(buf) != 0 ? 1 : 0;
}

uint32_t CAUTH_HID_VerifySubmitIDPack(CAuthCtx *ctx, uint16_t kind, uint8_t *buf,
                                      uint32_t *length) {
    if (ctx == nullptr || buf == nullptr || length == nullptr || ctx->pstUserInfo == nullptr) {
        return 1;
    }
    ctx->uiStatus = CAUTH_STATUS_HOSTID_RUNNING;
    char name[CAUTH_HOSTID_NAME_SIZE] = {};
    char id[CAUTH_HOSTID_ID_SIZE] = {};
    if (CAUTH_HID_GetHostPCName(name) != 0 || CAUTH_HID_GetHostID(id) != 0) {
        return 1;
    }
    const auto result = static_cast<uint32_t>(ctx->pstUserInfo->iResult);
    uint8_t p[CAUTH_HOSTID_PACKET_SIZE] = {};
    std::memcpy(p, kMarks.data(), kMarks.size());
    put_u32be(p + 8, result);
    p[12] = static_cast<uint8_t>(kind >> 8);
    p[13] = static_cast<uint8_t>(kind);
    std::memcpy(p + 16, &result, sizeof(result));  // little-endian on the hosts we build for
    static_assert(std::endian::native == std::endian::little);
    std::memcpy(p + 20, id, 16);
    std::memcpy(p + 36, name, CAUTH_HOSTID_NAME_SIZE);
    std::memcpy(buf, p, sizeof(p));
    *length = CAUTH_HOSTID_PACKET_SIZE;
    return 0;
}

uint32_t CAUTH_HID_RecvVerifySubmitPack(CAuthCtx *ctx, const uint8_t *buf, size_t length) {
    if (ctx == nullptr || buf == nullptr) {
        return kNoMarks;
    }
    pelk::ByteReader r(buf, length);
    std::array<uint8_t, 8> marks{};
    uint16_t code = 0;
    if (!r.read_bytes(marks.data(), marks.size()) || marks != kMarks ||
        !r.skip(kAnswerCodeOffset - marks.size()) || !r.read_u16be(code)) {
        return kNoMarks;
    }
    return code;
}

uint32_t CAUTH_HID_ParseVerifySubmitPack(CAuthCtx *ctx, uint32_t code) {
    if (ctx == nullptr) {
        return 1;
    }
    switch (code) {
        case CAUTH_HOSTID_VERIFY_NEXT:
            return send_packet(ctx, CAUTH_HOSTID_VERIFY);
        case CAUTH_HOSTID_SUBMIT_NEXT:
            return send_packet(ctx, CAUTH_HOSTID_SUBMIT);
        case CAUTH_HOSTID_ACCEPTED:
            ctx->uiStatus = CAUTH_STATUS_HOSTID_ACCEPTED;
            return 0;
        case CAUTH_HOSTID_REJECTED:
            ctx->uiResultCode = AUTH_MSGCODE_HOSTID_REJECTED;
            ctx->uiStatus = CAUTH_STATUS_HOSTID_FAILED;
            return 1;
        default:
            // 206, 207, 208, answers without marks and unknown codes: a failed
            // login, not whatever code the login left behind.
            ctx->uiResultCode = AUTH_MSGCODE_LOGIN_FAIL;
            ctx->uiStatus = CAUTH_STATUS_HOSTID_FAILED;
            return 1;
    }
}

uint32_t CAUTH_Auth_HOSTID(CAuthCtx *ctx, uint32_t value) {
    if (ctx == nullptr) {
        return 1;
    }
    if (value == 1) {
        return send_packet(ctx, CAUTH_HOSTID_SUBMIT);
    }
    if (value == 0) {
        return CAUTH_HID_ParseVerifySubmitPack(ctx, CAUTH_HOSTID_VERIFY_NEXT);
    }
    return step_failed(ctx, AUTH_MSGCODE_LOGIN_FAIL, "invalid auth info");
}

void CAUTH_Run(CAuthCtx *ctx, uint32_t value) {
    if (ctx == nullptr || ctx->uiAuthType != CAUTH_SLOT_HOSTID) {
        return;
    }
    if (CAUTH_Auth_HOSTID(ctx, value) != 0) {
        DDM_LOG(kCauth, kError, "[%lu][Auth send failed][reason:auth run error]");
    }
}

uint32_t cauth_hostid_answer(CAuthCtx *ctx, const uint8_t *data, int32_t length) {
    if (ctx == nullptr) {
        return 1;
    }
    if (length <= 0 || data == nullptr) {
        DDM_LOG(kCauth, kError, "[%lu][Auth receive failed][reason:hostid receive error]");
        return end_unanswered(ctx, AUTH_MSGCODE_LOGIN_FAIL);
    }
    const uint32_t code = CAUTH_HID_RecvVerifySubmitPack(ctx, data, static_cast<size_t>(length));
    if (code == CAUTH_HOSTID_VERIFY_NEXT || code == CAUTH_HOSTID_SUBMIT_NEXT) {
        // The next packet goes on a new connection once this one is closed.
        cauth_slot_close(CAUTH_SLOT_HOSTID);
        const uint32_t value = code == CAUTH_HOSTID_VERIFY_NEXT ? 0 : 1;
        if (g_rounds.load() >= CAUTH_HOSTID_MAX_ROUNDS) {
            (void)step_failed(ctx, AUTH_MSGCODE_LOGIN_FAIL, "too many hostid rounds");
        } else if (!cauth_flow::step_post(cauth_client_id(ctx), value)) {
            CAUTH_Run(ctx, value);
        }
        return 0;
    }
    if (CAUTH_HID_ParseVerifySubmitPack(ctx, code) != 0) {
        ctx->uiStatus = CAUTH_STATUS_HOSTID_FAILED;
    }
    finish(ctx);
    cauth_slot_close(CAUTH_SLOT_HOSTID);
    return 0;
}

void cauth_hostid_no_answer(CAuthCtx *ctx) {
    if (ctx == nullptr) {
        cauth_slot_close(CAUTH_SLOT_HOSTID);
        return;
    }
    DDM_LOG(kCauth, kError, "[%lu][Auth hostid failed][reason:no answer]");
    (void)end_unanswered(ctx, AUTH_MSGCODE_NO_ANSWER);
}

int32_t CAUTH_HID_RecvDataMsgCB(uint32_t /*channel_id*/, uint32_t /*events*/, void *context) {
    auto *ctx = static_cast<CAuthCtx *>(context);
    if (ctx == nullptr) {
        return 1;
    }
    uint8_t answer[kAnswerSize] = {};
    NetcSocket *sock = g_stCauthEvent[CAUTH_SLOT_HOSTID].pstSock;
    // The answer is a fixed frame: the binary reader stops at the buffer size
    // or when the gateway closes.
    int32_t n =
        sock == nullptr ? -1 : cauth_read_reply(sock, answer, CAUTH_HOSTID_PACKET_SIZE, true);
    return static_cast<int32_t>(cauth_hostid_answer(ctx, answer, n));
}

uint32_t cauth_hostid_run(CAuthCtx *ctx) {
    if (ctx == nullptr) {
        return 1;
    }
    const uint32_t auth_type = CAUTH_SLOT_HOSTID;
    (void)CAUTH_CTX_SetOPT(ctx, CAUTH_OPT_AUTH_TYPE, &auth_type);
    g_rounds = 0;
    if (CAUTH_Auth_HOSTID(ctx, 1) != 0) {
        return 1;
    }
    // Each answer either ends the step or sends the next packet itself (no
    // step poster): read until slot 3 holds no connection any more.
    while (g_stCauthEvent[CAUTH_SLOT_HOSTID].pstSock != nullptr) {
        (void)CAUTH_HID_RecvDataMsgCB(0, 0, ctx);
    }
    return ctx->uiStatus == CAUTH_STATUS_HOSTID_ACCEPTED ? 0 : 1;
}
