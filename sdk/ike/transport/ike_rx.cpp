/*
 * Takes a received datagram through header checks, decryption and payload parsing to the exchange
 * that consumes it. message_handle finds the ISAKMP SA first, then the exchange, and drops
 * duplicates before anything is decrypted. The parser then records pointers into the message's own
 * buffer, parts[0], which decryption has changed in place, so that buffer must live as long as the
 * payload lists. Ownership stays with a MessagePtr until exchange_run receives the message;
 * message_drop only logs and notifies.
 */
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/bytes/byte_io.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/crypto/ike_crypto.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_doi.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/message/ike_constants.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/transport/ike_rx_internal.h"
#include "sdk/ike/transport/ike_transport.h"
#include "sdk/ipsc_base/base/ipsc_log.h"

namespace ike {

// May stay null, in which case message_drop sends no notification.
notification_fn message_notification_hook = nullptr;
int (*certreq_check_hook)(uint8_t type, const uint8_t *authority, size_t len) = nullptr;

namespace {

constexpr uint8_t ISAKMP_PROTO_ISAKMP = 1;
constexpr uint8_t EXCH_HEARTBEAT_MODE = 251;

// Needs a first part; message_handle refuses a message without parts before anything calls this.
const uint8_t *hdr_of(const message *msg) {
    return msg->parts[0].buf;
}

uint32_t hdr_num(const message *msg, isakmp_hdr_row row) {
    return field_get_num(&isakmp_hdr_fld[row], hdr_of(msg));
}

// Types 2 and 3, proposal and transform in ISAKMP, are left out because they belong inside other
// payloads.
bool top_level_type(uint32_t t) {
    return t == 1 || (t >= 4 && t <= 15) || t == 20 || t == 21 || t == 130 || t == 131;
}

// Wider than top_level_type: 0 ends a chain, and 2 and 3 must pass because nested chains use the
// same test. Whether the type fits this particular chain is decided by allowed() when the parser
// reaches that payload.
bool next_payload_type(uint32_t t) {
    return t <= 15 || t == 20 || t == 21 || t == 130 || t == 131;
}

bool allowed(rx_allowed_set set, uint8_t t) {
    switch (set) {
        case RX_SET_PROPOSAL:
            return t == ISAKMP_PAYLOAD_PROPOSAL;
        case RX_SET_TRANSFORM:
            return t == ISAKMP_PAYLOAD_TRANSFORM;
        default:
            return top_level_type(t);
    }
}

// The draft and final NAT type numbers share a list, so readers of the lists need not care which
// one the peer used. Null means the type has no list, and index_payload then fails.
std::list<payload> *list_for(message *msg, uint8_t type) {
    switch (type) {
        case ISAKMP_PAYLOAD_NAT_D:
        case ISAKMP_PAYLOAD_NAT_D_DRAFT:
            return &msg->nat_d_payloads;
        case ISAKMP_PAYLOAD_NAT_OA:
        case ISAKMP_PAYLOAD_NAT_OA_DRAFT:
            return &msg->nat_oa_payloads;
        default:
            return type >= 1 && type < ISAKMP_PAYLOAD_ROWS ? &msg->payloads[type] : nullptr;
    }
}

// Indexes one payload; a proposal's transforms follow it, inside it.
int index_payload(message *msg, payload *parent, uint8_t type, uint8_t *p, uint16_t len) {
    std::list<payload> *list = list_for(msg, type);
    if (list == nullptr) {
        return -1;
    }
    // A std::list keeps its elements in place as it grows, so the address of a proposal entry
    // stays good as the parent of its transforms.
    list->push_back(payload{p, parent, 0});
    if (type != ISAKMP_PAYLOAD_PROPOSAL) {
        return 0;
    }
    uint8_t spi_sz = p[6];
    // Transforms begin after 8 fixed bytes and the SPI. A proposal of 44 bytes with a 4-byte SPI
    // has its transform chain at offsets 12 to 44.
    size_t start = static_cast<size_t>(p - msg->parts[0].buf) + 8 + spi_sz;
    size_t end = static_cast<size_t>(p - msg->parts[0].buf) + len;
    // An SPI size of 16 in a 20-byte proposal gives start 24 past end 20 and is refused here. If
    // start equals end, the chain parser refuses it instead, as it finds no payload header.
    if (start > end) {
        DDM_LOG(kIke, kError, "[%lu][Parse proposal message failed][reason:parse payloads error]");
        message_drop(msg, ISAKMP_NOTIFY_PAYLOAD_MALFORMED, nullptr);
        return -1;
    }
    // Recurses one level only: the nested chain admits just transforms, and index_payload returns
    // early for those.
    if (rx_parse_chain(msg, &list->back(), ISAKMP_PAYLOAD_TRANSFORM, start, end, RX_SET_TRANSFORM) <
        0) {
        DDM_LOG(kIke, kError, "[%lu][Parse proposal message failed][reason:parse payloads error]");
        return -1;
    }
    return 0;
}

void drop_invalid_cookie(const message *msg) {
    // Hands the hook the header's cookie bytes as data. Both proto and the bytes it points to are
    // borrowed, valid only during the call.
    drop_proto proto{ISAKMP_PROTO_ISAKMP, hdr_of(msg), ISAKMP_HDR_COOKIES_LEN};
    message_drop(msg, ISAKMP_NOTIFY_INVALID_COOKIE, &proto);
}

}  // namespace

uint16_t rx_payload_len(const payload &p) {
    return static_cast<uint16_t>(field_get_num(&isakmp_gen_fld[GEN_LENGTH], p.p));
}

// Does not free or change the message; the caller still has to end its processing. A notify of 0
// only logs, and proto may be null. The logged address comes from g_dst, not from the message.
void message_drop(const message *msg, int notify, const drop_proto *proto) {
    if (msg == nullptr) {
        return;
    }
    if (DDM_Log_IsEnable(IPSC_LOG_MOD_IKE, DDM_LOG_DEBUG) != 0) {
        // Fits the longest dotted address, 15 characters, and the terminator.
        char peer[16];
        const uint8_t *a = g_dst.sin_addr;
        std::snprintf(peer, sizeof(peer), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        DDM_LOG(kIke, kDebug,
                "[%lu][Drop mesage][dropped message from %s due to notification type %s]", peer,
                constant_name(isakmp_notify_cst, static_cast<uint64_t>(notify)));
    }
    if (notify != 0 && message_notification_hook != nullptr) {
        message_notification_hook(msg, static_cast<uint16_t>(notify), proto);
    }
}

// Walks payloads between two offsets in parts[0] and returns the sum of their lengths, or -1. The
// type argument names the first payload, since each payload header gives only the type of the one
// after it. Payloads of 60 and 24 bytes starting at offset 28 return 84. After a failure the
// payloads indexed so far remain in the lists, so the message must be discarded.
long rx_parse_chain(message *msg, payload *parent, uint8_t type, size_t start, size_t end,
                    rx_allowed_set set) {
    uint8_t *base = msg->parts[0].buf;
    if (end > msg->parts[0].len || start > end) {
        message_drop(msg, ISAKMP_NOTIFY_PAYLOAD_MALFORMED, nullptr);
        return -1;
    }
    // Bounded by the enclosing payload, not only by the datagram: a
    // transform never reaches past its proposal.
    pelk::ByteReader r(base + start, end - start);
    long total = 0;
    for (;;) {
        // Reads the header through a copy, so r stays at the start of the payload. The length
        // field counts the header too and can then be compared with r.remaining() directly.
        pelk::ByteReader g = r;
        uint8_t next = 0;
        uint8_t reserved = 0;
        uint16_t len = 0;
        if (!g.read_u8(next) || !g.read_u8(reserved) || !g.read_u16be(len)) {
            DDM_LOG(kIke, kError, "[%lu][Parse payloads message failed][reason:short message]");
            message_drop(msg, ISAKMP_NOTIFY_UNEQUAL_PAYLOAD_LENGTHS, nullptr);
            return -1;
        }
        if (!next_payload_type(next)) {
            DDM_LOG(kIke, kError,
                    "[%lu][Parse payloads message failed][reason:invalid next payload type %d in "
                    "payload of type %d]",
                    static_cast<int>(next), static_cast<int>(type));
            message_drop(msg, ISAKMP_NOTIFY_INVALID_PAYLOAD_TYPE, nullptr);
            return -1;
        }
        if (reserved != 0) {
            DDM_LOG(kIke, kError,
                    "[%lu][Parse payloads message failed][reason:reserved field non-zero]");
            message_drop(msg, ISAKMP_NOTIFY_PAYLOAD_MALFORMED, nullptr);
            return -1;
        }
        DDM_LOG(kIke, kDebug, "[%lu][Parse payloads message][payload %s, length %u]",
                constant_name(isakmp_payload_cst, type), static_cast<unsigned>(len));
        uint32_t min = payload_min_length(type);
        // A minimum of 0 marks a type without a known size. Refusing it also makes len at least 1
        // after the next check, so each turn moves forward and the loop ends.
        if (min == 0) {
            DDM_LOG(kIke, kError,
                    "[%lu][Parse payloads message failed][reason:unknown minimum payload size "
                    "for payload type %s]",
                    constant_name(isakmp_payload_cst, type));
            message_drop(msg, ISAKMP_NOTIFY_PAYLOAD_MALFORMED, nullptr);
            return -1;
        }
        if (len < min) {
            DDM_LOG(kIke, kError,
                    "[%lu][Parse payloads message failed][reason:payload too short %u]",
                    static_cast<unsigned>(len));
            message_drop(msg, ISAKMP_NOTIFY_PAYLOAD_MALFORMED, nullptr);
            return -1;
        }
        if (len > r.remaining()) {
            DDM_LOG(kIke, kError,
                    "[%lu][Parse payloads message failed][reason:payload too long %u %u]",
                    static_cast<unsigned>(len), static_cast<unsigned>(r.remaining()));
            message_drop(msg, ISAKMP_NOTIFY_PAYLOAD_MALFORMED, nullptr);
            return -1;
        }
        // Tests the current payload, whose type came from the header or the payload before it. A
        // proposal in the top chain passes next_payload_type as a next type but is refused here.
        if (!allowed(set, type)) {
            DDM_LOG(kIke, kError,
                    "[%lu][Parse payloads message failed][reason:payload type %d unexpected]",
                    static_cast<int>(type));
            message_drop(msg, ISAKMP_NOTIFY_INVALID_PAYLOAD_TYPE, nullptr);
            return -1;
        }
        // The reader only gives const access; the bytes lie in the message's own writable buffer.
        uint8_t *p = const_cast<uint8_t *>(r.cursor());
        if (index_payload(msg, parent, type, p, len) != 0) {
            return -1;
        }
        (void)r.skip(len);
        total += len;
        // Bytes left before end are no error here; the returned total tells the caller where the
        // payloads stopped.
        if (next == ISAKMP_PAYLOAD_NONE) {
            return total;
        }
        type = next;
    }
}

namespace {

// Step 14: the payload chain of the message; the bytes after the last
// payload (cipher padding) are cut off.
int sort_payloads(message *msg) {
    uint8_t type = static_cast<uint8_t>(hdr_num(msg, HDR_NEXT_PAYLOAD));
    long used = rx_parse_chain(msg, nullptr, type, ISAKMP_HDR_SZ, msg->parts[0].len, RX_SET_TOP);
    if (used < 0) {
        DDM_LOG(kIke, kError, "[%lu][Sort payloads failed][reason:parse payloads error]");
        return -1;
    }
    // For a 92-byte message whose payloads add up to 57 bytes, this gives 28 + 57 = 85 and cuts 7.
    // The header's length field is rewritten to match, so later readers see one consistent length.
    uint32_t len = ISAKMP_HDR_SZ + static_cast<uint32_t>(used);
    msg->parts[0].len = len;
    field_set_num(&isakmp_hdr_fld[HDR_LENGTH], msg->parts[0].buf, len);
    return 0;
}

// Steps 2 to 5: length, setup requests, the ISAKMP SA. 1 when the message
// goes on, else the pipeline's result (the message refused or discarded).
int check_header_and_sa(message *msg, int *result) {
    uint32_t len = msg->parts[0].len;
    // The size test comes first, so that the length field is read only from a complete header. The
    // two lengths must match exactly: extra trailing bytes are refused as well as missing ones.
    if (len < ISAKMP_HDR_SZ || hdr_num(msg, HDR_LENGTH) != len) {
        DDM_LOG(kIke, kError, "[%lu][Receive message failed][reason:bad message length]");
        message_drop(msg, ISAKMP_NOTIFY_UNEQUAL_PAYLOAD_LENGTHS, nullptr);
        *result = -1;
        return 0;
    }
    const uint8_t *hdr = hdr_of(msg);
    // Bytes 0 to 7 are the initiator cookie and 8 to 15 the responder cookie; a zero responder
    // cookie marks a setup request. Both outcomes discard the message, but only a request for a
    // known initiator cookie counts as an error.
    if (zero_test(hdr + 8, 8) != 0) {
        // The peer opens an ISAKMP SA: this client never accepts one.
        if (exchange_lookup_from_icookie(hdr) != nullptr ||
            sa_lookup_from_icookie(hdr) != nullptr) {
            DDM_LOG(kIke, kError,
                    "[%lu][Receive message failed][reason:dropping setup for existing SA]");
            *result = -1;
        } else {
            *result = 0;
        }
        return 0;
    }
    sa *isakmp = sa_lookup_by_header(hdr, 0);
    if (isakmp != nullptr && (isakmp->flags & SA_FLAG_REPLACED) != 0) {
        // A heartbeat on a replaced SA is discarded quietly with result 0, while other messages on
        // it are answered with an invalid-cookie notification.
        if (hdr_num(msg, HDR_EXCH_TYPE) == EXCH_HEARTBEAT_MODE) {
            *result = 0;
            return 0;
        }
        DDM_LOG(kIke, kWarn, "[%lu][Receive message][wrong sa, the sa has been replaced]");
        drop_invalid_cookie(msg);
        *result = -1;
        return 0;
    }
    if (isakmp == nullptr) {
        exchange *ex = exchange_lookup_from_icookie(hdr);
        // Only the first answer a step took upgrades: an exchange that
        // already knows its responder cookie is not re-filed under another
        // one. An initiator still waiting for its first answer (step 1) took
        // none yet: the cookie it holds came with a reply its step refused,
        // e.g. the last word of a gateway that restarted meanwhile, and the
        // gateway's answer to a retransmission re-files it.
        bool waiting_first = ex != nullptr && ex->initiator != 0 && ex->step == 1;
        if (ex == nullptr || (zero_test(ex->cookies + 8, 8) == 0 && !waiting_first)) {
            DDM_LOG(kIke, kWarn, "[%lu][Receive message][invalid cookie(s) %08x%08x %08x%08x]",
                    decode_32(hdr), decode_32(hdr + 4), decode_32(hdr + 8), decode_32(hdr + 12));
            drop_invalid_cookie(msg);
            *result = -1;
            return 0;
        }
        // Must be set first, because exchange_upgrade_p1 receives only the message. The SA it
        // leaves in msg is read back below, and message_handle looks the exchange up again by
        // header afterwards.
        msg->exchange = ex;
        exchange_upgrade_p1(msg);
        isakmp = msg->isakmp_sa;
        if (isakmp == nullptr) {
            DDM_LOG(kIke, kError,
                    "[%lu][Receive message failed][reason:invalid parameter][line:%d]", __LINE__);
            message_drop(msg, ISAKMP_NOTIFY_INVALID_COOKIE, nullptr);
            *result = -1;
            return 0;
        }
    }
    msg->isakmp_sa = isakmp;
    return 1;
}

// Steps 8 to 11: the header's own fields.
int check_header_fields(message *msg) {
    uint32_t next = hdr_num(msg, HDR_NEXT_PAYLOAD);
    // Stricter than next_payload_type: 21 and 131 may follow another payload but cannot come
    // first. 0 passes, for a message that is only a header.
    if (!(next < 16 || next == 20 || next == 130)) {
        DDM_LOG(kIke, kError,
                "[%lu][Receive message failed][reason:invalid payload type %d in ISAKMP header]",
                static_cast<int>(next));
        message_drop(msg, ISAKMP_NOTIFY_INVALID_PAYLOAD_TYPE, nullptr);
        return -1;
    }
    uint32_t version = hdr_num(msg, HDR_VERSION);
    // The major version is the high half of the byte and the minor the low half, so only 0x10
    // passes both tests: 0x20 fails here and 0x11 fails the next one.
    if ((version >> 4) != 1) {
        DDM_LOG(kIke, kError, "[%lu][Receive message failed][reason:invalid version major %d]",
                static_cast<int>(version >> 4));
        message_drop(msg, ISAKMP_NOTIFY_INVALID_MAJOR_VERSION, nullptr);
        return -1;
    }
    if ((version & 0x0f) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Receive message failed][reason:invalid version minor %d]",
                static_cast<int>(version & 0x0f));
        message_drop(msg, ISAKMP_NOTIFY_INVALID_MINOR_VERSION, nullptr);
        return -1;
    }
    uint32_t type = hdr_num(msg, HDR_EXCH_TYPE);
    // Lets 1 to 6 and everything from 32 up pass. The upper range depends on the DOI, so
    // handle_checked asks the exchange's DOI about it.
    if (type == 0 || (type >= 7 && type <= 31)) {
        DDM_LOG(kIke, kError, "[%lu][Receive message failed][reason:invalid exchange type %s]",
                constant_name(isakmp_exch_cst, type));
        message_drop(msg, ISAKMP_NOTIFY_INVALID_EXCHANGE_TYPE, nullptr);
        return -1;
    }
    uint32_t flags = hdr_num(msg, HDR_FLAGS);
    // ISAKMP defines the three lowest flag bits; 0x08 or above is refused.
    if ((flags & ~0x07u) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Receive message failed][reason:invalid flags 0x%x]", flags);
        message_drop(msg, ISAKMP_NOTIFY_INVALID_FLAGS, nullptr);
        return -1;
    }
    if ((flags & ISAKMP_FLAGS_ENC) != 0 && msg->isakmp_sa == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Receive message failed][reason:encryption flag but has no ISAKMP SA to "
                "decrypt with]");
        message_drop(msg, ISAKMP_NOTIFY_INVALID_FLAGS, nullptr);
        return -1;
    }
    return 0;
}

// Step 13: decrypts bytes 28 to the end in place, keeping the datagram as
// the raw copy; the key state used, or none once the message was refused.
KeystatePtr decrypt_message(message *msg) {
    sa *isakmp = msg->isakmp_sa;
    // The returned state is owned here, so a later refusal frees it and leaves the exchange's own
    // key state as it was.
    KeystatePtr k(isakmp->doi != nullptr && isakmp->doi->get_keystate != nullptr
                      ? isakmp->doi->get_keystate(msg)
                      : nullptr);
    if (k == nullptr) {
        return nullptr;
    }
    uint32_t len = msg->parts[0].len;
    // Cannot wrap below zero, because check_header_and_sa refused anything shorter than the
    // header.
    uint32_t body = len - ISAKMP_HDR_SZ;
    // A body that is empty or not whole cipher blocks cannot be CBC
    // ciphertext: refused before any byte is decrypted.
    if (body == 0 || body > 0xffff || k->xf == nullptr || k->xf->blocksize == 0 ||
        body % k->xf->blocksize != 0) {
        DDM_LOG(kIke, kError, "[%lu][Receive message failed][reason:encrypted body of %u bytes]",
                body);
        message_drop(msg, ISAKMP_NOTIFY_PAYLOAD_MALFORMED, nullptr);
        return nullptr;
    }
    msg->raw = message_buffer_alloc(len);
    if (msg->raw == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Receive message failed][reason:malloc failed][line:%d]",
                __LINE__);
        return nullptr;
    }
    // Has to happen before the in-place decryption: is_duplicate compares a repeated datagram with
    // these bytes as they arrived.
    std::memcpy(msg->raw, msg->parts[0].buf, len);
    msg->raw_length = len;
    if (crypto_decrypt(k.get(), msg->parts[0].buf + ISAKMP_HDR_SZ, static_cast<uint16_t>(body)) !=
        0) {
        message_drop(msg, ISAKMP_NOTIFY_PAYLOAD_MALFORMED, nullptr);
        return nullptr;
    }
    return k;
}

// Works on undecrypted bytes, so it must run before decrypt_message. Equal lengths are required
// first, which also keeps memcmp within both buffers.
bool is_duplicate(const exchange *ex, const message *msg) {
    const message *last = ex->last_received;
    return last != nullptr && last->raw != nullptr && last->raw_length == msg->parts[0].len &&
           std::memcmp(last->raw, msg->parts[0].buf, last->raw_length) == 0;
}

// Steps 12 and 13 and the rest of the pipeline once the header passed: the
// message goes to its exchange, or ends here with msg.
int handle_checked(MessagePtr msg) {
    const uint8_t *hdr = hdr_of(msg.get());
    static const uint8_t zero_id[4] = {};
    // Bytes 20 to 23 are the message ID, zero for phase 1. With no exchange left for it, phase 1
    // is over and the peer is repeating itself, so the last setup message is sent again and this
    // one is dropped. The SA is non-null, as check_header_and_sa lets no message through without
    // one.
    if (std::memcmp(hdr + 20, zero_id, 4) == 0 && exchange_lookup(hdr, 0) == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Receive message failed][reason:phase 1 message after ISAKMP SA is ready]");
        sa *isakmp = msg->isakmp_sa;
        if (isakmp->last_sent_in_setup != nullptr) {
            DDM_LOG(kIke, kDebug, "[%lu][Receive message][resending last message from phase 1]");
            message_send(isakmp->last_sent_in_setup);
        }
        return -1;
    }
    KeystatePtr ks;
    uint32_t flags = hdr_num(msg.get(), HDR_FLAGS);
    if ((flags & ISAKMP_FLAGS_ENC) != 0) {
        ks = decrypt_message(msg.get());
        if (ks == nullptr) {
            return -1;
        }
    } else {
        // Without encryption raw is an alias of the part's buffer, not a second allocation as in
        // decrypt_message, so code that frees a message must not release both.
        msg->raw = msg->parts[0].buf;
        msg->raw_length = msg->parts[0].len;
    }
    if (hdr_num(msg.get(), HDR_NEXT_PAYLOAD) != ISAKMP_PAYLOAD_NONE &&
        sort_payloads(msg.get()) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Receive message failed][reason:message sort payloads error]");
        return -1;
    }
    // Runs for messages without payloads too, and before any exchange state is changed.
    if (rx_validate_payloads(msg.get()) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Receive message failed][reason:payloads validate error]");
        return -1;
    }
    exchange *ex = msg->exchange;
    uint32_t type = hdr_num(msg.get(), HDR_EXCH_TYPE);
    // Types from 32 up need an exchange whose DOI accepts them by returning 0; a missing exchange,
    // DOI or validator refuses the message.
    if (type >= 32 &&
        (ex == nullptr || ex->doi == nullptr || ex->doi->validate_exchange == nullptr ||
         ex->doi->validate_exchange(static_cast<uint8_t>(type)) != 0)) {
        DDM_LOG(kIke, kError, "[%lu][Receive message failed][reason:invalid DOI exchange type %d]",
                static_cast<int>(type));
        message_drop(msg.get(), ISAKMP_NOTIFY_INVALID_EXCHANGE_TYPE, nullptr);
        return -1;
    }
    if (ex == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Receive message failed][reason:no exchange]");
        message_drop(msg.get(), ISAKMP_NOTIFY_PAYLOAD_MALFORMED, nullptr);
        return -1;
    }
    if (ks != nullptr) {
        // The state that decrypted this message holds its last cipher
        // block, the next IV once a step took the message (RFC 2409
        // appendix B): it replaces the exchange's, whose keys it shares.
        crypto_free_keystate(ex->ks);
        // Ownership moves to the exchange, so ks no longer frees the state on return. crypto has
        // to follow, since it must match the transform of the new state rather than the freed one.
        ex->ks = ks.release();
        ex->crypto = ex->ks->xf;
    }
    if ((flags & ISAKMP_FLAGS_ENC) != 0) {
        ex->flags |= EXCHANGE_FLAG_ENCRYPT;
    }
    // The peer's commit bit counts only while neither side has committed; once either flag is set,
    // later commit bits change nothing.
    if ((ex->flags & (EXCHANGE_FLAG_I_COMMITTED | EXCHANGE_FLAG_HE_COMMITTED)) == 0 &&
        (flags & ISAKMP_FLAGS_COMMIT) != 0) {
        ex->flags |= EXCHANGE_FLAG_HE_COMMITTED;
    }
    std::lock_guard<std::recursive_mutex> lock(exchange_lock());
    // Ownership of the message ends here, so nothing may touch it afterwards. The result is 0
    // whatever the exchange makes of it.
    exchange_run(msg.release());
    return 0;
}

}  // namespace

// Takes ownership of raw in every case, so the caller must not use it again, even after -1. A
// result of 0 means the message was run through its exchange or quietly discarded.
int message_handle(message *raw) {
    // Every refusal below returns and leaves the message to this owner.
    MessagePtr msg(raw);
    if (msg == nullptr || msg->parts.empty()) {
        DDM_LOG(kIke, kError, "[%lu][Receive message failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    if (DDM_Log_IsEnable(IPSC_LOG_MOD_IKE, DDM_LOG_DEBUG) != 0) {
        DDM_LOG(kIke, kDebug, "[%lu][Receive an IKE message packet][begin]");
        message_dump_raw("received", msg.get());
        DDM_LOG(kIke, kDebug, "[%lu][Receive an IKE message packet][end]");
    }
    int result = -1;
    if (check_header_and_sa(msg.get(), &result) == 0) {
        return result;
    }
    // Comes after check_header_and_sa because that step may have re-filed the exchange under a new
    // responder cookie.
    exchange *ex = exchange_lookup(hdr_of(msg.get()), 1);
    // Dropping a repeat before decryption means it cannot replace the exchange's key state and its
    // IV.
    if (ex != nullptr && is_duplicate(ex, msg.get())) {
        DDM_LOG(kIke, kError, "[%lu][Check message duplicate failed][reason:dropping dup]");
        return -1;
    }
    // May be null here. handle_checked needs that case to resend the last phase 1 message, and
    // refuses other messages without an exchange later.
    msg->exchange = ex;
    if (check_header_fields(msg.get()) != 0) {
        return -1;
    }
    return handle_checked(std::move(msg));
}

}  // namespace ike
