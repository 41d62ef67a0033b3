// ISAKMP messages (RFC 2408 section 3): the 28-byte header, the generic
// payload header, the payload table and the message record through which
// exchange steps build outgoing messages and read incoming ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "sdk/ike/message/ike_field.h"

namespace ike {

struct exchange;
struct sa;
struct event;
struct info_request;

inline constexpr uint32_t ISAKMP_HDR_SZ = 28;
inline constexpr uint32_t ISAKMP_GEN_SZ = 4;
inline constexpr uint8_t ISAKMP_VERSION = 0x10;

enum isakmp_payload_type : uint8_t {
    ISAKMP_PAYLOAD_NONE = 0,
    ISAKMP_PAYLOAD_SA = 1,
    ISAKMP_PAYLOAD_PROPOSAL = 2,
    ISAKMP_PAYLOAD_TRANSFORM = 3,
    ISAKMP_PAYLOAD_KEY_EXCH = 4,
    ISAKMP_PAYLOAD_ID = 5,
    ISAKMP_PAYLOAD_CERT = 6,
    ISAKMP_PAYLOAD_CERT_REQ = 7,
    ISAKMP_PAYLOAD_HASH = 8,
    ISAKMP_PAYLOAD_SIG = 9,
    ISAKMP_PAYLOAD_NONCE = 10,
    ISAKMP_PAYLOAD_NOTIFY = 11,
    ISAKMP_PAYLOAD_DELETE = 12,
    ISAKMP_PAYLOAD_VENDOR = 13,
    ISAKMP_PAYLOAD_ATTRIBUTE = 14,
    ISAKMP_PAYLOAD_SEQNO = 14,
    ISAKMP_PAYLOAD_SPILIST = 15,
    ISAKMP_PAYLOAD_NAT_D = 20,
    ISAKMP_PAYLOAD_NAT_OA = 21,
    ISAKMP_PAYLOAD_NAT_D_DRAFT = 130,
    ISAKMP_PAYLOAD_NAT_OA_DRAFT = 131,
};

inline constexpr uint32_t ISAKMP_PAYLOAD_ROWS = 16;

// Header FLAGS bits (RFC 2408 3.1).
inline constexpr uint32_t ISAKMP_FLAGS_ENC = 1;
inline constexpr uint32_t ISAKMP_FLAGS_COMMIT = 2;
inline constexpr uint32_t ISAKMP_FLAGS_AUTH_ONLY = 4;

// Message flags.
inline constexpr uint32_t MSG_LAST = 1;
inline constexpr uint32_t MSG_KEEP = 2;
inline constexpr uint32_t MSG_ENCRYPTED = 4;
inline constexpr uint32_t MSG_IN_TRANSIT = 8;

// Header fields, generic header fields and the payload field lists. Each
// list ends with a row whose name is null.
extern const field isakmp_hdr_fld[];
extern const field isakmp_gen_fld[];
extern const field isakmp_sa_fld[];
extern const field isakmp_prop_fld[];
extern const field isakmp_transform_fld[];
extern const field isakmp_ke_fld[];
extern const field isakmp_id_fld[];
extern const field isakmp_cert_fld[];
extern const field isakmp_certreq_fld[];
extern const field isakmp_hash_fld[];
extern const field isakmp_sig_fld[];
extern const field isakmp_nonce_fld[];
extern const field isakmp_notify_fld[];
extern const field isakmp_delete_fld[];
extern const field isakmp_vendor_fld[];
extern const field isakmp_attribute_fld[];
extern const field isakmp_seqno_fld[];
extern const field isakmp_spilist_fld[];

// Named rows of the lists above, for the engine's field accesses.
enum isakmp_hdr_row {
    HDR_ICOOKIE,
    HDR_RCOOKIE,
    HDR_NEXT_PAYLOAD,
    HDR_VERSION,
    HDR_EXCH_TYPE,
    HDR_FLAGS,
    HDR_MESSAGE_ID,
    HDR_LENGTH
};
enum isakmp_gen_row { GEN_NEXT_PAYLOAD, GEN_RESERVED, GEN_LENGTH };

// Row (type - 1) of the payload table: the field list of a type 1 to 16.
const field *payload_fields(uint8_t type);
// The least length a received payload of the type may have; 0 when the type
// is refused on receipt (no minimum).
uint32_t payload_min_length(uint8_t type);

struct part {
    uint8_t *buf;
    uint32_t len;
};

struct payload {
    uint8_t *p;        // generic header, inside a part of the message
    payload *context;  // a transform's proposal, a proposal's SA payload
    uint32_t flags;    // bit 0: handled by an exchange step
};

inline constexpr uint32_t PL_MARK = 1;

using post_send_hook = int16_t (*)(struct message *msg);

struct message {
    uint32_t flags = 0;
    sa *isakmp_sa = nullptr;
    ike::exchange *exchange = nullptr;
    std::vector<part> parts;  // part 0: the header (or the whole datagram)
    uint8_t *next_type_slot = nullptr;
    std::list<payload> payloads[ISAKMP_PAYLOAD_ROWS];
    std::list<payload> nat_d_payloads;
    std::list<payload> nat_oa_payloads;
    uint32_t send_count = 0;
    event *resend_event = nullptr;
    uint8_t *raw = nullptr;
    uint32_t raw_length = 0;
    info_request *info = nullptr;
    std::list<post_send_hook> after_send_hooks;

    uint32_t part_count() const { return static_cast<uint32_t>(parts.size()); }
};

// Buffers handed to a message come from VOS_Malloc under IKE_MEM_MID; the
// message frees them.
uint8_t *message_buffer_alloc(uint32_t size);

void message_free(message *msg);

struct MessageFreeDeleter {
    void operator()(message *msg) const { message_free(msg); }
};

// The one owner of a message. Who holds a message at each point:
// - A received message belongs to the acceptance pipeline (message_handle)
//   until an exchange step takes it; a refusal anywhere in the pipeline
//   (message_drop, a validator, decryption) leaves it to that owner, which
//   ends it when the pipeline returns.
// - exchange_run takes the message it is given. A received message a step
//   accepted, or a step refused after reading it, passes to the exchange as
//   `last_received`; a message it builds passes to the send hook.
// - message_send and ike_send_messages take the message, except one marked
//   MSG_KEEP: that one belongs to its ISAKMP SA (`last_sent_in_setup`) and
//   the sender only borrows it. A sent message that waits for its
//   retransmission passes to the exchange as `last_sent`, with the resend
//   event pointing at it; the resend event hands it back to message_send.
// - A sent MSG_LAST message not kept ends after its first transmission.
// Every other path ends the message through this owner.
using MessagePtr = std::unique_ptr<message, MessageFreeDeleter>;

// A message whose part 0 holds size bytes: a copy of src (a received
// datagram, any non-zero length), or a zeroed header (size at least 28).
message *message_alloc(const uint8_t *src, uint32_t size);
message *message_alloc_reply(const message *msg);
// Fills part 0 from the message's exchange; 0 or -1.
int message_setup_header(message *msg, uint8_t exch_type, uint8_t flags, const uint8_t *msgid);
// Appends buf (size bytes, generic header included) as a payload of type;
// the message owns buf once this returns 0.
int message_add_payload(message *msg, uint8_t type, uint8_t *buf, uint32_t size, bool link);
// Parts 1 to last from offset on, in a new buffer (message_buffer_alloc).
uint8_t *message_copy(const message *msg, uint32_t offset, uint32_t *out_len);
int message_register_post_send(message *msg, post_send_hook hook);
int16_t message_post_send(message *msg);
// Logs the header fields of part 0 (level 0); cookies are never logged.
void message_dump_raw(const char *label, const message *msg);

// Walks a received datagram (part 0 holding it whole): checks the header
// LENGTH against the datagram and every payload's length against its
// minimum and the bytes left, and files the payloads in their lists, a
// transform under its proposal and a proposal under its SA. 0, or the
// ISAKMP notify type of the refusal (PAYLOAD_MALFORMED 16,
// INVALID_PAYLOAD_TYPE 1, UNEQUAL_PAYLOAD_LENGTHS 30), logged.
int message_parse_payloads(message *msg);

}  // namespace ike
