/*
 * Builds outgoing ISAKMP messages and splits received ones into typed payload lists, using static
 * tables that give each field's offset and size. An outgoing message starts as a zeroed header
 * from message_alloc or message_alloc_reply, is filled by message_setup_header, then grows by one
 * part per message_add_payload, which maintains the next-payload chain and the header LENGTH. A
 * received message holds the whole datagram in part 0, and message_parse_payloads files pointers
 * into that buffer rather than copies. Those pointers are valid only until message_free releases
 * the parts.
 */
#include "sdk/ike/message/ike_message.h"

#include <cstring>
#include <new>

#include "platform/bytes/byte_io.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/message/ike_constants.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ipsc_base/base/ipsc_log.h"

namespace ike {

namespace {

// Each of these lists ends with a null entry, so a reader can walk it without a count.
const constant_map *const payload_maps[] = {isakmp_payload_cst, nullptr};
const constant_map *const exch_maps[] = {ike_exch_cst, isakmp_exch_cst, nullptr};
const constant_map *const flags_maps[] = {isakmp_flags_cst, nullptr};
const constant_map *const doi_maps[] = {isakmp_doi_cst, ipsec_doi_cst, nullptr};
const constant_map *const proto_maps[] = {isakmp_proto_cst, ipsec_proto_cst, nullptr};
const constant_map *const isakmp_proto_maps[] = {isakmp_proto_cst, nullptr};
const constant_map *const certenc_maps[] = {isakmp_certenc_cst, nullptr};
const constant_map *const notify_maps[] = {isakmp_notify_cst, ipsec_notify_cst, nullptr};

// These values double as return codes: a helper's nonzero result passes through
// message_parse_payloads unchanged, which is why 0 has to stay reserved for success.
constexpr int NOTIFY_INVALID_PAYLOAD_TYPE = 1;
constexpr int NOTIFY_PAYLOAD_MALFORMED = 16;
constexpr int NOTIFY_UNEQUAL_PAYLOAD_LENGTHS = 30;

}  // namespace

// Rows are picked with the HDR_ enum, so their order must match it. HDR_LENGTH is row 7 at offset
// 24, and 24 + 4 gives the 28 bytes of ISAKMP_HDR_SZ.
const field isakmp_hdr_fld[] = {
    {"ICOOKIE", 0, 8, FIELD_RAW, nullptr},
    {"RCOOKIE", 8, 8, FIELD_RAW, nullptr},
    {"NEXT_PAYLOAD", 16, 1, FIELD_CONSTANT, payload_maps},
    {"VERSION", 17, 1, FIELD_NUM, nullptr},
    {"EXCH_TYPE", 18, 1, FIELD_CONSTANT, exch_maps},
    {"FLAGS", 19, 1, FIELD_MASK, flags_maps},
    {"MESSAGE_ID", 20, 4, FIELD_RAW, nullptr},
    {"LENGTH", 24, 4, FIELD_NUM, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Indexed with the GEN_ enum, so the row order matters here too. These 4 bytes open each payload,
// which is why the payload-specific lists below start at offset 4.
const field isakmp_gen_fld[] = {
    {"NEXT_PAYLOAD", 0, 1, FIELD_CONSTANT, payload_maps},
    {"RESERVED", 1, 1, FIELD_IGNORED, nullptr},
    {"LENGTH", 2, 2, FIELD_NUM, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// message_parse_payloads reads the DOI as row 0, so that row must stay first. SIT has size 0
// because its length depends on the DOI.
const field isakmp_sa_fld[] = {
    {"DOI", 4, 4, FIELD_NUM, doi_maps},
    {"SIT", 8, 0, FIELD_RAW, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// A size of 0 marks data whose length is not fixed by the table. Here SPI_SZ supplies it, so the
// first transform begins at 8 + SPI_SZ, for example at offset 12 with a 4-byte SPI.
const field isakmp_prop_fld[] = {
    {"NO", 4, 1, FIELD_NUM, nullptr},     {"PROTO", 5, 1, FIELD_CONSTANT, proto_maps},
    {"SPI_SZ", 6, 1, FIELD_NUM, nullptr}, {"NTRANSFORMS", 7, 1, FIELD_NUM, nullptr},
    {"SPI", 8, 0, FIELD_RAW, nullptr},    {nullptr, 0, 0, 0, nullptr},
};

const field isakmp_transform_fld[] = {
    {"NO", 4, 1, FIELD_NUM, nullptr},
    {"ID", 5, 1, FIELD_NUM, nullptr},
    {"RESERVED", 6, 2, FIELD_IGNORED, nullptr},
    {"SA_ATTRS", 8, 0, FIELD_RAW, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const field isakmp_ke_fld[] = {{"DATA", 4, 0, FIELD_RAW, nullptr}, {nullptr, 0, 0, 0, nullptr}};

const field isakmp_id_fld[] = {
    {"TYPE", 4, 1, FIELD_NUM, nullptr},
    {"DOI_DATA", 5, 3, FIELD_RAW, nullptr},
    {"DATA", 8, 0, FIELD_RAW, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const field isakmp_cert_fld[] = {
    {"ENCODING", 4, 1, FIELD_CONSTANT, certenc_maps},
    {"DATA", 5, 0, FIELD_RAW, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const field isakmp_certreq_fld[] = {
    {"TYPE", 4, 1, FIELD_CONSTANT, certenc_maps},
    {"AUTHORITY", 5, 0, FIELD_RAW, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const field isakmp_hash_fld[] = {{"DATA", 4, 0, FIELD_RAW, nullptr}, {nullptr, 0, 0, 0, nullptr}};
const field isakmp_sig_fld[] = {{"DATA", 4, 0, FIELD_RAW, nullptr}, {nullptr, 0, 0, 0, nullptr}};
const field isakmp_nonce_fld[] = {{"DATA", 4, 0, FIELD_RAW, nullptr}, {nullptr, 0, 0, 0, nullptr}};

const field isakmp_notify_fld[] = {
    {"DOI", 4, 4, FIELD_CONSTANT, doi_maps}, {"PROTO", 8, 1, FIELD_CONSTANT, isakmp_proto_maps},
    {"SPI_SZ", 9, 1, FIELD_NUM, nullptr},    {"MSG_TYPE", 10, 2, FIELD_CONSTANT, notify_maps},
    {"SPI", 12, 0, FIELD_RAW, nullptr},      {nullptr, 0, 0, 0, nullptr},
};

const field isakmp_delete_fld[] = {
    {"DOI", 4, 4, FIELD_CONSTANT, doi_maps}, {"PROTO", 8, 1, FIELD_CONSTANT, isakmp_proto_maps},
    {"SPI_SZ", 9, 1, FIELD_NUM, nullptr},    {"NSPIS", 10, 2, FIELD_NUM, nullptr},
    {"SPI", 12, 0, FIELD_RAW, nullptr},      {nullptr, 0, 0, 0, nullptr},
};

const field isakmp_spilist_fld[] = {
    {"DOI", 4, 4, FIELD_CONSTANT, doi_maps}, {"PROTO", 8, 1, FIELD_CONSTANT, isakmp_proto_maps},
    {"SPI_SZ", 9, 1, FIELD_NUM, nullptr},    {"NSPIS", 10, 2, FIELD_NUM, nullptr},
    {"SPI", 12, 0, FIELD_RAW, nullptr},      {nullptr, 0, 0, 0, nullptr},
};

const field isakmp_vendor_fld[] = {{"ID", 4, 0, FIELD_RAW, nullptr}, {nullptr, 0, 0, 0, nullptr}};

const field isakmp_attribute_fld[] = {
    {"TYPE", 4, 1, FIELD_NUM, nullptr},
    {"RESERVED", 5, 1, FIELD_NUM, nullptr},
    {"IDENTIFIER", 6, 2, FIELD_NUM, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const field isakmp_seqno_fld[] = {{"SEQNO", 4, 4, FIELD_NUM, nullptr}, {nullptr, 0, 0, 0, nullptr}};

namespace {

struct payload_row {
    const field *fields;
    uint32_t min_len;
};

// Row n serves payload type n + 1, so rows cannot be reordered or dropped without shifting the
// types after them. A minimum counts the 4-byte generic header plus the fixed fields: a notify
// needs 4 + 4 + 1 + 1 + 2 = 12. A minimum of 0 makes read_generic refuse the type as invalid.
const payload_row payload_table[ISAKMP_PAYLOAD_ROWS] = {
    {isakmp_sa_fld, 8},      {isakmp_prop_fld, 8},      {isakmp_transform_fld, 8},
    {isakmp_ke_fld, 4},      {isakmp_id_fld, 8},        {isakmp_cert_fld, 5},
    {isakmp_certreq_fld, 5}, {isakmp_hash_fld, 4},      {isakmp_sig_fld, 4},
    {isakmp_nonce_fld, 4},   {isakmp_notify_fld, 12},   {isakmp_delete_fld, 12},
    {isakmp_vendor_fld, 4},  {isakmp_attribute_fld, 8}, {isakmp_seqno_fld, 0},
    {isakmp_spilist_fld, 0},
};

// Picks the list a payload of this type is filed in, for building and parsing alike. The final and
// draft NAT numbers share a list, so readers need not care which one the peer used. Null means the
// type has no list, and both callers treat that as a refusal.
std::list<payload> *payload_list(message *msg, uint8_t type) {
    switch (type) {
        case ISAKMP_PAYLOAD_NAT_D:
        case ISAKMP_PAYLOAD_NAT_D_DRAFT:
            return &msg->nat_d_payloads;
        case ISAKMP_PAYLOAD_NAT_OA:
        case ISAKMP_PAYLOAD_NAT_OA_DRAFT:
            return &msg->nat_oa_payloads;
        default:
            // The array has ISAKMP_PAYLOAD_ROWS entries indexed directly by type, so 15 is the
            // last usable index and entry 0 stays empty. This differs from payload_table, which is
            // indexed by type - 1.
            if (type >= 1 && type < ISAKMP_PAYLOAD_ROWS) {
                return &msg->payloads[type];
            }
            return nullptr;
    }
}

}  // namespace

// Returns null for type 0 and for types above 16, which includes the NAT payloads (20, 21, 130 and
// 131), so callers have to check the result.
const field *payload_fields(uint8_t type) {
    if (type < 1 || type > ISAKMP_PAYLOAD_ROWS) {
        return nullptr;
    }
    return payload_table[type - 1].fields;
}

uint32_t payload_min_length(uint8_t type) {
    switch (type) {
        case ISAKMP_PAYLOAD_NAT_D:
        case ISAKMP_PAYLOAD_NAT_D_DRAFT:
        case ISAKMP_PAYLOAD_NAT_OA:
        case ISAKMP_PAYLOAD_NAT_OA_DRAFT:
            // The NAT types lie outside payload_table, so their minimum is given here: the 4-byte
            // generic header and at least 4 bytes of body.
            return 8;
        default:
            if (type >= 1 && type <= ISAKMP_PAYLOAD_ROWS) {
                return payload_table[type - 1].min_len;
            }
            return 0;
    }
}

uint8_t *message_buffer_alloc(uint32_t size) {
    // A request for 0 bytes still allocates one, so a null result can only mean that allocation
    // failed. message_copy depends on this when the offset equals the total length.
    auto *buf = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, size == 0 ? 1 : size));
    if (buf != nullptr) {
        std::memset(buf, 0, size == 0 ? 1 : size);
    }
    return buf;
}

// Copies src when given, otherwise leaves the buffer zeroed. The caller keeps ownership of src,
// and the returned message must end in message_free.
message *message_alloc(const uint8_t *src, uint32_t size) {
    // A received datagram may be shorter than a header (the reception
    // pipeline refuses it); a message built here starts with a whole one.
    if (size == 0 || (src == nullptr && size < ISAKMP_HDR_SZ)) {
        DDM_LOG(kIke, kError, "[%lu][Alloc message failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return nullptr;
    }
    uint8_t *buf = message_buffer_alloc(size);
    auto *msg = new (std::nothrow) message;
    // Both allocations are tried before either is checked, so one may have succeeded. Whatever was
    // obtained is released here, and deleting a null message is harmless.
    if (buf == nullptr || msg == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Alloc message failed][reason:malloc failed][line:%d]",
                __LINE__);
        if (buf != nullptr) {
            (void)VOS_Free(buf);
        }
        delete msg;
        return nullptr;
    }
    if (src != nullptr) {
        std::memcpy(buf, src, size);
    }
    msg->parts.push_back(part{buf, size});
    // The first linked payload writes its type at this address, which is the header's NEXT_PAYLOAD
    // byte at offset 16. Later payloads move the slot to their own generic header.
    msg->next_type_slot = buf + isakmp_hdr_fld[HDR_NEXT_PAYLOAD].offset;
    return msg;
}

// The reply starts with an empty header and takes the exchange and SA pointers from msg. Cookies
// and message ID are not copied: message_setup_header has to write them before the reply is used.
message *message_alloc_reply(const message *msg) {
    if (msg == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Alloc reply message failed][reason:invalid parameter][line:%d]", __LINE__);
        return nullptr;
    }
    message *reply = message_alloc(nullptr, ISAKMP_HDR_SZ);
    if (reply == nullptr) {
        return nullptr;
    }
    // Plain pointer copies, so the reply does not keep the exchange or the SA alive by itself.
    reply->exchange = msg->exchange;
    reply->isakmp_sa = msg->isakmp_sa;
    return reply;
}

void message_free(message *msg) {
    if (msg == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Free message failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    // The resend event points at this message, so it has to be removed before the memory goes.
    // Otherwise the timer could fire on a freed message.
    if (msg->resend_event != nullptr) {
        timer_remove_event(msg->resend_event);
        msg->resend_event = nullptr;
    }
    // raw may be the same buffer as part 0, which the loop below frees. Comparing the two pointers
    // prevents a double free.
    if (msg->raw != nullptr && (msg->parts.empty() || msg->raw != msg->parts[0].buf)) {
        (void)VOS_Free(msg->raw);
    }
    // Payload entries are not freed separately, because their pointers lead into these buffers.
    // Each buffer must therefore appear in parts only once.
    for (part &p : msg->parts) {
        (void)VOS_Free(p.buf);
    }
    delete msg;
}

// Call this before adding payloads: it resets NEXT_PAYLOAD to none and LENGTH to the size of part
// 0 alone, so a later call would undo what message_add_payload has built up. msgid must point to
// at least the 4 bytes of the MESSAGE_ID field.
int message_setup_header(message *msg, uint8_t exch_type, uint8_t flags, const uint8_t *msgid) {
    if (msg == nullptr || msg->parts.empty() || msg->exchange == nullptr || msgid == nullptr ||
        msg->parts[0].len < ISAKMP_HDR_SZ) {
        DDM_LOG(kIke, kError,
                "[%lu][Setup message header failed][reason:invalid parameter][line:%d]", __LINE__);
        return -1;
    }
    uint8_t *h = msg->parts[0].buf;
    // The exchange keeps both 8-byte cookies back to back, the initiator's first and the
    // responder's from byte 8.
    field_set_raw(&isakmp_hdr_fld[HDR_ICOOKIE], h, msg->exchange->cookies);
    field_set_raw(&isakmp_hdr_fld[HDR_RCOOKIE], h, msg->exchange->cookies + 8);
    field_set_num(&isakmp_hdr_fld[HDR_NEXT_PAYLOAD], h, ISAKMP_PAYLOAD_NONE);
    field_set_num(&isakmp_hdr_fld[HDR_VERSION], h, ISAKMP_VERSION);
    field_set_num(&isakmp_hdr_fld[HDR_EXCH_TYPE], h, exch_type);
    field_set_num(&isakmp_hdr_fld[HDR_FLAGS], h, flags);
    field_set_raw(&isakmp_hdr_fld[HDR_MESSAGE_ID], h, msgid);
    field_set_num(&isakmp_hdr_fld[HDR_LENGTH], h, msg->parts[0].len);
    return 0;
}

// If this returns -1, the message is unchanged and the caller still owns buf. On success the
// generic header at the start of buf is overwritten, so the caller only has to fill in the bytes
// after it.
int message_add_payload(message *msg, uint8_t type, uint8_t *buf, uint32_t size, bool link) {
    // The generic LENGTH field is 2 bytes wide, so a payload above 65535 bytes could not state its
    // own size.
    if (msg == nullptr || msg->parts.empty() || buf == nullptr || size < ISAKMP_GEN_SZ ||
        size > 0xffff) {
        DDM_LOG(kIke, kError, "[%lu][Add payload failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    std::list<payload> *list = payload_list(msg, type);
    if (list == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Add payload failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    try {
        // Reserving first means the push_back onto parts below cannot throw. The list insertion is
        // then the last step that can fail, and a failure there leaves no half-added payload
        // behind.
        msg->parts.reserve(msg->parts.size() + 1);
        list->push_back(payload{buf, nullptr, 0});
    } catch (const std::bad_alloc &) {
        DDM_LOG(kIke, kError, "[%lu][Add payload failed][reason:malloc failed][line:%d]", __LINE__);
        return -1;
    }
    msg->parts.push_back(part{buf, size});
    // Linking writes this type into the preceding header's next-payload byte. Without link that
    // byte keeps its value, but the slot still moves on, so the next linked payload is chained to
    // this one.
    if (link) {
        *msg->next_type_slot = type;
    }
    msg->next_type_slot = buf + isakmp_gen_fld[GEN_NEXT_PAYLOAD].offset;
    field_set_num(&isakmp_gen_fld[GEN_NEXT_PAYLOAD], buf, ISAKMP_PAYLOAD_NONE);
    field_set_num(&isakmp_gen_fld[GEN_RESERVED], buf, 0);
    field_set_num(&isakmp_gen_fld[GEN_LENGTH], buf, size);
    uint8_t *h = msg->parts[0].buf;
    // LENGTH grows by the whole payload, generic header included: a bare 28-byte header followed
    // by payloads of 20 and 24 bytes reads 48 and then 72.
    field_set_num(&isakmp_hdr_fld[HDR_LENGTH], h,
                  field_get_num(&isakmp_hdr_fld[HDR_LENGTH], h) + size);
    return 0;
}

// Flattens the payload parts into one block. The offset counts from the first byte after part 0,
// not from the start of the message. The caller owns the result and releases it with VOS_Free,
// even when *out_len is 0.
uint8_t *message_copy(const message *msg, uint32_t offset, uint32_t *out_len) {
    if (msg == nullptr || out_len == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Copy message failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return nullptr;
    }
    uint64_t total = 0;
    for (size_t i = 1; i < msg->parts.size(); i++) {
        total += msg->parts[i].len;
    }
    // An offset equal to the total is allowed and gives an empty copy. A larger one would make the
    // subtraction below wrap round.
    if (offset > total) {
        DDM_LOG(kIke, kError, "[%lu][Copy message failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return nullptr;
    }
    uint32_t len = static_cast<uint32_t>(total - offset);
    uint8_t *out = message_buffer_alloc(len);
    if (out == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Copy message failed][reason:malloc failed][line:%d]",
                __LINE__);
        return nullptr;
    }
    uint32_t at = 0;
    uint64_t before = 0;
    for (size_t i = 1; i < msg->parts.size(); i++) {
        const part &p = msg->parts[i];
        uint64_t end = before + p.len;
        // Parts that end at or before the offset are passed over, and the part containing it is
        // copied from the middle. With parts of 20, 24 and 16 bytes and offset 24, the first is
        // dropped, the second gives its last 20 bytes (skip 4) and the third all 16, which matches
        // len = 60 - 24 = 36.
        if (end > offset) {
            uint32_t skip = before >= offset ? 0 : static_cast<uint32_t>(offset - before);
            std::memcpy(out + at, p.buf + skip, p.len - skip);
            at += p.len - skip;
        }
        before = end;
    }
    *out_len = len;
    return out;
}

// Hooks go to the back of the list, so they run in the order they were registered, and a hook
// registered twice runs twice.
int message_register_post_send(message *msg, post_send_hook hook) {
    if (msg == nullptr || hook == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Send message register post failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    try {
        msg->after_send_hooks.push_back(hook);
    } catch (const std::bad_alloc &) {
        DDM_LOG(kIke, kError,
                "[%lu][Send message register post failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    return 0;
}

// Runs the registered hooks and returns the sum of their results, narrowed to 16 bits; a null
// message or an empty list gives 0. A hook must not free msg, because the loop reads the list
// again after each call.
int16_t message_post_send(message *msg) {
    if (msg == nullptr) {
        return 0;
    }
    int16_t sum = 0;
    while (!msg->after_send_hooks.empty()) {
        // The hook is taken off the list before it is called, so it runs once per registration.
        // One that registers another hook has it run in this same loop.
        post_send_hook hook = msg->after_send_hooks.front();
        msg->after_send_hooks.pop_front();
        sum = static_cast<int16_t>(sum + hook(msg));
    }
    return sum;
}

void message_dump_raw(const char *label, const message *msg) {
    if (msg == nullptr || msg->parts.empty() || msg->parts[0].len < ISAKMP_HDR_SZ) {
        return;
    }
    // Checking the level first avoids the field reads and name lookups when debug output is off.
    if (DDM_Log_IsEnable(IPSC_LOG_MOD_IKE, DDM_LOG_DEBUG) == 0) {
        return;
    }
    const uint8_t *h = msg->parts[0].buf;
    DDM_LOG(kIke, kDebug,
            "[%lu][Dump message][%s: next %s version %u exchange %s flags %u length %u parts %u]",
            label != nullptr ? label : "",
            constant_name(isakmp_payload_cst, field_get_num(&isakmp_hdr_fld[HDR_NEXT_PAYLOAD], h)),
            field_get_num(&isakmp_hdr_fld[HDR_VERSION], h),
            constant_name_maps(isakmp_hdr_fld[HDR_EXCH_TYPE].maps,
                               field_get_num(&isakmp_hdr_fld[HDR_EXCH_TYPE], h)),
            field_get_num(&isakmp_hdr_fld[HDR_FLAGS], h),
            field_get_num(&isakmp_hdr_fld[HDR_LENGTH], h), msg->part_count());
}

namespace {

// Reads one generic header at r's position: the next type and the payload's
// length, checked against its minimum and the bytes left.
int read_generic(pelk::ByteReader &r, uint8_t type, uint8_t &next, uint16_t &len) {
    // Reading through a copy leaves r at the start of the payload. The callers rely on that to
    // take r.cursor() as the payload pointer and to skip len bytes from there.
    pelk::ByteReader g = r;
    uint8_t reserved = 0;
    if (!g.read_u8(next) || !g.read_u8(reserved) || !g.read_u16be(len)) {
        DDM_LOG(kIke, kError, "[%lu][Parse payload failed][reason:payload header truncated]");
        return NOTIFY_PAYLOAD_MALFORMED;
    }
    uint32_t min = payload_min_length(type);
    if (min == 0) {
        DDM_LOG(kIke, kError, "[%lu][Parse payload failed][reason:invalid payload type %u]",
                static_cast<unsigned>(type));
        return NOTIFY_INVALID_PAYLOAD_TYPE;
    }
    // The length includes the generic header, and so does r.remaining(), since r has not moved.
    // Because the minimum is at least 4 by now, an accepted payload always moves the caller's loop
    // forward.
    if (len < min || len > r.remaining()) {
        DDM_LOG(kIke, kError,
                "[%lu][Parse payload failed][reason:invalid payload length %u for type %u]",
                static_cast<unsigned>(len), static_cast<unsigned>(type));
        return NOTIFY_PAYLOAD_MALFORMED;
    }
    return 0;
}

// Proposals (and their transforms) inside an SA payload's body.
int parse_proposals(message *msg, payload *sa_pl, pelk::ByteReader body) {
    // An SA payload has no field naming its first inner payload, so the walk starts by expecting a
    // proposal. After that, each proposal's own next-payload byte decides whether another follows.
    uint8_t type = ISAKMP_PAYLOAD_PROPOSAL;
    while (type != ISAKMP_PAYLOAD_NONE) {
        if (type != ISAKMP_PAYLOAD_PROPOSAL) {
            DDM_LOG(kIke, kError, "[%lu][Parse payload failed][reason:unexpected type %u in SA]",
                    static_cast<unsigned>(type));
            return NOTIFY_PAYLOAD_MALFORMED;
        }
        uint8_t next = 0;
        uint16_t len = 0;
        int rc = read_generic(body, type, next, len);
        if (rc != 0) {
            return rc;
        }
        uint8_t *prop = const_cast<uint8_t *>(body.cursor());
        // This reader covers the proposal alone, so its transforms are checked against the end of
        // the proposal and cannot run into the next one.
        pelk::ByteReader p(prop, len);
        uint8_t spi_sz = 0;
        uint8_t ntransforms = 0;
        // Skipping 6 bytes reaches SPI_SZ, followed by the transform count and then the SPI. A
        // 12-byte proposal claiming an 8-byte SPI is refused, since only 4 bytes remain after the
        // fixed fields.
        if (!p.skip(6) || !p.read_u8(spi_sz) || !p.read_u8(ntransforms) || !p.skip(spi_sz)) {
            DDM_LOG(kIke, kError, "[%lu][Parse payload failed][reason:proposal SPI past its end]");
            return NOTIFY_PAYLOAD_MALFORMED;
        }
        msg->payloads[ISAKMP_PAYLOAD_PROPOSAL].push_back(payload{prop, sa_pl, 0});
        // The lists are std::list, whose elements do not move when more are added, so this pointer
        // stays good as the context of the transforms filed below.
        payload *prop_pl = &msg->payloads[ISAKMP_PAYLOAD_PROPOSAL].back();
        // A proposal without transforms skips the inner loop, and the check after it then requires
        // that nothing follows the SPI.
        uint8_t ttype = ntransforms != 0 ? ISAKMP_PAYLOAD_TRANSFORM : ISAKMP_PAYLOAD_NONE;
        uint32_t seen = 0;
        while (ttype != ISAKMP_PAYLOAD_NONE) {
            uint8_t tnext = 0;
            uint16_t tlen = 0;
            if (ttype != ISAKMP_PAYLOAD_TRANSFORM) {
                DDM_LOG(kIke, kError,
                        "[%lu][Parse payload failed][reason:unexpected type %u in proposal]",
                        static_cast<unsigned>(ttype));
                return NOTIFY_PAYLOAD_MALFORMED;
            }
            rc = read_generic(p, ttype, tnext, tlen);
            if (rc != 0) {
                return rc;
            }
            msg->payloads[ISAKMP_PAYLOAD_TRANSFORM].push_back(
                payload{const_cast<uint8_t *>(p.cursor()), prop_pl, 0});
            (void)p.skip(tlen);
            seen++;
            ttype = tnext;
        }
        // The stated count, the chain and the length all have to agree. A proposal that announces
        // 2 transforms but whose first has next type 0 is refused with seen = 1.
        if (seen != ntransforms || !p.empty()) {
            DDM_LOG(kIke, kError,
                    "[%lu][Parse payload failed][reason:transform count or length mismatch]");
            return NOTIFY_PAYLOAD_MALFORMED;
        }
        (void)body.skip(len);
        type = next;
    }
    if (!body.empty()) {
        DDM_LOG(kIke, kError, "[%lu][Parse payload failed][reason:bytes after the last proposal]");
        return NOTIFY_PAYLOAD_MALFORMED;
    }
    return 0;
}

}  // namespace

// Files pointers into part 0, so that buffer must stay in place while the lists are used. Payloads
// are filed as they are met: a refusal can leave the lists partly filled, and a second run over
// the same message would file them twice.
int message_parse_payloads(message *msg) {
    if (msg == nullptr || msg->parts.empty()) {
        DDM_LOG(kIke, kError, "[%lu][Parse message failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return NOTIFY_PAYLOAD_MALFORMED;
    }
    pelk::ByteReader r(msg->parts[0].buf, msg->parts[0].len);
    uint8_t hdr[ISAKMP_HDR_SZ];
    if (!r.read_bytes(hdr, sizeof(hdr))) {
        DDM_LOG(kIke, kError, "[%lu][Parse message failed][reason:shorter than the header]");
        return NOTIFY_PAYLOAD_MALFORMED;
    }
    uint32_t total = field_get_num(&isakmp_hdr_fld[HDR_LENGTH], hdr);
    // The match must be exact, so padding after the message is refused just as a truncated
    // datagram is.
    if (total != msg->parts[0].len) {
        DDM_LOG(kIke, kError, "[%lu][Parse message failed][reason:header length %u, datagram %u]",
                total, msg->parts[0].len);
        return NOTIFY_UNEQUAL_PAYLOAD_LENGTHS;
    }
    uint8_t type = static_cast<uint8_t>(field_get_num(&isakmp_hdr_fld[HDR_NEXT_PAYLOAD], hdr));
    // Each pass consumes at least the 4 bytes of a generic header, so the walk ends even when the
    // payload types repeat.
    while (type != ISAKMP_PAYLOAD_NONE) {
        uint8_t next = 0;
        uint16_t len = 0;
        int rc = read_generic(r, type, next, len);
        if (rc != 0) {
            return rc;
        }
        // Proposals and transforms travel only inside an SA payload.
        std::list<payload> *list = payload_list(msg, type);
        if (list == nullptr || type == ISAKMP_PAYLOAD_PROPOSAL ||
            type == ISAKMP_PAYLOAD_TRANSFORM) {
            DDM_LOG(kIke, kError, "[%lu][Parse payload failed][reason:invalid payload type %u]",
                    static_cast<unsigned>(type));
            return NOTIFY_INVALID_PAYLOAD_TYPE;
        }
        uint8_t *pl = const_cast<uint8_t *>(r.cursor());
        // Filed before any inner parsing, because the proposals need the address of this list
        // entry as their context.
        list->push_back(payload{pl, nullptr, 0});
        if (type == ISAKMP_PAYLOAD_SA) {
            // The IPsec DOI's situation is 4 bytes (RFC 2407 4.6.1); the
            // ISAKMP DOI has none.
            uint32_t doi = field_get_num(&isakmp_sa_fld[0], pl);
            uint32_t sit_len = doi == 1 ? 4 : 0;
            // With DOI 1 an SA needs at least 8 + 4 = 12 bytes; for other DOI values the general
            // minimum of 8 is enough. This check also keeps the subtraction below from wrapping.
            if (len < 8 + sit_len) {
                DDM_LOG(kIke, kError,
                        "[%lu][Parse payload failed][reason:SA shorter than its situation]");
                return NOTIFY_PAYLOAD_MALFORMED;
            }
            // An SA that ends right after its situation is accepted without proposals. With DOI 1
            // and len 52, parse_proposals gets the 40 bytes from offset 12.
            if (len > 8 + sit_len) {
                rc = parse_proposals(msg, &list->back(),
                                     pelk::ByteReader(pl + 8 + sit_len, len - 8 - sit_len));
                if (rc != 0) {
                    return rc;
                }
            }
        }
        (void)r.skip(len);
        type = next;
    }
    // The chain ended with bytes still unread, so the payload lengths do not add up to the
    // datagram even though LENGTH did.
    if (!r.empty()) {
        DDM_LOG(kIke, kError, "[%lu][Parse message failed][reason:bytes after the last payload]");
        return NOTIFY_UNEQUAL_PAYLOAD_LENGTHS;
    }
    return 0;
}

}  // namespace ike
