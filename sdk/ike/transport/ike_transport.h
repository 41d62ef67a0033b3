// The boundary between ISAKMP messages and UDP datagrams.
//
// In: ike_handle_messages takes one received datagram (the NAT-T marker
// already removed), drops NAT keepalives and runs the acceptance pipeline
// message_handle: header checks, ISAKMP SA and exchange lookup, duplicates,
// decryption, the payload chain and its validators, then one exchange step.
// A refused message is dropped with an ISAKMP notify type (RFC 2408 3.14.1).
//
// Out: message_send encrypts a message of an encrypted exchange (RFC 2409
// CBC over everything after the header), ike_send_messages flattens it into
// one datagram (behind the non-ESP marker on UDP 4500, RFC 3948 2.2), hands
// it to the controller's send call and schedules its retransmission.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/ike/base/ike_log.h"

namespace ike {

struct message;

// RFC 2408 3.14.1 notify types the pipeline answers with.
enum isakmp_notify : uint16_t {
    ISAKMP_NOTIFY_INVALID_PAYLOAD_TYPE = 1,
    ISAKMP_NOTIFY_DOI_NOT_SUPPORTED = 2,
    ISAKMP_NOTIFY_SITUATION_NOT_SUPPORTED = 3,
    ISAKMP_NOTIFY_INVALID_COOKIE = 4,
    ISAKMP_NOTIFY_INVALID_MAJOR_VERSION = 5,
    ISAKMP_NOTIFY_INVALID_MINOR_VERSION = 6,
    ISAKMP_NOTIFY_INVALID_EXCHANGE_TYPE = 7,
    ISAKMP_NOTIFY_INVALID_FLAGS = 8,
    ISAKMP_NOTIFY_INVALID_PROTOCOL_ID = 10,
    ISAKMP_NOTIFY_INVALID_TRANSFORM_ID = 12,
    ISAKMP_NOTIFY_ATTRIBUTES_NOT_SUPPORTED = 13,
    ISAKMP_NOTIFY_BAD_PROPOSAL_SYNTAX = 15,
    ISAKMP_NOTIFY_PAYLOAD_MALFORMED = 16,
    ISAKMP_NOTIFY_INVALID_KEY_INFORMATION = 17,
    ISAKMP_NOTIFY_INVALID_ID_INFORMATION = 18,
    ISAKMP_NOTIFY_INVALID_CERT_ENCODING = 19,
    ISAKMP_NOTIFY_CERT_TYPE_UNSUPPORTED = 21,
    ISAKMP_NOTIFY_UNEQUAL_PAYLOAD_LENGTHS = 30,
    ISAKMP_NOTIFY_STATUS_CONNECTED = 16384,
};

// The largest IKE datagram, marker included.
inline constexpr uint32_t IKE_DATAGRAM_MAX = 2048;
inline constexpr uint32_t IKE_NAT_T_MARKER_LEN = 4;
// Retransmission: at most this many copies of one message.
inline constexpr uint32_t IKE_SEND_MAX_COUNT = 6;
// RFC 2408 gives no schedule: 5 + 2 x copies seconds, 2 s for a
// transaction-exchange request (whose count then doubles).
inline constexpr uint32_t IKE_RESEND_BASE_SECONDS = 5;
inline constexpr uint32_t IKE_RESEND_TRANSACTION_SECONDS = 2;

// The protocol and SPI a notification describes.
struct drop_proto {
    uint8_t proto;
    const uint8_t *spi;
    uint8_t spi_len;
};

// What a refusal sends the peer: an informational NOTIFY of this type about
// msg. Until the informational exchange sends them, the hook records them
// (tests, the probe); without a hook nothing is sent.
using notification_fn = void (*)(const message *msg, uint16_t notify, const drop_proto *proto);
extern notification_fn message_notification_hook;

// Refuses a received message: logs and sends a notification when notify is
// not 0. The message stays with its owner, which ends it (MessagePtr).
void message_drop(const message *msg, int notify, const drop_proto *proto);
// The acceptance pipeline; it takes the message. 0 when it reached its
// exchange or was discarded as a setup request, else -1.
int message_handle(message *msg);

// Certificate-request check of a certificate type (RFC 2408 3.10): whether
// a handler exists and accepts the authority bytes. Without one, every
// CERT_REQ is refused as CERT_TYPE_UNSUPPORTED.
extern int (*certreq_check_hook)(uint8_t type, const uint8_t *authority, size_t len);

// The received datagram: data is a VOS_Malloc buffer that passes to the
// handler.
struct ike_datagram {
    uint8_t *data;
    uint32_t len;
};
// 0 when the datagram was consumed without error, 1 otherwise.
int ike_handle_messages(ike_datagram *dgram);

// The send record of the datagram being sent, rewritten for each one.
extern IPSC_SendMsg g_ulIkeSendMsg;

void message_send(message *msg);
void ike_send_messages(message *msg);
// RFC 2409 CBC encryption of everything after the header; 0 or -1.
int message_encrypt(message *msg);

// Starting quick mode after an unanswered transaction exchange: set by the
// negotiation starter (ISAKMP SA, exchange name, its crypto map).
extern void (*transaction_giveup_hook)(void *isakmp_sa, const char *name, void *map);

// Wires the engine's send and drop hooks to this layer.
void ike_transport_init();

}  // namespace ike
