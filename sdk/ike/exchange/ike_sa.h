// Security associations negotiated by the IKE: the ISAKMP SA of phase 1 and
// the SAs of the later exchanges, filed in one table keyed by the ISAKMP
// cookies and the message id. This is the core the reception and sending
// layers rely on (lookup, creation by an exchange, the responder-cookie
// upgrade, the kept last phase-1 message, release); protocol records,
// lifetimes and crypto maps join it with the SA table's own work.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ike {

struct doi;
struct exchange;
struct keystate;
struct message;
struct IKE_PEER_S;

// SA flags.
inline constexpr uint64_t SA_FLAG_READY = 1;
inline constexpr uint64_t SA_FLAG_STAYALIVE = 2;
inline constexpr uint64_t SA_FLAG_REPLACED = 4;
inline constexpr uint64_t SA_FLAG_FADING = 8;

// At most this many SAs are filed at once.
inline constexpr uint32_t SA_MAX_ENTERED = 2000;

struct sa {
    sa *link_next;
    sa *link_prev;
    bool in_table;
    uint32_t bucket;
    sa *isakmp_sa;    // an IPsec SA's ISAKMP SA
    exchange *owner;  // the exchange whose SA list names this SA, if any
    char *name;
    IKE_PEER_S *peer;  // the phase-1 settings, from the exchange at finalization
    uint64_t nat_t_flags;
    uint64_t nat_t;  // phase 1: NAT-T version; later phases: UDP encapsulation
    uint8_t cookies[16];
    uint8_t message_id[4];
    uint8_t exch_type;
    uint8_t phase;
    uint8_t refcnt;
    message *last_sent_in_setup;  // the kept last phase-1 message
    uint64_t flags;
    struct doi *doi;
    keystate *ks;  // phase 1: handed over by the exchange at finalization
    void *data;    // the DOI's SA data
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
sa *sa_lookup_from_icookie(const uint8_t *icookie);
sa *sa_lookup_isakmp_sa();
void sa_reference(sa *s);
void sa_release(sa *s);
// Releases the kept message, unlinks the SA and drops the table's reference.
void sa_free(sa *s);
// The SA keeps msg as its last phase-1 message (flag MSG_KEEP), freeing the
// one it kept before and releasing that message's exchange reference.
void sa_keep_message(sa *s, message *msg);
void sa_tab_free();
void sa_destory();
uint32_t sa_count();

}  // namespace ike
