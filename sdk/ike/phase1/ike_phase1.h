// Phase 1 of the IKE as initiator (RFC 2409 5): main mode (six messages,
// identity protection) and aggressive mode (three), authenticated with a
// pre-shared key or RSA signatures, NAT traversal detection (RFC 3947).
//
// Each handler works on the message being built or received and its
// exchange's IPSEC_EXCH_S, returning 0 or -1. The step tables are
// registered with the IPsec DOI by ike_phase1_init.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ike {

struct exchange;
struct message;
struct IPSEC_EXCH_S;

// One row of the authentication-method table (RFC 2409 appendix A).
struct IKE_AUTH_S {
    uint16_t type;
    uint8_t *(*gen_skeyid)(exchange *ex, size_t *len);
    int (*decode_hash)(message *msg);
    int (*encode_hash)(message *msg);
};

inline constexpr uint16_t IKE_AUTH_DSS = 2;
inline constexpr uint16_t IKE_AUTH_RSA_ENC = 4;
inline constexpr uint16_t IKE_AUTH_RSA_ENC_REV = 5;
inline constexpr size_t IKE_NONCE_SIZE = 16;
// The peer's ID data is copied into a text buffer of this size.
inline constexpr size_t IKE_REMOTE_ID_MAX = 512;
inline constexpr uint16_t IKE_PORT = 500;
inline constexpr uint16_t IKE_NAT_T_PORT = 4500;

// Registers the step tables and the method table with the IPsec DOI and
// the certificate-request check with the transport.
void ike_phase1_init();

const IKE_AUTH_S *ike_auth_get(uint16_t method);
const char *get_pre_shared_key(exchange *ex, size_t *len);
int ike_auth_hash(exchange *ex, uint8_t *out);
uint8_t *pre_shared_gen_skeyid(exchange *ex, size_t *len);
uint8_t *sig_gen_skeyid(exchange *ex, size_t *len);
uint8_t *pke_gen_skeyid(exchange *ex, size_t *len);
int pre_shared_decode_hash(message *msg);
int pre_shared_encode_hash(message *msg);
int rsa_sig_decode_hash(message *msg);
int rsa_sig_encode_hash(message *msg);

// Payload handlers.
int send_VID(message *msg);
int recv_VID(message *msg);
int ike_cmp_VID(const uint8_t *data, size_t len);
int send_KE_NONCE(message *msg, size_t nonce_sz);
int recv_KE_NONCE(message *msg);
int send_NAT_D(message *msg);
int recv_NAT_D(message *msg);
int ike_nat_d_hash(exchange *ex, uint8_t *out, int kind);
int post_exchange_KE_NONCE(message *msg);
int send_ID(message *msg);
int recv_ID(message *msg);
int send_AUTH(message *msg);
int recv_AUTH(message *msg);
int ike_port_reload(message *msg);

// Main-mode steps.
int initiator_send_SA(message *msg);
int initiator_recv_SA(message *msg);
int initiator_send_KE_NONCE(message *msg);
int initiator_recv_KE_NONCE(message *msg);
int initiator_send_ID_AUTH(message *msg);
int initiator_recv_ID_AUTH(message *msg);
int responder_recv_SA(message *msg);
int responder_send_SA(message *msg);
int responder_recv_KE_NONCE(message *msg);
int responder_send_KE_NONCE(message *msg);
int responder_recv_ID_AUTH(message *msg);
int responder_send_ID_AUTH(message *msg);
// Aggressive-mode steps.
int initiator_send_SA_KE_NONCE_ID(message *msg);
int initiator_recv_SA_KE_NONCE_ID_AUTH(message *msg);
int initiator_send_NAT_D_AUTH(message *msg);
int responder_recv_SA_KE_NONCE_ID(message *msg);
int responder_send_SA_KE_NONCE_ID_AUTH(message *msg);
int responder_recv_NAT_D_AUTH(message *msg);

// Tests only: called once the phase-1 keys of an exchange are derived, so
// a test can compare them with a peer's. Nothing in the product sets it and
// keys never reach a log line.
struct ike_phase1_keys {
    const uint8_t *skeyid;
    const uint8_t *skeyid_d;
    const uint8_t *skeyid_a;
    const uint8_t *skeyid_e;
    size_t skeyid_len;
    const uint8_t *g_xy;
    size_t g_xy_len;
    const uint8_t *enc_key;
    size_t enc_key_len;
};
extern void (*ike_phase1_key_hook)(const exchange *ex, const ike_phase1_keys *keys);

}  // namespace ike
