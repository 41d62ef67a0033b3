// Hostile-input entry of the IKE's reception: one received datagram through
// ike_handle_messages with an engine holding a ready ISAKMP SA and a
// main-mode exchange under the cookies 01..08 / 09..10, a DOI that accepts
// proposals of ESP with transform 1 or 12, and a 3DES key state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ike {

int ike_transport_entry(const uint8_t *data, size_t size);

// What the DOI step took in the last ike_transport_entry call, so that a
// test can tell a datagram that reached the exchange from one dropped on
// the way.
struct ike_transport_taken {
    bool stepped = false;        // a step ran on the datagram
    uint32_t payloads = 0;       // payloads it was handed
    std::vector<uint8_t> nonce;  // data of the first NONCE
    uint16_t notify_type = 0;    // type of the first NOTIFY
};
const ike_transport_taken &ike_transport_entry_taken();

}  // namespace ike
