// Security associations negotiated by the IKE: the ISAKMP SA of phase 1, the
// IPsec SAs of quick mode and the SA of a transaction exchange, filed in one
// table keyed by the ISAKMP cookies and the message id; their protocol
// records, lifetimes (soft and hard expiry, replacement) and the crypto map
// that carries the phase-2 policy from the data plane into the SAs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ike {

struct doi;
struct event;
struct exchange;
struct keystate;
struct message;
struct payload;
struct IKE_PEER_S;
struct sa;

// SA flags.
inline constexpr uint64_t SA_FLAG_READY = 1;
inline constexpr uint64_t SA_FLAG_STAYALIVE = 2;
inline constexpr uint64_t SA_FLAG_REPLACED = 4;
inline constexpr uint64_t SA_FLAG_FADING = 8;
inline constexpr uint64_t SA_FLAG_HB_AWAIT = 16;

// At most this many SAs are filed at once: a bound on what a peer can make
// us keep.
inline constexpr uint32_t SA_MAX_ENTERED = 2000;
inline constexpr uint32_t SA_BUCKETS = 64;
// Retry period of a soft expiry that meets a running phase-2 renegotiation.
inline constexpr uint32_t SA_SOFT_EXPIRE_RETRY_MS = 1000;

// The selector behind an ID payload: ID type 1 (IPV4_ADDR) uses address,
// protocol and port; type 4 (IPV4_ADDR_SUBNET) the mask as well. Addresses
// and the port are in network order (the address in the low 32 bits).
struct IKE_MAP_SEL_S {
    uint64_t ulAddr;
    uint64_t ulMask;
    uint8_t ucProto;
    uint16_t usPort;
};

inline constexpr size_t IKE_MAP_PROP_HEAD_LEN = 12;
inline constexpr size_t IKE_MAP_XFORM_LEN = 104;

struct IKE_MAP_XFORM_S {
    IKE_MAP_XFORM_S *next;
    uint8_t *xform;  // heap copy of one 104-byte transform of the data plane's reply
};

struct IKE_MAP_PROP_S {
    IKE_MAP_PROP_S *next;
    IKE_MAP_PROP_S *prev;
    uint8_t *head;  // heap copy of the 12-byte proposal head
    IKE_MAP_XFORM_S *xforms;
};

// The phase-2 policy of one connection.
struct IKE_MAP_S {
    char *name;
    uint64_t number;
    IKE_MAP_PROP_S *prop_head;
    IKE_MAP_PROP_S *prop_tail;
    uint64_t ulLocalAddr;
    uint8_t ucLocalIdType;  // 0: no ID payloads
    uint8_t ucRemoteIdType;
    IKE_MAP_SEL_S stLocal;
    IKE_MAP_SEL_S stRemote;
};

// One negotiated protocol of an SA.
struct proto {
    proto *link_next;
    proto *link_prev;
    sa *owner;
    uint8_t no;     // the PROPOSAL payload's number
    uint8_t proto;  // 2 AH, 3 ESP
    uint8_t spi_sz[2];
    // Index 0: the SPI the peer chose (our outbound SA); 1: ours (inbound).
    uint8_t *spi[2];
    // The accepted transform inside the received reply: valid only while
    // that reply is being handled.
    payload *chosen;
    uint8_t id;
    void *data;  // the DOI's protocol data
};

struct sa {
    sa *link_next;
    sa *link_prev;
    bool in_table;
    bool table_ref;  // the table still holds its reference
    uint32_t bucket;
    sa *isakmp_sa;     // an IPsec SA's ISAKMP SA
    exchange *owner;   // the exchange whose SA list names this SA, if any
    IKE_PEER_S *peer;  // the phase-1 settings, from the exchange at finalization
    char *name;
    uint64_t hb_send_count;
    uint64_t hb_peer_seq;
    uint64_t nat_t_flags;
    uint64_t nat_t;  // phase 1: NAT-T version; later phases: UDP encapsulation
    uint8_t *natd;   // the peer's NAT-D hash that showed a NAT before it
    size_t natd_len;
    IKE_MAP_S *map;
    uint8_t cookies[16];
    uint8_t message_id[4];
    proto *proto_head;
    proto *proto_tail;
    uint8_t exch_type;
    uint8_t phase;
    uint8_t refcnt;
    message *last_sent_in_setup;  // the kept last phase-1 message
    uint64_t flags;
    struct doi *doi;
    keystate *ks;  // phase 1: handed over by the exchange at finalization
    void *data;    // the DOI's SA data
    uint64_t seconds;
    uint64_t kilobytes;
    event *soft_death;
    event *death;
};

void sa_init();
// A new SA for the exchange, filed and appended to its SA list; 0 or -1.
int sa_create(exchange *ex);
int sa_enter(sa *s);
// Re-files the message's exchange's first SA under the message's responder
// cookie and makes it the message's ISAKMP SA; the result of sa_enter.
int sa_isakmp_upgrade(message *msg);
// Without a message id only SAs whose message id is zero match.
sa *sa_lookup(const uint8_t *cookies, const uint8_t *message_id);
sa *sa_lookup_by_header(const uint8_t *hdr, int phase2);
using sa_check_fn = int (*)(sa *s, void *arg);
// The first SA in bucket order for which check gives non-zero.
sa *sa_find(sa_check_fn check, void *arg);
sa *sa_lookup_from_icookie(const uint8_t *icookie);
sa *sa_lookup_isakmp_sa();
sa *sa_lookup_ipsec_sa();
// Names compare without regard to case; replaced SAs are never found.
sa *sa_lookup_by_name(const char *name, int phase);
sa *sa_isakmp_lookup_by_peer(const void *addr, size_t len);
// INITIAL-CONTACT: every ready SA but keep goes, without DELETE messages.
void sa_lookup_by_peer_deletesa(const void *addr, size_t len, sa *keep);
void sa_reference(sa *s);
void sa_release(sa *s);
// With notify set and the SA ready, a DELETE for it goes out first.
int sa_delete(sa *s, int notify);
// Removes the SA's expiry events, then sa_free_aux.
void sa_free(sa *s);
// Releases the kept message, unlinks the SA and drops the table's reference.
void sa_free_aux(sa *s);
// The SA keeps msg as its last phase-1 message (flag MSG_KEEP), freeing the
// one it kept before and releasing that message's exchange reference.
void sa_keep_message(sa *s, message *msg);
// Records the transform the peer chose; as initiator it completes the
// protocol record made when the proposal was offered. 0 or -1.
int sa_add_transform(sa *s, payload *xf, int initiator, proto **out);
void proto_free(proto *p);
uint64_t sa_get_flags(const char *name);
// Lifetime events (callbacks of the IKE's event list).
void sa_soft_expire(void *arg);
void sa_hard_expire(void *arg);
void sa_mark_replaced(sa *s);
void sa_tab_free();
void sa_destory();
uint32_t sa_count();

// What the SA table reaches outward through: sending a DELETE for an SA
// (the informational exchange sets it).
extern int (*sa_delete_notify_hook)(sa *s);

void map_init(IKE_MAP_S *map);
// A new map with the source's fields; the proposals move to it and the
// source keeps an empty list and no name (it still has to be released).
IKE_MAP_S *map_dup(IKE_MAP_S *src);
void map_copy_id(IKE_MAP_S *dst, const IKE_MAP_S *src);
void map_release(IKE_MAP_S *map);
// Appends a proposal with a copy of the 12-byte head; null on failure.
IKE_MAP_PROP_S *map_add_proposal(IKE_MAP_S *map, const uint8_t *head);
// Puts a copy of a 104-byte transform at the front of the proposal's list.
int map_push_transform(IKE_MAP_PROP_S *prop, const uint8_t *xform);

}  // namespace ike
