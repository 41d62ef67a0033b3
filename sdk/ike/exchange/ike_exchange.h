// Exchanges: one ISAKMP dialogue each (RFC 2408 section 4). The table of
// live exchanges, their scripts, exchange_run that advances an exchange by
// one message at a time through its DOI's step tables, finalization,
// reference counts and the death event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

namespace ike {

struct doi;
struct event;
struct message;
struct sa;
struct keystate;
struct crypto_xf;
struct IKE_PEER_S;
struct IKE_MAP_S;

inline constexpr uint32_t ISAKMP_HDR_COOKIES_LEN = 16;

// Script entries besides payload types.
inline constexpr int16_t EXCHANGE_SCRIPT_AUTH = -1;
inline constexpr int16_t EXCHANGE_SCRIPT_INFO = -2;
inline constexpr int16_t EXCHANGE_SCRIPT_SWITCH = -3;
inline constexpr int16_t EXCHANGE_SCRIPT_END = -4;

extern const int16_t script_base[];
extern const int16_t script_identity_protection[];
extern const int16_t script_authentication_only[];
extern const int16_t script_aggressive[];
extern const int16_t script_informational[];
extern const int16_t script_transaction[];
extern const int16_t script_quick_mode[];
extern const int16_t script_new_group_mode[];
extern const int16_t script_heartbeat_mode[];

// Exchange flags.
inline constexpr uint32_t EXCHANGE_FLAG_I_COMMITTED = 1;
inline constexpr uint32_t EXCHANGE_FLAG_HE_COMMITTED = 2;
inline constexpr uint32_t EXCHANGE_FLAG_ENCRYPT = 4;

using finalize_cb = void (*)(void *arg, int fail);

struct exchange {
    exchange *link_prev;
    exchange *link_next;
    bool in_table;
    uint32_t bucket;  // where exchange_enter filed it
    char *name;
    finalize_cb finalize;
    void *finalize_arg;
    event *death;
    // Initiator cookie (8 bytes) then responder cookie (8 bytes).
    uint8_t cookies[ISAKMP_HDR_COOKIES_LEN];
    uint8_t message_id[4];
    uint8_t type;
    uint8_t phase;
    uint8_t step;
    uint8_t initiator;
    uint32_t references;
    uint32_t flags;
    struct doi *doi;
    const int16_t *exch_pc;
    message *last_received;
    message *last_sent;
    uint8_t *nonce_i;
    size_t nonce_i_len;
    uint8_t *nonce_r;
    size_t nonce_r_len;
    uint8_t *id_i;
    size_t id_i_len;
    uint8_t *id_r;
    size_t id_r_len;
    void *data;
    // The SAs this exchange negotiates (phase 1: the ISAKMP SA); the table
    // owns them, the list only names them.
    std::list<sa *> sa_list;
    IKE_PEER_S *peer;
    uint32_t nat_t_version;
    // Bit 0: we are behind a NAT; bit 1: the peer is. Either bit sends the
    // exchange's messages to UDP 4500 behind the non-ESP marker.
    uint32_t nat_t_flags;
    uint32_t encapsulation;
    const crypto_xf *crypto;
    uint16_t key_length;
    keystate *ks;    // owned; encrypts and decrypts the exchange's messages
    IKE_MAP_S *map;  // owned; the phase-2 policy
};

inline constexpr uint32_t EXCHANGE_NAT_T_BEHIND_US = 1;
inline constexpr uint32_t EXCHANGE_NAT_T_BEHIND_PEER = 2;

// The exchange lock, held around every exchange_run. It is recursive for
// its holder: a finalize callback or an after-send hook may start the next
// exchange from inside exchange_run on the same thread.
std::recursive_mutex &exchange_lock();

// What the engine hands to the sending and reception layers: sending a
// message (it owns the message from then on, a kept one excepted, and runs
// its after-send hooks after the first transmission), and refusing a
// received one with an ISAKMP notify type (the message stays with its
// holder).
extern void (*exchange_send_hook)(message *msg);
extern void (*exchange_drop_hook)(const message *msg, int notify);
// The DOI's check at finalization: an installed SA other than s that has
// the peer's SPI, address and protocol of one of s's protocols, or null.
extern sa *(*exchange_duplicate_spi_hook)(sa *s);

void exchange_init();
void exchange_tab_free();
exchange *exchange_create(int phase, int initiator, uint32_t doi_id, uint8_t type);
void exchange_enter(exchange *ex);
exchange *exchange_lookup(const uint8_t *hdr, int phase2);
exchange *exchange_lookup_by_name(const char *name, int phase);
// The phase-1 exchange whose initiator cookie is the header's.
exchange *exchange_lookup_from_icookie(const uint8_t *hdr);
// The first exchange of phase 2 or 15 (quick mode, transaction,
// informational, heartbeat) that runs under the ISAKMP SA of these 16
// cookie bytes, other than skip; null when none.
exchange *exchange_lookup_under(const uint8_t *cookies, const exchange *skip);
// As exchange_lookup_by_name, but only once the exchange is past step 0.
exchange *exchange_lookup_active(const char *name, int phase);
// A phase-2 responder exchange for a received message: type, cookies and
// message id from its header; filed in the table.
exchange *exchange_setup_p2(message *msg, uint32_t doi_id);
// A phase-1 responder exchange for a received message (informational
// messages of a peer that has no ISAKMP SA with us yet, or a peer that
// opens phase 1 itself); filed in the table, or null.
exchange *exchange_setup_p1(message *msg, uint32_t doi_id);
// Re-files the message's exchange under the message's responder cookie.
void exchange_upgrade_p1(message *msg);
const int16_t *exchange_script(const exchange *ex);
int exchange_validate(message *msg);
void exchange_run(message *msg);
int exchange_finalize(message *msg);
void exchange_reference(exchange *ex);
void exchange_release(exchange *ex);
void exchange_free(exchange *ex);
// The death event's work: frees the exchange's SAs, then the exchange.
void exchange_free_with_sas(exchange *ex);
// True when old is a different ready, unreplaced SA of new's phase with the
// same name (and, in phases 2 and 15, a crypto map covering the same local
// address and identities): the SA that new replaces.
bool exchange_check_old_sa(const sa *old_sa, const sa *new_sa);
void exchange_add_finalization(exchange *ex, finalize_cb cb, void *arg);
int exchange_gen_nonce(message *msg, size_t nonce_sz);
int exchange_save_nonce(message *msg);
// Seconds until an exchange of the phase is freed unfinished.
uint32_t exchange_death_delay(int phase);

}  // namespace ike
