/*
 * Walks a received control message AVP by AVP and hands the plain values to a visitor, so that a
 * message check only has to judge them. The header is read first, then the Message Type, then a
 * loop takes one AVP at a time off the reader. A Random Vector met on the way is kept in the
 * caller's L2TP_CtrlHead and serves the hidden AVPs after it, so the order within the message
 * matters. A failure comes back as 1 with a fault kind; the text tables supply the log lines and
 * one switch that affects the kind.
 */
#include "sdk/l2tp_ppp/l2tp/l2tp_parse.h"

#include <openssl/crypto.h>

#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_avp.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_log.h"

const L2TP_AvpCheckTexts g_stSccrpCheckTexts = {
    "[%lu][Check SCCRP failed][reason:check ctrl message error]",
    "[%lu][Check SCCRP failed][reason:invalid zero check when receive start control reply]",
    "[%lu][Check SCCRP failed][reason:invalid avp length when receive start control reply]",
    "[%lu][Check SCCRP failed][reason:AVP in hidden but no random vector when recv start control "
    "reply]",
    "[%lu][Check SCCRP failed][reason:get hidden avp in message start control reply error]",
    false,
};

const L2TP_AvpCheckTexts g_stStopCcnCheckTexts = {
    "[%lu][Check StopCCN failed][reason:check ctrl msg failed]",
    "[%lu][Check StopCCN failed][reason:invalid AVP zero check in StopCCN]",
    "[%lu][Check StopCCN failed][reason:invalid AVP length in StopCCN]",
    "[%lu][Check StopCCN failed][reason:AVP in hidden but no random vector in StopCCN]",
    "[%lu][Check StopCCN failed][reason:get hidden avp in StopCCN error]",
    false,
};

// The only table with the switch on: an ICRP AVP that carries M and has a bad length or a value
// that cannot be restored ends as kStop, where the other three tables give kDrop.
const L2TP_AvpCheckTexts g_stIcrpCheckTexts = {
    "[%lu][Check ICRP failed][reason:check control message error]",
    "[%lu][Check ICRP failed][reason:invalid AVP zero check in ICRP]",
    "[%lu][Check ICRP failed][reason:invalid AVP length in ICRP]",
    "[%lu][Check ICRP failed][reason:AVP hidden but no random vector AVP in receive message ICRP]",
    "[%lu][Check ICRP failed[reason:get original value error]",
    true,
};

const L2TP_AvpCheckTexts g_stCdnCheckTexts = {
    "[%lu][Check CDN failed][reason:check control message]",
    "[%lu][Check CDN failed][reason:invalid AVP head zero]",
    "[%lu][Check CDN failed][reason:invalid AVP head all length]",
    "[%lu][Check CDN failed][reason:AVP hidden but no random vector in CDN]",
    "[%lu][Check CDN failed][reason:get original value error]",
    false,
};

namespace {

// The texts are chosen from a fixed table above, never from input.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void LogText(const char *text) {
    DDM_LOG(kL2tp, kError, text);
}
#pragma GCC diagnostic pop

// Returns 1 in every case, so a caller can record the kind and leave in one statement; a null
// fault only loses the kind.
uint32_t Fail(L2TP_WalkFault *fault, L2TP_WalkFault kind) {
    if (fault != nullptr) {
        *fault = kind;
    }
    return 1;
}

// A header fault of an AVP whose header could be read.
uint32_t HeaderFault(L2TP_WalkFault *fault, const L2TP_AvpCheckTexts &texts,
                     const L2TP_AvpHead &head) {
    // A hidden AVP with M and no vector before it gives kStop in an ICRP, for example, but kDrop
    // in a CDN, whose table has the switch off.
    const bool stop = texts.header_faults_stop_with_m && head.ulM != 0;
    return Fail(fault, stop ? L2TP_WalkFault::kStop : L2TP_WalkFault::kDrop);
}

}  // namespace

uint32_t L2TP_WalkCtrlAvps(const L2TP_Tunnel *tunnel, const MBUF *packet,
                           const L2TP_AvpCheckTexts &texts, L2TP_CtrlHead *ctrl,
                           uint16_t *message_type, const L2TP_AvpVisitor &visit,
                           L2TP_WalkFault *fault) {
    if (fault != nullptr) {
        *fault = L2TP_WalkFault::kNone;
    }
    if (ctrl == nullptr || L2TP_CheckCtrlMsg(packet) != 0) {
        LogText(texts.check_failed);
        return Fail(fault, L2TP_WalkFault::kStop);
    }
    size_t length = 0;
    const uint8_t *data = L2TP_FirstBlock(packet, &length);
    *ctrl = L2TP_CtrlHead{};
    // -1 means that no vector was seen yet. 0 would be a vector with an empty value, which the
    // test for hidden AVPs below lets through.
    ctrl->lRandomVectorLen = -1;
    (void)L2TP_GetCtrlMsgHead(data, length, ctrl);
    pelk::ByteReader r(data, length);
    if (!r.skip(L2TP_CTRL_HEAD_LEN)) {
        return Fail(fault, L2TP_WalkFault::kDrop);
    }
    // A bare header is a complete message: the walk succeeds without calling the visitor.
    if (length == L2TP_ZLB_LEN) {
        if (message_type != nullptr) {
            *message_type = L2TP_MSG_NONE;
        }
        return 0;
    }
    // The Message Type comes first (checked above); it is never hidden.
    L2TP_AvpHead first{};
    uint16_t type = 0;
    {
        pelk::ByteReader avp;
        // read_sub takes the whole AVP off r, so the loop below starts at the second AVP and the
        // visitor never sees the Message Type. A fault here drops the message whatever its M bit
        // says.
        if (L2TP_GetAVPHead(r.cursor(), r.remaining(), &first) == 0 || first.ulH != 0 ||
            first.ulMalformed != 0 || first.ulLength < L2TP_AVP_HEAD_LEN + 2 ||
            !r.read_sub(first.ulLength, avp) || !avp.skip(L2TP_AVP_HEAD_LEN) ||
            !avp.read_u16be(type)) {
            LogText(texts.avp_length);
            return Fail(fault, L2TP_WalkFault::kDrop);
        }
    }
    if (message_type != nullptr) {
        *message_type = type;
    }
    // One buffer serves all AVPs, so parsed.value holds good only during the visit. The extra byte
    // stays zero behind a plain value of full length, so a visitor can read it as a terminated
    // string.
    uint8_t value[L2TP_AVP_VALUE_MAX + 1];
    while (!r.empty()) {
        L2TP_ParsedAvp parsed{};
        // Without a readable head there is no M bit to ask, hence the plain drop instead of
        // HeaderFault.
        if (L2TP_GetAVPHead(r.cursor(), r.remaining(), &parsed.head) == 0) {
            LogText(texts.avp_length);
            return Fail(fault, L2TP_WalkFault::kDrop);
        }
        const L2TP_AvpHead &head = parsed.head;
        if (head.ulMalformed != 0) {
            LogText(texts.zero_check);
            return Fail(fault, L2TP_WalkFault::kDrop);
        }
        pelk::ByteReader avp;
        // The length counts the AVP's own head: with the six-byte head of RFC 2661, a length of 8
        // leaves a value of 2 bytes in avp.
        if (head.ulLength < L2TP_AVP_HEAD_LEN || !r.read_sub(head.ulLength, avp) ||
            !avp.skip(L2TP_AVP_HEAD_LEN)) {
            LogText(texts.avp_length);
            return HeaderFault(fault, texts, head);
        }
        std::memset(value, 0, sizeof value);
        if (head.ulH != 0) {
            // The vector has to come before the hidden AVP; one that follows later in the message
            // does not help.
            if (ctrl->lRandomVectorLen < 0) {
                LogText(texts.hidden_without_vector);
                return HeaderFault(fault, texts, head);
            }
            if (tunnel == nullptr ||
                L2TP_GetOriginalValue(tunnel, &head, ctrl, avp.cursor(), avp.remaining(), value,
                                      &parsed.length) != 0) {
                LogText(texts.hidden_error);
                return HeaderFault(fault, texts, head);
            }
        } else {
            // A longer value is cut to the maximum, not refused. r already stands behind this AVP,
            // so the cut cannot shift the next one.
            parsed.length =
                avp.remaining() < L2TP_AVP_VALUE_MAX ? avp.remaining() : L2TP_AVP_VALUE_MAX;
            if (!avp.read_bytes(value, parsed.length)) {
                return Fail(fault, L2TP_WalkFault::kDrop);
            }
        }
        parsed.value = value;
        // A later vector replaces the earlier one. The vendor test keeps another vendor's AVP with
        // the same number from being taken for it.
        if (head.ulAttrType == L2TP_AVP_RANDOM_VECTOR && head.ulVendorID == 0) {
            std::memcpy(ctrl->aucRandomVector, value, parsed.length);
            ctrl->lRandomVectorLen = static_cast<int64_t>(parsed.length);
        }
        // The Random Vector is visited too, after it was stored, so a visitor has to accept it. An
        // empty visitor accepts everything.
        if (visit && visit(parsed) != 0) {
            // The buffer may hold a restored hidden value; OPENSSL_cleanse is a wipe the compiler
            // does not drop, as it may a last memset.
            OPENSSL_cleanse(value, sizeof value);
            return Fail(fault, head.ulM != 0 ? L2TP_WalkFault::kStop : L2TP_WalkFault::kDrop);
        }
    }
    OPENSSL_cleanse(value, sizeof value);
    return 0;
}
