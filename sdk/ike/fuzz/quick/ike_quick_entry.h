// Quick mode with a ready ISAKMP SA and a recording data plane, for the
// quick-mode suite and the hostile-input entry: the engine started with the
// IPsec DOI and the quick-mode steps, an ISAKMP SA whose SKEYID_d and
// SKEYID_a the caller sets, a PF_KEY entry that records every request and
// answers the crypto map with a policy the caller writes, and builders of
// the responder's reply (HASH(2) computed with the crypto library, not the
// engine).
//
// The entry: one received datagram as the answer to our first message,
// its HASH(2) made good when its first payload is a HASH of the right size,
// through initiator_recv_HASH_SA_NONCE (NAT-OA, IDs, the SA against our
// offer, KE, nonce). Byte 23 of the datagram (the message id's last byte)
// picks the offer: bit 0 with PFS group 2, bit 1 transport mode behind a
// NAT (NAT-OA payloads are then read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sdk/ipsc_base/base/pfkey_records.h"

namespace ike {
struct exchange;
struct message;
struct sa;
}  // namespace ike

namespace ike_quick_kit {

using Bytes = std::vector<uint8_t>;

inline constexpr const char *kPolicyName = "198.18.0.1,IpsecPolicy-1";
inline constexpr const char *kPeerName = "198.18.0.1";

// A data-plane transform of the crypto-map reply.
struct Xform {
    uint8_t id = 12;       // ESP_AES
    uint8_t auth = 2;      // HMAC-SHA1
    uint16_t flags = 0x4;  // tunnel
    uint64_t hard_seconds = 3600;
    uint64_t hard_kbytes = 0;
    uint64_t key_bits = 128;
};
struct Proposal {
    uint8_t number = 0;
    uint16_t protocol = 3;  // ESP
    std::vector<Xform> xforms = std::vector<Xform>(1);
};
// The reply block the data plane builds: heads and transforms in order.
Bytes PolicyReply(const std::vector<Proposal> &props);

// What the recording data plane saw and answers.
struct DataPlane {
    std::vector<IKE_PFKEY_MSG_S> requests;  // copies taken during the call
    Bytes policy;                           // the crypto-map reply; empty: none
    uint32_t answer[7] = {};                // result per request type
    int fail_add_at = -1;                   // the add of this index answers 1
    uint64_t random_counter = 0;            // without the seam: a counter stream
    bool use_random_seam = true;
    std::vector<IKE_PFKEY_MSG_S> Of(uint8_t type) const;
};
extern DataPlane g_plane;

// Notify types of refused messages; every datagram sent (flattened); the
// last message of an exchange, held until RunAfterSend.
extern std::vector<int> g_drops;
extern std::vector<Bytes> g_sent;
extern std::vector<ike::message *> g_pending;
extern std::vector<std::pair<uint64_t, std::string>> g_errors;

// The engine with the IPsec DOI, quick mode and the recording data plane;
// StopEngine frees everything the engine still holds.
void StartEngine();
void StopEngine();

// A ready ISAKMP SA named kPeerName with HMAC-SHA1 and the given keys.
ike::sa *ReadyIsakmpSa(const Bytes &skeyid_d, const Bytes &skeyid_a, uint32_t nat_t_flags = 0,
                       uint64_t nat_t_version = 0);
// The quick mode of an ACQUIRE under that SA: its first message sent (in
// g_sent), the exchange waiting for the reply; null when it did not start.
ike::exchange *StartQuickMode();

// The reply to our first message.
struct Reply {
    bool good_hash = true;
    Bytes peer_spi{0xc1, 0xc2, 0xc3, 0xc4};
    Bytes nonce = Bytes(16, 0x5a);
    Bytes ke;  // g^xr, when not empty
    bool ids = true;
    std::vector<Bytes> nat_oa;  // payload bodies (after the generic header)
    uint8_t nat_oa_type = 21;
    int sa_payloads = 1;
    Bytes transform;  // the chosen transform whole; empty: our first one
    int transforms = 1;
    uint8_t proposal_no = 0xFF;  // 0xFF: our first proposal's number
};
Bytes BuildReply(const ike::exchange *ex, const Reply &r, const Bytes &skeyid_a);
// Our first offered transform (whole payload) from the exchange's offer.
Bytes OfferedTransform(const ike::exchange *ex);
// Parses a datagram into a message for the exchange; null when the parser
// refuses it.
ike::message *ParseFor(const Bytes &dgram, ike::exchange *ex, ike::sa *isakmp);
// Runs a sent message's after-send hooks as the transport does after the
// first transmission and frees it.
void RunAfterSend(ike::message *msg);

// HMAC-SHA1 with the crypto library.
Bytes HmacSha1(const Bytes &key, const Bytes &data);

}  // namespace ike_quick_kit

namespace ike {

// The hostile-input entry; 0 when the step took the reply.
int ike_quick_reply_entry(const uint8_t *data, size_t size);

struct quick_seed {
    std::string name;
    std::vector<uint8_t> bytes;
};
// Good replies: tunnel mode with IDs, with PFS, transport mode behind a NAT
// with NAT-OA payloads.
std::vector<quick_seed> ike_quick_seed_messages();
inline constexpr const char *kQuickFuzzTarget = "ike_quick_reply_fuzzer";

}  // namespace ike
