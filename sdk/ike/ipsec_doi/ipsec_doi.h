// The IPsec domain of interpretation (DOI 1, RFC 2407): the operation table
// the exchange engine calls for every exchange, SA and protocol of DOI 1,
// the dispatch of an exchange's steps to the step tables of main mode,
// aggressive mode, quick mode and the transaction exchange, and the helpers
// those steps share: SA attribute and transform decoding, the KE payload,
// keying-material lengths, ID payloads from selectors, HASH payloads, the
// finalization that hands negotiated SAs to the data plane, and the lookup
// of an installed IPsec SA.
//
// Key material (SKEYID and its derivatives, keying material, g^xy) is wiped
// whenever the block holding it is freed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ike {

struct doi;
struct exchange;
struct group;
struct hash;
struct keystate;
struct message;
struct payload;
struct proto;
struct sa;
struct IKE_MAP_S;
struct IKE_MAP_SEL_S;
struct ike_sockaddr_in;

inline constexpr uint8_t IPSEC_DOI_ID = 1;

// IPsec DOI protocol ids (RFC 2407 4.4.1) and the ID types (4.6.2.1).
inline constexpr uint8_t IPSEC_PROTO_IPSEC_AH = 2;
inline constexpr uint8_t IPSEC_PROTO_IPSEC_ESP = 3;
inline constexpr uint8_t IPSEC_PROTO_IPCOMP = 4;
inline constexpr uint8_t IPSEC_ID_IPV4_ADDR = 1;
inline constexpr uint8_t IPSEC_ID_IPV4_ADDR_SUBNET = 4;
inline constexpr uint8_t IPSEC_ID_MAX = 11;
inline constexpr uint32_t IPSEC_SIT_IDENTITY_ONLY = 1;

// The DOI data of an exchange.
struct IPSEC_EXCH_S {
    hash *hash_xf;     // the negotiated hash
    const void *auth;  // the negotiated authentication method's row
    group *grp;        // owned
    uint32_t prf_type;
    uint64_t sa_i_b_len;
    uint8_t *sa_i_b;
    uint32_t g_x_len;
    uint8_t *g_xi;
    uint8_t *g_xr;
    uint8_t *g_xy;
    uint64_t skeyid_len;
    uint8_t *skeyid;
    uint8_t *skeyid_d;
    uint8_t *skeyid_a;
    uint8_t *skeyid_e;
    uint8_t *hash_i;
    uint8_t *hash_r;
    uint64_t id_ci_sz;
    uint8_t *id_ci;
    uint64_t id_cr_sz;
    uint8_t *id_cr;
};

// The DOI data of an SA.
struct IPSEC_SA_S {
    uint32_t hash;  // hash type
    uint64_t skeyid_len;
    uint8_t *skeyid_d;
    uint8_t *skeyid_a;
    uint32_t prf_type;
    uint16_t group_desc;
};

// The DOI data of a protocol of an SA.
struct IPSEC_PROTO_S {
    uint16_t encap_mode;
    uint16_t auth;
    uint16_t keylen;  // bits
    uint16_t keyrounds;
    uint64_t replay_window;
    uint8_t *keymat[2];  // index as the protocol's SPIs
    size_t keymat_len[2];
};

inline constexpr uint64_t IPSEC_REPLAY_WINDOW = 16;

struct IPSEC_DECODE_ARG_S {
    message *msg;
    sa *sa_rec;
    proto *proto_rec;
};

// A step function of an exchange: 0, or non-zero to fail the exchange.
using ipsec_step_fn = int (*)(message *msg);
struct ipsec_step_table {
    const ipsec_step_fn *steps;
    size_t count;
};

// The step tables, filled by the exchanges' own areas; an empty table
// fails every step of its exchange.
extern ipsec_step_table ike_main_mode_initiator;
extern ipsec_step_table ike_main_mode_responder;
extern ipsec_step_table ike_aggressive_initiator;
extern ipsec_step_table ike_aggressive_responder;
extern ipsec_step_table ike_quick_mode_initiator;
extern ipsec_step_table ike_quick_mode_responder;
extern ipsec_step_table ike_transaction_mode_initiator;

// What the DOI reaches outward through: the PF_KEY glue towards the data
// plane, the informational and heartbeat messages, the authentication
// methods, and the data plane's completion slot.
struct IPSEC_DOI_HOOKS_S {
    uint8_t *(*get_spi)(size_t *sz, uint8_t proto, const ike_sockaddr_in *peer,
                        const ike_sockaddr_in *local);
    int (*set_spi)(sa *s, proto *p, int incoming);
    int (*delete_spi)(sa *s, proto *p, int incoming);
    int (*group_spis)(sa *s, proto *p1, proto *p2, int incoming);
    int (*cryptomap_fill)(IKE_MAP_S *map, sa *s, proto *p, int incoming);
    int (*send_info)(message *msg);
    int (*send_keepalive)(message *msg);
    int (*recv_info)(message *msg);
    int (*recv_keepalive)(message *msg);
    const void *(*auth_get)(uint16_t method);
    void (*complete)(uint32_t code);  // 0x800: phase 1 renegotiated
};
extern IPSEC_DOI_HOOKS_S g_stIpsecDoiHooks;

inline constexpr uint32_t IPSEC_PHASE1_RENEGOTIATED = 0x800;

int ipsec_doi_init();
doi *ipsec_doi_table();

int ipsec_initiator(message *msg);
int ipsec_responder(message *msg);
int ipsec_decode_attribute(uint16_t type, const uint8_t *value, uint16_t len, void *arg);
int ipsec_decode_transform(message *msg, sa *s, proto *p, payload *xf);
int ipsec_gen_g_x(message *msg);
int ipsec_save_g_x(message *msg);
size_t ipsec_esp_enckeylength(const proto *p);
size_t ipsec_esp_authkeylength(const proto *p);
size_t ipsec_ah_keylength(const proto *p);
size_t ipsec_keymat_length(const proto *p);
uint8_t *ipsec_build_id(uint8_t id_type, const IKE_MAP_SEL_S *sel, size_t *sz);
uint8_t *ipsec_add_hash_payload(message *msg, size_t hashsize);
int ipsec_fill_in_hash(message *msg);
int ipsec_fill_in_heartbeat_hash(message *msg);
void ipsec_finalize_exchange(message *msg);
keystate *ipsec_get_keystate(message *msg);
int ipsec_handle_leftover_payload(message *msg, uint8_t type, payload *p);
int ipsec_validate_id_information(uint8_t type, const uint8_t *extra, const uint8_t *buf, size_t sz,
                                  exchange *ex);
int ipsec_validate_situation(const uint8_t *buf, size_t *sz, size_t len);
int ipsec_validate_transform_id(uint8_t proto, uint8_t transform_id);
sa *ipsec_sa_lookup(const ike_sockaddr_in *addr, uint32_t spi, uint8_t proto);
// An installed SA other than s with the peer SPI of one of s's protocols.
sa *ipsec_duplicate_spi(sa *s);
// The remembered life type of attribute decoding (0 none, 1 s, 2 KB).
uint32_t ipsec_decode_life_type();

}  // namespace ike
