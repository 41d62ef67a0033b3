// Payload validators of the reception pipeline (RFC 2408 5.3 to 5.15):
// types 1 to 15 in increasing order, payloads of a type in arrival order.
#include <cstring>

#include "sdk/ike/exchange/ike_doi.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/message/ike_attribute.h"
#include "sdk/ike/message/ike_constants.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/transport/ike_rx_internal.h"
#include "sdk/ike/transport/ike_transport.h"
#include "sdk/ipsc_base/base/ipsc_log.h"

namespace ike {

namespace {

// Checks the indexed payloads of a received message and stops at the first refusal with -1,
// leaving the message to its owner. rx_validate_payloads walks the lists by type and validate_one
// picks the check. Order carries state: an SA payload, handled first, attaches an exchange if the
// message has none and parses its nested proposals into the index, and the later checks read that
// exchange. The numbering checks share g_track, which validate_sa clears. DOI-specific decisions
// go to the doi's hooks, where 0 means accepted.
constexpr uint8_t ISAKMP_PROTO_ISAKMP = 1;
constexpr uint32_t ISAKMP_CERTENC_MAX = 10;

// The trackers: proposal numbers never decrease within one SA payload,
// transform numbers strictly increase within one proposal.
struct trackers {
    // Each number counts only while the pointer beside it matches the parent of the payload being
    // checked; under another parent the numbering starts afresh.
    const payload *last_sa;
    uint32_t last_prop_no;
    const payload *last_prop;
    uint32_t last_xf_no;
};
// Keeps its value between messages, so validate_sa clears it: a pointer left from an earlier
// message could otherwise equal the address of a new payload.
trackers g_track;

// The row's meaning depends on the table. Row 0 is the number of a proposal or transform but the
// DOI of an SA, NOTIFY or DELETE; row 1 is a proposal's protocol but a transform's id.
uint32_t num(const field *list, int row, const payload &p) {
    return field_get_num(&list[row], p.p);
}

const uint8_t *hdr_of(const message *msg) {
    return msg->parts[0].buf;
}

// Only reports the refusal; the caller must still return -1 to stop the validation.
void drop(const message *msg, isakmp_notify n) {
    message_drop(msg, n, nullptr);
}

// A responder exchange for a message that has none yet: phase 1 for a zero
// message id (or zero responder cookie), else phase 2 under a ready SA.
exchange *responder_exchange(message *msg, uint32_t doi_id, bool need_ready_sa) {
    // need_ready_sa selects the whole rule. An SA payload starts phase 1 when the responder
    // cookie, header bytes 8 to 15, is zero, and otherwise needs a ready ISAKMP SA. NOTIFY and
    // DELETE go by the message id, bytes 20 to 23, and skip the ready test. A null result means
    // refusal.
    const uint8_t *hdr = hdr_of(msg);
    static const uint8_t zero[4] = {};
    bool phase1 = need_ready_sa ? zero_test(hdr + 8, 8) != 0 : std::memcmp(hdr + 20, zero, 4) == 0;
    if (phase1) {
        return exchange_setup_p1(msg, doi_id);
    }
    if (need_ready_sa &&
        (msg->isakmp_sa == nullptr || (msg->isakmp_sa->flags & SA_FLAG_READY) == 0)) {
        return nullptr;
    }
    return exchange_setup_p2(msg, doi_id);
}

// Settles the DOI first, since both the exchange setup and the situation check depend on it, then
// opens the payload's body to the proposal parser.
int validate_sa(message *msg, payload &p) {
    uint32_t doi_id = num(isakmp_sa_fld, 0, p);
    doi *d = doi_lookup(doi_id);
    if (d == nullptr || d->id != doi_id) {
        DDM_LOG(kIke, kError, "[%lu][Sa validate failed][reason:DOI not supported]");
        drop(msg, ISAKMP_NOTIFY_DOI_NOT_SUPPORTED);
        return -1;
    }
    if (msg->exchange == nullptr) {
        exchange *ex = responder_exchange(msg, doi_id, true);
        if (ex == nullptr) {
            DDM_LOG(kIke, kError, "[%lu][Sa validate failed][reason:invalid parameter][line:%d]",
                    __LINE__);
            return -1;
        }
        // Attached before sa_create, so the message already refers to its exchange if that call
        // fails.
        msg->exchange = ex;
        if (sa_create(ex) != 0) {
            DDM_LOG(kIke, kError, "[%lu][Sa validate failed][reason:invalid parameter][line:%d]",
                    __LINE__);
            return -1;
        }
        // In phase 1 the SA being negotiated is itself the ISAKMP SA, so the message adopts the
        // one just created. In phase 2 it keeps the SA it arrived under.
        if (ex->phase == 1) {
            msg->isakmp_sa = ex->sa_list.front();
        }
    }
    if (d->validate_situation == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Sa validate failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    uint16_t len = rx_payload_len(p);
    size_t sit = 0;
    // The situation follows 8 fixed bytes: the generic header and the DOI. The hook reports its
    // size in sit, and the bound keeps start from passing end below. len must be at least 8,
    // because the subtraction is unsigned.
    if (d->validate_situation(p.p + 8, &sit, len - 8u) != 0 || sit > len - 8u) {
        DDM_LOG(kIke, kError, "[%lu][Sa validate failed][reason:situation not supported]");
        drop(msg, ISAKMP_NOTIFY_SITUATION_NOT_SUPPORTED);
        return -1;
    }
    g_track = trackers{};
    // Offsets count from part 0, as rx_parse_chain expects. With len 52 and a 4-byte situation,
    // the proposals start 12 bytes into the payload and fill the remaining 40.
    size_t start = static_cast<size_t>(p.p - msg->parts[0].buf) + 8 + sit;
    size_t end = static_cast<size_t>(p.p - msg->parts[0].buf) + len;
    // A failed parse has already refused the message, so no second notification is sent here.
    if (start < end &&
        rx_parse_chain(msg, &p, ISAKMP_PAYLOAD_PROPOSAL, start, end, RX_SET_PROPOSAL) < 0) {
        DDM_LOG(kIke, kError, "[%lu][Sa validate failed][reason:parse payloads error]");
        return -1;
    }
    return 0;
}

int validate_proposal(message *msg, payload &p) {
    exchange *ex = msg->exchange;
    if (ex == nullptr || ex->doi == nullptr || ex->doi->validate_proto == nullptr) {
        drop(msg, ISAKMP_NOTIFY_PAYLOAD_MALFORMED);
        return -1;
    }
    uint8_t proto = static_cast<uint8_t>(num(isakmp_prop_fld, 1, p));
    // The ISAKMP protocol itself is accepted without asking the DOI; any other value needs
    // validate_proto to return 0.
    if (proto != ISAKMP_PROTO_ISAKMP && ex->doi->validate_proto(proto) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Proposal validate failed][reason:invalid protocol %d]",
                static_cast<int>(proto));
        drop(msg, ISAKMP_NOTIFY_INVALID_PROTOCOL_ID);
        return -1;
    }
    uint32_t no = num(isakmp_prop_fld, 0, p);
    // Equal numbers pass because proposals sharing a number are offered together. Within one SA,
    // 1, 1, 2 is accepted and 2, 1 is refused.
    if (g_track.last_sa == p.context && no < g_track.last_prop_no) {
        DDM_LOG(kIke, kError, "[%lu][Proposal validate failed][reason:proposal number decreases]");
        drop(msg, ISAKMP_NOTIFY_BAD_PROPOSAL_SYNTAX);
        return -1;
    }
    g_track.last_sa = p.context;
    g_track.last_prop_no = no;
    return 0;
}

// Travels through attribute_map's void pointer so that check_attribute can reach the DOI hooks and
// the exchange.
struct attr_ctx {
    doi *d;
    exchange *ex;
    bool refused;
};

int check_attribute(uint16_t type, const uint8_t *value, uint16_t len, void *arg) {
    auto *ctx = static_cast<attr_ctx *>(arg);
    // The debug hook sees the attribute before it is judged, and its result is ignored. Without a
    // validate hook the attribute is accepted.
    if (ctx->d->debug_attribute != nullptr) {
        (void)ctx->d->debug_attribute(type, value, len, ctx->ex);
    }
    if (ctx->d->validate_attribute != nullptr &&
        ctx->d->validate_attribute(type, value, len, ctx->ex) != 0) {
        ctx->refused = true;
        return -1;
    }
    return 0;
}

int validate_transform(message *msg, payload &p) {
    exchange *ex = msg->exchange;
    if (ex == nullptr || ex->doi == nullptr || ex->doi->validate_transform_id == nullptr ||
        p.context == nullptr) {
        drop(msg, ISAKMP_NOTIFY_PAYLOAD_MALFORMED);
        return -1;
    }
    // A transform id has meaning only within a protocol, and the protocol is stored in the parent
    // proposal; hence the null test on context above.
    uint8_t proto = static_cast<uint8_t>(num(isakmp_prop_fld, 1, *p.context));
    uint8_t id = static_cast<uint8_t>(num(isakmp_transform_fld, 1, p));
    if (ex->doi->validate_transform_id(proto, id) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Transform validate failed][reason:invalid transform id %d]",
                static_cast<int>(id));
        drop(msg, ISAKMP_NOTIFY_INVALID_TRANSFORM_ID);
        return -1;
    }
    if (num(isakmp_transform_fld, 2, p) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Transform validate failed][reason:reserved field non-zero]");
        drop(msg, ISAKMP_NOTIFY_PAYLOAD_MALFORMED);
        return -1;
    }
    uint32_t no = num(isakmp_transform_fld, 0, p);
    // Unlike proposals, a repeated number is refused: 1, 2, 3 passes, 1, 1 does not. The first
    // transform of a proposal may carry any number, since last_prop does not match yet.
    if (g_track.last_prop == p.context && no <= g_track.last_xf_no) {
        drop(msg, ISAKMP_NOTIFY_BAD_PROPOSAL_SYNTAX);
        return -1;
    }
    g_track.last_prop = p.context;
    g_track.last_xf_no = no;
    DDM_LOG(kIke, kDebug, "[%lu][Transform validate][Transform %d's attributes]",
            static_cast<int>(no));
    attr_ctx ctx{ex->doi, ex, false};
    uint16_t len = rx_payload_len(p);
    // Attributes follow 8 fixed bytes, so a 40-byte transform hands 32 bytes to the walk. One
    // attribute refused by check_attribute refuses the whole message.
    if (attribute_map(p.p + 8, len - 8u, check_attribute, &ctx) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Transform validate failed][reason:attribute not supported]");
        drop(msg, ISAKMP_NOTIFY_ATTRIBUTES_NOT_SUPPORTED);
        return -1;
    }
    return 0;
}

int validate_ke(message *msg, payload &p) {
    exchange *ex = msg->exchange;
    if (ex == nullptr) {
        drop(msg, ISAKMP_NOTIFY_PAYLOAD_MALFORMED);
        return -1;
    }
    // The key data follows the 4-byte generic header: a payload of 132 bytes passes 128. Without a
    // hook the key is accepted unchecked here.
    if (ex->doi != nullptr && ex->doi->validate_key_information != nullptr &&
        ex->doi->validate_key_information(p.p + 4, rx_payload_len(p) - 4u) != 0) {
        DDM_LOG(kIke, kError,
                "[%lu][Key exchange validate failed][reason:invalid key information]");
        drop(msg, ISAKMP_NOTIFY_INVALID_KEY_INFORMATION);
        return -1;
    }
    return 0;
}

int validate_id(message *msg, payload &p) {
    exchange *ex = msg->exchange;
    if (ex == nullptr) {
        drop(msg, ISAKMP_NOTIFY_PAYLOAD_MALFORMED);
        return -1;
    }
    // The hook gets the ID type, the three bytes at offset 5 that depend on the DOI, and the data
    // from offset 8. An IPv4 address ID of length 12 has 4 data bytes.
    if (ex->doi != nullptr && ex->doi->validate_id_information != nullptr &&
        ex->doi->validate_id_information(static_cast<uint8_t>(num(isakmp_id_fld, 0, p)), p.p + 5,
                                         p.p + 8, rx_payload_len(p) - 8u, ex) != 0) {
        DDM_LOG(kIke, kError, "[%lu][ID validate failed][reason:invalid id information]");
        drop(msg, ISAKMP_NOTIFY_INVALID_ID_INFORMATION);
        return -1;
    }
    return 0;
}

int validate_cert(message *msg, payload &p) {
    // Only the encoding number is checked, 0 to 10 passing; the certificate data is not looked at
    // here.
    if (num(isakmp_cert_fld, 0, p) > ISAKMP_CERTENC_MAX) {
        DDM_LOG(kIke, kError, "[%lu][Cert validate failed][reason:invalid cert encoding]");
        drop(msg, ISAKMP_NOTIFY_INVALID_CERT_ENCODING);
        return -1;
    }
    return 0;
}

int validate_certreq(message *msg, payload &p) {
    uint32_t type = num(isakmp_certreq_fld, 0, p);
    if (type > ISAKMP_CERTENC_MAX) {
        DDM_LOG(kIke, kError, "[%lu][Request cert validate failed][reason:invalid cert encoding]");
        drop(msg, ISAKMP_NOTIFY_INVALID_CERT_ENCODING);
        return -1;
    }
    uint16_t len = rx_payload_len(p);
    // Five bytes are the generic header and the type, so an empty authority is refused, without a
    // notification.
    if (len <= 5) {
        DDM_LOG(kIke, kError, "[%lu][Request cert validate failed][reason:invalid length]");
        return -1;
    }
    // This hook's result is reversed from the doi hooks: 0 means refused.
    if (certreq_check_hook == nullptr ||
        certreq_check_hook(static_cast<uint8_t>(type), p.p + 5, len - 5u) == 0) {
        DDM_LOG(kIke, kError, "[%lu][Request cert validate failed][reason:cert type unsupported]");
        drop(msg, ISAKMP_NOTIFY_CERT_TYPE_UNSUPPORTED);
        return -1;
    }
    return 0;
}

bool notify_type_valid(doi *d, uint32_t type) {
    // These ranges pass for any DOI. The range tested next belongs to the DOI, so 24578 passes
    // only if its hook returns 0. Everything else, such as 0 or 31, is refused.
    if ((type >= 1 && type <= 30) || (type >= 8192 && type <= 16384) ||
        (type >= 32768 && type <= 40959)) {
        return true;
    }
    if (type >= 24576 && type <= 32767) {
        return d->validate_notification != nullptr &&
               d->validate_notification(static_cast<uint16_t>(type)) == 0;
    }
    return false;
}

// NOTIFY and DELETE: DOI, a responder exchange when none exists, protocol,
// and the SPIs inside the payload. Refusals discard without notification.
int validate_info(message *msg, payload &p, bool notify) {
    const char *what = notify ? "Notify" : "Delete";
    // Rows 0 to 2 match in both tables: DOI, protocol, SPI size. Row 3 is the notify type in one
    // and the SPI count in the other.
    const field *fl = notify ? isakmp_notify_fld : isakmp_delete_fld;
    uint32_t doi_id = num(fl, 0, p);
    doi *d = doi_lookup(doi_id);
    if (d == nullptr || d->id != doi_id) {
        DDM_LOG(kIke, kError, "[%lu][%s validate failed][reason:DOI not supported]", what);
        return -1;
    }
    if (msg->exchange == nullptr) {
        msg->exchange = responder_exchange(msg, doi_id, false);
        if (msg->exchange == nullptr) {
            DDM_LOG(kIke, kError, "[%lu][%s validate failed][reason:invalid parameter][line:%d]",
                    what, __LINE__);
            return -1;
        }
    }
    uint8_t proto = static_cast<uint8_t>(num(fl, 1, p));
    if (proto != ISAKMP_PROTO_ISAKMP &&
        (d->validate_proto == nullptr || d->validate_proto(proto) != 0)) {
        DDM_LOG(kIke, kError, "[%lu][%s validate failed][reason:can't support this protocol]",
                what);
        return -1;
    }
    // The SPIs must lie inside the payload before anyone reads them.
    uint32_t spi_bytes = num(fl, 2, p) * (notify ? 1 : num(fl, 3, p));
    // Twelve bytes precede the SPIs. A DELETE with three 4-byte SPIs needs 12 + 12 = 24 bytes.
    // Unlike the other refusals here, this one does send a notification.
    if (12u + spi_bytes > rx_payload_len(p)) {
        DDM_LOG(kIke, kError, "[%lu][%s validate failed][reason:SPI past the payload]", what);
        drop(msg, ISAKMP_NOTIFY_PAYLOAD_MALFORMED);
        return -1;
    }
    if (notify && !notify_type_valid(d, num(fl, 3, p))) {
        DDM_LOG(kIke, kError, "[%lu][Notify validate failed][reason:invalid notify type]");
        return -1;
    }
    return 0;
}

int validate_phase(message *msg, bool vendor) {
    exchange *ex = msg->exchange;
    if (ex == nullptr) {
        drop(msg, ISAKMP_NOTIFY_PAYLOAD_MALFORMED);
        return -1;
    }
    if (!vendor) {
        DDM_LOG(kIke, kDebug, "[%lu][Seqno validate][SEQNO seen]");
    }
    // A vendor payload belongs to phase 1, a SEQNO payload to phase 2 or 15.
    bool ok = vendor ? ex->phase == 1 : (ex->phase == 2 || ex->phase == 15);
    if (!ok) {
        DDM_LOG(kIke, kError, "[%lu][%s validate failed][reason:invalid payload type]",
                vendor ? "Vendor" : "Seqno");
        drop(msg, ISAKMP_NOTIFY_INVALID_PAYLOAD_TYPE);
        return -1;
    }
    return 0;
}

int validate_one(message *msg, uint8_t type, payload &p) {
    switch (type) {
        case ISAKMP_PAYLOAD_SA:
            return validate_sa(msg, p);
        case ISAKMP_PAYLOAD_PROPOSAL:
            return validate_proposal(msg, p);
        case ISAKMP_PAYLOAD_TRANSFORM:
            return validate_transform(msg, p);
        case ISAKMP_PAYLOAD_KEY_EXCH:
            return validate_ke(msg, p);
        case ISAKMP_PAYLOAD_ID:
            return validate_id(msg, p);
        case ISAKMP_PAYLOAD_CERT:
            return validate_cert(msg, p);
        case ISAKMP_PAYLOAD_CERT_REQ:
            return validate_certreq(msg, p);
        case ISAKMP_PAYLOAD_NOTIFY:
            return validate_info(msg, p, true);
        case ISAKMP_PAYLOAD_DELETE:
            return validate_info(msg, p, false);
        case ISAKMP_PAYLOAD_VENDOR:
            return validate_phase(msg, true);
        case ISAKMP_PAYLOAD_SEQNO:
            return validate_phase(msg, false);
        default:
            return 0;  // HASH, SIG, NONCE; SPILIST never gets this far
    }
}

}  // namespace

int rx_validate_payloads(message *msg) {
    for (uint8_t type = 1; type < ISAKMP_PAYLOAD_ROWS; type++) {
        // The loop holds iterators into this list, so a validator may add only payloads of later
        // types. validate_sa does: it indexes proposals, type 2, while type 1 is walked.
        for (payload &p : msg->payloads[type]) {
            DDM_LOG(kIke, kDebug, "[%lu][Payloads validate][validate payload %s of message]",
                    constant_name(isakmp_payload_cst, type));
            field_dump_payload(payload_fields(type), p.p);
            if (validate_one(msg, type, p) != 0) {
                // The logged number is one below the type: a refused SA payload, type 1, appears
                // as payload[0].
                DDM_LOG(kIke, kError, "[%lu][Payloads validate failed][reason:payload[%d] error]",
                        type - 1);
                return -1;
            }
        }
    }
    return 0;
}

}  // namespace ike
