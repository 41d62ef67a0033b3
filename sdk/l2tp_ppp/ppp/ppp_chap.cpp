// CHAP client with MD5 (RFC 1994 section 4).
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/ipsc_base/md5/ipsc_md5.h"
#include "sdk/l2tp_ppp/ppp/ppp_auth.h"
#include "sdk/l2tp_ppp/ppp/ppp_core.h"
#include "sdk/l2tp_ppp/ppp/ppp_log.h"
#include "sdk/l2tp_ppp/ppp/ppp_shell.h"
#include "sdk/l2tp_ppp/ppp/ppp_timer.h"

namespace {

constexpr uint8_t CHAP_CHALLENGE = 1;
constexpr uint8_t CHAP_RESPONSE = 2;
constexpr uint8_t CHAP_SUCCESS = 3;
constexpr uint8_t CHAP_FAILURE = 4;

const char *const cChap_Client_State[] = {"Initial", "ListenChallenge", "SendResponse",
                                          "ClientSuccess", "ClientFailed"};
const char *const cChap_Server_State[] = {"Initial",       "SendChallenge", "  ",
                                          "ServerSuccess", "ServerFailed",  "WaitAAA"};
const char *const cChap_Debug_Event[] = {
    "Server Lower Up ",  "Client Lower Up",  "Lower Down ",     "Receive Challenge",
    "Receive Response",  "Receive Success",  "Receive Failure", "Response TimeOut",
    "Challenge TimeOut", "Initial",          "Challenge Again", "Code Reject",
    "AAA Result",        "Wait AAA TimeOut",
};
constexpr uint32_t kEvents = sizeof cChap_Debug_Event / sizeof cChap_Debug_Event[0];

enum : uint32_t {
    EV_CLIENT_UP = 1,
    EV_LOWER_DOWN = 2,
    EV_CHALLENGE = 3,
    EV_SUCCESS = 5,
    EV_FAILURE = 6,
    EV_TIMEOUT = 7,
    EV_INITIAL = 9,
    EV_CODE_REJECT = 11,
};

void Debug_Event(PPP_Info *cb, uint32_t event) {
    const PPP_ChapInfo *chap = cb->pstChapInfo;
    char text[200];
    if (event >= kEvents || chap == nullptr) {
        (void)std::snprintf(text, sizeof text, "Event: %s ", "Error-Event");
    } else {
        bool server =
            event == 0 || event == 4 || event == 8 || event == 10 || event == 12 || event == 13;
        if (event == 2 || event == 9 || event == 11) {
            server = cb->pstConfig != nullptr && (cb->pstConfig->ulSwitch & PPP_CFG_CHAP) != 0;
        }
        const uint8_t state = server ? chap->ucServerState : chap->ucClientState;
        const char *name = server ? (state < 6 ? cChap_Server_State[state] : "Error-State")
                                  : (state < 5 ? cChap_Client_State[state] : "Error-State");
        int n = std::snprintf(text, sizeof text, "Event: %s , state: %s ", cChap_Debug_Event[event],
                              name);
        if ((event == EV_TIMEOUT || event == 8) && n > 0 && static_cast<size_t>(n) < sizeof text) {
            (void)std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", Retransmit: %d ",
                                static_cast<int>(event == EV_TIMEOUT ? chap->ulRespTransmits
                                                                     : chap->ulChalTransmits));
        }
    }
    DDM_LOG(kIpsec, kDebug, "[%lu][CHAP Event][%s]", text);
}

void SetClientState(PPP_ChapInfo *chap, uint8_t state) {
    if (chap->ucClientState != state) {
        DDM_LOG(kIpsec, kDebug, "[%lu][CHAP State change][%s --> %s ]",
                chap->ucClientState < 5 ? cChap_Client_State[chap->ucClientState] : "Error-State",
                state < 5 ? cChap_Client_State[state] : "Error-State");
        chap->ucClientState = state;
    }
}

void ReceiveChallenge(PPP_Info *cb, const uint8_t *data, uint8_t identifier, uint32_t length) {
    PPP_ChapInfo *chap = cb->pstChapInfo;
    Debug_Event(cb, EV_CHALLENGE);
    if (chap->ucClientState == CHAP_CLIENT_INITIAL) {
        DDM_LOG(kPpp, kError,
                "[%lu][CHAP Receive challenge failed][reason:receive packet on wrong client "
                "state]");
        return;
    }
    pelk::ByteReader r(data, length);
    uint8_t value_size = 0;
    std::span<const uint8_t> challenge;
    if (!r.read_u8(value_size) || !r.read_span(value_size, challenge)) {
        DDM_LOG(kPpp, kError, "[%lu][CHAP Receive challenge failed][reason:too short packet]");
        return;
    }
    // The rest is the peer's name: not used by the client.
    chap->ucRespId = identifier;
    PPP_TimerStop(&chap->ulRespTimer);
    const PPP_ConfigInfo *cfg = cb->pstConfig;
    const uint32_t secret_length =
        static_cast<uint32_t>(strnlen(cfg->szChapPassword, PPP_SECRET_LEN - 1));
    if (PPP_CHAP_Digest(identifier, reinterpret_cast<const uint8_t *>(cfg->szChapPassword),
                        secret_length, challenge.data(), static_cast<uint32_t>(challenge.size()),
                        chap->aucResponse) != 0) {
        return;
    }
    chap->aucResponse[CHAP_DIGEST_LEN] = 0;
    chap->ucRespLen = CHAP_DIGEST_LEN;
    PPP_CHAP_SendResponse(cb);
}

void ReceiveSuccess(PPP_Info *cb) {
    PPP_ChapInfo *chap = cb->pstChapInfo;
    Debug_Event(cb, EV_SUCCESS);
    if (chap->ucClientState != CHAP_CLIENT_RESPONSE) {
        DDM_LOG(kPpp, kError, "[%lu][CHAP Receive check failed][reason:wrong event]");
        return;
    }
    PPP_TimerStop(&chap->ulRespTimer);
    SetClientState(chap, CHAP_CLIENT_SUCCESS);
    cb->bAuthClient = 0;
    PPP_CHAP_DeleteTimer(cb);
    PPP_Core_ReceiveEventFromProtocol(cb, PPP_CORE_CHAP_SUCCESS);
}

void ReceiveFailure(PPP_Info *cb) {
    PPP_ChapInfo *chap = cb->pstChapInfo;
    Debug_Event(cb, EV_FAILURE);
    if (chap->ucClientState != CHAP_CLIENT_RESPONSE) {
        DDM_LOG(kPpp, kError, "[%lu][CHAP Receive check failure][reason:wrong event]");
        return;
    }
    PPP_TimerStop(&chap->ulRespTimer);
    ++chap->usFailures;
    char text[64];
    (void)std::snprintf(text, sizeof text, "client auth failed No. %2d ",
                        static_cast<int>(chap->usFailures));
    DDM_LOG(kPpp, kError, "[%lu][CHAP Receive check failure][%s]", text);
    if (chap->usFailures < PPP_CHAP_MAX_FAILURES) {
        return;  // waits, without a timer, for a new Challenge
    }
    SetClientState(chap, CHAP_CLIENT_FAILED);
    PPP_CHAP_DeleteTimer(cb);
    PPP_Core_ReceiveEventFromProtocol(cb, PPP_CORE_CHAP_FAILURE);
}

}  // namespace

uint32_t PPP_CHAP_Digest(uint8_t identifier, const uint8_t *secret, uint32_t secret_length,
                         const uint8_t *challenge, uint32_t challenge_length, uint8_t *digest) {
    IPSC_MD5_CTX context;
    uint32_t failed = IPSC_MD5Init(&context);
    failed |= IPSC_MD5Update(&context, &identifier, 1);
    failed |= IPSC_MD5Update(&context, secret, secret_length);
    failed |= IPSC_MD5Update(&context, challenge, challenge_length);
    failed |= IPSC_MD5Final(digest, &context);
    OPENSSL_cleanse(&context, sizeof context);
    return failed != 0 ? 1 : 0;
}

void PPP_CHAP_Init(PPP_Info *cb) {
    if (cb == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][CHAP Init failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    PPP_ChapInfo *chap = cb->pstChapInfo;
    if (chap == nullptr || cb->pstConfig == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][PAP Init failed][reason:invalid chap info or configure]");
        return;
    }
    OPENSSL_cleanse(chap, sizeof *chap);
    chap->pstPppInfo = cb;
    chap->ulWaitAaaTime = PPP_AAA_WAIT_MS;
    chap->ulRespTimeout = cb->pstConfig->ulNegTimeOut;
    chap->ulMaxTransmits = PPP_AUTH_MAX_TRANSMITS;
    chap->ucClientAlg = PPP_CHAP_MD5;
    chap->ucServerAlg = PPP_CHAP_MD5;
    Debug_Event(cb, EV_INITIAL);
}

void PPP_CHAP_ReceiveEventFromCore(PPP_Info *cb, uint32_t event) {
    if (cb == nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][CHAP Receive event from core failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    if (event == PPP_AUTH_LOWER_UP) {
        PPP_CHAP_ClientLowerUp(cb);
    } else if (event == PPP_AUTH_LOWER_DOWN) {
        PPP_CHAP_LowerDown(cb);
    } else {
        DDM_LOG(kPpp, kError,
                "[%lu][CHAP Receive event from core failed][reason:receive unknown event]");
    }
}

void PPP_CHAP_ClientLowerUp(PPP_Info *cb) {
    PPP_ChapInfo *chap = cb->pstChapInfo;
    if (chap == nullptr || cb->pstConfig == nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][CHAP Client lower up failed][reason:invalid parameter][line:%d]", __LINE__);
        return;
    }
    chap->ulRespTimeout = cb->pstConfig->ulNegTimeOut;
    const size_t name = strnlen(cb->pstConfig->szChapUserName, PPP_NAME_LEN - 1);
    std::memcpy(chap->szUserName, cb->pstConfig->szChapUserName, name);
    chap->szUserName[name] = '\0';
    chap->ulRespTransmits = 0;
    chap->ucRespId = 0;
    PPP_TimerStop(&chap->ulRespTimer);
    chap->usFailures = 0;
    Debug_Event(cb, EV_CLIENT_UP);
    SetClientState(chap, CHAP_CLIENT_LISTEN);
}

void PPP_CHAP_SendResponse(PPP_Info *cb) {
    PPP_ChapInfo *chap = cb != nullptr ? cb->pstChapInfo : nullptr;
    if (chap == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][CHAP Send response failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    const size_t name = strnlen(chap->szUserName, PPP_NAME_LEN - 1);
    const size_t total = PPP_PACKET_HEAD_LEN + 1 + CHAP_DIGEST_LEN + name;
    uint8_t *buffer = total <= PPP_NEGO_DATA_ROOM ? PPP_NegoBufferAlloc() : nullptr;
    if (buffer == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][CHAP Send response failed][reason:malloc failed][line:%d]",
                __LINE__);
    } else {
        uint8_t *p = buffer + PPP_NEGO_DATA_OFFSET;
        p[0] = CHAP_RESPONSE;
        p[1] = chap->ucRespId;
        p[2] = static_cast<uint8_t>(total >> 8);
        p[3] = static_cast<uint8_t>(total);
        p[4] = CHAP_DIGEST_LEN;
        std::memcpy(p + 5, chap->aucResponse, CHAP_DIGEST_LEN);
        std::memcpy(p + 5 + CHAP_DIGEST_LEN, chap->szUserName, name);
        if (PPP_Shell_GetPacketFromCore(cb, buffer, p, static_cast<uint32_t>(total), PPP_CHAP) !=
            0) {
            DDM_LOG(kPpp, kError, "[%lu][CHAP Send response failed][reason:get packet from core]");
        }
    }
    if (chap->ulRespTimer == 0) {
        (void)PPP_TimerStart(PPP_TimerKind::kChapResponse,
                             static_cast<uint32_t>(chap->ulRespTimeout), &chap->ulRespTimer);
    }
    ++chap->ulRespTransmits;
    SetClientState(chap, CHAP_CLIENT_RESPONSE);
}

void PPP_CHAP_ResponseTimeout(PPP_Info *cb) {
    PPP_ChapInfo *chap = cb != nullptr ? cb->pstChapInfo : nullptr;
    if (chap == nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][CHAP Send response timeout failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    if (chap->ulRespTimer == 0) {
        DDM_LOG(kPpp, kError, "[%lu][CHAP Send response timeout failed][reason:invalid timeoutID]");
        return;
    }
    Debug_Event(cb, EV_TIMEOUT);
    PPP_TimerStop(&chap->ulRespTimer);
    if (chap->ucClientState != CHAP_CLIENT_RESPONSE) {
        DDM_LOG(kPpp, kError,
                "[%lu][CHAP Send response timeout failed][reason:wrong client state]");
        return;
    }
    char text[64];
    (void)std::snprintf(text, sizeof text, "send response No. %2d",
                        static_cast<int>(chap->ulRespTransmits));
    DDM_LOG(kPpp, kDebug, "[%lu][CHAP Send response timeout failed][%s]", text);
    if (chap->ulRespTransmits < chap->ulMaxTransmits) {
        PPP_CHAP_SendResponse(cb);
        return;
    }
    SetClientState(chap, CHAP_CLIENT_FAILED);
    PPP_CHAP_DeleteTimer(cb);
    PPP_Core_ReceiveEventFromProtocol(cb, PPP_CORE_CHAP_FAILURE);
}

void PPP_CHAP_ReceivePacket(PPP_Info *cb, uint8_t *buffer, uint8_t *data, uint32_t length) {
    if (cb == nullptr || cb->pstChapInfo == nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][CHAP Receive packet failed][reason:invalid parameter][line:%d]", __LINE__);
        PPP_NegoBufferFree(buffer);
        return;
    }
    pelk::ByteReader r(data, length);
    uint8_t code = 0;
    uint8_t identifier = 0;
    uint16_t declared = 0;
    if (!r.read_u8(code) || !r.read_u8(identifier) || !r.read_u16be(declared)) {
        DDM_LOG(kPpp, kError, "[%lu][CHAP Receive packet failed][reason:too short packet]");
    } else if (declared > length || declared < PPP_PACKET_HEAD_LEN) {
        DDM_LOG(kPpp, kError, "[%lu][CHAP Receive packet failed][reason:invalid packet length]");
    } else if (code == CHAP_CHALLENGE) {
        ReceiveChallenge(cb, data + 4, identifier, declared - 4u);
    } else if (code == CHAP_SUCCESS) {
        ReceiveSuccess(cb);
    } else if (code == CHAP_FAILURE) {
        ReceiveFailure(cb);
    } else {
        Debug_Event(cb, EV_CODE_REJECT);  // the server side is never started
    }
    PPP_NegoBufferFree(buffer);
}

void PPP_CHAP_LowerDown(PPP_Info *cb) {
    PPP_ChapInfo *chap = cb != nullptr ? cb->pstChapInfo : nullptr;
    if (chap == nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][CHAP Client lower down failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    Debug_Event(cb, EV_LOWER_DOWN);
    PPP_CHAP_DeleteTimer(cb);
    SetClientState(chap, CHAP_CLIENT_INITIAL);
    chap->ucServerState = 0;
}

void PPP_CHAP_DeleteTimer(PPP_Info *cb) {
    PPP_ChapInfo *chap = cb->pstChapInfo;
    PPP_TimerStop(&chap->ulRespTimer);
    chap->ulChalTimer = 0;
    chap->ulAaaTimer = 0;
}
