// PAP client (RFC 1334 section 2).
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/l2tp_ppp/ppp/ppp_auth.h"
#include "sdk/l2tp_ppp/ppp/ppp_core.h"
#include "sdk/l2tp_ppp/ppp/ppp_log.h"
#include "sdk/l2tp_ppp/ppp/ppp_shell.h"
#include "sdk/l2tp_ppp/ppp/ppp_timer.h"

namespace {

constexpr uint8_t PAP_AUTHREQ = 1;
constexpr uint8_t PAP_AUTHACK = 2;
constexpr uint8_t PAP_AUTHNAK = 3;

const char *const cPap_Client_State[] = {"Initial", "SendRequest", "ClientSuccess", "ClientFailed"};
const char *const cPap_Server_State[] = {"Initial", "ServerListen", "ServerSuccess", "ServerFailed",
                                         "WaitAAA"};
const char *const cPap_Debug_Event[] = {
    "Initial ",        "Server Lower Up", "Client Lower Up",      "Lower Down",
    "Receive Request", "AAA Result",      "Receive Ack",          "Receive Nak",
    "Request TimeOut", "Code Reject",     "Wait Request TimeOut", "Wait AAA TimeOut",
};
constexpr uint32_t kEvents = sizeof cPap_Debug_Event / sizeof cPap_Debug_Event[0];

enum : uint32_t {
    EV_INITIAL = 0,
    EV_CLIENT_UP = 2,
    EV_LOWER_DOWN = 3,
    EV_ACK = 6,
    EV_NAK = 7,
    EV_TIMEOUT = 8,
    EV_CODE_REJECT = 9,
};

void Debug_Event(PPP_Info *cb, uint32_t event) {
    const PPP_PapInfo *pap = cb->pstPapInfo;
    char text[200];
    if (event >= kEvents || pap == nullptr) {
        (void)std::snprintf(text, sizeof text, "Event: %s ", "Error-Event");
    } else {
        bool server = event == 1 || event == 4 || event == 5 || event == 10 || event == 11;
        if (event == 0 || event == 3 || event == 9) {
            server = cb->pstConfig != nullptr && (cb->pstConfig->ulSwitch & PPP_CFG_PAP) != 0;
        }
        const uint8_t state = server ? pap->ucServerState : pap->ucClientState;
        const char *name = server ? (state < 5 ? cPap_Server_State[state] : "Error-State")
                                  : (state < 4 ? cPap_Client_State[state] : "Error-State");
        int n = std::snprintf(text, sizeof text, "Event: %s , state: %s ", cPap_Debug_Event[event],
                              name);
        if (event == EV_TIMEOUT && n > 0 && static_cast<size_t>(n) < sizeof text) {
            (void)std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", Retransmit: %d ",
                                static_cast<int>(pap->ucTransmits));
        }
    }
    DDM_LOG(kPpp, kDebug, "[%lu][PAP Event][%s]", text);
}

void SetClientState(PPP_PapInfo *pap, uint8_t state) {
    if (pap->ucClientState != state) {
        DDM_LOG(kPpp, kDebug, "[%lu][PAP State change][%s --> %s]",
                pap->ucClientState < 4 ? cPap_Client_State[pap->ucClientState] : "Error-State",
                state < 4 ? cPap_Client_State[state] : "Error-State");
        pap->ucClientState = state;
    }
}

// Checks an Ack's or Nak's Msg-Length against the data: 0 good.
bool MessageFits(const uint8_t *data, uint32_t length, const char *what) {
    pelk::ByteReader r(data, length);
    uint8_t message_length = 0;
    if (!r.read_u8(message_length)) {
        DDM_LOG(kPpp, kError, "[%lu][PAP Receive auth %s failed][reason:too short packet]", what);
        return false;
    }
    if (r.remaining() < message_length) {
        DDM_LOG(kPpp, kError, "[%lu][PAP Receive auth %s failed][reason:too short packet length]",
                what);
        return false;
    }
    return true;
}

void ReceiveAuthAck(PPP_Info *cb, const uint8_t *data, uint32_t length) {
    PPP_PapInfo *pap = cb->pstPapInfo;
    Debug_Event(cb, EV_ACK);
    if (pap->ucClientState != PAP_CLIENT_SENDREQUEST) {
        DDM_LOG(kPpp, kError, "[%lu][PAP Receive auth ACK failed][reason:wrong event]");
        return;
    }
    if (!MessageFits(data, length, "ACK")) {
        return;
    }
    PPP_TimerStop(&pap->ulSendReqTimer);
    SetClientState(pap, PAP_CLIENT_SUCCESS);
    cb->bAuthClient = 0;
    PPP_Core_ReceiveEventFromProtocol(cb, PPP_CORE_PAP_SUCCESS);
}

void ReceiveAuthNak(PPP_Info *cb, const uint8_t *data, uint32_t length) {
    PPP_PapInfo *pap = cb->pstPapInfo;
    Debug_Event(cb, EV_NAK);
    if (pap->ucClientState != PAP_CLIENT_SENDREQUEST) {
        DDM_LOG(kPpp, kError, "[%lu][PAP Receive auth NAk failed][reason:wrong event]");
        return;
    }
    if (!MessageFits(data, length, "NAK")) {
        return;
    }
    PPP_TimerStop(&pap->ulSendReqTimer);
    SetClientState(pap, PAP_CLIENT_FAILED);
    if (++pap->usNakCount < PPP_PAP_MAX_NAKS) {
        PPP_PAP_SendAuthReq(cb);
        return;
    }
    PPP_Core_ReceiveEventFromProtocol(cb, PPP_CORE_PAP_FAILURE);
}

}  // namespace

void PPP_PAP_Init(PPP_Info *cb) {
    if (cb == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][PAP Init failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    PPP_PapInfo *pap = cb->pstPapInfo;
    if (pap == nullptr || cb->pstConfig == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][PAP Init failed][reason:invalid pap info or configure]");
        return;
    }
    pap->pstPppInfo = cb;
    pap->ucClientState = PAP_CLIENT_INITIAL;
    pap->ucServerState = 0;
    pap->ucId = 0;
    pap->ulSendReqTimeout = cb->pstConfig->ulNegTimeOut;
    pap->ulWaitReqTime = PPP_PAP_SERVER_WAIT_MS;
    pap->ulMaxTransmits = PPP_AUTH_MAX_TRANSMITS;
    pap->ucTransmits = 0;
    pap->ulSendReqTimer = pap->ulServerReqTimer = pap->ulAaaTimer = 0;
    pap->ulWaitAaaTime = PPP_AAA_WAIT_MS;
    pap->usNakCount = 0;
    Debug_Event(cb, EV_INITIAL);
}

void PPP_PAP_ReceiveEventFromCore(PPP_Info *cb, uint32_t event) {
    if (cb == nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][PAP Receive event from core failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    if (event == PPP_AUTH_LOWER_UP) {
        PPP_PAP_ClientLowerUp(cb);
    } else if (event == PPP_AUTH_LOWER_DOWN) {
        PPP_PAP_LowerDown(cb);
    } else {
        DDM_LOG(kPpp, kError,
                "[%lu][PAP Receive event from core failed][reason:receive unknown event]");
    }
}

void PPP_PAP_ClientLowerUp(PPP_Info *cb) {
    PPP_PapInfo *pap = cb->pstPapInfo;
    if (pap == nullptr || cb->pstConfig == nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][PAP Client lower up failed][reason:invalid parameter][line:%d]", __LINE__);
        return;
    }
    Debug_Event(cb, EV_CLIENT_UP);
    const PPP_ConfigInfo *cfg = cb->pstConfig;
    const size_t name = strnlen(cfg->szPapUserName, PPP_NAME_LEN - 1);
    const size_t password = strnlen(cfg->szPapPassword, PPP_SECRET_LEN - 1);
    std::memcpy(pap->szUserName, cfg->szPapUserName, name);
    pap->szUserName[name] = '\0';
    std::memcpy(pap->szPassword, cfg->szPapPassword, password);
    pap->szPassword[password] = '\0';
    pap->ucTransmits = 0;
    pap->ucId = 0;
    pap->ulSendReqTimeout = cfg->ulNegTimeOut;
    pap->ulMaxTransmits = PPP_AUTH_MAX_TRANSMITS;
    PPP_TimerStop(&pap->ulSendReqTimer);
    pap->usNakCount = 0;
    PPP_PAP_SendAuthReq(cb);
    SetClientState(pap, PAP_CLIENT_SENDREQUEST);
}

void PPP_PAP_SendAuthReq(PPP_Info *cb) {
    PPP_PapInfo *pap = cb != nullptr ? cb->pstPapInfo : nullptr;
    if (pap == nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][PAP Send auth request failed][reason:invalid parameter][line:%d]", __LINE__);
        return;
    }
    ++pap->ucId;
    const size_t name = strnlen(pap->szUserName, PPP_NAME_LEN - 1);
    const size_t password = strnlen(pap->szPassword, PPP_SECRET_LEN - 1);
    // Refused at configuration already; a request that cannot be written
    // correctly is never sent.
    const size_t total = PPP_PACKET_HEAD_LEN + 2 + name + password;
    uint8_t *buffer =
        name <= PPP_PAP_FIELD_MAX && password <= PPP_PAP_FIELD_MAX && total <= PPP_NEGO_DATA_ROOM
            ? PPP_NegoBufferAlloc()
            : nullptr;
    if (buffer == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][PAP Send auth request failed][reason:malloc failed][line:%d]",
                __LINE__);
    } else {
        uint8_t *p = buffer + PPP_NEGO_DATA_OFFSET;
        p[0] = PAP_AUTHREQ;
        p[1] = pap->ucId;
        p[2] = static_cast<uint8_t>(total >> 8);
        p[3] = static_cast<uint8_t>(total);
        p[4] = static_cast<uint8_t>(name);
        std::memcpy(p + 5, pap->szUserName, name);
        p[5 + name] = static_cast<uint8_t>(password);
        std::memcpy(p + 6 + name, pap->szPassword, password);
        if (PPP_Shell_GetPacketFromCore(cb, buffer, p, static_cast<uint32_t>(total), PPP_PAP) !=
            0) {
            DDM_LOG(kPpp, kError,
                    "[%lu][PAP Send auth request failed][reason:get packet from core error]");
        }
    }
    if (pap->ulSendReqTimer == 0) {
        (void)PPP_TimerStart(PPP_TimerKind::kPapRequest,
                             static_cast<uint32_t>(pap->ulSendReqTimeout), &pap->ulSendReqTimer);
    }
    ++pap->ucTransmits;
    SetClientState(pap, PAP_CLIENT_SENDREQUEST);
}

void PPP_PAP_SendAuthReqTimeout(PPP_Info *cb) {
    PPP_PapInfo *pap = cb != nullptr ? cb->pstPapInfo : nullptr;
    if (pap == nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][PAP Send auth request timeout failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    if (pap->ulSendReqTimer == 0) {
        DDM_LOG(kPpp, kError,
                "[%lu][PAP Send auth request timeout failed][reason:invalid timeoutID]");
        return;
    }
    PPP_TimerStop(&pap->ulSendReqTimer);
    Debug_Event(cb, EV_TIMEOUT);
    if (pap->ucClientState != PAP_CLIENT_SENDREQUEST) {
        DDM_LOG(kPpp, kError, "[%lu][PAP Send auth request timeout failed][reason:invalid state]");
        return;
    }
    if (pap->ucTransmits < pap->ulMaxTransmits) {
        PPP_PAP_SendAuthReq(cb);
        return;
    }
    SetClientState(pap, PAP_CLIENT_FAILED);
    PPP_PAP_DeleteTimer(cb);
    PPP_Core_ReceiveEventFromProtocol(cb, PPP_CORE_PAP_FAILURE);
}

void PPP_PAP_ReceivePacket(PPP_Info *cb, uint8_t *buffer, uint8_t *data, uint32_t length) {
    if (cb == nullptr || cb->pstPapInfo == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][PAP Receive packet failed][reason:invalid parameter][line:%d]",
                __LINE__);
        PPP_NegoBufferFree(buffer);
        return;
    }
    pelk::ByteReader r(data, length);
    uint8_t code = 0;
    uint8_t identifier = 0;
    uint16_t declared = 0;
    if (!r.read_u8(code) || !r.read_u8(identifier) || !r.read_u16be(declared)) {
        DDM_LOG(kPpp, kError, "[%lu][PAP Receive packet failed][reason:too short packet]");
    } else if (declared > length || declared < PPP_PACKET_HEAD_LEN) {
        DDM_LOG(kPpp, kError, "[%lu][PAP Receive packet failed][reason:invalid packet length]");
    } else if (code == PAP_AUTHACK) {
        ReceiveAuthAck(cb, data + 4, declared - 4u);
    } else if (code == PAP_AUTHNAK) {
        ReceiveAuthNak(cb, data + 4, declared - 4u);
    } else {
        Debug_Event(cb, EV_CODE_REJECT);  // the server side is never started
    }
    PPP_NegoBufferFree(buffer);
}

void PPP_PAP_LowerDown(PPP_Info *cb) {
    PPP_PapInfo *pap = cb != nullptr ? cb->pstPapInfo : nullptr;
    if (pap == nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][PAP Client lower down failed][reason:invalid parameter][line:%d]", __LINE__);
        return;
    }
    Debug_Event(cb, EV_LOWER_DOWN);
    PPP_PAP_DeleteTimer(cb);
    pap->ucServerState = 0;
    SetClientState(pap, PAP_CLIENT_INITIAL);
}

void PPP_PAP_DeleteTimer(PPP_Info *cb) {
    PPP_PapInfo *pap = cb != nullptr ? cb->pstPapInfo : nullptr;
    if (pap == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][PAP Delete timer failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    PPP_TimerStop(&pap->ulSendReqTimer);
    pap->ulServerReqTimer = 0;
    pap->ulAaaTimer = 0;
}
