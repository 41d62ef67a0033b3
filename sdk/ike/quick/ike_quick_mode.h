// Quick mode (RFC 2409 section 5.5, exchange type 32) as initiator: HASH(1)
// SA NONCE [KE] [IDci IDcr] [NAT-OA] out, HASH(2) SA NONCE [KE] [IDci IDcr]
// [NAT-OA] in, HASH(3) out; then g^xy (with PFS) and the keying material of
// both directions of every protocol, after which the engine's finalization
// hands the SAs to the data plane. The responder steps refuse to run: this
// end never answers a quick mode.
//
// A reply is applied only once its HASH(2) is verified; its chosen
// transforms must each be one we offered in that proposal (same ID and
// attributes), one per chosen proposal, with an SPI of 4 bytes or of our
// configured size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ike {

struct message;

// The steps and the after-send hooks.
int initiator_send_HASH_SA_NONCE(message *msg);
int initiator_recv_HASH_SA_NONCE(message *msg);
int initiator_send_HASH(message *msg);
int16_t quick_mode_gen_g_xy(message *msg);
int16_t post_quick_mode(message *msg);

// Checks one received NAT-OA payload (generic header included, len bytes
// as its header says): reserved bytes zero, an IPv4 address of 4 bytes.
// 0, or -1 with the reason logged.
int quick_mode_check_nat_oa(const uint8_t *payload, size_t len);

// Registers the initiator step table and the PF_KEY glue with the IPsec
// DOI.
void ike_quick_init();

}  // namespace ike
