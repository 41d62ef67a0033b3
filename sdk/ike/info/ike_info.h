// Messages outside the key negotiations (RFC 2408 sections 3.14, 3.15 and
// 4.8, RFC 2409 section 5.7): informational exchanges carrying one NOTIFY
// or one DELETE, the private one-message heartbeat exchange (type 251)
// that proves the ISAKMP SA alive, the 9-byte NAT keepalive (RFC 3948
// section 2.3), and the deletion of every SA at stop.
//
// Each informational message or heartbeat is an exchange of its own: in the
// clear in phase 1 while no ISAKMP SA is ready, else encrypted in phase 2
// under a fresh message id.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ike {

struct message;
struct proto;
struct sa;

// What one informational message carries; it lives in the caller's memory
// for the duration of the establish call that sends it.
struct info_request {
    char kind;  // 'N' notify; any other value: delete
    uint32_t doi;
    uint8_t proto;
    uint16_t spi_sz;
    uint16_t type_or_nspis;  // the notify type for 'N', the SPI count otherwise
    const uint8_t *spi;      // one SPI for 'N' (may be null with size 0), NSPIS for a delete
};

inline constexpr uint8_t EXCH_INFO = 5;
inline constexpr uint8_t EXCH_HEARTBEAT = 251;
inline constexpr uint16_t NOTIFY_INVALID_HASH_INFORMATION = 23;
// The heartbeat's STATUS notification (IPsec DOI private range).
inline constexpr uint16_t NOTIFY_STILL_CONNECTED = 34793;
// An informational message's authenticated part (everything behind its
// HASH payload) is at most this long.
inline constexpr uint32_t INFO_AUTH_PART_MAX = 74;
// A heartbeat sequence number is accepted this far ahead of the last one.
inline constexpr uint64_t HEARTBEAT_SEQ_WINDOW = 4;
inline constexpr uint32_t NAT_KEEPALIVE_LEN = 9;
inline constexpr uint32_t NAT_KEEPALIVE_BUF = 32;

// Starts an informational exchange with one NOTIFY of type notify about
// msg (or none). With a protocol record the SPI of index spi_index (0 or 1)
// is named and the SA is the protocol's. Encrypted under isakmp when it is
// ready, else in the clear in phase 1 when a message is given.
void message_send_notification(message *msg, sa *isakmp, uint16_t notify, proto *p, int spi_index);
// The same, with the protocol and SPI given as bytes (a refusal's drop_proto).
void message_send_notification_spi(message *msg, sa *isakmp, uint16_t notify, uint8_t proto_id,
                                   const uint8_t *spi, uint8_t spi_sz);
// One encrypted DELETE per protocol of s (its SPI of index 1), or one for
// the ISAKMP SA itself (its cookies); 0, or -1 when nothing could be sent.
int message_send_delete(sa *s);
// The DOI's initiator step of an informational exchange: adds the NOTIFY or
// DELETE that msg->info describes, with the DOI's hooks around it.
int message_send_info(message *msg);
// The DOI's responder step for a received informational message: logs its
// notifications, and with a valid HASH(1) acts on its first DELETE.
int message_recv_info(message *msg);
// The DOI's initiator step of a heartbeat: SEQNO, HASH and NOTIFY.
int message_send_keepalive(message *msg);
// The DOI's responder step for a received heartbeat: checks the sequence
// number window and the hash, then records it. Always 0: the exchange ends
// either way; only an accepted heartbeat touches the SA.
int message_recv_keepalive(message *msg);
// Sends the NAT keepalive to UDP 4500; the send call's result, or -1.
int message_send_nat_keepalive();

// Deletes every SA at stop with a DELETE to the peer: the IPsec SAs first,
// then the ISAKMP SAs, pausing 1 ms after every 5 (IPsec) or 30 (ISAKMP)
// deletions so that the DELETE datagrams are not sent in one burst.
void info_delete_all_sas();
// The pause between those deletions (VOS_T_Delay unless a test counts them).
extern void (*info_delete_pause_hook)(uint32_t ms);

// Wires this area into the engine: refusals send notifications, deleted
// SAs send DELETEs, and both DOIs' informational and heartbeat steps. A
// refusal hook set before (a tool printing refusals) is still called, just
// before the notification goes out.
void info_init();

}  // namespace ike
