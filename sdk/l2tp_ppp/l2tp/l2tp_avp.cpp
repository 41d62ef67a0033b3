#include "sdk/l2tp_ppp/l2tp/l2tp_avp.h"

#include <openssl/crypto.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/bytes/byte_io.h"
#include "sdk/ipsc_base/base/ipsc_random.h"
#include "sdk/ipsc_base/md5/ipsc_md5.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_log.h"

const char *const g_szMsgTypeString[L2TP_MSG_TYPE_MAX + 1] = {
    "RESERVED_CONTROL_MESSAGE0",
    "START_CONTROL_CONNECTION_REQUEST",
    "START_CONTROL_CONNECTION_REPLY",
    "START_CONTROL_CONNECTION_CONNECTED",
    "STOP_CONTROL_CONNECTION_NOTIFICATION",
    "RESERVED_CONTROL_MESSAGE1",
    "HELLO",
    "OUTGOING_CALL_REQUEST",
    "OUTGOING_CALL_REPLY",
    "OUTGOING_CALL_CONNECTED",
    "INCOMING_CALL_REQUEST",
    "INCOMING_CALL_REPLY",
    "INCOMING_CALL_CONNECTED",
    "RESERVED_CONTROL_MESSAGE2",
    "CALL_DISCONNECT_NOTIFY",
    "WAN_ERROR_NOTIFY",
    "SET_LINK_INFO",
};

const char *const g_szResultCodeString[12] = {
    nullptr,
    "LOSS_OF_CARRIER",
    "RESULT_GENERAL_ERROR",
    "ADMINISTRATOR_TERMINATE",
    "TEMP_NO_FACILITY",
    "PERM_NO_FACILITY",
    "INVALID_DESTINATION",
    "NO_CARRIER_DETECTED",
    "BUSY_SIGNAL",
    "LACK_OF_DIAL_TONE",
    "TIMEOUT",
    "NO_PROPER_FRAMING",
};

namespace {

// Writes one AVP (vendor 0, H clear) with its value; refuses an AVP that
// would not fit the control packet or the 10-bit length field.
uint32_t PutAvp(uint8_t **position, uint64_t *length, bool mandatory, uint16_t type,
                const uint8_t *value, size_t n) {
    if (position == nullptr || *position == nullptr || length == nullptr ||
        (value == nullptr && n != 0)) {
        DDM_LOG(kL2tp, kError, "[%lu][Put AVP failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    const uint64_t avp_length = L2TP_AVP_HEAD_LEN + n;
    if (avp_length > L2TP_AVP_LEN_MASK || *length + avp_length > L2TP_CTRL_PACKET_LEN) {
        DDM_LOG(kL2tp, kError, "[%lu][Put AVP failed][reason:type %u of %lu bytes has no room]",
                type, static_cast<unsigned long>(avp_length));
        return 1;
    }
    L2TP_AvpHead head{};
    head.ulM = mandatory ? 1 : 0;
    head.ulLength = avp_length;
    head.ulAttrType = type;
    *position += L2TP_PutAVPHead(*position, &head);
    if (n != 0) {
        std::memcpy(*position, value, n);
    }
    *position += n;
    *length += avp_length;
    return 0;
}

uint32_t PutU16(uint8_t **position, uint64_t *length, bool mandatory, uint16_t type, uint16_t v) {
    pelk::ByteWriter w;
    w.u16be(v);
    return PutAvp(position, length, mandatory, type, w.data().data(), w.data().size());
}

uint32_t PutU32(uint8_t **position, uint64_t *length, bool mandatory, uint16_t type, uint32_t v) {
    pelk::ByteWriter w;
    w.u32be(v);
    return PutAvp(position, length, mandatory, type, w.data().data(), w.data().size());
}

// A text without its NUL; texts of bound bytes or more are refused rather
// than sent empty or cut.
uint32_t PutText(uint8_t **position, uint64_t *length, bool mandatory, uint16_t type,
                 const char *text, size_t bound) {
    if (text == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Put AVP failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    const size_t n = strnlen(text, bound);
    if (n >= bound) {
        DDM_LOG(kL2tp, kError, "[%lu][Put AVP failed][reason:text of type %u is %zu or longer]",
                type, bound);
        return 1;
    }
    return PutAvp(position, length, mandatory, type, reinterpret_cast<const uint8_t *>(text), n);
}

// The three LCP CONFREQ copies are left out unless 0 < n < 300.
uint32_t PutLcp(uint8_t **position, uint64_t *length, uint16_t type, const uint8_t *confreq,
                uint64_t n) {
    if (n == 0 || n >= L2TP_LCP_CONFREQ_MAX) {
        return 0;
    }
    return PutAvp(position, length, false, type, confreq, n);
}

void Md5Parts(std::initializer_list<std::pair<const uint8_t *, size_t>> parts, uint8_t digest[16]) {
    IPSC_MD5_CTX ctx;
    (void)IPSC_MD5Init(&ctx);
    for (const auto &[data, n] : parts) {
        if (n != 0) {
            (void)IPSC_MD5Update(&ctx, data, static_cast<uint32_t>(n));
        }
    }
    (void)IPSC_MD5Final(digest, &ctx);
}

}  // namespace

uint64_t L2TP_PutAVPHead(uint8_t *position, const L2TP_AvpHead *head) {
    if (position == nullptr || head == nullptr) {
        return 0;
    }
    uint16_t word = static_cast<uint16_t>(head->ulLength & L2TP_AVP_LEN_MASK);
    word |= (head->ulM & 1) != 0 ? L2TP_AVP_M : 0;
    word |= (head->ulH & 1) != 0 ? L2TP_AVP_H : 0;
    pelk::ByteWriter w;
    w.u16be(word);
    w.u16be(static_cast<uint16_t>(head->ulVendorID));
    w.u16be(static_cast<uint16_t>(head->ulAttrType));
    std::memcpy(position, w.data().data(), L2TP_AVP_HEAD_LEN);
    return L2TP_AVP_HEAD_LEN;
}

uint32_t L2TP_AvpMessageType(uint8_t **position, uint64_t *length, uint16_t type) {
    DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP message type: %s]",
            type <= L2TP_MSG_TYPE_MAX ? g_szMsgTypeString[type] : "UNKNOWN");
    return PutU16(position, length, true, L2TP_AVP_MESSAGE_TYPE, type);
}

uint32_t L2TP_AvpResultCode(uint8_t **position, uint64_t *length, uint16_t result) {
    const char *name = result < 12 ? g_szResultCodeString[result] : nullptr;
    DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP result code: %s]", name != nullptr ? name : "NONE");
    pelk::ByteWriter w;
    w.u16be(result);
    w.u16be(0);  // error code; no error message follows
    return PutAvp(position, length, true, L2TP_AVP_RESULT_CODE, w.data().data(), w.data().size());
}

uint32_t L2TP_AvpProtocolVersion(uint8_t **position, uint64_t *length) {
    const uint8_t value[2] = {1, 0};  // version 1, revision 0
    return PutAvp(position, length, true, L2TP_AVP_PROTOCOL_VERSION, value, sizeof value);
}

uint32_t L2TP_AvpFramingCapability(uint8_t **position, uint64_t *length, uint8_t value) {
    return PutU32(position, length, true, L2TP_AVP_FRAMING_CAP, value);
}

uint32_t L2TP_AvpHostName(uint8_t **position, uint64_t *length, const char *name) {
    if (name != nullptr) {
        DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP host name: %.49s]", name);
    }
    return PutText(position, length, true, L2TP_AVP_HOST_NAME, name, L2TP_AVP_NAME_BOUND);
}

uint32_t L2TP_AvpVendorName(uint8_t **position, uint64_t *length, const char *name) {
    return PutText(position, length, false, L2TP_AVP_VENDOR_NAME, name, L2TP_AVP_NAME_BOUND);
}

uint32_t L2TP_AvpTunnelID(uint8_t **position, uint64_t *length, uint16_t id) {
    return PutU16(position, length, true, L2TP_AVP_TUNNEL_ID, id);
}

uint32_t L2TP_AvpRecvWinSize(uint8_t **position, uint64_t *length, uint16_t window) {
    DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP receive window size: %d]", window);
    return PutU16(position, length, true, L2TP_AVP_RECV_WIN_SIZE, window);
}

uint32_t L2TP_AvpTunnelChallenge(uint8_t **position, uint64_t *length, L2TP_Tunnel *tunnel) {
    if (tunnel == nullptr || length == nullptr ||
        *length + L2TP_AVP_HEAD_LEN + L2TP_CHALLENGE_LEN > L2TP_CTRL_PACKET_LEN) {
        DDM_LOG(kL2tp, kError, "[%lu][Put AVP Challenge failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    L2TP_Challenge *record = &tunnel->stLocalChallenge;
    if (L2TP_MakeChallenge(record, L2TP_CHALLENGE_LEN) != 0) {
        return 1;
    }
    record->usInUse = 1;
    DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP Challenge][%zu bytes]", L2TP_CHALLENGE_LEN);
    return PutAvp(position, length, true, L2TP_AVP_CHALLENGE, record->aucChallenge,
                  L2TP_CHALLENGE_LEN);
}

uint32_t L2TP_AvpTunnelResponse(uint8_t **position, uint64_t *length, uint8_t message_type,
                                L2TP_Tunnel *tunnel) {
    if (tunnel == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Put AVP Challenge response failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    L2TP_Challenge *record = &tunnel->stPeerChallenge;
    record->ucMsgType = message_type;
    OPENSSL_cleanse(record->szSecret, sizeof record->szSecret);
    std::memcpy(record->szSecret, tunnel->szSecret, sizeof record->szSecret);
    record->szSecret[sizeof record->szSecret - 1] = '\0';
    (void)L2TP_GetChallengeRes(record);
    DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP Challenge response][16 bytes]");
    return PutAvp(position, length, true, L2TP_AVP_CHALLENGE_RESPONSE, record->aucResponse,
                  sizeof record->aucResponse);
}

uint32_t L2TP_AvpCallID(uint8_t **position, uint64_t *length, uint16_t id) {
    return PutU16(position, length, true, L2TP_AVP_CALL_ID, id);
}

uint32_t L2TP_AvpCallSerialnum(uint8_t **position, uint64_t *length, uint32_t serial) {
    DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP call serial number: %d]", static_cast<int>(serial));
    return PutU32(position, length, true, L2TP_AVP_CALL_SERIAL, serial);
}

uint32_t L2TP_AvpBearerType(uint8_t **position, uint64_t *length, uint32_t type) {
    return PutU32(position, length, true, L2TP_AVP_BEARER_TYPE, type);
}

uint32_t L2TP_AvpFramingType(uint8_t **position, uint64_t *length, uint32_t type) {
    DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP framing type: %d]", static_cast<int>(type));
    return PutU32(position, length, true, L2TP_AVP_FRAMING_TYPE, type);
}

uint32_t L2TP_AvpDialedNum(uint8_t **position, uint64_t *length, const char *number) {
    if (number != nullptr) {
        DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP dialed number: %.127s]", number);
    }
    return PutText(position, length, true, L2TP_AVP_DIALED_NUMBER, number, L2TP_NAME_LEN);
}

uint32_t L2TP_AvpTxconnectSpeed(uint8_t **position, uint64_t *length, uint32_t bps) {
    DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP Tx connect speed: %d]", static_cast<int>(bps));
    return PutU32(position, length, true, L2TP_AVP_TX_SPEED, bps);
}

uint32_t L2TP_AvpPhyChannelnum(uint8_t **position, uint64_t *length, uint32_t channel) {
    DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP Physical channel number: %d]", static_cast<int>(channel));
    return PutU32(position, length, false, L2TP_AVP_PHY_CHANNEL, channel);
}

uint32_t L2TP_AvpInitialReceivedLcpConfreq(uint8_t **position, uint64_t *length,
                                           const uint8_t *confreq, uint64_t n) {
    DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP initial received LCP options][end]");
    return PutLcp(position, length, L2TP_AVP_INITIAL_LCP, confreq, n);
}

uint32_t L2TP_AvpLastSendLcpConfreq(uint8_t **position, uint64_t *length, const uint8_t *confreq,
                                    uint64_t n) {
    DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP last seng LCP options][end]");
    return PutLcp(position, length, L2TP_AVP_LAST_SENT_LCP, confreq, n);
}

uint32_t L2TP_AvpLastReceivedLcpConfreq(uint8_t **position, uint64_t *length,
                                        const uint8_t *confreq, uint64_t n) {
    DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP last received LCP options][end]");
    return PutLcp(position, length, L2TP_AVP_LAST_RECV_LCP, confreq, n);
}

uint32_t L2TP_AvpProxyAuthenType(uint8_t **position, uint64_t *length, uint16_t type) {
    DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP Proxy authentication type: %d", type);
    return PutU16(position, length, false, L2TP_AVP_PROXY_AUTH_TYPE, type);
}

uint32_t L2TP_AvpProxyAuthenName(uint8_t **position, uint64_t *length, const char *name) {
    if (name != nullptr) {
        DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP Proxy authentication name: %.65s]", name);
    }
    return PutText(position, length, false, L2TP_AVP_PROXY_AUTH_NAME, name, L2TP_PROXY_NAME_BOUND);
}

uint32_t L2TP_AvpProxyAuthenChallenge(uint8_t **position, uint64_t *length,
                                      const uint8_t *challenge, uint64_t n) {
    DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP Proxy authentication challenge][end]");
    return PutAvp(position, length, false, L2TP_AVP_PROXY_AUTH_CHALLENGE, challenge, n);
}

uint32_t L2TP_AvpProxyAuthenID(uint8_t **position, uint64_t *length, uint16_t id) {
    DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP Proxy authentication ID: %d]", id);
    return PutU16(position, length, false, L2TP_AVP_PROXY_AUTH_ID, id);
}

uint32_t L2TP_AvpProxyAuthenResponse(uint8_t **position, uint64_t *length, const uint8_t *response,
                                     uint64_t n) {
    DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP Proxy authentication response][%lu bytes]",
            static_cast<unsigned long>(n));
    return PutAvp(position, length, false, L2TP_AVP_PROXY_AUTH_RESPONSE, response, n);
}

uint32_t L2TP_AvpRandomVector(uint8_t **position, uint64_t *length, uint8_t *random_vector) {
    if (random_vector == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Put AVP random vector failed][reason:invalid parameter][line:%d]", __LINE__);
        return 1;
    }
    // A vector that is not random would let the hidden values of two
    // messages be compared: a failing source refuses the AVP.
    if (IPSC_RandBytes(random_vector, L2TP_RANDOM_VECTOR_LEN) != 0) {
        DDM_LOG(kL2tp, kError, "[%lu][Put AVP random vector failed][reason:get rand error]");
        return 1;
    }
    DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP random vector: %zu bytes]", L2TP_RANDOM_VECTOR_LEN);
    return PutAvp(position, length, true, L2TP_AVP_RANDOM_VECTOR, random_vector,
                  L2TP_RANDOM_VECTOR_LEN);
}

uint32_t L2TP_AvpPrivateGroupID(uint8_t **position, uint64_t *length, uint32_t group) {
    DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP Proxy private group number: %d]",
            static_cast<int>(group));
    return PutU32(position, length, false, L2TP_AVP_PRIVATE_GROUP, group);
}

uint32_t L2TP_AvpRxconnectSpeed(uint8_t **position, uint64_t *length, uint32_t bps) {
    DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP Rx connect speed: %d]", static_cast<int>(bps));
    return PutU32(position, length, false, L2TP_AVP_RX_SPEED, bps);
}

uint32_t L2TP_AvpSeqnumRequired(uint8_t **position, uint64_t *length) {
    DDM_LOG(kL2tp, kDebug, "[%lu][Put AVP sequence number required][end]");
    return PutAvp(position, length, true, L2TP_AVP_SEQ_REQUIRED, nullptr, 0);
}

uint64_t L2TP_PutCtrlMsgHead(uint8_t *position, const L2TP_CtrlHead *head) {
    if (position == nullptr || head == nullptr) {
        return 0;
    }
    uint16_t flags = static_cast<uint16_t>(head->ulVersion & L2TP_VERSION_MASK);
    flags |= (head->ulT & 1) != 0 ? L2TP_FLAG_T : 0;
    flags |= (head->ulL & 1) != 0 ? L2TP_FLAG_L : 0;
    flags |= (head->ulS & 1) != 0 ? L2TP_FLAG_S : 0;
    pelk::ByteWriter w;
    w.u16be(flags);
    w.u16be(static_cast<uint16_t>(head->ulLength));
    w.u16be(static_cast<uint16_t>(head->ulTunnelID));
    w.u16be(static_cast<uint16_t>(head->ulSessionID));
    w.u16be(static_cast<uint16_t>(head->ulNs));
    w.u16be(static_cast<uint16_t>(head->ulNr));
    std::memcpy(position, w.data().data(), L2TP_CTRL_HEAD_LEN);
    return L2TP_CTRL_HEAD_LEN;
}

uint64_t L2TP_MakeCtrlMsgPacket(uint8_t *position, uint64_t length, uint16_t tunnel_id,
                                uint16_t session_id) {
    L2TP_CtrlHead head{};
    head.ulT = 1;
    head.ulL = 1;
    head.ulS = 1;
    head.ulVersion = L2TP_VERSION;
    head.ulLength = length - L2TP_IPUDP_HEAD_LEN;
    head.ulTunnelID = tunnel_id;
    head.ulSessionID = session_id;
    return L2TP_PutCtrlMsgHead(position, &head);
}

uint32_t L2TP_MakeChallenge(L2TP_Challenge *record, uint64_t length) {
    if (record == nullptr || length == 0 || length > L2TP_CHALLENGE_MAX) {
        DDM_LOG(kL2tp, kError, "[%lu][Make challenge failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    // A fresh challenge per tunnel: a fixed one would let a recorded
    // response be replayed by anyone who once saw it.
    if (IPSC_RandBytes(record->aucChallenge, length) != 0) {
        DDM_LOG(kL2tp, kError, "[%lu][Make challenge failed][reason:get rand error]");
        return 1;
    }
    record->ulLength = length;
    return 0;
}

uint32_t L2TP_GetChallengeRes(L2TP_Challenge *record) {
    if (record == nullptr) {
        return 1;
    }
    OPENSSL_cleanse(record->aucResponse, sizeof record->aucResponse);
    const size_t secret_length = strnlen(record->szSecret, sizeof record->szSecret);
    const uint64_t challenge_length =
        record->ulLength < L2TP_CHALLENGE_MAX ? record->ulLength : L2TP_CHALLENGE_MAX;
    Md5Parts({{&record->ucMsgType, 1},
              {reinterpret_cast<const uint8_t *>(record->szSecret), secret_length},
              {record->aucChallenge, challenge_length}},
             record->aucResponse);
    return 0;
}

void L2TP_HiddenFirstDigest(uint16_t type, const uint8_t *secret, size_t secret_length,
                            const uint8_t *random_vector, uint64_t random_vector_length,
                            uint8_t digest[16]) {
    const uint8_t type_bytes[2] = {0, static_cast<uint8_t>(type)};
    Md5Parts({{type_bytes, 2}, {secret, secret_length}, {random_vector, random_vector_length}},
             digest);
}

void L2TP_HiddenNextDigest(const uint8_t *secret, size_t secret_length, const uint8_t *block,
                           uint8_t digest[16]) {
    Md5Parts({{secret, secret_length}, {block, 16}}, digest);
}

uint32_t L2TP_GetOriginalValue(const L2TP_Tunnel *tunnel, const L2TP_AvpHead *head,
                               const L2TP_CtrlHead *ctrl, const uint8_t *value, size_t room,
                               uint8_t *output, uint64_t *output_length) {
    if (tunnel == nullptr || head == nullptr || ctrl == nullptr || value == nullptr ||
        output == nullptr || output_length == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Get original value failed][reason:invalid parameter][line:%d]", __LINE__);
        return 1;
    }
    if (ctrl->lRandomVectorLen < 0) {
        DDM_LOG(
            kL2tp, kError,
            "[%lu][Get original value failed][reason:got no random vector but find hidden AVP]");
        return 1;
    }
    if (head->ulLength <= L2TP_AVP_HEAD_LEN || head->ulLength - L2TP_AVP_HEAD_LEN > room) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Get original value failed][reason:invalid value of message length]");
        return 1;
    }
    const size_t hidden = head->ulLength - L2TP_AVP_HEAD_LEN;
    const size_t secret_length = strnlen(tunnel->szSecret, L2TP_NAME_LEN - 1);
    const auto *secret = reinterpret_cast<const uint8_t *>(tunnel->szSecret);
    const auto rv_length = static_cast<uint64_t>(ctrl->lRandomVectorLen) < L2TP_RANDOM_VECTOR_MAX
                               ? static_cast<uint64_t>(ctrl->lRandomVectorLen)
                               : L2TP_RANDOM_VECTOR_MAX;
    uint8_t digest[16];
    L2TP_HiddenFirstDigest(static_cast<uint16_t>(head->ulAttrType), secret, secret_length,
                           ctrl->aucRandomVector, rv_length, digest);
    std::vector<uint8_t> plain(hidden);
    for (size_t block = 0; block < hidden; block += 16) {
        const size_t n = hidden - block < 16 ? hidden - block : 16;
        for (size_t i = 0; i < n; ++i) {
            plain[block + i] = value[block + i] ^ digest[i];
        }
        if (n == 16) {
            L2TP_HiddenNextDigest(secret, secret_length, value + block, digest);
        }
    }
    OPENSSL_cleanse(digest, sizeof digest);
    pelk::ByteReader r(plain.data(), plain.size());
    uint16_t original = 0;
    // The original length must lie within the hidden part after its own
    // two bytes: a longer one would hand out padding or bytes never sent.
    if (!r.read_u16be(original) || original > r.remaining()) {
        OPENSSL_cleanse(plain.data(), plain.size());
        DDM_LOG(kL2tp, kError,
                "[%lu][Get original value failed][reason:invalid value of message "
                "len in unpacked subformat]");
        return 1;
    }
    const size_t n = original < L2TP_AVP_VALUE_MAX ? original : L2TP_AVP_VALUE_MAX;
    if (!r.read_bytes(output, n)) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return 1;
    }
    *output_length = n;
    OPENSSL_cleanse(plain.data(), plain.size());
    DDM_LOG(kL2tp, kDebug, "[%lu][Hidden AVP value got][type %lu, %zu bytes]",
            static_cast<unsigned long>(head->ulAttrType), n);
    return 0;
}

uint32_t L2TP_MD5(const uint8_t *data, uint8_t *digest, uint64_t length) {
    if (digest == nullptr || (data == nullptr && length != 0)) {
        return 1;
    }
    Md5Parts({{data, static_cast<size_t>(length)}}, digest);
    return 0;
}

void L2TP_Debug_Print(const char *format, ...) {
    if (format == nullptr || DDM_Log_IsEnable(IPSC_LOG_MOD_L2TP, DDM_LOG_DEBUG) == 0) {
        return;
    }
    char text[512] = {};
    va_list args;
    va_start(args, format);
    (void)vsnprintf(text, sizeof text, format, args);
    va_end(args);
    DDM_LOG(kL2tp, kDebug, "[%lu]%s]", text);
}
